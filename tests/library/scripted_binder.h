// A test binder of our own class, defined under the descriptor of IAiService or of
// IAiServiceListener, that answers each transaction as the test scripts it and counts what it
// receives. Proxies made over it (IAiService::fromBinder gives a BpAiService for it, since its
// class is not the library's) see it exactly as they would see a misbehaving or older service.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace aiservice_test {

// What the scripted binder does: the handler runs for every transaction, on whatever thread the
// platform delivers it, with `mutex` held (so scripted transactions never overlap, and a test that
// shares state with its handler reads it under the same mutex). It returns the transport status.
class ScriptedRemote {
 public:
  using Handler =
      std::function<binder_status_t(transaction_code_t code, const AParcel* in, AParcel* out)>;

  void setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler_ = std::move(handler);
  }

  // The number of transactions received with `code`, and in all.
  int count(transaction_code_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts_[code];
  }
  int total() {
    std::lock_guard<std::mutex> lock(mutex);
    int sum = 0;
    for (const auto& entry : counts_) sum += entry.second;
    return sum;
  }

  binder_status_t serve(transaction_code_t code, const AParcel* in, AParcel* out) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts_[code];
    return handler_ ? handler_(code, in, out) : STATUS_UNKNOWN_TRANSACTION;
  }

  std::mutex mutex;

 private:
  Handler handler_;
  std::map<transaction_code_t, int> counts_;
};

namespace internal {

inline void* scriptedCreate(void* args) {
  return new std::shared_ptr<ScriptedRemote>(*static_cast<std::shared_ptr<ScriptedRemote>*>(args));
}
inline void scriptedDestroy(void* userData) {
  delete static_cast<std::shared_ptr<ScriptedRemote>*>(userData);
}
inline binder_status_t scriptedTransact(AIBinder* binder, transaction_code_t code,
                                        const AParcel* in, AParcel* out) {
  auto* remote = static_cast<std::shared_ptr<ScriptedRemote>*>(AIBinder_getUserData(binder));
  return (*remote)->serve(code, in, out);
}

inline const AIBinder_Class* scriptedClass(const std::string& descriptor) {
  static std::mutex mutex;
  static std::map<std::string, const AIBinder_Class*> classes;
  std::lock_guard<std::mutex> lock(mutex);
  const AIBinder_Class*& clazz = classes[descriptor];
  if (clazz == nullptr) {
    clazz = AIBinder_Class_define(descriptor.c_str(), scriptedCreate, scriptedDestroy,
                                  scriptedTransact);
  }
  return clazz;
}

}  // namespace internal

// A local binder of a test class with `descriptor` whose transactions `remote` answers.
inline ndk::SpAIBinder makeScriptedBinder(const char* descriptor,
                                          std::shared_ptr<ScriptedRemote> remote) {
  return ndk::SpAIBinder(AIBinder_new(internal::scriptedClass(descriptor), &remote));
}

// Helpers for writing replies in handlers.
inline binder_status_t writeOkHeader(AParcel* out) {
  ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
  return AParcel_writeStatusHeader(out, ok.get());
}
inline binder_status_t writeHeader(AParcel* out, const ndk::ScopedAStatus& status) {
  return AParcel_writeStatusHeader(out, status.get());
}

}  // namespace aiservice_test
