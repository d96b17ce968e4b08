// End reasons: names that tests, the golden corpus and log readers rely on stay unique and
// readable, map back to their reason, and their counters reach the host API.
#include <binder_host/limits.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../platform/binder_ndk/src/base/end_reason.h"

namespace {

using binder_host::internal::EndReason;
using binder_host::internal::endReasonFromName;
using binder_host::internal::endReasonName;
using binder_host::internal::kEndReasonCount;

// Casts each index below kEndReasonCount to a reason, so the enum values must stay contiguous from
// zero.
TEST(EndReason, EveryNameIsUniqueLowercaseAndMapsBack) {
  std::set<std::string> seen;
  for (size_t i = 0; i < kEndReasonCount; ++i) {
    const auto reason = static_cast<EndReason>(i);
    const std::string name = endReasonName(reason);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "two reasons share a name";
    // Must be an ASSERT: front() and back() below are undefined on an empty string.
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name.front(), '-');
    EXPECT_NE(name.back(), '-');
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    // Preset to kCount so that a lookup that returns true without storing a reason fails the
    // comparison below.
    EndReason back = EndReason::kCount;
    EXPECT_TRUE(endReasonFromName(name.c_str(), &back));
    EXPECT_EQ(back, reason);
  }
  EndReason unused;
  // Lookup needs the exact hyphenated spelling; spaces, an empty string and null are all refused
  // with false.
  EXPECT_FALSE(endReasonFromName("frame too large", &unused));
  EXPECT_FALSE(endReasonFromName("", &unused));
  EXPECT_FALSE(endReasonFromName(nullptr, &unused));
  EXPECT_STREQ(endReasonName(EndReason::kCount), "unknown");
}

TEST(EndReason, CountsReachTheHostApiByName) {
  // Compares against a starting value because earlier ends in the same process may already be
  // counted: from 3, two more must read 5.
  const uint64_t before = binder_host::sessionEndCount("frame-too-large");
  binder_host::internal::countEnd(EndReason::kFrameTooLarge);
  binder_host::internal::countEnd(EndReason::kFrameTooLarge);
  EXPECT_EQ(binder_host::sessionEndCount("frame-too-large"), before + 2);
  EXPECT_EQ(binder_host::sessionEndCount("no-such-reason"), 0u);
  bool listed = false;
  for (const auto& entry : binder_host::sessionEndCounts()) {
    EXPECT_NE(entry.name, "none");
    if (entry.name == "frame-too-large") {
      listed = true;
      EXPECT_EQ(entry.count, before + 2);
    }
  }
  EXPECT_TRUE(listed);
  // One less than the number of reasons, because "none" has no entry in the list.
  EXPECT_EQ(binder_host::sessionEndCounts().size(), kEndReasonCount - 1);
}

}  // namespace
