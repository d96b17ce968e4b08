#include "base/busy_poll.h"

#include "base/settings.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace binder_host::internal {

namespace {

static_assert(BusyPoll::kDefaultCapNs == 50 * 1000 && BusyPoll::kMaxCapNs == 1000 * 1000,
              "the BINDER_HOST_POLL_US row of base/settings.cpp has these bounds");

// What the machine allows (the cap itself is a setting).
struct Settings {
  int maxPollers = 1;
};

int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Settings readSettings() {
  Settings settings;
  const int cpus = allowedCpus();
  settings.maxPollers = std::clamp(cpus / 2, 1, 2);
  return settings;
}

const Settings& settings() {
  static const Settings* value = new Settings(readSettings());
  return *value;
}

// The last look at the machine: when (BusyPoll::now(), 0 before the first) and its decision.
struct MachineLook {
  std::atomic<int64_t> at{0};
  std::atomic<bool> shortOfCpus{true};
};
MachineLook& machineLook() {
  static MachineLook value;
  return value;
}

// The threads the machine runs or wants to run, on average over the last minute (the kernel's
// load average, by sysinfo: no descriptor, so nothing comes and goes under the feet of whoever
// counts this process's descriptors); 0 when unknown.
int runnableNow() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  const unsigned long load = info.loads[0] >> SI_LOAD_SHIFT;
  return static_cast<int>(std::min<unsigned long>(load, INT32_MAX));
}

// Until when (BusyPoll::now()) no thread polls: a poller's yield was held off by another
// thread (relax); 0 when never.
std::atomic<int64_t>& contendedUntil() {
  static std::atomic<int64_t> value{0};
  return value;
}

std::atomic<int>& pollers() {
  static std::atomic<int> value{0};
  return value;
}

std::atomic<uint64_t>& pollsBegun() {
  static std::atomic<uint64_t> value{0};
  return value;
}

// The thread's window per kind.
PollWindow& window(BusyPoll::Kind kind) {
  const int64_t cap = BusyPoll::capNs();
  thread_local PollWindow windows[3] = {PollWindow(cap, PollWindow::kReplyWinFraction),
                                        PollWindow(cap, PollWindow::kWinFraction),
                                        PollWindow(cap, PollWindow::kWinFraction)};
  return windows[static_cast<int>(kind)];
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

int64_t PollWindow::next(int64_t cap) {
  open_ = std::min(open_, cap);
  return open_;
}

void PollWindow::polled(bool succeeded, int64_t spunNs, int64_t cap) {
  if (succeeded && spunNs <= win(cap)) {
    open_ = std::min(cap, std::max(kMinWindowNs, open_ * 2));
    retrying_ = false;
    retryAfter_ = kFirstRetryAfter;
    return;
  }
  // A try after blocking waits that did not win closes at once, and the next comes later.
  open_ = retrying_ ? 0 : open_ / 2;
  if (open_ < kMinWindowNs) {
    if (retrying_) retryAfter_ = std::min(kMaxRetryAfter, retryAfter_ * 2);
    open_ = 0;
    retrying_ = false;
    waitsClosed_ = 0;
  }
}

void PollWindow::blocked(int64_t nanoseconds, int64_t cap) {
  if (cap == 0 || open_ != 0 || nanoseconds < 0) return;
  // Only an answer that polling would have won cheaply opens it again (see BusyPoll::finish).
  if (nanoseconds <= win(cap)) {
    open_ = std::min(cap, std::max(kMinWindowNs, 2 * nanoseconds));
    return;
  }
  if (++waitsClosed_ < retryAfter_) return;
  open_ = std::max(kMinWindowNs, std::min(cap, win(cap)));
  retrying_ = true;
}

int64_t BusyPoll::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t BusyPoll::capNs() { return static_cast<int64_t>(setting(Setting::kPollUs)) * 1000; }

int BusyPoll::maxPollers() { return settings().maxPollers; }

uint64_t BusyPoll::pollsMade() { return pollsBegun().load(std::memory_order_relaxed); }

bool BusyPoll::windowOpen(Kind kind) {
  const int64_t cap = capNs();
  return cap != 0 && window(kind).next(cap) != 0;
}

bool BusyPoll::begin(Kind kind, int64_t* start, int64_t* deadline) {
  const int64_t cap = capNs();
  if (cap == 0) return false;
  const int64_t open = window(kind).next(cap);
  if (open == 0) return false;
  const int64_t at = now();
  if (at < contendedUntil().load(std::memory_order_relaxed)) return false;
  std::atomic<int>& active = pollers();
  int current = active.load(std::memory_order_relaxed);
  do {
    if (current >= maxPollers()) return false;
  } while (!active.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  pollsBegun().fetch_add(1, std::memory_order_relaxed);
  *start = at;
  *deadline = *start + open;
  return true;
}

int64_t BusyPoll::winNs() { return capNs() / kWinFraction; }

void BusyPoll::finish(Kind kind, bool succeeded, int64_t start) {
  pollers().fetch_sub(1, std::memory_order_release);
  // A poll pays only when the answer comes soon: one that spun longer than winNs() before it
  // came cost more CPU than the wake-up it saved, and counts as a poll that ran out (a peer whose
  // calls come paced just inside the window would otherwise keep a thread polling all the time).
  window(kind).polled(succeeded, now() - start, capNs());
}

bool BusyPoll::shortOfCpus(int allowedCpus, int onlineCpus, int runnable) {
  if (allowedCpus < kFewCpus) return true;
  return runnable > std::max(onlineCpus, allowedCpus);
}

bool BusyPoll::yieldNow(int64_t now) {
  MachineLook& look = machineLook();
  int64_t at = look.at.load(std::memory_order_relaxed);
  // One thread looks again when the last look is old; the others keep the last decision.
  if ((at == 0 || now - at >= kMachineLookNs) &&
      look.at.compare_exchange_strong(at, now, std::memory_order_relaxed)) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    look.shortOfCpus.store(
        shortOfCpus(allowedCpus(), online > 0 ? static_cast<int>(online) : 1, runnableNow()),
        std::memory_order_relaxed);
  }
  return look.shortOfCpus.load(std::memory_order_relaxed);
}

int64_t BusyPoll::heldOffNs() { return std::max(capNs(), kMinHeldOffNs); }

bool BusyPoll::relax(int64_t at) {
  // A poller must never keep a thread that has work (the peer, or this process's own platform
  // thread closing sockets) off a CPU: while the machine is short of them it yields between
  // probes; else a pause lets the sibling hyperthread run and costs no system call.
  if (!yieldNow(at)) {
    for (int i = 0; i < kPausesPerProbe; ++i) cpuRelax();
    return true;
  }
  sched_yield();
  const int64_t back = now();
  if (back - at <= heldOffNs()) return true;
  // Another thread ran on this CPU for longer than any answer of the peer takes: the CPUs are
  // contended, and a poller waits out time slices that a sleeping thread would not.
  contendedUntil().store(back + kContendedNs, std::memory_order_relaxed);
  return false;
}

void BusyPoll::blockedFor(Kind kind, int64_t nanoseconds) {
  window(kind).blocked(nanoseconds, capNs());
}

bool BusyPoll::pollReadable(int fd, Kind kind) {
  return pollUntil(kind, [fd] {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    // An error or a hang-up counts as readable too: the read that follows reports it.
    return ready > 0;
  });
}

bool BusyPoll::pollWord(const std::atomic<uint32_t>* word, uint32_t expected, Kind kind) {
  return pollUntil(kind,
                   [word, expected] { return word->load(std::memory_order_acquire) != expected; });
}

}  // namespace binder_host::internal
