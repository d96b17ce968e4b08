// aiservice-client: talks to an IAiService from the command line.
//
//   info    the service's version text, interface version and hash
//   run     loads a generated model, runs it and checks every output against the local result
//   bench   times many runs and prints latency percentiles
//   watch   registers a listener and prints the service's messages
//   dump    prints the service's state
//   describe  the interface: methods, transaction codes, arguments, record fields (describe.h)
//   call    calls any method by name, its arguments and reply as JSON (call.h)
//
// Data goes to stdout (with --json, one JSON document); messages and progress go to stderr, in the
// log-line shape. Exit statuses are listed in kExitStatusHelp.
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "client_support.h"
#include "dense_protocol.h"
#include "describe.h"
#include "json.h"
#include "log_line.h"
#include "supervisor.h"

#ifndef AISERVICE_EXAMPLES_VERSION
#define AISERVICE_EXAMPLES_VERSION "0.0.0"
#endif

namespace {

using namespace aiservice_client;
using aidl_ai::IAiService;
using Clock = std::chrono::steady_clock;

const char kExitStatusHelp[] =
    "Environment: BINDER_HOST_DIR, the registry directory to search; BINDER_HOST_LOG, the\n"
    "platform's message level (error, warn, info, debug).\n"
    "Exit status: 0 success; 1 refused call or wrong result; 2 bad command line or instance\n"
    "name; 3 service not found; 4 service died or transport failure; 5 registry directory\n"
    "unusable; 124 --timeout passed; 130 interrupted (SIGINT; 143 for SIGTERM).\n";

// What the command line gave, for every command.
struct Settings {
  Target target;
  double timeoutSeconds = 0;
  bool json = false;
  bool verbose = false;
  // The model of the command: run's and bench's own defaults, then the one parsed.
  DenseShape runShape;
  DenseShape benchShape{64, 64, 2, true, 1};
  DenseShape shape;
  std::string activation = "relu";
  double tolerance = 1e-4;
  int64_t iterations = 1000;
  int64_t warmup = 10;
  double watchSeconds = 0;  // 0: until interrupted
  std::vector<std::string> dumpArgs;
  CallRequest call;
};

// The result of a command: its exit status, and its JSON document when --json is given.
struct Outcome {
  int status = kExitOk;
  Json document = Json::object();
};

// ---- command line -------------------------------------------------------------------------------

const CLI::Validator kInstanceName([](std::string& instance) { return checkInstance(instance); },
                                   "NAME");

// A number in [low, high], said in the help and in the error as such.
CLI::Validator numberIn(double low, double high) {
  char range[64];
  snprintf(range, sizeof(range), "NUMBER in [%g, %g]", low, high);
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !(value >= low && value <= high)) {
          char reason[160];
          snprintf(reason, sizeof(reason), "must be a number from %g to %g, not '%s'", low, high,
                   text.c_str());
          return reason;
        }
        return std::string();
      },
      range);
}

// Seconds, more than 0 and at most `most`.
CLI::Validator positiveSeconds(double most, const std::string& otherwise) {
  char range[64];
  snprintf(range, sizeof(range), "SECONDS in (0, %g]", most);
  return CLI::Validator(
      [most, otherwise](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !(value > 0 && value <= most)) {
          char reason[160];
          snprintf(reason, sizeof(reason), "must be more than 0 and at most %g, not '%s'", most,
                   text.c_str());
          return reason + otherwise;
        }
        return std::string();
      },
      range);
}

// The options every command takes; `details` opens the command's help footer.
void addCommon(CLI::App* command, Settings* settings, bool json, const std::string& details) {
  command
      ->add_option(
          "--instance", settings->target.instance,
          "the service instance: " + std::string(aiservice_example::kServiceInterface) + "/NAME")
      ->check(kInstanceName)
      ->capture_default_str();
  command
      ->add_option("--wait", settings->target.waitSeconds,
                   "seconds to wait for the service to appear in the registry")
      ->check(numberIn(0.0, 3600.0))
      ->capture_default_str();
  command
      ->add_option("--client-id", settings->target.clientId,
                   "the client id used in calls (default: this process's id, so that no two "
                   "clients share listeners or limits unless asked to)")
      ->check(CLI::Range(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  command
      ->add_option("--timeout", settings->timeoutSeconds,
                   "a deadline in seconds for the whole command; past it the client exits with "
                   "status 124 (calls themselves have no timeout; default: none)")
      ->check(positiveSeconds(604800.0, " (leave it out for no deadline)"));
  command->add_flag("--verbose", settings->verbose,
                    "print every record sent and received, as text, on stderr (debug lines)");
  if (json) {
    command->add_flag(
        "--json", settings->json,
        "print one JSON document on stdout instead of text (messages stay on stderr)");
  }
  command->footer(details + "\n\n" + kExitStatusHelp);
}

void addModel(CLI::App* command, DenseShape* shape, Settings* settings) {
  command->add_option("--inputs", shape->inputs, "the length of each input tensor")
      ->check(CLI::Range(1, aiservice_example::kMaxDimension))
      ->capture_default_str();
  command->add_option("--outputs", shape->outputs, "the length of each output tensor")
      ->check(CLI::Range(1, aiservice_example::kMaxDimension))
      ->capture_default_str();
  command->add_option("--batch", shape->batch, "input tensors per run, each with its output")
      ->check(CLI::Range(1, aiservice_example::kMaxBatch))
      ->capture_default_str();
  command->add_option("--activation", settings->activation, "the activation of the layer")
      ->check(CLI::IsMember({"relu", "none"}))
      ->capture_default_str();
  command->add_option("--seed", shape->seed, "the seed of the generated weights and inputs")
      ->capture_default_str();
  command
      ->add_option("--tolerance", settings->tolerance,
                   "outputs must be within T + T * |expected| of the local result")
      ->check(numberIn(0.0, 1e6))
      ->capture_default_str();
}

CLI::App* setupInfo(CLI::App* app, Settings* settings) {
  CLI::App* command =
      app->add_subcommand("info", "the service's version text, interface version and hash");
  addCommon(command, settings, /*json=*/true,
            "Prints the service's version text, its interface version and hash, and whether\n"
            "they match this client's (status 1 when the hash differs).");
  return command;
}

CLI::App* setupRun(CLI::App* app, Settings* settings) {
  CLI::App* command =
      app->add_subcommand("run", "load a generated model, run it, check every output locally");
  addModel(command, &settings->runShape, settings);
  addCommon(command, settings, /*json=*/true,
            "Creates a handle, loads a dense model generated from the seed (y = act(W x + b)),\n"
            "runs it on a batch of generated inputs and compares every output with the same\n"
            "computation done here. Exits with status 1 when any value differs.");
  return command;
}

CLI::App* setupBench(CLI::App* app, Settings* settings) {
  CLI::App* command =
      app->add_subcommand("bench", "time many runs: latency p50/p90/p99/max, throughput");
  command->add_option("--iterations", settings->iterations, "the number of timed runs")
      ->check(CLI::Range(int64_t{1}, int64_t{100000000}))
      ->capture_default_str();
  command->add_option("--warmup", settings->warmup, "untimed runs before the timed ones")
      ->check(CLI::Range(int64_t{0}, int64_t{1000000}))
      ->capture_default_str();
  addModel(command, &settings->benchShape, settings);
  addCommon(command, settings, /*json=*/true,
            "Loads a generated model as run does, checks the first run's outputs, then times\n"
            "the runs after the untimed warm-up and prints the latency percentiles.\n"
            "Progress goes to stderr: a line redrawn on a terminal, else a message every 2 s.\n"
            "Ctrl-C (or SIGTERM) stops it: the figures of the runs done so far are printed,\n"
            "the service's resources released, and the status is 130 (143 for SIGTERM); a\n"
            "second Ctrl-C exits at once.");
  return command;
}

CLI::App* setupWatch(CLI::App* app, Settings* settings) {
  CLI::App* command =
      app->add_subcommand("watch", "register a listener and print the service's messages");
  command
      ->add_option("--seconds", settings->watchSeconds,
                   "how long to watch (default: until interrupted)")
      ->check(positiveSeconds(86400.0, " (leave it out to watch until interrupted)"));
  addCommon(command, settings, /*json=*/false,
            "Registers a listener for the client id and prints each message the service sends\n"
            "(models loaded, runs, unloads), after its UTC time, on stdout. Runs until Ctrl-C or\n"
            "SIGTERM (status 0), for --seconds, or until the service goes: status 0 when it\n"
            "stopped in order (it withdrew its name and said \"service stopping\"), 4 when it\n"
            "died. Another client's runs reach the watch only when they use its client id\n"
            "(give the same --client-id to both).");
  return command;
}

CLI::App* setupDump(CLI::App* app, Settings* settings) {
  CLI::App* command = app->add_subcommand("dump", "print the service's state");
  command->add_option("args", settings->dumpArgs, "arguments for the service's dump (after --)");
  addCommon(command, settings, /*json=*/true,
            "Prints the service's state: its handles, buffers, listeners and counters. ARGS\n"
            "are passed to the service's dump.");
  return command;
}

// ---- info ---------------------------------------------------------------------------------------

void commandInfo(const Settings& settings, Outcome* outcome) {
  const Target& target = settings.target;
  Json& out = outcome->document;
  out["service"] = target.name();
  out["registry"] = registryDirectory();
  Connection connection;
  if ((outcome->status = connect(target, &connection)) != kExitOk) return;
  std::string versionText;
  int32_t interfaceVersion = 0;
  std::string interfaceHash;
  ndk::ScopedAStatus status = connection.service->getVersion(&versionText);
  if (!status.isOk()) {
    outcome->status = reportFailure("getVersion", status);
    return;
  }
  status = connection.service->getInterfaceVersion(&interfaceVersion);
  if (!status.isOk()) {
    outcome->status = reportFailure("getInterfaceVersion", status);
    return;
  }
  status = connection.service->getInterfaceHash(&interfaceHash);
  if (!status.isOk()) {
    outcome->status = reportFailure("getInterfaceHash", status);
    return;
  }
  const bool sameHash = interfaceHash == IAiService::hash;
  out["remote"] = connection.service->isRemote();
  out["version"] = versionText;
  out["interfaceVersion"] = interfaceVersion;
  out["interfaceHash"] = interfaceHash;
  out["clientInterfaceVersion"] = static_cast<int>(IAiService::version);
  out["clientInterfaceHash"] = IAiService::hash;
  out["sameHash"] = sameHash;
  if (!settings.json) {
    printf("service:            %s (%s)\n", target.name().c_str(),
           connection.service->isRemote() ? "remote" : "local");
    printf("registry:           %s\n", registryDirectory().c_str());
    printf("version:            %s\n", versionText.c_str());
    printf("interface version:  %d (this client: %d)\n", static_cast<int>(interfaceVersion),
           static_cast<int>(IAiService::version));
    printf("interface hash:     %s (this client: %s)\n", interfaceHash.c_str(),
           sameHash ? "same" : IAiService::hash.c_str());
  }
  if (!sameHash) {
    error("the service's interface hash differs from this client's");
    outcome->status = kExitFailed;
  }
}

// ---- run ----------------------------------------------------------------------------------------

Json modelJson(const DenseShape& shape) {
  Json model = Json::object();
  model["inputs"] = shape.inputs;
  model["outputs"] = shape.outputs;
  model["batch"] = shape.batch;
  model["activation"] = shape.relu ? "relu" : "none";
  model["seed"] = shape.seed;
  model["format"] = aiservice_example::kModelFormatVersion;
  return model;
}

Json verificationJson(const Verification& verification, double tolerance) {
  Json out = Json::object();
  out["values"] = static_cast<uint64_t>(verification.values);
  out["mismatches"] = static_cast<uint64_t>(verification.mismatches);
  out["maxError"] = verification.maxError;
  out["tolerance"] = tolerance;
  Json preview = Json::array();
  for (const auto& tensor : verification.preview) {
    Json values = Json::array();
    for (float v : tensor) values.push(static_cast<double>(v));
    preview.push(std::move(values));
  }
  out["firstOutputs"] = std::move(preview);
  Json mismatches = Json::array();
  for (const auto& m : verification.firstMismatches) {
    Json entry = Json::object();
    entry["tensor"] = static_cast<uint64_t>(m.tensor);
    entry["index"] = static_cast<uint64_t>(m.index);
    entry["service"] = m.got;
    entry["expected"] = m.expected;
    mismatches.push(std::move(entry));
  }
  out["firstMismatches"] = std::move(mismatches);
  return out;
}

void printVerification(const Verification& verification, double tolerance, bool printOutputs) {
  if (printOutputs) {
    for (size_t k = 0; k < verification.preview.size(); ++k) {
      printf("output %zu:", k);
      for (float v : verification.preview[k]) printf(" %.6f", static_cast<double>(v));
      printf("%s\n", verification.values / std::max<size_t>(1, verification.preview.size()) >
                             verification.preview[k].size()
                         ? " ..."
                         : "");
    }
  }
  for (const auto& m : verification.firstMismatches) {
    printf("MISMATCH output %zu[%zu]: service %.9g, expected %.9g\n", m.tensor, m.index, m.got,
           m.expected);
  }
  if (printOutputs && verification.mismatches == 0) {
    printf(
        "verified: %zu of %zu output values match the local computation (max error %.3g, "
        "tolerance %g)\n",
        verification.values, verification.values, verification.maxError, tolerance);
  }
}

void commandRun(const Settings& settings, Outcome* outcome) {
  const DenseShape& shape = settings.shape;
  Json& out = outcome->document;
  out["service"] = settings.target.name();
  out["model"] = modelJson(shape);
  Connection connection;
  if ((outcome->status = connect(settings.target, &connection)) != kExitOk) return;
  DenseSession session(connection, settings.target.clientId, shape);
  if ((outcome->status = session.prepare("aiservice-client run")) != kExitOk) return;
  out["handle"] = session.handle();
  if (!settings.json) {
    printf("model: %d inputs -> %d outputs, %s, seed %" PRIu64 " (format %d), handle %" PRId64 "\n",
           shape.inputs, shape.outputs, shape.relu ? "relu" : "no activation", shape.seed,
           aiservice_example::kModelFormatVersion, session.handle());
  }
  session.poisonOutputs();
  const auto start = Clock::now();
  if ((outcome->status = session.run("run")) != kExitOk) return;
  const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out["runMs"] = millis;
  if (!settings.json) {
    printf("run: %d input and %d output tensors in %.3f ms\n", shape.batch, shape.batch, millis);
  }
  Verification verification;
  const int verified = session.verify(settings.tolerance, &verification);
  out["verification"] = verificationJson(verification, settings.tolerance);
  if (!settings.json) printVerification(verification, settings.tolerance, /*printOutputs=*/true);
  if ((outcome->status = verified) != kExitOk) return;
  outcome->status = session.finish();
}

// ---- bench --------------------------------------------------------------------------------------

// Progress on stderr: on a terminal one line redrawn in place (and cleared at the end, or before
// any message); elsewhere a message every kEverySeconds, so that a piped or logged bench shows it
// is moving.
class Progress {
 public:
  static constexpr double kEverySeconds = 2.0;
  static constexpr double kRedrawSeconds = 0.25;

  Progress(int64_t total, bool terminal)
      : total_(total), terminal_(terminal), start_(Clock::now()), last_(start_) {}
  ~Progress() { clear(); }

  void update(int64_t done) {
    // The clock is read every 64 runs only: the loop is timed.
    if ((done & 63) != 0 && done != total_) return;
    const Clock::time_point now = Clock::now();
    const double since = std::chrono::duration<double>(now - last_).count();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const int percent = static_cast<int>(done * 100 / total_);
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    if (terminal_) {
      // Drawn again when a message cleared it, when the percentage moved, and a few times a second.
      if (progressShown() && percent == percent_ && since < kRedrawSeconds) return;
      last_ = now;
      percent_ = percent;
      const int width = 30;
      const int filled = percent * width / 100;
      char line[200];
      const int length = snprintf(
          line, sizeof(line), "\r\033[K[%.*s%*s] %3d%% %" PRId64 "/%" PRId64 " runs, %.0f runs/s",
          filled, "##############################", width - filled, "", percent, done, total_,
          rate);
      aiservice_example::writeAll(STDERR_FILENO, std::string(line, static_cast<size_t>(length)));
      setProgressShown(true);
      return;
    }
    if (since < kEverySeconds) return;
    last_ = now;
    info(format("bench: %" PRId64 " of %" PRId64 " runs (%d%%) in %.1f s, %.0f runs/s", done,
                total_, percent, seconds, rate));
  }

  void clear() {
    if (terminal_ && progressShown()) {
      setProgressShown(false);
      aiservice_example::writeAll(STDERR_FILENO, "\r\033[K");
    }
  }

 private:
  const int64_t total_;
  const bool terminal_;
  const Clock::time_point start_;
  Clock::time_point last_;
  int percent_ = -1;
};

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank: the smallest value with at least p percent of the samples at or below it.
  const size_t rank =
      static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The figures of the runs timed so far, as text on stdout or into the JSON document.
void reportBench(const Settings& settings, const std::vector<double>& micros, double seconds,
                 Json* out) {
  const DenseShape& shape = settings.shape;
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const double runs = static_cast<double>(sorted.size());
  (*out)["completed"] = static_cast<uint64_t>(sorted.size());
  (*out)["seconds"] = seconds;
  if (sorted.empty()) {
    (*out)["latencyUs"] = Json();
    if (!settings.json) printf("no timed runs were completed\n");
    return;
  }
  double sum = 0.0;
  for (double v : sorted) sum += v;
  Json latency = Json::object();
  latency["min"] = sorted.front();
  latency["p50"] = percentile(sorted, 50);
  latency["p90"] = percentile(sorted, 90);
  latency["p99"] = percentile(sorted, 99);
  latency["max"] = sorted.back();
  latency["mean"] = sum / runs;
  (*out)["latencyUs"] = std::move(latency);
  const double perSecond = seconds > 0 ? runs / seconds : 0.0;
  (*out)["runsPerSecond"] = perSecond;
  (*out)["tensorsPerSecond"] = perSecond * shape.batch;
  if (!settings.json) {
    printf("latency (us): min %.1f  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  mean %.1f\n",
           sorted.front(), percentile(sorted, 50), percentile(sorted, 90), percentile(sorted, 99),
           sorted.back(), sum / runs);
    printf("throughput: %.0f runs/s (%.0f tensors/s)\n", perSecond, perSecond * shape.batch);
  }
}

void commandBench(const Settings& settings, const Supervisor& supervisor, Outcome* outcome) {
  const DenseShape& shape = settings.shape;
  Json& out = outcome->document;
  out["service"] = settings.target.name();
  out["model"] = modelJson(shape);
  out["iterations"] = settings.iterations;
  out["warmup"] = settings.warmup;
  out["interrupted"] = false;
  Connection connection;
  if ((outcome->status = connect(settings.target, &connection)) != kExitOk) return;
  DenseSession session(connection, settings.target.clientId, shape);
  if ((outcome->status = session.prepare("aiservice-client bench")) != kExitOk) return;

  // The first run is checked, so that the figures are those of a service that computes right.
  session.poisonOutputs();
  if ((outcome->status = session.run("run (checked)")) != kExitOk) return;
  Verification verification;
  outcome->status = session.verify(settings.tolerance, &verification);
  out["verification"] = verificationJson(verification, settings.tolerance);
  if (outcome->status != kExitOk) {
    if (!settings.json) printVerification(verification, settings.tolerance, false);
    return;
  }
  for (int64_t i = 0; i < settings.warmup && !supervisor.stopRequested(); ++i) {
    outcome->status = session.run("run (warm-up " + std::to_string(i + 1) + ")");
    if (outcome->status != kExitOk) return;
  }
  if (!settings.json) {
    printf("bench: %" PRId64 " runs of a %d->%d %s model, batch %d, after %" PRId64
           " warm-up runs (first output verified)\n",
           settings.iterations, shape.inputs, shape.outputs, shape.relu ? "relu" : "linear",
           shape.batch, settings.warmup);
    fflush(stdout);
  }

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(std::min<int64_t>(settings.iterations, 1 << 20)));
  const auto benchStart = Clock::now();
  {
    Progress progress(settings.iterations, isatty(STDERR_FILENO) == 1);
    for (int64_t i = 0; i < settings.iterations && !supervisor.stopRequested(); ++i) {
      const auto start = Clock::now();
      const int rc = session.run("run (call " + std::to_string(i + 1) + " of " +
                                 std::to_string(settings.iterations) + ")");
      if (rc != kExitOk) {
        progress.clear();
        outcome->status = rc;
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      progress.update(i + 1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - benchStart).count();
  if (supervisor.stopRequested()) {
    const int signal = supervisor.stopSignal();
    out["interrupted"] = true;
    warn(format("bench: interrupted by %s after %zu of %" PRId64
                " timed runs; the figures below are of those runs",
                signal == SIGINT ? "SIGINT" : "SIGTERM", micros.size(), settings.iterations));
    if (!settings.json) {
      printf("bench: interrupted after %zu of %" PRId64 " runs\n", micros.size(),
             settings.iterations);
    }
    reportBench(settings, micros, seconds, &out);
    // The service's resources are released before exiting, within the supervisor's grace time.
    (void)session.finish();
    outcome->status = 128 + signal;
    return;
  }
  reportBench(settings, micros, seconds, &out);
  outcome->status = session.finish();
}

// ---- watch --------------------------------------------------------------------------------------

// Written by the death recipient, on a platform thread, when the service dies, and by the
// listener when the service says it stops.
int gWakePipe[2] = {-1, -1};
constexpr const char* kStoppingMessage = "service stopping";

void onServiceDied(void* /*cookie*/) {
  const char byte = 'd';
  (void)!::write(gWakePipe[1], &byte, 1);
}

class PrintingListener : public aidl_ai::BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    // Control characters from the service are not passed to the terminal.
    std::string shown = message;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    const std::string line = aiservice_example::utcStamp() + " " + shown + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    ++count_;
    if (message == kStoppingMessage) {
      stopping_ = true;
      const char byte = 's';
      (void)!::write(gWakePipe[1], &byte, 1);
    }
    return ndk::ScopedAStatus::ok();
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  uint64_t count_ = 0;
  bool stopping_ = false;
};

// Waits up to `milliseconds` for the wake pipe; drains it.
void awaitWake(int milliseconds) {
  pollfd wake{gWakePipe[0], POLLIN, 0};
  if (poll(&wake, 1, milliseconds) > 0) {
    char bytes[16];
    while (read(gWakePipe[0], bytes, sizeof(bytes)) > 0) {
    }
  }
}

int commandWatch(const Settings& settings, const Supervisor& supervisor) {
  const Target& target = settings.target;
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error(std::string("pipe: ") + strerror(errno));
    return kExitFailed;
  }
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  // Messages arrive on binder threads.
  ABinderProcess_startThreadPool();
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onServiceDied));
  if (AIBinder_linkToDeath(connection.binder.get(), recipient.get(), nullptr) != STATUS_OK) {
    error("the service died before watching began");
    return kExitServiceDied;
  }
  auto listener = ndk::SharedRefBase::make<PrintingListener>();
  ndk::ScopedAStatus status = connection.service->registerListener(target.clientId, listener);
  if (!status.isOk()) return reportFailure("registerListener", status);
  if (settings.watchSeconds > 0) {
    info(format("watching messages for client %d of %s for %g s", static_cast<int>(target.clientId),
                target.name().c_str(), settings.watchSeconds));
  } else {
    info(format("watching messages for client %d of %s until interrupted (Ctrl-C)",
                static_cast<int>(target.clientId), target.name().c_str()));
  }

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings.watchSeconds));
  bool serviceGone = false;
  for (;;) {
    int timeoutMs = -1;
    if (settings.watchSeconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    pollfd wake[2] = {{supervisor.stopFd(), POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    const int ready = poll(wake, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      error(std::string("poll: ") + strerror(errno));
      return kExitFailed;
    }
    if (wake[1].revents != 0) {
      awaitWake(0);
      // The listener saw "service stopping": the end of the session follows.
      if (!AIBinder_isAlive(connection.binder.get())) {
        serviceGone = true;
        break;
      }
      continue;
    }
    if (wake[0].revents != 0) break;
  }
  if (serviceGone || !AIBinder_isAlive(connection.binder.get())) {
    // A service that stopped in order withdrew its name before it told its listeners and ended;
    // one that died left its socket behind. Its last message may still be on a binder thread.
    const bool withdrawn = !socketStillRegistered(target);
    if (withdrawn || listener->stopping()) {
      for (int i = 0; i < 20 && !listener->stopping(); ++i) awaitWake(50);
      info(format("the service stopped (%s); %" PRIu64 " messages received",
                  listener->stopping() ? "it said it was stopping and withdrew its name"
                                       : "it withdrew its name",
                  listener->count()));
      return kExitOk;
    }
    error(
        format("the service died while watching (its socket is still in the registry, and it "
               "did not say it was stopping); %" PRIu64 " messages received",
               listener->count()));
    return kExitServiceDied;
  }
  status = connection.service->unregisterListener(target.clientId);
  if (!status.isOk()) return reportFailure("unregisterListener", status);
  info(format("stopped watching: %" PRIu64 " messages", listener->count()));
  return kExitOk;
}

// ---- dump ---------------------------------------------------------------------------------------

// The most of a service's dump that --json keeps; the rest is cut (and said so).
constexpr size_t kMaxDumpBytes = 16u << 20;

void commandDump(const Settings& settings, Outcome* outcome) {
  Json& out = outcome->document;
  out["service"] = settings.target.name();
  Connection connection;
  if ((outcome->status = connect(settings.target, &connection)) != kExitOk) return;
  std::vector<const char*> argv;
  for (const std::string& arg : settings.dumpArgs) argv.push_back(arg.c_str());
  // For --json the service writes into a memory file, read back once it is done; otherwise
  // straight to stdout.
  ndk::ScopedFileDescriptor capture;
  if (settings.json) {
    capture.set(memfd_create("aiservice-client-dump", MFD_CLOEXEC));
    if (capture.get() < 0) {
      error(std::string("memfd_create: ") + strerror(errno));
      outcome->status = kExitFailed;
      return;
    }
  }
  fflush(stdout);
  const binder_status_t status = connection.service->dump(
      settings.json ? capture.get() : STDOUT_FILENO, argv.empty() ? nullptr : argv.data(),
      static_cast<uint32_t>(argv.size()));
  if (status != STATUS_OK) {
    outcome->status = reportFailure("dump", ndk::ScopedAStatus::fromStatus(status));
    return;
  }
  if (settings.json) {
    std::string text;
    bool cut = false;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = pread(capture.get(), chunk, sizeof(chunk), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      const size_t keep = std::min(static_cast<size_t>(n), kMaxDumpBytes - text.size());
      text.append(chunk, keep);
      if (keep < static_cast<size_t>(n)) {
        cut = true;
        break;
      }
    }
    if (cut) warn(format("the dump is longer than %zu bytes; the rest is left out", kMaxDumpBytes));
    out["text"] = text;
    out["truncated"] = cut;
  }
  outcome->status = kExitOk;
}

// `command` is "" before a command is known.
int usageError(const std::string& command, const std::string& message) {
  const std::string full = std::string(kProgram) + (command.empty() ? "" : " ") + command;
  error((command.empty() ? "" : command + ": ") + message + "; see '" + full + " --help'");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A service that goes away must show up as a failed call, not kill the client.
  signal(SIGPIPE, SIG_IGN);
  // Whole lines reach a pipe even when the process ends early (the deadline, a second Ctrl-C).
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Settings settings;
  settings.target.clientId = static_cast<int32_t>(getpid());
  CLI::App app(
      "Talks to an IAiService from the command line: a generated dense model run and "
      "checked, timed, the service's messages and its state.",
      kProgram);
  app.set_version_flag("--version", std::string(kProgram) + " " + AISERVICE_EXAMPLES_VERSION +
                                        " (interface " + IAiService::descriptor + " version " +
                                        std::to_string(IAiService::version) + ", hash " +
                                        IAiService::hash + ")");
  app.require_subcommand(1);
  app.footer(std::string("'") + kProgram + " COMMAND --help' describes a command.\n\n" +
             kExitStatusHelp);
  CLI::App* info = setupInfo(&app, &settings);
  CLI::App* run = setupRun(&app, &settings);
  CLI::App* bench = setupBench(&app, &settings);
  CLI::App* watch = setupWatch(&app, &settings);
  CLI::App* dump = setupDump(&app, &settings);
  CLI::App* describe = setupDescribe(&app, &settings.json);
  CLI::App* call = setupCall(&app, &settings.call);
  addCommon(call, &settings, /*json=*/false, kCallHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: stdout, status 0
    if (app.get_subcommands().empty()) {
      // The first word that is not an option would have been the command.
      for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word[0] != '-') return usageError("", "unknown command '" + word + "'");
        if (word != "--") return usageError("", "unknown option '" + word + "'");
      }
      if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        return usageError("",
                          "a command is needed: info, run, bench, watch, dump, describe or call");
      }
      return usageError("", e.what());
    }
    const CLI::App* command = app.get_subcommands().front();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !command->remaining().empty()) {
      // The first word that the command does not take, as it was given.
      const std::string word = command->remaining().front();
      return usageError(
          command->get_name(),
          (word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") +
              word + "'");
    }
    return usageError(command->get_name(), e.what());
  }
  CLI::App* command = app.get_subcommands().front();
  const std::string name = command->get_name();

  setVerbose(settings.verbose);
  settings.shape = command == bench ? settings.benchShape : settings.runShape;
  settings.shape.relu = settings.activation == "relu";
  if (command == run || command == bench) {
    if (std::string problem = checkDenseShape(settings.shape); !problem.empty()) {
      return usageError(name, problem);
    }
  }
  if (command == watch && settings.timeoutSeconds > 0 && settings.watchSeconds > 0 &&
      settings.timeoutSeconds <= settings.watchSeconds) {
    return usageError(name, "--timeout must be longer than --seconds (it bounds the whole watch)");
  }
  if (command == call) {
    settings.json = true;  // the reply is always a JSON document
    std::string bad;
    if (prepareCall(&settings.call, &bad) != kExitOk) return usageError(name, bad);
  }

  // Before any platform thread exists: every thread inherits the mask, and the supervisor reads
  // the signals.
  std::string problem;
  Supervisor supervisor;
  const Supervisor::OnSignal onSignal = command == bench || command == watch
                                            ? Supervisor::OnSignal::kRequestStop
                                            : Supervisor::OnSignal::kExit;
  if (!Supervisor::blockSignals(&problem) ||
      !supervisor.start(name, settings.timeoutSeconds, onSignal, settings.json, &problem)) {
    error(problem);
    return kExitFailed;
  }

  if (command == watch) {
    const int status = commandWatch(settings, supervisor);
    supervisor.finish();
    return status;
  }
  Outcome outcome;
  outcome.document["command"] = name;
  if (command == info) {
    commandInfo(settings, &outcome);
  } else if (command == run) {
    commandRun(settings, &outcome);
  } else if (command == bench) {
    commandBench(settings, supervisor, &outcome);
  } else if (command == dump) {
    commandDump(settings, &outcome);
  } else if (command == describe) {
    outcome.status = commandDescribe(settings.json, &outcome.document);
  } else if (command == call) {
    outcome.status = commandCall(settings.target, &settings.call, &outcome.document);
  }
  if (settings.json) {
    if (!supervisor.beginOutput()) {
      // The supervisor is ending the process with its own document.
      for (;;) pause();
    }
    outcome.document["ok"] = outcome.status == kExitOk;
    outcome.document["exitStatus"] = outcome.status;
    if (outcome.status != kExitOk) {
      const std::string first = firstError();
      outcome.document["error"] = first.empty() ? Json() : Json(first);
    }
    const std::string text = outcome.document.dump() + "\n";
    fputs(text.c_str(), stdout);
  }
  fflush(stdout);
  supervisor.finish();
  return outcome.status;
}
