// The order of the frames a ring channel reads: ring records and socket frames merged by
// sequence number.
//
// Every frame a side sends after its kRing frame (offer or answer) has a number, counted from 0,
// whichever way it goes; a ring record carries its number, a socket frame has the next number not
// used by the ring records around it. A ring record whose number is ahead of the next expected
// one waits for the socket frames between; socket frames wait for the ring records written before
// them (the writer publishes a record before it sends the next socket frame, so once the reader
// has a socket frame, a look at the ring shows every record that came before it).
//
// Socket frames held back until their turn are bounded (an honest peer has few: those sent after
// ring records not read yet): past kMaxHeldFrames, kMaxHeldBytes or kMaxHeldFds the session ends.
//
// Thread safety: none; the ring channel's reader role holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "base/end_reason.h"
#include "wire/frame_format.h"

namespace binder_host::internal {

constexpr size_t kMaxHeldFrames = 1024;
constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;
constexpr size_t kMaxHeldFds = 2 * kMaxFrameFds;

class FrameOrder {
 public:
  // Where a ring record numbered `seq` stands.
  enum class Turn {
    kNow,           // its turn: the held frames before it went to `out` (deliver it next)
    kWait,          // socket frames before it have not all arrived
    kOutOfSequence  // more than kMaxHeldFrames ahead (or behind): the session ends
  };

  // A socket frame numbered after the kRing frame: held until the records before it are read.
  // False with *error past the bounds.
  bool hold(Frame&& frame, EndNote* error) {
    ++socketReceived_;
    heldBytes_ += frameLength(frame.header);
    heldFds_ += frame.fds.size();
    held_.push_back(std::move(frame));
    if (held_.size() > kMaxHeldFrames || heldBytes_ > kMaxHeldBytes || heldFds_ > kMaxHeldFds) {
      *error = {EndReason::kRingOrderOverflow, "too many socket frames ahead of the ring"};
      return false;
    }
    return true;
  }

  Turn turnOf(uint32_t seq, std::vector<Frame>* out) {
    const uint32_t ahead = seq - expect_;
    if (ahead > kMaxHeldFrames) return Turn::kOutOfSequence;
    if (ahead > held_.size()) return Turn::kWait;
    deliver(ahead, out);
    return Turn::kNow;
  }
  // The record whose turn it was has been delivered.
  void recordDelivered() { ++expect_; }
  // Every record written before the held frames has been read: their turn.
  void deliverHeld(std::vector<Frame>* out) { deliver(held_.size(), out); }

  bool empty() const { return held_.empty(); }
  // Numbered socket frames received so far (what the writer's socketSent hint counts).
  uint32_t socketReceived() const { return socketReceived_; }

 private:
  void deliver(size_t count, std::vector<Frame>* out) {
    for (size_t i = 0; i < count; ++i) {
      Frame& frame = held_.front();
      heldBytes_ -= frameLength(frame.header);
      heldFds_ -= frame.fds.size();
      out->push_back(std::move(frame));
      held_.pop_front();
      ++expect_;
    }
  }

  std::deque<Frame> held_;
  size_t heldBytes_ = 0;
  size_t heldFds_ = 0;
  uint32_t socketReceived_ = 0;
  uint32_t expect_ = 0;  // the next number to deliver
};

}  // namespace binder_host::internal
