// What one peer may make a session hold, as decisions from counts and a clock: the read gate
// (the pool stops reading a peer that has the most unanswered calls allowed, or is owed more
// releases than the outgoing queue's watermark; TransportLimits in binder_host/limits.h), the
// waiting-call and nesting bounds (DispatchLimits), the frame deadline and the idle timeout.
//
// No I/O and no lock: the counts are atomic, because the threads that bring them down (answering
// a call, writing releases) do not take the session's mutex. readGate and callsPauseToLog are
// called under the session's mutex, one caller at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/settings.h"
#include "wire/frame_format.h"

namespace binder_host::internal {

class PeerBounds {
 public:
  // Why the pool must not read the peer for now.
  enum class Gate {
    kOpen,
    kReleases,  // the releases owed to the peer would take the outgoing queue over its watermark
    kCalls,     // the peer has the most unanswered calls (or bytes of them) allowed
  };

  // Read gate.
  //
  // A two-way call of the peer's (its frame `bytes` long) was read and waits to be answered.
  void callRead(size_t bytes) {
    unanswered_.fetch_add(1);
    unansweredBytes_.fetch_add(bytes);
  }
  // That call was answered. True when this lifts a pause for calls (back at half of either
  // bound): the caller resumes reading. Exactly one caller sees true per pause.
  bool callAnswered(size_t bytes, const TransportLimits& limits) {
    const size_t calls = unanswered_.fetch_sub(1) - 1;
    const size_t left = unansweredBytes_.fetch_sub(bytes) - bytes;
    if (!callsPaused_.load()) return false;
    if (calls > limits.maxUnansweredCalls / 2 || left > limits.maxUnansweredBytes / 2) return false;
    return callsPaused_.exchange(false);
  }
  // A release is owed to the peer (until releaseWritten).
  void releaseOwed() { owed_.fetch_add(1); }
  void releaseWritten() { owed_.fetch_sub(1); }
  // After owed releases were written: true when this lifts a pause for them (back under half the
  // watermark); exactly one caller sees true per pause.
  bool releasesDrained(const TransportLimits& limits) {
    return releasesPaused_.load() && !owingTooMany(true, limits) && releasesPaused_.exchange(false);
  }
  // Whether the releases owed and not yet written would take the outgoing queue over its high
  // watermark (`belowHalf`: are not yet back under half of it). Each becomes a frame header.
  bool owingTooMany(bool belowHalf, const TransportLimits& limits) const {
    const size_t bytes = owed_.load() * kFrameHeaderSize;
    return belowHalf ? bytes > limits.queueHighBytes / 2 : bytes > limits.queueHighBytes;
  }
  // Whether reading must pause, and why. A pause is noted before the counts are looked at again,
  // so that a thread bringing them down either sees the note and lifts it, or is seen here.
  Gate readGate(const TransportLimits& limits) {
    if (owingTooMany(false, limits)) {
      releasesPaused_.store(true);
      if (owingTooMany(false, limits)) return Gate::kReleases;
      releasesPaused_.store(false);
    }
    if (!callsFull(limits)) return Gate::kOpen;
    callsPaused_.store(true);
    if (!callsFull(limits)) {
      callsPaused_.store(false);
      return Gate::kOpen;
    }
    return Gate::kCalls;
  }
  // Reading paused for calls: true the first time in the life of the session (a peer that
  // pipelines calls pauses again every time half are answered; one log line is enough).
  bool callsPauseToLog() {
    if (callsPauseLogged_) return false;
    callsPauseLogged_ = true;
    return true;
  }
  size_t unanswered() const { return unanswered_.load(); }
  size_t unansweredBytes() const { return unansweredBytes_.load(); }

  // Dispatch bounds.
  //
  // Whether `waiting` two-way calls of the peer may wait to be run (queued for the pool or as
  // nested calls, those arriving included) within `bound` (DispatchLimits::maxWaitingCalls).
  static bool mayWait(size_t waiting, size_t bound) { return waiting <= bound; }
  // Whether a thread with `depth` served calls on its stack may run one more within `bound`
  // (DispatchLimits::maxNestingDepth).
  static bool mayNest(uint32_t depth, uint32_t bound) { return depth < bound; }

  // Clocks (monotonicMs).
  //
  // Whether a frame whose first byte arrived at `since` (0: none is arriving) has taken longer
  // than the frame deadline at `now`.
  static bool frameOverdue(int64_t since, int64_t now, const TransportLimits& limits) {
    return since != 0 && now - since > limits.frameDeadlineMs;
  }
  // Whether a session quiet for `quietMs` (no frame either way) has reached the idle timeout with
  // nothing of the peer's in hand: no call unanswered, no one-way call (`onewayHeld` bytes) held.
  // The caller checks the rest (tables, calls of ours, the queue) under its locks.
  bool idleTimedOut(int64_t quietMs, size_t onewayHeld, const TransportLimits& limits) const {
    return quietMs >= limits.idleTimeoutMs && unanswered_.load() == 0 && onewayHeld == 0;
  }

 private:
  bool callsFull(const TransportLimits& limits) const {
    return unanswered_.load() >= limits.maxUnansweredCalls ||
           unansweredBytes_.load() >= limits.maxUnansweredBytes;
  }

  // Two-way calls of the peer's read and not yet answered, and the bytes of their frames.
  std::atomic<size_t> unanswered_{0};
  std::atomic<size_t> unansweredBytes_{0};
  std::atomic<bool> callsPaused_{false};
  // Releases owed and not yet written, those being written included.
  std::atomic<size_t> owed_{0};
  std::atomic<bool> releasesPaused_{false};
  bool callsPauseLogged_ = false;  // under the session's mutex
};

}  // namespace binder_host::internal
