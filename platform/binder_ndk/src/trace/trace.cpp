// Transaction traces (binder_host/trace.h, trace.h): per-thread rings, the background writer and
// the Chrome trace-event JSON file.
//
// Threads. Every thread that records gets a ThreadBuffer: a ring of kSlots events that only that
// thread writes (head) and only the writer reads (tail), registered once in the buffer list (a
// mutex, taken on registration only). The writer is one background thread that wakes every
// kFlushInterval (or when a ring is half full), takes every ring's events under `writeMutex`
// (the one consumer at a time: flushTrace and stopTrace take it too) and appends them to the file.
// A thread that ends marks its buffer; the writer drops it once it has taken what it held.
//
// File. `{"traceEvents":[` then the metadata events (process name, clock anchor, thread names) and
// the call events, one per line, then a trailer (the loss totals and `]}`). Each write puts the
// new lines where the trailer was and the trailer after them, so the file is valid JSON after
// every write. When the lines written pass the size limit, the oldest are dropped until half the
// limit is left, and the file is rewritten (a new file renamed over the old one).
#include "trace/trace.h"

#include <binder_host/json_text.h>
#include <binder_host/log.h>
#include <binder_host/status_text.h>
#include <binder_host/trace.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "base/sys.h"
#include "binder/binder_internal.h"
#include "parcel/parcel_internal.h"

namespace binder_host::internal::trace {

std::atomic<bool> gActive{false};

namespace {

constexpr size_t kSlots = 4096;  // events per thread ring (a power of 2)
constexpr std::chrono::milliseconds kFlushInterval{100};
constexpr size_t kMaxPayloadCap = 1024 * 1024;
// The payload bytes all of a process's rings may hold together; past it events go without their
// payloads ("payload_dropped"). The writer is woken once half of it is taken. Writing them out
// takes about four times as much again for a moment (hexadecimal, then the text of one write).
constexpr size_t kPayloadBudget = 16 * 1024 * 1024;
// A slot's payload buffers keep at most this much capacity once written out.
constexpr size_t kKeptPayloadCapacity = 512;

// One recorded call.
struct Event {
  bool server = false;
  const AIBinder_Class* clazz = nullptr;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t callId = 0;
  int32_t peerPid = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t received = 0;
  int32_t status = 0;
  bool hasException = false;  // the reply began with a status header
  int32_t exception = 0;
  int32_t serviceError = 0;
  uint32_t requestBytes = 0, requestFds = 0, requestBinders = 0;
  uint32_t replyBytes = 0, replyFds = 0, replyBinders = 0;
  bool hasPayload = false;
  bool payloadDropped = false;  // payloads were on but the ring's budget was spent
  // Payloads (only with TraceOptions::payload): the first bytes of each parcel. The vectors keep
  // their capacity from one use of the slot to the next.
  std::vector<uint8_t> requestData;
  std::vector<uint8_t> replyData;
};

struct ThreadBuffer {
  std::unique_ptr<Event[]> slots{new Event[kSlots]};
  std::atomic<uint64_t> head{0};     // written by the owning thread
  std::atomic<uint64_t> tail{0};     // written by the consumer
  std::atomic<uint64_t> dropped{0};  // events lost because the ring was full
  std::atomic<bool> exited{false};
  pid_t tid = 0;
  std::string name;
  // Consumer state.
  bool named = false;
  uint64_t droppedReported = 0;
};

// Process-wide state. Never destroyed: threads may record until the very end.
struct State {
  std::mutex controlMutex;  // start, stop
  std::mutex buffersMutex;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  // Read by recording threads without a lock (set before gActive is).
  std::atomic<bool> payload{false};
  std::atomic<size_t> payloadCap{0};
  // Payload bytes in events not yet taken, all rings together (signed: a restart that discards
  // events may leave it a little off, never stuck past the budget).
  std::atomic<int64_t> payloadBytes{0};

  std::mutex writeMutex;  // the consumer: takes events, writes the file
  TraceOptions options;
  std::string path;
  int dir = -1;  // the directory that holds the file (O_PATH), for the rewrite at the size limit
  std::string name;  // the file's name in it
  int fd = -1;
  pid_t pid = 0;
  std::string processName;
  std::vector<std::string> meta;  // metadata lines, always at the head of the file
  // Where each event line the file holds begins (at the ",\n" before it), oldest first: what the
  // size limit drops from. Metadata lines are not listed (they are rewritten at the head).
  std::deque<off_t> lineStarts;
  uint64_t lostBufferFull = 0;
  uint64_t lostLimit = 0;
  std::string lossNote;        // the instant event that says what the size limit dropped
  off_t bodyEnd = 0;           // where the trailer begins
  bool compactFailed = false;  // a rewrite at the size limit failed (logged once)
  bool written = false;        // the file holds its header

  std::mutex wakeMutex;
  std::condition_variable wake;
  bool stopping = false;  // under wakeMutex
  std::atomic<bool> kicked{false};
  std::thread writer;
  bool atexitRegistered = false;
};

State*& statePointer() {
  static State* s = new State();
  return s;
}
State& state() { return *statePointer(); }

// Bumped in a forked child: the rings that its one thread had registered belong to the parent's
// state, which the child leaves behind.
std::atomic<uint64_t> gGeneration{1};

void logLine(const char* level, const std::string& text) {
  binder_host::log(std::strcmp(level, "error") == 0 ? binder_host::LogLevel::kError
                                                    : binder_host::LogLevel::kWarn,
                   "%s", text.c_str());
}

// ---------------------------------------------------------------------------------------------
// Call ids

// Traced calls between begin() and their record.
std::atomic<int64_t> gInFlight{0};
// How long stopTrace waits for them (a call may wait for its reply for any time).
constexpr std::chrono::milliseconds kInFlightWait{500};

std::atomic<uint64_t> gPidPart{0};
std::atomic<uint32_t> gCallCounter{0};

void onForkChild() {
  gPidPart.store(static_cast<uint64_t>(::getpid()) << 32, std::memory_order_relaxed);
  // The child has only the forking thread: the parent's rings, writer and file are not its own,
  // and their locks may have been held by threads that do not exist here. The old state is left
  // behind (the parent's file stays open in it, unused).
  gActive.store(false, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_relaxed);
  statePointer() = new State();
}

void ensureForkHandler() {
  static const bool registered = [] {
    gPidPart.store(static_cast<uint64_t>(::getpid()) << 32, std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, onForkChild);
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------------------------
// Recording

thread_local ThreadBuffer* tlsBuffer = nullptr;
thread_local uint64_t tlsGeneration = 0;
thread_local bool tlsEnded = false;

struct ThreadHolder {
  std::shared_ptr<ThreadBuffer> buffer;
  ~ThreadHolder() {
    tlsEnded = true;
    tlsBuffer = nullptr;
    if (buffer != nullptr) buffer->exited.store(true, std::memory_order_release);
  }
};

ThreadBuffer* threadBuffer() {
  State& s = state();
  const uint64_t generation = gGeneration.load(std::memory_order_relaxed);
  if (tlsBuffer != nullptr && tlsGeneration == generation) return tlsBuffer;
  if (tlsEnded) return nullptr;
  thread_local ThreadHolder holder;
  auto buffer = std::make_shared<ThreadBuffer>();
  buffer->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0) buffer->name = name;
  {
    std::lock_guard<std::mutex> lock(s.buffersMutex);
    s.buffers.push_back(buffer);
  }
  holder.buffer = buffer;
  tlsBuffer = buffer.get();
  tlsGeneration = generation;
  return tlsBuffer;
}

void countObjects(const AParcel* parcel, uint32_t* fds, uint32_t* binders) {
  for (const ParcelObject& object : parcel->objects) {
    if (object.kind == ObjectKind::kFd) {
      ++*fds;
    } else {
      ++*binders;
    }
  }
}

void copyPayload(const AParcel* parcel, size_t cap, std::vector<uint8_t>* out) {
  const size_t size = parcel->data.size() < cap ? parcel->data.size() : cap;
  out->assign(parcel->data.begin(), parcel->data.begin() + static_cast<ptrdiff_t>(size));
}

int32_t wordAt(const std::vector<uint8_t>& data, size_t offset) {
  int32_t value;
  std::memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

// The status header at the start of a reply of an interface method: the exception code and, for
// EX_SERVICE_SPECIFIC, the error. False when the bytes do not hold one.
bool readStatusHeader(const std::vector<uint8_t>& data, int32_t* exception, int32_t* error) {
  if (data.size() < 4) return false;
  *exception = wordAt(data, 0);
  *error = 0;
  if (*exception != EX_SERVICE_SPECIFIC) return true;
  size_t offset = 4;
  if (data.size() < offset + 4) return true;
  const int32_t length = wordAt(data, offset);
  offset += 4;
  if (length >= 0) offset += (static_cast<size_t>(length) + 1 + 3) & ~size_t{3};
  offset += 4;  // the reserved header length
  if (data.size() >= offset + 4) *error = wordAt(data, offset);
  return true;
}

void record(bool server, const Call& call) {
  ThreadBuffer* buffer = threadBuffer();
  if (buffer == nullptr) return;
  const uint64_t head = buffer->head.load(std::memory_order_relaxed);
  const uint64_t used = head - buffer->tail.load(std::memory_order_acquire);
  if (used >= kSlots) {
    buffer->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Event& event = buffer->slots[head & (kSlots - 1)];
  event.server = server;
  event.clazz = call.clazz;
  event.code = call.code;
  event.flags = call.flags;
  event.callId = call.callId;
  event.peerPid = call.peerPid;
  event.start = call.start;
  event.end = call.end;
  event.received = call.received;
  event.status = call.status;
  event.requestBytes = event.requestFds = event.requestBinders = 0;
  event.replyBytes = event.replyFds = event.replyBinders = 0;
  event.hasException = false;
  State& s = state();
  bool payload = s.payload.load(std::memory_order_relaxed);
  const size_t cap = s.payloadCap.load(std::memory_order_relaxed);
  bool kickWriter = false;
  event.payloadDropped = false;
  if (payload) {
    const size_t need = std::min(cap, call.request != nullptr ? call.request->data.size() : 0) +
                        std::min(cap, call.reply != nullptr ? call.reply->data.size() : 0);
    const int64_t held =
        s.payloadBytes.fetch_add(static_cast<int64_t>(need), std::memory_order_relaxed);
    if (held + static_cast<int64_t>(need) > static_cast<int64_t>(kPayloadBudget)) {
      s.payloadBytes.fetch_sub(static_cast<int64_t>(need), std::memory_order_relaxed);
      payload = false;
      event.payloadDropped = true;
    } else if (held < static_cast<int64_t>(kPayloadBudget / 2) &&
               held + static_cast<int64_t>(need) >= static_cast<int64_t>(kPayloadBudget / 2)) {
      kickWriter = true;
    }
  }
  event.hasPayload = payload;
  event.requestData.clear();
  event.replyData.clear();
  if (call.request != nullptr) {
    event.requestBytes = static_cast<uint32_t>(call.request->data.size());
    countObjects(call.request, &event.requestFds, &event.requestBinders);
    if (payload) copyPayload(call.request, cap, &event.requestData);
  }
  if (call.reply != nullptr) {
    event.replyBytes = static_cast<uint32_t>(call.reply->data.size());
    countObjects(call.reply, &event.replyFds, &event.replyBinders);
    if (call.code >= FIRST_CALL_TRANSACTION && call.code <= LAST_CALL_TRANSACTION) {
      event.hasException =
          readStatusHeader(call.reply->data, &event.exception, &event.serviceError);
    }
    if (payload) copyPayload(call.reply, cap, &event.replyData);
  }
  buffer->head.store(head + 1, std::memory_order_release);
  if (used + 1 == kSlots / 2 || kickWriter) {
    // Half full (the ring or the payload budget): the writer comes before the next interval
    // would bring it.
    s.kicked.store(true, std::memory_order_relaxed);
    s.wake.notify_one();
  }
}

// ---------------------------------------------------------------------------------------------
// Formatting

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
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

// Integers without printf's parsing (the writer formats every event's many numbers).
void appendInt(std::string* out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, static_cast<size_t>(result.ptr - digits));
}

// "0x" and 16 hexadecimal digits.
void appendId(std::string* out, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[18] = {'0', 'x'};
  for (int i = 17; i >= 2; --i, value >>= 4) text[i] = kDigits[value & 15];
  out->append(text, sizeof(text));
}

// Microseconds with nanosecond digits.
void appendMicros(std::string* out, int64_t ns) {
  if (ns < 0) {
    out->push_back('-');
    ns = -ns;
  }
  appendInt(out, ns / 1000);
  const int fraction = static_cast<int>(ns % 1000);
  const char text[4] = {'.', static_cast<char>('0' + fraction / 100),
                        static_cast<char>('0' + fraction / 10 % 10),
                        static_cast<char>('0' + fraction % 10)};
  out->append(text, sizeof(text));
}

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
  const char* name = binder_host::statusName(status);
  return name != nullptr ? name + std::strlen("STATUS_") : "OTHER";
}

// The event's name: the interface's last component and the code ("IAiService#10"); the codes
// that the platform answers itself by what they do.
void appendName(std::string* out, const Event& event) {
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

void formatEvent(const Event& event, pid_t pid, pid_t tid, std::string* out) {
  const bool oneway = (event.flags & FLAG_ONEWAY) != 0;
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
  appendMicros(out, event.end > event.start ? event.end - event.start : 0);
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

// The async span of a one-way call from its arrival to the moment it ran.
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
  const std::string& name = buffer.tid == pid && !processName.empty() ? processName : buffer.name;
  binder_host::appendJsonStringBody(&out, name.empty() ? "thread" : name.c_str());
  out.append("\"}}");
  return out;
}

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

int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// The file (all under writeMutex)

bool writeAll(int fd, const std::string& text, off_t offset) {
  return sys::pwriteAll(fd, text.data(), text.size(), offset);
}

// Opens the directory that holds `path`'s last component without following a symbolic link in
// any component, so that a link planted in a shared directory cannot send a privileged process's
// trace elsewhere. Sets *name to the last component. -1 (errno set) when a component is a link
// or not a directory, or the path names no file.
int openParentDirectory(const std::string& path, std::string* name) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == ".." || path.back() == '/') {
    errno = EISDIR;
    return -1;
  }
  int dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir >= 0) *name = parts.back();
  return dir;
}

// Makes `name` in `dir` this process's trace file: a new file (O_EXCL), or this user's own
// regular file of an earlier trace that no other process is writing, emptied. Anything else is
// refused: another user's file, a link, a file with a second name, a file another process writes.
// The file stays locked (flock) while it is written. -1 with *why set when refused.
int createTraceFile(int dir, const std::string& name, std::string* why) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool fresh = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (!fresh && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                 st.st_nlink != 1)) {
    ::close(fd);
    *why = "it exists and is not a file of this user's own";
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    *why = "another process is writing it";
    return -1;
  }
  if (!fresh && (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0)) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string trailer(const State& s) {
  std::string out = ",\n";
  appendf(&out,
          "{\"name\":\"binder_host_trace_loss\",\"ph\":\"M\",\"pid\":%d,\"args\":{"
          "\"lost_thread_buffer_full\":%llu,\"dropped_oldest_size_limit\":%llu}}\n]}\n",
          static_cast<int>(s.pid), static_cast<unsigned long long>(s.lostBufferFull),
          static_cast<unsigned long long>(s.lostLimit));
  return out;
}

// Past the size limit: writes a new file (header, metadata, the loss note, the newest half of the
// event lines copied from the old file, trailer) and renames it over the old one. The lines are
// copied in chunks, never held in memory.
bool compactFile(State& s) {
  // Nothing of the state changes unless the new file is in place: a failed rewrite drops nothing.
  const off_t half = static_cast<off_t>(s.options.limitBytes / 2);
  size_t drop = 0;
  while (drop < s.lineStarts.size() && s.bodyEnd - s.lineStarts[drop] > half) ++drop;
  const off_t keepFrom = drop == s.lineStarts.size() ? s.bodyEnd : s.lineStarts[drop];
  const uint64_t lostBefore = s.lostLimit;
  std::string lossNote;
  appendf(&lossNote,
          "{\"name\":\"trace: %llu older events dropped (file size limit)\",\"cat\":"
          "\"binder_trace\",\"ph\":\"i\",\"s\":\"p\",\"pid\":%d,\"tid\":%d,\"ts\":",
          static_cast<unsigned long long>(lostBefore + drop), static_cast<int>(s.pid),
          static_cast<int>(s.pid));
  appendMicros(&lossNote, now());
  lossNote.push_back('}');

  std::string head = "{\"traceEvents\":[\n";
  for (size_t i = 0; i < s.meta.size(); ++i) {
    if (i > 0) head.append(",\n");
    head.append(s.meta[i]);
  }
  head.append(",\n");
  head.append(lossNote);
  // A new file beside the old one, renamed over it: never an existing file, whoever made it.
  const std::string tmp = s.name + ".tmp." + std::to_string(s.pid);
  const int fd =
      ::openat(s.dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  bool ok = writeAll(fd, head, 0);
  off_t to = static_cast<off_t>(head.size());
  std::vector<char> chunk(256 * 1024);
  for (off_t from = keepFrom; ok && from < s.bodyEnd;) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), s.bodyEnd - from));
    const ssize_t n = sys::pread(s.fd, chunk.data(), want, from);
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = writeAll(fd, std::string(chunk.data(), static_cast<size_t>(n)), to);
    from += n;
    to += n;
  }
  s.lostLimit = lostBefore + drop;  // what the new file's trailer says
  if (!ok || !writeAll(fd, trailer(s), to) ||
      ::renameat(s.dir, tmp.c_str(), s.dir, s.name.c_str()) != 0) {
    const int saved = errno;
    s.lostLimit = lostBefore;
    ::close(fd);
    ::unlinkat(s.dir, tmp.c_str(), 0);
    errno = saved;
    return false;
  }
  s.lineStarts.erase(s.lineStarts.begin(), s.lineStarts.begin() + static_cast<ptrdiff_t>(drop));
  s.lossNote = std::move(lossNote);
  const off_t shift = static_cast<off_t>(head.size()) - keepFrom;
  for (off_t& start : s.lineStarts) start += shift;
  ::close(s.fd);
  s.fd = fd;
  s.bodyEnd = to;
  return true;
}

// Takes what every ring holds and writes it. `final`: the trace ends here.
void drainAndWrite(State& s) {
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  {
    std::lock_guard<std::mutex> lock(s.buffersMutex);
    buffers = s.buffers;
  }
  std::string text;
  auto add = [&](const std::string& line) {
    text.append(",\n");
    text.append(line);
  };
  // By time, so that the oldest are the first to go at the size limit.
  std::vector<std::pair<int64_t, std::string>> newLines;
  for (const std::shared_ptr<ThreadBuffer>& buffer : buffers) {
    const bool exited = buffer->exited.load(std::memory_order_acquire);
    const uint64_t head = buffer->head.load(std::memory_order_acquire);
    uint64_t tail = buffer->tail.load(std::memory_order_relaxed);
    if (head != tail && !buffer->named) {
      buffer->named = true;
      std::string line = threadNameEvent(s.pid, s.processName, *buffer);
      s.meta.push_back(line);
      add(line);
    }
    for (; tail != head; ++tail) {
      Event& event = buffer->slots[tail & (kSlots - 1)];
      std::string line;
      formatEvent(event, s.pid, buffer->tid, &line);
      newLines.emplace_back(event.start, std::move(line));
      if (event.server && (event.flags & FLAG_ONEWAY) != 0 && event.received != 0 &&
          event.callId != 0) {
        std::string begin, end;
        formatQueued(event, s.pid, buffer->tid, &begin, &end);
        newLines.emplace_back(event.received, std::move(begin));
        newLines.emplace_back(event.start, std::move(end));
      }
      if (event.hasPayload) {
        s.payloadBytes.fetch_sub(
            static_cast<int64_t>(event.requestData.size() + event.replyData.size()),
            std::memory_order_relaxed);
        for (std::vector<uint8_t>* data : {&event.requestData, &event.replyData}) {
          if (data->capacity() > kKeptPayloadCapacity) std::vector<uint8_t>().swap(*data);
        }
      }
    }
    buffer->tail.store(head, std::memory_order_release);
    const uint64_t dropped = buffer->dropped.load(std::memory_order_relaxed);
    if (dropped != buffer->droppedReported) {
      const uint64_t lost = dropped - buffer->droppedReported;
      buffer->droppedReported = dropped;
      s.lostBufferFull += lost;
      std::string line;
      appendf(&line,
              "{\"name\":\"trace: %llu events lost (thread buffer full)\",\"cat\":\"binder_trace\","
              "\"ph\":\"i\",\"s\":\"t\",\"pid\":%d,\"tid\":%d,\"ts\":",
              static_cast<unsigned long long>(lost), static_cast<int>(s.pid),
              static_cast<int>(buffer->tid));
      const int64_t at = now();
      appendMicros(&line, at);
      line.push_back('}');
      newLines.emplace_back(at, std::move(line));
    }
    if (exited) {
      std::lock_guard<std::mutex> lock(s.buffersMutex);
      for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
        if (it->get() == buffer.get()) {
          s.buffers.erase(it);
          break;
        }
      }
    }
  }
  if (newLines.empty() && text.empty()) return;
  std::stable_sort(newLines.begin(), newLines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : newLines) {
    s.lineStarts.push_back(s.bodyEnd + static_cast<off_t>(text.size()));
    add(entry.second);
  }
  const std::string tail = trailer(s);
  text.append(tail);
  if (s.fd < 0 || !writeAll(s.fd, text, s.bodyEnd)) return;
  s.bodyEnd += static_cast<off_t>(text.size() - tail.size());
  (void)::ftruncate(s.fd, s.bodyEnd + static_cast<off_t>(tail.size()));
  if (!s.lineStarts.empty() &&
      s.bodyEnd - s.lineStarts.front() > static_cast<off_t>(s.options.limitBytes) &&
      !compactFile(s) && !s.compactFailed) {
    // The file goes on growing past its limit; said once.
    s.compactFailed = true;
    logLine("error",
            "trace: cannot rewrite " + s.path + " at its size limit: " + std::strerror(errno));
  }
}

void writerLoop() {
  State& s = state();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.wakeMutex);
      s.wake.wait_for(lock, kFlushInterval,
                      [&] { return s.stopping || s.kicked.load(std::memory_order_relaxed); });
      if (s.stopping) return;
    }
    s.kicked.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s.writeMutex);
    drainAndWrite(s);
  }
}

void stopAtExit() { (void)binder_host::stopTrace(); }

std::string expandPath(const char* path) {
  std::string out;
  for (const char* p = path; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'p') {
      out += std::to_string(::getpid());
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

int64_t now() { return clockNs(CLOCK_MONOTONIC); }

uint64_t newCallId() {
  ensureForkHandler();
  const uint32_t counter = gCallCounter.fetch_add(1, std::memory_order_relaxed);
  return gPidPart.load(std::memory_order_relaxed) | counter;
}

int64_t begin() {
  gInFlight.fetch_add(1, std::memory_order_relaxed);
  return now();
}

void recordClient(const Call& call) {
  record(false, call);
  gInFlight.fetch_sub(1, std::memory_order_release);
}

void recordServer(const Call& call) {
  record(true, call);
  gInFlight.fetch_sub(1, std::memory_order_release);
}

void startFromEnvironmentOnce() {
  static const bool started = [] {
    const char* path = std::getenv("BINDER_HOST_TRACE");
    if (path == nullptr || *path == '\0') return false;
    TraceOptions options;
    // The payload and size settings: a bad value was logged when the settings were read.
    const uint64_t payload = setting(Setting::kTracePayload);
    if (payload != 0) {
      options.payload = true;
      if (payload > 1) options.payloadCap = static_cast<size_t>(payload);
    }
    options.limitBytes = static_cast<size_t>(setting(Setting::kTraceLimitMb)) * 1024 * 1024;
    return binder_host::startTrace(path, options);
  }();
  (void)started;
}

}  // namespace binder_host::internal::trace

namespace binder_host {

using internal::trace::gActive;
using internal::trace::State;

bool startTrace(const char* path, const TraceOptions& options) {
  using namespace internal::trace;
  ensureForkHandler();
  State& s = state();
  std::lock_guard<std::mutex> control(s.controlMutex);
  if (path == nullptr || *path == '\0') {
    logLine("error", "trace: no file given");
    return false;
  }
  if (gActive.load(std::memory_order_relaxed)) {
    logLine("error",
            std::string("trace: already writing ") + s.path + "; " + path + " not started");
    return false;
  }
  const std::string expanded = expandPath(path);
  std::string name, why;
  const int dir = openParentDirectory(expanded, &name);
  if (dir < 0) {
    why = errno == ENOTDIR || errno == ELOOP
              ? "a directory in the path is a symbolic link or not a directory"
              : std::strerror(errno);
  }
  const int fd = dir < 0 ? -1 : createTraceFile(dir, name, &why);
  if (fd < 0) {
    if (dir >= 0) ::close(dir);
    logLine("error", "trace: cannot create " + expanded + ": " + why);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(s.writeMutex);
    s.options = options;
    if (s.options.payloadCap > kMaxPayloadCap) s.options.payloadCap = kMaxPayloadCap;
    if (s.options.limitBytes < 4096) s.options.limitBytes = 4096;
    s.payloadBytes.store(0, std::memory_order_relaxed);
    s.payload.store(s.options.payload, std::memory_order_relaxed);
    s.payloadCap.store(s.options.payloadCap, std::memory_order_relaxed);
    s.path = expanded;
    s.dir = dir;
    s.name = name;
    s.fd = fd;
    s.pid = ::getpid();
    s.lineStarts.clear();
    s.compactFailed = false;
    s.lostBufferFull = 0;
    s.lostLimit = 0;
    s.lossNote.clear();
    s.meta.clear();
    {
      // What the rings hold from an earlier trace is not part of this one.
      std::lock_guard<std::mutex> buffersLock(s.buffersMutex);
      for (const auto& buffer : s.buffers) {
        buffer->tail.store(buffer->head.load(std::memory_order_acquire), std::memory_order_release);
        buffer->droppedReported = buffer->dropped.load(std::memory_order_relaxed);
        buffer->named = false;
      }
    }
    // The program's name (the kernel's thread name of the main thread is cut at 15 bytes).
    std::string process = program_invocation_short_name != nullptr
                              ? program_invocation_short_name
                              : readSmallFile("/proc/self/comm");
    s.processName = process;
    std::string line;
    appendf(&line, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"name\":\"",
            static_cast<int>(s.pid));
    binder_host::appendJsonStringBody(&line, process.empty() ? "process" : process.c_str());
    line.append("\"}}");
    s.meta.push_back(line);
    line.clear();
    const int64_t monotonic = clockNs(CLOCK_MONOTONIC);
    const int64_t wall = clockNs(CLOCK_REALTIME);
    appendf(&line,
            "{\"name\":\"binder_host_clock\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"monotonic_us\":",
            static_cast<int>(s.pid));
    appendMicros(&line, monotonic);
    line.append(",\"wall_us\":");
    appendMicros(&line, wall);
    line.append(",\"boot_id\":\"");
    binder_host::appendJsonStringBody(&line,
                                      readSmallFile("/proc/sys/kernel/random/boot_id").c_str());
    appendf(&line, "\",\"payload\":%s,\"payload_cap\":%zu}}", s.options.payload ? "true" : "false",
            s.options.payload ? s.options.payloadCap : size_t{0});
    s.meta.push_back(line);
    std::string text = "{\"traceEvents\":[\n" + s.meta[0] + ",\n" + s.meta[1];
    const std::string tail = trailer(s);
    if (!writeAll(fd, text + tail, 0)) {
      logLine("error", "trace: cannot write " + expanded + ": " + std::strerror(errno));
      ::close(fd);
      ::close(dir);
      s.fd = -1;
      s.dir = -1;
      return false;
    }
    s.bodyEnd = static_cast<off_t>(text.size());
    s.written = true;
  }
  {
    std::lock_guard<std::mutex> lock(s.wakeMutex);
    s.stopping = false;
  }
  s.writer = std::thread([] {
    pthread_setname_np(pthread_self(), "binder:trace");
    writerLoop();
  });
  if (!s.atexitRegistered) {
    s.atexitRegistered = true;
    std::atexit(stopAtExit);
  }
  gActive.store(true, std::memory_order_release);
  return true;
}

bool stopTrace() {
  using namespace internal::trace;
  State& s = state();
  std::lock_guard<std::mutex> control(s.controlMutex);
  if (!gActive.load(std::memory_order_relaxed)) return false;
  gActive.store(false, std::memory_order_release);
  // Calls that began while it ran are written too, unless one waits for long (a call that waits
  // for a reply is only recorded once it has it).
  const auto deadline = std::chrono::steady_clock::now() + kInFlightWait;
  while (gInFlight.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(s.wakeMutex);
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.writer.joinable()) s.writer.join();
  std::lock_guard<std::mutex> lock(s.writeMutex);
  drainAndWrite(s);
  if (s.fd >= 0) {
    ::fsync(s.fd);
    ::close(s.fd);
  }
  if (s.dir >= 0) ::close(s.dir);
  s.fd = -1;
  s.dir = -1;
  s.written = false;
  s.lineStarts.clear();
  return true;
}

bool flushTrace() {
  using namespace internal::trace;
  State& s = state();
  if (!gActive.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(s.writeMutex);
  if (s.fd < 0) return false;
  drainAndWrite(s);
  return true;
}

bool traceActive() { return internal::trace::gActive.load(std::memory_order_acquire); }

}  // namespace binder_host
