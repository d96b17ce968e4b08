// A peer's bounds on their own: when the read gate closes and who opens it again, the waiting-call
// and nesting bounds at their edges, the frame deadline and the idle timeout. No session, no
// socket.
#include "../../platform/binder_ndk/src/session/peer_bounds.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

using binder_host::internal::kFrameHeaderSize;
using binder_host::internal::PeerBounds;
using binder_host::TransportLimits;
using Gate = PeerBounds::Gate;

namespace {

TransportLimits smallLimits() {
  TransportLimits limits;
  limits.maxUnansweredCalls = 4;
  limits.maxUnansweredBytes = 1000;
  limits.queueHighBytes = 10 * kFrameHeaderSize;  // more than 10 releases owed pause reading
  limits.frameDeadlineMs = 100;
  limits.idleTimeoutMs = 1000;
  return limits;
}

enum class Op {
  kRead,     // callRead(n)
  kAnswer,   // callAnswered(n) == resumes
  kOwe,      // releaseOwed() n times
  kWrite,    // releaseWritten() n times, then releasesDrained() == resumes
  kGate,     // readGate() == gate
  kPauseLog  // callsPauseToLog() == resumes
};

struct Step {
  Op op;
  size_t n;
  bool resumes = false;
  Gate gate = Gate::kOpen;
};

struct GateCase {
  const char* name;
  std::vector<Step> steps;
};

class PeerBoundsGate : public testing::TestWithParam<GateCase> {};

TEST_P(PeerBoundsGate, ClosesAtTheBoundAndOpensAtHalf) {
  const TransportLimits limits = smallLimits();
  PeerBounds bounds;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    switch (step.op) {
      case Op::kRead:
        bounds.callRead(step.n);
        break;
      case Op::kAnswer:
        EXPECT_EQ(bounds.callAnswered(step.n, limits), step.resumes) << "step " << i;
        break;
      case Op::kOwe:
        for (size_t k = 0; k < step.n; ++k) bounds.releaseOwed();
        break;
      case Op::kWrite:
        for (size_t k = 0; k < step.n; ++k) bounds.releaseWritten();
        EXPECT_EQ(bounds.releasesDrained(limits), step.resumes) << "step " << i;
        break;
      case Op::kGate:
        EXPECT_EQ(bounds.readGate(limits), step.gate) << "step " << i;
        break;
      case Op::kPauseLog:
        EXPECT_EQ(bounds.callsPauseToLog(), step.resumes) << "step " << i;
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerBoundsGate,
    testing::Values(
        GateCase{"CallsCloseAtTheMostUnanswered",
                 {{Op::kRead, 10},
                  {Op::kRead, 10},
                  {Op::kRead, 10},
                  {Op::kGate, 0, false, Gate::kOpen},
                  {Op::kRead, 10},
                  {Op::kGate, 0, false, Gate::kCalls}}},
        GateCase{"BytesCloseAtTheMostUnanswered",
                 {{Op::kRead, 999},
                  {Op::kGate, 0, false, Gate::kOpen},
                  {Op::kRead, 1},
                  {Op::kGate, 0, false, Gate::kCalls}}},
        // Answers below half do not reopen; the one that reaches half does, once.
        GateCase{"AnswersReopenAtHalfOnce",
                 {{Op::kRead, 10},
                  {Op::kRead, 10},
                  {Op::kRead, 10},
                  {Op::kRead, 10},
                  {Op::kGate, 0, false, Gate::kCalls},
                  {Op::kAnswer, 10, false},
                  {Op::kAnswer, 10, true},
                  {Op::kAnswer, 10, false},
                  {Op::kGate, 0, false, Gate::kOpen}}},
        // Without a pause there is nothing to resume.
        GateCase{"AnswersWithoutAPauseResumeNothing",
                 {{Op::kRead, 10}, {Op::kAnswer, 10, false}, {Op::kGate, 0, false, Gate::kOpen}}},
        GateCase{"OwedReleasesCloseOverTheWatermark",
                 {{Op::kOwe, 10},
                  {Op::kGate, 0, false, Gate::kOpen},
                  {Op::kOwe, 1},
                  {Op::kGate, 0, false, Gate::kReleases},
                  {Op::kWrite, 5, false},  // 6 owed: not yet at half
                  {Op::kWrite, 1, true},   // 5 owed: half
                  {Op::kWrite, 1, false},
                  {Op::kGate, 0, false, Gate::kOpen}}},
        // Releases are looked at first: a peer owed too many pauses for them also when its calls
        // are at their bound.
        GateCase{"ReleasesBeforeCalls",
                 {{Op::kRead, 1000}, {Op::kOwe, 11}, {Op::kGate, 0, false, Gate::kReleases}}},
        GateCase{"ThePauseForCallsIsLoggedOnce",
                 {{Op::kPauseLog, 0, true}, {Op::kPauseLog, 0, false}}}),
    [](const testing::TestParamInfo<GateCase>& param) { return param.param.name; });

TEST(PeerBounds, DispatchBoundsHoldTheBoundItself) {
  EXPECT_TRUE(PeerBounds::mayWait(16, 16));
  EXPECT_FALSE(PeerBounds::mayWait(17, 16));
  EXPECT_TRUE(PeerBounds::mayWait(0, 0));
  // Depth counts the served calls on the stack: with `bound` of them, no more.
  EXPECT_TRUE(PeerBounds::mayNest(7, 8));
  EXPECT_FALSE(PeerBounds::mayNest(8, 8));
}

struct ClockCase {
  const char* name;
  int64_t since;  // when the incomplete frame began (0: none)
  int64_t now;
  bool overdue;
  int64_t quiet;      // ms without a frame
  size_t unanswered;  // calls of the peer's read and not answered
  size_t onewayHeld;  // bytes of one-way calls held
  bool idle;
};

class PeerBoundsClock : public testing::TestWithParam<ClockCase> {};

TEST_P(PeerBoundsClock, DeadlineAndIdleTimeout) {
  const ClockCase& c = GetParam();
  const TransportLimits limits = smallLimits();
  EXPECT_EQ(PeerBounds::frameOverdue(c.since, c.now, limits), c.overdue);
  PeerBounds bounds;
  for (size_t i = 0; i < c.unanswered; ++i) bounds.callRead(1);
  EXPECT_EQ(bounds.idleTimedOut(c.quiet, c.onewayHeld, limits), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerBoundsClock,
    testing::Values(ClockCase{"NothingArrivingNothingHeld", 0, 5000, false, 1000, 0, 0, true},
                    ClockCase{"AtTheDeadlineNotYetOverdue", 4900, 5000, false, 999, 0, 0, false},
                    ClockCase{"PastTheDeadline", 4899, 5000, true, 5000, 0, 0, true},
                    ClockCase{"AnUnansweredCallIsNotIdle", 0, 5000, false, 5000, 1, 0, false},
                    ClockCase{"AHeldOnewayCallIsNotIdle", 0, 5000, false, 5000, 0, 8, false}),
    [](const testing::TestParamInfo<ClockCase>& param) { return param.param.name; });

}  // namespace
