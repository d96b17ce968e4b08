// binder-host: looks at and tidies the host platform's service registry.
//
//   binder-host list [--timeout S]         every name: alive or stale, whether it answers a
//                                          ping, the serving pid and uid
//   binder-host ping NAME [--timeout S]    one ping transaction and its round-trip time
//   binder-host wait NAME [--timeout S]    until NAME answers a ping (default: no time limit)
//   binder-host dump NAME [--timeout S] [-- ARGS...]   the service's dump, on stdout
//   binder-host clean                      removes stale sockets only
//   binder-host settings [--json]          every BINDER_HOST_ setting in force here, and where its
//                                          value came from (default, environment, program)
//   binder-host help [COMMAND]
//
// Every command takes --json: one JSON document on stdout instead of text (also when it fails:
// "ok" false and the error). Exit status: 0 done, 1 failed (not found, no answer in time, a
// registry directory that does not exist or cannot be used), 2 usage. Help and version go to
// stdout; messages go to stderr as lines of the platform's shape (time, level, "binder-host:",
// text), at the level of BINDER_HOST_LOG; usage errors as program_cli.h says.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/json_text.h>
#include <binder_host/limits.h>
#include <binder_host/log.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <binder_host/status_text.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_line.h"
#include "program_cli.h"
#include "registry_check.h"

#ifndef BINDER_HOST_TOOL_VERSION
#define BINDER_HOST_TOOL_VERSION "0"
#endif

namespace {

constexpr const char* kProgram = "binder-host";
constexpr int kFailed = 1;

// The first error, for the --json document of a failed command.
std::string gFirstError;

int fail(const std::string& text) {
  std::fflush(stdout);
  if (gFirstError.empty()) gFirstError = text;
  aiservice_example::writeLine(aiservice_example::Level::kError, kProgram, text);
  return kFailed;
}

struct Options {
  std::string name;
  double timeoutSeconds = 0;  // 0: none
  bool json = false;
  std::vector<std::string> dumpArgs;
};

// The registry directory must exist for every command but wait (a service makes it when it
// starts): a mistyped --registry must not look like an empty registry. "" when it exists.
std::string missingRegistry() {
  const std::string directory = binder_host::registryDirectory();
  if (!aiservice_example::inspectRegistryDirectory(directory, /*forPublishing=*/false).missing) {
    return std::string();
  }
  return "the registry directory " + directory +
         " does not exist (a service makes it when it first starts there); check --registry or "
         "BINDER_HOST_DIR";
}

// Why `name` is not reachable: stale, absent, or the registry cannot be used.
std::string whyNotFound(const std::string& name) {
  std::vector<binder_host::ServiceEntry> services;
  std::string reason;
  const std::string directory = binder_host::registryDirectory();
  if (!binder_host::listServices(&services, &reason)) return reason;
  for (const auto& service : services) {
    if (service.name == name && !service.alive) {
      return name + " is stale in " + directory +
             " (the process that served it is gone; `binder-host clean` removes it)";
    }
  }
  return "no service " + name + " in " + directory;
}

// Ends the session of a service that did not answer in time, so that the call waiting on it
// returns. The platform's line about the ended session says only what we did ourselves: at the
// default level it is left out.
void giveUp(AIBinder* binder) {
  if (binder_host::logLevel() == binder_host::LogLevel::kWarn) {
    binder_host::setLogLevel(binder_host::LogLevel::kError);
  }
  binder_host::endSessionOf(binder);
}

// Runs `call` (a transaction on `binder`) with a time limit: when it does not return in time
// the session is ended, which makes the call return STATUS_DEAD_OBJECT. False on time-out.
bool withDeadline(AIBinder* binder, double seconds, const std::function<void()>& call) {
  if (seconds <= 0) {
    call();
    return true;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread worker([&] {
    call();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    done.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lock(mutex);
    inTime = done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished; });
  }
  if (!inTime) giveUp(binder);
  worker.join();
  return inTime;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", value);
  return text;
}

std::string statusText(binder_status_t status) {
  switch (status) {
    case STATUS_DEAD_OBJECT:
      return "the service died (STATUS_DEAD_OBJECT)";
    case STATUS_FAILED_TRANSACTION:
      return "the transaction failed (STATUS_FAILED_TRANSACTION)";
    default: {
      const char* name = binder_host::statusName(status);
      return name != nullptr ? std::string(name) + " (" + std::to_string(status) + ")"
                             : "status " + std::to_string(status);
    }
  }
}

// The service's binder, or null with a message printed.
ndk::SpAIBinder find(const std::string& name) {
  // An unusable registry is said once, by us, rather than also by the look-up.
  std::vector<binder_host::ServiceEntry> services;
  std::string reason;
  if (!binder_host::listServices(&services, &reason)) {
    fail(reason);
    return ndk::SpAIBinder();
  }
  ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
  if (binder.get() == nullptr) fail(whyNotFound(name));
  return binder;
}

using binder_host::jsonString;  // invalid UTF-8 (a registry path may hold any bytes) becomes U+FFFD

enum class Answer { kNotAsked, kYes, kNo };

// Pings every live name at once. A name that has not answered by the deadline does not answer
// (its session is ended, so that its ping returns).
std::vector<Answer> pingAll(const std::vector<binder_host::ServiceEntry>& services,
                            double seconds) {
  struct Probe {
    ndk::SpAIBinder binder;
    bool done = false;
    bool answered = false;
  };
  std::vector<Probe> probes(services.size());
  std::mutex mutex;
  std::condition_variable changed;
  size_t pending = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < services.size(); ++i) {
    if (!services[i].alive) continue;
    ++pending;
    threads.emplace_back([&, i] {
      ndk::SpAIBinder binder(AServiceManager_checkService(services[i].name.c_str()));
      {
        std::lock_guard<std::mutex> lock(mutex);
        probes[i].binder = binder;
      }
      const bool answered = binder.get() != nullptr && AIBinder_ping(binder.get()) == STATUS_OK;
      std::lock_guard<std::mutex> lock(mutex);
      probes[i].done = true;
      probes[i].answered = answered;
      --pending;
      changed.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return pending == 0; })) {
      for (Probe& probe : probes) {
        if (!probe.done && probe.binder.get() != nullptr) giveUp(probe.binder.get());
      }
    }
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Answer> answers;
  for (size_t i = 0; i < services.size(); ++i) {
    answers.push_back(!services[i].alive   ? Answer::kNotAsked
                      : probes[i].answered ? Answer::kYes
                                           : Answer::kNo);
  }
  return answers;
}

int runList(const Options& options) {
  if (const std::string missing = missingRegistry(); !missing.empty()) return fail(missing);
  std::vector<binder_host::ServiceEntry> services;
  std::string reason;
  if (!binder_host::listServices(&services, &reason)) return fail(reason);
  const std::vector<Answer> answers = pingAll(services, options.timeoutSeconds);
  if (options.json) {
    std::string out =
        "{\"registry\":" + jsonString(binder_host::registryDirectory()) + ",\"services\":[";
    for (size_t i = 0; i < services.size(); ++i) {
      const auto& service = services[i];
      out += i == 0 ? "" : ",";
      out += "{\"name\":" + jsonString(service.name) +
             ",\"state\":" + (service.alive ? "\"alive\"" : "\"stale\"") +
             ",\"answers\":" + (answers[i] == Answer::kYes ? "true" : "false");
      if (service.alive && service.pid > 0) {
        out +=
            ",\"pid\":" + std::to_string(service.pid) + ",\"uid\":" + std::to_string(service.uid);
      }
      out += "}";
    }
    std::printf("%s],\"ok\":true}\n", out.c_str());
    return 0;
  }
  size_t width = 4;
  for (const auto& service : services) width = std::max(width, service.name.size());
  std::printf("%-*s  %-5s  %-7s  %7s  %7s\n", static_cast<int>(width), "NAME", "STATE", "ANSWERS",
              "PID", "UID");
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& service = services[i];
    const bool known = service.alive && service.pid > 0;
    const char* answer = answers[i] == Answer::kYes  ? "yes"
                         : answers[i] == Answer::kNo ? "no"
                                                     : "-";
    std::printf("%-*s  %-5s  %-7s  %7s  %7s\n", static_cast<int>(width), service.name.c_str(),
                service.alive ? "alive" : "stale", answer,
                known ? std::to_string(service.pid).c_str() : "-",
                known ? std::to_string(service.uid).c_str() : "-");
  }
  return 0;
}

// The settings as this process has them: the environment it was started with, read by the same
// table as every program of the platform (a bad value is logged, on stderr, and marked here).
int runSettings(const Options& options) {
  const std::vector<binder_host::SettingReport> settings = binder_host::settingsInForce();
  if (options.json) {
    std::string out = "{\"settings\":[";
    for (size_t i = 0; i < settings.size(); ++i) {
      const auto& setting = settings[i];
      out += i == 0 ? "" : ",";
      out += "{\"name\":" + jsonString(setting.name) + ",\"value\":" + jsonString(setting.value) +
             ",\"source\":" + jsonString(setting.source) +
             ",\"range\":" + jsonString(setting.range) +
             ",\"meaning\":" + jsonString(setting.meaning);
      if (!setting.ignored.empty()) out += ",\"ignored\":" + jsonString(setting.ignored);
      out += "}";
    }
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
  size_t nameWidth = 4;
  size_t valueWidth = 5;
  for (const auto& setting : settings) {
    nameWidth = std::max(nameWidth, setting.name.size());
    valueWidth = std::max(valueWidth, std::min<size_t>(setting.value.size(), 24));
  }
  std::printf("%-*s  %-*s  %-11s  %s\n", static_cast<int>(nameWidth), "NAME",
              static_cast<int>(valueWidth), "VALUE", "SOURCE", "RANGE");
  for (const auto& setting : settings) {
    std::printf("%-*s  %-*s  %-11s  %s\n", static_cast<int>(nameWidth), setting.name.c_str(),
                static_cast<int>(valueWidth), setting.value.c_str(), setting.source.c_str(),
                setting.range.c_str());
    if (!setting.ignored.empty()) {
      std::printf("%-*s  (the environment's \"%s\" is not valid: ignored)\n",
                  static_cast<int>(nameWidth), "", setting.ignored.c_str());
    }
  }
  return 0;
}

int runPing(const Options& options) {
  if (const std::string missing = missingRegistry(); !missing.empty()) return fail(missing);
  ndk::SpAIBinder binder = find(options.name);
  if (binder.get() == nullptr) return kFailed;
  binder_status_t status = STATUS_OK;
  const auto start = std::chrono::steady_clock::now();
  const bool inTime = withDeadline(binder.get(), options.timeoutSeconds,
                                   [&] { status = AIBinder_ping(binder.get()); });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!inTime)
    return fail(options.name + " did not answer within " + seconds(options.timeoutSeconds));
  if (status != STATUS_OK) return fail(options.name + ": ping failed: " + statusText(status));
  if (options.json) {
    std::printf("{\"name\":%s,\"answered\":true,\"ms\":%.3f,\"ok\":true}\n",
                jsonString(options.name).c_str(), ms);
  } else {
    std::printf("%s: answered in %.3f ms\n", options.name.c_str(), ms);
  }
  return 0;
}

int runWait(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(options.timeoutSeconds));
  auto delay = std::chrono::milliseconds(10);
  for (;;) {
    // An unusable registry will not mend itself while we wait: say why at once.
    std::vector<binder_host::ServiceEntry> services;
    std::string reason;
    if (!binder_host::listServices(&services, &reason)) return fail(reason);
    bool listed = false;
    for (const auto& service : services)
      listed = listed || (service.name == options.name && service.alive);
    bool answered = false;
    if (listed) {
      ndk::SpAIBinder binder(AServiceManager_checkService(options.name.c_str()));
      if (binder.get() != nullptr) {
        // A service that accepted but does not answer must not hold us past the limit.
        const double left = options.timeoutSeconds > 0
                                ? std::max(0.001, std::chrono::duration<double>(
                                                      deadline - std::chrono::steady_clock::now())
                                                      .count())
                                : 0;
        withDeadline(binder.get(), left,
                     [&] { answered = AIBinder_ping(binder.get()) == STATUS_OK; });
      }
    }
    if (answered) {
      if (options.json) {
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("{\"name\":%s,\"ready\":true,\"seconds\":%.3f,\"ok\":true}\n",
                    jsonString(options.name).c_str(), waited);
      } else {
        std::printf("%s: ready\n", options.name.c_str());
      }
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (options.timeoutSeconds > 0 && now >= deadline) {
      return fail(options.name + (listed ? " did not answer" : " did not appear") + " within " +
                  seconds(options.timeoutSeconds) + " in " + binder_host::registryDirectory());
    }
    auto sleep = delay;
    if (options.timeoutSeconds > 0) {
      sleep =
          std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                              std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(sleep);
    delay = std::min(delay * 2, std::chrono::milliseconds(200));
  }
}

int runDump(const Options& options) {
  if (const std::string missing = missingRegistry(); !missing.empty()) return fail(missing);
  ndk::SpAIBinder binder = find(options.name);
  if (binder.get() == nullptr) return kFailed;
  std::vector<const char*> args;
  for (const std::string& arg : options.dumpArgs) args.push_back(arg.c_str());
  // For --json the service writes into a memory file, read back once it is done.
  int target = STDOUT_FILENO;
  int capture = -1;
  if (options.json) {
    capture = memfd_create("binder-host-dump", MFD_CLOEXEC);
    if (capture < 0) return fail(std::string("memfd_create: ") + strerror(errno));
    target = capture;
  }
  std::fflush(stdout);
  binder_status_t status = STATUS_OK;
  const bool inTime = withDeadline(binder.get(), options.timeoutSeconds, [&] {
    status = AIBinder_dump(binder.get(), target, args.data(), static_cast<uint32_t>(args.size()));
  });
  std::string text;
  if (capture >= 0) {
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = pread(capture, chunk, sizeof(chunk), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      text.append(chunk, static_cast<size_t>(n));
    }
    close(capture);
  }
  if (!inTime) {
    return fail(options.name + " did not finish its dump within " +
                seconds(options.timeoutSeconds));
  }
  if (status != STATUS_OK) return fail(options.name + ": dump failed: " + statusText(status));
  if (options.json) {
    std::string out = "{\"name\":" + jsonString(options.name) + ",\"lines\":[";
    const std::vector<std::string> lines = aiservice_example::splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : ",") + jsonString(lines[i]);
    std::printf("%s],\"ok\":true}\n", out.c_str());
  }
  return 0;
}

int runClean(const Options& options) {
  if (const std::string missing = missingRegistry(); !missing.empty()) return fail(missing);
  std::vector<std::string> removed;
  std::string reason;
  const bool ok = binder_host::removeStaleServices(&removed, &reason);
  if (options.json) {
    if (!ok) return fail(reason);
    std::string out =
        "{\"registry\":" + jsonString(binder_host::registryDirectory()) + ",\"removed\":[";
    for (size_t i = 0; i < removed.size(); ++i) out += (i == 0 ? "" : ",") + jsonString(removed[i]);
    std::printf("%s],\"ok\":true}\n", out.c_str());
    return 0;
  }
  for (const std::string& name : removed) std::printf("removed %s\n", name.c_str());
  if (!ok) return fail(reason);
  if (removed.empty())
    std::printf("no stale names in %s\n", binder_host::registryDirectory().c_str());
  return 0;
}

void addName(CLI::App* command, Options* options) {
  aiservice_example::addText(command, "NAME", &options->name,
                             "the service's name, INTERFACE/INSTANCE", "NAME")
      ->required();
}

void addTimeout(CLI::App* command, Options* options, const char* what, const char* shown) {
  aiservice_example::addSeconds(command, "--timeout", &options->timeoutSeconds, what, 86400.0,
                                /*zeroAllowed=*/false, shown);
}

void addJson(CLI::App* command, Options* options, const char* what) {
  command->add_flag("--json", options->json, what);
}

void setHelp(CLI::App* command, const std::string& details,
             std::vector<std::pair<std::string, std::string>> examples) {
  aiservice_example::CommandLine::setHelp(
      command, {details, std::move(examples), "Exit status: 0 done, 1 failed, 2 usage error."});
}

}  // namespace

int main(int argc, char** argv) {
  aiservice_example::initProgramLog(kProgram);
  Options options;
  aiservice_example::CommandLine cli(
      kProgram,
      "Looks at and tidies the host binder platform's service registry: a directory of sockets, "
      "one per published name.",
      std::string(kProgram) + " " + BINDER_HOST_TOOL_VERSION);
  CLI::App& app = cli.app();
  std::string registry;
  aiservice_example::addText(&app, "--registry", &registry,
                             "use this registry directory (sets BINDER_HOST_DIR)", "DIR",
                             binder_host::registryDirectory());
  aiservice_example::CommandLine::setHelp(
      &app,
      {"Registry: $BINDER_HOST_DIR, else $XDG_RUNTIME_DIR/binder_host, else\n"
       "/tmp/binder_host-<uid> (here: " +
           binder_host::registryDirectory() + ").\n'binder-host help COMMAND' describes a command.",
       {{"binder-host list", "every name in the registry, and whether it answers"},
        {"binder-host wait vendor.velra.hardware.aiservice.IAiService/default --timeout 10",
         "until the service answers, at most 10 s"},
        {"binder-host --registry /run/user/1000/binder_host list --json", ""}},
       "Environment: BINDER_HOST_DIR, the registry directory; BINDER_HOST_LOG, the level of "
       "the\n"
       "messages on stderr (error, warn, info, debug).\n"
       "Exit status: 0 done, 1 failed, 2 usage error."});

  CLI::App* list = cli.addCommand(
      "list",
      "every name: alive (a process listens, with its pid and uid) or stale, and whether it "
      "answers a ping");
  addTimeout(list, &options, "how long to wait for the pings", "2");
  addJson(list, &options, "one JSON document instead of the table");
  setHelp(list,
          "One line per name: its state (alive: a process listens on its socket; stale: the\n"
          "process is gone), whether it answered a ping in time, and the serving pid and uid.\n"
          "  "
          "A registry directory that does not exist is an error (status 1).",
          {{"binder-host list", ""}, {"binder-host list --timeout 0.5 --json", ""}});

  options.timeoutSeconds = 10;
  CLI::App* ping = cli.addCommand("ping", "send one ping transaction and time its answer");
  addName(ping, &options);
  addTimeout(ping, &options, "give up after this long", "10");
  addJson(ping, &options, "one JSON document: the name, answered, the time in ms");
  setHelp(ping, "Sends one ping transaction to NAME and prints its round-trip time.",
          {{"binder-host ping vendor.velra.hardware.aiservice.IAiService/default", ""},
           {"binder-host ping vendor.velra.hardware.aiservice.IAiService/lab --json", ""}});

  CLI::App* wait = cli.addCommand("wait", "wait until NAME answers a ping");
  addName(wait, &options);
  addTimeout(wait, &options, "give up after this long", "no limit");
  addJson(wait, &options, "one JSON document when it is ready (or not, in time)");
  setHelp(wait,
          "Waits until NAME is in the registry and answers a ping; the registry directory may\n"
          "      "
          "not exist yet (the service makes it).",
          {{"binder-host wait vendor.velra.hardware.aiservice.IAiService/default --timeout 30", ""},
           {"aiservice-reference-service & binder-host wait "
            "vendor.velra.hardware.aiservice.IAiService/default",
            "start a service, then go on once it serves"}});

  CLI::App* dump =
      cli.addCommand("dump", "print the service's dump; ARGS (after --) are passed to the service");
  addName(dump, &options);
  aiservice_example::addText(dump, "ARGS", &options.dumpArgs, "arguments for the service's dump",
                             "TEXT");
  addTimeout(dump, &options, "give up after this long", "10");
  addJson(dump, &options, "one JSON document, the dump's lines as an array");
  setHelp(dump, "Prints what the service writes for a dump request.",
          {{"binder-host dump vendor.velra.hardware.aiservice.IAiService/default", ""},
           {"binder-host dump vendor.velra.hardware.aiservice.IAiService/default --json -- --all",
            ""}});

  CLI::App* clean = cli.addCommand("clean", "remove stale sockets (names no process listens on)");
  addJson(clean, &options, "one JSON document: the names removed");
  setHelp(clean, "Removes the sockets of names whose process is gone; nothing else.",
          {{"binder-host clean", ""}, {"binder-host clean --json", ""}});

  CLI::App* settings = cli.addCommand(
      "settings",
      "every BINDER_HOST_ setting in force and where it came from (default, environment, program)");
  addJson(settings, &options, "one JSON document instead of the table");
  setHelp(settings,
          "Prints every BINDER_HOST_ setting as this process reads it: its value, and whether\n"
          "it is the default, came from the environment or was set by a program. A value that\n"
          "is out of range is said once on stderr and the default kept.",
          {{"binder-host settings", ""}, {"BINDER_HOST_RING_KB=64 binder-host settings --json", ""}});

  if (const int status = cli.parse(argc, argv); status >= 0) return status;
  // `wait` has no limit unless one is given; `list` waits 2 s for the pings.
  if (wait->parsed() && wait->count("--timeout") == 0) options.timeoutSeconds = 0;
  if (list->parsed() && list->count("--timeout") == 0) options.timeoutSeconds = 2;
  if (!registry.empty()) setenv("BINDER_HOST_DIR", registry.c_str(), 1);

  if (!options.name.empty()) {
    std::string reason;
    if (!binder_host::checkServiceName(options.name.c_str(), &reason)) {
      return cli.usageError("bad service name '" + options.name + "': " + reason);
    }
    if (binder_host::serviceSocketPath(options.name.c_str(), &reason).empty()) {
      return cli.usageError("service name '" + options.name + "': " + reason);
    }
  }
  int status = kFailed;
  if (list->parsed()) status = runList(options);
  if (ping->parsed()) status = runPing(options);
  if (wait->parsed()) status = runWait(options);
  if (dump->parsed()) status = runDump(options);
  if (clean->parsed()) status = runClean(options);
  if (settings->parsed()) status = runSettings(options);
  if (options.json && status != 0) {
    std::printf("{\"command\":%s,\"ok\":false,\"exitStatus\":%d,\"error\":%s}\n",
                jsonString(cli.command()->get_name()).c_str(), status,
                jsonString(gFirstError).c_str());
  }
  std::fflush(stdout);
  return status;
}
