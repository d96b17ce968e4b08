// BnAiService: the base of service implementations.
//
// Derive from it, implement the twelve methods of IAiService and make the object with
// ndk::SharedRefBase::make; publish asBinder() (for instance with AServiceManager_addService). The
// platform delivers each transaction on one of its binder threads to the dispatcher, which reads
// the arguments into fresh temporaries, calls the method and writes the reply. Methods may run
// concurrently and take no lock of the library's. Records passed by const reference, and the
// descriptors they hold, are valid only until the method returns: copy what must be kept and
// duplicate descriptors. The descriptors of a result AiBuffer are closed after the reply has been
// written.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_interface_utils.h>

namespace aidl::vendor::velra::hardware::aiservice {

class BnAiService : public ndk::BnCInterface<IAiService> {
 public:
  BnAiService();
  ~BnAiService() override;

  // Stores IAiService::version (1); ok status. Remote callers get the same from the dispatcher.
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) final;
  // Stores IAiService::hash; ok status.
  ndk::ScopedAStatus getInterfaceHash(std::string* result) final;

 protected:
  // A new local binder of the IAiService class whose user data holds this object, marked with
  // vendor-interface stability. Called by asBinder with the base's mutex held.
  ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
