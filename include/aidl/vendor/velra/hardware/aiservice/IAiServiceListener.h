// IAiServiceListener: the callback interface through which the service sends text messages to a
// client that registered a listener with IAiService::registerListener.
//
// Transactions (the request body follows the interface header that the platform writes):
//   1         onMessage            one-way (flags 0x10000001); body: the message string; no reply
//   16777215  getInterfaceVersion  two-way (flags 0x10000000); reply: status header, then int32
//   16777214  getInterfaceHash     two-way (flags 0x10000000); reply: status header, then string
// Every other code is answered with STATUS_UNKNOWN_TRANSACTION and an untouched reply.
//
// Listener objects are always owned through std::shared_ptr made by ndk::SharedRefBase::make. A
// client derives its listener from BnAiServiceListener; a process that holds a listener served
// elsewhere holds a BpAiServiceListener made by fromBinder.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <memory>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

class IAiServiceListener : public ndk::ICInterface {
 public:
  // "vendor.velra.hardware.aiservice.IAiServiceListener".
  static const char* descriptor;
  static constexpr int32_t version = 1;
  // The interface hash, 40 lowercase hexadecimal characters; never changes after load.
  static const std::string hash;

  static constexpr transaction_code_t TRANSACTION_onMessage = FIRST_CALL_TRANSACTION + 0;
  static constexpr transaction_code_t TRANSACTION_getInterfaceVersion = 16777215;
  static constexpr transaction_code_t TRANSACTION_getInterfaceHash = 16777214;

  IAiServiceListener();
  ~IAiServiceListener() override;

  // The listener object for `binder`: the served object itself when this process serves it, a
  // new proxy for each call with a remote listener binder, and an empty pointer for a null binder
  // or a binder of another interface. Never fails otherwise.
  static std::shared_ptr<IAiServiceListener> fromBinder(const ndk::SpAIBinder& binder);
  // Writes `listener` as one strong-binder entry; an empty pointer, or an object without binder,
  // is written as a null binder. Returns the status of the binder write.
  static binder_status_t writeToParcel(AParcel* parcel,
                                       const std::shared_ptr<IAiServiceListener>& listener);
  // Reads one strong-binder entry and stores fromBinder of it into *listener (a null binder or a
  // foreign one gives an empty pointer and STATUS_OK). When the binder read fails, returns its
  // status and leaves *listener unchanged.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IAiServiceListener>* listener);

  // Installs the process's default implementation, used by proxies whose remote does not serve a
  // transaction code. An empty pointer returns false and keeps what was installed. Not
  // thread-safe: install it before calls that may fall back to it, and do not replace it while
  // they can run.
  static bool setDefaultImpl(const std::shared_ptr<IAiServiceListener>& impl);
  // The slot itself (not a copy).
  static const std::shared_ptr<IAiServiceListener>& getDefaultImpl();
  // The process's default implementation, empty until setDefaultImpl installs one (getDefaultImpl
  // returns this slot). Public so that users can name it; writing it directly bypasses
  // setDefaultImpl's refusal of an empty pointer. No lock: see setDefaultImpl.
  static std::shared_ptr<IAiServiceListener> default_impl;

  virtual ndk::ScopedAStatus onMessage(const std::string& message) = 0;
  virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* result) = 0;
  virtual ndk::ScopedAStatus getInterfaceHash(std::string* result) = 0;
};

// The fallback implementation: onMessage answers STATUS_UNKNOWN_TRANSACTION, the version is 0 and
// the hash empty (both with an ok status), and it has no binder.
class IAiServiceListenerDefault : public IAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override;
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override;
  ndk::ScopedAStatus getInterfaceHash(std::string* result) override;
  ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
