// The small service and listener that the dispatcher and session targets serve.
//
// The service answers every method from its arguments alone and keeps nothing between calls, so
// that an input's effects end with it. Argument values pick the answer: an ok status with a
// result, an ok status without filling the result, a service-specific error, an exception with
// a message, or a transport failure carried in the status. Every method checks that the
// descriptors the request records brought are open while it runs, which is what the library
// promises its implementations; a closed one is a fault found.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fuzz_service {

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)

inline void checkOpen(const NativeHandle& handle, const char* where) {
  for (const ndk::ScopedFileDescriptor& fd : handle.fds) {
    if (!fuzz_support::isOpenDescriptor(fd.get())) {
      fuzz_support::fail("%s: a descriptor of the request (%d) is not open", where, fd.get());
    }
  }
}

// Keys for which a method reports ok without writing its result.
inline bool leavesResult(int64_t key) { return static_cast<uint64_t>(key) % 7 == 4; }

class FuzzListener : public BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    messages.fetch_add(1, std::memory_order_relaxed);
    return message.size() % 2 == 0 ? ndk::ScopedAStatus::ok()
                                   : ndk::ScopedAStatus::fromServiceSpecificError(1);
  }
  std::atomic<int> messages{0};
};

class FuzzService : public BnAiService {
 public:
  // The transport status some keys make the methods return (see statusFor).
  static constexpr binder_status_t kTransportFailure = STATUS_BAD_VALUE;

  // Calls of the twelve methods, and whether the last one returned a transport failure as its
  // status (which the dispatcher then returns instead of a reply).
  std::atomic<int> calls{0};
  std::atomic<bool> lastFailedTransport{false};

  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo& info,
                                    AiBuffer* result) override {
    called();
    if (leavesResult(clientId)) return ndk::ScopedAStatus::ok();
    ndk::ScopedAStatus status = statusFor(clientId);
    if (!status.isOk()) return status;
    const int count = static_cast<int>(static_cast<uint32_t>(info.value1) % 3);
    for (int i = 0; i < count; ++i) {
      result->nativeHandle.fds.emplace_back(fuzz_support::makeMemfd());
    }
    result->nativeHandle.ints = {info.value1, info.value2};
    result->value1 = info.value2;
    result->value2 = clientId;
    return status;
  }

  ndk::ScopedAStatus create(int32_t clientId, const AiContext& context, int64_t* result) override {
    called();
    if (leavesResult(clientId)) return ndk::ScopedAStatus::ok();
    size_t bytes = 0;
    for (const std::string& text : context.list1) bytes += text.size();
    for (const std::string& text : context.list2) bytes += text.size();
    *result = static_cast<int64_t>(bytes) + clientId;
    return statusFor(clientId);
  }

  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<AiTensorInfo>* result) override {
    called();
    return tensorsInfo(handle, result);
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<AiTensorInfo>* result) override {
    called();
    // Another answer than for the inputs; wraps rather than overflows.
    return tensorsInfo(static_cast<int64_t>(static_cast<uint64_t>(handle) + 1), result);
  }

  ndk::ScopedAStatus getVersion(std::string* result) override {
    called();
    *result = "fuzz service 1";
    return ndk::ScopedAStatus::ok();
  }

  ndk::ScopedAStatus loadModel(int64_t handle, const AiModel& model, int32_t* result) override {
    called();
    checkOpen(model.buffer.nativeHandle, "loadModel");
    if (leavesResult(handle)) return ndk::ScopedAStatus::ok();
    *result = model.value1 ^ static_cast<int32_t>(model.config.text.size());
    return statusFor(handle);
  }

  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) override {
    called();
    // Only a listener of this process is called back: a remote one stands for the fuzzer's raw
    // socket, which never answers.
    if (listener != nullptr && !listener->isRemote()) {
      ndk::ScopedAStatus ignored = listener->onMessage(std::string(clientId & 7, 'm'));
    }
    return statusFor(clientId);
  }

  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override {
    called();
    if (leavesResult(handle)) return ndk::ScopedAStatus::ok();
    *result = static_cast<int32_t>(handle);
    return statusFor(handle);
  }

  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                   int32_t* result) override {
    called();
    checkOpen(buffer.nativeHandle, "releaseBuffer");
    if (leavesResult(clientId)) return ndk::ScopedAStatus::ok();
    *result = static_cast<int32_t>(buffer.nativeHandle.fds.size());
    return statusFor(clientId);
  }

  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>& outputs, int32_t* result) override {
    called();
    for (const AiTensor& tensor : inputs) checkOpen(tensor.buffer.nativeHandle, "run inputs");
    for (const AiTensor& tensor : outputs) checkOpen(tensor.buffer.nativeHandle, "run outputs");
    if (leavesResult(handle)) return ndk::ScopedAStatus::ok();
    *result = static_cast<int32_t>(inputs.size() * 16 + outputs.size());
    return statusFor(handle);
  }

  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override {
    called();
    if (leavesResult(handle)) return ndk::ScopedAStatus::ok();
    *result = static_cast<int32_t>(handle >> 8);
    return statusFor(handle);
  }

  ndk::ScopedAStatus unregisterListener(int32_t clientId) override {
    called();
    return statusFor(clientId);
  }

 private:
  void called() {
    calls.fetch_add(1, std::memory_order_relaxed);
    lastFailedTransport.store(false, std::memory_order_relaxed);
  }

  // The status a method returns for `key`; ok for most keys.
  ndk::ScopedAStatus statusFor(int64_t key) {
    switch (static_cast<uint64_t>(key) % 7) {
      case 1:
        return ndk::ScopedAStatus::fromServiceSpecificError(static_cast<int32_t>(key));
      case 2:
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                "bad \xff key");
      case 3:
        lastFailedTransport.store(true, std::memory_order_relaxed);
        return ndk::ScopedAStatus::fromStatus(kTransportFailure);
      default:
        return ndk::ScopedAStatus::ok();
    }
  }

  ndk::ScopedAStatus tensorsInfo(int64_t handle, std::vector<AiTensorInfo>* result) {
    if (leavesResult(handle)) return ndk::ScopedAStatus::ok();
    const size_t count = static_cast<uint64_t>(handle) % 4;
    for (size_t i = 0; i < count; ++i) {
      AiTensorInfo info;
      info.value1 = static_cast<int32_t>(i);
      info.value2 = static_cast<int32_t>(handle);
      info.values.assign(i, 7);
      result->push_back(std::move(info));
    }
    return statusFor(handle);
  }
};

// A binder class that is neither interface of the library: its binders are what a peer may send
// where a listener belongs. Answers nothing.
inline const AIBinder_Class* otherClass() {
  static const AIBinder_Class* const clazz = AIBinder_Class_define(
      "fuzz.IOther", [](void*) -> void* { return nullptr; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_UNKNOWN_TRANSACTION;
      });
  return clazz;
}

// What the dispatcher and proxy targets keep for their whole run: a served service and listener,
// an object of the unrelated class, and a memfd. Their object slots name the listener (A), the
// unrelated object (B) and the service (C).
struct ServedObjects {
  std::shared_ptr<FuzzService> service = ndk::SharedRefBase::make<FuzzService>();
  std::shared_ptr<FuzzListener> listener = ndk::SharedRefBase::make<FuzzListener>();
  ndk::SpAIBinder serviceBinder = service->asBinder();
  ndk::SpAIBinder listenerBinder = listener->asBinder();
  ndk::SpAIBinder otherBinder{AIBinder_new(otherClass(), nullptr)};
  int memfd = fuzz_support::makeMemfd();

  fuzz_support::ObjectSlots slots() const {
    return {memfd, listenerBinder.get(), otherBinder.get(), serviceBinder.get()};
  }
};

}  // namespace fuzz_service
