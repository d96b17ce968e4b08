// binder-host: looks at and tidies the host platform's service registry.
//
//   binder-host list [--json] [--timeout S]  every name: alive or stale, whether it answers a
//                                          ping, the serving pid and uid
//   binder-host ping NAME [--timeout S]    one ping transaction and its round-trip time
//   binder-host wait NAME [--timeout S]    until NAME answers a ping (default: no time limit)
//   binder-host dump NAME [--timeout S] [-- ARGS...]   the service's dump, on stdout
//   binder-host clean                      removes stale sockets only
//   binder-host settings [--json]          every BINDER_HOST_ setting in force here, and where its
//                                          value came from (default, environment, program)
//
// Exit status: 0 done, 1 failed (not found, no answer in time, unusable registry), 2 usage. Help
// and version go to stdout; messages go to stderr as lines of the platform's shape (time, level,
// "binder-host:", text).
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/json_text.h>
#include <binder_host/limits.h>
#include <binder_host/log.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <binder_host/status_text.h>
#include <stdlib.h>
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

#ifndef BINDER_HOST_TOOL_VERSION
#define BINDER_HOST_TOOL_VERSION "0"
#endif

namespace {

constexpr const char* kProgram = "binder-host";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void say(binder_host::LogLevel level, const std::string& text) {
  std::fflush(stdout);
  const std::string line = binder_host::formatLogLine(level, kProgram, text) + "\n";
  std::fputs(line.c_str(), stderr);
}

int fail(const std::string& text) {
  say(binder_host::LogLevel::kError, text);
  return kFailed;
}

// A usage error found after parsing (a malformed name).
int usage(const std::string& text) {
  say(binder_host::LogLevel::kError, text + " (run with --help for more information)");
  return kUsage;
}

struct Options {
  std::string name;
  double timeoutSeconds = 0;  // 0: none
  bool json = false;
  std::vector<std::string> dumpArgs;
};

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
    std::printf("%s]}\n", out.c_str());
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
  std::printf("%s: answered in %.3f ms\n", options.name.c_str(), ms);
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
      std::printf("%s: ready\n", options.name.c_str());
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
  ndk::SpAIBinder binder = find(options.name);
  if (binder.get() == nullptr) return kFailed;
  std::vector<const char*> args;
  for (const std::string& arg : options.dumpArgs) args.push_back(arg.c_str());
  std::fflush(stdout);
  binder_status_t status = STATUS_OK;
  const bool inTime = withDeadline(binder.get(), options.timeoutSeconds, [&] {
    status =
        AIBinder_dump(binder.get(), STDOUT_FILENO, args.data(), static_cast<uint32_t>(args.size()));
  });
  if (!inTime) {
    return fail(options.name + " did not finish its dump within " +
                seconds(options.timeoutSeconds));
  }
  if (status != STATUS_OK) return fail(options.name + ": dump failed: " + statusText(status));
  return 0;
}

int runClean() {
  std::vector<std::string> removed;
  std::string reason;
  const bool ok = binder_host::removeStaleServices(&removed, &reason);
  for (const std::string& name : removed) std::printf("removed %s\n", name.c_str());
  if (!ok) return fail(reason);
  if (removed.empty())
    std::printf("no stale names in %s\n", binder_host::registryDirectory().c_str());
  return 0;
}

void addName(CLI::App* command, Options* options) {
  command->add_option("NAME", options->name, "service name, <interface>/<instance>")->required();
}

void addTimeout(CLI::App* command, Options* options, const char* what) {
  command->add_option("--timeout", options->timeoutSeconds, what)
      ->check(CLI::Range(0.001, 86400.0))
      ->type_name("S");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Looks at and tidies the host binder platform's service registry: a directory of sockets, "
      "one per published name.\n"
      "Registry: $BINDER_HOST_DIR, else $XDG_RUNTIME_DIR/binder_host, else "
      "/tmp/binder_host-<uid> (here: " +
          binder_host::registryDirectory() +
          ").\n"
          "Exit status: 0 done, 1 failed, 2 usage error.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + BINDER_HOST_TOOL_VERSION);
  app.require_subcommand(1);
  std::string registry;
  app.add_option("--registry", registry, "use this registry directory (sets BINDER_HOST_DIR)")
      ->type_name("DIR");

  CLI::App* list = app.add_subcommand(
      "list",
      "every name: alive (a process listens, with its pid and uid) or stale, and whether it "
      "answers a ping");
  list->add_flag("--json", options.json, "one JSON document instead of the table");
  addTimeout(list, &options, "wait S seconds for the pings, 0.001..86400 (default: 2)");

  options.timeoutSeconds = 10;
  CLI::App* ping = app.add_subcommand("ping", "send one ping transaction and time its answer");
  addName(ping, &options);
  addTimeout(ping, &options, "give up after S seconds, 0.001..86400 (default: 10)");

  CLI::App* wait = app.add_subcommand("wait", "wait until NAME answers a ping");
  addName(wait, &options);
  addTimeout(wait, &options, "give up after S seconds, 0.001..86400 (default: no limit)");

  CLI::App* dump = app.add_subcommand(
      "dump", "print the service's dump; ARGS (after --) are passed to the service");
  addName(dump, &options);
  dump->add_option("ARGS", options.dumpArgs, "arguments for the service's dump");
  addTimeout(dump, &options, "give up after S seconds, 0.001..86400 (default: 10)");

  CLI::App* clean =
      app.add_subcommand("clean", "remove stale sockets (names no process listens on)");

  CLI::App* settings =
      app.add_subcommand("settings",
                         "every BINDER_HOST_ setting in force and where it came from (default, "
                         "environment, program)");
  settings->add_flag("--json", options.json, "one JSON document instead of the table");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version: stdout
    return usage(error.what());
  }
  // `wait` has no limit unless one is given; `list` waits 2 s for the pings.
  if (wait->parsed() && wait->count("--timeout") == 0) options.timeoutSeconds = 0;
  if (list->parsed() && list->count("--timeout") == 0) options.timeoutSeconds = 2;
  if (!registry.empty()) setenv("BINDER_HOST_DIR", registry.c_str(), 1);

  if (!options.name.empty()) {
    std::string reason;
    if (!binder_host::checkServiceName(options.name.c_str(), &reason)) {
      return usage("bad service name \"" + options.name + "\": " + reason);
    }
    if (binder_host::serviceSocketPath(options.name.c_str(), &reason).empty()) {
      return usage("service name \"" + options.name + "\": " + reason);
    }
  }
  if (list->parsed()) return runList(options);
  if (ping->parsed()) return runPing(options);
  if (wait->parsed()) return runWait(options);
  if (dump->parsed()) return runDump(options);
  if (clean->parsed()) return runClean();
  if (settings->parsed()) return runSettings(options);
  return kUsage;
}
