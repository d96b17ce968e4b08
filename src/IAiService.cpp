// IAiService: identity, default implementation, the binder class defined at load, the server
// stub (BnAiService and the dispatcher), the client proxy (BpAiService) and the conversions
// between binder objects and interface objects.
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>

#include <mutex>

#include "proxy_call.h"

namespace aidl::vendor::velra::hardware::aiservice {

// Carries the calls of IAiService over binder, on the client and the server side. A BpAiService
// method writes its arguments through internal::twoWayCall; the dispatcher reads them, calls the
// service object and writes a status header and any result, which the proxy reads back. The order
// and types of the values must therefore match between each proxy method and its case in the
// dispatcher. Both sides rest on kServiceClass, which is used to make binders, to associate
// received ones and to find the object behind one.
const char* IAiService::descriptor = "vendor.velra.hardware.aiservice.IAiService";
// The dispatcher sends this to remote callers and BnAiService returns it to callers in the
// process.
const std::string IAiService::hash = "c83d3e14690c87bcd8924f6f34af62f97c2f1032";
// Empty until setDefaultImpl stores an object; a null cannot replace it afterwards.
std::shared_ptr<IAiService> IAiService::default_impl;

// ---------------------------------------------------------------------------------------------
// Server stub: the dispatcher and the binder class

namespace {

// The reply of a method with a result: the status header, then, for an ok status only, the
// result written by writeResult. What the dispatcher returns to the platform.
template <typename WriteResult>
binder_status_t writeReply(AParcel* reply, const ndk::ScopedAStatus& callStatus,
                           WriteResult&& writeResult) {
  // The header goes first because it tells the reader whether a result follows.
  binder_status_t status = internal::writeStatusHeader(reply, callStatus);
  if (status != STATUS_OK) return status;
  // An error reported by the service is still a completed transaction: the header carries the
  // error, and STATUS_OK lets the platform deliver the reply.
  if (!callStatus.isOk()) return STATUS_OK;
  return writeResult(reply);
}

// The reply of a method without result: the status header alone.
binder_status_t writeReply(AParcel* reply, const ndk::ScopedAStatus& callStatus) {
  // The returned status says only whether the header was written; the outcome of the call is
  // inside it.
  return internal::writeStatusHeader(reply, callStatus);
}

}  // namespace

// Reads the arguments of one transaction into fresh temporaries, calls the service object and
// writes the reply. The first failed read is returned as the transport status with the reply
// untouched and the object not called. The temporaries (and the descriptors that request records
// or a result buffer hold) are destroyed when each case returns, after the reply was written.
static binder_status_t _aidl_vendor_velra_hardware_aiservice_IAiService_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out);

namespace {

// Ties the descriptor to the dispatcher and to the callbacks of ICInterfaceData. It runs during
// static initialisation, which works because the descriptor is a pointer to a literal and so is
// set before any dynamic initialiser runs.
AIBinder_Class* defineServiceClass() {
  AIBinder_Class* clazz =
      AIBinder_Class_define(IAiService::descriptor, ndk::ICInterface::ICInterfaceData::onCreate,
                            ndk::ICInterface::ICInterfaceData::onDestroy,
                            _aidl_vendor_velra_hardware_aiservice_IAiService_onTransact);
  // The setters need a class to work on, so a refused definition skips them and null is returned.
  if (clazz != nullptr) {
    AIBinder_Class_setOnDump(clazz, ndk::ICInterface::ICInterfaceData::onDump);
    AIBinder_Class_setHandleShellCommand(clazz,
                                         ndk::ICInterface::ICInterfaceData::handleShellCommand);
  }
  return clazz;
}

// The IAiService class handle, defined while the library loads; null if the platform refused the
// definition. Never freed.
const AIBinder_Class* const kServiceClass = defineServiceClass();

}  // namespace

// The order is version and hash, range check, object lookup, then the switch. A code outside the
// range is thus refused without looking for the object.
static binder_status_t _aidl_vendor_velra_hardware_aiservice_IAiService_onTransact(
    AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
  // The version and hash are answered here, whatever the object: both are final in BnAiService.
  if (code == IAiService::TRANSACTION_getInterfaceVersion) {
    return writeReply(out, ndk::ScopedAStatus::ok(), [](AParcel* reply) {
      return AParcel_writeInt32(reply, IAiService::version);
    });
  }
  if (code == IAiService::TRANSACTION_getInterfaceHash) {
    std::string result = IAiService::hash;
    return writeReply(out, ndk::ScopedAStatus::ok(),
                      [&](AParcel* reply) { return ndk::AParcel_writeData(reply, result); });
  }
  // A method whose code lies outside these two bounds is refused here even if the switch has a
  // case for it, so a new first or last method must move a bound as well.
  if (code < IAiService::TRANSACTION_allocateBuffer ||
      code > IAiService::TRANSACTION_unregisterListener) {
    return STATUS_UNKNOWN_TRANSACTION;
  }

  // This shared pointer keeps the service object alive until the reply is written, even if its
  // other owners let go of it during the call.
  std::shared_ptr<IAiService> service = internal::servedObject<IAiService>(binder, kServiceClass);
  // Only binders made by createBinder reach this function, and they always carry their object;
  // should one not, the transaction fails as for a vanished object instead of crashing.
  if (service == nullptr) return STATUS_DEAD_OBJECT;

  binder_status_t status = STATUS_OK;
  switch (code) {
    case IAiService::TRANSACTION_allocateBuffer: {
      int32_t clientId = 0;
      AiAllocateInfo allocateInfo;
      AiBuffer result;
      // The reads follow the order in which the proxy writes: clientId, then allocateInfo.
      if ((status = AParcel_readInt32(in, &clientId)) != STATUS_OK) return status;
      if ((status = ndk::AParcel_readData(in, &allocateInfo)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->allocateBuffer(clientId, allocateInfo, &result);
      // The result is sent only for an ok callStatus, so whatever the service left in it before
      // reporting an error stays here.
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return ndk::AParcel_writeData(reply, result); });
    }
    case IAiService::TRANSACTION_create: {
      int32_t clientId = 0;
      AiContext context;
      // Starts at 0, so a service that reports ok without setting it sends 0 and not an
      // indeterminate value.
      int64_t result = 0;
      if ((status = AParcel_readInt32(in, &clientId)) != STATUS_OK) return status;
      if ((status = ndk::AParcel_readData(in, &context)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->create(clientId, context, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return AParcel_writeInt64(reply, result); });
    }
    // Both queries take an int64 handle and return a list of AiTensorInfo, so one case reads and
    // replies for the two and the code picks the method.
    case IAiService::TRANSACTION_getInputTensorsInfo:
    case IAiService::TRANSACTION_getOutputTensorsInfo: {
      int64_t handle = 0;
      std::vector<AiTensorInfo> result;
      if ((status = AParcel_readInt64(in, &handle)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = code == IAiService::TRANSACTION_getInputTensorsInfo
                                          ? service->getInputTensorsInfo(handle, &result)
                                          : service->getOutputTensorsInfo(handle, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return ndk::AParcel_writeData(reply, result); });
    }
    case IAiService::TRANSACTION_getVersion: {
      std::string result;
      // There are no arguments to read, so this case has no transport failure before the call.
      ndk::ScopedAStatus callStatus = service->getVersion(&result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return ndk::AParcel_writeData(reply, result); });
    }
    case IAiService::TRANSACTION_loadModel: {
      int64_t handle = 0;
      AiModel model;
      int32_t result = 0;
      if ((status = AParcel_readInt64(in, &handle)) != STATUS_OK) return status;
      // A model that cannot be read ends the transaction here, so loadModel never sees one that is
      // partly filled.
      if ((status = ndk::AParcel_readData(in, &model)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->loadModel(handle, model, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return AParcel_writeInt32(reply, result); });
    }
    case IAiService::TRANSACTION_registerListener: {
      int32_t clientId = 0;
      std::shared_ptr<IAiServiceListener> listener;
      if ((status = AParcel_readInt32(in, &clientId)) != STATUS_OK) return status;
      // The listener goes through its interface's own conversion, which turns the received binder
      // into an object. The service may copy the shared pointer and so keep the listener after
      // this case returns.
      if ((status = IAiServiceListener::readFromParcel(in, &listener)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->registerListener(clientId, listener);
      // Without a result, the overload that writes the header alone is chosen.
      return writeReply(out, callStatus);
    }
    // These two also share one shape, an int64 handle in and an int32 out. A change to the
    // arguments of either would need a case of its own.
    case IAiService::TRANSACTION_release:
    case IAiService::TRANSACTION_unloadModel: {
      int64_t handle = 0;
      int32_t result = 0;
      if ((status = AParcel_readInt64(in, &handle)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = code == IAiService::TRANSACTION_release
                                          ? service->release(handle, &result)
                                          : service->unloadModel(handle, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return AParcel_writeInt32(reply, result); });
    }
    case IAiService::TRANSACTION_releaseBuffer: {
      int32_t clientId = 0;
      AiBuffer buffer;
      int32_t result = 0;
      if ((status = AParcel_readInt32(in, &clientId)) != STATUS_OK) return status;
      // This AiBuffer is a temporary read from the parcel, not the caller's object, so changes to
      // it do not reach the caller.
      if ((status = ndk::AParcel_readData(in, &buffer)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->releaseBuffer(clientId, buffer, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return AParcel_writeInt32(reply, result); });
    }
    case IAiService::TRANSACTION_run: {
      int64_t handle = 0;
      std::vector<AiTensor> inputs;
      std::vector<AiTensor> outputs;
      int32_t result = 0;
      if ((status = AParcel_readInt64(in, &handle)) != STATUS_OK) return status;
      if ((status = ndk::AParcel_readData(in, &inputs)) != STATUS_OK) return status;
      // The output tensors travel to the service as arguments, after the inputs. The reply holds
      // only the int32 result, and the tensors are not sent back.
      if ((status = ndk::AParcel_readData(in, &outputs)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->run(handle, inputs, outputs, &result);
      return writeReply(out, callStatus,
                        [&](AParcel* reply) { return AParcel_writeInt32(reply, result); });
    }
    case IAiService::TRANSACTION_unregisterListener: {
      int32_t clientId = 0;
      if ((status = AParcel_readInt32(in, &clientId)) != STATUS_OK) return status;
      ndk::ScopedAStatus callStatus = service->unregisterListener(clientId);
      // The client learns from the header whether the listener was removed; there is no other
      // answer.
      return writeReply(out, callStatus);
    }
    // A code between the bounds that has no case ends with the same status as one outside them.
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

// ---------------------------------------------------------------------------------------------
// IAiService: statics and conversions

IAiService::IAiService() = default;
IAiService::~IAiService() = default;

// A null is refused with false and leaves the present default in place, while a second object
// replaces the first. There is thus no way back to having no default through this method.
bool IAiService::setDefaultImpl(const std::shared_ptr<IAiService>& impl) {
  if (impl == nullptr) return false;
  default_impl = impl;
  return true;
}

// Returns a reference to the static itself, so a caller that needs the present object to stay must
// copy the shared pointer.
const std::shared_ptr<IAiService>& IAiService::getDefaultImpl() { return default_impl; }

std::shared_ptr<IAiService> IAiService::fromBinder(const ndk::SpAIBinder& binder) {
  // Association must succeed before the binder is used for this interface; one that belongs to
  // another interface fails here and gives null.
  if (!AIBinder_associateClass(binder.get(), kServiceClass)) return nullptr;
  std::shared_ptr<IAiService> served =
      internal::servedObject<IAiService>(binder.get(), kServiceClass);
  // An object served in this process is returned itself, so calls on it run directly, without
  // parcels or a transaction.
  if (served != nullptr) return served;
  // Each call that gets this far makes a new proxy, so two conversions of one remote binder give
  // different objects. Compare their binders, not the interface pointers.
  return ndk::SharedRefBase::make<BpAiService>(binder);
}

binder_status_t IAiService::writeToParcel(AParcel* parcel,
                                          const std::shared_ptr<IAiService>& service) {
  // Null is written as a null binder and is not refused here.
  if (service == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
  // The local handle keeps a reference to the binder until the write is done.
  ndk::SpAIBinder binder = service->asBinder();
  return AParcel_writeStrongBinder(parcel, binder.get());
}

binder_status_t IAiService::readFromParcel(const AParcel* parcel,
                                           std::shared_ptr<IAiService>* service) {
  ndk::SpAIBinder binder;
  // getR() lets the read fill the handle directly, and the handle then owns the reference it
  // received.
  binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
  // On a failed read *service keeps its old value. On success it can still become null, since
  // fromBinder returns null for a binder it cannot associate, so callers must check the pointer as
  // well as the status.
  if (status != STATUS_OK) return status;
  *service = fromBinder(binder);
  return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// IAiServiceDefault

namespace {
// The answer of the default class to each service method. A subclass given to setDefaultImpl can
// override only the methods it supports and leave the rest to this status.
ndk::ScopedAStatus unknownTransaction() {
  return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
}  // namespace

// The output pointer is not touched, so the caller's result keeps its value; this holds for the
// service methods below too.
ndk::ScopedAStatus IAiServiceDefault::allocateBuffer(int32_t, const AiAllocateInfo&, AiBuffer*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::create(int32_t, const AiContext&, int64_t*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::getInputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::getOutputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::getVersion(std::string*) { return unknownTransaction(); }
ndk::ScopedAStatus IAiServiceDefault::loadModel(int64_t, const AiModel&, int32_t*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::registerListener(int32_t,
                                                       const std::shared_ptr<IAiServiceListener>&) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::release(int64_t, int32_t*) { return unknownTransaction(); }
ndk::ScopedAStatus IAiServiceDefault::releaseBuffer(int32_t, const AiBuffer&, int32_t*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::run(int64_t, const std::vector<AiTensor>&,
                                          const std::vector<AiTensor>&, int32_t*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::unloadModel(int64_t, int32_t*) {
  return unknownTransaction();
}
ndk::ScopedAStatus IAiServiceDefault::unregisterListener(int32_t) { return unknownTransaction(); }
// Answers version 0 with an ok status, where the service methods of this class report an error.
ndk::ScopedAStatus IAiServiceDefault::getInterfaceVersion(int32_t* result) {
  *result = 0;
  return ndk::ScopedAStatus::ok();
}
ndk::ScopedAStatus IAiServiceDefault::getInterfaceHash(std::string* result) {
  *result = "";
  return ndk::ScopedAStatus::ok();
}
// No binder stands behind the default object, so writeToParcel sends a null binder for it.
ndk::SpAIBinder IAiServiceDefault::asBinder() { return ndk::SpAIBinder(); }
bool IAiServiceDefault::isRemote() { return false; }

// ---------------------------------------------------------------------------------------------
// BnAiService

BnAiService::BnAiService() = default;
BnAiService::~BnAiService() = default;

// Serves callers that hold the object in this process. Remote callers get the same value from the
// dispatcher, which does not call this method.
ndk::ScopedAStatus BnAiService::getInterfaceVersion(int32_t* result) {
  *result = IAiService::version;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus BnAiService::getInterfaceHash(std::string* result) {
  *result = IAiService::hash;
  return ndk::ScopedAStatus::ok();
}

ndk::SpAIBinder BnAiService::createBinder() {
  // The class's onCreate receives an ICInterface*: convert before erasing the type, so that a
  // derived class whose IAiService part is not at its start is passed correctly.
  AIBinder* binder = AIBinder_new(kServiceClass, static_cast<ndk::ICInterface*>(this));
  // Marked while this function is the binder's only holder, since the stability has to be set
  // before the binder is sent to another process.
  AIBinder_markVintfStability(binder);
  // The handle takes over the reference that AIBinder_new returned, without adding one.
  return ndk::SpAIBinder(binder);
}

// ---------------------------------------------------------------------------------------------
// BpAiService

BpAiService::BpAiService(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
BpAiService::~BpAiService() = default;

// The lambdas are what differs between the proxy methods: one fills the request, one reads the
// reply and one makes the same call on an implementation that twoWayCall passes in. They capture
// the parameters by reference, so they must not be kept beyond this call.
ndk::ScopedAStatus BpAiService::allocateBuffer(int32_t clientId, const AiAllocateInfo& allocateInfo,
                                               AiBuffer* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_allocateBuffer,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt32(request, clientId);
        // A failed write stops the request at once, and its status is handed to twoWayCall.
        if (status != STATUS_OK) return status;
        return ndk::AParcel_writeData(request, allocateInfo);
      },
      [&](const AParcel* reply) { return ndk::AParcel_readData(reply, result); },
      [&](IAiService& impl) { return impl.allocateBuffer(clientId, allocateInfo, result); });
}

// The result is an int64, unlike the int32 of loadModel or release, and must be read with the
// width that the dispatcher writes.
ndk::ScopedAStatus BpAiService::create(int32_t clientId, const AiContext& context,
                                       int64_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_create,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt32(request, clientId);
        if (status != STATUS_OK) return status;
        return ndk::AParcel_writeData(request, context);
      },
      [&](const AParcel* reply) { return AParcel_readInt64(reply, result); },
      [&](IAiService& impl) { return impl.create(clientId, context, result); });
}

// Differs from getOutputTensorsInfo only in the transaction code and the method called on impl, so
// a change to the encoding of one has to be made in the other too.
ndk::ScopedAStatus BpAiService::getInputTensorsInfo(int64_t handle,
                                                    std::vector<AiTensorInfo>* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_getInputTensorsInfo,
      [&](AParcel* request) { return AParcel_writeInt64(request, handle); },
      [&](const AParcel* reply) { return ndk::AParcel_readData(reply, result); },
      [&](IAiService& impl) { return impl.getInputTensorsInfo(handle, result); });
}

ndk::ScopedAStatus BpAiService::getOutputTensorsInfo(int64_t handle,
                                                     std::vector<AiTensorInfo>* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_getOutputTensorsInfo,
      [&](AParcel* request) { return AParcel_writeInt64(request, handle); },
      [&](const AParcel* reply) { return ndk::AParcel_readData(reply, result); },
      [&](IAiService& impl) { return impl.getOutputTensorsInfo(handle, result); });
}

// noArguments fills the place of the request writer, matching a case that reads nothing from its
// parcel.
ndk::ScopedAStatus BpAiService::getVersion(std::string* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_getVersion, internal::noArguments,
      [&](const AParcel* reply) { return ndk::AParcel_readData(reply, result); },
      [&](IAiService& impl) { return impl.getVersion(result); });
}

// The handle goes before the model. The model is written by its own writeToParcel, config and
// buffer included, so a new member of AiModel needs no change here.
ndk::ScopedAStatus BpAiService::loadModel(int64_t handle, const AiModel& model, int32_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_loadModel,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt64(request, handle);
        if (status != STATUS_OK) return status;
        return ndk::AParcel_writeData(request, model);
      },
      [&](const AParcel* reply) { return AParcel_readInt32(reply, result); },
      [&](IAiService& impl) { return impl.loadModel(handle, model, result); });
}

ndk::ScopedAStatus BpAiService::registerListener(
    int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_registerListener,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt32(request, clientId);
        if (status != STATUS_OK) return status;
        // The counterpart of the readFromParcel call in the dispatcher: the listener crosses as a
        // binder, not as data. The reply has no result, so its reader reads nothing and returns
        // STATUS_OK.
        return IAiServiceListener::writeToParcel(request, listener);
      },
      [](const AParcel*) { return STATUS_OK; },
      [&](IAiService& impl) { return impl.registerListener(clientId, listener); });
}

// Has the same request and reply as unloadModel, with which it shares a case in the dispatcher.
ndk::ScopedAStatus BpAiService::release(int64_t handle, int32_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_release,
      [&](AParcel* request) { return AParcel_writeInt64(request, handle); },
      [&](const AParcel* reply) { return AParcel_readInt32(reply, result); },
      [&](IAiService& impl) { return impl.release(handle, result); });
}

// The buffer is only read for the request, so the caller's AiBuffer is the same after the call and
// remains the caller's to dispose of.
ndk::ScopedAStatus BpAiService::releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                              int32_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_releaseBuffer,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt32(request, clientId);
        if (status != STATUS_OK) return status;
        return ndk::AParcel_writeData(request, buffer);
      },
      [&](const AParcel* reply) { return AParcel_readInt32(reply, result); },
      [&](IAiService& impl) { return impl.releaseBuffer(clientId, buffer, result); });
}

// The two lists have the same type, so writing them in the wrong order would raise no read error;
// the service would simply get inputs and outputs exchanged.
ndk::ScopedAStatus BpAiService::run(int64_t handle, const std::vector<AiTensor>& inputs,
                                    const std::vector<AiTensor>& outputs, int32_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_run,
      [&](AParcel* request) {
        binder_status_t status = AParcel_writeInt64(request, handle);
        if (status != STATUS_OK) return status;
        if ((status = ndk::AParcel_writeData(request, inputs)) != STATUS_OK) return status;
        return ndk::AParcel_writeData(request, outputs);
      },
      [&](const AParcel* reply) { return AParcel_readInt32(reply, result); },
      [&](IAiService& impl) { return impl.run(handle, inputs, outputs, result); });
}

// Only the handle is sent, and the int32 that comes back is the service's own result, separate
// from the returned status.
ndk::ScopedAStatus BpAiService::unloadModel(int64_t handle, int32_t* result) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_unloadModel,
      [&](AParcel* request) { return AParcel_writeInt64(request, handle); },
      [&](const AParcel* reply) { return AParcel_readInt32(reply, result); },
      [&](IAiService& impl) { return impl.unloadModel(handle, result); });
}

// The request names the client alone and not the listener, so the service has to find the listener
// by clientId.
ndk::ScopedAStatus BpAiService::unregisterListener(int32_t clientId) {
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_unregisterListener,
      [&](AParcel* request) { return AParcel_writeInt32(request, clientId); },
      [](const AParcel*) { return STATUS_OK; },
      [&](IAiService& impl) { return impl.unregisterListener(clientId); });
}

ndk::ScopedAStatus BpAiService::getInterfaceVersion(int32_t* result) {
  // A value of -1 means that no version has been fetched yet. Relaxed order is enough because no
  // other data depends on this number; two threads that both see -1 each make the call and store
  // their answer.
  const int32_t cached = versionCache.load(std::memory_order_relaxed);
  if (cached != -1) {
    *result = cached;
    return ndk::ScopedAStatus::ok();
  }
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_getInterfaceVersion, internal::noArguments,
      [&](const AParcel* reply) {
        binder_status_t status = AParcel_readInt32(reply, result);
        // Stored only after a good read, so a failed call is tried again next time. An answer that
        // comes from impl does not pass through here and is not cached.
        if (status == STATUS_OK) versionCache.store(*result, std::memory_order_relaxed);
        return status;
      },
      [&](IAiService& impl) { return impl.getInterfaceVersion(result); });
}

ndk::ScopedAStatus BpAiService::getInterfaceHash(std::string* result) {
  // Held for the whole call, the transaction and any fallback included.
  std::lock_guard<std::mutex> lock(hashCacheMutex);
  // Any value but "-1" counts as a fetched hash. A thread that waited for the lock during
  // another's successful transaction finds the hash here and sends nothing.
  if (hashCache != "-1") {
    *result = hashCache;
    return ndk::ScopedAStatus::ok();
  }
  return internal::twoWayCall<IAiService>(
      asBinder().get(), TRANSACTION_getInterfaceHash, internal::noArguments,
      [&](const AParcel* reply) {
        binder_status_t status = ndk::AParcel_readData(reply, result);
        // Written under the lock taken above, and only after a good read. After a failure, or an
        // answer from impl, the cache still holds "-1" and the next call asks again.
        if (status == STATUS_OK) hashCache = *result;
        return status;
      },
      [&](IAiService& impl) { return impl.getInterfaceHash(result); });
}

}  // namespace aidl::vendor::velra::hardware::aiservice
