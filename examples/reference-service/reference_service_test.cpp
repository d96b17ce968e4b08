// ReferenceService called directly, in this process: the arithmetic, the result codes, the
// ownership of descriptors that arrive in requests, listeners and the dump.
#include "reference_service.h"

#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dense_protocol.h"
#include "test_support.h"

namespace aiservice_example {
namespace {

using aidl_ai::AiAllocateInfo;
using aidl_ai::AiBuffer;
using aidl_ai::AiContext;
using aidl_ai::AiModel;
using aidl_ai::AiTensor;
using aidl_ai::AiTensorInfo;

// Exercises ReferenceService by plain method calls, with real memfds as buffers. The fixture holds
// the service under test. Its helpers allocate a buffer and map it, create a handle, and load one
// fixed model of three inputs and two outputs. A test then writes floats through its own mapping,
// passes duplicated descriptors in the request, and reads the outputs back from the same shared
// memory. A run needs a created handle with a model loaded on it. Refusals are judged by code and
// by part of the message, so rewording a message in the service can fail a test here.
constexpr int32_t kClient = 7;

// A buffer allocated by the service and mapped here.
struct Mapped {
  // Owns the descriptor the service handed out. Requests get duplicates of it, so it stays usable
  // for the final releaseBuffer.
  AiBuffer buffer;
  float* data = nullptr;
  size_t bytes = 0;
  // The mapping is removed here, then the member destructor closes the descriptor. Neither tells
  // the service anything: its record of the buffer stays until releaseBuffer is called. The null
  // check covers an object whose allocation or mapping did not succeed.
  ~Mapped() {
    if (data != nullptr) munmap(data, bytes);
  }
};

// A buffer owns its descriptors and so cannot simply be copied; each one is dup'ed instead. The
// copy refers to the same memfd, so both see the same bytes, while each side closes its own
// descriptor. The id (value1), the usage (value2) and the declared size (ints) are carried over as
// they are.
AiBuffer duplicate(const AiBuffer& buffer) {
  AiBuffer copy;
  for (const auto& fd : buffer.nativeHandle.fds) copy.nativeHandle.fds.push_back(fd.dup());
  copy.nativeHandle.ints = buffer.nativeHandle.ints;
  copy.value1 = buffer.value1;
  copy.value2 = buffer.value2;
  return copy;
}

// A memfd of `bytes` that the service did not make, sealed as asked.
AiBuffer foreignBuffer(int32_t bytes, int seals) {
  AiBuffer buffer;
  // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS below: a memfd made without it refuses further
  // seals.
  int fd = memfd_create("foreign", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  // A new memfd is empty, so the size is set first, before a seal can forbid resizing.
  EXPECT_EQ(0, ftruncate(fd, bytes));
  if (seals != 0) {
    EXPECT_EQ(0, fcntl(fd, F_ADD_SEALS, seals));
  }
  // The buffer takes ownership of the raw descriptor here, so nothing else may close it.
  buffer.nativeHandle.fds.emplace_back(fd);
  buffer.nativeHandle.ints.push_back(bytes);
  return buffer;
}

// Describes a one-dimensional float tensor. value2 is its size in bytes, so length 3 gives 12, the
// figure the service reports for the model's input as well.
AiTensorInfo tensorInfo(int32_t length) {
  AiTensorInfo info;
  info.value1 = kTensorTypeFloat32;
  info.value2 = length * 4;
  info.values = {length};
  return info;
}

// The offset counts bytes, not floats: the second tensor of three floats in a buffer starts at 12.
// The request owns a duplicate of the descriptor, so several tensors can point into one buffer.
AiTensor tensor(const AiBuffer& buffer, int32_t length, int32_t offset) {
  AiTensor t;
  t.value1 = offset;
  t.tensorInfo = tensorInfo(length);
  t.buffer = duplicate(buffer);
  return t;
}

// Stores each message before it answers, so a message answered with a failure is recorded too. The
// lock lets messages() be called from another thread than onMessage, and messages() returns a copy
// that later messages do not change.
class RecordingListener : public aidl_ai::BnAiServiceListener {
 public:
  explicit RecordingListener(binder_status_t answer = STATUS_OK) : answer_(answer) {}
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    return answer_ == STATUS_OK ? ndk::ScopedAStatus::ok()
                                : ndk::ScopedAStatus::fromStatus(answer_);
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  const binder_status_t answer_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// W = [[1, 2, 3], [-1, -1, -1]], b = [0.5, 0]: three inputs, two outputs.
const std::vector<float> kWeights = {1, 2, 3, -1, -1, -1};
const std::vector<float> kBias = {0.5f, 0};

// googletest builds a new fixture for each test, so handles, buffers and listeners do not carry
// over between tests. Within one test the service is shared by the cases of a loop, unless the
// loop replaces service_ itself.
class ReferenceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = ndk::SharedRefBase::make<ReferenceService>(); }

  // Hands its result back through `mapped` because the ASSERT_ macros need a function that returns
  // void. On success `mapped` holds the descriptor and a writable view of the whole buffer.
  void allocate(int32_t bytes, int32_t usage, Mapped* mapped) {
    AiAllocateInfo info;
    info.value1 = bytes;
    info.value2 = usage;
    ndk::ScopedAStatus status = service_->allocateBuffer(kClient, info, &mapped->buffer);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    ASSERT_EQ(1u, mapped->buffer.nativeHandle.fds.size());
    // MAP_SHARED is what makes the test work: with a private mapping, inputs written here would
    // stay in this mapping's own pages and never reach the memfd the service reads.
    void* address = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                         mapped->buffer.nativeHandle.fds[0].get(), 0);
    ASSERT_NE(MAP_FAILED, address);
    // Set only after the check, because MAP_FAILED is not null and the destructor would otherwise
    // try to unmap it.
    mapped->data = static_cast<float*>(address);
    mapped->bytes = static_cast<size_t>(bytes);
  }

  // Options are two parallel lists: keys[i] goes with values[i], as in {"name", "notify"} with
  // {"watched", "all"}. Without arguments the handle is created with no options.
  int64_t createHandle(std::vector<std::string> keys = {}, std::vector<std::string> values = {}) {
    AiContext context;
    context.list1 = std::move(keys);
    context.list2 = std::move(values);
    int64_t handle = 0;
    ndk::ScopedAStatus status = service_->create(kClient, context, &handle);
    EXPECT_TRUE(status.isOk()) << status.getDescription();
    return handle;
  }

  // Loads the 3 -> 2 model above; its buffer is released again at the service afterwards.
  ndk::ScopedAStatus loadSmallModel(int64_t handle, const std::string& config) {
    Mapped model;
    // 32 bytes hold 3 * 2 weights and 2 biases of 4 bytes each: 24 + 8.
    allocate(32, kUsageModel, &model);
    std::memcpy(model.data, kWeights.data(), 24);
    // The pointer counts floats, so + 6 skips the six weights, which is 24 bytes. The biases
    // follow the weights directly, with no gap.
    std::memcpy(model.data + 6, kBias.data(), 8);
    AiModel request;
    request.value1 = 3;
    request.value2 = 2;
    request.value3 = kModelFormatVersion;
    request.config.text = config;
    // A duplicate, because model.buffer is still needed for the release below.
    request.buffer = duplicate(model.buffer);
    int32_t result = -1;
    ndk::ScopedAStatus status = service_->loadModel(handle, request, &result);
    // The result code is checked only for an accepted load. A refusal is not a failure here: the
    // status goes back to the caller, and the limit test relies on that to see its second load
    // refused.
    if (status.isOk()) {
      EXPECT_EQ(kResultOk, result);
    }
    int32_t released = -1;
    // Released whether or not the load was accepted, so a caller's buffer counts do not include
    // the model buffer. The dump test depends on this when it expects one buffer of 12 bytes.
    EXPECT_TRUE(service_->releaseBuffer(kClient, model.buffer, &released).isOk());
    return status;
  }

  std::shared_ptr<ReferenceService> service_;
};

// Several refusals share one code, for example an unknown config key and a token without a value,
// so the words are what tells them apart. They need only occur somewhere in the message. The first
// check stops the helper when the call succeeded, since there is then no code to compare; the
// calling loop still goes on to its next case.
void expectRefused(const ndk::ScopedAStatus& status, int32_t code, const std::string& words) {
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(EX_SERVICE_SPECIFIC, status.getExceptionCode());
  EXPECT_EQ(code, status.getServiceSpecificError()) << status.getMessage();
  EXPECT_NE(std::string::npos, std::string(status.getMessage()).find(words))
      << "message: " << status.getMessage();
}

TEST_F(ReferenceServiceTest, RunsDenseLayerOnEachTensorOfABatch) {
  struct Case {
    const char* config;
    // outputs for inputs {1, 1, 1} and {-1, 0, 2}
    std::vector<float> expected;
  };
  // For {1, 1, 1} the rows give 1 + 2 + 3 + 0.5 = 6.5 and -1 - 1 - 1 + 0 = -3. For {-1, 0, 2} they
  // give -1 + 0 + 6 + 0.5 = 5.5 and 1 + 0 - 2 = -1. Relu turns both negative values into 0, and
  // activation none keeps them.
  const std::vector<Case> cases = {
      {"activation=relu", {6.5f, 0.0f, 5.5f, 0.0f}},
      {"activation=none;name=linear", {6.5f, -3.0f, 5.5f, -1.0f}},
      {"", {6.5f, 0.0f, 5.5f, 0.0f}},  // relu is the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const int64_t handle = createHandle();
    ASSERT_TRUE(loadSmallModel(handle, c.config).isOk());
    Mapped in;
    Mapped out;
    allocate(24, kUsageInput, &in);
    allocate(16, kUsageOutput, &out);
    const float x[6] = {1, 1, 1, -1, 0, 2};
    std::memcpy(in.data, x, sizeof(x));
    // NaN compares unequal to everything, so an output the service never wrote fails the
    // comparison below, even where 0 is expected.
    for (int i = 0; i < 4; ++i) out.data[i] = std::numeric_limits<float>::quiet_NaN();

    std::vector<AiTensor> inputs;
    inputs.push_back(tensor(in.buffer, 3, 0));
    // Byte 12 is where the second sample starts, after three floats. The second output starts at
    // byte 8, after two.
    inputs.push_back(tensor(in.buffer, 3, 12));
    std::vector<AiTensor> outputs;
    outputs.push_back(tensor(out.buffer, 2, 0));
    outputs.push_back(tensor(out.buffer, 2, 8));
    int32_t result = -1;
    ndk::ScopedAStatus status = service_->run(handle, inputs, outputs, &result);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(kResultOk, result);
    // Exact comparison is sound here: the weights, inputs, sums and results are small multiples of
    // 0.5, which a float holds without rounding.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.expected[i], out.data[i]) << "value " << i;

    std::vector<AiTensorInfo> inputInfo;
    std::vector<AiTensorInfo> outputInfo;
    ASSERT_TRUE(service_->getInputTensorsInfo(handle, &inputInfo).isOk());
    ASSERT_TRUE(service_->getOutputTensorsInfo(handle, &outputInfo).isOk());
    // One entry, although the run above passed two tensors: the info describes the tensor of a
    // single sample, not the batch.
    ASSERT_EQ(1u, inputInfo.size());
    ASSERT_EQ(1u, outputInfo.size());
    EXPECT_EQ(std::vector<int32_t>{3}, inputInfo[0].values);
    EXPECT_EQ(12, inputInfo[0].value2);
    EXPECT_EQ(std::vector<int32_t>{2}, outputInfo[0].values);
    EXPECT_EQ(kTensorTypeFloat32, outputInfo[0].value1);
  }
}

TEST_F(ReferenceServiceTest, KeepsOnlyDuplicatesOfDescriptorsAndLeaksNone) {
  // Counted before the first request, with the service already made. The inner block then closes
  // what the test itself owns before the second count.
  const int before = test_support::openDescriptorCount();
  {
    const int64_t handle = createHandle({"name"}, {"fd-check"});
    // The model buffer is released right after the load: the service must have copied the model.
    ASSERT_TRUE(loadSmallModel(handle, "activation=none").isOk());
    Mapped in;
    Mapped out;
    allocate(12, 0, &in);  // usage 0: any use
    allocate(8, 0, &out);
    // The service answers with the usage it granted, so a request for 0 comes back as kUsageAll.
    EXPECT_EQ(kUsageAll, in.buffer.value2);
    in.data[0] = 1;
    in.data[1] = 0;
    in.data[2] = 0;
    {
      // Request records own their descriptors and close them when the call returns, as the
      // dispatcher does; the service must not hold on to them.
      std::vector<AiTensor> inputs;
      inputs.push_back(tensor(in.buffer, 3, 0));
      std::vector<AiTensor> outputs;
      outputs.push_back(tensor(out.buffer, 2, 0));
      int32_t result = -1;
      ASSERT_TRUE(service_->run(handle, inputs, outputs, &result).isOk());
    }
    // The input {1, 0, 0} picks out the first column of the weights: 1 + 0.5 = 1.5 and -1 + 0 =
    // -1. Activation none lets the negative value through.
    EXPECT_EQ(1.5f, out.data[0]);
    EXPECT_EQ(-1.0f, out.data[1]);
    int32_t result = -1;
    EXPECT_TRUE(service_->releaseBuffer(kClient, in.buffer, &result).isOk());
    EXPECT_TRUE(service_->releaseBuffer(kClient, out.buffer, &result).isOk());
    EXPECT_TRUE(service_->unloadModel(handle, &result).isOk());
    EXPECT_TRUE(service_->release(handle, &result).isOk());
  }
  // The service is still alive at this point, so a descriptor it kept from a request or for a
  // released buffer would show up as a difference.
  EXPECT_EQ(before, test_support::openDescriptorCount());
}

// `handle` has a model and `empty` has none. `empty` has to stay that way through the whole table:
// if one of the loads into it were accepted, later cases would be refused for having a model
// instead of for their own reason.
TEST_F(ReferenceServiceTest, RefusesBadRequestsWithTheirCodes) {
  const int64_t handle = createHandle();
  const int64_t empty = createHandle();
  ASSERT_TRUE(loadSmallModel(handle, "").isOk());
  Mapped in;
  Mapped out;
  Mapped model;
  // Room for two input tensors of 12 bytes. It is also the exact size of a 2x2 model, (4 + 2) * 4
  // = 24, so the case that loads a model from this buffer is refused for its usage and not for its
  // size.
  allocate(24, kUsageInput, &in);
  // Room for two output tensors of 8 bytes. A tensor at offset 12 would end at byte 20, which is
  // the size named in the case of an output beyond its buffer.
  allocate(16, kUsageOutput, &out);
  // The exact size of a 3x2 model. A 4x2 model takes (8 + 2) * 4 = 40 bytes and does not fit.
  allocate(32, kUsageModel, &model);

  auto runWith = [&](std::vector<AiTensor> inputs, std::vector<AiTensor> outputs) {
    int32_t result = -1;
    return service_->run(handle, inputs, outputs, &result);
  };
  // A braced list cannot be used for this, because initializer lists copy their elements and a
  // tensor owns descriptors that cannot be copied. Moving into an empty vector avoids the copy.
  auto one = [](AiTensor t) {
    std::vector<AiTensor> v;
    v.push_back(std::move(t));
    return v;
  };
  // n is the number of inputs and m the number of outputs. The buffer is taken by value and moved
  // into the request, so callers pass a duplicate when they still need their own.
  auto loadInto = [&](int64_t h, int32_t n, int32_t m, int32_t version, const std::string& config,
                      AiBuffer buffer) {
    AiModel request;
    request.value1 = n;
    request.value2 = m;
    request.value3 = version;
    request.config.text = config;
    request.buffer = std::move(buffer);
    int32_t result = -1;
    return service_->loadModel(h, request, &result);
  };
  auto allocateWith = [&](int32_t bytes, int32_t usage) {
    AiAllocateInfo info;
    info.value1 = bytes;
    info.value2 = usage;
    AiBuffer buffer;
    return service_->allocateBuffer(kClient, info, &buffer);
  };

  struct Case {
    const char* name;
    std::function<ndk::ScopedAStatus()> call;
    int32_t code;
    const char* words;
  };
  // The calls run only in the loop below, not while the table is built, and they capture by
  // reference; the buffers and helpers above must outlive that loop. Each case is meant to be
  // wrong in one respect, so that its code and words point to a single check.
  const std::vector<Case> cases = {
      {"run on a handle never created", [&] { return service_->run(999, {}, {}, nullptr); },
       kErrorUnknownHandle, "no handle 999"},
      {"release of an unknown handle",
       [&] {
         int32_t r;
         return service_->release(12345, &r);
       },
       kErrorUnknownHandle, "no handle"},
      {"input info without a model",
       [&] {
         std::vector<AiTensorInfo> info;
         return service_->getInputTensorsInfo(empty, &info);
       },
       kErrorNoModel, "has no model"},
      {"unload without a model",
       [&] {
         int32_t r;
         return service_->unloadModel(empty, &r);
       },
       kErrorNoModel, "has no model"},
      {"second model on one handle",
       [&] { return loadInto(handle, 3, 2, 1, "", duplicate(model.buffer)); }, kErrorModelLoaded,
       "unload it first"},
      {"model format version 2",
       [&] { return loadInto(empty, 3, 2, 2, "", duplicate(model.buffer)); }, kErrorBadModel,
       "format version 2"},
      {"model with zero inputs",
       [&] { return loadInto(empty, 0, 2, 1, "", duplicate(model.buffer)); }, kErrorBadModel,
       "each must be 1.."},
      {"unknown activation",
       [&] { return loadInto(empty, 3, 2, 1, "activation=tanh", duplicate(model.buffer)); },
       kErrorBadModel, "relu or none"},
      {"unknown config key",
       [&] { return loadInto(empty, 3, 2, 1, "colour=red", duplicate(model.buffer)); },
       kErrorBadModel, "unknown config option"},
      {"config token without value",
       [&] { return loadInto(empty, 3, 2, 1, "relu", duplicate(model.buffer)); }, kErrorBadModel,
       "not key=value"},
      {"model buffer too small for 4x2",
       [&] { return loadInto(empty, 4, 2, 1, "", duplicate(model.buffer)); }, kErrorBufferSize,
       "needs 40 bytes"},
      {"model from an input-only buffer",
       [&] { return loadInto(empty, 2, 2, 1, "", duplicate(in.buffer)); }, kErrorBadBuffer,
       "allocated for input use"},
      {"model in a memfd that can shrink",
       [&] { return loadInto(empty, 3, 2, 1, "", foreignBuffer(32, 0)); }, kErrorBadBuffer,
       "not sealed against shrinking"},
      {"model without descriptor", [&] { return loadInto(empty, 3, 2, 1, "", AiBuffer()); },
       kErrorBadBuffer, "holds 0 descriptors"},
      {"declared size differs from the memfd",
       [&] {
         AiBuffer b = duplicate(model.buffer);
         // Only the declared size changes. The list of ints was copied, so model.buffer still says
         // 32 for the cases that follow.
         b.nativeHandle.ints[0] = 64;
         return loadInto(empty, 3, 2, 1, "", std::move(b));
       },
       kErrorBufferSize, "declares 64 bytes but the memfd holds 32"},
      {"run with more inputs than outputs",
       [&] {
         std::vector<AiTensor> inputs = one(tensor(in.buffer, 3, 0));
         inputs.push_back(tensor(in.buffer, 3, 12));
         return runWith(std::move(inputs), one(tensor(out.buffer, 2, 0)));
       },
       kErrorBadTensors, "2 inputs and 1 outputs"},
      {"run with an input of the wrong shape",
       [&] { return runWith(one(tensor(in.buffer, 4, 0)), one(tensor(out.buffer, 2, 0))); },
       kErrorBadTensors, "shape {4}"},
      {"run with a misaligned offset",
       [&] { return runWith(one(tensor(in.buffer, 3, 2)), one(tensor(out.buffer, 2, 0))); },
       kErrorBadTensors, "offset 2"},
      {"run with an output beyond its buffer",
       [&] { return runWith(one(tensor(in.buffer, 3, 0)), one(tensor(out.buffer, 2, 12))); },
       kErrorBufferSize, "needs 20 bytes"},
      {"run writing into an input-only buffer",
       [&] { return runWith(one(tensor(in.buffer, 3, 0)), one(tensor(in.buffer, 2, 0))); },
       kErrorBadBuffer, "allocated for input use"},
      {"run with a read-only output descriptor",
       [&] {
         // Sealed against shrinking, so the service does not refuse it for a missing seal as in
         // the memfd case above. At 8 bytes it also fits two floats exactly, which leaves the
         // access mode as the reason.
         AiBuffer b = foreignBuffer(8, F_SEAL_SHRINK);
         // Opening the /proc path gives a new open file with its own access mode. A dup would not
         // do, since it shares the read-write mode of the original.
         const std::string path = "/proc/self/fd/" + std::to_string(b.nativeHandle.fds[0].get());
         // The open is evaluated before set() closes the old descriptor, so the path still
         // resolves. A shared writable mapping of a descriptor opened read-only fails.
         b.nativeHandle.fds[0].set(open(path.c_str(), O_RDONLY | O_CLOEXEC));
         AiTensor t;
         t.tensorInfo = tensorInfo(2);
         t.buffer = std::move(b);
         return runWith(one(tensor(in.buffer, 3, 0)), one(std::move(t)));
       },
       kErrorBadBuffer, "cannot map it for writing"},
      {"allocation of 0 bytes", [&] { return allocateWith(0, 0); }, kErrorBufferSize,
       "size 0 is outside"},
      {"allocation over the limit", [&] { return allocateWith(kMaxBufferBytes + 1, 0); },
       kErrorBufferSize, "is outside"},
      {"allocation with unknown usage bits", [&] { return allocateWith(16, 8); }, kErrorBadArgument,
       "usage 0x8"},
      {"release of a buffer id never given",
       [&] {
         AiBuffer b = duplicate(in.buffer);
         // The descriptor is genuine and only the id is wrong, so the lookup by id is what refuses
         // this.
         b.value1 = 4242;
         int32_t r;
         return service_->releaseBuffer(kClient, b, &r);
       },
       kErrorUnknownBuffer, "has no buffer 4242"},
      {"release by another client",
       [&] {
         int32_t r;
         // A buffer belongs to the client id that allocated it. This holds even inside one
         // process, although the ids of a process share their limits.
         return service_->releaseBuffer(kClient + 1, in.buffer, &r);
       },
       kErrorUnknownBuffer, "has no buffer"},
      {"release with another buffer's descriptor",
       [&] {
         AiBuffer b = duplicate(out.buffer);
         // Combines the id of one live buffer with the descriptor of another. Both exist and
         // belong to this client, so the refusal shows that the service compares the descriptor
         // with the one it recorded for the id.
         b.value1 = in.buffer.value1;
         int32_t r;
         return service_->releaseBuffer(kClient, b, &r);
       },
       kErrorUnknownBuffer, "not that of buffer"},
      {"create with an unknown option",
       [&] {
         AiContext context;
         context.list1 = {"colour"};
         context.list2 = {"red"};
         int64_t h;
         return service_->create(kClient, context, &h);
       },
       kErrorBadArgument, "unknown option \"colour\""},
      {"create with more keys than values",
       [&] {
         AiContext context;
         context.list1 = {"name", "notify"};
         context.list2 = {"x"};
         int64_t h;
         return service_->create(kClient, context, &h);
       },
       kErrorBadArgument, "2 option keys"},
      {"null listener", [&] { return service_->registerListener(kClient, nullptr); },
       kErrorBadArgument, "no listener"},
      {"unregister without listener", [&] { return service_->unregisterListener(kClient); },
       kErrorNoListener, "has no listener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.call(), c.code, c.words);
  }

  // A model with a value that is not finite is refused, naming where it is.
  model.data[4] = std::numeric_limits<float>::infinity();
  // The value was written through the mapping, so the duplicate passed here sees it. Weights are
  // stored row by row with three columns, so index 4 is row 1, column 1: 1 * 3 + 1.
  expectRefused(loadInto(empty, 3, 2, 1, "", duplicate(model.buffer)), kErrorBadModel,
                "weight 4 (row 1, column 1)");
}

// The first output is valid and only the second reaches past the buffer: 16 + 8 = 24 bytes of 16.
// For the first to stay untouched, the service must check the whole batch before it computes
// anything.
TEST_F(ReferenceServiceTest, RefusedRunLeavesEveryOutputAsItWas) {
  const int64_t handle = createHandle();
  ASSERT_TRUE(loadSmallModel(handle, "").isOk());
  Mapped in;
  Mapped out;
  allocate(24, kUsageInput, &in);
  allocate(16, kUsageOutput, &out);
  for (int i = 0; i < 4; ++i) out.data[i] = 42.0f;
  std::vector<AiTensor> inputs;
  inputs.push_back(tensor(in.buffer, 3, 0));
  inputs.push_back(tensor(in.buffer, 3, 12));
  std::vector<AiTensor> outputs;
  outputs.push_back(tensor(out.buffer, 2, 0));
  outputs.push_back(tensor(out.buffer, 2, 16));  // beyond the buffer
  int32_t result = -1;
  // Tensors are numbered from 0 in messages, so "output 1" is the second one.
  expectRefused(service_->run(handle, inputs, outputs, &result), kErrorBufferSize, "output 1");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(42.0f, out.data[i]) << "value " << i;
}

TEST_F(ReferenceServiceTest, RefusesPastEachLimitAndRecoversWhenFreed) {
  // A client is a process: its client ids share one allowance. Every limit is reached in turn
  // (the service-wide ones set below the per-client ones) and the next request is refused with
  // LIMIT; once one resource is freed, the same request goes through.
  using Limits = ReferenceService::Limits;
  using Request = std::function<ndk::ScopedAStatus()>;
  auto allocateWith = [this](int32_t clientId, int32_t bytes) {
    AiAllocateInfo info;
    info.value1 = bytes;
    AiBuffer buffer;
    return service_->allocateBuffer(clientId, info, &buffer);
  };
  struct Case {
    const char* name;
    // Changes fields of a default Limits, so limits that a case does not name keep their defaults.
    std::function<void(Limits*)> limit;
    // Takes what the limit allows; sets the request past it and how to free one resource.
    std::function<void(Request* next, std::function<void()>* freeOne)> fill;
    const char* words;
  };
  // Takes two handles and keeps the id of the first so that it can be freed. A third is the
  // request past the limit. The lambdas capture `this` and not the service, so they use whichever
  // service_ the loop has installed.
  auto handles = [this](Request* next, std::function<void()>* freeOne) {
    const int64_t first = createHandle();
    createHandle();
    *freeOne = [this, first] {
      int32_t r;
      EXPECT_TRUE(service_->release(first, &r).isOk());
    };
    // Another client id of the same process counts against the same allowance.
    *next = [this] {
      int64_t handle = 0;
      return service_->create(kClient + 1, AiContext(), &handle);
    };
  };
  // Returns a fill function for one buffer size. The count limits use 16 bytes. The byte limits of
  // 100 use 64, where one buffer fits and a second would make 128.
  auto buffers = [this, allocateWith](int32_t bytes) {
    return [this, allocateWith, bytes](Request* next, std::function<void()>* freeOne) {
      // Shared because std::function needs a callable that can be copied, and a buffer cannot be.
      auto first = std::make_shared<AiBuffer>();
      AiAllocateInfo info;
      info.value1 = bytes;
      EXPECT_TRUE(service_->allocateBuffer(kClient, info, first.get()).isOk());
      *freeOne = [this, first] {
        int32_t r;
        EXPECT_TRUE(service_->releaseBuffer(kClient, *first, &r).isOk());
      };
      *next = [allocateWith, bytes] { return allocateWith(kClient + 1, bytes); };
    };
  };
  // Both handles exist before the first load, so the request past the limit is a load and nothing
  // else. One model takes 32 bytes: under a cap of 40 the first fits, and the second would make
  // 64.
  auto models = [this](Request* next, std::function<void()>* freeOne) {
    const int64_t first = createHandle();
    const int64_t second = createHandle();
    EXPECT_TRUE(loadSmallModel(first, "").isOk());
    *freeOne = [this, first] {
      int32_t r;
      // Unloading is enough to give the model's share back; the handle itself stays.
      EXPECT_TRUE(service_->unloadModel(first, &r).isOk());
    };
    *next = [this, second] { return loadSmallModel(second, ""); };
  };
  auto listeners = [this](Request* next, std::function<void()>* freeOne) {
    auto listener = ndk::SharedRefBase::make<RecordingListener>();
    EXPECT_TRUE(service_->registerListener(kClient, listener).isOk());
    // Replacing its own listener takes no more.
    EXPECT_TRUE(service_->registerListener(kClient, listener).isOk());
    *freeOne = [this] { EXPECT_TRUE(service_->unregisterListener(kClient).isOk()); };
    *next = [this, listener] { return service_->registerListener(kClient + 1, listener); };
  };
  const std::vector<Case> cases = {
      {"handles of a client", [](Limits* l) { l->maxHandlesPerClient = 2; }, handles,
       "already has 2 handles, the limit for one client process"},
      {"handles in all",
       [](Limits* l) {
         l->maxTotalHandles = 2;
         l->starterHandles = 0;  // no reserve
       },
       handles, "the service holds 2 handles"},
      // The reserve of each cap: 1 of 2 units past a starter amount of 1, kept for the others.
      {"handles kept for other processes",
       [](Limits* l) {
         l->maxTotalHandles = 4;
         l->maxClients = 2;
       },
       handles, "keeps the last 2 of its 4 handles for client processes that hold at most 1"},
      {"buffers kept for other processes",
       [](Limits* l) {
         // Three clients with a starter amount of 1 match the 3 buffers kept back. The first
         // buffer stays within the starter amount; a second would go past it into the kept ones.
         // After the release the process holds none, so the same request is back within its
         // starter amount.
         l->maxTotalBuffers = 4;
         l->starterBuffers = 1;
         l->maxClients = 3;
       },
       buffers(16), "keeps the last 3 of its 4 buffers for client processes that hold at most 1"},
      {"model bytes kept for other processes",
       [](Limits* l) {
         // The first model of 32 bytes uses up the starter amount. The second would need the 32
         // bytes kept for others, although 64 in all is not exceeded.
         l->maxTotalModelBytes = 64;
         l->starterModelBytes = 32;
         l->maxClients = 1;
       },
       models, "keeps the last 32 of its 64 model bytes"},
      {"listeners kept for other processes",
       [](Limits* l) {
         l->maxTotalListeners = 2;
         l->maxClients = 1;
       },
       listeners, "keeps the last 1 of its 2 listeners"},
      {"buffers of a client", [](Limits* l) { l->maxBuffersPerClient = 1; }, buffers(16),
       "would exceed 1 buffers or"},
      {"buffer bytes of a client", [](Limits* l) { l->maxBufferBytesPerClient = 100; }, buffers(64),
       "100 bytes, the limit for one client process"},
      {"buffers in all", [](Limits* l) { l->maxTotalBuffers = 1; }, buffers(16),
       "the service would exceed 1 buffers"},
      {"buffer bytes in all", [](Limits* l) { l->maxTotalBufferBytes = 100; }, buffers(64),
       "or 100 bytes in all"},
      {"model bytes of a client", [](Limits* l) { l->maxModelBytesPerClient = 40; }, models,
       "would exceed 40, the limit for one client process"},
      {"models in all", [](Limits* l) { l->maxTotalModels = 1; }, models,
       "the service would exceed 1 models"},
      {"model bytes in all", [](Limits* l) { l->maxTotalModelBytes = 40; }, models,
       "or 40 model bytes in all"},
      {"listeners of a client", [](Limits* l) { l->maxListenersPerClient = 1; }, listeners,
       "may have 1 listeners"},
      {"listeners in all", [](Limits* l) { l->maxTotalListeners = 1; }, listeners,
       "the service holds 1 listeners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    c.limit(&limits);
    // A new service for each case, so nothing counted earlier is left over. It must be installed
    // before fill runs, because the helpers work on service_.
    service_ = ndk::SharedRefBase::make<ReferenceService>(limits);
    Request next;
    std::function<void()> freeOne;
    c.fill(&next, &freeOne);
    expectRefused(next(), kErrorLimit, c.words);
    freeOne();
    // The very same request is repeated. Its success shows that the limit alone caused the refusal
    // and that the refused attempt left nothing counted against it.
    ndk::ScopedAStatus again = next();
    EXPECT_TRUE(again.isOk()) << again.getDescription();
  }
}

TEST_F(ReferenceServiceTest, SendsListenerMessagesOnLoadRunAndUnload) {
  struct Case {
    const char* notify;
    bool expectRunMessage;
  };
  // Both cases use one service, so the handle ids differ and the expected texts are built from the
  // actual id.
  for (const Case& c : {Case{"all", true}, Case{"lifecycle", false}}) {
    SCOPED_TRACE(c.notify);
    auto listener = ndk::SharedRefBase::make<RecordingListener>();
    // Registered before the handle is created and loaded, so the greeting comes first and the load
    // message is not missed.
    ASSERT_TRUE(service_->registerListener(kClient, listener).isOk());
    const int64_t handle = createHandle({"name", "notify"}, {"watched", c.notify});
    ASSERT_TRUE(loadSmallModel(handle, "name=tiny").isOk());
    Mapped in;
    Mapped out;
    allocate(12, kUsageInput, &in);
    allocate(8, kUsageOutput, &out);
    int32_t result = -1;
    std::vector<AiTensor> inputs;
    inputs.push_back(tensor(in.buffer, 3, 0));
    std::vector<AiTensor> outputs;
    outputs.push_back(tensor(out.buffer, 2, 0));
    ASSERT_TRUE(service_->run(handle, inputs, outputs, &result).isOk());
    // Unloaded while the listener is still registered; otherwise the last expected message would
    // not arrive.
    ASSERT_TRUE(service_->unloadModel(handle, &result).isOk());
    ASSERT_TRUE(service_->unregisterListener(kClient).isOk());
    // Nothing reaches a listener once it is unregistered.
    ASSERT_TRUE(service_->release(handle, &result).isOk());

    // The 7 is kClient written out, so changing that constant means changing this text too. The
    // load message says relu because the config gives only a name and relu is the default.
    std::vector<std::string> expected = {
        "listening to client 7",
        "handle " + std::to_string(handle) +
            " \"watched\": model \"tiny\" loaded (3 inputs, 2 outputs, relu)"};
    if (c.expectRunMessage) {
      expected.push_back("handle " + std::to_string(handle) + " \"watched\": run 1 done (batch 1)");
    }
    expected.push_back("handle " + std::to_string(handle) + " \"watched\": model unloaded");
    // The whole list is compared, so a missing, extra or reordered message fails. Nothing waits
    // here: the messages must have arrived by the time the calls return.
    EXPECT_EQ(expected, listener->messages());
  }
}

TEST_F(ReferenceServiceTest, DropsListenerThatAnswersDeadObject) {
  auto dead = ndk::SharedRefBase::make<RecordingListener>(STATUS_DEAD_OBJECT);
  // The greeting already fails, and the listener is dropped.
  ASSERT_TRUE(service_->registerListener(kClient, dead).isOk());
  // Registering still returned ok, so this count is the only sign that the listener is gone.
  EXPECT_EQ(0u, service_->listenerCount());

  // Another failure is not a death: the listener stays.
  auto failing = ndk::SharedRefBase::make<RecordingListener>(STATUS_BAD_VALUE);
  ASSERT_TRUE(service_->registerListener(kClient, failing).isOk());
  const int64_t handle = createHandle();
  ASSERT_TRUE(loadSmallModel(handle, "").isOk());
  EXPECT_EQ(1u, service_->listenerCount());
  // The greeting and the load message: the listener failed the first and was still sent the
  // second.
  EXPECT_EQ(2u, failing->messages().size());
}

TEST_F(ReferenceServiceTest, DumpDescribesHandlesBuffersAndListeners) {
  const int64_t handle = createHandle({"name"}, {"dumped"});
  ASSERT_TRUE(loadSmallModel(handle, "name=tiny;activation=none").isOk());
  Mapped in;
  allocate(12, kUsageInput, &in);
  ASSERT_TRUE(
      service_->registerListener(kClient, ndk::SharedRefBase::make<RecordingListener>()).isOk());

  ndk::ScopedFileDescriptor file(memfd_create("dump", MFD_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(STATUS_OK, service_->dump(file.get(), nullptr, 0));
  std::string text(8192, '\0');
  // Reads from offset 0 explicitly, because writing the dump has moved the file's own position to
  // the end.
  const ssize_t n = pread(file.get(), text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  // The dump shows activation none as "linear". It counts a single buffer of 12 bytes because the
  // model's buffer was released after the load.
  for (const std::string& words :
       {std::string("handles: 1"), "handle " + std::to_string(handle) + "  client 7",
        std::string("\"dumped\""), std::string("model \"tiny\" 3->2 linear"),
        std::string("buffers: 1 (12 bytes)"), std::string("usage input"),
        std::string("listeners: 1"), std::string(aidl_ai::IAiService::hash)}) {
    EXPECT_NE(std::string::npos, text.find(words)) << words << "\nin:\n" << text;
  }
  // A failed write is reported, not ignored.
  EXPECT_NE(STATUS_OK, service_->dump(-1, nullptr, 0));
}

TEST_F(ReferenceServiceTest, ServesConcurrentRunsWhileOtherHandlesLoadAndUnload) {
  const int64_t handle = createHandle({"notify"}, {"lifecycle"});
  ASSERT_TRUE(loadSmallModel(handle, "activation=none").isOk());
  constexpr int kThreads = 4;
  constexpr int kRuns = 100;
  // Held by pointer because a growing vector has to move its elements, and Mapped cannot be moved
  // or copied: it has its own destructor, and its buffer owns descriptors.
  std::vector<std::unique_ptr<Mapped>> ins;
  std::vector<std::unique_ptr<Mapped>> outs;
  for (int t = 0; t < kThreads; ++t) {
    ins.push_back(std::make_unique<Mapped>());
    outs.push_back(std::make_unique<Mapped>());
    allocate(12, kUsageInput, ins.back().get());
    allocate(8, kUsageOutput, outs.back().get());
    const float x[3] = {static_cast<float>(t), 1, 0};
    std::memcpy(ins.back()->data, x, sizeof(x));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The
    // vectors are captured by reference and are not resized after this point.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        std::vector<AiTensor> inputs;
        inputs.push_back(tensor(ins[t]->buffer, 3, 0));
        std::vector<AiTensor> outputs;
        outputs.push_back(tensor(outs[t]->buffer, 2, 0));
        int32_t result = -1;
        // Failures are only counted, in an atomic, and are judged by the main thread after the
        // joins.
        if (!service_->run(handle, inputs, outputs, &result).isOk()) ++failures;
      }
    });
  }
  // Loads and frees models on handles of its own while the runs go on, so the service's shared
  // tables change under them.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const int64_t other = createHandle();
      if (!loadSmallModel(other, "").isOk()) ++failures;
      int32_t result = -1;
      // Released with its model still loaded: a handle does not have to be unloaded first.
      if (!service_->release(other, &result).isOk()) ++failures;
    }
  });
  // The joins come before any output is read, so the comparisons below do not race with a run.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  for (int t = 0; t < kThreads; ++t) {
    // y = W (t, 1, 0) + b
    EXPECT_EQ(t * 1.0f + 2.0f + 0.5f, outs[t]->data[0]);
    EXPECT_EQ(-t - 1.0f, outs[t]->data[1]);
  }
}

}  // namespace
}  // namespace aiservice_example
