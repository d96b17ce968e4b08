// The text of a trace: Chrome trace-event JSON, one event per line.
#include <binder_host/json_text.h>
#include <binder_host/status_text.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "binder/binder_internal.h"
#include "trace/trace_internal.h"

namespace binder_host::internal::trace {
namespace {

// Integers without printf's parsing (the writer formats every event's many numbers).
void appendInt(std::string* out, int64_t value) {
  // An int64_t takes at most 20 characters (a sign and 19 digits), so the conversion cannot run
  // out of room and its error code goes unchecked. to_chars writes no terminator; the length comes
  // from result.ptr.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, static_cast<size_t>(result.ptr - digits));
}

// "0x" and 16 hexadecimal digits.
void appendId(std::string* out, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[18] = {'0', 'x'};
  // Filled from the right, lowest four bits first, so leading zeros stay: 0x2a gives
  // "0x000000000000002a". The array has no terminator and is appended by its size.
  for (int i = 17; i >= 2; --i, value >>= 4) text[i] = kDigits[value & 15];
  out->append(text, sizeof(text));
}

// Two lower-case digits for each byte, high half first: the bytes 15 and 160 give "0fa0". Empty
// input appends nothing, which leaves an empty JSON string in formatEvent.
void appendHex(std::string* out, const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  out->reserve(out->size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
  }
}

// The status's name without its "STATUS_" prefix ("BAD_VALUE"), as the trace has always named
// it; "OTHER" for a value that is not a transport status.
const char* statusName(int32_t status) {
  // The qualification matters: a bare statusName here would find this function and call itself.
  const char* name = binder_host::statusName(status);
  return name != nullptr ? name + std::strlen("STATUS_") : "OTHER";
}

// The event's name: the interface's last component and the code ("IAiService#10"); the codes
// that the platform answers itself by what they do.
void appendName(std::string* out, const Event& event) {
  // A null class counts as an empty descriptor. Without a dot the whole descriptor is the short
  // name; when nothing is left, as for a null class or a descriptor ending in a dot, "binder"
  // stands in, so code 3 then reads "binder#3".
  const char* descriptor = event.clazz != nullptr ? event.clazz->descriptor.c_str() : "";
  const char* dot = std::strrchr(descriptor, '.');
  const char* shortName = dot != nullptr ? dot + 1 : descriptor;
  binder_host::appendJsonStringBody(out, *shortName != '\0' ? shortName : "binder");
  switch (event.code) {
    case kPingTransaction:
      out->append(" ping");
      return;
    case kInterfaceTransaction:
      out->append(" interface");
      return;
    case kDumpTransaction:
      out->append(" dump");
      return;
    case kShellCommandTransaction:
      out->append(" shell command");
      return;
    default:
      appendf(out, "#%u", event.code);
  }
}

// Takes at most the first 255 bytes and strips line ends from the tail. A file that cannot be
// opened gives an empty string, not an error, so callers must accept one.
std::string readSmallFile(const char* path) {
  std::string text;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return text;
  char buffer[256];
  const size_t length = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  text.assign(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

void appendf(std::string* out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up `args`, so the second pass for long text needs its own copy. Each
  // return path has to end that copy too.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // Up to 511 characters fit the stack buffer with their terminator. Longer text is formatted
  // again straight into the string, which grows by one extra byte for the terminator and is then
  // cut back by it.
  if (static_cast<size_t>(length) < sizeof(buffer)) {
    out->append(buffer, static_cast<size_t>(length));
  } else {
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(&(*out)[at], static_cast<size_t>(length) + 1, format, again);
    out->resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

// Microseconds with nanosecond digits.
void appendMicros(std::string* out, int64_t ns) {
  // The sign goes out first because the remainder of a negative number is negative and would spoil
  // the digits below: -1500 gives "-1.500".
  if (ns < 0) {
    out->push_back('-');
    ns = -ns;
  }
  appendInt(out, ns / 1000);
  // Three digits, padded with zeros, keep the value exact without floating point: 1234567 ns gives
  // "1234.567" and 5 ns gives "0.005".
  const int fraction = static_cast<int>(ns % 1000);
  const char text[4] = {'.', static_cast<char>('0' + fraction / 100),
                        static_cast<char>('0' + fraction / 10 % 10),
                        static_cast<char>('0' + fraction % 10)};
  out->append(text, sizeof(text));
}

// Appends one complete JSON object without a separator; writeBatch puts ",\n" before it. The order
// of the appends matters: "args" is opened halfway and stays open until the closing "}}", so a
// field added after that point lands inside it.
void formatEvent(const Event& event, pid_t pid, pid_t tid, std::string* out) {
  const bool oneway = (event.flags & FLAG_ONEWAY) != 0;
  // Writes its own leading comma, so it can never give an object's first member. The name is not
  // escaped.
  auto field = [out](const char* name, int64_t value) {
    out->append(",\"");
    out->append(name);
    out->append("\":");
    appendInt(out, value);
  };
  out->append("{\"name\":\"");
  appendName(out, event);
  out->append(event.server ? "\",\"cat\":\"binder_serve\",\"ph\":\"X\""
                           : "\",\"cat\":\"binder_call\",\"ph\":\"X\"");
  field("pid", pid);
  field("tid", tid);
  out->append(",\"ts\":");
  appendMicros(out, event.start);
  out->append(",\"dur\":");
  // An end that is not later than the start gives a duration of 0, never a negative one.
  appendMicros(out, event.end > event.start ? event.end - event.start : 0);
  // Id 0 means the call has none, and no flow is drawn. Otherwise the client's slice and the
  // server's slice with the same bind_id are joined by an arrow, out of the client and into the
  // server.
  if (event.callId != 0) {
    out->append(",\"bind_id\":\"");
    appendId(out, event.callId);
    out->append(event.server ? "\",\"flow_in\":true" : "\",\"flow_out\":true");
  }
  out->append(event.server ? ",\"args\":{\"side\":\"server\",\"descriptor\":\""
                           : ",\"args\":{\"side\":\"client\",\"descriptor\":\"");
  if (event.clazz != nullptr)
    binder_host::appendJsonStringBody(out, event.clazz->descriptor.c_str());
  out->push_back('"');
  field("code", event.code);
  out->append(oneway ? ",\"oneway\":true" : ",\"oneway\":false");
  field("flags", event.flags);
  out->append(",\"call_id\":\"");
  appendId(out, event.callId);
  out->push_back('"');
  field("peer_pid", event.peerPid);
  field("request_bytes", event.requestBytes);
  field("request_fds", event.requestFds);
  field("request_binders", event.requestBinders);
  // A one-way call has no reply, so its reply fields are left out instead of being shown as zeros.
  if (!oneway) {
    field("reply_bytes", event.replyBytes);
    field("reply_fds", event.replyFds);
    field("reply_binders", event.replyBinders);
  }
  field("status", event.status);
  out->append(",\"status_name\":\"");
  out->append(statusName(event.status));
  out->push_back('"');
  if (event.hasException) {
    field("exception", event.exception);
    if (event.exception == EX_SERVICE_SPECIFIC) field("service_error", event.serviceError);
  }
  if (event.received != 0) {
    out->append(",\"received_us\":");
    appendMicros(out, event.received);
  }
  if (event.payloadDropped) out->append(",\"payload_dropped\":true");
  // The data holds only the first bytes of a parcel, so it can be shorter than request_bytes or
  // reply_bytes say.
  if (event.hasPayload) {
    out->append(",\"request_data\":\"");
    appendHex(out, event.requestData);
    out->push_back('"');
    if (!oneway) {
      out->append(",\"reply_data\":\"");
      appendHex(out, event.replyData);
      out->push_back('"');
    }
  }
  out->append("}}");
}

// The two halves are separate lines because the writer sorts by time and other events may fall
// between them. A viewer pairs them by category, id and name, so these must stay identical in
// both. takeRing asks for them only when the arrival time and the call id are both nonzero.
void formatQueued(const Event& event, pid_t pid, pid_t tid, std::string* begin, std::string* end) {
  for (int i = 0; i < 2; ++i) {
    std::string* out = i == 0 ? begin : end;
    out->append("{\"name\":\"queued ");
    appendName(out, event);
    appendf(out,
            "\",\"cat\":\"binder_queue\",\"ph\":\"%s\",\"id\":\"0x%016llx\",\"pid\":%d,"
            "\"tid\":%d,\"ts\":",
            i == 0 ? "b" : "e", static_cast<unsigned long long>(event.callId),
            static_cast<int>(pid), static_cast<int>(tid));
    appendMicros(out, i == 0 ? event.received : event.start);
    out->push_back('}');
  }
}

std::string threadNameEvent(pid_t pid, const std::string& processName, const ThreadBuffer& buffer) {
  std::string out;
  appendf(&out,
          "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"",
          static_cast<int>(pid), static_cast<int>(buffer.tid));
  // The main thread, whose tid equals the pid, prefers the process's name; other threads use the
  // name kept in their buffer.
  const std::string& name = buffer.tid == pid && !processName.empty() ? processName : buffer.name;
  binder_host::appendJsonStringBody(&out, name.empty() ? "thread" : name.c_str());
  out.append("\"}}");
  return out;
}

std::string programName() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name
                                                  : readSmallFile("/proc/self/comm");
}

std::string processNameEvent(pid_t pid, const std::string& processName) {
  std::string line;
  appendf(&line, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"name\":\"",
          static_cast<int>(pid));
  binder_host::appendJsonStringBody(&line, processName.empty() ? "process" : processName.c_str());
  line.append("\"}}");
  return line;
}

std::string clockEvent(pid_t pid, const TraceOptions& options) {
  std::string line;
  // Both clocks are read back to back, so their difference converts monotonic times to wall time:
  // 5 and 1005 give an offset of 1000. Work put between the two reads would add to the error.
  const int64_t monotonic = clockNs(CLOCK_MONOTONIC);
  const int64_t wall = clockNs(CLOCK_REALTIME);
  appendf(&line,
          "{\"name\":\"binder_host_clock\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"monotonic_us\":",
          static_cast<int>(pid));
  appendMicros(&line, monotonic);
  line.append(",\"wall_us\":");
  appendMicros(&line, wall);
  line.append(",\"boot_id\":\"");
  binder_host::appendJsonStringBody(&line,
                                    readSmallFile("/proc/sys/kernel/random/boot_id").c_str());
  // The cap is reported as 0 while payloads are off, whatever the options hold.
  appendf(&line, "\",\"payload\":%s,\"payload_cap\":%zu}}", options.payload ? "true" : "false",
          options.payload ? options.payloadCap : size_t{0});
  return line;
}

// `lost` counts only the losses since this ring's previous report, and the mark has thread scope
// ("s":"t").
std::string ringLossEvent(pid_t pid, pid_t tid, uint64_t lost, int64_t at) {
  std::string line;
  appendf(&line,
          "{\"name\":\"trace: %llu events lost (thread buffer full)\",\"cat\":\"binder_trace\","
          "\"ph\":\"i\",\"s\":\"t\",\"pid\":%d,\"tid\":%d,\"ts\":",
          static_cast<unsigned long long>(lost), static_cast<int>(pid), static_cast<int>(tid));
  appendMicros(&line, at);
  line.push_back('}');
  return line;
}

// `dropped` is the running total: after 100 earlier drops, a rewrite that drops 50 reports 150.
// compactFile writes a new note into each new file's head, so the total has to include earlier
// rewrites. The mark covers the whole process ("s":"p"), with the pid standing in as tid.
std::string sizeLimitEvent(pid_t pid, uint64_t dropped, int64_t at) {
  std::string line;
  appendf(&line,
          "{\"name\":\"trace: %llu older events dropped (file size limit)\",\"cat\":"
          "\"binder_trace\",\"ph\":\"i\",\"s\":\"p\",\"pid\":%d,\"tid\":%d,\"ts\":",
          static_cast<unsigned long long>(dropped), static_cast<int>(pid), static_cast<int>(pid));
  appendMicros(&line, at);
  line.push_back('}');
  return line;
}

}  // namespace binder_host::internal::trace
