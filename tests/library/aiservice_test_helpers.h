// Helpers shared by the interface library's tests and their peer programs: memfd buffers, a
// digest of everything a request carries (descriptor contents included), a deterministic service
// implementation whose answers are a function of its arguments, and a listener that records what
// it receives.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_printers.h"
#include "test_support.h"

namespace aiservice_test {

using ::aidl::vendor::velra::hardware::aiservice::AiAllocateInfo;
using ::aidl::vendor::velra::hardware::aiservice::AiBuffer;
using ::aidl::vendor::velra::hardware::aiservice::AiContext;
using ::aidl::vendor::velra::hardware::aiservice::AiModel;
using ::aidl::vendor::velra::hardware::aiservice::AiTensor;
using ::aidl::vendor::velra::hardware::aiservice::AiTensorInfo;
using ::aidl::vendor::velra::hardware::aiservice::BnAiService;
using ::aidl::vendor::velra::hardware::aiservice::BnAiServiceListener;
using ::aidl::vendor::velra::hardware::aiservice::IAiService;
using ::aidl::vendor::velra::hardware::aiservice::IAiServiceListener;

// The number of open descriptors once it has stopped changing (two readings 20 ms apart agree,
// within 2 s): sessions that earlier tests ended close their sockets on platform threads, after
// the test that ended them has finished.
inline int quietDescriptorCount() {
  int previous = test_support::openDescriptorCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int current = test_support::openDescriptorCount();
    if (current == previous) return current;
    previous = current;
  }
  return previous;
}

// A memfd holding `content`, positioned at 0; -1 on failure.
inline ndk::ScopedFileDescriptor makeMemfd(const std::string& content) {
  int fd = memfd_create("aiservice_test", MFD_CLOEXEC);
  if (fd < 0) return ndk::ScopedFileDescriptor();
  ndk::ScopedFileDescriptor owned(fd);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) return ndk::ScopedFileDescriptor();
    done += static_cast<size_t>(n);
  }
  return owned;
}

// The whole content of the file behind `fd`, read with pread (the offset is not moved); a text
// starting with "<unreadable" when it cannot be read.
inline std::string readAll(int fd) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) return "<unreadable fd " + std::to_string(fd) + ">";
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) return "<unreadable fd " + std::to_string(fd) + ">";
    done += static_cast<size_t>(n);
  }
  return content;
}

// A buffer whose handle holds one memfd per content and the given ints.
inline AiBuffer makeBuffer(const std::vector<std::string>& contents,
                           const std::vector<int32_t>& ints, int32_t value1, int32_t value2) {
  AiBuffer buffer;
  for (const std::string& content : contents) buffer.nativeHandle.fds.push_back(makeMemfd(content));
  buffer.nativeHandle.ints = ints;
  buffer.value1 = value1;
  buffer.value2 = value2;
  return buffer;
}

// FNV-1a over a canonical stream of everything a value holds, descriptor contents included. Two
// sides that compute the same digest saw the same values.
class Digest {
 public:
  Digest& add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      value_ ^= bytes[i];
      value_ *= 0x100000001b3ULL;
    }
    return *this;
  }
  Digest& add(int32_t v) { return add(&v, sizeof v); }
  Digest& add(int64_t v) { return add(&v, sizeof v); }
  Digest& add(const std::string& s) {
    add(static_cast<int64_t>(s.size()));
    return add(s.data(), s.size());
  }
  Digest& add(const std::vector<std::string>& list) {
    add(static_cast<int64_t>(list.size()));
    for (const std::string& s : list) add(s);
    return *this;
  }
  Digest& add(const std::vector<int32_t>& list) {
    add(static_cast<int64_t>(list.size()));
    for (int32_t v : list) add(v);
    return *this;
  }
  Digest& add(const AiAllocateInfo& info) { return add(info.value1).add(info.value2); }
  Digest& add(const AiContext& context) { return add(context.list1).add(context.list2); }
  Digest& add(const AiBuffer& buffer) {
    add(static_cast<int64_t>(buffer.nativeHandle.fds.size()));
    for (const ndk::ScopedFileDescriptor& fd : buffer.nativeHandle.fds) add(readAll(fd.get()));
    return add(buffer.nativeHandle.ints).add(buffer.value1).add(buffer.value2);
  }
  Digest& add(const AiModel& model) {
    return add(model.value1)
        .add(model.value2)
        .add(model.value3)
        .add(model.config.text)
        .add(model.buffer);
  }
  Digest& add(const AiTensorInfo& info) {
    return add(info.value1).add(info.value2).add(info.values);
  }
  Digest& add(const AiTensor& tensor) {
    return add(tensor.value1).add(tensor.tensorInfo).add(tensor.buffer);
  }
  Digest& add(const std::vector<AiTensor>& tensors) {
    add(static_cast<int64_t>(tensors.size()));
    for (const AiTensor& tensor : tensors) add(tensor);
    return *this;
  }

  int64_t value64() const { return static_cast<int64_t>(value_); }
  int32_t value32() const { return static_cast<int32_t>(value_ ^ (value_ >> 32)); }

 private:
  uint64_t value_ = 0xcbf29ce484222325ULL;
};

// What EchoService answers, computed the same way on the client side.
inline int64_t expectedCreate(int32_t clientId, const AiContext& context) {
  return Digest().add(clientId).add(context).value64();
}
inline int32_t expectedLoadModel(int64_t handle, const AiModel& model) {
  return Digest().add(handle).add(model).value32();
}
inline int32_t expectedReleaseBuffer(int32_t clientId, const AiBuffer& buffer) {
  return Digest().add(clientId).add(buffer).value32();
}
inline int32_t expectedRun(int64_t handle, const std::vector<AiTensor>& inputs,
                           const std::vector<AiTensor>& outputs) {
  return Digest().add(handle).add(inputs).add(outputs).value32();
}
inline int32_t expectedRelease(int64_t handle) { return static_cast<int32_t>(handle * 3 + 1); }
inline int32_t expectedUnloadModel(int64_t handle) {
  return static_cast<int32_t>(handle ^ 0x5a5a5a5a);
}
// handle % 4 descriptions; the input and output lists differ.
inline std::vector<AiTensorInfo> expectedTensorsInfo(int64_t handle, bool input) {
  std::vector<AiTensorInfo> infos(static_cast<size_t>(handle % 4));
  for (size_t i = 0; i < infos.size(); ++i) {
    infos[i].value1 = static_cast<int32_t>(handle) + static_cast<int32_t>(i);
    infos[i].value2 = input ? 100 : -100;
    for (size_t j = 0; j <= i; ++j) infos[i].values.push_back(static_cast<int32_t>(i * 10 + j));
  }
  return infos;
}
// The content of the memfd that allocateBuffer makes: info.value1 bytes of (info.value2 & 0xff).
inline std::string expectedAllocatedContent(const AiAllocateInfo& info) {
  return std::string(static_cast<size_t>(info.value1), static_cast<char>(info.value2 & 0xff));
}
inline const char* kEchoVersion = "echo service 1.0 \xc3\xa9\xe2\x9c\x93";

// The messages that EchoService sends to a listener when it is registered, in this order.
inline std::vector<std::string> listenerMessages() {
  std::vector<std::string> messages = {"first", "",
                                       "\xc3\xbcnic\xc3\xb6"
                                       "de",
                                       std::string(4000, 'x')};
  for (int i = 0; i < 50; ++i) messages.push_back("message " + std::to_string(i));
  messages.push_back("last");
  return messages;
}

// A service whose answers are a function of the arguments (see expected... above). Thread-safe.
// registerListener refuses an empty listener with EX_ILLEGAL_ARGUMENT and one whose version is not
// 1 or whose hash is not IAiServiceListener::hash with EX_ILLEGAL_STATE; otherwise it keeps the
// listener under clientId, sends it listenerMessages() and answers a service-specific error with
// the number of onMessage calls whose status was not ok, else ok.
class EchoService : public BnAiService {
 public:
  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo& info,
                                    AiBuffer* result) override {
    if (info.value1 < 0) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
    AiBuffer buffer;
    buffer.nativeHandle.fds.push_back(makeMemfd(expectedAllocatedContent(info)));
    buffer.nativeHandle.ints = {clientId, info.value1, info.value2};
    buffer.value1 = info.value1;
    buffer.value2 = clientId;
    *result = std::move(buffer);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus create(int32_t clientId, const AiContext& context, int64_t* result) override {
    *result = expectedCreate(clientId, context);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<AiTensorInfo>* result) override {
    *result = expectedTensorsInfo(handle, true);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<AiTensorInfo>* result) override {
    *result = expectedTensorsInfo(handle, false);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getVersion(std::string* result) override {
    *result = kEchoVersion;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus loadModel(int64_t handle, const AiModel& model, int32_t* result) override {
    if (model.value1 == -1) {
      return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "model refused");
    }
    *result = expectedLoadModel(handle, model);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) override {
    if (listener == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
    // A listener answers its version and hash itself (its dispatcher does, across processes).
    int32_t listenerVersion = 0;
    std::string listenerHash;
    if (!listener->getInterfaceVersion(&listenerVersion).isOk() || listenerVersion != 1 ||
        !listener->getInterfaceHash(&listenerHash).isOk() ||
        listenerHash != IAiServiceListener::hash) {
      return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                              "listener version or hash");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners_[clientId] = listener;
    }
    int32_t failures = 0;
    for (const std::string& message : listenerMessages()) {
      if (!listener->onMessage(message).isOk()) ++failures;
    }
    if (failures != 0) return ndk::ScopedAStatus::fromServiceSpecificError(failures);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override {
    *result = expectedRelease(handle);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                   int32_t* result) override {
    *result = expectedReleaseBuffer(clientId, buffer);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>& outputs, int32_t* result) override {
    *result = expectedRun(handle, inputs, outputs);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override {
    *result = expectedUnloadModel(handle);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unregisterListener(int32_t clientId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listeners_.erase(clientId) == 0) {
      return ndk::ScopedAStatus::fromServiceSpecificError(clientId);
    }
    return ndk::ScopedAStatus::ok();
  }

  size_t listenerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
  }

 private:
  std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<IAiServiceListener>> listeners_;
};

// A listener that records every message and answers with `answer` (a failure by default, which
// must never reach the sender).
class RecordingListener : public BnAiServiceListener {
 public:
  explicit RecordingListener(binder_exception_t answer = EX_ILLEGAL_STATE) : answer_(answer) {}

  ndk::ScopedAStatus onMessage(const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    }
    changed_.notify_all();
    return ndk::ScopedAStatus::fromExceptionCode(answer_);
  }

  // Waits up to `timeout` for at least `count` messages; returns what arrived.
  std::vector<std::string> waitForMessages(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  const binder_exception_t answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace aiservice_test
