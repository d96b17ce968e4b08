// Calls every method of an IAiService that EchoService answers (in this process or another) with
// real values and memfd buffers, and checks each answer against what the client computes itself.
// The digests that EchoService returns cover every argument, the contents behind each received
// descriptor included, so a matching answer means the service saw exactly what was sent.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "aiservice_test_helpers.h"

namespace aiservice_test {

inline void expectSameInfos(const std::vector<AiTensorInfo>& actual,
                            const std::vector<AiTensorInfo>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].value1, expected[i].value1) << i;
    EXPECT_EQ(actual[i].value2, expected[i].value2) << i;
    EXPECT_EQ(actual[i].values, expected[i].values) << i;
  }
}

// Tensors with one or two memfds each, of varied sizes (up to 256 KiB behind one descriptor).
inline std::vector<AiTensor> makeTensors(int count, int seed) {
  std::vector<AiTensor> tensors(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    AiTensor& tensor = tensors[static_cast<size_t>(i)];
    tensor.value1 = seed * 100 + i;
    tensor.tensorInfo.value1 = i;
    tensor.tensorInfo.value2 = -i;
    tensor.tensorInfo.values = {seed, i, 3};
    std::vector<std::string> contents = {
        std::string(static_cast<size_t>(16 << (i % 15)), static_cast<char>('a' + i % 26))};
    if (i % 2 == 1) contents.push_back("second descriptor of tensor " + std::to_string(i));
    tensor.buffer = makeBuffer(contents, {i, seed}, i * 7, seed);
  }
  return tensors;
}

// Every method once or more, with checks; `clientId` keeps concurrent users apart.
inline void checkEveryMethod(IAiService& service, int32_t clientId) {
  {
    SCOPED_TRACE("allocateBuffer");
    AiAllocateInfo info;
    info.value1 = 4096;
    info.value2 = 0x5a;
    AiBuffer buffer;
    ASSERT_TRUE(service.allocateBuffer(clientId, info, &buffer).isOk());
    ASSERT_EQ(buffer.nativeHandle.fds.size(), 1u);
    EXPECT_EQ(readAll(buffer.nativeHandle.fds[0].get()), expectedAllocatedContent(info));
    EXPECT_EQ(buffer.nativeHandle.ints, (std::vector<int32_t>{clientId, 4096, 0x5a}));
    EXPECT_EQ(buffer.value1, 4096);
    EXPECT_EQ(buffer.value2, clientId);

    // The buffer goes back as an argument; the service sees the same bytes.
    int32_t released = 0;
    ASSERT_TRUE(service.releaseBuffer(clientId, buffer, &released).isOk());
    EXPECT_EQ(released, expectedReleaseBuffer(clientId, buffer));

    info.value1 = -1;
    AiBuffer untouched;
    untouched.value1 = 99;
    EXPECT_EQ(service.allocateBuffer(clientId, info, &untouched).getExceptionCode(),
              EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(untouched.value1, 99);
  }
  {
    SCOPED_TRACE("create");
    AiContext context;
    context.list1 = {"alpha", "",
                     "\xc3\xbcnic\xc3\xb6"
                     "de",
                     std::string(1000, 'q')};
    context.list2 = {};
    int64_t handle = 0;
    ASSERT_TRUE(service.create(clientId, context, &handle).isOk());
    EXPECT_EQ(handle, expectedCreate(clientId, context));
    context.list2 = {"beta"};
    ASSERT_TRUE(service.create(clientId, context, &handle).isOk());
    EXPECT_EQ(handle, expectedCreate(clientId, context));
  }
  {
    SCOPED_TRACE("tensor descriptions");
    for (int64_t handle = 0; handle < 6; ++handle) {
      std::vector<AiTensorInfo> infos(5);  // resized to what arrives
      ASSERT_TRUE(service.getInputTensorsInfo(handle, &infos).isOk());
      expectSameInfos(infos, expectedTensorsInfo(handle, true));
      ASSERT_TRUE(service.getOutputTensorsInfo(handle, &infos).isOk());
      expectSameInfos(infos, expectedTensorsInfo(handle, false));
    }
  }
  {
    SCOPED_TRACE("getVersion");
    std::string version;
    ASSERT_TRUE(service.getVersion(&version).isOk());
    EXPECT_EQ(version, kEchoVersion);
  }
  {
    SCOPED_TRACE("loadModel");
    AiModel model;
    model.value1 = 1;
    model.value2 = -2;
    model.value3 = 3;
    model.config.text = "config \xe2\x9c\x93";
    model.buffer = makeBuffer({"weights-a", std::string(256 * 1024, 'w')}, {10, 20, 30}, 4, 5);
    int32_t result = 0;
    ASSERT_TRUE(service.loadModel(int64_t{1} << 40, model, &result).isOk());
    EXPECT_EQ(result, expectedLoadModel(int64_t{1} << 40, model));

    model.value1 = -1;
    result = 1234;
    ndk::ScopedAStatus refused = service.loadModel(1, model, &result);
    EXPECT_EQ(refused.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(refused.getServiceSpecificError(), 7);
    EXPECT_STREQ(refused.getMessage(), "model refused");
    EXPECT_EQ(result, 1234);
  }
  {
    SCOPED_TRACE("run");
    std::vector<AiTensor> inputs = makeTensors(3, clientId);
    std::vector<AiTensor> outputs = makeTensors(2, clientId + 1);
    int32_t result = 0;
    ASSERT_TRUE(service.run(77, inputs, outputs, &result).isOk());
    EXPECT_EQ(result, expectedRun(77, inputs, outputs));
    ASSERT_TRUE(service.run(-1, {}, {}, &result).isOk());
    EXPECT_EQ(result, expectedRun(-1, {}, {}));
  }
  {
    SCOPED_TRACE("release and unloadModel");
    int32_t result = 0;
    ASSERT_TRUE(service.release(-(int64_t{3} << 33), &result).isOk());
    EXPECT_EQ(result, expectedRelease(-(int64_t{3} << 33)));
    ASSERT_TRUE(service.unloadModel(0x123456789, &result).isOk());
    EXPECT_EQ(result, expectedUnloadModel(0x123456789));
  }
  {
    SCOPED_TRACE("version and hash");
    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(service.getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    ASSERT_TRUE(service.getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, IAiService::hash);
  }
}

// Registers a recording listener that answers every message with `answer`, checks that the
// service reports every onMessage as accepted and that the messages arrive in order with their
// exact text, then unregisters it. A listener in another process may fail every message: a
// one-way call never brings its answer back. A listener in the service's own process is the
// object itself, called directly, so there it must answer ok.
inline void checkListener(IAiService& service, int32_t clientId, binder_exception_t answer) {
  auto listener = ndk::SharedRefBase::make<RecordingListener>(answer);
  ndk::ScopedAStatus status = service.registerListener(clientId, listener);
  ASSERT_TRUE(status.isOk()) << status.getDescription();
  const std::vector<std::string> expected = listenerMessages();
  EXPECT_EQ(listener->waitForMessages(expected.size(), std::chrono::seconds(20)), expected);
  EXPECT_TRUE(service.unregisterListener(clientId).isOk());
  EXPECT_EQ(service.unregisterListener(clientId).getServiceSpecificError(), clientId);
  EXPECT_EQ(service.registerListener(clientId, nullptr).getExceptionCode(), EX_ILLEGAL_ARGUMENT);
}

}  // namespace aiservice_test
