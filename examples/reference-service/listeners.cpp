// ReferenceService, listeners: one per client id, owned by the process that registered it, linked
// to its death; notify sends a message to one without the lock.
#include "reference_service.h"

#include <android/binder_ibinder.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reference_service_internal.h"

namespace aiservice_example {

using aidl_ai::IAiServiceListener;
using reference_internal::format;
using reference_internal::reservedRefusal;

// Decides whether ownerId may put a listener under clientId; it inserts nothing itself. The mutex
// must be held, and the caller must pass whatever lands in reclaimed to finishReclaim after
// unlocking, even when the answer is a refusal.
ndk::ScopedAStatus ReferenceService::checkListenerLocked(uint64_t ownerId, int32_t clientId,
                                                         std::vector<Reclaimed>* reclaimed) {
  auto it = listeners_.find(clientId);
  if (it != listeners_.end() && it->second.ownerId != ownerId) {
    if (!ownerExitedLocked(it->second.ownerId)) {
      return fail(kErrorNotOwner,
                  format("registerListener: the listener of client %d belongs to another "
                         "process; only that process may replace it",
                         clientId));
    }
    // Its process has exited and its death is not handled yet: reclaimed now.
    reclaimed->push_back(reclaimLocked(it->second.ownerId));
    // The reclaim may have erased this entry, so the iterator must not be used again. The id now
    // counts as free and the request goes through the limits like a new one.
    it = listeners_.end();
  }
  // A replacement adds no entry, so the limits are skipped and a process already at its limit can
  // still swap a listener.
  if (it != listeners_.end()) return ndk::ScopedAStatus::ok();  // a replacement of its own
  int32_t owned = 0;
  for (const auto& [id, entry] : listeners_) owned += entry.ownerId == ownerId ? 1 : 0;
  const FairShare share(limits_.maxTotalListeners, limits_.maxListenersPerClient,
                        limits_.starterListeners, limits_.maxClients);
  // With cap 100, starter 3 and a reserve of 30, a process owning 3 of 70 listeners would end at
  // 4, past its starter, and bring the total to 71, past 100 - 30, so it gets kReserved. One
  // owning 2 would end at 3 and be granted.
  switch (share.admit(owned, static_cast<int64_t>(listeners_.size()), /*amount=*/1)) {
    case FairShare::Verdict::kGranted:
      return ndk::ScopedAStatus::ok();
    case FairShare::Verdict::kOverShare:
      return fail(kErrorLimit, format("registerListener: client %d: one client process may have "
                                      "%d listeners, the limit",
                                      clientId, limits_.maxListenersPerClient));
    case FairShare::Verdict::kCapFull:
      return fail(kErrorLimit, format("registerListener: the service holds %d listeners, its "
                                      "limit for all clients; try again later",
                                      limits_.maxTotalListeners));
    case FairShare::Verdict::kReserved:
      break;
  }
  return fail(kErrorLimit, reservedRefusal("registerListener", share, "listeners", owned));
}

// Works in three steps: check under the lock, link to the listener's death without it, then check
// again and enter under it. The binder calls stay outside the mutex because death handling takes
// the same mutex.
ndk::ScopedAStatus ReferenceService::registerListener(
    int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) {
  if (listener == nullptr) {
    return fail(kErrorBadArgument,
                format("registerListener: client %d passed no listener", clientId));
  }
  // Refused before anything is linked when it cannot be accepted; checked again when it is
  // entered, since other calls run meanwhile.
  std::vector<Reclaimed> reclaimed;
  uint64_t serial = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    const uint64_t ownerId =
        callerLocked(true, &refusal, "registerListener", &reclaimed, /*onlyListening=*/true);
    if (ownerId != 0) refusal = checkListenerLocked(ownerId, clientId, &reclaimed);
    if (ownerId == 0 || !refusal.isOk()) {
      forgetIfIdleLocked(ownerId);
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    // The serial tells this registration from a later one under the same client id. It is used up
    // even if the registration fails afterwards; gaps do no harm, as the code here compares
    // serials only for equality.
    serial = nextListenerSerial_++;
  }
  finishReclaim(&reclaimed);

  ndk::SpAIBinder binder = listener->asBinder();
  DeathCookie* cookie = nullptr;
  // Only a binder in another process can be linked to death. A local listener keeps a null cookie,
  // which is why each unlink is guarded by a test of the cookie.
  if (binder.get() != nullptr && AIBinder_isRemote(binder.get())) {
    cookie = new DeathCookie{ref<ReferenceService>(), clientId, serial};
    // The listener may die before it is entered below. onListenerDied then finds no entry with
    // this serial and does nothing; the dead listener is still entered, but the greeting sent at
    // the end fails with STATUS_DEAD_OBJECT and notify drops it.
    const binder_status_t linked =
        AIBinder_linkToDeath(binder.get(), deathRecipient_.get(), cookie);
    if (linked != STATUS_OK) {
      delete cookie;
      return fail(kErrorBadArgument,
                  format("registerListener: client %d: the listener cannot be watched (%s)",
                         clientId, linked == STATUS_DEAD_OBJECT ? "it is dead" : "link failed"));
    }
  }

  ListenerEntry replaced;
  ndk::ScopedAStatus refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t ownerId =
        callerLocked(true, &refusal, "registerListener", &reclaimed, /*onlyListening=*/true);
    if (ownerId != 0) refusal = checkListenerLocked(ownerId, clientId, &reclaimed);
    if (ownerId != 0 && refusal.isOk()) {
      // For a new client id this creates an empty entry, so replaced.listener stays null, which
      // later skips the unlink and selects the word "registered". For a known id the old listener
      // and cookie move out and every field is overwritten.
      ListenerEntry& entry = listeners_[clientId];
      replaced = std::move(entry);
      entry.ownerId = ownerId;
      entry.listener = listener;
      entry.serial = serial;
      entry.clientId = clientId;
      entry.cookie = cookie;
    } else {
      forgetIfIdleLocked(ownerId);
    }
  }
  finishReclaim(&reclaimed);
  if (!refusal.isOk()) {
    // The link was made but the listener was not entered, so it has to be undone. The cookie is
    // not deleted here, because onListenerUnlinked does that when the link ends.
    if (cookie != nullptr)
      (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), cookie);
    return refusal;
  }
  // Outside the lock: ending a link may wait for a death notification that needs the lock.
  if (replaced.listener != nullptr && replaced.cookie != nullptr) {
    ndk::SpAIBinder old = replaced.listener->asBinder();
    (void)AIBinder_unlinkToDeath(old.get(), deathRecipient_.get(), replaced.cookie);
  }
  log(format("client %d (pid %d): listener %s", clientId,
             static_cast<int>(AIBinder_getCallingPid()),
             replaced.listener != nullptr ? "replaced" : "registered"));
  // Must come after the lock scope, since notify takes the same non-recursive mutex. It also shows
  // the client at once that its listener can be reached.
  notify(clientId, format("listening to client %d", clientId));
  return ndk::ScopedAStatus::ok();
}

// Callers hold the mutex and have already moved the entry out, so that its proxy is released and
// its link ended later, outside the lock. ownerId is therefore read from a moved-from entry, which
// relies on a move leaving the integer in place.
void ReferenceService::removeListenerLocked(int32_t clientId) {
  auto it = listeners_.find(clientId);
  if (it == listeners_.end()) return;
  const uint64_t ownerId = it->second.ownerId;
  listeners_.erase(it);
  forgetIfIdleLocked(ownerId);
}

ndk::ScopedAStatus ReferenceService::unregisterListener(int32_t clientId) {
  ListenerEntry removed;
  std::vector<Reclaimed> reclaimed;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    if (it != listeners_.end()) {
      auto owner = owners_.find(it->second.ownerId);
      const bool ours = owner != owners_.end() && owner->second.pid == AIBinder_getCallingPid() &&
                        !ownerExitedLocked(owner->first);
      // Three outcomes follow: the caller's own listener is removed, one of a live process is
      // refused, and one of an exited process is reclaimed and then reported as missing, since the
      // caller never had a listener there.
      if (!ours && !ownerExitedLocked(it->second.ownerId)) {
        return fail(kErrorNotOwner,
                    format("unregisterListener: the listener of client %d belongs to another "
                           "process; only that process may remove it",
                           clientId));
      }
      if (!ours) {
        reclaimed.push_back(reclaimLocked(it->second.ownerId));
        it = listeners_.end();
      }
    }
    if (it == listeners_.end()) {
      // fail runs with the mutex held here, as at other refusals in this class, so it must not
      // take the mutex itself.
      ndk::ScopedAStatus refusal =
          fail(kErrorNoListener, format("unregisterListener: client %d has no listener", clientId));
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    removed = std::move(it->second);
    removeListenerLocked(clientId);
  }
  if (removed.cookie != nullptr) {
    ndk::SpAIBinder binder = removed.listener->asBinder();
    (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), removed.cookie);
  }
  log(format("client %d: listener unregistered", clientId));
  return ndk::ScopedAStatus::ok();
}

// The listener is copied under the lock and called without it, so a slow client does not block the
// service and may call back into it. messagesSent_ counts attempts, including those that fail. A
// client with no listener is silently passed over.
void ReferenceService::notify(int32_t clientId, const std::string& message) {
  std::shared_ptr<IAiServiceListener> listener;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    if (it == listeners_.end()) return;
    listener = it->second.listener;
    serial = it->second.serial;
    ++messagesSent_;
  }
  ndk::ScopedAStatus status = listener->onMessage(message);
  // Only a dead object removes the listener; after any other failure it stays registered and gets
  // the next message.
  if (status.isOk() || status.getStatus() != STATUS_DEAD_OBJECT) return;

  ListenerEntry dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    // The client may have registered anew during the call. If the message went to serial 4 and the
    // entry now has serial 5, the new listener must stay.
    if (it == listeners_.end() || it->second.serial != serial) return;
    dropped = std::move(it->second);
    removeListenerLocked(clientId);
    ++listenersDropped_;
  }
  if (dropped.cookie != nullptr) {
    ndk::SpAIBinder binder = dropped.listener->asBinder();
    (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), dropped.cookie);
  }
  log(format("client %d: listener is dead; dropped", clientId));
}

// Runs when a linked listener's process dies. The cookie holds the service weakly, so a notice
// that arrives after the service is gone ends here. The cookie is left alone on every path, as
// onListenerUnlinked frees it.
void ReferenceService::onListenerDied(void* cookie) {
  auto* death = static_cast<DeathCookie*>(cookie);
  std::shared_ptr<ReferenceService> service = death->service.lock();
  if (service == nullptr) return;
  ListenerEntry dropped;
  {
    std::lock_guard<std::mutex> lock(service->mutex_);
    auto it = service->listeners_.find(death->clientId);
    // notify may have dropped the same listener already, or a newer one may have taken its place.
    // Whichever of the two gets the lock first removes the entry, so listenersDropped_ rises once
    // per dead listener.
    if (it == service->listeners_.end() || it->second.serial != death->serial) return;
    dropped = std::move(it->second);
    service->removeListenerLocked(death->clientId);
    ++service->listenersDropped_;
  }
  // The proxy is released here, outside the lock; the link has ended by itself.
  service->log(format("client %d: listener died; dropped", death->clientId));
}

// Frees the cookie when its link is over, so code that unlinks must not delete it as well.
void ReferenceService::onListenerUnlinked(void* cookie) {
  delete static_cast<DeathCookie*>(cookie);
}

}  // namespace aiservice_example
