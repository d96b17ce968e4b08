// The conformance kit for IAiService services: checks that a live service, found by its registry
// name, speaks the interface exactly and survives what clients and attackers do to it.
//
// The checks are grouped (identity, wire, descriptors, listeners, concurrency-and-death,
// robustness, and profile for the checks of meaning that a service's profile file adds). A
// program (aiservice-conformance) and a project's own GoogleTest suite both call run(): each check
// gives one Result, passed, failed with what was expected and what came, or skipped with why.
//
// Only what the interface and the host platform fix is checked: the descriptor, version and hash;
// the statuses of requests that cannot be read, which are exactly those of the first argument read
// that fails; that replies are a status header and, only when ok, the result; that descriptors in
// requests are closed; that listeners are released; that the service survives bad requests,
// concurrent callers and killed clients. What a handle or a result code means belongs to each
// service: a profile (parseProfile) names the service's own codes for the checks of meaning.
//
// Threads: run() is called from one thread at a time; it starts the process's binder thread pool
// (listener checks receive calls) and threads of its own, all ended before it returns. Checks that
// need client processes re-run Options::helperProgram with childMain's arguments; without one
// they are skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace aiservice_conformance {

inline constexpr const char* kDefaultServiceName =
    "vendor.velra.hardware.aiservice.IAiService/default";

enum class Outcome { kPass, kFail, kSkip };

// What one check found.
struct Result {
  std::string group;  // "wire"
  std::string check;  // "truncated-requests"
  Outcome outcome = Outcome::kSkip;
  std::string detail;  // pass: what was shown; fail: expected and got; skip: why
  double seconds = 0;
  // robustness: the file holding the request after which the check failed, for --replay.
  std::string savedRequest;

  std::string id() const { return group + "." + check; }
};

// The service's own meaning, read from a profile file (see conformance/README.md): names of its
// service-specific codes and requests it accepts. Empty: only the interface is checked.
struct Profile {
  std::string file;
  std::map<std::string, int32_t> codes;  // "unknown-handle" -> 1, ...
  int64_t unknownHandle = -1;            // a handle the service never hands out
  bool haveAllocate = false;             // an allocateBuffer request that it accepts
  int32_t allocateValue1 = 0;
  int32_t allocateValue2 = 0;
  int32_t allocateFds = -1;   // how many descriptors its buffer carries (-1: not checked)
  std::string versionPrefix;  // getVersion's answer starts with this text
};

// Parses a profile file. False with "FILE:LINE: reason" for a line it does not understand.
bool parseProfile(const std::string& path, Profile* profile, std::string* error);

struct Options {
  std::string serviceName = kDefaultServiceName;
  // Groups to run: when `only` is empty every group (the profile group only with a profile),
  // minus `skip`. Names as groups() lists them.
  std::set<std::string> only;
  std::set<std::string> skip;
  Profile profile;
  // How long to wait for an answer before the service counts as no longer answering.
  double answerSeconds = 10;
  // The service's process, for its descriptors and memory; 0 finds it from the registry socket.
  pid_t servicePid = 0;
  // A program that runs childMain (aiservice-conformance itself); empty skips the checks that need
  // client processes.
  std::string helperProgram;
  // concurrency-and-death
  int threads = 8;
  int processes = 4;
  double concurrencySeconds = 2;
  int64_t memorySlackKiB = 64 * 1024;  // the service's resident memory may grow this much
  // robustness
  double fuzzSeconds = 5;
  int64_t fuzzRequests = 0;  // 0: as many as fuzzSeconds allows
  uint64_t seed = 1;
  // Where a request that broke the service is saved. Empty: a fresh directory that the kit
  // makes under $TMPDIR (or /tmp) when it first saves one, named in the report.
  std::string saveDirectory;
  // Called with each result as it is made (progress output); may be empty.
  std::function<void(const Result&)> onResult;
  // Whether a check that could not be made (skipped) still lets the run pass.
  bool allowSkips = false;
};

struct GroupInfo {
  std::string name;
  std::string description;
  std::vector<std::pair<std::string, std::string>> checks;  // name, what it checks
};

// The groups in the order run() runs them.
const std::vector<GroupInfo>& groups();

struct Report {
  std::string serviceName;
  uint64_t seed = 0;
  double seconds = 0;
  std::vector<Result> results;
  // The directory that requests were saved to; empty when none was saved.
  std::string saveDirectory;
  bool allowSkips = false;  // Options::allowSkips of the run

  int count(Outcome outcome) const;
  // True when every check passed: none failed, and none was skipped unless skips are allowed.
  // The program's exit status is 0 exactly then.
  bool passed() const {
    return count(Outcome::kFail) == 0 && (allowSkips || count(Outcome::kSkip) == 0);
  }
};

// Runs the chosen groups against the service. Never throws; a service that cannot be reached
// fails identity.reachable and skips the rest.
Report run(const Options& options);

// Sends the request saved in `file` (golden-corpus format: @target service CODE) to the service
// and checks that it is answered with the status the interface fixes and that the service still
// answers afterwards.
Result replay(const Options& options, const std::string& file);

// One line per result, for a person: "PASS wire.unknown-codes: ...".
std::string formatLine(const Result& result);
// "N checks: P passed, F failed, S skipped ...".
std::string formatSummary(const Report& report);
// One JSON document with every result and the summary.
std::string formatJson(const Report& report);
// JUnit XML: one testsuite per group, one testcase per check.
std::string formatJunit(const Report& report);

// The client processes that the listener and concurrency checks start: argv[1] is
// kChildArgument, then a mode and its arguments. Returns the process's exit status.
inline constexpr const char* kChildArgument = "--conformance-child";
int childMain(int argc, char** argv);

}  // namespace aiservice_conformance
