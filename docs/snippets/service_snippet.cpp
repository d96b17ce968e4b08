// The service excerpt shown in README.md, compiled by the build so the README stays true.
#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <string>
#include <vector>

namespace readme_service {

using namespace aidl::vendor::velra::hardware::aiservice;

// The descriptor name of the interface, a slash, then the instance: clients look the service up by
// exactly this string, as clientMain does.
constexpr char kInstance[] = "vendor.velra.hardware.aiservice.IAiService/default";

// Only getVersion and loadModel do work here. The other overrides answer through unsupported(), so
// a client gets a defined status from them and their output parameters stay untouched.
class MyService : public BnAiService {
 public:
  ndk::ScopedAStatus getVersion(std::string* result) override {
    *result = "my service 1.0";
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus loadModel(int64_t /*handle*/, const AiModel& model, int32_t* result) override {
    // Tested before fds[0] is read, since indexing an empty vector is undefined. The client sees
    // EX_SERVICE_SPECIFIC with code 1 and this text.
    if (model.buffer.nativeHandle.fds.empty()) {
      return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(1, "no weights");
    }
    // The model's descriptors are closed when this call returns: keep a duplicate.
    weights_ = model.buffer.nativeHandle.fds[0].dup();
    *result = 0;
    return ndk::ScopedAStatus::ok();
  }

  ndk::ScopedAStatus allocateBuffer(int32_t, const AiAllocateInfo&, AiBuffer*) override {
    return unsupported();
  }
  ndk::ScopedAStatus create(int32_t, const AiContext&, int64_t*) override { return unsupported(); }
  ndk::ScopedAStatus getInputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) override {
    return unsupported();
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) override {
    return unsupported();
  }
  ndk::ScopedAStatus registerListener(int32_t,
                                      const std::shared_ptr<IAiServiceListener>&) override {
    return unsupported();
  }
  ndk::ScopedAStatus release(int64_t, int32_t*) override { return unsupported(); }
  ndk::ScopedAStatus releaseBuffer(int32_t, const AiBuffer&, int32_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus run(int64_t, const std::vector<AiTensor>&, const std::vector<AiTensor>&,
                         int32_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus unloadModel(int64_t, int32_t*) override { return unsupported(); }
  ndk::ScopedAStatus unregisterListener(int32_t) override { return unsupported(); }

 private:
  // The exception code travels in the status itself, so callers see isOk() false and need no
  // result value to recognise the refusal.
  static ndk::ScopedAStatus unsupported() {
    return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  // Owns the duplicate: a later loadModel replaces it, which closes the earlier descriptor, and
  // destroying the service closes the last one.
  ndk::ScopedFileDescriptor weights_;
};

int serviceMain() {
  // Set before the pool is joined, so the limit is in place when calls begin to be served.
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  auto service = ndk::SharedRefBase::make<MyService>();
  if (AServiceManager_addService(service->asBinder().get(), kInstance) != EX_NONE) return 1;
  // Lends the main thread to the pool, which keeps the process and the local service reference
  // alive. Returning from here early would end the service.
  ABinderProcess_joinThreadPool();
  return 0;
}

}  // namespace readme_service
