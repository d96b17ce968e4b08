// Polling before sleeping: never more polling threads at once than the bound,
// BINDER_HOST_POLL_US=0 turns polling off for a busy session pair (no poll is made at all), when
// a poller yields the CPU between probes (from what the machine has), and how one thread's
// window closes and opens again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/base/busy_poll.h"
#include "../../platform/binder_ndk/src/base/settings.h"
#include "test_support.h"

namespace {

using binder_host::internal::BusyPoll;
using binder_host::internal::PollWindow;
using binder_host::internal::Setting;

// More threads wait than may poll: each one that gets a polling slot is held inside its first
// probe (a probe that blocks, which only a test may do), so the slots stay taken while the others
// try theirs. No thread spins: the held ones sleep on the condition, the others are refused at
// once and return.
TEST(BusyPoll, NoMoreThreadsPollAtOnceThanTheBound) {
  binder_host::internal::setSetting(Setting::kPollUs, 50);
  const int bound = BusyPoll::maxPollers();
  ASSERT_GE(bound, 1);
  const int waiters = bound + 2;
  std::mutex mutex;
  std::condition_variable changed;
  int polling = 0;
  int refused = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      bool probed = false;
      const bool succeeded = BusyPoll::pollUntil(BusyPoll::Kind::kReply, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!probed) {
          probed = true;
          ++polling;
          changed.notify_all();
        }
        changed.wait(lock, [&] { return release; });
        return true;
      });
      std::lock_guard<std::mutex> lock(mutex);
      if (!succeeded) {
        ++refused;
        changed.notify_all();
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return polling + refused == waiters; }))
        << polling << " polling, " << refused << " refused of " << waiters;
    EXPECT_EQ(polling, bound);
    EXPECT_EQ(refused, waiters - bound);
    release = true;
    changed.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  // The slots were given back: a new wait polls again.
  EXPECT_TRUE(BusyPoll::pollUntil(BusyPoll::Kind::kReply, [] { return true; }));
  binder_host::internal::resetSetting(Setting::kPollUs);
}

// The polling cap in force and the polls made by a fresh process (peer_settings_peer) whose
// session pair made `calls` calls, with `environment` added ("-u NAME" entries of env(1) first,
// so that nothing of this process's environment reaches it).
std::string busyPair(const std::vector<std::string>& environment, int calls) {
  std::vector<std::string> argv = {"env", "-u", "BINDER_HOST_POLL_US", "-u", "BINDER_HOST_RING"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(std::string(BINDER_HOST_PEER_DIR) + "/peer_settings_peer");
  argv.push_back("busy");
  argv.push_back(std::to_string(calls));
  std::string output;
  EXPECT_EQ(test_support::runProgram(argv, &output), 0) << output;
  return output;
}

TEST(BusyPoll, PollUsZeroMakesNoPollOnABusyPair) {
  // Polling as built: the first reply waited for is polled for (every thread's window starts
  // open), so the count shows polling.
  unsigned long long cap = 0, polls = 0;
  const std::string on = busyPair({}, 200);
  ASSERT_EQ(std::sscanf(on.c_str(), "poll_us=%llu polls=%llu", &cap, &polls), 2) << on;
  EXPECT_EQ(cap, 50u);
  EXPECT_GT(polls, 0u) << on;
  const std::string off = busyPair({"BINDER_HOST_POLL_US=0"}, 200);
  ASSERT_EQ(std::sscanf(off.c_str(), "poll_us=%llu polls=%llu", &cap, &polls), 2) << off;
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(polls, 0u) << off;
}

TEST(BusyPoll, YieldsOnlyWhileTheMachineIsShortOfCpus) {
  struct Case {
    int allowed;
    int online;
    int runnable;
    bool yields;
    const char* why;
  };
  const Case cases[] = {
      {1, 1, 1, true, "one CPU: the peer needs it"},
      {2, 2, 0, true, "two CPUs: never a pure spin, whatever the load says"},
      {2, 15, 1, true, "two allowed of many: the pair shares them with the pool"},
      {3, 3, 3, false, "as many runnable as CPUs"},
      {3, 3, 4, true, "one more runnable than CPUs"},
      {4, 15, 8, false, "pinned to 4 of 15, the machine half busy"},
      {4, 15, 15, false, "every CPU of the machine busy, none waiting"},
      {4, 15, 16, true, "threads wait for a CPU somewhere"},
      {16, 15, 16, false, "more allowed than online (hot-unplugged): the allowed count"},
      {8, 8, 0, false, "load unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BusyPoll::shortOfCpus(c.allowed, c.online, c.runnable), c.yields);
  }
}

// The window of one thread, without a clock: polls that run out close it; a pair whose
// wake-ups are slower than the window (every blocking wait long) still gets to try again, and
// each try that fails makes the next one rarer, so a peer whose answers come late costs one short
// poll per many waits.
TEST(BusyPoll, AClosedWindowTriesAgainAfterBlockingWaits) {
  const int64_t cap = 50 * 1000;
  const int64_t longWait = 20 * 1000;  // a cross-process wake-up on a slow machine
  PollWindow window(cap, PollWindow::kWinFraction);
  EXPECT_EQ(window.next(cap), cap / PollWindow::kWinFraction);
  int polls = 0;
  while (window.next(cap) != 0) {
    window.polled(false, window.next(cap), cap);
    ++polls;
  }
  EXPECT_LE(polls, 5) << "a window that keeps running out closes within a few polls";

  // Closed: waits that polling could not have won leave it closed until the retry is due.
  for (uint32_t i = 1; i < PollWindow::kFirstRetryAfter; ++i) {
    window.blocked(longWait, cap);
    ASSERT_EQ(window.next(cap), 0) << "after " << i << " waits";
  }
  window.blocked(longWait, cap);
  ASSERT_GT(window.next(cap), 0) << "the retry is due";

  // The retry wins (the peer now answers at once): the window grows back to the cap.
  for (int i = 0; i < 8; ++i) window.polled(true, 500, cap);
  EXPECT_EQ(window.next(cap), cap);
  EXPECT_EQ(window.retryAfter(), PollWindow::kFirstRetryAfter);

  // A peer whose answers always come late: each failed retry doubles the waits to the next, up
  // to the bound, and a retry costs one poll.
  while (window.next(cap) != 0) window.polled(false, window.next(cap), cap);
  int retries = 0;
  int waits = 0;
  for (; waits < 200000; ++waits) {
    window.blocked(longWait, cap);
    if (window.next(cap) == 0) continue;
    ++retries;
    window.polled(false, window.next(cap), cap);
    EXPECT_EQ(window.next(cap), 0) << "a failed retry closes at once";
  }
  EXPECT_EQ(window.retryAfter(), PollWindow::kMaxRetryAfter);
  EXPECT_LE(retries, 60) << "retries over " << waits << " waits";
  EXPECT_GE(retries, 40);

  // A short blocking wait still opens a closed window at once, to twice that wait.
  window.blocked(3 * 1000, cap);
  EXPECT_EQ(window.next(cap), 6 * 1000);
  // A lower cap bounds an open window; polling off (cap 0) keeps a closed one closed.
  EXPECT_EQ(window.next(2000), 2000);
  PollWindow off(0, PollWindow::kWinFraction);
  off.blocked(100, 0);
  EXPECT_EQ(off.next(0), 0);
}

// What counts as won: an answer seen after spinning longer than the window's share of the cap
// counts as a poll that ran out (a pool thread is not kept spinning by a peer's pace), except for
// a caller's reply, which may take up to the cap.
TEST(BusyPoll, AnAnswerCountsAsWonWithinTheKindsShareOfTheCap) {
  const int64_t cap = 40 * 1000;
  struct Case {
    int64_t fraction;
    int64_t spunNs;
    bool succeeded;
    bool grows;
  };
  const Case cases[] = {
      {PollWindow::kWinFraction, 2 * 1000, true, true},
      {PollWindow::kWinFraction, 10 * 1000, true, true},
      {PollWindow::kWinFraction, 10 * 1000 + 1, true, false},
      {PollWindow::kWinFraction, 2 * 1000, false, false},
      {PollWindow::kReplyWinFraction, 39 * 1000, true, true},
      {PollWindow::kReplyWinFraction, 40 * 1000 + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fraction " << c.fraction << ", spun " << c.spunNs
                                      << " ns, succeeded " << c.succeeded);
    PollWindow window(cap, c.fraction);
    const int64_t before = window.next(cap);
    window.polled(c.succeeded, c.spunNs, cap);
    EXPECT_EQ(window.next(cap) > before, c.grows);
  }
}

}  // namespace
