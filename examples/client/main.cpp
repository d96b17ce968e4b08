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
// Data goes to stdout (with --json, one JSON document; for watch, and bench --progress, one JSON
// object per line); messages and progress go to stderr, in the log-line shape, at the level of
// BINDER_HOST_LOG. A bad command line is said in two lines (program_cli.h). Exit statuses are
// listed in kExitStatusHelp.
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
#include "program_cli.h"
#include "supervisor.h"

#ifndef AISERVICE_EXAMPLES_VERSION
// The fallback when the build defines no version; main puts it into the version text it gives to
// CommandLine.
#define AISERVICE_EXAMPLES_VERSION "0.0.0"
#endif

namespace {

using namespace aiservice_client;
using aidl_ai::IAiService;
using Clock = std::chrono::steady_clock;

// Closes the top-level help and, through addCommon, the help of the commands set up with it. A new
// exit status or environment variable has to be described here.
const char kExitStatusHelp[] =
    "Environment: BINDER_HOST_DIR, the registry directory to search; BINDER_HOST_LOG, the level\n"
    "of the messages on stderr (error, warn, info, debug; default: info for this program's,\n"
    "warn for the platform's).\n"
    "Exit status: 0 success; 1 refused call or wrong result; 2 bad command line or instance\n"
    "name; 3 service not found; 4 service died or transport failure; 5 registry directory\n"
    "unusable; 124 --timeout passed; 130 interrupted (SIGINT; 143 for SIGTERM).";

// What the command line gave, for every command.
struct Settings {
  Target target;
  // 0 means no deadline. The option refuses a typed 0, so the two cannot be confused.
  double timeoutSeconds = 0;
  bool json = false;
  bool verbose = false;
  // The model of the command: run's and bench's own defaults, then the one parsed.
  DenseShape runShape;
  // Apart from runShape because options write straight through pointers: run and bench need
  // targets of their own to keep different defaults.
  DenseShape benchShape{64, 64, 2, true, 1};
  // Filled by main after parsing, from runShape or benchShape. The commands read this one, so
  // nothing should use it before that copy.
  DenseShape shape;
  // Kept as text for the option's choice list; main turns it into shape.relu.
  std::string activation = "relu";
  double tolerance = 1e-4;
  int64_t iterations = 1000;
  // Whether --iterations was typed. The value alone cannot tell, since a typed 1000 equals the
  // default, and commandBench drops the limit only when --duration comes without it.
  bool iterationsGiven = false;
  int64_t warmup = 10;
  double durationSeconds = 0;  // bench: 0, no time box
  bool progress = false;       // bench --json: progress objects before the result
  double watchSeconds = 0;     // 0: until interrupted
  std::vector<std::string> dumpArgs;
  CallRequest call;
};

// The result of a command: its exit status, and its JSON document when --json is given.
struct Outcome {
  int status = kExitOk;
  // Filled while the command runs, so a command that fails halfway still prints the members it had
  // gathered, followed by the status and the error that main adds.
  Json document = Json::object();
};

// ---- command line -------------------------------------------------------------------------------

using aiservice_example::addChoice;
using aiservice_example::addNumber;
using aiservice_example::addReal;
using aiservice_example::addSeconds;
using aiservice_example::addText;
using aiservice_example::CommandLine;
using aiservice_example::HelpText;

// The options every command takes; `help` is the command's help footer (the exit statuses are
// added).
void addCommon(CLI::App* command, Settings* settings, bool json, HelpText help) {
  addText(command, "--instance", &settings->target.instance,
          "the service instance: " + std::string(aiservice_example::kServiceInterface) + "/NAME",
          "NAME", aiservice_example::Shown(), checkInstance);
  // A wait of 0 is a real choice here, unlike in the other time options, where 0 is kept for "not
  // set" and so cannot be typed.
  addSeconds(command, "--wait", &settings->target.waitSeconds,
             "how long to wait for the service to appear in the registry", 3600.0,
             /*zeroAllowed=*/true);
  // The whole int32 range is accepted, negative ids included. The default is described in words
  // because main stores the process id in the settings before the options are declared.
  addNumber(command, "--client-id", &settings->target.clientId,
            "the client id used in calls; two clients share listeners and limits only when they "
            "use the same one",
            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
            "this process's id");
  addSeconds(command, "--timeout", &settings->timeoutSeconds,
             "a deadline for the whole command; past it the client stops and exits with status "
             "124 (calls themselves have no timeout)",
             604800.0, /*zeroAllowed=*/false, "none", "; leave it out for no deadline");
  command->add_flag("--verbose", settings->verbose,
                    "print every record sent and received, as text, on stderr (debug lines)");
  // call passes false: its reply is always JSON, so main sets settings.json for it and there is no
  // flag to offer.
  if (json) {
    command->add_flag("--json", settings->json,
                      "print JSON on stdout instead of text (messages stay on stderr)");
  }
  // Replaces whatever closing text the caller gave, which is why the setup functions leave theirs
  // empty.
  help.closing = kExitStatusHelp;
  CommandLine::setHelp(command, help);
}

// The sizes and the seed go into the given shape, but the activation and the tolerance go into the
// shared Settings. Run and bench can share those two because one command is chosen per process and
// their defaults are the same. The relu member of the shape is not bound here; main sets it.
void addModel(CLI::App* command, DenseShape* shape, Settings* settings) {
  addNumber(command, "--inputs", &shape->inputs, "the length of each input tensor", 1,
            aiservice_example::kMaxDimension);
  addNumber(command, "--outputs", &shape->outputs, "the length of each output tensor", 1,
            aiservice_example::kMaxDimension);
  addNumber(command, "--batch", &shape->batch, "input tensors per run, each with its output", 1,
            aiservice_example::kMaxBatch);
  addChoice(command, "--activation", &settings->activation, "the activation of the layer",
            {"relu", "none"});
  addNumber(command, "--seed", &shape->seed, "the seed of the generated weights and inputs",
            uint64_t{0}, std::numeric_limits<uint64_t>::max());
  // The allowance grows with the value: with T = 1e-4 and an expected output of 3, a difference of
  // up to 1e-4 + 1e-4 * 3 = 4e-4 is accepted. The constant part keeps outputs near 0 from needing
  // an exact match.
  addReal(command, "--tolerance", &settings->tolerance,
          "outputs must be within T + T * |expected| of the local result", 0.0, 1e6);
}

// Like the other setup functions, declares the options and returns the command; main compares that
// pointer with cli.command() to learn which one was chosen. The options keep pointers into
// settings, so settings must outlive the parse.
CLI::App* setupInfo(CommandLine* cli, Settings* settings) {
  CLI::App* command =
      cli->addCommand("info", "the service's version text, interface version and hash");
  addCommon(
      command, settings, /*json=*/true,
      {"Prints the service's version text, its interface version and hash, and whether\n"
       "they match this client's (status 1 when the hash differs).",
       {{"aiservice-client info", "the default instance"},
        {"aiservice-client info --instance lab --wait 10", "wait up to 10 s for .../lab to appear"},
        {"aiservice-client info --json", "the same as one JSON document"}},
       ""});
  return command;
}

CLI::App* setupRun(CommandLine* cli, Settings* settings) {
  CLI::App* command =
      cli->addCommand("run", "load a generated model, run it, check every output locally");
  addModel(command, &settings->runShape, settings);
  addCommon(command, settings, /*json=*/true,
            {"Creates a handle, loads a dense model generated from the seed (y = act(W x + b)),\n"
             "runs it on a batch of generated inputs and compares every output with the same\n"
             "computation done here. Exits with status 1 when any value differs.",
             {{"aiservice-client run", "16 inputs, 8 outputs, a batch of 2"},
              {"aiservice-client run --inputs 256 --outputs 64 --batch 8 --seed 7", ""},
              {"aiservice-client run --activation none --json", ""}},
             ""});
  return command;
}

CLI::App* setupBench(CommandLine* cli, Settings* settings) {
  CLI::App* command =
      cli->addCommand("bench", "time many runs: latency p50/p90/p99/max, throughput");
  // The default is spelled out in words because it depends on another option: without --duration
  // it is 1000, with it there is no limit. A typed number holds in both cases, and then whichever
  // limit comes first ends the bench.
  addNumber(command, "--iterations", &settings->iterations,
            "the number of timed runs (with --duration: at most this many)", int64_t{1},
            int64_t{100000000}, "1000, or no limit with --duration");
  addSeconds(command, "--duration", &settings->durationSeconds,
             "time the runs for this long instead of a number of them", 86400.0,
             /*zeroAllowed=*/false, "none");
  addNumber(command, "--warmup", &settings->warmup, "untimed runs before the timed ones",
            int64_t{0}, int64_t{1000000});
  // Accepted by the parser without --json as well; main refuses that combination afterwards.
  command->add_flag("--progress", settings->progress,
                    "with --json: a progress object every second on stdout before the result, "
                    "one JSON object per line");
  addModel(command, &settings->benchShape, settings);
  addCommon(command, settings, /*json=*/true,
            {"Loads a generated model as run does, checks the first run's outputs, then times\n"
             "the runs after the untimed warm-up and prints the latency percentiles.\n"
             "Progress goes to stderr: a line redrawn on a terminal, else a message every 2 s.\n"
             "Ctrl-C (or SIGTERM) and --timeout stop it: the figures of the runs done so far\n"
             "are printed, the service's resources released, and the status is 130 (143 for\n"
             "SIGTERM, 124 for --timeout); a second Ctrl-C exits at once.",
             {{"aiservice-client bench --iterations 10000", ""},
              {"aiservice-client bench --duration 5 --inputs 1024 --outputs 256",
               "as many runs as fit in 5 s"},
              {"aiservice-client bench --duration 30 --json --progress",
               "JSON lines: progress every second, then the result"}},
             ""});
  return command;
}

CLI::App* setupWatch(CommandLine* cli, Settings* settings) {
  CLI::App* command =
      cli->addCommand("watch", "register a listener and print the service's messages");
  // Zero is refused because watchSeconds == 0 is how commandWatch knows to run until interrupted.
  addSeconds(command, "--seconds", &settings->watchSeconds, "how long to watch", 86400.0,
             /*zeroAllowed=*/false, "until interrupted",
             "; leave it out to watch until interrupted");
  addCommon(command, settings, /*json=*/true,
            {"Registers a listener for the client id and prints each message the service sends\n"
             "(models loaded, runs, unloads), after its UTC time, on stdout. Runs until Ctrl-C or\n"
             "SIGTERM (status 0), for --seconds, or until the service goes: status 0 when it\n"
             "stopped in order (it withdrew its name and said \"service stopping\"), 4 when it\n"
             "died. Another client's runs reach the watch only when they use its client id\n"
             "(give the same --client-id to both). With --json, one JSON object per line:\n"
             "{\"type\":\"message\",\"time\":...,\"message\":...} for each message, then\n"
             "{\"type\":\"end\",...} saying why the watch ended.",
             {{"aiservice-client watch --client-id 42", "until Ctrl-C"},
              {"aiservice-client watch --client-id 42 --seconds 60 --json", ""}},
             ""});
  return command;
}

CLI::App* setupDump(CommandLine* cli, Settings* settings) {
  CLI::App* command = cli->addCommand("dump", "print the service's state");
  // A positional option bound to a vector, so it collects several words. They come after -- so
  // that words starting with a dash are not taken for the client's own options.
  addText(command, "ARGS", &settings->dumpArgs, "arguments for the service's dump (after --)",
          "TEXT");
  addCommon(command, settings, /*json=*/true,
            {"Prints the service's state: its handles, buffers, listeners and counters. ARGS\n"
             "are passed to the service's dump. With --json the dump's lines are an array.",
             {{"aiservice-client dump", ""}, {"aiservice-client dump --json", ""}},
             ""});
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
  // The hash identifies the interface definition itself, so it can differ even where the version
  // numbers are equal.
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
  // Checked last, after the figures are printed and stored: a mismatch still shows both hashes and
  // then gives status 1.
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

// Called whether or not the outputs matched; mismatches and firstMismatches carry the difference.
// The counts are cast to uint64_t to give Json one fixed type for size_t, and the float previews
// are widened to double without loss.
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

// With printOutputs false, as bench calls it, just the mismatches appear. The line saying that the
// outputs were verified needs both printOutputs and a mismatch count of 0.
void printVerification(const Verification& verification, double tolerance, bool printOutputs) {
  if (printOutputs) {
    for (size_t k = 0; k < verification.preview.size(); ++k) {
      printf("output %zu:", k);
      for (float v : verification.preview[k]) printf(" %.6f", static_cast<double>(v));
      // Dots mark a shortened preview: the total is divided by the number of previewed tensors and
      // compared with the values shown. For 512 values and 2 tensors that is 256 each, so a
      // preview of fewer than 256 values ends in dots.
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

// Connects, prepares the model, runs it once, checks the outputs and releases the session. Each
// step stores its status in the outcome and returns at the first failure, so later steps can rely
// on the earlier ones.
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
  // Done before the clock is read, so that its cost stays out of runMs.
  session.poisonOutputs();
  const auto start = Clock::now();
  if ((outcome->status = session.run("run")) != kExitOk) return;
  // The clock is read as soon as run returns; the verification below is not part of the time.
  const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out["runMs"] = millis;
  if (!settings.json) {
    printf("run: %d input and %d output tensors in %.3f ms\n", shape.batch, shape.batch, millis);
  }
  Verification verification;
  // Held in a local so that the details reach the document and stdout before a mismatch ends the
  // command.
  const int verified = session.verify(settings.tolerance, &verification);
  out["verification"] = verificationJson(verification, settings.tolerance);
  if (!settings.json) printVerification(verification, settings.tolerance, /*printOutputs=*/true);
  if ((outcome->status = verified) != kExitOk) return;
  // The result of finish is the command's status: outputs that match are not enough if the release
  // fails.
  outcome->status = session.finish();
}

// ---- bench --------------------------------------------------------------------------------------

// Progress of the timed runs: on a terminal one line redrawn in place on stderr (and cleared at
// the end, or before any message); elsewhere a message every kEverySeconds, so that a piped or
// logged bench shows it is moving; with --json --progress a JSON object on stdout every
// kJsonEverySeconds instead.
class Progress {
 public:
  enum class Mode { kTerminal, kLines, kJson };
  static constexpr double kEverySeconds = 2.0;
  static constexpr double kJsonEverySeconds = 1.0;
  static constexpr double kRedrawSeconds = 0.25;

  // `total`: the runs asked for (0: no number, only `seconds`); `seconds`: the time box (0: none).
  Progress(int64_t total, double seconds, Mode mode, Clock::time_point start)
      : total_(total), seconds_(seconds), mode_(mode), start_(start), last_(start) {}
  ~Progress() { clear(); }

  // Called after each timed run with the number done and the time that run ended. It decides by
  // itself whether anything is due, so the caller may call it as often as it likes.
  void update(int64_t done, Clock::time_point now) {
    const double since = std::chrono::duration<double>(now - last_).count();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    double fraction = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 0.0;
    // With both a run limit and a time box, the one nearer its end counts: 200 of 1000 runs after
    // 3 s of 5 s gives max(0.2, 0.6), so 60%.
    if (seconds_ > 0) fraction = std::max(fraction, elapsed / seconds_);
    // Capped because the last run may end after the time box, which would give more than 100% and
    // a negative padding width below.
    const int percent = static_cast<int>(std::min(1.0, fraction) * 100);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    if (mode_ == Mode::kTerminal) {
      // Drawn again when a message cleared it, when the percentage moved, and a few times a second.
      if (progressShown() && percent == percent_ && since < kRedrawSeconds) return;
      last_ = now;
      percent_ = percent;
      const int width = 30;
      // At 45% this is 45 * 30 / 100 = 13 marks, rounded down, and 17 spaces. The precision in
      // %.*s cuts the string of 30 marks, and %*s pads the rest so that the closing bracket stays
      // in place.
      const int filled = percent * width / 100;
      const std::string of = total_ > 0 ? format("/%" PRId64, total_) : std::string();
      // \r goes back to the first column and \033[K erases to the end of the line, so a shorter
      // line leaves no remains of a longer one.
      const std::string line = format("\r\033[K[%.*s%*s] %3d%% %" PRId64 "%s runs, %.0f runs/s",
                                      filled, "##############################", width - filled, "",
                                      percent, done, of.c_str(), rate);
      aiservice_example::writeAll(STDERR_FILENO, line);
      // This flag lives outside the class, where message output can see that a line must be
      // cleared first. Finding it down makes the next update draw again at once.
      setProgressShown(true);
      return;
    }
    // last_ begins as the start of the bench, so the first report comes after a full interval and
    // a short bench prints none.
    if (since < (mode_ == Mode::kJson ? kJsonEverySeconds : kEverySeconds)) return;
    last_ = now;
    if (mode_ == Mode::kJson) {
      Json line = Json::object();
      line["type"] = "progress";
      line["completed"] = done;
      // Null when there is no run limit, so the member is present either way; durationSeconds
      // below does the same for the time box.
      line["iterations"] = total_ > 0 ? Json(total_) : Json();
      line["seconds"] = elapsed;
      line["durationSeconds"] = seconds_ > 0 ? Json(seconds_) : Json();
      line["percent"] = percent;
      line["runsPerSecond"] = rate;
      fputs((line.dump() + "\n").c_str(), stdout);
      // Flushed at once so that a program reading the pipe sees the progress while the bench is
      // still running.
      fflush(stdout);
      return;
    }
    // Without a run total this relies on a time box: commandBench passes 0 runs only when a
    // duration is set.
    if (total_ > 0) {
      info(format("bench: %" PRId64 " of %" PRId64 " runs (%d%%) in %.1f s, %.0f runs/s", done,
                  total_, percent, elapsed, rate));
    } else {
      info(format("bench: %" PRId64 " runs in %.1f of %g s (%d%%), %.0f runs/s", done, elapsed,
                  seconds_, percent, rate));
    }
  }

  // May be called repeatedly: once the flag is down, a second call, such as the one from the
  // destructor, writes nothing.
  void clear() {
    if (mode_ == Mode::kTerminal && progressShown()) {
      setProgressShown(false);
      aiservice_example::writeAll(STDERR_FILENO, "\r\033[K");
    }
  }

 private:
  const int64_t total_;
  const double seconds_;
  const Mode mode_;
  const Clock::time_point start_;
  Clock::time_point last_;
  // No real percentage is negative, so the first update cannot match it.
  int percent_ = -1;
};

// The vector must be sorted and not empty, because size() - 1 would wrap around at 0; reportBench
// returns before calling it without samples. With 10 samples, p50 has rank ceil(5.0) = 5 and takes
// index 4, while p99 has rank ceil(9.9) = 10 and takes index 9, the largest.
double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank: the smallest value with at least p percent of the samples at or below it.
  const size_t rank =
      static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // Ranks count from 1 and indexes from 0. The two bounds keep the index inside the vector for a
  // rank of 0 and for one rounded past the last sample.
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The figures of the runs timed so far, as text on stdout or into the JSON document.
void reportBench(const Settings& settings, const std::vector<double>& micros, double seconds,
                 Json* out) {
  const DenseShape& shape = settings.shape;
  // Sorted in a copy: the caller's samples stay in the order of the runs.
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const double runs = static_cast<double>(sorted.size());
  (*out)["completed"] = static_cast<uint64_t>(sorted.size());
  (*out)["seconds"] = seconds;
  // Happens when a stop arrives before the first timed run. There is no percentile of nothing, so
  // latencyUs is null and the throughput members are left out.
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
  // Based on the wall time of the whole timed part, including the gaps between runs, so it can be
  // lower than 1 / mean. Tensors multiply it by the batch: 500 runs/s with a batch of 2 is 1000
  // tensors/s.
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

// Goes through one checked run, the untimed warm-up and the timed loop, then reports. A stop
// request is noticed between runs, never inside one, and still leads to a report; a failed call
// returns its own status without latency figures.
void commandBench(const Settings& settings, const Supervisor& supervisor, Outcome* outcome) {
  const DenseShape& shape = settings.shape;
  // With --duration alone the number of runs has no limit (0 here).
  const int64_t limit =
      settings.durationSeconds > 0 && !settings.iterationsGiven ? 0 : settings.iterations;
  const std::string ofLimit = limit > 0 ? " of " + std::to_string(limit) : std::string();
  Json& out = outcome->document;
  out["service"] = settings.target.name();
  out["model"] = modelJson(shape);
  out["iterations"] = limit > 0 ? Json(limit) : Json();
  out["durationSeconds"] = settings.durationSeconds > 0 ? Json(settings.durationSeconds) : Json();
  out["warmup"] = settings.warmup;
  // Both flags are written now so that they are in the document on early returns too; a stop later
  // replaces one of them in its place.
  out["interrupted"] = false;
  out["timedOut"] = false;
  Connection connection;
  if ((outcome->status = connect(settings.target, &connection)) != kExitOk) return;
  DenseSession session(connection, settings.target.clientId, shape);
  if ((outcome->status = session.prepare("aiservice-client bench")) != kExitOk) return;

  // The first run is checked, so that the figures are those of a service that computes right.
  session.poisonOutputs();
  if ((outcome->status = session.run("run (checked)")) != kExitOk) return;
  Verification verification;
  // The status is stored first and tested after the next line, so a failed check still leaves its
  // details in the document.
  outcome->status = session.verify(settings.tolerance, &verification);
  out["verification"] = verificationJson(verification, settings.tolerance);
  if (outcome->status != kExitOk) {
    if (!settings.json) printVerification(verification, settings.tolerance, false);
    return;
  }
  // A stop during the warm-up just ends this loop. The timed loop then makes no run, and the stop
  // branch below reports zero runs and releases the session.
  for (int64_t i = 0; i < settings.warmup && !supervisor.stopRequested(); ++i) {
    outcome->status = session.run("run (warm-up " + std::to_string(i + 1) + ")");
    if (outcome->status != kExitOk) return;
  }
  if (!settings.json) {
    const std::string what = limit > 0 ? std::to_string(limit) + " runs"
                                       : format("runs for %g s", settings.durationSeconds);
    printf("bench: %s of a %d->%d %s model, batch %d, after %" PRId64
           " warm-up runs (first output verified)\n",
           what.c_str(), shape.inputs, shape.outputs, shape.relu ? "relu" : "linear", shape.batch,
           settings.warmup);
    // The heading goes to stdout and the progress to stderr; flushing here puts the heading out
    // first.
    fflush(stdout);
  }

  std::vector<double> micros;
  // Room for at most 1 << 20 samples is taken in advance. Reserving for the highest limit,
  // 100000000 runs, would ask for 800 MB of doubles at once; beyond the reserve the vector grows
  // as needed.
  micros.reserve(static_cast<size_t>(limit > 0 ? std::min<int64_t>(limit, 1 << 20) : 1 << 16));
  const auto benchStart = Clock::now();
  // Without a time box the end is the largest time point, so the loop can make the same comparison
  // in both cases.
  const auto benchEnd =
      settings.durationSeconds > 0
          ? benchStart + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(settings.durationSeconds))
          : Clock::time_point::max();
  {
    // JSON progress needs both --json and --progress. With --json alone the progress still goes to
    // stderr, as a redrawn line or as messages, and stdout keeps a single document.
    const Progress::Mode mode = settings.json && settings.progress ? Progress::Mode::kJson
                                : isatty(STDERR_FILENO) == 1       ? Progress::Mode::kTerminal
                                                                   : Progress::Mode::kLines;
    // Lives in its own block so that its destructor clears the terminal line before the reports
    // below are printed.
    Progress progress(limit, settings.durationSeconds, mode, benchStart);
    auto start = benchStart;
    // The three limits are tested before a run starts, so the last run may end after the time box
    // and is still counted. A limit of 0 means that runs are not counted against anything.
    for (int64_t i = 0;
         (limit == 0 || i < limit) && start < benchEnd && !supervisor.stopRequested(); ++i) {
      const int rc = session.run("run (call " + std::to_string(i + 1) + ofLimit + ")");
      if (rc != kExitOk) {
        progress.clear();
        outcome->status = rc;
        return;
      }
      // The clock is read twice per round: end closes this sample, and start is read again after
      // the progress update, so that drawing or printing does not count towards the next latency.
      const auto end = Clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      progress.update(i + 1, end);
      start = Clock::now();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - benchStart).count();
  // Tested before the normal ending because a stop has to give its own status, even if it arrived
  // during the last run.
  if (supervisor.stopRequested()) {
    const bool deadline = supervisor.stopStatus() == kExitTimeout;
    // The supervisor's status tells the two causes apart: the timeout status means the deadline
    // passed, and anything else counts as interrupted.
    out[deadline ? "timedOut" : "interrupted"] = true;
    warn(format("bench: %s after %zu%s timed runs; the figures below are of those runs",
                supervisor.stopCause().c_str(), micros.size(), ofLimit.c_str()));
    if (!settings.json) {
      printf("bench: %s after %zu%s runs\n", deadline ? "stopped by --timeout" : "interrupted",
             micros.size(), ofLimit.c_str());
    }
    reportBench(settings, micros, seconds, &out);
    // The service's resources are released before exiting, within the supervisor's grace time.
    (void)session.finish();
    // The status of the stop is kept whatever finish returned; a failed release does not hide that
    // the bench was cut short.
    outcome->status = supervisor.stopStatus();
    return;
  }
  reportBench(settings, micros, seconds, &out);
  outcome->status = session.finish();
}

// ---- watch --------------------------------------------------------------------------------------

// Written by the death recipient, on a platform thread, when the service dies, and by the
// listener when the service says it stops.
int gWakePipe[2] = {-1, -1};
// Compared with the whole message, so a service has to send exactly this text for the watch to
// count it as an orderly stop.
constexpr const char* kStoppingMessage = "service stopping";

// Does no more than wake the main thread: printing and deciding are left to commandWatch. The
// byte's value carries no meaning, since awaitWake throws it away and the loop asks the binder
// whether the service is alive.
void onServiceDied(void* /*cookie*/) {
  const char byte = 'd';
  (void)!::write(gWakePipe[1], &byte, 1);
}

// Prints each message on stdout: after its UTC time, or (--json) as one JSON object per line.
class PrintingListener : public aidl_ai::BnAiServiceListener {
 public:
  explicit PrintingListener(bool json) : json_(json) {}

  // Runs on binder threads, possibly while the main thread calls count, stopping or end. The line
  // is built before the lock is taken; printing, counting and the stopping flag are handled under
  // it.
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    std::string line;
    if (json_) {
      Json object = Json::object();
      object["type"] = "message";
      object["time"] = aiservice_example::utcStamp();
      object["message"] = message;
      line = object.dump() + "\n";
    } else {
      // Control characters from the service are not passed to the terminal.
      std::string shown = message;
      for (char& c : shown) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative,
        // compare below 0x20 and turn into question marks. The JSON branch needs no such step, as
        // Json escapes control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      line = aiservice_example::utcStamp() + " " + shown + "\n";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After end() a message is neither printed nor counted, so the total in the closing object
    // agrees with the message lines before it.
    if (!ended_) {
      fputs(line.c_str(), stdout);
      fflush(stdout);
      ++count_;
    }
    // Noted even after end(). The flag is set before the pipe is written, so a thread woken by the
    // byte finds it already set once it gets the lock.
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
  // With --json: the last line, why the watch ended; no message is printed after it.
  void end(const std::string& reason, int exitStatus) {
    // The same lock as in onMessage: a message is either printed completely before the closing
    // line or dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    if (!json_) return;
    Json object = Json::object();
    object["type"] = "end";
    object["time"] = aiservice_example::utcStamp();
    object["reason"] = reason;
    object["messages"] = count_;
    object["exitStatus"] = exitStatus;
    fputs((object.dump() + "\n").c_str(), stdout);
    fflush(stdout);
  }

 private:
  const bool json_;
  std::mutex mutex_;
  uint64_t count_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
};

// Waits up to `milliseconds` for the wake pipe; drains it.
void awaitWake(int milliseconds) {
  pollfd wake{gWakePipe[0], POLLIN, 0};
  // A timeout and a poll error are treated alike, as no wake; callers check the state they wait
  // for themselves.
  if (poll(&wake, 1, milliseconds) > 0) {
    char bytes[16];
    // Reads until the pipe is empty, so several wakes are handled as one. This depends on the read
    // end being non-blocking: otherwise the last read would wait for a byte that may never come.
    while (read(gWakePipe[0], bytes, sizeof(bytes)) > 0) {
    }
  }
}

// Links to the service's death, registers the listener, then sleeps in poll until a stop, the time
// limit or the end of the service. It returns its status directly instead of filling an Outcome,
// because its JSON is a stream of lines written by the listener.
int commandWatch(const Settings& settings, const Supervisor& supervisor) {
  const Target& target = settings.target;
  // Created before the death link and the listener, whose callbacks write to it from other
  // threads. Non-blocking at both ends: a callback must not hang on a full pipe, nor awaitWake on
  // an empty one.
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error(std::string("pipe: ") + strerror(errno));
    return kExitFailed;
  }
  Connection connection;
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  // Messages arrive on binder threads.
  ABinderProcess_startThreadPool();
  // Linked before the listener is registered, so that a death from then on also wakes the loop.
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onServiceDied));
  if (AIBinder_linkToDeath(connection.binder.get(), recipient.get(), nullptr) != STATUS_OK) {
    error("the service died before watching began");
    return kExitServiceDied;
  }
  auto listener = ndk::SharedRefBase::make<PrintingListener>(settings.json);
  ndk::ScopedAStatus status = connection.service->registerListener(target.clientId, listener);
  if (!status.isOk()) return reportFailure("registerListener", status);
  if (settings.watchSeconds > 0) {
    info(format("watching messages for client %d of %s for %g s", static_cast<int>(target.clientId),
                target.name().c_str(), settings.watchSeconds));
  } else {
    info(format("watching messages for client %d of %s until interrupted (Ctrl-C)",
                static_cast<int>(target.clientId), target.name().c_str()));
  }

  // With watchSeconds at 0 this is simply the current time, and the loop never looks at it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(settings.watchSeconds));
  bool serviceGone = false;
  for (;;) {
    // -1 makes poll wait without a limit, for a watch that runs until interrupted.
    int timeoutMs = -1;
    if (settings.watchSeconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      // Waits at most a second at a time: with 2.5 s left, poll gets 1000 ms and the remaining
      // time is worked out again on the next round.
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    pollfd wake[2] = {{supervisor.stopFd(), POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    const int ready = poll(wake, 2, timeoutMs);
    // EINTR is not a failure: both revents are still 0 from the initializer, so the round falls
    // through and polls again.
    if (ready < 0 && errno != EINTR) {
      error(std::string("poll: ") + strerror(errno));
      return kExitFailed;
    }
    // Looked at before the stop descriptor, so that when both are ready the end of the service is
    // noticed first.
    if (wake[1].revents != 0) {
      awaitWake(0);
      // The listener saw "service stopping": the end of the session follows.
      if (!AIBinder_isAlive(connection.binder.get())) {
        serviceGone = true;
        break;
      }
      // The stopping message can arrive while the service is still alive. The loop then waits on,
      // and the death notice wakes it again.
      continue;
    }
    if (wake[0].revents != 0) break;
  }
  // Asked again because the loop may have ended on a stop or the time limit just as the service
  // went; unregistering from a dead service would then be reported as a failed call.
  if (serviceGone || !AIBinder_isAlive(connection.binder.get())) {
    // A service that stopped in order withdrew its name before it told its listeners and ended;
    // one that died left its socket behind. Its last message may still be on a binder thread.
    const bool withdrawn = !socketStillRegistered(target);
    if (withdrawn || listener->stopping()) {
      // Gives the last message up to 20 waits of 50 ms, one second in total, to get through its
      // binder thread. A byte in the pipe ends a wait early, and the loop is skipped if the
      // message has been seen.
      for (int i = 0; i < 20 && !listener->stopping(); ++i) awaitWake(50);
      info(format("the service stopped (%s); %" PRIu64 " messages received",
                  listener->stopping() ? "it said it was stopping and withdrew its name"
                                       : "it withdrew its name",
                  listener->count()));
      listener->end("the service stopped", kExitOk);
      return kExitOk;
    }
    error(
        format("the service died while watching (its socket is still in the registry, and it "
               "did not say it was stopping); %" PRIu64 " messages received",
               listener->count()));
    listener->end("the service died", kExitServiceDied);
    return kExitServiceDied;
  }
  // The closing line is written after this call, so messages that arrive while it is under way are
  // still printed.
  status = connection.service->unregisterListener(target.clientId);
  if (!status.isOk()) {
    const int failed = reportFailure("unregisterListener", status);
    listener->end("unregisterListener failed", failed);
    return failed;
  }
  // Ctrl-C and SIGTERM end a watch normally; the deadline of --timeout gives its own status.
  const bool timedOut = supervisor.stopStatus() == kExitTimeout;
  // A signal is the usual way to end a watch and gives 0, whereas the bench reports the same
  // signal through stopStatus.
  const int exitStatus = timedOut ? kExitTimeout : kExitOk;
  const std::string reason = timedOut                     ? supervisor.stopCause()
                             : supervisor.stopRequested() ? supervisor.stopCause()
                                                          : "--seconds passed";
  info(format("stopped watching (%s): %" PRIu64 " messages", reason.c_str(), listener->count()));
  listener->end(reason, exitStatus);
  return exitStatus;
}

// ---- dump ---------------------------------------------------------------------------------------

// The most of a service's dump that --json keeps; the rest is cut (and said so).
constexpr size_t kMaxDumpBytes = 16u << 20;

// Lets the service write its dump into a descriptor: stdout itself for text, or a memory file that
// is read back and split into lines for JSON.
void commandDump(const Settings& settings, Outcome* outcome) {
  Json& out = outcome->document;
  out["service"] = settings.target.name();
  Connection connection;
  if ((outcome->status = connect(settings.target, &connection)) != kExitOk) return;
  std::vector<const char*> argv;
  // The pointers refer to the strings inside settings, which stay in place until the call has
  // returned.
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
  // The service writes to the descriptor directly, past the stdio buffer. Text still held in the
  // buffer would otherwise come out after the dump.
  fflush(stdout);
  const binder_status_t status = connection.service->dump(
      settings.json ? capture.get() : STDOUT_FILENO, argv.empty() ? nullptr : argv.data(),
      static_cast<uint32_t>(argv.size()));
  if (status != STATUS_OK) {
    // dump returns a bare binder status, so it is wrapped to go through the same failure report as
    // the interface's own methods.
    outcome->status = reportFailure("dump", ndk::ScopedAStatus::fromStatus(status));
    return;
  }
  if (settings.json) {
    std::string text;
    bool cut = false;
    char chunk[65536];
    for (off_t at = 0;;) {
      // Reads at an explicit offset because the service's descriptor shares the file position with
      // this one: after its writes, a plain read would start at the end and find nothing.
      const ssize_t n = pread(capture.get(), chunk, sizeof(chunk), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      // Takes no more than the room that is left. A dump of exactly 16777216 bytes is complete,
      // because the next read returns 0; with one byte more, keep is 0, less than n, and the dump
      // is marked as cut.
      const size_t keep = std::min(static_cast<size_t>(n), kMaxDumpBytes - text.size());
      text.append(chunk, keep);
      if (keep < static_cast<size_t>(n)) {
        cut = true;
        break;
      }
    }
    if (cut) warn(format("the dump is longer than %zu bytes; the rest is left out", kMaxDumpBytes));
    Json lines = Json::array();
    for (std::string& line : aiservice_example::splitLines(text)) lines.push(std::move(line));
    out["lines"] = std::move(lines);
    out["truncated"] = cut;
  }
  outcome->status = kExitOk;
}

}  // namespace

// Declares the options, parses, checks combinations that a single option cannot see, starts the
// supervisor and then runs the chosen command. Commands other than watch fill an Outcome, which is
// printed here as one JSON document when JSON is asked for.
int main(int argc, char** argv) {
  // A service that goes away must show up as a failed call, not kill the client.
  signal(SIGPIPE, SIG_IGN);
  // Whole lines reach a pipe even when the process ends early (the deadline, a second Ctrl-C).
  setvbuf(stdout, nullptr, _IOLBF, 0);
  aiservice_example::initProgramLog(kProgram);

  Settings settings;
  // Set before the options are declared, so that a typed --client-id replaces it.
  settings.target.clientId = static_cast<int32_t>(getpid());
  CommandLine cli(kProgram,
                  "Talks to an IAiService from the command line: a generated dense model run and "
                  "checked, timed, the service's messages and its state; any method called by "
                  "name with JSON arguments.",
                  std::string(kProgram) + " " + AISERVICE_EXAMPLES_VERSION + " (interface " +
                      IAiService::descriptor + " version " + std::to_string(IAiService::version) +
                      ", hash " + IAiService::hash + ")");
  CommandLine::setHelp(
      &cli.app(),
      {std::string("'") + kProgram + " help COMMAND' (or '" + kProgram +
           " COMMAND --help') describes a command.",
       {{"aiservice-client info", "is the service there, and of this interface version?"},
        {"aiservice-client run --inputs 64 --outputs 32", "one checked run of a generated model"},
        {"aiservice-client bench --duration 10 --json", "10 s of timed runs, figures as JSON"}},
       kExitStatusHelp});
  CLI::App* info = setupInfo(&cli, &settings);
  CLI::App* run = setupRun(&cli, &settings);
  CLI::App* bench = setupBench(&cli, &settings);
  CLI::App* watch = setupWatch(&cli, &settings);
  CLI::App* dump = setupDump(&cli, &settings);
  // Gets the JSON flag alone and not the common options; commandDescribe is likewise given no
  // target to connect to.
  CLI::App* describe = setupDescribe(&cli, &settings.json);
  CLI::App* call = setupCall(&cli, &settings.call);
  addCommon(call, &settings, /*json=*/false, callHelp());

  // A status of 0 or more means that the program is already done, with that exit status; a
  // negative one means that a command is to be run.
  if (const int status = cli.parse(argc, argv); status >= 0) return status;
  CLI::App* command = cli.command();
  const std::string name = command->get_name();
  auto usageError = [&cli](const std::string& message) { return cli.usageError(message); };

  setVerbose(settings.verbose);
  // Commands without a model get run's shape too, but it is checked just for run and bench.
  settings.shape = command == bench ? settings.benchShape : settings.runShape;
  // Both shapes take their activation from the one shared option, so this comes after the copy and
  // before the shape is checked.
  settings.shape.relu = settings.activation == "relu";
  if (command == run || command == bench) {
    if (std::string problem = checkDenseShape(settings.shape); !problem.empty()) {
      return usageError(problem);
    }
  }
  // Equal values are refused as well: with 60 s for both, the deadline and the normal end would
  // fall together and the exit status would depend on which came first.
  if (command == watch && settings.timeoutSeconds > 0 && settings.watchSeconds > 0 &&
      settings.timeoutSeconds <= settings.watchSeconds) {
    return usageError("--timeout must be longer than --seconds (it bounds the whole watch)");
  }
  if (command == bench) {
    settings.iterationsGiven = bench->count("--iterations") > 0;
    if (settings.progress && !settings.json) {
      return usageError("--progress goes with --json (without it progress is shown on stderr)");
    }
  }
  if (command == call) {
    settings.json = true;  // the reply is always a JSON document
    std::string bad;
    // The request is checked before the supervisor starts and before any connection is made, so a
    // bad request is reported as a usage error.
    if (prepareCall(&settings.call, &bad) != kExitOk) return usageError("call: " + bad);
  }

  // Before any platform thread exists: every thread inherits the mask, and the supervisor reads
  // the signals.
  std::string problem;
  Supervisor supervisor;
  // Bench and watch look at the supervisor while they work and can finish in order. The other
  // commands never ask it, so for them the signal has to end the process.
  const Supervisor::OnSignal onSignal = command == bench || command == watch
                                            ? Supervisor::OnSignal::kRequestStop
                                            : Supervisor::OnSignal::kExit;
  // The order matters: the signals are blocked first, and start is not reached if that fails.
  // Either failure leaves its reason in problem.
  if (!Supervisor::blockSignals(&problem) ||
      !supervisor.start(name, settings.timeoutSeconds, onSignal, settings.json, &problem)) {
    error(problem);
    return kExitFailed;
  }

  // Handled apart from the rest: the watch has written its own closing object, and a result
  // document after it would break its stream.
  if (command == watch) {
    const int status = commandWatch(settings, supervisor);
    supervisor.finish();
    return status;
  }
  Outcome outcome;
  // Written first, so that command leads the document whatever the command adds.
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
    // Claims stdout for this document. Without the claim, a deadline passing at this moment could
    // add a second document to the output.
    if (!supervisor.beginOutput()) {
      // The supervisor is ending the process with its own document.
      for (;;) pause();
    }
    // After progress objects, the result is the last line of the stream.
    if (command == bench && settings.progress) outcome.document["type"] = "result";
    outcome.document["ok"] = outcome.status == kExitOk;
    outcome.document["exitStatus"] = outcome.status;
    if (outcome.status != kExitOk) {
      const std::string first = firstError();
      // Null when the command failed without recording a message, so a failed document has an
      // error member in any case.
      outcome.document["error"] = first.empty() ? Json() : Json(first);
    }
    const std::string text = outcome.document.dump() + "\n";
    fputs(text.c_str(), stdout);
  }
  fflush(stdout);
  // Comes after the output is flushed, so the supervisor still covers a write that blocks, for
  // instance on a pipe nobody reads.
  supervisor.finish();
  return outcome.status;
}
