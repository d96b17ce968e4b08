// Polling before sleeping: never more polling threads at once than the bound, and
// BINDER_HOST_POLL_US=0 turns polling off for a busy session pair (no poll is made at all).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/base/settings.h"
#include "../../platform/binder_ndk/src/busy_poll.h"
#include "test_support.h"

namespace {

using binder_host::internal::BusyPoll;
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

}  // namespace
