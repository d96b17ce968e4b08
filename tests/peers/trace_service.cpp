// A traced service process for the trace tests: serves an EchoService (see
// tests/library/aiservice_test_helpers.h) under the name given as its only argument, in the
// registry that BINDER_HOST_DIR names, and writes the trace that BINDER_HOST_TRACE names. On
// SIGTERM it completes the trace and exits with status 0.
//
// Exit status: 0 after SIGTERM, 2 for a missing argument, 3 when the name cannot be published,
// 4 when the signals cannot be waited for.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/trace.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "../library/aiservice_test_helpers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SERVICE_NAME\n", argv[0]);
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  const int signals =
      pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0 ? signalfd(-1, &stop, SFD_CLOEXEC) : -1;
  if (signals < 0) return 4;
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  auto service = ndk::SharedRefBase::make<aiservice_test::EchoService>();
  binder_exception_t published = AServiceManager_addService(service->asBinder().get(), argv[1]);
  if (published != EX_NONE) {
    std::fprintf(stderr, "%s: cannot publish %s (%d)\n", argv[0], argv[1], published);
    return 3;
  }
  ABinderProcess_startThreadPool();
  signalfd_siginfo received{};
  for (;;) {
    const ssize_t n = read(signals, &received, sizeof(received));
    if (n == static_cast<ssize_t>(sizeof(received))) break;
    if (n < 0 && errno == EINTR) continue;
    return 4;
  }
  (void)binder_host::stopTrace();
  _exit(0);
}
