// A user's program built against an installed tree: serves an IAiService in-process, calls it
// through fromBinder, and sends a record through a parcel. Exits 0 when everything checked out.
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <cstdio>
#include <string>
#include <vector>

namespace aiservice = aidl::vendor::velra::hardware::aiservice;

namespace {

class VersionOnlyService : public aiservice::BnAiService {
 public:
  ndk::ScopedAStatus getVersion(std::string* result) override {
    *result = "consumer-1.0";
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus allocateBuffer(int32_t, const aiservice::AiAllocateInfo&,
                                    aiservice::AiBuffer*) override {
    return unsupported();
  }
  ndk::ScopedAStatus create(int32_t, const aiservice::AiContext&, int64_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus getInputTensorsInfo(int64_t, std::vector<aiservice::AiTensorInfo>*) override {
    return unsupported();
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t,
                                          std::vector<aiservice::AiTensorInfo>*) override {
    return unsupported();
  }
  ndk::ScopedAStatus loadModel(int64_t, const aiservice::AiModel&, int32_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus registerListener(
      int32_t, const std::shared_ptr<aiservice::IAiServiceListener>&) override {
    return unsupported();
  }
  ndk::ScopedAStatus release(int64_t, int32_t*) override { return unsupported(); }
  ndk::ScopedAStatus releaseBuffer(int32_t, const aiservice::AiBuffer&, int32_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus run(int64_t, const std::vector<aiservice::AiTensor>&,
                         const std::vector<aiservice::AiTensor>&, int32_t*) override {
    return unsupported();
  }
  ndk::ScopedAStatus unloadModel(int64_t, int32_t*) override { return unsupported(); }
  ndk::ScopedAStatus unregisterListener(int32_t) override { return unsupported(); }

 private:
  static ndk::ScopedAStatus unsupported() {
    return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  auto service = ndk::SharedRefBase::make<VersionOnlyService>();
  std::shared_ptr<aiservice::IAiService> client = aiservice::IAiService::fromBinder(service->asBinder());
  if (client != service) return fail("fromBinder did not return the local object");

  std::string version;
  if (!client->getVersion(&version).isOk() || version != "consumer-1.0") {
    return fail("getVersion");
  }
  int32_t interfaceVersion = 0;
  if (!client->getInterfaceVersion(&interfaceVersion).isOk() || interfaceVersion != 1) {
    return fail("getInterfaceVersion");
  }

  aiservice::AiTensor tensor;
  tensor.value1 = 3;
  tensor.tensorInfo.values = {1, 4};
  ndk::ScopedAParcel parcel(AParcel_create());
  if (tensor.writeToParcel(parcel.get()) != STATUS_OK) return fail("writeToParcel");
  AParcel_setDataPosition(parcel.get(), 0);
  aiservice::AiTensor copy;
  if (copy.readFromParcel(parcel.get()) != STATUS_OK) return fail("readFromParcel");
  if (copy.value1 != 3 || copy.tensorInfo.values != std::vector<int32_t>{1, 4}) {
    return fail("record round trip");
  }

  std::printf("consumer: ok (service version %s, interface version %d, hash %s)\n",
              version.c_str(), interfaceVersion, aiservice::IAiService::hash.c_str());
  return 0;
}
