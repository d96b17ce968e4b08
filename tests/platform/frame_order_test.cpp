// The merge of ring records and socket frames by sequence number, and its bounds on what it
// holds back. No socket, no ring: the frames are made here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/wire/frame_order.h"

using binder_host::internal::EndNote;
using binder_host::internal::EndReason;
using binder_host::internal::Frame;
using binder_host::internal::FrameOrder;
using binder_host::internal::kMaxHeldFrames;
using Turn = FrameOrder::Turn;

namespace {

Frame socketFrame(uint64_t tag, uint32_t dataSize = 0) {
  Frame frame;
  frame.header.arg = tag;
  frame.header.dataSize = dataSize;
  frame.data.resize(dataSize);
  return frame;
}

std::vector<uint64_t> tags(const std::vector<Frame>& frames) {
  std::vector<uint64_t> out;
  for (const Frame& frame : frames) out.push_back(frame.header.arg);
  return out;
}

// Numbers 0..5 sent as: ring 0, socket 1, socket 2, ring 3, socket 4, ring 5; read in the order
// a reader may see them (socket frames first, records later, or the other way).
TEST(FrameOrder, DeliversByNumberWhicheverWayEachCame) {
  FrameOrder order;
  std::vector<Frame> out;
  EndNote error;
  // Record 0 comes before any socket frame: its turn at once.
  ASSERT_EQ(order.turnOf(0, &out), Turn::kNow);
  out.push_back(socketFrame(0));
  order.recordDelivered();
  // Record 3 is seen before socket frames 1 and 2 arrived: it waits.
  EXPECT_EQ(order.turnOf(3, &out), Turn::kWait);
  EXPECT_EQ(tags(out), (std::vector<uint64_t>{0}));
  ASSERT_TRUE(order.hold(socketFrame(1), &error));
  EXPECT_EQ(order.turnOf(3, &out), Turn::kWait) << "frame 2 is still missing";
  ASSERT_TRUE(order.hold(socketFrame(2), &error));
  ASSERT_TRUE(order.hold(socketFrame(4), &error));
  // Now 1 and 2 go first, then 3; 4 waits for record 3's delivery, then comes before 5.
  ASSERT_EQ(order.turnOf(3, &out), Turn::kNow);
  out.push_back(socketFrame(3));
  order.recordDelivered();
  ASSERT_EQ(order.turnOf(5, &out), Turn::kNow);
  out.push_back(socketFrame(5));
  order.recordDelivered();
  EXPECT_EQ(tags(out), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(order.socketReceived(), 3u);
  // Socket frames with no record after them go once the ring is read to its tail.
  ASSERT_TRUE(order.hold(socketFrame(6), &error));
  order.deliverHeld(&out);
  EXPECT_EQ(out.back().header.arg, 6u);
  EXPECT_TRUE(order.empty());
}

TEST(FrameOrder, ARecordFarAheadOrBehindIsOutOfSequence) {
  const struct {
    uint32_t seq;
    Turn turn;
    const char* why;
  } cases[] = {
      {0, Turn::kNow, "the next one"},
      {1, Turn::kWait, "one socket frame missing"},
      {kMaxHeldFrames, Turn::kWait, "as far ahead as frames may be held"},
      {kMaxHeldFrames + 1, Turn::kOutOfSequence, "further than that"},
      {0xFFFFFFFFu, Turn::kOutOfSequence, "behind the next one (wraps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FrameOrder order;
    std::vector<Frame> out;
    EXPECT_EQ(order.turnOf(c.seq, &out), c.turn);
    EXPECT_TRUE(out.empty());
  }
}

TEST(FrameOrder, HoldingPastTheBoundsEndsTheSession) {
  const struct {
    size_t frames;
    uint32_t dataSize;
    const char* why;
  } cases[] = {
      {kMaxHeldFrames + 1, 0, "too many frames"},
      // Frames of 1 MiB with their header: 16 make the bound of 16 MiB, the 17th goes past it.
      {17, 1024 * 1024 - binder_host::internal::kFrameHeaderSize, "too many bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FrameOrder order;
    EndNote error;
    size_t held = 0;
    while (held < c.frames && order.hold(socketFrame(held, c.dataSize), &error)) ++held;
    EXPECT_EQ(held + 1, c.frames) << "the last one is refused, none before";
    EXPECT_EQ(error.reason, EndReason::kRingOrderOverflow);
  }
}

}  // namespace
