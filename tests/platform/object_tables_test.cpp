// The object tables on their own: export ids and the references the peer holds, the pinned root,
// entries kept while calls wait on lanes, one import per peer id, and owed releases. Real local
// binders, no session and no socket; every strong reference a table takes is checked to come back.
#include "../../platform/binder_ndk/src/session/object_tables.h"

#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../peers/transport_service.h"

using binder_host::internal::ExportTable;
using binder_host::internal::ImportTableOf;
using binder_host::internal::kRootObjectId;
using binder_host::internal::OwedReleases;
using transport_test::newObject;

namespace {

enum class Op {
  kPinRoot,   // pinRoot(binder)
  kExport,    // exportBinder(binder) == id
  kRelease,   // release(id, count) == result
  kUnexport,  // unexport(id)
  kLaneCall,  // laneCall(count as +1 or -1) == result
  kFind,      // find(id) == binder ('-': null)
};

struct Step {
  Op op;
  char binder;  // 'R', 'A', 'B' or '-'
  uint64_t id;
  int64_t count;
  bool result;
  std::string dropped;  // the binders this step hands back, in order
};

struct ExportCase {
  const char* name;
  std::vector<Step> steps;
  std::string left;  // what takeAll hands back at the end, sorted
};

class ExportTableCases : public testing::TestWithParam<ExportCase> {};

TEST_P(ExportTableCases, CountsThePeersReferences) {
  std::map<char, AIBinder*> binders = {{'R', newObject()}, {'A', newObject()}, {'B', newObject()}};
  std::map<AIBinder*, char> names;
  for (auto& [name, binder] : binders) names[binder] = name;
  auto named = [&](const std::vector<AIBinder*>& list) {
    std::string text;
    for (AIBinder* binder : list) text += names.at(binder);
    return text;
  };
  {
    ExportTable table;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
      const Step& step = GetParam().steps[i];
      std::vector<AIBinder*> drop;
      switch (step.op) {
        case Op::kPinRoot:
          table.pinRoot(binders.at(step.binder));
          break;
        case Op::kExport:
          EXPECT_EQ(table.exportBinder(binders.at(step.binder)), step.id) << "step " << i;
          break;
        case Op::kRelease:
          EXPECT_EQ(table.release(step.id, static_cast<uint64_t>(step.count), &drop), step.result)
              << "step " << i;
          break;
        case Op::kUnexport:
          table.unexport(step.id, &drop);
          break;
        case Op::kLaneCall:
          EXPECT_EQ(table.laneCall(static_cast<int>(step.count), &drop), step.result)
              << "step " << i;
          break;
        case Op::kFind:
          EXPECT_EQ(table.find(step.id), step.binder == '-' ? nullptr : binders.at(step.binder))
              << "step " << i;
          break;
      }
      EXPECT_EQ(named(drop), step.dropped) << "step " << i;
      for (AIBinder* binder : drop) AIBinder_decStrong(binder);
    }
    std::vector<AIBinder*> left;
    table.takeAll(&left);
    EXPECT_TRUE(table.empty());
    std::string text = named(left);
    std::sort(text.begin(), text.end());
    EXPECT_EQ(text, GetParam().left);
    for (AIBinder* binder : left) AIBinder_decStrong(binder);
  }
  // Every reference the table took has come back: only ours is left.
  for (auto& [name, binder] : binders) {
    EXPECT_EQ(binder->strongCount(), 1) << name;
    AIBinder_decStrong(binder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportTableCases,
    testing::Values(
        ExportCase{"OneIdPerObjectCountingEachSend",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kExport, 'B', 3, 0, true, ""},
                    {Op::kRelease, '-', 2, 1, true, ""},
                    {Op::kRelease, '-', 2, 1, true, "A"},
                    {Op::kFind, '-', 2, 0, true, ""},
                    {Op::kFind, 'B', 3, 0, true, ""}},
                   "B"},
        // An object sent again after it left gets a new id: ids are never reused.
        ExportCase{"IdsAreNeverReused",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kRelease, '-', 2, 1, true, "A"},
                    {Op::kExport, 'A', 3, 0, true, ""}},
                   "A"},
        ExportCase{"AReleaseOfMoreThanIsHeldChangesNothing",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kRelease, '-', 2, 2, false, ""},
                    {Op::kRelease, '-', 9, 1, false, ""},
                    {Op::kRelease, '-', 2, 1, true, "A"},
                    {Op::kRelease, '-', 2, 1, false, ""}},
                   ""},
        ExportCase{"TheRootStaysWhenThePeerGivesItBack",
                   {{Op::kPinRoot, 'R', 0, 0, true, ""},
                    {Op::kRelease, '-', kRootObjectId, 1, false, ""},
                    {Op::kExport, 'R', kRootObjectId, 0, true, ""},
                    {Op::kRelease, '-', kRootObjectId, 1, true, ""},
                    {Op::kUnexport, '-', kRootObjectId, 0, true, ""},
                    {Op::kFind, 'R', kRootObjectId, 0, true, ""},
                    {Op::kExport, 'A', 2, 0, true, ""}},
                   "AR"},
        // Taking back a frame that was never sent: one reference per send, none below zero.
        ExportCase{"UnexportTakesBackOneSend",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kUnexport, '-', 2, 0, true, ""},
                    {Op::kUnexport, '-', 2, 0, true, "A"},
                    {Op::kUnexport, '-', 2, 0, true, ""}},
                   ""},
        // While a call of ours waits on a lane, an entry the peer gave back stays findable.
        ExportCase{"AnEntryStaysWhileALaneCallWaits",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kLaneCall, '-', 0, 1, false, ""},
                    {Op::kRelease, '-', 2, 1, true, ""},
                    {Op::kFind, 'A', 2, 0, true, ""},
                    {Op::kLaneCall, '-', 0, -1, true, "A"},
                    {Op::kFind, '-', 2, 0, true, ""}},
                   ""},
        ExportCase{"EntriesRetireOnceNoLaneCallWaits",
                   {{Op::kExport, 'A', 2, 0, true, ""},
                    {Op::kExport, 'B', 3, 0, true, ""},
                    {Op::kLaneCall, '-', 0, 1, false, ""},
                    {Op::kLaneCall, '-', 0, 1, false, ""},
                    {Op::kRelease, '-', 2, 1, true, ""},
                    {Op::kRelease, '-', 3, 1, true, ""},
                    {Op::kFind, 'A', 2, 0, true, ""},
                    {Op::kLaneCall, '-', 0, -1, false, ""},
                    {Op::kExport, 'B', 3, 0, true, ""},  // sent again meanwhile: the peer holds it
                    {Op::kLaneCall, '-', 0, -1, true, "A"},
                    {Op::kFind, '-', 2, 0, true, ""},
                    {Op::kFind, 'B', 3, 0, true, ""},
                    {Op::kLaneCall, '-', 0, 1, false, ""},
                    {Op::kLaneCall, '-', 0, -1, false, ""}},  // nothing retiring
                   "B"}),
    [](const testing::TestParamInfo<ExportCase>& param) { return param.param.name; });

TEST(ExportTable, OnlyUnheldEntryIsARootThePeerDoesNotHold) {
  AIBinder* root = newObject();
  AIBinder* other = newObject();
  {
    ExportTable table;
    EXPECT_FALSE(table.onlyUnheldEntry());
    table.pinRoot(root);
    EXPECT_TRUE(table.onlyUnheldEntry());
    table.exportBinder(root);
    EXPECT_FALSE(table.onlyUnheldEntry());
    std::vector<AIBinder*> drop;
    EXPECT_TRUE(table.release(kRootObjectId, 1, &drop));
    table.exportBinder(other);
    EXPECT_FALSE(table.onlyUnheldEntry());
    table.takeAll(&drop);
    for (AIBinder* binder : drop) AIBinder_decStrong(binder);
  }
  AIBinder_decStrong(root);
  AIBinder_decStrong(other);
}

// A stand-in for RemoteBinder: alive until its last reference is going.
struct FakeRemote {
  bool alive = true;
  int strong = 0;
  uint64_t acquired = 0;
  bool tryIncStrong() {
    if (!alive) return false;
    ++strong;
    return true;
  }
};

TEST(ImportTable, OneBinderPerPeerIdWhileItLives) {
  ImportTableOf<FakeRemote> table;
  FakeRemote first;
  FakeRemote second;
  EXPECT_EQ(table.acquire(5, true), nullptr);
  table.add(5, &first, true);
  EXPECT_EQ(first.acquired, 1u);
  EXPECT_EQ(table.acquire(5, true), &first);
  EXPECT_EQ(table.acquire(5, false), &first);
  EXPECT_EQ(first.acquired, 2u);
  EXPECT_EQ(first.strong, 2);
  // Its last reference is going: the next one received gets a binder of its own.
  first.alive = false;
  EXPECT_EQ(table.acquire(5, true), nullptr);
  table.add(5, &second, false);
  EXPECT_EQ(second.acquired, 0u);
  // The old one's release gives back what it received and leaves the new one listed.
  EXPECT_EQ(table.forget(5, &first), 2u);
  EXPECT_EQ(first.acquired, 0u);
  EXPECT_FALSE(table.empty());
  EXPECT_EQ(table.acquire(5, true), &second);
  std::vector<FakeRemote*> live;
  table.takeLive(&live);
  EXPECT_EQ(live, std::vector<FakeRemote*>{&second});
  EXPECT_EQ(table.forget(5, &second), 1u);
  EXPECT_TRUE(table.empty());
}

TEST(OwedReleases, TheFirstOwedArrangesTheWriteAndTakeEmpties) {
  OwedReleases owed;
  EXPECT_TRUE(owed.add(2, 1));
  EXPECT_FALSE(owed.add(3, 4));
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{2, 1}, {3, 4}};
  EXPECT_EQ(owed.take(), expected);
  EXPECT_TRUE(owed.take().empty());
  EXPECT_TRUE(owed.add(2, 1));
}

}  // namespace
