// The platform's messages: one sink, levels, a rate limit, and a way for a program to take the
// lines itself.
//
// Every message the platform prints goes through here as one line of the shape
//   2026-12-24T10:00:00.123Z warn binder_host: <text>
// (UTC time with milliseconds, the level, the source, the text). By default a line goes to
// stderr in one write. Which lines are printed is set by BINDER_HOST_LOG=error|warn|info|debug
// (read at the first message; default warn; an unknown value gives one warning and warn), or by
// setLogLevel, which overrides it.
//
// Rate limit: the same message (the same level and text) is printed at most kDefaultLogBurst
// times per second; further ones in that second are counted, and one line "suppressed N similar
// lines: <the message>" is printed when that second is over and the next message comes (of any
// text). At most kMaxLogKinds distinct messages are tracked at once; those beyond share one
// count, so a flood of distinct texts is limited too and cannot grow memory.
//
// Programs may use formatLogLine for their own lines, so that theirs and the platform's look
// alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace binder_host {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// "error", "warn", "info" or "debug".
const char* logLevelName(LogLevel level);
// Parses one of the names above (exactly, lower case). False for anything else.
bool parseLogLevel(const char* text, LogLevel* level);

// The level in force: setLogLevel's if it was called, else BINDER_HOST_LOG's, else warn.
LogLevel logLevel();
void setLogLevel(LogLevel level);
// True when a message of `level` would be printed (before the rate limit).
bool logEnabled(LogLevel level);

constexpr int kDefaultLogBurst = 10;
constexpr size_t kMaxLogKinds = 256;
// Copies of one message printed per second before the rest are suppressed; 0 turns the limit off.
// Negative values are taken as 0.
void setLogRateLimit(int linesPerSecond);

// One message as a sink receives it.
struct LogMessage {
  LogLevel level;
  const char* source;  // "binder_host"
  const char* text;    // the message alone, no newline
  const char* line;    // the whole line in the shape above, no newline
};
using LogSink = std::function<void(const LogMessage& message)>;

// Sends every printed line to `sink` instead of stderr; an empty function restores stderr. Lines
// reach the sink one at a time (calls are serialised) on the thread that logs, which may be any
// thread of the process, also one inside a binder call: the sink must not wait for other
// threads. A message the sink itself causes on its thread goes to stderr. When setLogSink
// returns, no call of the old sink is running (unless it is called from inside the sink).
void setLogSink(LogSink sink);

// "<UTC time with milliseconds> <level> <source>: <text>", no newline, for the current time.
std::string formatLogLine(LogLevel level, const char* source, const std::string& text);

// Prints a message of the platform (source "binder_host") at `level`, printf-style. Nothing is
// formatted when the level is off.
void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace binder_host
