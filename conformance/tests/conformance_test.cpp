// The conformance kit against real service processes: the reference service passes every check,
// and each deliberately faulty service (conformance_faulty_service) fails exactly the checks that
// name its fault. Each test runs its own service in a registry directory of its own.
#include <binder_host/registry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_process.h>

#include "aiservice_conformance/conformance.h"
#include "test_support.h"

extern char** environ;

namespace conf = aiservice_conformance;

namespace {

// A service process in a fresh registry directory, stopped when the object goes.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> argv) {
    directory_ = test_support::makeTempDirectory();
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = directory_ + "/service.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    std::string reason;
    const std::string socket = binder_host::serviceSocketPath(conf::kDefaultServiceName, &reason);
    const auto start = std::chrono::steady_clock::now();
    struct stat info {};
    while (stat(socket.c_str(), &info) != 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServiceProcess() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::filesystem::remove_all(directory_);
  }
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }

 private:
  pid_t pid_ = 0;
  std::string directory_;
};

std::string examples(const char* name) { return std::string(AISERVICE_EXAMPLES_DIR) + "/" + name; }

std::vector<std::string> faulty(const std::string& fault) {
  return {CONFORMANCE_FAULTY_SERVICE, "--fault", fault};
}

std::vector<std::string> reference() { return {examples("aiservice-reference-service")}; }

// Short bounds: the tests show which checks fail, not how long a service lasts.
conf::Options quickOptions(const ServiceProcess& service) {
  conf::Options options;
  options.helperProgram = CONFORMANCE_PROGRAM;
  options.threads = 4;
  options.processes = 2;
  options.concurrencySeconds = 0.5;
  options.fuzzSeconds = 1;
  // A fixed count of seed 1, not as many as a second allows: what the fuzzing finds must not
  // depend on how loaded the machine is.
  options.fuzzRequests = 300;
  options.answerSeconds = 10;
  options.saveDirectory = service.directory();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by default).
  options.memorySlackKiB = 1024 * 1024;
#endif
  std::string error;
  EXPECT_TRUE(conf::parseProfile(AISERVICE_REFERENCE_PROFILE, &options.profile, &error)) << error;
  return options;
}

std::set<std::string> withOutcome(const conf::Report& report, conf::Outcome outcome) {
  std::set<std::string> ids;
  for (const conf::Result& result : report.results) {
    if (result.outcome == outcome) ids.insert(result.id());
  }
  return ids;
}

std::string lines(const conf::Report& report) {
  std::string text;
  for (const conf::Result& result : report.results) text += conf::formatLine(result) + "\n";
  return text;
}

struct FaultCase {
  const char* fault;                   // "reference" for the reference service itself
  std::set<std::string> failing;       // exactly these fail
  bool laterSkipped;                   // the fault takes the service down: later checks skip
  const char* messageHas;              // every failure's detail says what to fix
  const char* messageLacks = nullptr;  // and blames nothing else
};

const FaultCase kFaultCases[] = {
    {"reference", {}, false, ""},
    // The test dispatcher without a fault: shows that it is a faithful one.
    {"none", {}, false, ""},
    // Both name the method that leaked, not the others the same checks sent.
    {"leak-fd",
     {"descriptors.requests-closed"},
     false,
     "loadModel: 20 more after 20 requests",
     "releaseBuffer: "},
    {"allocate-keeps-dup",
     {"identity.descriptors-returned", "wire.descriptors-returned", "descriptors.returned-owned",
      "robustness.descriptors-returned", "profile.descriptors-returned"},
     false,
     "allocateBuffer",
     "releaseBuffer leaks"},
    {"wrong-hash",
     {"identity.hash-proxy", "identity.hash-raw"},
     false,
     "not built from version 1 of the interface"},
    {"crash-on-truncated", {"wire.truncated-requests"}, true, "cut to"},
    {"keep-dead-listener", {"listeners.dead-client-dropped"}, false, "dead client was kept"},
    // Not one of the four faults the kit is built to find, but one the wire checks must see: a
    // refused request with another status than the interface fixes. The null forms of arrays and
    // a record cut so that a marker reads 0 are refused with STATUS_UNEXPECTED_NULL too.
    {"wrong-null-status",
     {"wire.null-markers", "wire.array-counts", "wire.record-sizes", "wire.golden-corpus",
      "robustness.statuses"},
     false,
     "STATUS_UNEXPECTED_NULL"},
    // Every request the interface's dispatcher must refuse is answered as if accepted: each wire
    // check that sends such requests, and the fuzzing's statuses, fail.
    {"accept-malformed",
     {"wire.null-markers", "wire.truncated-requests", "wire.array-counts", "wire.record-sizes",
      "wire.golden-corpus", "robustness.statuses"},
     false,
     "got a reply"},
    // The kit's own listener stays held after an ok unregisterListener.
    {"keep-removed-listener", {"listeners.register-unregister"}, false, "still holds the listener"},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class EachService : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EachService, FailsExactlyTheChecksOfItsFault) {
  const FaultCase& c = GetParam();
  ServiceProcess service(std::string(c.fault) == "reference" ? reference() : faulty(c.fault));
  // The platform's own descriptors (thread pool, wake-ups) are made once, before counting.
  ABinderProcess_startThreadPool();
  const int descriptorsBefore = test_support::openDescriptorCount();
  const conf::Report report = conf::run(quickOptions(service));
  EXPECT_EQ(withOutcome(report, conf::Outcome::kFail), c.failing) << lines(report);
  const std::set<std::string> skipped = withOutcome(report, conf::Outcome::kSkip);
  if (c.laterSkipped) {
    EXPECT_FALSE(skipped.empty()) << lines(report);
    for (const conf::Result& result : report.results) {
      if (result.outcome == conf::Outcome::kSkip) {
        EXPECT_NE(result.detail.find("not answering since"), std::string::npos) << result.detail;
      }
    }
  } else {
    EXPECT_TRUE(skipped.empty()) << lines(report);
  }
  EXPECT_EQ(report.passed(), c.failing.empty());
  if (std::string(c.fault) == "reference") {
    // Every group ran (with the profile): the run reports exactly the checks that --list lists.
    std::set<std::string> listed, reported;
    for (const conf::GroupInfo& group : conf::groups()) {
      for (const auto& check : group.checks) listed.insert(group.name + "." + check.first);
    }
    for (const conf::Result& result : report.results) reported.insert(result.id());
    EXPECT_EQ(reported, listed);
  }
  for (const conf::Result& result : report.results) {
    if (result.outcome == conf::Outcome::kFail) {
      EXPECT_NE(result.detail.find(c.messageHas), std::string::npos) << result.detail;
      if (c.messageLacks != nullptr) {
        EXPECT_EQ(result.detail.find(c.messageLacks), std::string::npos) << result.detail;
      }
    }
  }
  // Ended sessions close their sockets a moment later, on a platform thread.
  const auto start = std::chrono::steady_clock::now();
  while (test_support::openDescriptorCount() > descriptorsBefore &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test_support::openDescriptorCount(), descriptorsBefore) << "the kit leaked";
}

INSTANTIATE_TEST_SUITE_P(ConformanceKit, EachService, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           std::string name = param.param.fault;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(ConformanceKit, FuzzingIsReproducibleAndItsFailingRequestReplays) {
  std::string saved[2];
  std::string bytes[2];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServiceProcess service(faulty("crash-on-truncated"));
    conf::Options options = quickOptions(service);
    options.only = {"robustness"};
    options.seed = 17;
    options.fuzzSeconds = 30;  // bounded by the crash, which comes within a few requests
    const conf::Report report = conf::run(options);
    ASSERT_EQ(withOutcome(report, conf::Outcome::kFail),
              std::set<std::string>{"robustness.survives"})
        << lines(report);
    for (const conf::Result& result : report.results) {
      if (result.id() == "robustness.survives") saved[round] = result.savedRequest;
    }
    ASSERT_FALSE(saved[round].empty());
    // The request's lines; the comment lines name the directory.
    std::ifstream in(saved[round]);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#", 0) != 0) bytes[round] += line + "\n";
    }
    EXPECT_NE(bytes[round].find("@target service "), std::string::npos) << bytes[round];
    // Its comments decode it as the dispatcher reads it, up to the read that runs out (the
    // fault crashes on exactly that), which is the status the file expects.
    std::ifstream savedFile(saved[round]);
    const std::string text((std::istreambuf_iterator<char>(savedFile)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(", as the interface's dispatcher reads it:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": cannot be read (STATUS_NOT_ENOUGH_DATA (-61)): the request is refused"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n@expect -61\n"), std::string::npos) << text;
    // The saved request takes down a fresh faulty service too...
    ServiceProcess again(faulty("crash-on-truncated"));
    std::filesystem::copy_file(saved[round], again.directory() + "/saved.golden");
    conf::Options replayOptions = quickOptions(again);
    const conf::Result replayed = conf::replay(replayOptions, again.directory() + "/saved.golden");
    EXPECT_EQ(replayed.outcome, conf::Outcome::kFail) << replayed.detail;
    // ...and the reference service answers it as the interface fixes.
    ServiceProcess good(reference());
    std::filesystem::copy_file(saved[round], good.directory() + "/saved.golden");
    const conf::Result passed =
        conf::replay(quickOptions(good), good.directory() + "/saved.golden");
    EXPECT_EQ(passed.outcome, conf::Outcome::kPass) << passed.detail;
  }
  // The same seed finds the same request.
  EXPECT_EQ(std::filesystem::path(saved[0]).filename(), std::filesystem::path(saved[1]).filename());
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST(ConformanceKit, ASkippedCheckFailsTheRunUnlessSkipsAreAllowed) {
  ServiceProcess service(reference());
  conf::Options options = quickOptions(service);
  options.only = {"listeners", "concurrency-and-death"};
  options.helperProgram.clear();  // the checks with client processes cannot be made
  for (bool allowSkips : {false, true}) {
    SCOPED_TRACE(allowSkips);
    options.allowSkips = allowSkips;
    const conf::Report report = conf::run(options);
    EXPECT_EQ(withOutcome(report, conf::Outcome::kFail), std::set<std::string>{}) << lines(report);
    EXPECT_EQ(
        withOutcome(report, conf::Outcome::kSkip),
        (std::set<std::string>{"listeners.dead-client-dropped", "concurrency-and-death.processes",
                               "concurrency-and-death.killed-mid-call"}))
        << lines(report);
    EXPECT_EQ(report.passed(), allowSkips);
    EXPECT_NE(conf::formatJson(report).find(allowSkips ? "\"ok\": true" : "\"ok\": false"),
              std::string::npos);
  }
}

TEST(ConformanceKit, AServiceThatStopsAnsweringIsReportedWithinTheDeadline) {
  ServiceProcess service(reference());
  // Stopped: it accepts connections (the kernel queues them) but answers nothing.
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  conf::Options options = quickOptions(service);
  options.answerSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  const conf::Report report = conf::run(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(withOutcome(report, conf::Outcome::kFail), std::set<std::string>{"identity.reachable"})
      << lines(report);
  EXPECT_EQ(withOutcome(report, conf::Outcome::kPass), std::set<std::string>{}) << lines(report);
  ASSERT_FALSE(report.results.empty());
  EXPECT_NE(report.results[0].detail.find("did not answer"), std::string::npos)
      << report.results[0].detail;
}

// Starts the program with `argv` (in `directory` when one is given), its stdout going to the
// file `out` and its stderr to `err`; its pid, or 0 when it could not be started.
pid_t startProgram(std::vector<std::string> argv, const std::string& out, const std::string& err,
                   const std::string& directory = "") {
  argv.insert(argv.begin(), CONFORMANCE_PROGRAM);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The whole of the file `path`.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the program (in `directory` when one is given); its exit status and what it printed on
// stdout.
int runProgram(std::vector<std::string> argv, std::string* out, const std::string& directory = "") {
  const std::string capture = test_support::makeTempDirectory() + "/out";
  const pid_t pid = startProgram(std::move(argv), capture, "/dev/null", directory);
  EXPECT_NE(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  *out = fileText(capture);
  std::filesystem::remove_all(std::filesystem::path(capture).parent_path());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConformanceProgram, ExitStatusesAndOutputFormats) {
  std::string out;
  EXPECT_EQ(runProgram({"--list"}, &out), 0);
  for (const conf::GroupInfo& group : conf::groups()) {
    EXPECT_NE(out.find(group.name + ": "), std::string::npos) << out;
  }
  EXPECT_NE(out.find("  identity.reachable: "), std::string::npos) << out;
  EXPECT_EQ(runProgram({"--only", "no-such-group"}, &out), 2);
  EXPECT_EQ(runProgram({"--fuzz-seconds", "-1"}, &out), 2);
  EXPECT_EQ(runProgram({"--replay", "/nonexistent/file"}, &out), 2);

  {
    ServiceProcess service(reference());
    EXPECT_EQ(runProgram({"--only", "identity,wire", "--json"}, &out), 0) << out;
    EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"check\": \"truncated-requests\", \"outcome\": \"pass\""),
              std::string::npos)
        << out;
  }
  {
    // A check that cannot be made fails the run (exit 1, "ok": false) unless skips are allowed:
    // the descriptors of a process that is gone cannot be counted.
    ServiceProcess service(reference());
    pid_t gone = 0;
    char trueProgram[] = "/bin/true";
    char* trueArgs[] = {trueProgram, nullptr};
    ASSERT_EQ(posix_spawn(&gone, trueProgram, nullptr, nullptr, trueArgs, environ), 0);
    int status = 0;
    waitpid(gone, &status, 0);
    const std::vector<std::string> args = {"--only", "descriptors", "--service-pid",
                                           std::to_string(gone), "--json"};
    EXPECT_EQ(runProgram(args, &out), 1) << out;
    EXPECT_NE(out.find("\"check\": \"requests-closed\", \"outcome\": \"skip\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"failed\": 0, \"skipped\": 1, \"ok\": false"), std::string::npos) << out;
    std::vector<std::string> allowing = args;
    allowing.push_back("--allow-skips");
    EXPECT_EQ(runProgram(allowing, &out), 0) << out;
    EXPECT_NE(out.find("\"failed\": 0, \"skipped\": 1, \"ok\": true"), std::string::npos) << out;
  }
  {
    ServiceProcess service(faulty("wrong-hash"));
    const std::string junit = service.directory() + "/junit.xml";
    EXPECT_EQ(runProgram({"--only", "identity", "--junit", junit}, &out), 1) << out;
    EXPECT_NE(out.find("FAIL identity.hash-raw: "), std::string::npos) << out;
    EXPECT_NE(out.find("PASS identity.version-raw: "), std::string::npos) << out;
    EXPECT_NE(out.find("8 checks: 6 passed, 2 failed, 0 skipped"), std::string::npos) << out;
    std::ifstream in(junit);
    std::stringstream xml;
    xml << in.rdbuf();
    EXPECT_NE(xml.str().find("<testsuite name=\"identity\" tests=\"8\" failures=\"2\""),
              std::string::npos)
        << xml.str();
    EXPECT_NE(xml.str().find("<testcase classname=\"" + std::string(conf::kDefaultServiceName) +
                             ".identity\" name=\"hash-raw\""),
              std::string::npos)
        << xml.str();
    EXPECT_NE(xml.str().find("<failure message=\"raw code 16777214: expected &quot;"),
              std::string::npos)
        << xml.str();
  }
}

// True once process `pid` catches `signal` (its handler is installed), within 30 s.
bool catchesSignal(pid_t pid, int signal) {
  const auto start = std::chrono::steady_clock::now();
  do {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0 &&
          ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30));
  return false;
}

TEST(ConformanceProgram, CtrlCIsOneLogLineAndStatus130WithNoReport) {
  // A stopped service keeps the kit waiting on its first check.
  ServiceProcess service(reference());
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  const std::string out = service.directory() + "/kit.out";
  const std::string err = service.directory() + "/kit.err";
  const pid_t kit = startProgram({"--only", "identity", "--answer-seconds", "600"}, out, err);
  ASSERT_NE(kit, 0);
  const bool ready = catchesSignal(kit, SIGINT);
  EXPECT_TRUE(ready);
  kill(kit, ready ? SIGINT : SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(kit, &status, 0), kit);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string logged = fileText(err);
  EXPECT_TRUE(
      std::regex_match(logged, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z "
                                          "warn aiservice-conformance: interrupted; no "
                                          "report\n")))
      << logged;
  const std::string report = fileText(out);
  EXPECT_EQ(report.find(" checks: "), std::string::npos) << report;
  kill(service.pid(), SIGCONT);
}

TEST(ConformanceProgram, SavesABreakingRequestInAFreshDirectoryThatItNames) {
  // Without --save-dir the request that took the service down goes to a directory the kit makes
  // under $TMPDIR and names in its summary; the directory it runs in gets nothing.
  const std::string base = test_support::makeTempDirectory();
  const std::string runIn = base + "/run in";
  const std::string temporary = base + "/tmp";
  ASSERT_TRUE(std::filesystem::create_directory(runIn));
  ASSERT_TRUE(std::filesystem::create_directory(temporary));
  const char* previous = getenv("TMPDIR");
  const std::string restore = previous != nullptr ? previous : "";
  ServiceProcess service(faulty("crash-on-truncated"));
  setenv("TMPDIR", temporary.c_str(), 1);
  std::string out;
  const int status = runProgram(
      {"--only", "robustness", "--seed", "17", "--fuzz-seconds", "30", "--answer-seconds", "10"},
      &out, runIn);
  if (previous != nullptr) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(status, 1) << out;
  const std::string named = "requests that broke the service saved in ";
  const size_t at = out.find(named);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t start = at + named.size();
  const std::string directory = out.substr(start, out.find('\n', start) - start);
  EXPECT_EQ(directory.rfind(temporary + "/aiservice-conformance-", 0), 0u) << directory;
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    saved.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(saved.size(), 1u) << directory;
  EXPECT_EQ(saved[0].rfind("aiservice-conformance-seed17-request", 0), 0u) << saved[0];
  EXPECT_NE(out.find("saved to " + directory + "/" + saved[0]), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(runIn));
  std::filesystem::remove_all(base);
}

TEST(ConformanceKit, ProfileLinesThatDoNotParseAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"code unknown-handle\n", ":1: expected 'code NAME NUMBER'"},
      {"# fine\ncode no-such-code 3\n", ":2: unknown code name"},
      {"allocate 4096\n", ":1: expected 'allocate"},
      {"allocate 1 2 fds x\n", ":1: expected 'allocate"},
      {"unknown-handle 12abc\n", ":1: expected 'unknown-handle NUMBER'"},
      {"frobnicate 1\n", ":1: unknown line 'frobnicate'"},
  };
  const std::string directory = test_support::makeTempDirectory();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string path = directory + "/profile.txt";
    std::ofstream(path) << c.text;
    conf::Profile profile;
    std::string error;
    EXPECT_FALSE(conf::parseProfile(path, &profile, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  conf::Profile profile;
  std::string error;
  ASSERT_TRUE(conf::parseProfile(AISERVICE_REFERENCE_PROFILE, &profile, &error)) << error;
  EXPECT_EQ(profile.codes.at("no-listener"), 12);
  EXPECT_EQ(profile.allocateFds, 1);
  std::filesystem::remove_all(directory);
}

}  // namespace
