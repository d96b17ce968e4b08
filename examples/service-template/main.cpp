// my-ai-service: publishes a MyAiService as vendor.velra.hardware.aiservice.IAiService/NAME and
// serves it on the binder thread pool until SIGINT or SIGTERM (then status 0).
//
//   my-ai-service [--instance NAME] [--threads N]
//
// SIGINT and SIGTERM are blocked before any thread starts, so every binder thread inherits the
// mask and the main thread alone takes them, from a signalfd: no handler interrupts a call. On a
// signal the service withdraws its name and ends with _exit(0): the pool's threads never return,
// and static destructors must not run under them.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "my_service.h"

// On the host the platform can withdraw a name at shutdown; a device build has no such call.
#if __has_include(<binder_host/registry.h>)
#include <binder_host/registry.h>
#define MY_SERVICE_HOST_REGISTRY 1
#else
#define MY_SERVICE_HOST_REGISTRY 0
#endif

namespace {

constexpr const char* kProgram = "my-ai-service";

int usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nUsage: %s [--instance NAME] [--threads N]\n", kProgram,
               message.c_str(), kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = "default";
  long threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: %s [--instance NAME] [--threads N]\n"
          "Serves vendor.velra.hardware.aiservice.IAiService/NAME (default: default)\n"
          "on N binder threads (default 4) until SIGINT or SIGTERM.\n",
          kProgram);
      return 0;
    }
    if ((arg == "--instance" || arg == "--threads") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--instance") {
        if (value.empty()) return usage("--instance: the name is empty");
        instance = value;
      } else {
        char* end = nullptr;
        threads = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || threads < 1 || threads > 64) {
          return usage("--threads: " + value + " is not a number from 1 to 64");
        }
      }
      continue;
    }
    return usage("unexpected argument '" + arg + "'");
  }
  const std::string name = "vendor.velra.hardware.aiservice.IAiService/" + instance;

  // A client that goes away must show up as a failed write, not kill the service.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const int blocked = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = blocked == 0 ? signalfd(-1, &stopSignals, SFD_CLOEXEC) : -1;
  if (signals < 0) {
    std::fprintf(stderr, "%s: cannot wait for signals: %s\n", kProgram,
                 strerror(blocked != 0 ? blocked : errno));
    return 1;
  }

  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads));
  auto service = ndk::SharedRefBase::make<my_vendor::MyAiService>();
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) {
    std::fprintf(stderr, "%s: cannot publish %s (the platform's message above says why)\n",
                 kProgram, name.c_str());
    return 1;
  }
  ABinderProcess_startThreadPool();
  std::fprintf(stderr, "%s: serving %s\n", kProgram, name.c_str());

  signalfd_siginfo received{};
  while (read(signals, &received, sizeof(received)) < 0 && errno == EINTR) {
  }
  std::fprintf(stderr, "%s: stopping (signal %u)\n", kProgram, received.ssi_signo);
#if MY_SERVICE_HOST_REGISTRY
  binder_host::removeService(name.c_str());
#endif
  _exit(0);
}
