// The call sequence that every two-way proxy method of the library's interfaces follows, and the
// lookup of the object that a local binder serves. Private to the library's interface units.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <memory>

namespace aidl::vendor::velra::hardware::aiservice::internal {

// One two-way transaction with FLAG_PRIVATE_VENDOR on `binder`, which the caller keeps referenced
// for the whole call:
//   1. prepare the request (the platform writes the interface header);
//   2. writeBody(AParcel*) writes the arguments; its first failure ends the call, nothing is sent;
//   3. transact; STATUS_UNKNOWN_TRANSACTION from the transaction itself, with a default
//      implementation installed in Interface's slot, hands the call to fallback(Interface&),
//      whose status is returned as it is;
//   4. read the status header; a status that is not ok is returned as the remote sent it and the
//      result is not touched;
//   5. readResult(const AParcel*) reads the result; its status becomes the call status.
// Every transport failure (of steps 1, 2, 4, 5 or of the transaction) is returned through
// AStatus_fromStatus. Both parcels are deleted on every path. Blocks until the reply.
template <typename Interface, typename WriteBody, typename ReadResult, typename Fallback>
ndk::ScopedAStatus twoWayCall(AIBinder* binder, transaction_code_t code, WriteBody&& writeBody,
                              ReadResult&& readResult, Fallback&& fallback) {
  ndk::ScopedAParcel request;
  ndk::ScopedAParcel reply;

  binder_status_t status = AIBinder_prepareTransaction(binder, request.getR());
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);

  status = writeBody(request.get());
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);

  status = AIBinder_transact(binder, code, request.getR(), reply.getR(), FLAG_PRIVATE_VENDOR);
  if (status == STATUS_UNKNOWN_TRANSACTION) {
    const std::shared_ptr<Interface>& defaultImpl = Interface::getDefaultImpl();
    if (defaultImpl != nullptr) return fallback(*defaultImpl);
  }
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);

  ndk::ScopedAStatus callStatus;
  status = AParcel_readStatusHeader(reply.get(), callStatus.getR());
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
  if (!callStatus.isOk()) return callStatus;

  return ndk::ScopedAStatus::fromStatus(readResult(reply.get()));
}

// A request without arguments.
inline binder_status_t noArguments(AParcel* /*request*/) { return STATUS_OK; }

// The object that a local binder of `clazz` serves, or null: for a null binder, a binder of
// another class (the user data of such a binder is not ours to interpret), or user data that
// holds no object.
template <typename Interface>
std::shared_ptr<Interface> servedObject(AIBinder* binder, const AIBinder_Class* clazz) {
  if (binder == nullptr || clazz == nullptr || AIBinder_getClass(binder) != clazz) return nullptr;
  return std::static_pointer_cast<Interface>(
      ndk::ICInterface::ICInterfaceData::getInterface(binder));
}

// The status header of `status`, treating an empty handle as an ok status.
inline binder_status_t writeStatusHeader(AParcel* reply, const ndk::ScopedAStatus& status) {
  if (status.get() != nullptr) return AParcel_writeStatusHeader(reply, status.get());
  ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
  return AParcel_writeStatusHeader(reply, ok.get());
}

}  // namespace aidl::vendor::velra::hardware::aiservice::internal
