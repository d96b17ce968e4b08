// The write side of a session (session.h): frames handed to the channel without waiting for the
// peer, the outgoing queue's watermarks (reading from the peer paused over the high one and
// resumed under the low one, the session ended past the hard bound), this session's part of its
// peer process's queued bytes, arming the writer thread while the queue holds frames, and closing
// an idle session once what it queued is written.
//
// Locks: writeMutex_ around the channel's write side, never taken with mutex_ held; mutex_ alone
// to re-arm reading.
#include <binder_host/log.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/end_reason.h"
#include "process/process.h"
#include "session/session.h"

namespace binder_host::internal {

binder_status_t Session::write(const OutgoingFrame& frame, bool bounded) {
  EndNote error;
  SendResult result;
  bool logRefusal = false;
  bool resume = false;
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (isDead()) return STATUS_DEAD_OBJECT;
    result = channel_.send(frame, bounded, &error);
    if (result == SendResult::kRefused && !refusalLogged_) {
      refusalLogged_ = true;
      logRefusal = true;
      queued = channel_.queuedBytes();
    }
    if (result == SendResult::kQueued && checkQueueLocked(&error)) result = SendResult::kError;
    if ((result == SendResult::kQueued || result == SendResult::kSent) &&
        accountQueueLocked(&error)) {
      result = SendResult::kError;
    }
    if (channel_.hasQueued()) watchForRoomLocked();
    if (readPaused_.load(std::memory_order_relaxed) && channel_.queueBelowLow()) {
      // The send wrote out what waited (the writer thread may not be called again).
      readPaused_.store(false, std::memory_order_release);
      resume = true;
    }
  }
  if (resume) resumeReading();
  lastActivity_.store(monotonicMs(), std::memory_order_relaxed);
  switch (result) {
    case SendResult::kSent:
    case SendResult::kQueued:
      return STATUS_OK;
    case SendResult::kRefused:
      if (logRefusal) {
        binder_host::log(binder_host::LogLevel::kWarn,
                         "session %llu with pid %d (uid %u): the peer is not reading "
                         "(%zu bytes wait to be sent); one-way calls fail until it does",
                         static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                         static_cast<unsigned>(peer_.uid), queued);
      }
      return STATUS_FAILED_TRANSACTION;
    case SendResult::kNoRoom:
      return STATUS_FAILED_TRANSACTION;
    case SendResult::kError:
      break;
  }
  end({error.reason, "write failed: " + error.text});
  return STATUS_DEAD_OBJECT;
}

bool Session::accountQueueLocked(EndNote* why) {
  if (!servedForPeer() || peer_.pid == getpid()) return false;
  const size_t now = channel_.queuedBytes();
  if (now == queueAccounted_) return false;
  const size_t before = queueAccounted_;
  const size_t total = Process::get().accountPeerQueue(peer_.pid, before, now);
  queueAccounted_ = now;
  const size_t bound = transportLimits().peerQueueBytes;
  if (now <= before || total <= bound) return false;
  *why = {EndReason::kPeerQueueBound,
          "the peer process does not read: " + std::to_string(total) +
              " bytes wait to be sent to it over all its sessions, past its bound of " +
              std::to_string(bound) + " (BINDER_HOST_PEER_QUEUE_BYTES)"};
  return true;
}

bool Session::checkQueueLocked(EndNote* why) {
  if (channel_.queueOverHard()) {
    *why = {EndReason::kQueueHardBound,
            "the peer does not read: " + std::to_string(channel_.queuedBytes()) + " bytes and " +
                std::to_string(channel_.queuedFds()) +
                " descriptors wait to be sent, past the outgoing queue's hard bound"};
    return true;
  }
  if (readPaused_.load(std::memory_order_relaxed) || !channel_.queueOverHigh()) return false;
  readPaused_.store(true, std::memory_order_release);
  binder_host::log(binder_host::LogLevel::kWarn,
                   "session %llu with pid %d (uid %u): the peer is not reading (%zu bytes "
                   "and %zu descriptors wait to be sent); reading from it pauses until it does",
                   static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                   static_cast<unsigned>(peer_.uid), channel_.queuedBytes(), channel_.queuedFds());
  return false;
}

void Session::resumeReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead() || !registered_) return;
  if (readerBusy_) {
    // The holder has epoll look again when it gives the role up.
    readPending_ = true;
    return;
  }
  // Bytes that arrived while paused wake a pool thread at once.
  Process::get().rearmSocket(*this, edgeTriggered_);
  registeredEdge_ = edgeTriggered_;
  if (!edgeTriggered_) armed_ = true;
  readPending_ = false;
  // So do records that wait in the ring (epoll does not see them).
  if (channel_.incomingActive() && channel_.hasNews()) {
    std::shared_ptr<Session> self = shared_from_this();
    Process::get().post([self] { self->onReadable(false); });
  }
}

bool Session::readingPausedLocked() {
  if (readPaused_.load(std::memory_order_acquire)) return true;
  // Releases owed to a peer count towards the outgoing queue before they are written (the
  // platform thread writes them).
  const PeerBounds::Gate gate = bounds_.readGate(transportLimits());
  if (gate == PeerBounds::Gate::kOpen) return false;
  if (gate == PeerBounds::Gate::kCalls && bounds_.callsPauseToLog()) {
    binder_host::log(binder_host::LogLevel::kWarn,
                     "session %llu with pid %d (uid %u): %zu calls (%zu bytes) of the peer "
                     "wait to be answered; reading from it pauses until half are",
                     static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                     static_cast<unsigned>(peer_.uid), bounds_.unanswered(),
                     bounds_.unansweredBytes());
  }
  return true;
}

void Session::watchForRoomLocked() {
  if (writerArmed_) return;
  Process::get().watchForRoom(channel_.fd(), epollKey(), !writerRegistered_);
  writerRegistered_ = true;
  writerArmed_ = true;
}

void Session::onWritable() {
  EndNote error;
  bool written;
  bool closeNow = false;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    writerArmed_ = false;
    if (isDead()) return;
    written = channel_.flush(&error);
    EndNote unused;
    (void)accountQueueLocked(&unused);  // it only shrank
    if (written && channel_.hasQueued()) watchForRoomLocked();
    if (written && readPaused_.load(std::memory_order_relaxed) && channel_.queueBelowLow()) {
      readPaused_.store(false, std::memory_order_release);
      resume = true;
    }
    if (!channel_.hasQueued()) {
      refusalLogged_ = false;
      closeNow = written && closeWhenDrained_;
      closeWhenDrained_ = false;
    }
  }
  if (!written) {
    end({error.reason, "write failed: " + error.text});
    return;
  }
  if (resume) resumeReading();
  if (!closeNow) return;
  {
    // Still idle? The registry may have handed the session out again meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (servesRoot_ || !imports_.empty() || !exports_.empty() || pendingCalls_ != 0) return;
  }
  end(EndReason::kClosedIdle);
}

}  // namespace binder_host::internal
