// Sessions: transactions, replies and references over one connection (see session.h), and the
// binder_host session functions.
#include "session.h"

#include <android/binder_process.h>
#include <binder_host/log.h>
#include <binder_host/session.h>
#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "base/busy_poll.h"
#include "base/end_reason.h"
#include "base/settings.h"
#include "base/strong_ref.h"
#include "base/sys.h"
#include "dispatch_limits.h"
#include "process.h"
#include "remote_binder.h"
#include "session/session_internal.h"
#include "session/wire_objects.h"
#include "trace.h"

namespace binder_host::internal {
namespace {

uint64_t newSessionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The connections this process opens per session at most (BINDER_HOST_CONNECTIONS).
size_t connectionsWanted() {
  static_assert(kMaxConnections == 8, "the BINDER_HOST_CONNECTIONS row of base/settings.cpp");
  return setting(Setting::kConnections);
}

// Returns at once when the word is no longer `expected`, else after a wake, `timeout` (null: no
// limit) or spuriously.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

}  // namespace

std::shared_ptr<Session> Session::create(int fd, AIBinder* root) {
  trace::startFromEnvironmentOnce();
  if (!Process::get().ready(nullptr)) {
    ::close(fd);
    return nullptr;
  }
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    binder_host::log(binder_host::LogLevel::kWarn, "cannot read the peer's credentials: %s",
                     std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Session> session(
      new Session(fd, root, CallingIdentity{credentials.uid, credentials.pid}));
  Process::get().registerSession(session);
  session->armIfIdle();
  binder_host::log(binder_host::LogLevel::kDebug, "session %llu with pid %d (uid %u) opened (%s)",
                   static_cast<unsigned long long>(session->id_), static_cast<int>(credentials.pid),
                   static_cast<unsigned>(credentials.uid),
                   root != nullptr ? "serving a root" : "connected");
  // The connecting side offers shared-memory rings; the serving side only answers.
  if (root == nullptr && ringWanted()) session->offerRings();
  return session;
}

void Session::offerRings() {
  // An offer that cannot be sent is none, and ends nothing: a socket the peer closed at once ends
  // the session at its first read or write, as without rings (its root is still handed out, and
  // calls on it fail).
  EndNote error;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (isDead()) return;
  if (channel_.send(RingChannel::offerFrame(), false, &error) == SendResult::kQueued) {
    watchForRoomLocked();
  }
}

Session::Session(int fd, AIBinder* root, const CallingIdentity& peer)
    : id_(newSessionId()),
      peer_(peer),
      peerIsThisProcess_(peer.pid == ::getpid()),
      channel_(fd),
      lastActivity_(monotonicMs()),
      servesRoot_(root != nullptr) {
  if (root != nullptr) exports_.pinRoot(root);
}

Session::~Session() = default;

uint64_t Session::epollKey() const { return Process::kKeySession | id_; }

AIBinder* Session::remoteRoot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead()) return nullptr;
  return importLocked(kRootObjectId, false);
}

RemoteBinder* Session::importLocked(uint64_t id, bool countReference) {
  if (RemoteBinder* found = imports_.acquire(id, countReference)) return found;
  // None, or one whose last reference is going: it leaves the table when its release runs.
  auto* binder = new RemoteBinder(shared_from_this(), id);
  imports_.add(id, binder, countReference);
  return binder;
}

void Session::onRemoteBinderReleased(RemoteBinder* binder) {
  const uint64_t id = binder->remoteId();
  uint64_t count = 0;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = imports_.forget(id, binder);
    if (isDead()) return;
    idle = !servesRoot_ && imports_.empty() && exports_.empty() && pendingCalls_ == 0;
  }
  if (idle) {
    // Nothing is held either way any more: close instead of giving the references back.
    closeIdle();
    return;
  }
  if (count > 0) {
    // Sent from the platform thread, after whatever this thread is doing with the session. One
    // job sends all the releases owed at the time it runs: many binders dropped at once cost
    // an entry each, not a job each.
    bool first;
    {
      std::lock_guard<std::mutex> lock(releaseMutex_);
      first = owedReleases_.add(id, count);
    }
    bounds_.releaseOwed();
    if (first) {
      std::shared_ptr<Session> self = shared_from_this();
      Process::get().defer([self] { self->sendOwedReleases(); });
    }
  }
}

void Session::sendOwedReleases() {
  std::vector<std::pair<uint64_t, uint64_t>> owed;
  {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    owed = owedReleases_.take();
  }
  for (const auto& [id, count] : owed) {
    sendRelease(id, count);
    bounds_.releaseWritten();
  }
  if (bounds_.releasesDrained(transportLimits())) resumeReading();
}

void Session::translateOutgoingLocked(const AParcel& parcel, std::vector<WireObject>* wire,
                                      std::vector<int>* fds) {
  objectsToWire(parcel, this, &exports_, wire, fds);
}

bool Session::laneCallLocked(int delta, std::vector<AIBinder*>* drop) {
  if (!exports_.laneCall(delta, drop)) return false;
  return !isDead() && !servesRoot_ && imports_.empty() && exports_.empty() && pendingCalls_ == 0;
}

bool Session::translateIncomingLocked(Frame& frame, std::vector<ParcelObject>* objects,
                                      EndNote* error) {
  auto import = [this](uint64_t id) -> AIBinder* { return importLocked(id, true); };
  return objectsFromWire(frame, exports_, import, objects, error);
}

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
  if (!servedForPeer() || peerIsThisProcess_) return false;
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
  Process::get().rearmSocket(channel_.fd(), epollKey(), edgeTriggered_);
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

void Session::callAnswered(size_t bytes) {
  if (bounds_.callAnswered(bytes, transportLimits())) resumeReading();
}

bool Session::peerHasClosed() {
  // Under mutex_: an ended session's socket may be closed at any time (closeIfUnused).
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead()) return false;
  pollfd p = {channel_.fd(), POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP)) == 0) return false;
  int unread = 0;
  // Records still in the ring are unread too.
  return ioctl(channel_.fd(), FIONREAD, &unread) == 0 && unread == 0 && !channel_.hasNews();
}

void Session::checkDeadlines(int64_t now) {
  if (isDead()) return;
  const TransportLimits& limits = transportLimits();
  const int64_t since = channel_.incompleteSince();
  if (PeerBounds::frameOverdue(since, now, limits) &&
      !readPaused_.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);  // see peerHasClosed
      int unread = 0;
      if (isDead()) return;
      if (ioctl(channel_.fd(), FIONREAD, &unread) == 0 && unread > 0) return;  // ours to read
    }
    end({EndReason::kFrameDeadline, "a frame begun " + std::to_string(now - since) +
                                        " ms ago is still incomplete (frame deadline " +
                                        std::to_string(limits.frameDeadlineMs) + " ms)"});
    return;
  }
  if (!servesRoot_ || since != 0 || peerIsThisProcess_) return;
  const int64_t quiet = now - lastActivity_.load(std::memory_order_relaxed);
  if (!bounds_.idleTimedOut(quiet, flow_.held(), limits)) return;
  // The peer holds our root for as long as its connection lives, and a held binder stays valid
  // while its process lives: an idle session ends only while its peer process has more than
  // kIdleConnectionsKept connections (connections opened and left), the newest first (the sweep
  // looks at the newest first), so an honest client's binder never looks dead.
  if (Process::get().servedSessionsOf(peer_.pid) <= kIdleConnectionsKept) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readerBusy_ || !imports_.empty() || pendingCalls_ != 0 || !exports_.onlyUnheldEntry()) {
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (channel_.hasQueued()) return;
  }
  end({EndReason::kIdleTimeout, "idle for " + std::to_string(quiet) +
                                    " ms, holding nothing (idle timeout " +
                                    std::to_string(limits.idleTimeoutMs) + " ms)"});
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

void Session::closeIdle() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (channel_.hasQueued()) {
      // Frames the caller was told are on their way (one-way calls, releases) still wait: the
      // writer thread closes the session once they are written.
      closeWhenDrained_ = true;
      return;
    }
  }
  end(EndReason::kClosedIdle);
}

bool Session::reserveOneway(size_t bytes) {
  size_t unreported = 0;
  {
    Leftovers leftovers;
    WakeList wakes;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!flow_.fits(bytes) && !readerBusy_ && !isDead()) {
      readerBusy_ = true;
      bool drained = false;
      readAndRoute(lock, false, nullptr, nullptr, &leftovers, &drained);
      if (!drained) readPending_ = true;
      releaseRoleLocked(&wakes);
    }
    if (isDead()) return true;
    if (flow_.tryTake(bytes)) return true;
    if (!flow_.refusalToLog()) return false;
    unreported = flow_.sent();
  }
  size_t queued = 0;
  {
    // One line for the episode, also when the outgoing queue refuses calls as well.
    std::lock_guard<std::mutex> lock(writeMutex_);
    queued = channel_.queuedBytes();
    refusalLogged_ = refusalLogged_ || queued > 0;
  }
  binder_host::log(binder_host::LogLevel::kWarn,
                   "session %llu with pid %d (uid %u): the peer has not yet run %zu "
                   "bytes of one-way calls sent to it (%zu bytes wait to be sent); one-way calls "
                   "fail until it catches up",
                   static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                   static_cast<unsigned>(peer_.uid), unreported, queued);
  return false;
}

bool Session::onewayWithinPeerBound(size_t bytes) {
  if (!servedForPeer() || peerIsThisProcess_) return true;
  onewayAccounted_.fetch_add(bytes, std::memory_order_relaxed);
  return Process::get().accountPeerOneway(peer_.pid, bytes, true) <= kPeerOnewayBytes;
}

void Session::onewayRun(size_t bytes) {
  // This session's part of its peer's sum, never below 0: what the end has given back already
  // (closeIfUnused) is not given back again.
  size_t accounted = onewayAccounted_.load(std::memory_order_relaxed);
  size_t taken = 0;
  do {
    taken = std::min(accounted, bytes);
  } while (taken != 0 && !onewayAccounted_.compare_exchange_weak(accounted, accounted - taken,
                                                                 std::memory_order_relaxed));
  if (taken != 0) (void)Process::get().accountPeerOneway(peer_.pid, taken, false);
  const size_t report = flow_.ran(bytes);
  if (report == 0 || isDead()) return;
  OutgoingFrame frame;
  frame.header.type = FrameType::kOnewayDone;
  frame.header.arg = report;
  (void)write(frame, false);
}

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

void Session::releaseRoleLocked(WakeList* wakes) {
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
      Process::get().rearmSocket(channel_.fd(), epollKey(), true);
      registeredEdge_ = true;
    }
  } else if (!armed_ || registeredEdge_) {
    Process::get().rearmSocket(channel_.fd(), epollKey(), false);
    registeredEdge_ = false;
    armed_ = true;
  }
  readPending_ = false;
  if (channel_.incomingActive() && !channel_.prepareToSleep()) {
    // A ring record came after the last read, before the peer could know nobody reads.
    std::shared_ptr<Session> self = shared_from_this();
    Process::get().post([self] { self->onReadable(false); });
  }
}

std::shared_ptr<Session> Session::pickConnection(bool carriesBinders) {
  // A call made while serving one of this session's calls goes where the peer thread waits.
  if (tlsServing != nullptr) {
    if (tlsServing->session == this) return nullptr;
    Session* serving = const_cast<Session*>(tlsServing->session);
    if (serving->primary_.get() == this) return serving->shared_from_this();
  }
  const size_t wanted = connectionsWanted();
  if (wanted <= 1 || inFlight_.load(std::memory_order_relaxed) == 0) return nullptr;
  if (carriesBinders) return nullptr;
  std::shared_ptr<Session> best;
  int bestLoad = inFlight_.load(std::memory_order_relaxed);
  int offered[2] = {-1, -1};
  std::shared_ptr<Session> lane;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return nullptr;
    for (const std::shared_ptr<Session>& candidate : lanes_) {
      const int load = candidate->inFlight_.load(std::memory_order_relaxed);
      if (load < bestLoad) {
        best = candidate;
        bestLoad = load;
        if (load == 0) break;
      }
    }
    if (bestLoad == 0 || lanes_.size() + 1 >= wanted) return best;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, offered) != 0) return best;
    lane = addLaneLocked(offered[0]);
  }
  if (lane == nullptr) {
    ::close(offered[1]);
    return best;
  }
  activateLane(lane);
  // The peer reads the lane only once it has this offer; bytes sent on it meanwhile wait.
  OutgoingFrame offer;
  offer.header.type = FrameType::kLane;
  offer.header.fdCount = 1;
  offer.fds = &offered[1];
  const binder_status_t sent = write(offer, false);
  ::close(offered[1]);
  if (sent != STATUS_OK) {
    // Never offered: it ends alone, and this call takes the primary.
    lane->abandoned_.store(true, std::memory_order_release);
    lane->end(EndReason::kLaneNotOffered);
    return nullptr;
  }
  // The side that opens a lane offers its rings, as its first frame.
  if (ringWanted()) (void)lane->write(RingChannel::offerFrame(), false);
  return lane;
}

size_t Session::connectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isDead() ? 0 : 1 + lanes_.size();
}

std::shared_ptr<Session> Session::addLaneLocked(int fd) {
  std::shared_ptr<Session> lane(new Session(fd, nullptr, peer_));
  lane->primary_ = shared_from_this();
  lanes_.push_back(lane);
  return lane;
}

void Session::activateLane(const std::shared_ptr<Session>& lane) {
  binder_host::log(binder_host::LogLevel::kDebug, "session %llu with pid %d: lane %llu opened",
                   static_cast<unsigned long long>(lane->primary_->id_),
                   static_cast<int>(lane->peer_.pid), static_cast<unsigned long long>(lane->id_));
  Process::get().registerSession(lane);
  lane->armIfIdle();
  // Ended meanwhile (with its primary): it must not stay registered.
  if (lane->isDead()) {
    Process::get().unregisterSession(lane.get(), false);
    return;
  }
  // A served session's lanes count towards its peer's bound; one past it ends the session (an
  // honest client holds a session and a few lanes per service, far below the bound).
  const size_t bound = transportLimits().maxSessionsPerPeer;
  if (lane->servedForPeer() && !lane->peerIsThisProcess_ &&
      Process::get().servedSessionsOf(lane->peer_.pid) > bound) {
    lane->end({EndReason::kPeerSessionBound,
               "a connection offered past the peer's bound of " + std::to_string(bound) +
                   " connections (BINDER_HOST_MAX_SESSIONS_PER_PEER)"});
  }
}

void Session::translateOutgoingShared(const AParcel& parcel, std::vector<WireObject>* wire,
                                      std::vector<int>* fds) {
  if (primary_ == nullptr) {
    translateOutgoingLocked(parcel, wire, fds);
    return;
  }
  if (parcel.objects.empty()) return;
  std::lock_guard<std::mutex> lock(primary_->mutex_);
  primary_->translateOutgoingLocked(parcel, wire, fds);
}

void Session::unexportShared(const std::vector<WireObject>& wire, std::vector<AIBinder*>* drop) {
  if (primary_ == nullptr) {
    unexportWire(wire, &exports_, drop);
    return;
  }
  std::lock_guard<std::mutex> lock(primary_->mutex_);
  unexportWire(wire, &primary_->exports_, drop);
}

void Session::refuseNested(std::unique_ptr<Incoming> call) {
  count(dispatchState().nestedCallsRefused);
  if (!nestingRefusalLogged_.exchange(true)) {
    binder_host::log(binder_host::LogLevel::kWarn,
                     "session %llu with pid %d (uid %u): a call nested deeper than %u "
                     "calls on one thread was refused (STATUS_FAILED_TRANSACTION)",
                     static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                     static_cast<unsigned>(peer_.uid),
                     static_cast<unsigned>(setting(Setting::kMaxNesting)));
  }
  sendReply(call->header.arg, STATUS_FAILED_TRANSACTION, nullptr);
  callAnswered(frameLength(call->header));
}

void Session::queueForPoolLocked(std::vector<std::unique_ptr<Incoming>>* calls,
                                 Leftovers* leftovers) {
  if (calls->empty()) return;
  std::shared_ptr<Session> keep = shared_from_this();
  for (auto& item : *calls) {
    // A two-way call of a session that ended meanwhile cannot be answered. A one-way call is
    // queued all the same: it is the one its object runs next.
    if (isDead() && !item->isOneway()) {
      leftovers->items.push_back(std::move(item));
      continue;
    }
    poolCalls_.push_back(std::move(item));
    Process::get().post([keep] { keep->servePooled(); });
  }
  calls->clear();
}

bool Session::mayQueueTwoWayLocked(size_t arriving, EndNote* error) {
  const size_t bound = setting(Setting::kMaxWaitingCalls);
  size_t waiting = poolCalls_.size() + arriving;
  for (const Waiter* waiter : waiters_) waiting += waiter->nested.size();
  if (PeerBounds::mayWait(waiting, bound)) return true;
  // Each thread of a peer keeping to the protocol has one call outstanding at a time.
  *error = {EndReason::kTooManyWaitingCalls,
            "more than " + std::to_string(bound) + " calls of the peer wait to be run"};
  return false;
}

void Session::servePooled() {
  std::unique_ptr<Incoming> item;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poolCalls_.empty()) return;  // dropped when the session ended
    item = std::move(poolCalls_.front());
    poolCalls_.pop_front();
  }
  serve(std::move(item));
}

void Session::armIfIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead() || registered_ || !Process::get().poolActive()) return;
  registered_ = true;
  Process::get().watchSocket(channel_.fd(), epollKey());
}

namespace {
// The session whose ring this pool thread polls once it has served the call it read from it
// (onReadable), and whether serve() claimed the ring already, before it sent the reply.
struct RingPollNext {
  Session* session = nullptr;
  bool claimed = false;
};
thread_local RingPollNext tlsRingPollNext;
}  // namespace

bool Session::claimRingForPolling() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead() || readerBusy_ || !registered_ || !channel_.incomingActive()) return false;
  readerBusy_ = true;
  channel_.awake();
  return true;
}

void Session::claimRingBeforeReply(Session* session) {
  RingPollNext& next = tlsRingPollNext;
  // Not from a call nested in another on this thread: that thread waits for its own reply.
  if (next.session != session || next.claimed || tlsServing != nullptr) return;
  next.claimed = session->claimRingForPolling();
  if (!next.claimed) next.session = nullptr;  // another thread reads: no polling after
}

bool Session::pollRingAfterServing() {
  const RingPollNext next = tlsRingPollNext;
  tlsRingPollNext = {};
  if (next.session != this) return false;  // someone else reads (and says it sleeps)
  if (!next.claimed && !claimRingForPolling()) return false;
  if (BusyPoll::pollUntil(BusyPoll::Kind::kNextCall,
                          [this] { return channel_.hasNews() || isDead(); })) {
    return true;
  }
  WakeList wakes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Says that nobody reads; a record that came meanwhile has a pool thread read it.
    releaseRoleLocked(&wakes);
  }
  wakes.wake();
  return false;
}

void Session::onReadable(bool hangup) {
  bool fromEpoll = true;
  bool holding = false;  // the role is this thread's already: it polled the ring and news came
  for (;;) {
    std::unique_ptr<Incoming> mine;
    Leftovers leftovers;
    WakeList wakes;
    bool pollRing = false;  // after serving, poll the ring for the next call before sleeping
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (fromEpoll && !registeredEdge_) armed_ = false;  // a one-shot event disarms the socket
      // The peer reads nothing of what we send, or has sent more calls than it waits for: leave
      // its bytes in the socket until that changes (resumeReading re-arms the socket then).
      if (isDead() || readingPausedLocked()) {
        if (holding) releaseRoleLocked(&wakes);
        lock.unlock();
        wakes.wake();
        return;
      }
      if (!holding && readerBusy_) {
        // The holder reads it, or has epoll look again when it gives the role up. Bytes come
        // faster than they are read: until the session is quiet again, one-shot events spare the
        // pool the wake-ups for bytes that someone is reading already.
        readPending_ = true;
        edgeTriggered_ = false;         // the holder arms it one-shot when it frees the role
        channel_.noteSocketReadable();  // and its next read looks at the socket, ring or not
        // An end seen here is the holder's to read: no later event will say it is there.
        if (hangup) hangupSeen_ = true;
        return;
      }
      holding = false;
      readerBusy_ = true;
      if (fromEpoll) channel_.noteSocketReadable();
      const bool ring = channel_.incomingActive();
      size_t frames = 0;
      bool drained = false;
      hangup = hangup || hangupSeen_;
      for (int reads = 1;; ++reads) {
        hangup = hangup || hangupSeen_;
        // After a hang-up every read looks at the socket, whatever the ring says.
        if (hangup) channel_.noteSocketReadable();
        frames += readAndRoute(lock, false, &mine, nullptr, &leftovers, &drained);
        // After a hang-up the end is read too: no later event would say it is there.
        if (isDead() || (drained && !readPending_ && !hangup)) break;
        if (readingPausedLocked()) break;
        if (mine != nullptr || reads == 4) {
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
      pollRing = mine != nullptr && channel_.incomingActive() && registered_ && !isDead();
      // With a ring the peer is told that nobody reads while this thread serves: a call it sends
      // meanwhile comes with a wake frame, and another pool thread reads it.
      releaseRoleLocked(&wakes);
    }
    wakes.wake();
    leftovers.clear();
    if (mine == nullptr) return;
    Process::get().aboutToServe();
    if (pollRing) tlsRingPollNext = {this, false};
    serve(std::move(mine));
    // The peer's next call often follows at once: poll the ring (no system call) before saying
    // again that nobody reads it.
    if (!pollRing || !pollRingAfterServing()) return;
    holding = true;
    hangup = false;
    fromEpoll = false;
  }
}

void Session::serve(std::unique_ptr<Incoming> incoming) {
  // The session is kept alive by whoever runs this (the pool's dispatch, a waiting call, posted
  // work); one-way calls continued from the per-object queue hold their own.
  Session* session = this;
  std::shared_ptr<Session> holder;
  for (;;) {
    const bool oneway = incoming->isOneway();
    if (!oneway && session->isDead()) {
      // Its caller has gone and could not be answered. (A one-way call that reaches here was
      // kept when its session ended: see OnewayQueues.)
      count(dispatchState().queuedCallsDropped);
      return;
    }
    AParcel reply;
    binder_status_t status;
    {
      ScopedCallingIdentity identity(session->peer_);
      ServingScope scope{session, incoming->header.senderThread, tlsServing,
                         tlsServing != nullptr ? tlsServing->depth + 1 : 1};
      tlsServing = &scope;
      const int64_t traceStart = trace::active() ? trace::begin() : 0;
      status = incoming->target->transact(incoming->header.code, incoming->parcel,
                                          oneway ? nullptr : &reply, incoming->header.flags);
      if (traceStart != 0) session->traceServed(*incoming, traceStart, status, reply);
      tlsServing = scope.previous;
    }
    if (!oneway) {
      // The pool thread that polls the ring next says it reads before the reply goes: the
      // peer's next call then needs no wake frame.
      claimRingBeforeReply(session);
      session->sendReply(incoming->header.arg, status, status == STATUS_OK ? &reply : nullptr);
      session->callAnswered(frameLength(incoming->header));
      return;
    }
    session->onewayRun(frameLength(incoming->header));
    // Run the next one-way call that arrived for this object meanwhile, or mark it idle.
    OnewayWork next;
    {
      OnewayQueues& queues = onewayQueues();
      std::lock_guard<std::mutex> lock(queues.mutex);
      auto it = queues.busy.find(incoming->target);
      if (it != queues.busy.end()) {
        if (it->second.empty()) {
          queues.busy.erase(it);
        } else {
          next = std::move(it->second.front());
          it->second.pop_front();
          if (next.orphaned) {
            queues.orphanedBytes -= frameLength(next.incoming->header);
            queues.orphanedFds -= countFds(next.incoming->parcel);
          }
        }
      }
    }
    incoming.reset();
    if (next.incoming == nullptr) return;
    holder = std::move(next.session);
    session = holder.get();
    incoming = std::move(next.incoming);
  }
}

void Session::traceServed(const Incoming& incoming, int64_t start, binder_status_t status,
                          const AParcel& reply) const {
  trace::Call call;
  call.clazz = incoming.target->getClass();
  call.code = incoming.header.code;
  call.flags = incoming.header.flags;
  call.callId = incoming.header.arg;
  call.peerPid = peer_.pid;
  call.start = start;
  call.end = trace::now();
  call.received = incoming.received;
  call.request = &incoming.parcel;
  call.reply = !incoming.isOneway() && status == STATUS_OK ? &reply : nullptr;
  call.status = status;
  trace::recordServer(call);
}

void Session::dropQueuedCalls(std::vector<std::unique_ptr<Incoming>>* dropped) {
  {
    // Two-way calls waiting for a pool thread. One-way ones stay: each is the one its object
    // runs next, and the queue of that object goes on from it.
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::unique_ptr<Incoming>> kept;
    for (auto& item : poolCalls_) {
      if (item->isOneway()) {
        kept.push_back(std::move(item));
      } else {
        dropped->push_back(std::move(item));
      }
    }
    poolCalls_.swap(kept);
  }
  const size_t twoWay = dropped->size();
  size_t bytes = 0;
  size_t fds = 0;
  bool keep = true;
  {
    OnewayQueues& queues = onewayQueues();
    std::lock_guard<std::mutex> lock(queues.mutex);
    for (const auto& [object, queue] : queues.busy) {
      for (const OnewayWork& work : queue) {
        if (work.session.get() != this) continue;
        bytes += frameLength(work.incoming->header);
        fds += countFds(work.incoming->parcel);
      }
    }
    if (bytes == 0) {
      keep = false;
    } else if (queues.orphanedBytes + bytes <= kMaxOrphanedOnewayBytes &&
               queues.orphanedFds + fds <= kMaxOrphanedOnewayFds) {
      queues.orphanedBytes += bytes;
      queues.orphanedFds += fds;
    } else {
      keep = false;
    }
    for (auto& [object, queue] : queues.busy) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->session.get() != this) {
          ++it;
        } else if (keep) {
          it->orphaned = true;
          ++it;
        } else {
          dropped->push_back(std::move(it->incoming));
          it = queue.erase(it);
        }
      }
    }
  }
  if (dropped->empty()) return;
  count(dispatchState().queuedCallsDropped, dropped->size());
  binder_host::log(binder_host::LogLevel::kWarn,
                   "session %llu with pid %d (uid %u): dropped %zu calls queued for it "
                   "(%zu two-way, %zu bytes and %zu descriptors of one-way calls)",
                   static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                   static_cast<unsigned>(peer_.uid), dropped->size(), twoWay,
                   keep ? size_t{0} : bytes, keep ? size_t{0} : fds);
}

void Session::end(const EndNote& why) {
  std::shared_ptr<Session> self = shared_from_this();
  std::vector<AIBinder*> remotes;
  std::vector<AIBinder*> exported;
  std::vector<std::shared_ptr<Session>> lanes;
  bool inEpoll;
  WakeList wakes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return;
    dead_.store(true, std::memory_order_release);
    lanes.swap(lanes_);
    imports_.takeLive(&remotes);
    exports_.takeAll(&exported);
    for (Waiter* waiter : waiters_) scheduleWakeLocked(waiter, &wakes);
    inEpoll = registered_;
  }
  wakes.wake();
  channel_.shutdown();
  Process::get().unregisterSession(this, inEpoll);
  // A session ends as one: a lane takes its primary (which logs) with it, a primary its lanes.
  const bool lane = primary_ != nullptr && !abandoned_.load(std::memory_order_acquire);
  if (!lane) countEnd(why.reason);
  if (!lane) {
    // A peer's orderly close is every client's end: debug. Bounds and faults are warnings.
    const bool routine = endIsRoutine(why.reason);
    binder_host::log(routine ? binder_host::LogLevel::kDebug : binder_host::LogLevel::kWarn,
                     "session %llu with pid %d (uid %u) ended%s%s (reason: %s)",
                     static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                     static_cast<unsigned>(peer_.uid), why.text.empty() ? "" : ": ",
                     why.text.c_str(), endReasonName(why.reason));
  }
  for (const std::shared_ptr<Session>& other : lanes) other->end(why.reason);
  if (lane) {
    primary_->end(why);
  } else if (primary_ != nullptr) {
    std::lock_guard<std::mutex> lock(primary_->mutex_);
    auto& list = primary_->lanes_;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
  }
  // Released on the platform thread: dropping a call drops its object's reference, which may run
  // the class's onDestroy.
  auto dropped = std::make_shared<std::vector<std::unique_ptr<Incoming>>>();
  dropQueuedCalls(dropped.get());
  Process::get().defer([self, remotes, exported, dropped] {
    dropped->clear();
    for (AIBinder* remote : remotes) remote->sendDeathNotifications();
    for (AIBinder* remote : remotes) remote->decStrong();
    for (AIBinder* binder : exported) binder->decStrong();
  });
  // The socket is closed here, or by the reader that gives up the role when one holds it now
  // (releaseRoleLocked): at once, on a thread that sees the end, never behind the platform
  // thread's queue. Clients that come and go as fast as the pool serves them would otherwise
  // leave ended sessions' sockets waiting there, up to the descriptor limit.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unregistered_ = true;
  }
  closeIfUnused();
}

void Session::closeIfUnused() {
  // Writers check for the end under writeMutex_, the reader role and the other users of the
  // socket under mutex_: with both held, nobody is in the middle of using it.
  std::lock_guard<std::mutex> writeLock(writeMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!unregistered_ || readerBusy_ || socketClosed_) return;
  socketClosed_ = true;
  if (writerRegistered_) Process::get().unwatchForRoom(channel_.fd());
  // What still waits to be sent goes with the socket: no longer the peer's.
  if (queueAccounted_ != 0) {
    (void)Process::get().accountPeerQueue(peer_.pid, queueAccounted_, 0);
    queueAccounted_ = 0;
  }
  // And the one-way calls that will not run now.
  if (const size_t left = onewayAccounted_.exchange(0, std::memory_order_relaxed); left != 0) {
    (void)Process::get().accountPeerOneway(peer_.pid, left, false);
  }
  channel_.close();
}

}  // namespace binder_host::internal

// The binder_host session functions.
namespace binder_host {

using internal::Process;
using internal::Session;

AIBinder* makeSessionPair(AIBinder* root) {
  if (root == nullptr) return nullptr;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "socketpair: %s", std::strerror(errno));
    return nullptr;
  }
  // The serving end is read by the pool.
  ABinderProcess_startThreadPool();
  std::shared_ptr<Session> server = Session::create(fds[0], root);
  std::shared_ptr<Session> client = Session::create(fds[1], nullptr);
  if (server == nullptr || client == nullptr) {
    if (server != nullptr) server->end(internal::EndReason::kNotNeeded);
    if (client != nullptr) client->end(internal::EndReason::kNotNeeded);
    return nullptr;
  }
  return client->remoteRoot();
}

binder_status_t serveSocket(int fd, AIBinder* root) {
  if (fd < 0 || root == nullptr) {
    if (fd >= 0) ::close(fd);
    return STATUS_BAD_VALUE;
  }
  return Session::create(fd, root) != nullptr ? STATUS_OK : STATUS_BAD_VALUE;
}

AIBinder* connectSocket(int fd) {
  if (fd < 0) return nullptr;
  std::shared_ptr<Session> session = Session::create(fd, nullptr);
  return session != nullptr ? session->remoteRoot() : nullptr;
}

namespace {

struct PathListener {
  std::string path;
  uint64_t listener = 0;
};
struct PathListeners {
  std::mutex mutex;
  std::unordered_map<uint64_t, PathListener> byId;
  uint64_t nextId = 1;
};
PathListeners& pathListeners() {
  static PathListeners* listeners = new PathListeners();
  return *listeners;
}

}  // namespace

uint64_t listenOnPath(const char* path, AIBinder* root) {
  sockaddr_un address{};
  if (path == nullptr || root == nullptr || std::strlen(path) >= sizeof(address.sun_path)) {
    binder_host::log(
        binder_host::LogLevel::kError, "listenOnPath: %s",
        root == nullptr ? "the root is null" : "the path does not fit a socket address");
    return 0;
  }
  std::string why;
  if (!Process::get().ready(&why)) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path, why.c_str());
    return 0;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  internal::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path,
                     std::strerror(errno));
    return 0;
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path,
                     std::strerror(errno));
    unlink(path);
    return 0;
  }
  auto served = std::make_shared<internal::StrongRef>(root);
  const uint64_t listener = Process::get().addListener(
      fd.release(), [served](int accepted) { Session::create(accepted, served->get()); });
  PathListeners& listeners = pathListeners();
  std::lock_guard<std::mutex> lock(listeners.mutex);
  const uint64_t id = listeners.nextId++;
  listeners.byId[id] = PathListener{path, listener};
  return id;
}

bool stopListening(uint64_t id) {
  PathListener entry;
  {
    PathListeners& listeners = pathListeners();
    std::lock_guard<std::mutex> lock(listeners.mutex);
    auto it = listeners.byId.find(id);
    if (it == listeners.byId.end()) return false;
    entry = std::move(it->second);
    listeners.byId.erase(it);
  }
  Process::get().removeListener(entry.listener);
  unlink(entry.path.c_str());
  return true;
}

AIBinder* connectToPath(const char* path) {
  sockaddr_un address{};
  if (path == nullptr || std::strlen(path) >= sizeof(address.sun_path)) return nullptr;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int result =
      internal::sys::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (result != 0) {
    ::close(fd);
    return nullptr;
  }
  return connectSocket(fd);
}

bool endSessionOf(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  if (binder == nullptr) return false;
  binder->session()->end({internal::EndReason::kEndedByOwner, "ended by its owner"});
  return true;
}

size_t liveSessionCount() { return Process::get().liveSessionCount(); }

size_t connectionCountOf(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  return binder != nullptr ? binder->session()->connectionCount() : 0;
}

void setSharedMemoryRings(int on) { internal::setRingOverride(on); }

bool usesSharedMemoryRings(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  return binder != nullptr && binder->session()->ringActive();
}

}  // namespace binder_host
