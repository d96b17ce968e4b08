// When a poller yields the CPU between probes: the decision from what the machine has, and the
// parsing of the load line it comes from.
#include <gtest/gtest.h>

#include <string>

#include "../../platform/binder_ndk/src/base/busy_poll.h"

using binder_host::internal::BusyPoll;

namespace {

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

TEST(BusyPoll, ReadsTheRunningCountOfTheLoadLine) {
  const std::pair<std::string, int> cases[] = {
      {"0.52 0.58 0.59 3/1234 5678\n", 3},
      {"43.04 28.49 19.00 42/455 4296\n", 42},
      {"0.00 0.00 0.00 0/1 1", 0},
      {"0.52 0.58 0.59 3 5678", -1},  // no total
      {"0.52 0.58 3/1234", -1},       // a field short
      {"0.52 0.58 0.59 /1234 5678", -1},
      {"0.52 0.58 0.59 -3/1234 5678", -1},
      {"", -1},
  };
  for (const auto& [text, running] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BusyPoll::runnableFromLoadavg(text.c_str()), running);
  }
}

}  // namespace
