// The reader role of a session (reader_role.h): waking and sleeping waiters, handing the role on
// to a waiter that wants it or freeing it (and then putting the socket's epoll registration in the
// mode wanted: edge-triggered while calls come one at a time, one-shot while bytes arrive faster
// than they are read), registering the socket, and a pool thread's read when epoll reports it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "busy_poll.h"
#include "process/process.h"
#include "session/reader_role.h"
#include "session/session.h"

namespace binder_host::internal {
namespace {

// Returns at once when the word is no longer `expected`, else after a wake, `timeout` (null: no
// limit) or spuriously.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

}  // namespace

void Session::scheduleWakeLocked(Waiter* waiter, WakeList* wakes) {
  if (waiter->wakePending) return;  // the wake on its way covers this too
  waiter->wakePending = true;
  wakes->add(&waiter->word);
}

void Session::consumeWakeLocked(Waiter* waiter) {
  if (waiter->wakePending && waiter->word.load(std::memory_order_acquire) != 0) {
    waiter->word.store(0, std::memory_order_relaxed);
    waiter->wakePending = false;
  }
}

void Session::sleepLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter, int64_t timeoutMs) {
  lock.unlock();
  if (!BusyPoll::pollWord(&waiter->word, 0, BusyPoll::Kind::kWake)) {
    timespec timeout{};
    if (timeoutMs >= 0) {
      timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
      timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000;
    }
    const int64_t blockedAt = BusyPoll::now();
    futexWait(&waiter->word, 0, timeoutMs >= 0 ? &timeout : nullptr);
    BusyPoll::blockedFor(BusyPoll::Kind::kWake, BusyPoll::now() - blockedAt);
  }
  lock.lock();
  consumeWakeLocked(waiter);
}

bool Session::hasWorkLocked(const Waiter* waiter) {
  if (!waiter->nested.empty()) return true;
  if (waiter->calls.empty()) return false;
  const uint64_t current = waiter->calls.back().id;
  for (const auto& reply : waiter->replies) {
    if (reply->header.arg == current) return true;
  }
  return false;
}

void Session::releaseRoleLocked(WakeList* wakes, bool armRing) {
  if (!isDead()) {
    for (Waiter* waiter : waiters_) {
      if (waiter->wantsRole && !waiter->roleGiven && !hasWorkLocked(waiter)) {
        // Straight to the next reader: the role never looks free in between.
        waiter->wantsRole = false;
        waiter->roleGiven = true;
        scheduleWakeLocked(waiter, wakes);
        return;
      }
    }
  }
  readerBusy_ = false;
  if (isDead()) {
    // The session ended while this thread read, and end() left the socket open for it: closed
    // once mutex_ is released (WakeList::wake).
    wakes->closeSocketOf(shared_from_this());
    return;
  }
  if (!registered_) return;
  // Under mutex_, so that the socket cannot be closed meanwhile. Whoever frees the role puts
  // epoll in the mode wanted, whichever thread decided on it.
  if (edgeTriggered_) {
    if (readPending_ || !registeredEdge_) {
      Process::get().rearmSocket(*this, true);
      registeredEdge_ = true;
    }
  } else if (!armed_ || registeredEdge_) {
    Process::get().rearmSocket(*this, false);
    registeredEdge_ = false;
    armed_ = true;
  }
  readPending_ = false;
  if (armRing && channel_.incomingActive() && !channel_.prepareToSleep()) {
    // A ring record came after the last read, before the peer could know nobody reads.
    std::shared_ptr<Session> self = shared_from_this();
    Process::get().post([self] { self->onReadable(false); });
  }
}

void Session::armIfIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead() || registered_ || !Process::get().poolActive()) return;
  registered_ = true;
  Process::get().watchSocket(*this);
}

void Session::onReadable(bool hangup) {
  bool fromEpoll = true;
  for (;;) {
    std::unique_ptr<Incoming> mine;
    Leftovers leftovers;
    WakeList wakes;
    bool pollRing = false;  // after serving, poll the ring for the next call before sleeping
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!takeRoleForPoolLocked(fromEpoll, hangup)) return;
      pollRing = readForPoolLocked(lock, hangup, &mine, &leftovers, &wakes);
    }
    wakes.wake();
    leftovers.clear();
    if (mine == nullptr) return;
    Process::get().aboutToServe();
    serve(std::move(mine));
    if (!pollRing || !nextCallInRing()) return;
    hangup = false;
    fromEpoll = false;
  }
}

bool Session::takeRoleForPoolLocked(bool fromEpoll, bool hangup) {
  if (fromEpoll && !registeredEdge_) armed_ = false;  // a one-shot event disarms the socket
  if (isDead()) return false;
  // The peer reads nothing of what we send, or has sent more calls than it waits for: leave
  // its bytes in the socket until that changes (resumeReading re-arms the socket then).
  if (readingPausedLocked()) return false;
  if (readerBusy_) {
    // The holder reads it, or has epoll look again when it gives the role up. Bytes come
    // faster than they are read: until the session is quiet again, one-shot events spare the
    // pool the wake-ups for bytes that someone is reading already.
    readPending_ = true;
    edgeTriggered_ = false;         // the holder arms it one-shot when it frees the role
    channel_.noteSocketReadable();  // and its next read looks at the socket, ring or not
    // An end seen here is the holder's to read: no later event will say it is there.
    if (hangup) hangupSeen_ = true;
    return false;
  }
  readerBusy_ = true;
  if (fromEpoll) channel_.noteSocketReadable();
  return true;
}

bool Session::readForPoolLocked(std::unique_lock<std::mutex>& lock, bool hangup,
                                std::unique_ptr<Incoming>* mine, Leftovers* leftovers,
                                WakeList* wakes) {
  const bool ring = channel_.incomingActive();
  size_t frames = 0;
  bool drained = false;
  hangup = hangup || hangupSeen_;
  for (int reads = 1;; ++reads) {
    hangup = hangup || hangupSeen_;
    // After a hang-up every read looks at the socket, whatever the ring says.
    if (hangup) channel_.noteSocketReadable();
    frames += readAndRoute(lock, false, mine, nullptr, leftovers, &drained);
    // After a hang-up the end is read too: no later event would say it is there.
    if (isDead() || (drained && !readPending_ && !hangup)) break;
    if (readingPausedLocked()) break;
    if (*mine != nullptr || reads == 4) {
      // More may wait: another pool thread reads it while this one serves. (With a ring, a
      // drained socket needs no second look from epoll.)
      if (!ring || !drained || hangup || reads == 4) readPending_ = true;
      break;
    }
  }
  if (!edgeTriggered_ && frames == 1 && drained && !readPending_) {
    // One call at a time again: edge-triggered events need no re-arming after each read.
    edgeTriggered_ = true;
  }
  const bool pollRing = *mine != nullptr && channel_.incomingActive() && registered_ && !isDead();
  releaseRoleLocked(wakes, !pollRing);
  if (pollRing && channel_.hasNews()) {
    // More came in the ring while this thread serves: another pool thread reads it.
    std::shared_ptr<Session> self = shared_from_this();
    Process::get().post([self] { self->onReadable(false); });
  }
  return pollRing;
}

bool Session::nextCallInRing() {
  // The peer's next call often follows at once: poll the ring (no system call) before saying
  // that nobody reads it.
  if (BusyPoll::pollUntil(BusyPoll::Kind::kNextCall,
                          [this] { return channel_.hasNews() || isDead(); })) {
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Someone else reads (and says it sleeps when it stops), or nothing came: done.
  return !isDead() && !readerBusy_ && !channel_.prepareToSleep();
}

}  // namespace binder_host::internal
