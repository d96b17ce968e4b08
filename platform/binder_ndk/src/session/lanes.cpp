// The connections of a session (see "Connections" in session.h): which one a two-way call takes,
// opening a lane when every connection has a call in flight, making and activating lanes (offered
// by either side), and counting our calls on lanes for the primary's export table.
#include <binder_host/log.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/end_reason.h"
#include "base/settings.h"
#include "process/process.h"
#include "session/dispatch.h"
#include "session/session.h"
#include "wire/ring_channel.h"

namespace binder_host::internal {
namespace {

// The connections this process opens per session at most (BINDER_HOST_CONNECTIONS).
size_t connectionsWanted() {
  static_assert(kMaxConnections == 8, "the BINDER_HOST_CONNECTIONS row of base/settings.cpp");
  return setting(Setting::kConnections);
}

}  // namespace

bool Session::laneCallLocked(int delta, std::vector<AIBinder*>* drop) {
  if (!exports_.laneCall(delta, drop)) return false;
  return !isDead() && !servesRoot_ && imports_.empty() && exports_.empty() && pendingCalls_ == 0;
}

std::shared_ptr<Session> Session::claimConnection(bool carriesBinders) {
  // A call made while serving one of this session's calls goes where the peer thread waits.
  if (tlsServing != nullptr) {
    Session* serving = const_cast<Session*>(tlsServing->session);
    if (serving == this || serving->primary_.get() == this) {
      return claimed(serving->shared_from_this());
    }
  }
  const size_t wanted = connectionsWanted();
  // Lanes only to a peer that said it speaks them (its kHello).
  const uint64_t features = peerFeatures_.load(std::memory_order_acquire);
  int offered[2] = {-1, -1};
  std::shared_ptr<Session> lane;
  {
    // The choice and its claim are one step under the primary's mutex, so that callers
    // choosing at once never take the same idle connection (and queue behind each other).
    std::lock_guard<std::mutex> lock(mutex_);
    if (wanted <= 1 || claims_.load(std::memory_order_relaxed) == 0 || carriesBinders ||
        (features & kFeatureLanes) == 0 || isDead()) {
      return claimed(shared_from_this());
    }
    std::shared_ptr<Session> best = shared_from_this();
    int bestLoad = claims_.load(std::memory_order_relaxed);
    for (const std::shared_ptr<Session>& candidate : lanes_) {
      const int load = candidate->claims_.load(std::memory_order_relaxed);
      if (load < bestLoad) {
        best = candidate;
        bestLoad = load;
        if (load == 0) break;
      }
    }
    if (bestLoad == 0 || lanes_.size() + 1 >= wanted) return claimed(best);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, offered) != 0) return claimed(best);
    lane = addLaneLocked(offered[0]);
    if (lane == nullptr) {
      ::close(offered[1]);
      return claimed(best);
    }
    claimed(lane);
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
    lane->claims_.fetch_sub(1, std::memory_order_relaxed);
    lane->abandoned_.store(true, std::memory_order_release);
    lane->end(EndReason::kLaneNotOffered);
    return claimed(shared_from_this());
  }
  // The side that opens a lane offers its rings, right behind its kHello.
  if ((features & kFeatureRings) != 0 && ringWanted()) {
    (void)lane->write(RingChannel::offerFrame(), false);
  }
  return lane;
}

std::shared_ptr<Session> Session::claimed(std::shared_ptr<Session> connection) {
  connection->claims_.fetch_add(1, std::memory_order_relaxed);
  return connection;
}

size_t Session::connectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isDead() ? 0 : 1 + lanes_.size();
}

std::shared_ptr<Session> Session::addLaneLocked(int fd) {
  std::shared_ptr<Session> lane(new Session(fd, nullptr, peer_));
  lane->primary_ = shared_from_this();
  if (servesRoot_ && peer_.pid != getpid()) lane->channel_.setPeer(peer_.pid);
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

}  // namespace binder_host::internal
