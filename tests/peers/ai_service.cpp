// A service process for the interface library's tests: serves an EchoService (see
// tests/library/aiservice_test_helpers.h) under the name given as its only argument, in the
// registry that BINDER_HOST_DIR names, until it is killed.
//
// Exit status: 2 for a missing argument, 3 when the name cannot be published; otherwise it never
// exits by itself.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>

#include "../library/aiservice_test_helpers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SERVICE_NAME\n", argv[0]);
    return 2;
  }
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  auto service = ndk::SharedRefBase::make<aiservice_test::EchoService>();
  binder_exception_t published = AServiceManager_addService(service->asBinder().get(), argv[1]);
  if (published != EX_NONE) {
    std::fprintf(stderr, "%s: cannot publish %s (%d)\n", argv[0], argv[1], published);
    return 3;
  }
  ABinderProcess_joinThreadPool();
  return 0;
}
