// The shared-memory ping-pong that bench/compare measures against: no wake-up may be lost. Both
// sides sleep on the futex at every wait (no polling window), and the writer pauses now and then
// between publishing and looking at the reader's flag, which is where a lost wake-up hides: the
// reader has time to see the value, answer, and go back to sleep before the writer looks. Every
// wait has a time limit, so a lost wake-up fails the test instead of hanging it.
#include "shm_pingpong.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace compare {
namespace {

constexpr std::chrono::seconds kLimit{10};

struct Pair {
  ShmSlot request;
  ShmSlot reply;
};

// Every `every`th publish sleeps `pause` between its store and its look at the flag.
struct Pauser {
  unsigned every;
  std::chrono::microseconds pause;
  unsigned count = 0;
  void operator()() {
    if (every != 0 && ++count % every == 0) std::this_thread::sleep_for(pause);
  }
};

struct Case {
  const char* name;
  unsigned pauseEvery;  // 0: never
  int64_t pollNs;       // 0: no polling window, so nothing spins
};

class ShmPingPongTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShmPingPongTest, EveryRoundTripIsAnsweredWithoutALostWakeUp) {
  constexpr uint32_t kRounds = 20000;
  const Case c = GetParam();
  Pair pair;
  std::atomic<bool> answererFailed{false};
  std::thread answerer([&] {
    Pauser pause{c.pauseEvery, std::chrono::microseconds(50)};
    uint32_t seen = 0;
    while (seen != kRounds) {
      uint32_t now = 0;
      if (!shmWaitPast(pair.request, seen, c.pollNs, false, kLimit, &now)) {
        answererFailed = true;
        return;
      }
      seen = now;
      shmPublish(pair.reply, seen, pause);
    }
  });
  Pauser pause{c.pauseEvery, std::chrono::microseconds(50)};
  uint32_t answered = 0;
  for (uint32_t round = 1; round <= kRounds && !answererFailed; ++round) {
    shmPublish(pair.request, round, pause);
    uint32_t now = 0;
    if (!shmWaitPast(pair.reply, round - 1, c.pollNs, false, kLimit, &now)) break;
    if (now != round) {
      ADD_FAILURE() << "round " << round << " answered with " << now;
      break;
    }
    answered = round;
  }
  if (answered != kRounds) {
    // Unblock the answerer if it is the side still waiting (it gives up within kLimit anyway).
    shmPublish(pair.request, kRounds);
  }
  answerer.join();
  EXPECT_FALSE(answererFailed) << "the answerer waited " << kLimit.count()
                               << " s for a request that had been published";
  EXPECT_EQ(answered, kRounds) << "the caller waited " << kLimit.count()
                               << " s for a reply after round " << answered;
}

INSTANTIATE_TEST_SUITE_P(Waits, ShmPingPongTest,
                         ::testing::Values(Case{"SleepEveryTime", 0, 0},
                                           Case{"SleepEveryTimeWriterPauses", 8, 0}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace compare
