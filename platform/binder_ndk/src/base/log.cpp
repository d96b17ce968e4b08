// The platform's log (binder_host/log.h): level, rate limit, sink.
//
// All state is in one object made on first use and never destroyed, so that static initialisers
// and destructors of any order may log (and a forked child may too). Two locks: `state` guards the
// level and the rate limit's counts and is never held while a line is written; `sink` serialises
// the writing of lines and is recursive so that a sink may call setLogSink.
#include <binder_host/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log_internal.h"
#include "base/sys.h"

namespace binder_host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(1);
constexpr const char* kSource = "binder_host";
// Longer messages are cut here (a message is one line of a log, not a data channel).
constexpr size_t kMaxTextBytes = 4096;

struct Kind {
  Clock::time_point windowStart{};
  int printed = 0;
  size_t suppressed = 0;
  LogLevel level = LogLevel::kWarn;
  std::string lastText;
};

struct LogState {
  std::mutex state;
  std::atomic<bool> levelKnown{false};  // read from the environment or set by setLogLevel
  std::atomic<int> level{static_cast<int>(LogLevel::kWarn)};
  int burst = kDefaultLogBurst;
  std::unordered_map<std::string, Kind> kinds;  // by level and text
  Kind overflow;                                // kinds beyond kMaxLogKinds
  size_t kindsWithSuppressed = 0;               // kinds (and overflow) with suppressed > 0
  std::function<Clock::time_point()> clock;

  std::recursive_mutex sinkMutex;
  std::shared_ptr<const LogSink> sink;  // held by each call, so that a sink may replace itself
};

LogState* makeLogState();

LogState& logState() {
  static LogState* instance = makeLogState();
  return *instance;
}

// A child forked while another thread held a lock of the log would never see it released: the
// forking thread takes both locks around fork() (so that no other thread is inside the log), and
// the child starts with them free.
LogState* makeLogState() {
  LogState* state = new LogState();
  pthread_atfork(
      [] {
        logState().sinkMutex.lock();
        logState().state.lock();
      },
      [] {
        logState().state.unlock();
        logState().sinkMutex.unlock();
      },
      [] {
        // The child's thread has another id than the one that locked, which a recursive mutex
        // would refuse to unlock: the child starts with new, free locks instead.
        new (&logState().state) std::mutex();
        new (&logState().sinkMutex) std::recursive_mutex();
      });
  return state;
}

thread_local bool inSink = false;

void writeToStderr(const std::string& line) {
  std::string out = line + "\n";
  (void)internal::sys::writeAll(STDERR_FILENO, out.data(), out.size());
}

struct Pending {
  LogLevel level;
  std::string text;
};

void emit(const Pending& message) {
  const std::string line = formatLogLine(message.level, kSource, message.text);
  if (inSink) {
    writeToStderr(line);
    return;
  }
  LogState& log = logState();
  std::lock_guard<std::recursive_mutex> lock(log.sinkMutex);
  std::shared_ptr<const LogSink> sink = log.sink;
  if (sink == nullptr) {
    writeToStderr(line);
    return;
  }
  struct InSink {
    InSink() { inSink = true; }
    ~InSink() { inSink = false; }
  } marked;
  (*sink)(LogMessage{message.level, kSource, message.text.c_str(), line.c_str()});
}

// Under log.state: reads BINDER_HOST_LOG once. An unusable value is reported after the lock.
void ensureLevelLocked(LogState& log, std::vector<Pending>* out) {
  if (log.levelKnown.load(std::memory_order_relaxed)) return;
  const char* configured = getenv("BINDER_HOST_LOG");
  LogLevel level = LogLevel::kWarn;
  if (configured != nullptr && configured[0] != '\0' && !parseLogLevel(configured, &level)) {
    level = LogLevel::kWarn;
    out->push_back(Pending{LogLevel::kWarn, std::string("BINDER_HOST_LOG=") + configured +
                                                " is not one of error, warn, info, debug: "
                                                "using warn"});
  }
  log.level.store(static_cast<int>(level), std::memory_order_relaxed);
  log.levelKnown.store(true, std::memory_order_release);
}

std::string suppressedLine(const Kind& kind) {
  return "suppressed " + std::to_string(kind.suppressed) + " similar line" +
         (kind.suppressed == 1 ? "" : "s") + ": " + kind.lastText;
}

// Under log.state: the "suppressed" lines of kinds whose window is over.
void collectSuppressedLocked(LogState& log, Clock::time_point now, std::vector<Pending>* out) {
  if (log.kindsWithSuppressed == 0) return;
  auto report = [&](Kind& kind) {
    if (kind.suppressed == 0 || now - kind.windowStart < kWindow) return;
    out->push_back(Pending{kind.level, suppressedLine(kind)});
    kind.suppressed = 0;
    kind.lastText.clear();
    --log.kindsWithSuppressed;
  };
  for (auto& entry : log.kinds) report(entry.second);
  report(log.overflow);
}

// Under log.state: the count for `key`, making room when the table is full.
Kind& kindFor(LogState& log, const std::string& key, Clock::time_point now) {
  auto found = log.kinds.find(key);
  if (found != log.kinds.end()) return found->second;
  if (log.kinds.size() >= kMaxLogKinds) {
    for (auto it = log.kinds.begin(); it != log.kinds.end();) {
      const bool idle = it->second.suppressed == 0 && now - it->second.windowStart >= kWindow;
      it = idle ? log.kinds.erase(it) : std::next(it);
    }
    if (log.kinds.size() >= kMaxLogKinds) return log.overflow;
  }
  Kind& kind = log.kinds[key];
  kind.windowStart = now - kWindow;  // a new kind starts a window at its first message
  return kind;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "warn";
}

bool parseLogLevel(const char* text, LogLevel* level) {
  if (text == nullptr) return false;
  for (LogLevel candidate :
       {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug}) {
    if (std::strcmp(text, logLevelName(candidate)) == 0) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

LogLevel logLevel() {
  LogState& log = logState();
  if (log.levelKnown.load(std::memory_order_acquire)) {
    return static_cast<LogLevel>(log.level.load(std::memory_order_relaxed));
  }
  std::vector<Pending> pending;
  LogLevel level;
  {
    std::lock_guard<std::mutex> lock(log.state);
    ensureLevelLocked(log, &pending);
    level = static_cast<LogLevel>(log.level.load(std::memory_order_relaxed));
  }
  for (const Pending& message : pending) emit(message);
  return level;
}

void setLogLevel(LogLevel level) {
  LogState& log = logState();
  std::lock_guard<std::mutex> lock(log.state);
  log.level.store(static_cast<int>(level), std::memory_order_relaxed);
  log.levelKnown.store(true, std::memory_order_release);
}

bool logEnabled(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(logLevel()); }

void setLogRateLimit(int linesPerSecond) {
  LogState& log = logState();
  std::lock_guard<std::mutex> lock(log.state);
  log.burst = linesPerSecond > 0 ? linesPerSecond : 0;
}

void setLogSink(LogSink sink) {
  LogState& log = logState();
  std::lock_guard<std::recursive_mutex> lock(log.sinkMutex);
  log.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

std::string formatLogLine(LogLevel level, const char* source, const std::string& text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return internal::utcStamp(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000)) + " " +
         logLevelName(level) + " " + (source != nullptr ? source : "") + ": " + text;
}

void log(LogLevel level, const char* format, ...) {
  if (format == nullptr || !logEnabled(level)) return;
  char buffer[kMaxTextBytes];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  if (length < 0) return;
  std::string text(buffer);
  // One message is one line: a newline inside (from a peer's text, say) is shown, not obeyed.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }

  LogState& log = logState();
  std::vector<Pending> pending;
  bool print = true;
  {
    std::lock_guard<std::mutex> lock(log.state);
    const Clock::time_point now = log.clock ? log.clock() : Clock::now();
    collectSuppressedLocked(log, now, &pending);
    if (log.burst > 0) {
      const std::string key =
          std::string(1, static_cast<char>('0' + static_cast<int>(level))) + text;
      Kind& kind = kindFor(log, key, now);
      if (now - kind.windowStart >= kWindow) {
        kind.windowStart = now;
        kind.printed = 0;
      }
      if (kind.printed < log.burst) {
        ++kind.printed;
      } else {
        print = false;
        if (kind.suppressed++ == 0) ++log.kindsWithSuppressed;
        kind.level = level;
        kind.lastText = text;
      }
    }
  }
  for (const Pending& message : pending) emit(message);
  if (print) emit(Pending{level, std::move(text)});
}

namespace internal {

std::string utcStamp(int64_t seconds, int milliseconds) {
  // The civil date of the day count (days since 1970-01-01, proleptic Gregorian), computed here
  // rather than with gmtime_r, which takes the C library's time-zone lock: a child forked while
  // another thread held it could not log.
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  days += 719468;  // from 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // from March
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ",
           static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
           static_cast<long long>(secondOfDay / 3600),
           static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60),
           milliseconds);
  return stamp;
}

void setLogClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
  LogState& log = logState();
  std::lock_guard<std::mutex> lock(log.state);
  log.clock = std::move(clock);
}

void resetLogForTest() {
  LogState& log = logState();
  std::lock_guard<std::mutex> lock(log.state);
  log.levelKnown = false;
  log.burst = kDefaultLogBurst;
  log.kinds.clear();
  log.overflow = Kind{};
  log.kindsWithSuppressed = 0;
}

}  // namespace internal
}  // namespace binder_host
