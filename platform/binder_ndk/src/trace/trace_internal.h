// What the four parts of transaction traces share: the event, the per-thread ring, the
// process-wide state, and the functions each part gives the others.
//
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
//
// Parts: trace.cpp (start, stop, flush, settings, call ids), trace_buffer.cpp (the rings,
// recording, fork), trace_json.cpp (the text of events and metadata), trace_file.cpp (the writer
// thread, the file's trailer, the rewrite at the size limit).
#pragma once

#include <android/binder_ibinder.h>
#include <binder_host/trace.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace.h"

namespace binder_host::internal::trace {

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

// The state of the trace in force. Replaced in a forked child (trace_buffer.cpp).
State*& statePointer();
inline State& state() { return *statePointer(); }

// One line to the platform's log ("error" or a warning).
void logLine(const char* level, const std::string& text);

inline int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// trace.cpp: the high half of every call id, this process's pid (again in a forked child).
void setCallIdPid();

// trace_buffer.cpp
// Registers the fork handler once (a forked child starts with no trace).
void ensureForkHandler();
// Copies one call into the calling thread's ring (made on its first call).
void record(bool server, const Call& call);

// trace_json.cpp
void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Microseconds with nanosecond digits.
void appendMicros(std::string* out, int64_t ns);
// An "X" slice for a call.
void formatEvent(const Event& event, pid_t pid, pid_t tid, std::string* out);
// The async span of a one-way call from its arrival to the moment it ran.
void formatQueued(const Event& event, pid_t pid, pid_t tid, std::string* begin, std::string* end);
std::string threadNameEvent(pid_t pid, const std::string& processName, const ThreadBuffer& buffer);
// The program's name (the kernel's thread name of the main thread is cut at 15 bytes).
std::string programName();
// The metadata lines at the head of the file: the process's name, and the clocks and boot id
// that let traces of several processes line up.
std::string processNameEvent(pid_t pid, const std::string& processName);
std::string clockEvent(pid_t pid, const TraceOptions& options);
// The instant event for events a full ring lost.
std::string ringLossEvent(pid_t pid, pid_t tid, uint64_t lost, int64_t at);
// The instant event for what the size limit dropped, all rewrites together.
std::string sizeLimitEvent(pid_t pid, uint64_t dropped, int64_t at);

// trace_file.cpp (all under writeMutex but openTraceFile and writerLoop)
// Makes the file at `path` (see createTraceFile): its descriptor, with *dir (the directory that
// holds it, O_PATH) and *name set; -1 with one line logged when refused.
int openTraceFile(const std::string& path, int* dir, std::string* name);
// Writes the head of a new trace (the metadata lines) and its trailer. False (logged, the file
// and directory closed) when it cannot.
bool writeHead(State& s);
// Takes what every ring holds and writes it.
void drainAndWrite(State& s);
// The writer thread's body: drains every kFlushInterval, or sooner when kicked.
void writerLoop();

}  // namespace binder_host::internal::trace
