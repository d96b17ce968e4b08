// The client excerpts shown in README.md, compiled by the build so the README stays true.
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <string>

namespace readme_client {

using namespace aidl::vendor::velra::hardware::aiservice;

class MyListener : public BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    std::printf("service says: %s\n", message.c_str());  // runs on a binder thread
    return ndk::ScopedAStatus::ok();
  }
};

int clientMain() {
  ABinderProcess_startThreadPool();  // listener messages arrive on the pool's threads
  std::shared_ptr<IAiService> service = IAiService::fromBinder(ndk::SpAIBinder(
      AServiceManager_checkService("vendor.velra.hardware.aiservice.IAiService/default")));
  if (service == nullptr) return 1;

  std::string version;
  ndk::ScopedAStatus status = service->getVersion(&version);
  if (!status.isOk()) {
    // EX_SERVICE_SPECIFIC: the service's own error (getServiceSpecificError, getMessage);
    // EX_TRANSACTION_FAILED: the call did not get through (getStatus, e.g. STATUS_DEAD_OBJECT).
    std::fprintf(stderr, "getVersion: %s\n", status.getDescription().c_str());
    return 1;
  }

  auto listener = ndk::SharedRefBase::make<MyListener>();
  status = service->registerListener(/*clientId=*/1, listener);
  return status.isOk() ? 0 : 1;
}

}  // namespace readme_client
