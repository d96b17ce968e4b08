// The one-way window on its own: what a sender may send, what a report gives back, when a
// refusal is worth a log line, and when a receiver reports what it has run. No session, no socket.
#include "../../platform/binder_ndk/src/session/flow_control.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

using binder_host::internal::FlowControl;

namespace {

enum class Op { kTake, kGiveBack, kReport, kRefusalToLog };

struct Step {
  Op op;
  size_t bytes;
  bool result;  // what the call returns (kGiveBack: ignored)
  size_t sent;  // sent() afterwards
};

struct SendCase {
  const char* name;
  std::vector<Step> steps;
};

class FlowControlSend : public testing::TestWithParam<SendCase> {};

TEST_P(FlowControlSend, KeepsToTheWindow) {
  FlowControl flow(/*window=*/100, /*reportStep=*/10);
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    bool result = step.result;
    switch (step.op) {
      case Op::kTake:
        EXPECT_EQ(flow.fits(step.bytes), step.result) << "step " << i;
        result = flow.tryTake(step.bytes);
        break;
      case Op::kGiveBack:
        flow.giveBack(step.bytes);
        break;
      case Op::kReport:
        result = flow.reported(step.bytes);
        break;
      case Op::kRefusalToLog:
        result = flow.refusalToLog();
        break;
    }
    EXPECT_EQ(result, step.result) << "step " << i;
    EXPECT_EQ(flow.sent(), step.sent) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowControlSend,
    testing::Values(
        SendCase{
            "FillsTheWindowExactly",
            {{Op::kTake, 60, true, 60}, {Op::kTake, 40, true, 100}, {Op::kTake, 1, false, 100}}},
        // Nothing outstanding: a call larger than the window goes alone, then nothing more.
        SendCase{"OneCallLargerThanTheWindowGoesAlone",
                 {{Op::kTake, 250, true, 250},
                  {Op::kTake, 1, false, 250},
                  {Op::kReport, 250, true, 0},
                  {Op::kTake, 1, true, 1}}},
        SendCase{"AReportMakesRoom",
                 {{Op::kTake, 90, true, 90},
                  {Op::kTake, 20, false, 90},
                  {Op::kReport, 10, true, 80},
                  {Op::kTake, 20, true, 100}}},
        // A report of more than is outstanding is the peer's fault and changes nothing.
        SendCase{"AReportOfMoreThanWasSentIsRefused",
                 {{Op::kTake, 30, true, 30},
                  {Op::kReport, 31, false, 30},
                  {Op::kReport, 30, true, 0},
                  {Op::kReport, 1, false, 0}}},
        SendCase{
            "AnUnsentCallIsGivenBack",
            {{Op::kTake, 30, true, 30}, {Op::kGiveBack, 30, true, 0}, {Op::kGiveBack, 5, true, 0}}},
        // One log line per episode: again only once the peer has caught up to half the window.
        SendCase{"ARefusalIsLoggedOncePerEpisode",
                 {{Op::kTake, 100, true, 100},
                  {Op::kRefusalToLog, 0, true, 100},
                  {Op::kRefusalToLog, 0, false, 100},
                  {Op::kReport, 49, true, 51},
                  {Op::kRefusalToLog, 0, false, 51},
                  {Op::kReport, 1, true, 50},
                  {Op::kRefusalToLog, 0, true, 50}}}),
    [](const testing::TestParamInfo<SendCase>& param) { return param.param.name; });

TEST(FlowControl, CostIsTheFrameLength) {
  binder_host::internal::FrameHeader header;
  header.dataSize = 40;
  header.objectCount = 3;
  EXPECT_EQ(FlowControl::cost(40, 3), binder_host::internal::frameLength(header));
}

struct ReceiveCase {
  const char* name;
  std::vector<size_t> received;  // lengths of the calls that arrive, in order
  std::vector<bool> accepted;    // what received() returns for each
  std::vector<size_t> ran;       // then the calls that run, in order
  std::vector<size_t> reports;   // what ran() returns for each
  size_t held;                   // held() at the end
};

class FlowControlReceive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(FlowControlReceive, BoundsWhatIsHeldAndReportsInSteps) {
  const ReceiveCase& c = GetParam();
  FlowControl flow(/*window=*/100, /*reportStep=*/10);
  for (size_t i = 0; i < c.received.size(); ++i) {
    EXPECT_EQ(flow.received(c.received[i]), c.accepted[i]) << "call " << i;
  }
  for (size_t i = 0; i < c.ran.size(); ++i) EXPECT_EQ(flow.ran(c.ran[i]), c.reports[i]) << i;
  EXPECT_EQ(flow.held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowControlReceive,
    testing::Values(
        ReceiveCase{
            "ReportsOnceAStepHasRun", {4, 4, 4}, {true, true, true}, {4, 4, 4}, {0, 0, 12}, 0},
        ReceiveCase{"ACallOfAStepIsReportedAtOnce", {10, 3}, {true, true}, {10, 3}, {10, 0}, 0},
        ReceiveCase{"HoldsUpToTheWindow", {60, 40}, {true, true}, {}, {}, 100},
        ReceiveCase{"MoreThanTheWindowIsRefused", {60, 41}, {true, false}, {}, {}, 101}),
    [](const testing::TestParamInfo<ReceiveCase>& param) { return param.param.name; });

// Calls run on many threads at once: every byte run is reported exactly once.
TEST(FlowControl, ConcurrentRunsReportEveryByteOnce) {
  FlowControl flow(/*window=*/1 << 30, /*reportStep=*/64);
  constexpr int kThreads = 4;
  constexpr size_t kCalls = 20000;
  constexpr size_t kBytes = 7;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(flow.received(kBytes));
  }
  std::vector<size_t> reported(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kCalls; ++i) reported[t] += flow.ran(kBytes);
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t total = 0;
  for (size_t r : reported) total += r;
  // What is left below one step stays unreported until more runs.
  const size_t all = kThreads * kCalls * kBytes;
  EXPECT_LE(total, all);
  EXPECT_LT(all - total, size_t{64});
  ASSERT_TRUE(flow.received(64));
  EXPECT_EQ(flow.ran(64), all - total + 64);
  EXPECT_EQ(flow.held(), size_t{0});
}

}  // namespace
