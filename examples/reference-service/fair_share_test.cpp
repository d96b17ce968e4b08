// FairShare, the rule behind the reference service's service-wide caps: a table of single
// decisions, and the guarantee itself, played out with greedy processes and no service.
#include "fair_share.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using aiservice_example::FairShare;
using Verdict = FairShare::Verdict;

TEST(FairShare, DecidesEachRequestByShareCapAndReserve) {
  // cap 100, share 30, starter 3, reserve sized for 10 processes: 30.
  const FairShare policy(100, 30, 3, 10);
  ASSERT_EQ(policy.reserve(), 30);
  struct Case {
    const char* why;
    int64_t held, inUse, amount;
    Verdict expected;
  };
  const Case cases[] = {
      {"plenty of room", 0, 0, 1, Verdict::kGranted},
      {"up to the share", 29, 50, 1, Verdict::kGranted},
      {"past the share, even with room", 30, 50, 1, Verdict::kOverShare},
      {"one large request past the share", 0, 0, 31, Verdict::kOverShare},
      {"the last unit before the reserve", 10, 69, 1, Verdict::kGranted},
      {"into the reserve past the starter amount", 10, 70, 1, Verdict::kReserved},
      {"into the reserve, reaching the starter amount", 2, 97, 1, Verdict::kGranted},
      {"a newcomer's whole starter amount at once from the reserve", 0, 90, 3, Verdict::kGranted},
      {"a newcomer asking past its starter amount in the reserve", 0, 90, 4, Verdict::kReserved},
      {"a request straddling the reserve's edge past the starter", 5, 68, 3, Verdict::kReserved},
      {"the cap itself, even within the starter amount", 0, 99, 2, Verdict::kCapFull},
      {"the very last unit, within the starter amount", 0, 99, 1, Verdict::kGranted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.admit(c.held, c.inUse, c.amount), c.expected) << c.why;
  }
}

TEST(FairShare, ClampsItsFigures) {
  struct Case {
    const char* why;
    int64_t cap, share, starter, clients;
    int64_t expectedStarter, expectedReserve;
  };
  const Case cases[] = {
      {"reserve for every process", 1024, 64, 1, 128, 1, 128},
      {"reserve larger than the cap: all of it", 100, 10, 3, 128, 3, 100},
      {"starter past the share: the share", 100, 2, 5, 4, 2, 8},
      {"no starter: no reserve, a plain cap", 100, 10, 0, 128, 0, 0},
      {"no clients: no reserve", 100, 10, 3, 0, 3, 0},
      {"a product past int64: the cap", int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40,
       int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40},
  };
  for (const Case& c : cases) {
    const FairShare policy(c.cap, c.share, c.starter, c.clients);
    EXPECT_EQ(policy.starter(), c.expectedStarter) << c.why;
    EXPECT_EQ(policy.reserve(), c.expectedReserve) << c.why;
  }
  // Without a reserve the cap is all there is.
  const FairShare plain(10, 10, 0, 8);
  EXPECT_EQ(plain.admit(0, 9, 1), Verdict::kGranted);
  EXPECT_EQ(plain.admit(0, 10, 1), Verdict::kCapFull);
}

// The guarantee: however greedily the first clients - 1 processes take, one after the other or
// all in turn, a unit at a time or in large requests, the last process still gets its whole
// starter amount.
TEST(FairShare, GreedyProcessesLeaveEveryNewcomerItsStarterAmount) {
  struct Case {
    int64_t cap, share, starter, clients, chunk;
  };
  const Case cases[] = {
      {1024, 64, 1, 128, 1},                   // handles
      {512, 64, 3, 128, 1},                    // buffers, one at a time
      {512, 64, 3, 128, 3},                    // buffers, three at a time
      {1 << 20, 1 << 18, 1 << 10, 128, 1000},  // bytes, in chunks that do not divide evenly
      {40, 40, 3, 8, 7},  // one process could take the whole cap but for the reserve
  };
  for (const Case& c : cases) {
    for (bool inTurn : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cap " << c.cap << " starter " << c.starter << " chunk "
                                      << c.chunk << (inTurn ? " in turn" : " one after another"));
      const FairShare policy(c.cap, c.share, c.starter, c.clients);
      std::vector<int64_t> held(static_cast<size_t>(c.clients - 1), 0);
      int64_t inUse = 0;
      // A chunk, or 1 when a chunk is refused; false when neither is granted.
      auto take = [&](int64_t* mine) {
        for (int64_t amount : {c.chunk, int64_t{1}}) {
          if (policy.admit(*mine, inUse, amount) != Verdict::kGranted) continue;
          *mine += amount;
          inUse += amount;
          return true;
        }
        return false;
      };
      if (inTurn) {
        for (bool moved = true; moved;) {
          moved = false;
          for (int64_t& mine : held) moved = take(&mine) || moved;
        }
      } else {
        for (int64_t& mine : held) {
          while (take(&mine)) {
          }
        }
        // One after another, the later ones live on the reserve: the figures are not roomy.
        EXPECT_GT(inUse, c.cap - policy.reserve());
      }
      EXPECT_LE(inUse, c.cap);
      EXPECT_EQ(policy.admit(0, inUse, c.starter), Verdict::kGranted);
      int64_t newcomer = 0;
      for (int64_t i = 0; i < c.starter; ++i) {
        ASSERT_EQ(policy.admit(newcomer, inUse, 1), Verdict::kGranted) << "unit " << i;
        ++newcomer;
        ++inUse;
      }
    }
  }
}

}  // namespace
