// Transaction traces (binder_host/trace.h, trace.h): starting, stopping and flushing a trace, its
// settings, and the call ids that frames carry. How the parts fit is told in trace_internal.h.
#include "trace/trace.h"

#include <binder_host/log.h>
#include <binder_host/trace.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/settings.h"
#include "trace/trace_internal.h"

namespace binder_host::internal::trace {

std::atomic<bool> gActive{false};

namespace {

// Traced calls between begin() and their record.
std::atomic<int64_t> gInFlight{0};
// How long stopTrace waits for them (a call may wait for its reply for any time).
constexpr std::chrono::milliseconds kInFlightWait{500};

std::atomic<uint64_t> gPidPart{0};
std::atomic<uint32_t> gCallCounter{0};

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

// Refuses a start without a file or while a trace is being written (one line logged).
bool mayStart(const State& s, const char* path) {
  if (path == nullptr || *path == '\0') {
    logLine("error", "trace: no file given");
    return false;
  }
  if (gActive.load(std::memory_order_relaxed)) {
    logLine("error",
            std::string("trace: already writing ") + s.path + "; " + path + " not started");
    return false;
  }
  return true;
}

// The state of a new trace in the file `fd` (named `name` in `dir`): its options brought into
// range, nothing of an earlier trace kept, and the metadata lines of its head.
void resetForNewTrace(State& s, const TraceOptions& options, const std::string& path, int dir,
                      const std::string& name, int fd) {
  s.options = options;
  if (s.options.payloadCap > kMaxPayloadCap) s.options.payloadCap = kMaxPayloadCap;
  if (s.options.limitBytes < 4096) s.options.limitBytes = 4096;
  s.payloadBytes.store(0, std::memory_order_relaxed);
  s.payload.store(s.options.payload, std::memory_order_relaxed);
  s.payloadCap.store(s.options.payloadCap, std::memory_order_relaxed);
  s.path = path;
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
  s.processName = programName();
  s.meta.push_back(processNameEvent(s.pid, s.processName));
  s.meta.push_back(clockEvent(s.pid, s.options));
}

void startWriter(State& s) {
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
}

}  // namespace

void logLine(const char* level, const std::string& text) {
  binder_host::log(std::strcmp(level, "error") == 0 ? binder_host::LogLevel::kError
                                                    : binder_host::LogLevel::kWarn,
                   "%s", text.c_str());
}

void setCallIdPid() {
  gPidPart.store(static_cast<uint64_t>(::getpid()) << 32, std::memory_order_relaxed);
}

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
  if (!mayStart(s, path)) return false;
  const std::string expanded = expandPath(path);
  int dir = -1;
  std::string name;
  const int fd = openTraceFile(expanded, &dir, &name);
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> lock(s.writeMutex);
    resetForNewTrace(s, options, expanded, dir, name, fd);
    if (!writeHead(s)) return false;
  }
  startWriter(s);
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
