// A user's client built against an installed tree: finds the service NAME (argument 1) in the
// registry and calls it through IAiService alone, as most clients do, so that the program itself
// needs only the interface library and the binder NDK; the libraries those need must be found by
// the installed libraries themselves. Exits 0 when every answer checked out.
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <memory>
#include <string>

namespace aiservice = aidl::vendor::velra::hardware::aiservice;

namespace {

int fail(const char* what, const ndk::ScopedAStatus& status) {
  std::fprintf(stderr, "consumer: %s: %s\n", what, status.getDescription().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer SERVICE-NAME\n");
    return 2;
  }
  std::shared_ptr<aiservice::IAiService> service =
      aiservice::IAiService::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(argv[1])));
  if (service == nullptr) {
    std::fprintf(stderr, "consumer: %s not found\n", argv[1]);
    return 1;
  }

  std::string version;
  ndk::ScopedAStatus status = service->getVersion(&version);
  if (!status.isOk()) return fail("getVersion", status);
  int32_t interfaceVersion = 0;
  status = service->getInterfaceVersion(&interfaceVersion);
  if (!status.isOk()) return fail("getInterfaceVersion", status);
  std::string hash;
  status = service->getInterfaceHash(&hash);
  if (!status.isOk()) return fail("getInterfaceHash", status);
  if (interfaceVersion != aiservice::IAiService::version || hash != aiservice::IAiService::hash) {
    std::fprintf(stderr, "consumer: the service has interface version %d, hash %s\n",
                 interfaceVersion, hash.c_str());
    return 1;
  }

  // A handle made and released; releasing it twice is the service's own error.
  int64_t handle = 0;
  status = service->create(/*clientId=*/1, aiservice::AiContext{}, &handle);
  if (!status.isOk()) return fail("create", status);
  int32_t result = -1;
  status = service->release(handle, &result);
  if (!status.isOk()) return fail("release", status);
  status = service->release(handle, &result);
  if (status.isOk() || status.getExceptionCode() != EX_SERVICE_SPECIFIC) {
    std::fprintf(stderr, "consumer: a second release gave %s\n", status.getDescription().c_str());
    return 1;
  }

  std::printf("consumer: ok (service %s, interface version %d, hash %s)\n", version.c_str(),
              interfaceVersion, hash.c_str());
  return 0;
}
