// IAiServiceListener: identity, default implementation, the binder class defined at load, the
// listener stub (BnAiServiceListener and its dispatcher), the proxy (BpAiServiceListener) and the
// conversions between binder objects and listener objects.
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>

#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>

#include <mutex>

#include "proxy_call.h"

namespace aidl::vendor::velra::hardware::aiservice {

// Set at compile time, so it is ready when kListenerClass is defined during load. The class
// carries this text and the platform compares it on both sides of a connection, so changing it
// cuts off peers that use the old one.
const char* IAiServiceListener::descriptor = "vendor.velra.hardware.aiservice.IAiServiceListener";
const std::string IAiServiceListener::hash = "c83d3e14690c87bcd8924f6f34af62f97c2f1032";
// One slot for the whole process, shared by every listener proxy. It stays empty until
// setDefaultImpl fills it, and an empty slot means that proxies return the transaction's own
// status.
std::shared_ptr<IAiServiceListener> IAiServiceListener::default_impl;

// Serves one transaction for a listener of this process: onMessage (one-way: its status is
// discarded and nothing is written to the reply), and the version and hash, which this function
// answers itself. Any other code: STATUS_UNKNOWN_TRANSACTION, reply untouched.
static binder_status_t _aidl_vendor_velra_hardware_aiservice_IAiServiceListener_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out);

namespace {

// Runs once, as the initializer of kListenerClass. The dump and shell hooks are attached here
// because a class must be complete before the first binder of it is created.
AIBinder_Class* defineListenerClass() {
  // onCreate turns the pointer that createBinder passes into user data holding a reference to the
  // listener, and onDestroy releases it. A live binder therefore keeps its listener alive.
  AIBinder_Class* clazz = AIBinder_Class_define(
      IAiServiceListener::descriptor, ndk::ICInterface::ICInterfaceData::onCreate,
      ndk::ICInterface::ICInterfaceData::onDestroy,
      _aidl_vendor_velra_hardware_aiservice_IAiServiceListener_onTransact);
  if (clazz != nullptr) {
    AIBinder_Class_setOnDump(clazz, ndk::ICInterface::ICInterfaceData::onDump);
    AIBinder_Class_setHandleShellCommand(clazz,
                                         ndk::ICInterface::ICInterfaceData::handleShellCommand);
  }
  return clazz;
}

// The IAiServiceListener class handle, defined while the library loads; null if the platform
// refused the definition. Never freed.
const AIBinder_Class* const kListenerClass = defineListenerClass();

}  // namespace

static binder_status_t _aidl_vendor_velra_hardware_aiservice_IAiServiceListener_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
  switch (code) {
    case IAiServiceListener::TRANSACTION_onMessage: {
      // This shared_ptr keeps the listener alive until onMessage returns, even if other references
      // are dropped meanwhile.
      std::shared_ptr<IAiServiceListener> listener =
          internal::servedObject<IAiServiceListener>(binder, kListenerClass);
      // createBinder always gives its binders an object; should one lack it, fail as for a
      // vanished object rather than dereference nothing.
      if (listener == nullptr) return STATUS_DEAD_OBJECT;
      std::string message;
      // The allocator refuses a null string, so a null message ends here with an error and
      // onMessage is not called.
      binder_status_t status = AParcel_readString(in, &message, ndk::AParcel_stdStringAllocator);
      if (status != STATUS_OK) return status;
      // One-way: the listener's answer has nowhere to go.
      ndk::ScopedAStatus ignored = listener->onMessage(message);
      return STATUS_OK;
    }
    case IAiServiceListener::TRANSACTION_getInterfaceVersion: {
      // The ok header has to come before the value, because twoWayCall reads a status header first
      // and only then the result. The listener object is not looked up, since the answer is a
      // constant of the interface.
      binder_status_t status = internal::writeStatusHeader(out, ndk::ScopedAStatus::ok());
      if (status != STATUS_OK) return status;
      return AParcel_writeInt32(out, IAiServiceListener::version);
    }
    case IAiServiceListener::TRANSACTION_getInterfaceHash: {
      binder_status_t status = internal::writeStatusHeader(out, ndk::ScopedAStatus::ok());
      if (status != STATUS_OK) return status;
      return ndk::AParcel_writeData(out, IAiServiceListener::hash);
    }
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

// ---------------------------------------------------------------------------------------------
// IAiServiceListener: statics and conversions

IAiServiceListener::IAiServiceListener() = default;
IAiServiceListener::~IAiServiceListener() = default;

// Returns false for null and keeps the current entry, so the slot can be replaced but not emptied
// through this call.
bool IAiServiceListener::setDefaultImpl(const std::shared_ptr<IAiServiceListener>& impl) {
  if (impl == nullptr) return false;
  default_impl = impl;
  return true;
}

// Returns a reference to the slot itself, not a copy, so a later setDefaultImpl shows through it.
const std::shared_ptr<IAiServiceListener>& IAiServiceListener::getDefaultImpl() {
  return default_impl;
}

// Gives null if the binder cannot be tied to the listener class, for example because its
// descriptor differs. The association must come first: the platform needs it before a proxy can
// prepare a transaction, and servedObject compares the class.
std::shared_ptr<IAiServiceListener> IAiServiceListener::fromBinder(const ndk::SpAIBinder& binder) {
  if (!AIBinder_associateClass(binder.get(), kListenerClass)) return nullptr;
  // A binder created in this process by createBinder leads back to the original object, so calls
  // on it are plain virtual calls without a parcel. Any other binder gets a new proxy.
  std::shared_ptr<IAiServiceListener> served =
      internal::servedObject<IAiServiceListener>(binder.get(), kListenerClass);
  if (served != nullptr) return served;
  return ndk::SharedRefBase::make<BpAiServiceListener>(binder);
}

binder_status_t IAiServiceListener::writeToParcel(
    AParcel* parcel, const std::shared_ptr<IAiServiceListener>& listener) {
  if (listener == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  // Held in a local so that the binder stays referenced until the parcel has taken its own
  // reference. An IAiServiceListenerDefault has no binder, so it is written as null, just like a
  // null listener.
  ndk::SpAIBinder binder = listener->asBinder();
  return AParcel_writeStrongBinder(parcel, binder.get());
}

// A failed read leaves *listener as it was. STATUS_OK does not promise a listener: when fromBinder
// refuses the binder, *listener becomes null and the status is still ok, so callers must check
// both.
binder_status_t IAiServiceListener::readFromParcel(const AParcel* parcel,
                                                   std::shared_ptr<IAiServiceListener>* listener) {
  ndk::SpAIBinder binder;
  binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
  if (status != STATUS_OK) return status;
  *listener = fromBinder(binder);
  return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// IAiServiceListenerDefault

ndk::ScopedAStatus IAiServiceListenerDefault::onMessage(const std::string&) {
  // The same status a proxy reports when no default is installed, so a subclass that does not
  // override this method changes nothing for the caller.
  return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IAiServiceListenerDefault::getInterfaceVersion(int32_t* result) {
  *result = 0;
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus IAiServiceListenerDefault::getInterfaceHash(std::string* result) {
  *result = "";
  return ndk::ScopedAStatus::ok();
}
ndk::SpAIBinder IAiServiceListenerDefault::asBinder() { return ndk::SpAIBinder(); }
bool IAiServiceListenerDefault::isRemote() { return false; }

// ---------------------------------------------------------------------------------------------
// BnAiServiceListener

BnAiServiceListener::BnAiServiceListener() = default;
BnAiServiceListener::~BnAiServiceListener() = default;

// Answers callers that hold the object directly. Calls arriving through the binder are answered by
// the dispatcher from the same constant, so the two agree.
ndk::ScopedAStatus BnAiServiceListener::getInterfaceVersion(int32_t* result) {
  *result = IAiServiceListener::version;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BnAiServiceListener::getInterfaceHash(std::string* result) {
  *result = IAiServiceListener::hash;
  return ndk::ScopedAStatus::ok();
}

// Requires that the listener is owned by a shared_ptr, as ndk::SharedRefBase::make arranges,
// because onCreate takes a shared reference to it.
ndk::SpAIBinder BnAiServiceListener::createBinder() {
  // The class's onCreate receives an ICInterface*: convert before erasing the type.
  AIBinder* binder = AIBinder_new(kListenerClass, static_cast<ndk::ICInterface*>(this));
  // Must precede any use of the binder outside this function, as stability is checked when a
  // binder is sent to another process.
  AIBinder_markVintfStability(binder);
  // Takes over the reference that AIBinder_new returned, without adding another.
  return ndk::SpAIBinder(binder);
}

// ---------------------------------------------------------------------------------------------
// BpAiServiceListener

BpAiServiceListener::BpAiServiceListener(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpAiServiceListener::~BpAiServiceListener() = default;

// Does not go through twoWayCall: a one-way call brings back no status header or result, so there
// is nothing to read after the transaction.
ndk::ScopedAStatus BpAiServiceListener::onMessage(const std::string& message) {
  ndk::SpAIBinder binder = asBinder();
  ndk::ScopedAParcel request;
  ndk::ScopedAParcel reply;

  binder_status_t status = AIBinder_prepareTransaction(binder.get(), request.getR());
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
  status = ndk::AParcel_writeData(request.get(), message);
  if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);

  // The transaction takes ownership of the request, whether or not it succeeds. The fallback below
  // therefore works from the message argument, not from the parcel.
  status = AIBinder_transact(binder.get(), TRANSACTION_onMessage, request.getR(), reply.getR(),
                             FLAG_ONEWAY | FLAG_PRIVATE_VENDOR);
  if (status == STATUS_UNKNOWN_TRANSACTION) {
    const std::shared_ptr<IAiServiceListener>& defaultImpl = getDefaultImpl();
    if (defaultImpl != nullptr) return defaultImpl->onMessage(message);
  }
  // For a listener in another process, ok means only that the message was handed over, not that
  // onMessage has run or succeeded.
  return ndk::ScopedAStatus::fromStatus(status);
}

ndk::ScopedAStatus BpAiServiceListener::getInterfaceVersion(int32_t* result) {
  // -1 means that nothing is cached yet. Relaxed order is enough because the number stands alone
  // and guards no other data. Two threads may both find -1 and both ask the remote, which costs
  // one extra transaction.
  const int32_t cached = versionCache.load(std::memory_order_relaxed);
  if (cached != -1) {
    *result = cached;
    return ndk::ScopedAStatus::ok();
  }
  return internal::twoWayCall<IAiServiceListener>(
      asBinder().get(), TRANSACTION_getInterfaceVersion, internal::noArguments,
      [&](const AParcel* reply) {
        binder_status_t status = AParcel_readInt32(reply, result);
        // Stored only after a successful read. A version supplied by the default implementation
        // bypasses this line, so the next call asks the remote again.
        if (status == STATUS_OK) versionCache.store(*result, std::memory_order_relaxed);
        return status;
      },
      [&](IAiServiceListener& impl) { return impl.getInterfaceVersion(result); });
}

// Unlike the version, a string cannot be read while another thread writes it, hence the mutex.
// Concurrent first callers queue: the second waits for the first one's transaction, then finds the
// cache filled, or sends its own if the first failed.
ndk::ScopedAStatus BpAiServiceListener::getInterfaceHash(std::string* result) {
  // Held for the whole call, the transaction and any fallback included.
  std::lock_guard<std::mutex> lock(hashCacheMutex);
  // The text "-1" marks an empty cache, so it must match the initial value of hashCache.
  if (hashCache != "-1") {
    *result = hashCache;
    return ndk::ScopedAStatus::ok();
  }
  return internal::twoWayCall<IAiServiceListener>(
      asBinder().get(), TRANSACTION_getInterfaceHash, internal::noArguments,
      [&](const AParcel* reply) {
        binder_status_t status = ndk::AParcel_readData(reply, result);
        // Runs inside twoWayCall with hashCacheMutex still held, so it must not lock again. As
        // with the version, errors and fallback answers are not cached.
        if (status == STATUS_OK) hashCache = *result;
        return status;
      },
      [&](IAiServiceListener& impl) { return impl.getInterfaceHash(result); });
}

}  // namespace aidl::vendor::velra::hardware::aiservice
