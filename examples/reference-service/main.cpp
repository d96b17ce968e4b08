// aiservice-reference-service: publishes a ReferenceService in the service registry and serves it
// on the binder thread pool until SIGINT or SIGTERM.
//
// The main thread only waits. SIGINT and SIGTERM are blocked before any thread starts, so every
// thread inherits the mask and the signals stay pending for the process until the main thread
// reads them from a signalfd; no handler runs on a binder thread in the middle of a call. The main
// thread then logs the shutdown, withdraws the name, tells the listeners and ends the process with
// status 0. It ends with _exit: the pool's threads never return, and running static destructors
// while they may still be inside a call would pull state out from under them.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dense_protocol.h"
#include "reference_service.h"
#include "wall_clock.h"

// On the host the platform keeps its registry in a directory, which the log names, and can
// withdraw a name at shutdown; a device build has neither.
#if __has_include(<binder_host/registry.h>)
#include <binder_host/registry.h>
#define AISERVICE_EXAMPLES_HOST_REGISTRY 1
#else
#define AISERVICE_EXAMPLES_HOST_REGISTRY 0
#endif
// The host platform writes transaction traces (BINDER_HOST_TRACE); _exit skips the write at exit,
// so the trace is completed here.
#if __has_include(<binder_host/trace.h>)
#include <binder_host/trace.h>
#define AISERVICE_EXAMPLES_HOST_TRACE 1
#else
#define AISERVICE_EXAMPLES_HOST_TRACE 0
#endif

namespace {

constexpr const char* kProgram = "aiservice-reference-service";

void logLine(const std::string& line) {
  fprintf(stderr, "%s %s: %s\n", aiservice_example::wallClockStamp().c_str(), kProgram,
          line.c_str());
  fflush(stderr);
}

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [--instance NAME] [--threads N] [--max-handles N] [--max-buffers N]\n"
          "       [--verbose]\n"
          "\n"
          "Serves vendor.velra.hardware.aiservice.IAiService/NAME (default: default): a dense\n"
          "float32 layer, y = relu(W x + b), on shared-memory buffers. Runs until SIGINT or\n"
          "SIGTERM, then exits with status 0.\n"
          "\n"
          "Options:\n"
          "  --instance NAME   the instance part of the registry name (default: default)\n"
          "  --threads N       binder threads, 1..64 (default: 4)\n"
          "  --max-handles N   handles per client id, 1..4096 (default: 64)\n"
          "  --max-buffers N   buffers per client id, 1..4096 (default: 64)\n"
          "  --verbose         log every call, not only handles, models and listeners\n"
          "  --test-fault=skew-output\n"
          "                    for tests: add 1 to the first value of every output, so that a\n"
          "                    client's verification can be seen to fail\n"
          "  -h, --help        this text\n"
          "\n"
          "Environment: BINDER_HOST_DIR, the registry directory (default: the platform's\n"
          "per-user directory under the runtime directory).\n",
          kProgram);
}

bool parseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = aiservice_example::kDefaultInstance;
  long threads = 4;
  aiservice_example::ReferenceService::Limits limits;
  bool verbose = false;
  bool skewOutputs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      if (arg.compare(0, prefix.size(), prefix) == 0) return argv[i] + prefix.size();
      if (arg == name && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--test-fault=skew-output") {
      skewOutputs = true;
    } else if (arg == "--instance" || arg.rfind("--instance=", 0) == 0) {
      const char* text = value("--instance");
      if (text == nullptr || *text == '\0') {
        fprintf(stderr, "%s: --instance needs a name\n", kProgram);
        return 2;
      }
      instance = text;
    } else if (arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
      const char* text = value("--threads");
      if (text == nullptr || !parseCount(text, 1, 64, &threads)) {
        fprintf(stderr, "%s: --threads needs a number from 1 to 64\n", kProgram);
        return 2;
      }
    } else if (arg == "--max-handles" || arg.rfind("--max-handles=", 0) == 0 ||
               arg == "--max-buffers" || arg.rfind("--max-buffers=", 0) == 0) {
      const bool handles = arg.rfind("--max-handles", 0) == 0;
      const char* option = handles ? "--max-handles" : "--max-buffers";
      const char* text = value(option);
      long count = 0;
      if (text == nullptr || !parseCount(text, 1, 4096, &count)) {
        fprintf(stderr, "%s: %s needs a number from 1 to 4096\n", kProgram, option);
        return 2;
      }
      (handles ? limits.maxHandlesPerClient : limits.maxBuffersPerClient) =
          static_cast<int32_t>(count);
    } else {
      fprintf(stderr, "%s: unknown argument '%s'\n\n", kProgram, argv[i]);
      usage(stderr);
      return 2;
    }
  }
  const std::string name = std::string(aiservice_example::kServiceInterface) + "/" + instance;

  // A peer that goes away must show up as a failed write, not kill the service.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: every thread started later inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const int blocked = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = blocked == 0 ? signalfd(-1, &stopSignals, SFD_CLOEXEC) : -1;
  if (signals < 0) {
    logLine(std::string("cannot wait for signals: ") + strerror(blocked != 0 ? blocked : errno));
    return 1;
  }

  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads));
  auto service = ndk::SharedRefBase::make<aiservice_example::ReferenceService>(limits);
  service->setLogger(&logLine, verbose);
  service->setSkewOutputs(skewOutputs);
  const binder_exception_t added =
      AServiceManager_addService(service->asBinder().get(), name.c_str());
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  const std::string where = "registry " + binder_host::registryDirectory();
#else
  const std::string where = "the service manager";
#endif
  if (added != EX_NONE) {
    logLine("cannot register " + name + " in " + where + " (exception " + std::to_string(added) +
            "; is another instance running?)");
    return 1;
  }
  ABinderProcess_startThreadPool();
  logLine("serving " + name + " in " + where + ", pid " + std::to_string(getpid()) + ", " +
          std::to_string(threads) + " binder threads" + (skewOutputs ? ", SKEWING OUTPUTS" : ""));

  signalfd_siginfo received{};
  for (;;) {
    const ssize_t n = read(signals, &received, sizeof(received));
    if (n == static_cast<ssize_t>(sizeof(received))) break;
    if (n < 0 && errno == EINTR) continue;
    logLine(std::string("waiting for signals failed: ") + (n < 0 ? strerror(errno) : "short read"));
    fflush(stdout);
    _exit(1);
  }
  logLine(std::string("received ") + (received.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") +
          " from pid " + std::to_string(received.ssi_pid) + ", shutting down");
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  // New clients find nothing from here on; calls already connected finish normally.
  (void)binder_host::removeService(name.c_str());
#endif
  service->shutdown();
#if AISERVICE_EXAMPLES_HOST_TRACE
  (void)binder_host::stopTrace();
#endif
  logLine("stopped");
  fflush(stdout);
  fflush(stderr);
  _exit(0);
}
