// Flow control of one-way calls on one session (the rule is in wire/frame_format.h, next
// to kMaxOnewayInFlight): the sender counts the bytes of its one-way calls that the peer has not
// reported run and refuses a call that would take the count past the window; the receiver counts
// what it holds of the peer's and reports what it has run in steps.
//
// No I/O and no lock: the sending side (fits .. refusalToLog) is used under the session's mutex;
// the receiving side (received, ran, held) on any thread, its counts atomic, because a served
// one-way call counts itself run without taking the session's mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wire/frame_format.h"

namespace binder_host::internal {

class FlowControl {
 public:
  explicit FlowControl(size_t window = kMaxOnewayInFlight, size_t reportStep = kOnewayDoneStep)
      : window_(window), reportStep_(reportStep) {}

  // The bytes a one-way call counts: its frameLength.
  static size_t cost(size_t dataSize, size_t objectCount) {
    return kFrameHeaderSize + dataSize + objectCount * kWireObjectSize;
  }

  // Sending side.
  //
  // Whether a call of `bytes` fits in what the peer allows. Always when nothing is outstanding,
  // so that a call larger than the window can go on its own.
  bool fits(size_t bytes) const { return sent_ == 0 || sent_ + bytes <= window_; }
  // Counts a call of `bytes` as sent when it fits; false (nothing counted) when it does not.
  bool tryTake(size_t bytes) {
    if (!fits(bytes)) return false;
    sent_ += bytes;
    return true;
  }
  // Gives back what tryTake counted for a call that was never sent.
  void giveBack(size_t bytes) { sent_ -= std::min(sent_, bytes); }
  // The peer reports `bytes` of our calls run. False when that is more than is outstanding: the
  // peer does not keep to the protocol (nothing changes).
  bool reported(uint64_t bytes) {
    if (bytes > sent_) return false;
    sent_ -= bytes;
    // Caught up to half the window: the next refusal starts a new episode worth a log line.
    if (sent_ <= window_ / 2) refusalLogged_ = false;
    return true;
  }
  // A call was refused: true for the first refusal of an episode (to be logged once).
  bool refusalToLog() {
    if (refusalLogged_) return false;
    refusalLogged_ = true;
    return true;
  }
  // Bytes of ours the peer has not reported run.
  size_t sent() const { return sent_; }

  // Receiving side.
  //
  // A one-way call of `length` bytes arrived. False when it takes what the peer has outstanding
  // here past the window (a peer keeping to the protocol never does; its session ends).
  bool received(size_t length) {
    return held_.fetch_add(length, std::memory_order_relaxed) + length <= window_;
  }
  // A received call of `bytes` has run. Returns the bytes to report to the peer now, 0 when there
  // is nothing to report yet (less than a step since the last report, or another thread reports).
  size_t ran(size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (unreported_.fetch_add(bytes, std::memory_order_relaxed) + bytes < reportStep_) return 0;
    // Whoever takes the sum reports it; a thread that finds it taken has nothing to report.
    return unreported_.exchange(0, std::memory_order_relaxed);
  }
  // Bytes of the peer's received and not yet run.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t window_;
  const size_t reportStep_;
  size_t sent_ = 0;
  bool refusalLogged_ = false;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> unreported_{0};
};

}  // namespace binder_host::internal
