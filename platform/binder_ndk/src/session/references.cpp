// A session's object tables at work (session.h, object_tables.h): the peer's root and objects
// imported as RemoteBinders, a parcel's objects translated both ways on the session whose tables
// the connection uses (the primary's for a lane, its mutex taken after the lane's), and the
// references a RemoteBinder gives back when its last strong reference goes, sent as kRelease
// frames from the platform thread.
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "process/event_target.h"
#include "process/process.h"
#include "session/remote_binder.h"
#include "session/session.h"
#include "session/wire_objects.h"

namespace binder_host::internal {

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
    countOwedRelease();
    if (first) {
      std::shared_ptr<Session> self = shared_from_this();
      Process::get().defer([self] { self->sendOwedReleases(); });
    }
  }
}

void Session::countOwedRelease() {
  if (!servedForPeer() || peerIsThisProcess_) return;
  releasesAccounted_.fetch_add(1, std::memory_order_relaxed);
  const size_t bound = transportLimits().peerQueueBytes / kFrameHeaderSize;
  if (Process::get().accountPeerReleases(peer_.pid, 1, true) <= bound) return;
  // The peer process's newest sessions end first, one at a time and only as many as bring the
  // sum back under the bound (their owed releases go with them). A thread that finds another
  // doing it leaves it to that one, which looks at the sum again after each end.
  static std::mutex ending;
  std::unique_lock<std::mutex> lock(ending, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::vector<uint64_t> ended;
  for (;;) {
    const size_t owed = Process::get().accountPeerReleases(peer_.pid, 0, true);
    if (owed <= bound) return;
    std::shared_ptr<Session> newest;
    for (const std::shared_ptr<EventTarget>& target : Process::get().liveSessions()) {
      std::shared_ptr<Session> session = std::dynamic_pointer_cast<Session>(target);
      if (session == nullptr || !session->servesRoot_ || session->peer_.pid != peer_.pid ||
          session->isDead() || std::find(ended.begin(), ended.end(), session->id_) != ended.end()) {
        continue;
      }
      if (newest == nullptr || session->id_ > newest->id_) newest = std::move(session);
    }
    if (newest == nullptr) return;
    ended.push_back(newest->id_);
    newest->end({EndReason::kPeerReleaseBound,
                 std::to_string(owed) +
                     " releases are owed to the peer process over all its "
                     "sessions, past its bound of " +
                     std::to_string(bound) + " (BINDER_HOST_PEER_QUEUE_BYTES / " +
                     std::to_string(kFrameHeaderSize) + "); its newest session ends first"});
  }
}

size_t Session::takeShare(std::atomic<size_t>* share, size_t amount) {
  // Never below 0: what the end has given back already (closeIfUnused) is not given back again.
  size_t accounted = share->load(std::memory_order_relaxed);
  size_t taken = 0;
  do {
    taken = std::min(accounted, amount);
  } while (taken != 0 &&
           !share->compare_exchange_weak(accounted, accounted - taken, std::memory_order_relaxed));
  return taken;
}

void Session::releasesNoLongerOwed(size_t count) {
  if (const size_t taken = takeShare(&releasesAccounted_, count); taken != 0) {
    (void)Process::get().accountPeerReleases(peer_.pid, taken, false);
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
  releasesNoLongerOwed(owed.size());
  if (bounds_.releasesDrained(transportLimits())) resumeReading();
}

void Session::translateOutgoingLocked(const AParcel& parcel, std::vector<WireObject>* wire,
                                      std::vector<int>* fds) {
  objectsToWire(parcel, this, &exports_, wire, fds);
}

bool Session::translateIncomingLocked(Frame& frame, std::vector<ParcelObject>* objects,
                                      EndNote* error) {
  auto import = [this](uint64_t id) -> AIBinder* { return importLocked(id, true); };
  return objectsFromWire(frame, exports_, import, objects, error);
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

}  // namespace binder_host::internal
