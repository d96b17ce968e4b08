// BnAiServiceListener: the base of listener implementations served in this process.
//
// Derive from it, implement onMessage and make the object with ndk::SharedRefBase::make. The first
// asBinder (for instance when the listener is passed to IAiService::registerListener) makes its
// binder, which keeps the object alive while any process holds it. onMessage runs on a platform
// binder thread of this process (start the thread pool to receive messages) and must be safe for
// the threads that the platform uses; what it returns never travels back to the sender.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_interface_utils.h>

namespace aidl::vendor::velra::hardware::aiservice {

class BnAiServiceListener : public ndk::BnCInterface<IAiServiceListener> {
 public:
  BnAiServiceListener();
  ~BnAiServiceListener() override;

  // Stores IAiServiceListener::version (1); ok status. Remote callers get the same answer from
  // the dispatcher itself.
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) final;
  // Stores IAiServiceListener::hash; ok status.
  ndk::ScopedAStatus getInterfaceHash(std::string* result) final;

 protected:
  // A new local binder of the listener class whose user data holds this object, marked with
  // vendor-interface stability. Called by asBinder with the base's mutex held.
  ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
