// aiservice-conformance: checks the IAiService behind a registry name and reports one line per
// check, a summary, and on request JSON and JUnit XML. Exit status: 0 when every chosen check
// passed, 1 when one failed or could not be made (skipped; --allow-skips lets those pass), 2 for
// a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "aiservice_conformance/conformance.h"
#include "log_line.h"
#include "program_cli.h"

#ifndef AISERVICE_CONFORMANCE_VERSION
#define AISERVICE_CONFORMANCE_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kProgram = "aiservice-conformance";

// A log line in the shared shape, "<UTC time> <level> aiservice-conformance: <text>", at the
// level of BINDER_HOST_LOG.
void logLine(aiservice_example::Level level, const std::string& text) {
  aiservice_example::writeLine(level, kProgram, text);
}

// A JSON string of the kit's own texts (names and descriptions: ASCII).
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "" when `path` is a file (or, with `directory`, a directory), else what is wrong.
std::string checkPath(const std::string& path, bool directory) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  if (directory && !S_ISDIR(info.st_mode)) return path + " is not a directory";
  if (!directory && S_ISDIR(info.st_mode)) return path + " is a directory, not a file";
  return std::string();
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
    logLine(aiservice_example::Level::kError, "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Ctrl-C or SIGTERM: say so in a log line of the shared shape and leave; the kit's client
// processes end with it (they ask for SIGKILL when their parent dies), and the service sees its
// connections close. The handler only writes the signal's number to a pipe (all it may safely do
// while the interrupted thread might hold the allocator's lock); a thread that waits on the pipe
// formats the line and ends the process.
int gInterruptPipe[2] = {-1, -1};

void onInterrupt(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(gInterruptPipe[1], &byte, 1);
}

void watchInterrupts() {
  if (pipe2(gInterruptPipe, O_CLOEXEC) != 0) {
    logLine(aiservice_example::Level::kWarn,
            std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
    return;
  }
  std::thread([] {
    unsigned char number = 0;
    ssize_t n;
    do {
      n = read(gInterruptPipe[0], &number, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    logLine(aiservice_example::Level::kWarn, "interrupted; no report");
    _exit(128 + number);
  }).detach();
  signal(SIGINT, onInterrupt);
  signal(SIGTERM, onInterrupt);
}

}  // namespace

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

  aiservice_example::initProgramLog(kProgram);
  aiservice_example::CommandLine cli(
      kProgram,
      "Checks that the IAiService behind a registry name speaks the interface exactly and "
      "survives bad requests, concurrent and killed clients. One line per check on stdout, "
      "then a summary.",
      std::string(kProgram) + " " + AISERVICE_CONFORMANCE_VERSION);
  CLI::App& app = cli.app();
  using aiservice_example::addNumber;
  using aiservice_example::addSeconds;
  using aiservice_example::addText;
  addText(&app, "NAME", &options.serviceName, "the service's registry name, INTERFACE/INSTANCE",
          "NAME");
  app.add_flag("--list", list, "list the groups and their checks, and exit (with --json: as JSON)");
  addText(&app, "--only", &only, "run only these groups (repeatable, or comma-separated)", "GROUP",
          aiservice_example::Shown(),
          [groupNames](const std::string& text) {
            for (const std::string& group : groupNames) {
              if (text == group) return std::string();
            }
            return "'" + text + "' is not a group: " + aiservice_example::joined(groupNames, ", ");
          })
      ->delimiter(',');
  addText(&app, "--skip", &skipped, "leave these groups out (repeatable, or comma-separated)",
          "GROUP", aiservice_example::Shown(),
          [groupNames](const std::string& text) {
            for (const std::string& group : groupNames) {
              if (text == group) return std::string();
            }
            return "'" + text + "' is not a group: " + aiservice_example::joined(groupNames, ", ");
          })
      ->delimiter(',');
  addText(&app, "--profile", &profilePath,
          "the service's profile file: its own codes, for the checks of meaning", "PATH",
          aiservice_example::Shown(),
          [](const std::string& path) { return checkPath(path, false); });
  app.add_flag("--json", json, "print one JSON document instead of the lines");
  addText(&app, "--junit", &junitPath, "also write JUnit XML to this file", "PATH");
  addSeconds(&app, "--fuzz-seconds", &options.fuzzSeconds, "how long the robustness run fuzzes",
             86400.0, /*zeroAllowed=*/true);
  addNumber(&app, "--fuzz-requests", &options.fuzzRequests,
            "fuzz exactly this many requests instead (reproduces a run of a seed)", int64_t{0},
            int64_t{1} << 40, "0, as many as --fuzz-seconds allows");
  addNumber(&app, "--seed", &options.seed, "the fuzzing run's seed", uint64_t{0},
            std::numeric_limits<uint64_t>::max());
  addText(&app, "--save-dir", &options.saveDirectory,
          "where a request that broke the service is saved", "DIR",
          aiservice_example::Shown("a fresh directory made under $TMPDIR or /tmp, named in the "
                                   "summary"),
          [](const std::string& path) { return checkPath(path, true); });
  addText(&app, "--replay", &replayPath,
          "send the request saved in this file, check its answer and that the service answers "
          "on, and exit",
          "PATH", aiservice_example::Shown(),
          [](const std::string& path) { return checkPath(path, false); });
  aiservice_example::addReal(&app, "--answer-seconds", &options.answerSeconds,
                             "how long an answer may take before the service counts as not "
                             "answering",
                             0.1, 3600.0, false, aiservice_example::Shown(), "SECONDS");
  addNumber(&app, "--threads", &options.threads, "threads of the concurrency check", 1, 256);
  addNumber(&app, "--processes", &options.processes, "client processes of the concurrency checks",
            1, 64);
  aiservice_example::addReal(&app, "--concurrency-seconds", &options.concurrencySeconds,
                             "how long concurrent clients call", 0.1, 3600.0, false,
                             aiservice_example::Shown(), "SECONDS");
  addNumber(&app, "--memory-slack-mib", &memorySlackMiB,
            "how much the service's resident memory may grow over the concurrency group (MiB)",
            int64_t{0}, int64_t{1} << 20);
  addNumber(&app, "--service-pid", &options.servicePid,
            "the service's process (default: found from its registry socket)", 1, 1 << 22, "");
  app.add_flag("--allow-skips", allowSkips,
               "exit 0 also when a check could not be made (skipped) and none failed");
  aiservice_example::CommandLine::setHelp(
      &app,
      {"A failing request of the fuzzing run is saved (--save-dir) and can be sent again with\n"
       "--replay. The checks' messages go to stdout; the program's own to stderr, at the level\n"
       "of BINDER_HOST_LOG.",
       {{"aiservice-conformance", "every group, against .../IAiService/default"},
        {"aiservice-conformance vendor.velra.hardware.aiservice.IAiService/lab --profile "
         "profile.txt --junit report.xml",
         ""},
        {"aiservice-conformance --only identity,wire --json", ""}},
       "Exit status: 0 every chosen check passed; 1 one failed or was skipped (--allow-skips\n"
       "lets skipped ones pass); 2 bad command line."});
  if (const int status = cli.parse(argc, argv); status >= 0) return status;
  options.memorySlackKiB = memorySlackMiB * 1024;
  options.allowSkips = allowSkips;
  options.only.insert(only.begin(), only.end());
  options.skip.insert(skipped.begin(), skipped.end());
  options.helperProgram = selfPath();
  watchInterrupts();

  if (list && json) {
    std::string out = "{\"groups\":[";
    bool firstGroup = true;
    for (const conf::GroupInfo& group : conf::groups()) {
      out += std::string(firstGroup ? "" : ",") + "{\"name\":" + jsonText(group.name) +
             ",\"description\":" + jsonText(group.description) + ",\"checks\":[";
      firstGroup = false;
      bool firstCheck = true;
      for (const auto& check : group.checks) {
        out += std::string(firstCheck ? "" : ",") +
               "{\"id\":" + jsonText(group.name + "." + check.first) +
               ",\"description\":" + jsonText(check.second) + "}";
        firstCheck = false;
      }
      out += "]}";
    }
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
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
      return cli.usageError("--profile: " + error);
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
