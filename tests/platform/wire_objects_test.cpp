// Parcel objects to wire objects and back, without a session or socket: the object-table check
// that runs before any reference is taken, and a round trip of descriptors and binders through
// an export table, every reference taken checked to come back.
#include "../../platform/binder_ndk/src/session/wire_objects.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../peers/transport_service.h"

using namespace binder_host::internal;
using transport_test::newObject;

namespace {

// Tag bytes are listed apart from the object table so that a case can make the two disagree, as
// FdSlotTaggedBinder does with a binder tag under a descriptor entry.
struct Slot {
  uint32_t offset;
  uint32_t tag;
};

struct TableCase {
  const char* name;
  size_t dataSize;
  std::vector<Slot> slots;          // tags written into the data
  std::vector<WireObject> objects;  // the table received
  const char* error;                // null: accepted
};

class ObjectTableCheck : public testing::TestWithParam<TableCase> {};

// Plants the tags in zeroed data, attaches the table and runs the check. The return value, the
// error text and the end reason must agree: acceptance leaves the text empty and the reason kNone,
// refusal sets both.
TEST_P(ObjectTableCheck, AcceptsOnlyTablesTheParcelWould) {
  const TableCase& c = GetParam();
  Frame frame;
  frame.data.assign(c.dataSize, 0);
  // Copied with memcpy because an offset may be unaligned, as the 2 in Misaligned is. Nothing here
  // checks bounds, so a case must keep offset + 4 within dataSize.
  for (const Slot& slot : c.slots) std::memcpy(frame.data.data() + slot.offset, &slot.tag, 4);
  frame.objects = c.objects;
  binder_host::internal::EndNote error;
  EXPECT_EQ(checkObjectTable(frame, &error), c.error == nullptr);
  EXPECT_EQ(error.text, c.error == nullptr ? "" : c.error);
  EXPECT_EQ(error.reason == binder_host::internal::EndReason::kNone, c.error == nullptr);
}

// The binder kinds are named from the frame's point of view: a sender binder belongs to the side
// that sent the frame, a receiver binder to the side reading it.
constexpr WireKind kFd = WireKind::kWireFd;
constexpr WireKind kSender = WireKind::kWireSenderBinder;
constexpr WireKind kReceiver = WireKind::kWireReceiverBinder;

// Each object is an offset, a kind and an id. Slots at 0, 8 and 16 exactly fill 24 bytes, so a
// slot takes 8. Hence in Overlapping the entry at 4 falls inside the slot covering 0 to 7 and is
// refused although its tag is right, and in SlotPastTheData a slot at 8 would need 16 bytes where
// there are 12. The message names the offset of the entry that failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectTableCheck,
    testing::Values(TableCase{"Empty", 0, {}, {}, nullptr},
                    TableCase{"EachKindInItsSlot",
                              24,
                              {{0, kTagFd}, {8, kTagBinder}, {16, kTagBinder}},
                              {{0, kFd, 0}, {8, kSender, 2}, {16, kReceiver, 3}},
                              nullptr},
                    TableCase{
                        "Misaligned", 16, {{2, kTagFd}}, {{2, kFd, 0}}, "bad object offset 2"},
                    TableCase{"Overlapping",
                              16,
                              {{0, kTagBinder}, {4, kTagBinder}},
                              {{0, kSender, 2}, {4, kSender, 3}},
                              "bad object offset 4"},
                    TableCase{"NotIncreasing",
                              16,
                              {{0, kTagBinder}, {8, kTagBinder}},
                              {{8, kSender, 2}, {0, kSender, 3}},
                              "bad object offset 0"},
                    TableCase{"SlotPastTheData", 12, {}, {{8, kFd, 0}}, "bad object offset 8"},
                    TableCase{"FdSlotTaggedBinder",
                              8,
                              {{0, kTagBinder}},
                              {{0, kFd, 0}},
                              "object slot at 0 does not carry its tag"},
                    TableCase{"BinderSlotWithoutTag",
                              8,
                              {{0, kTagNullBinder}},
                              {{0, kSender, 2}},
                              "object slot at 0 does not carry its tag"}),
    [](const testing::TestParamInfo<TableCase>& param) { return param.param.name; });

struct FitCase {
  const char* name;
  size_t dataSize;
  size_t fds;
  bool fits;
};

class FitsFrame : public testing::TestWithParam<FitCase> {};

TEST_P(FitsFrame, DataAndDescriptorsWithinOneFrame) {
  AParcel parcel;
  parcel.data.resize(GetParam().dataSize);
  for (size_t i = 0; i < GetParam().fds; ++i) {
    ParcelObject object;
    // Slots lie back to back from 0, so a case with n descriptors needs n * kObjectSlotSize bytes
    // of data to hold them.
    object.offset = static_cast<uint32_t>(i * kObjectSlotSize);
    object.kind = ObjectKind::kFd;
    parcel.objects.push_back(object);
  }
  EXPECT_EQ(countFds(parcel), GetParam().fds);
  EXPECT_EQ(fitsFrame(parcel), GetParam().fits);
  parcel.objects.clear();  // stand-ins: no descriptor to close
}

// MoreData goes over by 4 rather than 1 so that the size stays in whole words and only the limit
// is broken; the word rule has its own case with 6 bytes. MoreDescriptors enlarges the data along
// with the count, so its slots still lie inside the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitsFrame,
    testing::Values(FitCase{"Empty", 0, 0, true}, FitCase{"AllTheData", kMaxFrameData, 0, true},
                    FitCase{"MoreData", kMaxFrameData + 4, 0, false},
                    FitCase{"DataNotInWords", 6, 0, false},
                    FitCase{"AllTheDescriptors", kMaxFrameFds* kObjectSlotSize, kMaxFrameFds, true},
                    FitCase{"MoreDescriptors", (kMaxFrameFds + 1) * kObjectSlotSize,
                            kMaxFrameFds + 1, false}),
    [](const testing::TestParamInfo<FitCase>& param) { return param.param.name; });

// A parcel of a descriptor and binders, translated for sending and read back as the receiver of
// what it sent: ours come back as the same objects.
TEST(WireObjects, RoundTripThroughTheExportTable) {
  // Each new object starts with one strong reference, which the test keeps until the end; the
  // counts checked there are measured against it.
  AIBinder* a = newObject();
  AIBinder* b = newObject();
  AIBinder* imported = newObject();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The table lives in this inner scope so that it is gone before the final counts are read.
    ExportTable exports;
    std::vector<WireObject> wire;
    std::vector<int> fds;
    {
      AParcel* parcel = AParcel_create();
      ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel, fd), STATUS_OK);
      ASSERT_EQ(AParcel_writeStrongBinder(parcel, a), STATUS_OK);
      ASSERT_EQ(AParcel_writeStrongBinder(parcel, a), STATUS_OK);
      ASSERT_EQ(AParcel_writeStrongBinder(parcel, b), STATUS_OK);
      objectsToWire(*parcel, nullptr, &exports, &wire, &fds);
      ASSERT_EQ(wire.size(), 4u);
      EXPECT_EQ(wire[0].kind, kFd);
      EXPECT_EQ(fds.size(), 1u);
      EXPECT_EQ(wire[1].kind, kSender);
      EXPECT_EQ(wire[2].kind, kSender);
      // The same binder written twice shares one id, while b gets another, so the four objects
      // leave two entries in the export table.
      EXPECT_EQ(wire[1].id, wire[2].id);
      EXPECT_EQ(wire[3].kind, kSender);
      EXPECT_NE(wire[3].id, wire[1].id);

      // The peer sends them back as ours, with a binder of its own and a descriptor.
      Frame frame;
      frame.data = parcel->data;
      frame.objects = wire;
      // Seen from the other side, what we sent is now the receiver's. The edits touch only the
      // frame's copy; wire keeps the original entries for unexportWire below.
      for (size_t i = 1; i < 4; ++i) frame.objects[i].kind = kReceiver;
      frame.objects[3] = {frame.objects[3].offset, kSender, 7};
      // Duplicated before the parcel is deleted, so the frame's descriptor does not depend on the
      // parcel's.
      frame.fds.emplace_back(::dup(fds[0]));
      AParcel_delete(parcel);

      std::vector<uint64_t> importedIds;
      // Returns a strong reference that passes to the translated object, which is why the loop
      // below releases it.
      auto import = [&](uint64_t id) -> AIBinder* {
        importedIds.push_back(id);
        AIBinder_incStrong(imported);
        return imported;
      };
      std::vector<ParcelObject> objects;
      binder_host::internal::EndNote error;
      ASSERT_TRUE(objectsFromWire(frame, exports, import, &objects, &error)) << error.text;
      ASSERT_EQ(objects.size(), 4u);
      EXPECT_EQ(objects[0].kind, ObjectKind::kFd);
      EXPECT_GE(objects[0].fd, 0);
      EXPECT_EQ(objects[1].binder, a);
      EXPECT_EQ(objects[2].binder, a);
      EXPECT_EQ(objects[3].binder, imported);
      // Only the sender's object 7 went through import; the two references to a were resolved from
      // the export table.
      EXPECT_EQ(importedIds, std::vector<uint64_t>{7});
      ::close(objects[0].fd);
      // Each translated binder carries its own reference: two on a and one on imported. Index 0 is
      // the descriptor, closed just above.
      for (size_t i = 1; i < 4; ++i) AIBinder_decStrong(objects[i].binder);
    }
    // The frame was never sent after all: the references it counted go back.
    std::vector<AIBinder*> drop;
    unexportWire(wire, &exports, &drop);
    // One reference comes back per exported object, not per time sent: a went out twice and b
    // once, giving two. The caller must release them.
    EXPECT_EQ(drop.size(), 2u);
    EXPECT_TRUE(exports.empty());
    for (AIBinder* binder : drop) AIBinder_decStrong(binder);
  }
  // Back to the test's own reference; a higher count would mean that some step above kept one.
  EXPECT_EQ(a->strongCount(), 1);
  EXPECT_EQ(b->strongCount(), 1);
  EXPECT_EQ(imported->strongCount(), 1);
  AIBinder_decStrong(a);
  AIBinder_decStrong(b);
  AIBinder_decStrong(imported);
  ::close(fd);
}

struct BadObjectCase {
  const char* name;
  WireObject object;
  const char* error;
};

class WireObjectsRefused : public testing::TestWithParam<BadObjectCase> {};

// A bad object after a good one: what was translated so far is handed back for release.
TEST_P(WireObjectsRefused, StopsWithWhatWasTranslated) {
  AIBinder* a = newObject();
  {
    ExportTable exports;
    // Gives the first table entry a valid id. UnknownObjectOfOurs relies on this id not being 9.
    const uint64_t id = exports.exportBinder(a);
    Frame frame;
    frame.data.assign(16, 0);
    std::memcpy(frame.data.data(), &kTagBinder, 4);
    // Both slots carry a binder tag, so the second object can fail only for its id.
    std::memcpy(frame.data.data() + 8, &kTagBinder, 4);
    frame.objects = {{0, kReceiver, id}, GetParam().object};
    bool imported = false;
    auto import = [&](uint64_t) -> AIBinder* {
      imported = true;
      return nullptr;
    };
    std::vector<ParcelObject> objects;
    binder_host::internal::EndNote error;
    EXPECT_FALSE(objectsFromWire(frame, exports, import, &objects, &error));
    EXPECT_EQ(error.text, GetParam().error);
    EXPECT_NE(error.reason, binder_host::internal::EndReason::kNone);
    // Neither bad object may reach import: id 9 is looked up among our exports, and id 0 is
    // refused beforehand.
    EXPECT_FALSE(imported);
    // Even on failure the caller owns the reference taken for the first object and has to release
    // it.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].binder, a);
    AIBinder_decStrong(objects[0].binder);
    std::vector<AIBinder*> drop;
    // Empties the table and hands over its reference on a, which must be dropped before the count
    // below can be 1.
    exports.takeAll(&drop);
    for (AIBinder* binder : drop) AIBinder_decStrong(binder);
  }
  EXPECT_EQ(a->strongCount(), 1);
  AIBinder_decStrong(a);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireObjectsRefused,
    testing::Values(
        BadObjectCase{"UnknownObjectOfOurs", {8, kReceiver, 9}, "reference to unknown object 9"},
        BadObjectCase{"SenderObjectIdZero", {8, kSender, 0}, "binder with object id 0"}),
    [](const testing::TestParamInfo<BadObjectCase>& param) { return param.param.name; });

}  // namespace
