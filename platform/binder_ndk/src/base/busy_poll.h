// Bounded, adaptive polling before a thread goes to sleep.
//
// Most of a round trip between two processes is the cost of putting the waiting thread to sleep
// and waking it on another CPU. A thread that expects an answer soon (a caller waiting for its
// reply, a pool thread that has just served a call and may get the next one) first polls for a
// short window and only then blocks as before. Polling never replaces the blocking wait: whatever
// the window, the thread ends in the same blocking call it always made, so correctness never
// depends on it.
//
// Bounds, so that polling costs nothing where it cannot help:
// - The window is per thread and adapts: after a poll won (its answer came within winNs(), a
//   quarter of the cap; for a caller's reply, within the cap: see PollWindow) it grows (doubling,
//   up to the cap); after a poll that ran out without an answer, or whose answer came only after
//   winNs() of spinning, it halves, and below kMinWindowNs it is 0. A thread whose window is 0 does
//   not poll; it learns again from its blocking waits: one that ended within winNs() sets the
//   window to twice that wait. So a thread whose answers come late, and every idle thread, polls
//   nothing; and a peer that paces its calls just inside the cap (one every 40 us) does not keep a
//   thread of ours polling at a full CPU for the price of its sleeps: past a few probes, its calls
//   wake a blocked thread.
// - A closed window also tries once more after some blocking waits (PollWindow): a wake-up
//   across processes may itself take longer than winNs(), so a pair that would answer each
//   other within a microsecond or two, once both have slept, would never learn it from its
//   blocking waits alone. A try that fails doubles the waits before the next (up to
//   PollWindow::kMaxRetryAfter), so a peer whose answers come late costs one short poll per
//   thousands of waits.
// - At most maxPollers() threads of the process poll at once (half the CPUs the process may run
//   on, 1 or 2); the others block at once. Two, from 4 CPUs on, so that a client's second
//   waiting thread, or a service's second pool thread, polls too: with one, 8 threads of one
//   client on 4 CPUs made 110-130k calls/s where 8 client processes (one poller each) made up to
//   290k/s; with two, 300-350k/s.
// - Between probes a poller pauses briefly (no system call). It yields the CPU (sched_yield)
//   instead only while the machine is short of CPUs (shortOfCpus: fewer than kFewCpus allowed,
//   or more threads runnable than CPUs online), so that a peer sharing the CPU, or this
//   process's own platform thread, runs. What the machine has is looked at again at most every
//   kMachineLookNs (the load average by sysinfo, the affinity mask), never per probe.
// - A yield that keeps the poller off its CPU for longer than heldOffNs() shows that another
//   thread (not the peer's quick answer) holds the CPUs this process shares: the kernel lets a
//   runnable poller wait out that thread's time slice, where a thread woken from sleep would
//   have taken the CPU at once. That poll ends there (the caller blocks), and no thread of the
//   process polls for kContendedNs after: on two CPUs shared with busy threads, polling would
//   cost a time slice (milliseconds) per call.
// - BINDER_HOST_POLL_US sets the cap in microseconds (default 50, at most 1000); 0 turns polling
//   off. A setting of base/settings.h (binder_host::setLimits changes it).
//
// Thread safety: every function may be called from any thread; the windows are thread-local.
#pragma once

#include <atomic>
#include <cstdint>

namespace binder_host::internal {

// The polling window of one thread for one kind of wait, with no clock or thread of its own
// (BusyPoll keeps one per thread and kind). Times are in nanoseconds; `cap` is the cap in force.
class PollWindow {
 public:
  static constexpr int64_t kMinWindowNs = 1000;
  // What a poll may spin before its answer no longer counts as won, as a fraction of the cap,
  // for a pool thread's next call or a hand-over (a peer's pace must not keep it spinning) and
  // for a caller's reply (its own call: a reply polled for up to the cap saves both sides a
  // wake-up, which costs more than the spin wherever CPUs are short).
  static constexpr int64_t kWinFraction = 4;
  static constexpr int64_t kReplyWinFraction = 1;
  // Blocking waits before a closed window tries again: at first, and at most.
  static constexpr uint32_t kFirstRetryAfter = 16;
  static constexpr uint32_t kMaxRetryAfter = 4096;

  PollWindow(int64_t cap, int64_t winFraction)
      : winFraction_(winFraction), open_(cap / kWinFraction) {}

  // How long the next wait polls before it blocks (0: it blocks at once).
  int64_t next(int64_t cap);
  // What a poll may spin and still count as won, under `cap`.
  int64_t win(int64_t cap) const { return cap / winFraction_; }
  // A poll ended after spinning `spunNs`; `succeeded` when its probe saw the answer.
  void polled(bool succeeded, int64_t spunNs, int64_t cap);
  // A blocking wait (after a poll or instead of one) took `nanoseconds`.
  void blocked(int64_t nanoseconds, int64_t cap);

  uint32_t retryAfter() const { return retryAfter_; }

 private:
  int64_t winFraction_;
  int64_t open_;
  bool retrying_ = false;  // opened by a try after blocking waits
  uint32_t retryAfter_ = kFirstRetryAfter;
  uint32_t waitsClosed_ = 0;  // blocking waits since the window closed
};

class BusyPoll {
 public:
  // What a wait is for: each has its own window, since a caller's reply and a pool thread's next
  // call arrive on different schedules.
  enum class Kind { kReply = 0, kNextCall = 1, kWake = 2 };

  // Calls `probe` (a bool() that never blocks) until it returns true or the thread's window for
  // `kind` ends. True when the probe succeeded; false when the window ran out, polling is off or
  // too many threads poll already: the caller then blocks as usual.
  template <typename Probe>
  static bool pollUntil(Kind kind, Probe&& probe) {
    int64_t start = 0;
    int64_t deadline = 0;
    if (!begin(kind, &start, &deadline)) return false;
    bool succeeded = false;
    for (;;) {
      if (probe()) {
        succeeded = true;
        break;
      }
      const int64_t at = now();
      if (at >= deadline || !relax(at)) break;
    }
    finish(kind, succeeded, start);
    return succeeded;
  }

  // Whether a wait of `kind` on this thread would poll at all (polling on and the window open).
  static bool windowOpen(Kind kind);

  // Polls `fd` for readability until it is readable or the thread's window for `kind` ends.
  // Returns true when it is readable (the caller then reads without blocking), false when the
  // window ran out, polling is off or too many threads poll already (the caller then blocks as
  // usual). Never blocks longer than the window.
  static bool pollReadable(int fd, Kind kind);

  // Polls until `*word` differs from `expected` or the window ends; true when it changed.
  static bool pollWord(const std::atomic<uint32_t>* word, uint32_t expected, Kind kind);

  // Tells the window of `kind` how long the blocking wait that followed a poll (or that was made
  // without one) took, in nanoseconds, so that it can open again when answers come quickly.
  static void blockedFor(Kind kind, int64_t nanoseconds);

  // The monotonic clock in nanoseconds (vDSO, no system call).
  static int64_t now();

  // The settings in force: the cap in nanoseconds (0: off; BINDER_HOST_POLL_US, base/settings.h)
  // and the bound on polling threads.
  static int64_t capNs();
  static int maxPollers();

  // What a poll of a pool thread or a hand-over may spin before its answer no longer counts as
  // won: the cap / kWinFraction (a caller's reply: PollWindow::kReplyWinFraction).
  static int64_t winNs();
  static constexpr int64_t kWinFraction = PollWindow::kWinFraction;
  // Polls made since the process started: waits that took a polling slot and so probed at least
  // once. What shows that polling is on or off (0 while BINDER_HOST_POLL_US is 0).
  static uint64_t pollsMade();

  static constexpr int64_t kMinWindowNs = PollWindow::kMinWindowNs;
  static constexpr int64_t kDefaultCapNs = 50 * 1000;
  static constexpr int64_t kMaxCapNs = 1000 * 1000;
  static constexpr int kFewCpus = 3;
  // PAUSE instructions between two probes while the CPUs are not short: enough to let a
  // sibling hyperthread run, few enough that a record the peer wrote is seen within a fraction
  // of a microsecond.
  static constexpr int kPausesPerProbe = 4;
  static constexpr int64_t kMachineLookNs = 100 * 1000 * 1000;
  static constexpr int64_t kContendedNs = 1000 * 1000 * 1000;
  static constexpr int64_t kMinHeldOffNs = 1000 * 1000;

  // How long a yield may keep a poller off its CPU before the CPUs count as contended: the
  // larger of the cap and kMinHeldOffNs: a peer that answers on this CPU, or a few short
  // threads (eight client processes sharing two CPUs), run for less; a busy thread runs out a
  // time slice of a millisecond or more.
  static int64_t heldOffNs();

  // Whether pollers yield between probes, from what the machine has: `allowedCpus` this process
  // may run on, `onlineCpus` in the machine, `runnable` threads of the whole machine (its load
  // average over the last minute, 0 when unknown). With fewer than kFewCpus allowed a poller
  // always yields (it would keep its peer off the CPU); else only when the machine's runnable
  // threads outnumber its CPUs (this process's share of them is then short too).
  static bool shortOfCpus(int allowedCpus, int onlineCpus, int runnable);

 private:
  // Takes a polling slot when the window of `kind` is open; fills the start and the deadline.
  static bool begin(Kind kind, int64_t* start, int64_t* deadline);
  // Gives the slot back and adapts the window.
  static void finish(Kind kind, bool succeeded, int64_t start);
  // Between two probes: yields the CPU while the machine is short of CPUs, else pauses briefly.
  // False when the yield was held off past heldOffNs(): the poll ends and polling stands down.
  static bool relax(int64_t now);
  // The decision of shortOfCpus for the machine now, looked at again once kMachineLookNs passed.
  static bool yieldNow(int64_t now);
};

}  // namespace binder_host::internal
