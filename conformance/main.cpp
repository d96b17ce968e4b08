// aiservice-conformance: checks the IAiService behind a registry name and reports one line per
// check, a summary, and on request JSON and JUnit XML. Exit status: 0 when every chosen check
// passed, 1 when one failed or could not be made (skipped; --allow-skips lets those pass), 2 for
// a usage error.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "aiservice_conformance/conformance.h"

namespace {

constexpr const char* kProgram = "aiservice-conformance";

// A log line in the shared shape: "<UTC time> <level> aiservice-conformance: <text>".
void logLine(const char* level, const std::string& text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
  std::fprintf(stderr, "%s.%03ldZ %s %s: %s\n", stamp, now.tv_nsec / 1000000, level, kProgram,
               text.c_str());
}

std::string selfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  return path;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) {
    logLine("error", "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Ctrl-C or SIGTERM: say so and leave; the kit's client processes end with it (they ask for
// SIGKILL when their parent dies), and the service sees its connections close.
void onInterrupt(int number) {
  static const char kText[] = "aiservice-conformance: interrupted; no report\n";
  (void)!write(2, kText, sizeof(kText) - 1);
  _exit(128 + number);
}

int main(int argc, char** argv) {
  namespace conf = aiservice_conformance;
  if (argc > 1 && std::strcmp(argv[1], conf::kChildArgument) == 0) {
    return conf::childMain(argc, argv);
  }

  conf::Options options;
  std::vector<std::string> groupNames;
  for (const conf::GroupInfo& group : conf::groups()) groupNames.push_back(group.name);
  std::vector<std::string> only, skipped;
  std::string profilePath, junitPath, replayPath;
  bool list = false, json = false, allowSkips = false;
  int64_t memorySlackMiB = options.memorySlackKiB / 1024;

  CLI::App app{
      "Checks that the IAiService behind a registry name speaks the interface exactly and "
      "survives bad requests, concurrent and killed clients. One line per check on stdout, "
      "then a summary; exit 0 when every chosen check passed, 1 when one failed or was "
      "skipped, 2 for a usage error.",
      kProgram};
  app.add_option("name", options.serviceName, "the service's registry name")->capture_default_str();
  app.add_flag("--list", list, "list the groups and their checks, and exit");
  app.add_option("--only", only, "run only these groups (repeatable, or comma-separated)")
      ->delimiter(',')
      ->check(CLI::IsMember(groupNames));
  app.add_option("--skip", skipped, "leave these groups out (repeatable, or comma-separated)")
      ->delimiter(',')
      ->check(CLI::IsMember(groupNames));
  app.add_option("--profile", profilePath,
                 "the service's profile file: its own codes, for the checks of meaning")
      ->check(CLI::ExistingFile);
  app.add_flag("--json", json, "print one JSON document instead of the lines");
  app.add_option("--junit", junitPath, "also write JUnit XML to FILE");
  app.add_option("--fuzz-seconds", options.fuzzSeconds, "how long the robustness run fuzzes")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--fuzz-requests", options.fuzzRequests,
                 "fuzz exactly this many requests instead (reproduces a run of a seed)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  app.add_option("--seed", options.seed, "the fuzzing run's seed")->capture_default_str();
  app.add_option("--save-dir", options.saveDirectory,
                 "where a request that broke the service is saved (default: a fresh directory "
                 "made under $TMPDIR or /tmp, named in the summary)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--replay", replayPath,
                 "send the request saved in FILE, check its answer and that the service "
                 "answers on, and exit")
      ->check(CLI::ExistingFile);
  app.add_option("--answer-seconds", options.answerSeconds,
                 "how long an answer may take before the service counts as not answering")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--threads", options.threads, "threads of the concurrency check")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--processes", options.processes, "client processes of the concurrency checks")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--concurrency-seconds", options.concurrencySeconds,
                 "how long concurrent clients call")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--memory-slack-mib", memorySlackMiB,
                 "how much the service's resident memory may grow over the concurrency group")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 20));
  app.add_option("--service-pid", options.servicePid,
                 "the service's process (default: found from its registry socket)")
      ->check(CLI::Range(1, 1 << 22));
  app.add_flag("--allow-skips", allowSkips,
               "exit 0 also when a check could not be made (skipped) and none failed");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // help to stdout, status 0
  } catch (const CLI::ParseError& e) {
    std::cerr << kProgram << ": " << e.what() << "\n"
              << "Run with --help for the options.\n";
    return 2;
  }
  options.memorySlackKiB = memorySlackMiB * 1024;
  options.allowSkips = allowSkips;
  options.only.insert(only.begin(), only.end());
  options.skip.insert(skipped.begin(), skipped.end());
  options.helperProgram = selfPath();
  signal(SIGINT, onInterrupt);
  signal(SIGTERM, onInterrupt);

  if (list) {
    for (const conf::GroupInfo& group : conf::groups()) {
      std::printf("%s: %s\n", group.name.c_str(), group.description.c_str());
      for (const auto& check : group.checks) {
        std::printf("  %s.%s: %s\n", group.name.c_str(), check.first.c_str(), check.second.c_str());
      }
    }
    return 0;
  }
  if (!profilePath.empty()) {
    std::string error;
    if (!conf::parseProfile(profilePath, &options.profile, &error)) {
      std::cerr << kProgram << ": " << error << "\n";
      return 2;
    }
  }
  if (!replayPath.empty()) {
    const conf::Result result = conf::replay(options, replayPath);
    if (json) {
      conf::Report report;
      report.serviceName = options.serviceName;
      report.results.push_back(result);
      std::printf("%s", conf::formatJson(report).c_str());
    } else {
      std::printf("%s\n", conf::formatLine(result).c_str());
    }
    return result.outcome == conf::Outcome::kPass ? 0 : 1;
  }

  if (!json) {
    options.onResult = [](const conf::Result& result) {
      std::printf("%s\n", conf::formatLine(result).c_str());
      std::fflush(stdout);
    };
  }
  const conf::Report report = conf::run(options);
  if (json) {
    std::printf("%s", conf::formatJson(report).c_str());
  } else {
    std::printf("%s\n", conf::formatSummary(report).c_str());
  }
  if (!junitPath.empty() && !writeFile(junitPath, conf::formatJunit(report))) return 1;
  std::fflush(stdout);
  // Binder threads of the process may still be inside the platform: leave without running
  // static destructors under them.
  _exit(report.passed() ? 0 : 1);
}
