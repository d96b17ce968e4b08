// runDenseLayer's unit test, without a service process: the fake (the reference service's own
// behaviour, in this process) for the numbers and for what is given back, the mock for the
// service's refusals, which a working service rarely gives.
#include "dense_client.h"

#include <aiservice_testing/fake_ai_service.h>
#include <aiservice_testing/mock_ai_service.h>
#include <android/binder_auto_utils.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;
using aiservice_testing::MockAiService;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;

// 2 inputs, 2 outputs: y = relu([[1, 2], [-3, 0.5]] x + [0.5, -1]).
dense_client::DenseLayer smallLayer() {
  dense_client::DenseLayer layer;
  layer.inputs = 2;
  layer.outputs = 2;
  layer.weights = {1, 2, -3, 0.5f};
  layer.bias = {0.5f, -1};
  return layer;
}

TEST(RunDenseLayer, ComputesTheLayerAndGivesEverythingBack) {
  aiservice_testing::FakeAiService fake;
  const struct {
    bool relu;
    std::vector<float> input, expected;
  } kCases[] = {
      {true, {1, 1}, {3.5f, 0}},  // the second output is negative: cut to 0
      {false, {1, 1}, {3.5f, -3.5f}},
      {true, {0, 4}, {8.5f, 1}},
  };
  for (const auto& c : kCases) {
    dense_client::DenseLayer layer = smallLayer();
    layer.relu = c.relu;
    const dense_client::Outcome outcome =
        dense_client::runDenseLayer(*fake.service(), 7, layer, c.input);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.output, c.expected);
    EXPECT_EQ(fake.handles(), 0u) << fake.dump();
    EXPECT_EQ(fake.buffers(), 0u) << fake.dump();
  }
}

TEST(RunDenseLayer, AModelTheServiceRefusesIsReportedAndNothingIsKept) {
  aiservice_testing::FakeAiService fake;
  dense_client::DenseLayer layer = smallLayer();
  layer.weights[1] = std::numeric_limits<float>::infinity();  // the service refuses it (BAD_MODEL)
  const dense_client::Outcome outcome =
      dense_client::runDenseLayer(*fake.service(), 7, layer, {1, 1});
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.error, HasSubstr("loadModel: "));
  EXPECT_EQ(fake.handles(), 0u) << fake.dump();
  EXPECT_EQ(fake.buffers(), 0u) << fake.dump();
}

// A buffer as a service hands it out: one memfd of `size` bytes.
ndk::ScopedAStatus giveBuffer(const ai::AiAllocateInfo& info, ai::AiBuffer* buffer) {
  const int fd = memfd_create("mock-buffer", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, info.value1) != 0) return ndk::ScopedAStatus::fromStatus(-errno);
  buffer->nativeHandle.fds.emplace_back(fd);
  buffer->nativeHandle.ints = {info.value1};
  buffer->value2 = info.value2;
  return ndk::ScopedAStatus::ok();
}

// The service's refusals at each step: the error names the call, and whatever was handed out
// before it is given back exactly once.
TEST(RunDenseLayer, EachRefusalIsReportedAndWhatWasHandedOutIsGivenBack) {
  const struct {
    const char* refused;
    int buffers;      // allocated (and so released) before the refusal
    bool handleMade;  // created (and so released)
  } kCases[] = {
      {"allocateBuffer", 0, false},
      {"create", 3, false},
      {"loadModel", 3, true},
      {"run", 3, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refused);
    auto service = ndk::SharedRefBase::make<NiceMock<MockAiService>>();
    const std::string refused = c.refused;
    if (refused == "allocateBuffer") {
      EXPECT_CALL(*service, allocateBuffer(7, _, _))
          .WillOnce(aiservice_testing::ReturnServiceError(10, "client 7: too many buffers"));
    } else {
      EXPECT_CALL(*service, allocateBuffer(7, _, _))
          .Times(3)
          .WillRepeatedly([](int32_t, const ai::AiAllocateInfo& info, ai::AiBuffer* buffer) {
            return giveBuffer(info, buffer);
          });
    }
    ON_CALL(*service, create(7, _, _)).WillByDefault([](int32_t, const ai::AiContext&, int64_t* h) {
      *h = 42;
      return ndk::ScopedAStatus::ok();
    });
    if (refused == "create") {
      EXPECT_CALL(*service, create(7, _, _))
          .WillOnce(aiservice_testing::ReturnTransportError(STATUS_DEAD_OBJECT));
    }
    if (refused == "loadModel") {
      EXPECT_CALL(*service, loadModel(42, _, _))
          .WillOnce(aiservice_testing::ReturnServiceError(5, "loadModel: format version 1 only"));
    }
    if (refused == "run") {
      EXPECT_CALL(*service, run(42, _, _, _))
          .WillOnce(aiservice_testing::ReturnServiceError(8, "run: input 0: wrong shape"));
    }
    EXPECT_CALL(*service, release(42, _)).Times(c.handleMade ? 1 : 0);
    EXPECT_CALL(*service, releaseBuffer(7, _, _)).Times(c.buffers);

    const dense_client::Outcome outcome =
        dense_client::runDenseLayer(*service, 7, smallLayer(), {1, 1});
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.error, HasSubstr(refused + ": "));
    EXPECT_TRUE(::testing::Mock::VerifyAndClearExpectations(service.get()));
  }
}

}  // namespace
