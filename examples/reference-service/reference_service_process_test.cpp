// ReferenceService in a process of its own, with clients in other processes: what a client
// holds is reclaimed when it is killed, another process cannot release, replace or free what it
// does not own, and a service-wide cap held by a client that dies frees itself.
//
// Many processes that each take all they may of the service-wide caps still leave a new client
// enough to open, load and run once.
//
// The binary runs as several programs: the test (a client), "--serve NAME LIMITS" (the service
// process: a ReferenceService published under NAME in $BINDER_HOST_DIR, LIMITS a comma-separated
// list of key=value, the keys those of kLimitKeys), "--hold NAME CLIENT" (a client that creates two
// handles, one with a model, allocates a second buffer, registers a listener, prints "ready" with
// what it holds and waits to be killed), "--hog NAME" (a client that takes all it is given of
// handles, models, buffers, buffer bytes and listeners, then prints what and waits) and
// "--listen NAME" (a client that only registers a listener, like a watch, and waits).
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dense_protocol.h"
#include "reference_service.h"
#include "test_support.h"

namespace {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;
using aiservice_example::ReferenceService;

constexpr int32_t kHolderClient = 3;

class QuietListener : public aidl_ai::BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string&) override { return ndk::ScopedAStatus::ok(); }
};

std::shared_ptr<aidl_ai::IAiService> connect(const std::string& name, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
    if (binder.get() != nullptr) return aidl_ai::IAiService::fromBinder(binder);
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using Limits = ReferenceService::Limits;
template <typename T>
std::function<void(Limits*, int64_t)> setter(T Limits::*field) {
  return [field](Limits* limits, int64_t value) { limits->*field = static_cast<T>(value); };
}
const std::vector<std::pair<std::string, std::function<void(Limits*, int64_t)>>> kLimitKeys = {
    {"handles", setter(&Limits::maxHandlesPerClient)},
    {"buffers", setter(&Limits::maxBuffersPerClient)},
    {"bufferBytes", setter(&Limits::maxBufferBytesPerClient)},
    {"modelBytes", setter(&Limits::maxModelBytesPerClient)},
    {"listeners", setter(&Limits::maxListenersPerClient)},
    {"clients", setter(&Limits::maxClients)},
    {"listeningClients", setter(&Limits::maxListeningClients)},
    {"totalHandles", setter(&Limits::maxTotalHandles)},
    {"totalModels", setter(&Limits::maxTotalModels)},
    {"totalModelBytes", setter(&Limits::maxTotalModelBytes)},
    {"totalBuffers", setter(&Limits::maxTotalBuffers)},
    {"totalBufferBytes", setter(&Limits::maxTotalBufferBytes)},
    {"totalListeners", setter(&Limits::maxTotalListeners)},
    {"starterModelBytes", setter(&Limits::starterModelBytes)},
    {"starterBufferBytes", setter(&Limits::starterBufferBytes)},
};

// --serve NAME LIMITS
int serve(const std::string& name, const std::string& limitsText) {
  ReferenceService::Limits limits;
  std::stringstream items(limitsText);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = item.substr(0, equals);
    const int64_t value = std::atoll(item.c_str() + equals + 1);
    bool known = false;
    for (const auto& [limitKey, set] : kLimitKeys) {
      if (limitKey != key) continue;
      set(&limits, value);
      known = true;
    }
    if (!known) return 4;
  }
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  auto service = ndk::SharedRefBase::make<ReferenceService>(limits);
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) return 3;
  ABinderProcess_joinThreadPool();
  return 0;
}

// --hold NAME CLIENT: prints "ready HANDLE1 HANDLE2 BUFFER FD" (FD: this process's descriptor of
// BUFFER) and waits.
int hold(const std::string& name, int32_t clientId) {
  ABinderProcess_startThreadPool();
  std::shared_ptr<aidl_ai::IAiService> service = connect(name, 30000);
  if (service == nullptr) return 2;
  int64_t first = 0;
  int64_t second = 0;
  aidl_ai::AiContext context;
  if (!service->create(clientId, context, &first).isOk()) return 4;
  if (!service->create(clientId, context, &second).isOk()) return 4;
  // A 3 -> 2 model from a buffer that stays allocated.
  aidl_ai::AiAllocateInfo info;
  info.value1 = 32;
  info.value2 = aiservice_example::kUsageModel;
  aidl_ai::AiBuffer modelBuffer;
  if (!service->allocateBuffer(clientId, info, &modelBuffer).isOk()) return 5;
  void* memory = mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED,
                      modelBuffer.nativeHandle.fds[0].get(), 0);
  if (memory == MAP_FAILED) return 5;
  const float values[8] = {1, 2, 3, -1, -1, -1, 0.5f, 0};
  std::memcpy(memory, values, sizeof(values));
  munmap(memory, 32);
  aidl_ai::AiModel model;
  model.value1 = 3;
  model.value2 = 2;
  model.value3 = aiservice_example::kModelFormatVersion;
  model.buffer.nativeHandle.fds.push_back(modelBuffer.nativeHandle.fds[0].dup());
  model.buffer.nativeHandle.ints = modelBuffer.nativeHandle.ints;
  int32_t result = 0;
  if (!service->loadModel(first, model, &result).isOk()) return 6;
  info.value1 = 4096;
  info.value2 = 0;
  aidl_ai::AiBuffer buffer;
  if (!service->allocateBuffer(clientId, info, &buffer).isOk()) return 5;
  if (!service->registerListener(clientId, ndk::SharedRefBase::make<QuietListener>()).isOk()) {
    return 7;
  }
  printf("ready %" PRId64 " %" PRId64 " %d %d\n", first, second, buffer.value1,
         buffer.nativeHandle.fds[0].get());
  fflush(stdout);
  for (;;) pause();
}

// The model of --hog and of the fresh client: 8 -> 8, W = 2 I, b = 1, so y[i] = 2 x[i] + 1.
constexpr int32_t kModelSide = 8;
constexpr int32_t kModelBytes = (kModelSide * kModelSide + kModelSide) * 4;  // 288

bool isLimit(const ndk::ScopedAStatus& status) {
  return status.getExceptionCode() == EX_SERVICE_SPECIFIC &&
         status.getServiceSpecificError() == aiservice_example::kErrorLimit;
}

// A buffer of `bytes` for `usage`, mapped here (until the process ends); "" or why not.
std::string allocateMapped(aidl_ai::IAiService& service, int32_t clientId, int32_t bytes,
                           int32_t usage, aidl_ai::AiBuffer* buffer, float** floats) {
  aidl_ai::AiAllocateInfo info;
  info.value1 = bytes;
  info.value2 = usage;
  ndk::ScopedAStatus status = service.allocateBuffer(clientId, info, buffer);
  if (!status.isOk()) return "allocateBuffer: " + status.getDescription();
  void* memory = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                      buffer->nativeHandle.fds[0].get(), 0);
  if (memory == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
  *floats = static_cast<float*>(memory);
  return std::string();
}

aidl_ai::AiBuffer duplicateOf(const aidl_ai::AiBuffer& buffer) {
  aidl_ai::AiBuffer copy;
  copy.nativeHandle.fds.push_back(buffer.nativeHandle.fds[0].dup());
  copy.nativeHandle.ints = buffer.nativeHandle.ints;
  copy.value1 = buffer.value1;
  copy.value2 = buffer.value2;
  return copy;
}

aidl_ai::AiModel modelIn(const aidl_ai::AiBuffer& buffer) {
  aidl_ai::AiModel model;
  model.value1 = kModelSide;
  model.value2 = kModelSide;
  model.value3 = aiservice_example::kModelFormatVersion;
  model.buffer = duplicateOf(buffer);
  return model;
}

void writeModel(float* floats) {
  for (int32_t i = 0; i < kModelSide; ++i) {
    for (int32_t j = 0; j < kModelSide; ++j) floats[i * kModelSide + j] = i == j ? 2.0f : 0.0f;
    floats[kModelSide * kModelSide + i] = 1.0f;
  }
}

// --hog NAME: everything the service gives, in turn: a model buffer, handles, a model on each,
// buffers (halving the size past each refusal, down to a byte), listeners. Prints
// "ready HANDLES MODELS BUFFERS BUFFERBYTES LISTENERS" and waits.
int hog(const std::string& name) {
  ABinderProcess_startThreadPool();
  std::shared_ptr<aidl_ai::IAiService> service = connect(name, 30000);
  if (service == nullptr) return 2;
  constexpr int32_t kClient = 11;
  aidl_ai::AiBuffer modelBuffer;
  float* modelFloats = nullptr;
  const bool haveModel = allocateMapped(*service, kClient, kModelBytes,
                                        aiservice_example::kUsageModel, &modelBuffer, &modelFloats)
                             .empty();
  if (haveModel) writeModel(modelFloats);
  int64_t bufferBytes = haveModel ? kModelBytes : 0;
  int buffers = haveModel ? 1 : 0;
  std::vector<int64_t> handles;
  for (;;) {
    int64_t handle = 0;
    if (!service->create(kClient, aidl_ai::AiContext(), &handle).isOk()) break;
    handles.push_back(handle);
  }
  int models = 0;
  for (int64_t handle : handles) {
    int32_t result = 0;
    if (!haveModel || !service->loadModel(handle, modelIn(modelBuffer), &result).isOk()) break;
    ++models;
  }
  std::vector<aidl_ai::AiBuffer> kept;
  for (int32_t size = 4096; size >= 1;) {
    aidl_ai::AiAllocateInfo info;
    info.value1 = size;
    aidl_ai::AiBuffer buffer;
    ndk::ScopedAStatus status = service->allocateBuffer(kClient, info, &buffer);
    if (status.isOk()) {
      kept.push_back(std::move(buffer));
      ++buffers;
      bufferBytes += size;
    } else if (isLimit(status)) {
      size /= 2;
    } else {
      return 5;
    }
  }
  int listeners = 0;
  auto listener = ndk::SharedRefBase::make<QuietListener>();
  // Listener client ids are the service's, not the process's: each hog takes its own.
  const int32_t firstId = static_cast<int32_t>(getpid()) * 16;
  while (service->registerListener(firstId + listeners, listener).isOk()) ++listeners;
  printf("ready %zu %d %d %" PRId64 " %d\n", handles.size(), models, buffers, bufferBytes,
         listeners);
  fflush(stdout);
  for (;;) pause();
}

// --listen NAME: one listener and nothing else, as a watch holds. Prints "ready 1" when it was
// registered, "ready 0" when refused, and waits either way.
int listenOnly(const std::string& name) {
  ABinderProcess_startThreadPool();
  std::shared_ptr<aidl_ai::IAiService> service = connect(name, 30000);
  if (service == nullptr) return 2;
  const bool registered = service
                              ->registerListener(static_cast<int32_t>(getpid()),
                                                 ndk::SharedRefBase::make<QuietListener>())
                              .isOk();
  printf("ready %d\n", registered ? 1 : 0);
  fflush(stdout);
  for (;;) pause();
}

aidl_ai::AiTensor tensorIn(const aidl_ai::AiBuffer& buffer) {
  aidl_ai::AiTensor tensor;
  tensor.tensorInfo.value1 = aiservice_example::kTensorTypeFloat32;
  tensor.tensorInfo.value2 = kModelSide * 4;
  tensor.tensorInfo.values = {kModelSide};
  tensor.buffer = duplicateOf(buffer);
  return tensor;
}

// What a new client does, from this process: a handle, a model, input and output buffer, the
// model loaded, one run whose outputs are checked, then a listener. "" when all of it went
// through, else the first failure.
std::string openLoadAndRunOnce(aidl_ai::IAiService& service) {
  constexpr int32_t kClient = 21;
  int64_t handle = 0;
  ndk::ScopedAStatus status = service.create(kClient, aidl_ai::AiContext(), &handle);
  if (!status.isOk()) return "create: " + status.getDescription();
  aidl_ai::AiBuffer model, input, output;
  float* modelFloats = nullptr;
  float* in = nullptr;
  float* out = nullptr;
  for (std::string failed : {allocateMapped(service, kClient, kModelBytes,
                                            aiservice_example::kUsageModel, &model, &modelFloats),
                             allocateMapped(service, kClient, kModelSide * 4,
                                            aiservice_example::kUsageInput, &input, &in),
                             allocateMapped(service, kClient, kModelSide * 4,
                                            aiservice_example::kUsageOutput, &output, &out)}) {
    if (!failed.empty()) return failed;
  }
  writeModel(modelFloats);
  int32_t result = 0;
  status = service.loadModel(handle, modelIn(model), &result);
  if (!status.isOk()) return "loadModel: " + status.getDescription();
  for (int32_t i = 0; i < kModelSide; ++i) {
    in[i] = static_cast<float>(i);
    out[i] = -1.0f;
  }
  std::vector<aidl_ai::AiTensor> inputs;
  inputs.push_back(tensorIn(input));
  std::vector<aidl_ai::AiTensor> outputs;
  outputs.push_back(tensorIn(output));
  status = service.run(handle, inputs, outputs, &result);
  if (!status.isOk()) return "run: " + status.getDescription();
  for (int32_t i = 0; i < kModelSide; ++i) {
    if (out[i] != 2.0f * static_cast<float>(i) + 1.0f) {
      return "run: output " + std::to_string(i) + " is " + std::to_string(out[i]);
    }
  }
  status = service.registerListener(kClient, ndk::SharedRefBase::make<QuietListener>());
  if (!status.isOk()) return "registerListener: " + status.getDescription();
  return std::string();
}

// Starts this binary with `args`; its stdout, when `output` is not null, is a pipe read there.
pid_t startSelf(const std::vector<std::string>& args, int* output) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (output != nullptr) dup2(pipeFds[1], STDOUT_FILENO);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(pipeFds[1]);
    *output = pipeFds[0];
  }
  return pid;
}

// The number of descriptors process `pid` has open.
int descriptorsOf(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

// The descriptor count of `pid` once it has held still for 200 ms (a dump's output may still be
// on its way to the reader for a moment after the call returned), or the last count after 5 s.
int settledDescriptorsOf(pid_t pid) {
  int count = descriptorsOf(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int still = 0; still < 20 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = descriptorsOf(pid);
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void expectRefused(const ndk::ScopedAStatus& status, int32_t code, const std::string& words) {
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(status.getServiceSpecificError(), code) << status.getMessage();
  EXPECT_NE(std::string(status.getMessage()).find(words), std::string::npos)
      << "message: " << status.getMessage();
}

// What a holder printed.
struct Held {
  pid_t pid = -1;
  int64_t firstHandle = 0;
  int64_t secondHandle = 0;
  int32_t buffer = 0;
  int bufferFd = -1;  // in the holder
};

class ReferenceServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = test_support::makeTempDirectory();
    ASSERT_FALSE(directory_.empty());
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    unsetenv("BINDER_HOST_DIR");
  }

  void startService(const std::string& limits) {
    const pid_t pid = startSelf({"--serve", name_, limits}, nullptr);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    servicePid_ = pid;
    service_ = connect(name_, 30000);
    ASSERT_NE(service_, nullptr);
  }

  void startHolder(Held* held) {
    int output = -1;
    held->pid = startSelf({"--hold", name_, std::to_string(kHolderClient)}, &output);
    ASSERT_GT(held->pid, 0);
    children_.push_back(held->pid);
    FILE* stream = fdopen(output, "r");
    char line[256] = {};
    const bool read = fgets(line, sizeof(line), stream) != nullptr;
    fclose(stream);
    ASSERT_TRUE(read) << "the holder ended before it was ready";
    ASSERT_EQ(sscanf(line, "ready %" SCNd64 " %" SCNd64 " %d %d", &held->firstHandle,
                     &held->secondHandle, &held->buffer, &held->bufferFd),
              4)
        << line;
  }

  // Starts this binary with `args` and returns what follows "ready " on the first line it prints
  // ("" when it ended without).
  std::string startReady(const std::vector<std::string>& args) {
    int output = -1;
    const pid_t pid = startSelf(args, &output);
    if (pid <= 0) return std::string();
    children_.push_back(pid);
    FILE* stream = fdopen(output, "r");
    char line[256] = {};
    const bool read = fgets(line, sizeof(line), stream) != nullptr;
    fclose(stream);
    const std::string text = read ? line : "";
    return text.rfind("ready ", 0) == 0 ? text.substr(6) : std::string();
  }

  // Kills the service and every client started, and forgets them.
  void stopAll() {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    children_.clear();
    service_.reset();
  }

  void kill9(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  }

  std::string dump() {
    ndk::ScopedFileDescriptor file(memfd_create("dump", MFD_CLOEXEC));
    if (AIBinder_dump(service_->asBinder().get(), file.get(), nullptr, 0) != STATUS_OK) return "";
    std::string text(16384, '\0');
    const ssize_t n = pread(file.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }
  bool dumpHas(const std::vector<std::string>& lines) {
    const std::string text = dump();
    for (const std::string& line : lines) {
      if (text.find("\n" + line) == std::string::npos) return false;
    }
    return true;
  }

  std::string directory_;
  std::string name_ = std::string(aiservice_example::kServiceInterface) + "/owners";
  std::vector<pid_t> children_;
  pid_t servicePid_ = -1;
  std::shared_ptr<aidl_ai::IAiService> service_;
};

TEST_F(ReferenceServiceProcess, ReclaimsEverythingOfAKilledClientAtOnce) {
  startService("");
  // A first client starts the service's watcher (an epoll set and an eventfd, kept from then on).
  int64_t handle = 0;
  int32_t result = 0;
  ASSERT_TRUE(service_->create(1, aidl_ai::AiContext(), &handle).isOk());
  ASSERT_TRUE(service_->release(handle, &result).isOk());
  ASSERT_TRUE(dumpHas({"clients: 0 processes"})) << dump();
  const int descriptorsBefore = settledDescriptorsOf(servicePid_);
  Held held;
  startHolder(&held);
  ASSERT_TRUE(
      dumpHas({"clients: 1 processes", "handles: 2", "buffers: 2 (4128 bytes)", "listeners: 1"}))
      << dump();

  kill9(held.pid);
  const auto killed = std::chrono::steady_clock::now();
  // Reclaimed when the holder's pidfd becomes readable: the test allows far more than it takes.
  EXPECT_TRUE(eventually(
      [&] {
        return dumpHas({"clients: 0 processes; 1 reclaimed", "handles: 0", "buffers: 0 (0 bytes)",
                        "listeners: 0"});
      },
      5000))
      << dump();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count();
  RecordProperty("reclaim_ms", std::to_string(ms));
  printf("reclaimed %.1f ms after the kill\n", ms);
  // The memfds, the pidfd and the holder's session are all closed again.
  EXPECT_TRUE(eventually([&] { return descriptorsOf(servicePid_) == descriptorsBefore; }, 5000))
      << descriptorsOf(servicePid_) << " descriptors, " << descriptorsBefore << " before";
}

TEST_F(ReferenceServiceProcess, AnotherProcessCannotTouchWhatItDoesNotOwn) {
  // The holder takes the whole per-client handle allowance (2).
  startService("handles=2");
  Held held;
  startHolder(&held);
  int32_t result = 0;
  expectRefused(service_->release(held.firstHandle, &result),
                aiservice_example::kErrorUnknownHandle, "belongs to another process");
  expectRefused(service_->unloadModel(held.firstHandle, &result),
                aiservice_example::kErrorUnknownHandle, "belongs to another process");
  std::vector<aidl_ai::AiTensorInfo> info;
  expectRefused(service_->getInputTensorsInfo(held.firstHandle, &info),
                aiservice_example::kErrorUnknownHandle, "belongs to another process");
  // Even with the buffer's own descriptor, taken from the holder, a stranger cannot free it.
  aidl_ai::AiBuffer stolen;
  const std::string path =
      "/proc/" + std::to_string(held.pid) + "/fd/" + std::to_string(held.bufferFd);
  stolen.nativeHandle.fds.emplace_back(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(stolen.nativeHandle.fds[0].get(), 0) << path;
  stolen.nativeHandle.ints.push_back(4096);
  stolen.value1 = held.buffer;
  expectRefused(service_->releaseBuffer(kHolderClient, stolen, &result),
                aiservice_example::kErrorUnknownBuffer, "belongs to another process");
  auto listener = ndk::SharedRefBase::make<QuietListener>();
  expectRefused(service_->registerListener(kHolderClient, listener),
                aiservice_example::kErrorNotOwner, "belongs to another process");
  expectRefused(service_->unregisterListener(kHolderClient), aiservice_example::kErrorNotOwner,
                "belongs to another process");
  EXPECT_TRUE(dumpHas({"handles: 2", "buffers: 2 (4128 bytes)", "listeners: 1"})) << dump();
  // The same client id in this process has an allowance of its own.
  int64_t ours = 0;
  ASSERT_TRUE(service_->create(kHolderClient, aidl_ai::AiContext(), &ours).isOk());
  EXPECT_TRUE(service_->release(ours, &result).isOk());

  // Once the holder is gone its listener's client id is free again.
  kill9(held.pid);
  EXPECT_TRUE(
      eventually([&] { return service_->registerListener(kHolderClient, listener).isOk(); }, 5000));
  EXPECT_TRUE(service_->unregisterListener(kHolderClient).isOk());
}

TEST_F(ReferenceServiceProcess, ServiceWideCapHeldByADeadClientFreesItself) {
  // One client process at a time: while the holder lives, nobody else gets anything.
  startService("clients=1");
  Held held;
  startHolder(&held);
  int64_t handle = 0;
  expectRefused(service_->create(1, aidl_ai::AiContext(), &handle), aiservice_example::kErrorLimit,
                "1 client processes, its limit");
  kill9(held.pid);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      eventually([&] { return service_->create(1, aidl_ai::AiContext(), &handle).isOk(); }, 5000));
  printf(
      "a fresh client was served %.1f ms after the kill\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
  int32_t result = 0;
  EXPECT_TRUE(service_->release(handle, &result).isOk());
}

TEST_F(ReferenceServiceProcess, ProcessesFillingEveryCapLeaveANewClientEnoughToRunOnce) {
  // Small figures, so that a few processes can fill each cap: 8 client processes, each at most 4
  // handles, 8 buffers of 16 KiB in all, 1152 model bytes (four models of 288) and 4 listeners;
  // what every process may reach: a handle, a model of 288 bytes, three buffers of 4 KiB in all,
  // a listener. Each case makes one service-wide cap the one that binds; 7 processes then take
  // all they are given, more than the cap holds, and this process, the 8th, must still open a
  // handle, load, run once and listen.
  const std::string base =
      "handles=4,buffers=8,bufferBytes=16384,modelBytes=1152,listeners=4,clients=8,"
      "listeningClients=6,starterModelBytes=288,starterBufferBytes=4096";
  struct Case {
    const char* cap;
    const char* limits;
    int column;          // of the hogs' "ready" line, the resource of that cap
    int64_t unitBytes;   // what one unit of that column counts for against the cap
    int64_t unreserved;  // the cap less its reserve: the hogs together take more than that
  };
  const Case cases[] = {
      {"handles in all", "totalHandles=16", 0, 1, 16 - 8},
      {"models in all", "totalModels=16", 1, 1, 16 - 8},
      {"model bytes in all", "totalModelBytes=4608", 1, kModelBytes, 4608 - 8 * 288},
      {"buffers in all", "totalBuffers=32", 2, 1, 32 - 8 * 3},
      {"buffer bytes in all", "totalBufferBytes=65536", 3, 1, 65536 - 8 * 4096},
      {"listeners in all", "totalListeners=16", 4, 1, 16 - 8},
  };
  int instance = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    name_ =
        std::string(aiservice_example::kServiceInterface) + "/fair" + std::to_string(++instance);
    ASSERT_NO_FATAL_FAILURE(startService(base + "," + c.limits));
    int64_t taken = 0;
    for (int i = 0; i < 7; ++i) {
      const std::string line = startReady({"--hog", name_});
      ASSERT_FALSE(line.empty()) << "hog " << i << " ended before it was ready";
      std::stringstream fields(line);
      std::vector<int64_t> held(5, 0);
      for (int64_t& value : held) fields >> value;
      taken += held[static_cast<size_t>(c.column)] * c.unitBytes;
    }
    EXPECT_GT(taken, c.unreserved) << "the hogs did not reach into the reserve";
    EXPECT_EQ(openLoadAndRunOnce(*service_), "");
    stopAll();
  }

  // Watches: processes that hold only a listener fill 6 of the 8 client slots, no more; the rest
  // stay open to a process that makes handles.
  name_ = std::string(aiservice_example::kServiceInterface) + "/fair-watches";
  ASSERT_NO_FATAL_FAILURE(startService(base));
  int listening = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string line = startReady({"--listen", name_});
    ASSERT_FALSE(line.empty()) << "listener " << i << " ended before it was ready";
    listening += std::atoi(line.c_str());
  }
  EXPECT_EQ(listening, 6);
  EXPECT_EQ(openLoadAndRunOnce(*service_), "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--hold") return hold(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--hog") return hog(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--listen") return listenOnly(argv[2]);
  ABinderProcess_startThreadPool();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
