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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "dense_protocol.h"
#include "log_line.h"
#include "program_cli.h"
#include "reference_service.h"
#include "registry_check.h"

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

#ifndef AISERVICE_EXAMPLES_VERSION
#define AISERVICE_EXAMPLES_VERSION "0.0.0"
#endif

namespace {

using aiservice_example::Level;

constexpr const char* kProgram = "aiservice-reference-service";

void logAt(Level level, const std::string& text) {
  aiservice_example::writeLine(level, kProgram, text);
}

// The service's own messages (handles, models, listeners) are informational.
void logLine(const std::string& text) { logAt(Level::kInfo, text); }

#if AISERVICE_EXAMPLES_HOST_LOG
// The platform's lines while the name is published: passed on to stderr as they are, the last
// warning or error kept, so that a failed registration can say what the platform found.
std::mutex gPlatformMutex;
std::string gPlatformReason;

void takePlatformLines() {
  binder_host::setLogSink([](const binder_host::LogMessage& message) {
    std::string line = std::string(message.line) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (message.level == binder_host::LogLevel::kError ||
        message.level == binder_host::LogLevel::kWarn) {
      std::string text = message.text;
      // "AServiceManager_addService("name"): reason" -> "reason"
      const size_t cut = text.find("): ");
      if (cut != std::string::npos) text = text.substr(cut + 3);
      std::lock_guard<std::mutex> lock(gPlatformMutex);
      gPlatformReason = text;
    }
  });
}

std::string platformReason() {
  binder_host::setLogSink(nullptr);
  std::lock_guard<std::mutex> lock(gPlatformMutex);
  return gPlatformReason;
}
#else
void takePlatformLines() {}
std::string platformReason() { return std::string(); }
#endif

#if AISERVICE_EXAMPLES_HOST_REGISTRY
// After a failed publication: what is at the name's socket path, when that explains it ("" when
// nothing there does).
std::string publicationProblem(const std::string& name) {
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name.c_str(), &reason);
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0) return reason;
  if (!S_ISSOCK(info.st_mode)) {
    return "a file that is not a socket is in the way: " + path + " (remove it)";
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::string();
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a live service that does not accept (stopped, flooded) must not hold us here.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return std::string();
  const int connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int error = errno;
  close(probe);
  if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
    return "another process already serves it (its socket " + path +
           " answers); stop that one first, or give this one another --instance";
  }
  return std::string();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string instance = aiservice_example::kDefaultInstance;
  int threads = 4;
  aiservice_example::ReferenceService::Limits limits;
  bool verbose = false;
  std::string testFault;
  aiservice_example::initProgramLog(kProgram);

  aiservice_example::CommandLine cli(
      kProgram,
      "Serves vendor.velra.hardware.aiservice.IAiService/NAME: a dense float32 layer, "
      "y = relu(W x + b), on shared-memory buffers, until SIGINT or SIGTERM (then status 0).",
      std::string(kProgram) + " " + AISERVICE_EXAMPLES_VERSION);
  CLI::App& app = cli.app();
  aiservice_example::addText(
      &app, "--instance", &instance, "the instance part of the registry name", "NAME",
      aiservice_example::Shown(), [](const std::string& text) {
        if (text.empty()) return std::string("the instance name is empty");
#if AISERVICE_EXAMPLES_HOST_REGISTRY
        const std::string full = std::string(aiservice_example::kServiceInterface) + "/" + text;
        std::string reason;
        if (binder_host::serviceSocketPath(full.c_str(), &reason).empty()) {
          return reason;
        }
#endif
        return std::string();
      });
  aiservice_example::addNumber(&app, "--threads", &threads, "binder threads", 1, 64);
  aiservice_example::addNumber(&app, "--max-handles", &limits.maxHandlesPerClient,
                               "handles per client id", 1, 4096);
  aiservice_example::addNumber(&app, "--max-buffers", &limits.maxBuffersPerClient,
                               "buffers per client id", 1, 4096);
  app.add_flag("--verbose", verbose, "log every call, not only handles, models and listeners");
  aiservice_example::addChoice(&app, "--test-fault", &testFault,
                               "for tests: skew-output adds 1 to the first value of every output, "
                               "so that a client's verification can be seen to fail",
                               {"skew-output"}, "none");
  aiservice_example::CommandLine::setHelp(
      &app,
      {"Its messages (handles, models, listeners; with --verbose every call) go to stderr as\n"
       "info lines. It publishes its name at start and withdraws it when stopped.",
       {{"aiservice-reference-service", "serves .../default in the registry of BINDER_HOST_DIR"},
        {"aiservice-reference-service --instance lab --threads 8 --verbose", ""},
        {"BINDER_HOST_LOG=error aiservice-reference-service", "only errors on stderr"}},
       "Environment: BINDER_HOST_DIR, the registry directory (default: the platform's per-user\n"
       "directory under the runtime directory); BINDER_HOST_LOG, the level of the messages on\n"
       "stderr (error, warn, info, debug; default: info for the service's, warn for the\n"
       "platform's).\n"
       "Exit status: 0 stopped by SIGINT or SIGTERM; 1 could not start (the message says why);\n"
       "2 bad command line."});
  if (const int status = cli.parse(argc, argv); status >= 0) return status;
  const bool skewOutputs = testFault == "skew-output";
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
    logAt(Level::kError,
          std::string("cannot wait for signals: ") + strerror(blocked != 0 ? blocked : errno));
    return 1;
  }

  ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(threads));
  auto service = ndk::SharedRefBase::make<aiservice_example::ReferenceService>(limits);
  service->setLogger(&logLine, verbose);
  service->setSkewOutputs(skewOutputs);
  takePlatformLines();
  const binder_exception_t added =
      AServiceManager_addService(service->asBinder().get(), name.c_str());
  std::string reason = platformReason();
  // Named after publication: without BINDER_HOST_DIR the platform may have made a private
  // fallback directory for it.
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  const std::string directory = binder_host::registryDirectory();
  const std::string where = "registry " + directory;
#else
  const std::string where = "the service manager";
#endif
  if (added != EX_NONE) {
#if AISERVICE_EXAMPLES_HOST_REGISTRY
    // What is wrong with the directory, or at the name's socket path, says it best, with what to
    // do; else what the platform said.
    std::string found =
        aiservice_example::inspectRegistryDirectory(directory, /*forPublishing=*/true).problem;
    if (found.empty()) found = publicationProblem(name);
    if (!found.empty()) reason = found;
#endif
    logAt(Level::kError, "cannot register " + name + " in " + where + ": " +
                             (reason.empty() ? "exception " + std::to_string(added) +
                                                   "; the platform's message above says why"
                                             : reason));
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
    logAt(Level::kError,
          std::string("waiting for signals failed: ") + (n < 0 ? strerror(errno) : "short read"));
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
