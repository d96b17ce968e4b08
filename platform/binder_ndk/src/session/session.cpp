// A session's life (session.h): made on a connected socket with the peer's credentials read once,
// ended once for a reason (its waiters woken, its references given back, its queued calls dropped,
// its lanes ended with it), its socket closed once nobody uses it; closing an idle session; and
// the checks the pool makes now and then (the frame deadline, the idle timeout, a peer that has
// closed its end).
//
// The rest of a session is in the files beside this one (see README.md): references.cpp (its
// object tables at work), writer.cpp, reader_role.cpp, inbound.cpp, outbound.cpp, dispatch.cpp,
// lanes.cpp; host_sessions.cpp holds the binder_host/session.h functions.
#include "session/session.h"

#include <binder_host/log.h>
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/end_reason.h"
#include "process/process.h"
#include "session/reader_role.h"
#include "session/remote_binder.h"
#include "session/session_internal.h"
#include "trace/trace.h"

namespace binder_host::internal {
namespace {

uint64_t newSessionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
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
  // The connecting side offers shared-memory rings once the peer's kHello says it speaks them
  // (handleHello).
  return session;
}

Session::Session(int fd, AIBinder* root, const CallingIdentity& peer)
    : id_(newSessionId()),
      peer_(peer),
      channel_(fd),
      lastActivity_(monotonicMs()),
      servesRoot_(root != nullptr) {
  if (root != nullptr) exports_.pinRoot(root);
  // A served peer's incomplete frames count towards its process's share.
  if (root != nullptr && peer.pid != getpid()) channel_.setPeer(peer.pid);
  // The first frame of a connecting side (and of both ends of a lane): the wire versions and
  // features this side speaks. The serving side answers the peer's (handleHello), so that a
  // client that predates the hello never meets one. The socket is new and empty, so it takes the
  // frame at once; a failure shows at the first read.
  if (root == nullptr) {
    EndNote unused;
    (void)channel_.send(helloFrame(), false, &unused);
  }
}

Session::~Session() = default;

uint64_t Session::epollKey() const { return Process::kKeySession | id_; }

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
  if (!servesRoot_ || since != 0 || peer_.pid == getpid()) return;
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
  // The releases it owed will not be sent: at once no longer its peer's (the next may be under
  // the bound now).
  releasesNoLongerOwed(std::numeric_limits<size_t>::max());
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
  // And the releases it owed, and the calls it will not answer.
  if (const size_t left = releasesAccounted_.exchange(0, std::memory_order_relaxed); left != 0) {
    (void)Process::get().accountPeerReleases(peer_.pid, left, false);
  }
  if (const size_t left = callsAccounted_.exchange(0, std::memory_order_relaxed); left != 0) {
    (void)Process::get().accountPeerCalls(peer_.pid, left, false);
  }
  channel_.close();
}

}  // namespace binder_host::internal
