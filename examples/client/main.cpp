// aiservice-client: talks to an IAiService from the command line.
//
//   info    the service's version text, interface version and hash
//   run     loads a generated model, runs it and checks every output against the local result
//   bench   times many runs and prints latency percentiles
//   watch   registers a listener and prints the service's messages
//   dump    prints the service's state
//
// Exit status: 0 success, 1 a refused call or a wrong result, 2 a bad command line, 3 the service
// is not in the registry, 4 the service died or the transport failed during a call.
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "client_support.h"
#include "dense_protocol.h"
#include "wall_clock.h"

namespace {

using namespace aiservice_client;
using aidl_ai::IAiService;

const char kCommonHelp[] =
    "Common options:\n"
    "  --instance NAME    the service instance (default: default), that is\n"
    "                     vendor.velra.hardware.aiservice.IAiService/NAME\n"
    "  --wait SECONDS     how long to wait for the service to appear (default: 2)\n"
    "  --client-id ID     the client id used in calls (default: 1)\n"
    "  --verbose          print every record sent and received, as text, on stderr\n"
    "  -h, --help         this text\n"
    "\n"
    "Environment: BINDER_HOST_DIR, the registry directory to search.\n"
    "Exit status: 0 success, 1 refused call or wrong result, 2 bad command line,\n"
    "3 service not found, 4 service died or transport failure.\n";

void mainHelp(FILE* out) {
  fprintf(out,
          "Usage: %s COMMAND [OPTIONS]\n"
          "\n"
          "Commands:\n"
          "  info     the service's version text, interface version and hash\n"
          "  run      load a generated model, run it, check every output locally\n"
          "  bench    time many runs: latency p50/p90/p99/max\n"
          "  watch    register a listener and print the service's messages\n"
          "  dump     print the service's state\n"
          "\n"
          "'%s COMMAND --help' describes a command.\n\n%s",
          kProgram, kProgram, kCommonHelp);
}

const char kModelHelp[] =
    "Model options:\n"
    "  --inputs N         the length of each input tensor (default: %d)\n"
    "  --outputs M        the length of each output tensor (default: %d)\n"
    "  --batch K          input tensors per run, each with its output (default: %d)\n"
    "  --activation A     relu or none (default: relu)\n"
    "  --seed S           the seed of the generated weights and inputs (default: 1)\n";

struct Command {
  const char* name;
  const char* synopsis;
  const char* description;
  std::vector<std::string> withValue;
  std::vector<std::string> flags;
  bool positional;
  bool modelOptions;
};

const std::vector<std::string> kCommon = {"--instance", "--wait", "--client-id"};
const std::vector<std::string> kModel = {"--inputs", "--outputs", "--batch", "--activation",
                                         "--seed"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int usageError(const std::string& command, const std::string& error) {
  fprintf(stderr, "%s%s%s: %s\nTry '%s%s%s --help'.\n", kProgram, command.empty() ? "" : " ",
          command.c_str(), error.c_str(), kProgram, command.empty() ? "" : " ", command.c_str());
  return kExitUsage;
}

void commandHelp(const Command& command, DenseShape defaults) {
  printf("Usage: %s %s\n\n%s\n", kProgram, command.synopsis, command.description);
  if (command.modelOptions) {
    printf(kModelHelp, defaults.inputs, defaults.outputs, defaults.batch);
    printf("\n");
  }
  printf("%s", kCommonHelp);
}

// Parses the common options and, when `options` accepts them, nothing else; returns kExitOk or
// the usage status (after printing the error).
int readTarget(const std::string& command, const Options& options, Target* target) {
  std::string error;
  int64_t clientId = 0;
  if (!options.real("--wait", 0.0, 3600.0, target->waitSeconds, &target->waitSeconds, &error) ||
      !options.integer("--client-id", INT32_MIN, INT32_MAX, target->clientId, &clientId, &error)) {
    return usageError(command, error);
  }
  target->clientId = static_cast<int32_t>(clientId);
  target->instance = options.text("--instance", target->instance);
  if (target->instance.empty()) return usageError(command, "--instance needs a name");
  return kExitOk;
}

// ---- info ---------------------------------------------------------------------------------------

int commandInfo(const Target& target) {
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  std::string versionText;
  int32_t interfaceVersion = 0;
  std::string interfaceHash;
  ndk::ScopedAStatus status = connection.service->getVersion(&versionText);
  if (!status.isOk()) return reportFailure("getVersion", status);
  status = connection.service->getInterfaceVersion(&interfaceVersion);
  if (!status.isOk()) return reportFailure("getInterfaceVersion", status);
  status = connection.service->getInterfaceHash(&interfaceHash);
  if (!status.isOk()) return reportFailure("getInterfaceHash", status);

  const bool sameHash = interfaceHash == IAiService::hash;
  printf("service:            %s (%s)\n", target.name().c_str(),
         connection.service->isRemote() ? "remote" : "local");
  printf("registry:           %s\n", registryDirectory().c_str());
  printf("version:            %s\n", versionText.c_str());
  printf("interface version:  %d (this client: %d)\n", static_cast<int>(interfaceVersion),
         static_cast<int>(IAiService::version));
  printf("interface hash:     %s (this client: %s)\n", interfaceHash.c_str(),
         sameHash ? "same" : IAiService::hash.c_str());
  if (!sameHash) {
    fflush(stdout);
    fprintf(stderr, "%s: the service's interface hash differs from this client's\n", kProgram);
    return kExitFailed;
  }
  return kExitOk;
}

// ---- run ----------------------------------------------------------------------------------------

int commandRun(const Target& target, const DenseShape& shape, double tolerance) {
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  DenseSession session(connection, target.clientId, shape);
  if (int rc = session.prepare("aiservice-client run"); rc != kExitOk) return rc;
  printf("model: %d inputs -> %d outputs, %s, seed %" PRIu64 " (format %d), handle %" PRId64 "\n",
         shape.inputs, shape.outputs, shape.relu ? "relu" : "no activation", shape.seed,
         aiservice_example::kModelFormatVersion, session.handle());
  session.poisonOutputs();
  const auto start = std::chrono::steady_clock::now();
  if (int rc = session.run("run"); rc != kExitOk) return rc;
  const double millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  printf("run: %d input and %d output tensors in %.3f ms\n", shape.batch, shape.batch, millis);
  if (int rc = session.verify(tolerance, /*printOutputs=*/true); rc != kExitOk) return rc;
  return session.finish();
}

// ---- bench --------------------------------------------------------------------------------------

class ProgressBar {
 public:
  ProgressBar(int64_t total, bool enabled) : total_(total), enabled_(enabled) {}
  void update(int64_t done) {
    if (!enabled_) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == shown_) return;
    shown_ = percent;
    const int width = 40;
    const int filled = percent * width / 100;
    printf("\r[%.*s%*s] %3d%% %" PRId64 "/%" PRId64, filled,
           "########################################", width - filled, "", percent, done, total_);
    fflush(stdout);
  }
  void clear() {
    if (!enabled_ || shown_ < 0) return;
    printf("\r%*s\r", 80, "");
    fflush(stdout);
    shown_ = -1;
  }

 private:
  const int64_t total_;
  const bool enabled_;
  int shown_ = -1;
};

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank: the smallest value with at least p percent of the samples at or below it.
  const size_t rank =
      static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

int commandBench(const Target& target, const DenseShape& shape, int64_t iterations, int64_t warmup,
                 double tolerance) {
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  DenseSession session(connection, target.clientId, shape);
  if (int rc = session.prepare("aiservice-client bench"); rc != kExitOk) return rc;

  // The first run is checked, so that the figures are those of a service that computes right.
  session.poisonOutputs();
  if (int rc = session.run("run (checked)"); rc != kExitOk) return rc;
  if (int rc = session.verify(tolerance, /*printOutputs=*/false); rc != kExitOk) return rc;
  for (int64_t i = 0; i < warmup; ++i) {
    if (int rc = session.run("run (warm-up " + std::to_string(i + 1) + ")"); rc != kExitOk) {
      return rc;
    }
  }
  printf("bench: %" PRId64 " runs of a %d->%d %s model, batch %d, after %" PRId64
         " warm-up runs (first output verified)\n",
         iterations, shape.inputs, shape.outputs, shape.relu ? "relu" : "linear", shape.batch,
         warmup);
  fflush(stdout);

  ProgressBar progress(iterations, isatty(STDOUT_FILENO) == 1);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(iterations));
  const auto benchStart = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = session.run("run (call " + std::to_string(i + 1) + " of " +
                               std::to_string(iterations) + ")");
    if (rc != kExitOk) {
      progress.clear();
      return rc;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    progress.update(i + 1);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - benchStart).count();
  progress.clear();

  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0.0;
  for (double v : sorted) sum += v;
  printf("latency (us): min %.1f  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  mean %.1f\n",
         sorted.front(), percentile(sorted, 50), percentile(sorted, 90), percentile(sorted, 99),
         sorted.back(), sum / static_cast<double>(sorted.size()));
  printf("throughput: %.0f runs/s (%.0f tensors/s)\n", static_cast<double>(iterations) / seconds,
         static_cast<double>(iterations * shape.batch) / seconds);
  return session.finish();
}

// ---- watch --------------------------------------------------------------------------------------

// Written by the death recipient, on a platform thread, when the service dies.
int gDeathPipe[2] = {-1, -1};

void onServiceDied(void* /*cookie*/) {
  const char byte = 'd';
  (void)!write(gDeathPipe[1], &byte, 1);
}

class PrintingListener : public aidl_ai::BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    // Control characters from the service are not passed to the terminal.
    std::string shown = message;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    const std::string stamp = aiservice_example::wallClockStamp();
    std::lock_guard<std::mutex> lock(mutex_);
    printf("%s %s\n", stamp.c_str(), shown.c_str());
    fflush(stdout);
    ++count_;
    return ndk::ScopedAStatus::ok();
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  uint64_t count_ = 0;
};

int commandWatch(const Target& target, double seconds) {
  // SIGINT and SIGTERM are blocked before the platform starts any thread, so that they stay
  // pending until the main thread reads them from the signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const int blocked = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ndk::ScopedFileDescriptor signals(blocked == 0 ? signalfd(-1, &stopSignals, SFD_CLOEXEC) : -1);
  if (signals.get() < 0 || pipe2(gDeathPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "%s: cannot wait for signals: %s\n", kProgram,
            strerror(blocked != 0 ? blocked : errno));
    return kExitFailed;
  }

  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  // Messages arrive on binder threads.
  ABinderProcess_startThreadPool();
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onServiceDied));
  if (AIBinder_linkToDeath(connection.binder.get(), recipient.get(), nullptr) != STATUS_OK) {
    fprintf(stderr, "%s: the service died before watching began\n", kProgram);
    return kExitServiceDied;
  }
  auto listener = ndk::SharedRefBase::make<PrintingListener>();
  ndk::ScopedAStatus status = connection.service->registerListener(target.clientId, listener);
  if (!status.isOk()) return reportFailure("registerListener", status);
  if (seconds > 0) {
    printf("watching messages for client %d of %s for %.1f s\n", static_cast<int>(target.clientId),
           target.name().c_str(), seconds);
  } else {
    printf("watching messages for client %d of %s; Ctrl-C stops\n",
           static_cast<int>(target.clientId), target.name().c_str());
  }
  fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  bool died = false;
  for (;;) {
    int timeoutMs = -1;
    if (seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    pollfd wake[2] = {{signals.get(), POLLIN, 0}, {gDeathPipe[0], POLLIN, 0}};
    const int ready = poll(wake, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", kProgram, strerror(errno));
      return kExitFailed;
    }
    if (wake[1].revents != 0) {
      died = true;
      break;
    }
    if (wake[0].revents != 0) break;
  }
  if (died || !AIBinder_isAlive(connection.binder.get())) {
    fprintf(stderr, "%s: the service died while watching (%" PRIu64 " messages received)\n",
            kProgram, listener->count());
    return kExitServiceDied;
  }
  status = connection.service->unregisterListener(target.clientId);
  if (!status.isOk()) return reportFailure("unregisterListener", status);
  printf("stopped watching: %" PRIu64 " messages\n", listener->count());
  return kExitOk;
}

// ---- dump ---------------------------------------------------------------------------------------

int commandDump(const Target& target, const std::vector<std::string>& args) {
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  fflush(stdout);
  const binder_status_t status = connection.service->dump(
      STDOUT_FILENO, argv.empty() ? nullptr : argv.data(), static_cast<uint32_t>(argv.size()));
  if (status != STATUS_OK) {
    return reportFailure("dump", ndk::ScopedAStatus::fromStatus(status));
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A service that goes away must show up as a failed call, not kill the client.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    mainHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    mainHelp(stdout);
    return kExitOk;
  }

  const DenseShape runDefaults;
  DenseShape benchDefaults;
  benchDefaults.inputs = 64;
  benchDefaults.outputs = 64;
  const std::vector<Command> commands = {
      {"info",
       "info [OPTIONS]",
       "Prints the service's version text, its interface version and hash, and whether they\n"
       "match this client's.\n",
       kCommon,
       {},
       false,
       false},
      {"run",
       "run [--tolerance T] [MODEL OPTIONS] [OPTIONS]",
       "Creates a handle, loads a dense model generated from the seed (y = act(W x + b)),\n"
       "runs it on a batch of generated inputs and compares every output with the same\n"
       "computation done here, within T + T * |expected| (--tolerance, default 1e-4).\n"
       "Exits with status 1 when any value differs.\n",
       join(join(kCommon, kModel), {"--tolerance"}),
       {},
       false,
       true},
      {"bench",
       "bench [--iterations N] [--warmup W] [MODEL OPTIONS] [OPTIONS]",
       "Loads a generated model as run does, checks the first run's outputs, then times N\n"
       "runs (--iterations, default 1000) after W untimed ones (--warmup, default 10) and\n"
       "prints the latency percentiles. A progress bar is drawn when stdout is a terminal.\n",
       join(join(kCommon, kModel), {"--iterations", "--warmup", "--tolerance"}),
       {},
       false,
       true},
      {"watch",
       "watch [--seconds S] [OPTIONS]",
       "Registers a listener for the client id and prints each message the service sends\n"
       "(models loaded, runs, unloads) until interrupted, or for S seconds (--seconds).\n",
       join(kCommon, {"--seconds"}),
       {},
       false,
       false},
      {"dump",
       "dump [OPTIONS] [-- ARGS...]",
       "Prints the service's state: its handles, buffers, listeners and counters. ARGS are\n"
       "passed to the service's dump.\n",
       kCommon,
       {},
       true,
       false},
  };
  auto found = std::find_if(commands.begin(), commands.end(),
                            [&](const Command& c) { return name == c.name; });
  if (found == commands.end()) return usageError("", "unknown command '" + name + "'");
  const Command& command = *found;
  const DenseShape& defaults = name == "bench" ? benchDefaults : runDefaults;

  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      commandHelp(command, defaults);
      return kExitOk;
    }
  }
  Options options(command.withValue, join(command.flags, {"--verbose"}), command.positional);
  std::string error;
  if (!options.parse(argc, argv, 2, &error)) return usageError(name, error);
  Target target;
  if (int rc = readTarget(name, options, &target); rc != kExitOk) return rc;
  setVerbose(options.flag("--verbose"));

  if (name == "info") return commandInfo(target);
  if (name == "dump") return commandDump(target, options.positional());
  if (name == "watch") {
    double seconds = 0;
    if (!options.real("--seconds", 0.0, 86400.0, 0.0, &seconds, &error)) {
      return usageError(name, error);
    }
    return commandWatch(target, seconds);
  }

  DenseShape shape = defaults;
  double tolerance = 0;
  if (!readDenseShape(options, &shape, &error) ||
      !options.real("--tolerance", 0.0, 1e6, 1e-4, &tolerance, &error)) {
    return usageError(name, error);
  }
  if (name == "run") return commandRun(target, shape, tolerance);
  int64_t iterations = 0;
  int64_t warmup = 0;
  if (!options.integer("--iterations", 1, 100000000, 1000, &iterations, &error) ||
      !options.integer("--warmup", 0, 1000000, 10, &warmup, &error)) {
    return usageError(name, error);
  }
  return commandBench(target, shape, iterations, warmup, tolerance);
}
