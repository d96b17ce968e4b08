// A service process for the fault tests: publishes a FaultService (tests/library/fault_service.h)
// whose run never returns, under the name given, in the registry that BINDER_HOST_DIR names, and
// serves until it is killed.
//
// Usage: peer_fault_service NAME [RUN_STARTED_FD]. Each run writes one byte to RUN_STARTED_FD (an
// inherited descriptor) before it blocks. Exit status: 2 for bad arguments, 3 when the name cannot
// be published; otherwise it never exits by itself.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <cstdlib>

#include "../library/fault_service.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE_NAME [RUN_STARTED_FD]\n", argv[0]);
    return 2;
  }
  aiservice_test::FaultService::Options options;
  options.blockRuns = true;
  if (argc == 3) options.runStartedFd = std::atoi(argv[2]);
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  auto service = ndk::SharedRefBase::make<aiservice_test::FaultService>(options);
  const binder_exception_t published =
      AServiceManager_addService(service->asBinder().get(), argv[1]);
  if (published != EX_NONE) {
    std::fprintf(stderr, "%s: cannot publish %s (%d)\n", argv[0], argv[1], published);
    return 3;
  }
  // Joining alone would leave one thread, which the first run keeps for ever.
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
  return 0;
}
