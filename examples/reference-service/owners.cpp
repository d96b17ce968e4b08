// ReferenceService, owners: who holds what. Each calling process gets an owner record with a
// pidfd; a watcher thread waits on the pidfds and, when a process exits, takes everything it held
// out of the tables (reclaim) and releases it without the lock.
#include "reference_service.h"

#include <android/binder_ibinder.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "reference_service_internal.h"

namespace aiservice_example {

using reference_internal::format;

namespace {

// A descriptor that becomes readable when process `pid` exits, and keeps naming that process
// even after its pid is reused.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The raw system call gives the new descriptor, or -1 with errno set, which callerLocked turns
  // into a refusal.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // Fails the way a kernel without the call would, so callerLocked still has an errno to print.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// An unknown handle gives null with `*foreign` false; a known one that the caller may not use
// gives null with `*foreign` true. The pointer leads into sessions_, so it holds only while the
// mutex is held and the entry is not erased.
ReferenceService::Session* ReferenceService::findSessionLocked(int64_t handle, bool* foreign) {
  *foreign = false;
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return nullptr;
  const pid_t pid = AIBinder_getCallingPid();
  auto owner = owners_.find(it->second.ownerId);
  // An equal pid is not enough. If pid 400 made the handle and exited, and a new process got pid
  // 400 before the watcher reclaimed the record, the readable pidfd still marks the caller as a
  // stranger.
  if (owner == owners_.end() || owner->second.pid != pid || ownerExitedLocked(owner->first)) {
    *foreign = true;
    return nullptr;
  }
  return &it->second;
}

// The poll has a zero timeout, so it never waits while the mutex is held. An unknown id and a
// record without a pidfd both count as not exited.
bool ReferenceService::ownerExitedLocked(uint64_t ownerId) const {
  auto it = owners_.find(ownerId);
  if (it == owners_.end() || it->second.pidfd.get() < 0) return false;
  pollfd exited{it->second.pidfd.get(), POLLIN, 0};
  return poll(&exited, 1, 0) == 1;
}

// Counts by elimination: with owners 1, 2 and 3, a session of 1 and a buffer of 2, the set is {1,
// 2} and the answer is 1. Models need no pass of their own because they hang on sessions.
int32_t ReferenceService::listeningOnlyOwnersLocked() const {
  std::set<uint64_t> holding;
  for (const auto& [handle, session] : sessions_) holding.insert(session.ownerId);
  for (const auto& [buffer, allocation] : buffers_) holding.insert(allocation.ownerId);
  int32_t count = 0;
  for (const auto& [id, owner] : owners_) count += holding.count(id) == 0 ? 1 : 0;
  return count;
}

// `*reclaimed` can gain an entry even when the result is 0, so it needs finishReclaim, after
// unlocking, on the refusal path too.
uint64_t ReferenceService::callerLocked(bool create, ndk::ScopedAStatus* refusal, const char* call,
                                        std::vector<Reclaimed>* reclaimed, bool onlyListening) {
  const pid_t pid = AIBinder_getCallingPid();
  for (const auto& [id, owner] : owners_) {
    if (owner.pid != pid) continue;
    if (!ownerExitedLocked(id)) return id;
    // That process is gone and this is another one with its pid.
    reclaimed->push_back(reclaimLocked(id));
    // reclaimLocked has erased the record this loop stands on; going on would step from a dead
    // iterator.
    break;
  }
  if (!create) return 0;
  // Tested after the reclaim above, so a slot held by a dead process with this pid is already free
  // again.
  if (owners_.size() >= static_cast<size_t>(limits_.maxClients)) {
    *refusal = fail(kErrorLimit, format("%s: the service holds resources of %d client processes, "
                                        "its limit; try again when one has exited",
                                        call, limits_.maxClients));
    return 0;
  }
  // The new record is not in the table yet, hence >=. With the default limits the 96th such
  // process is admitted and the 97th refused, which leaves 32 of the 128 slots.
  if (onlyListening && listeningOnlyOwnersLocked() >= limits_.maxListeningClients) {
    *refusal = fail(kErrorLimit,
                    format("%s: %d client processes hold only listeners, the most the service "
                           "allows (the other %d of its %d client slots are kept for processes "
                           "that make handles or buffers); try again when one has exited",
                           call, limits_.maxListeningClients,
                           limits_.maxClients - limits_.maxListeningClients, limits_.maxClients));
    return 0;
  }
  Owner owner;
  owner.pid = pid;
  owner.uid = AIBinder_getCallingUid();
  // Ids start at 1 and are not reused, which leaves 0 free to mean "no owner" here and "stop" in
  // the watcher. A refusal below merely leaves a gap in the sequence.
  const uint64_t id = nextOwnerId_++;
  if (pid != getpid()) {
    owner.pidfd.set(openPidfd(pid));
    if (owner.pidfd.get() < 0) {
      *refusal = fail(kErrorSystem, format("%s: cannot watch the calling process %d: %s", call,
                                           static_cast<int>(pid), strerror(errno)));
      return 0;
    }
    // Must come before epoll_ctl, since it creates watchSet_. It reports failure only by leaving
    // that descriptor negative, which is tested next.
    startWatcherLocked();
    epoll_event event{};
    event.events = EPOLLIN;
    // The event carries the owner id rather than a pid or pointer, so one that arrives after the
    // record is gone can be recognised as stale.
    event.data.u64 = id;
    if (watchSet_.get() < 0 ||
        epoll_ctl(watchSet_.get(), EPOLL_CTL_ADD, owner.pidfd.get(), &event) != 0) {
      *refusal = fail(kErrorSystem, format("%s: cannot watch the calling process %d: %s", call,
                                           static_cast<int>(pid), strerror(errno)));
      return 0;
    }
  }
  // Inserted last, so each refusal above leaves the table without a half-made owner, and the local
  // Owner closes its pidfd on the way out.
  owners_.emplace(id, std::move(owner));
  return id;
}

// Moves entries out instead of destroying them, so that the costly releases can wait for
// finishReclaim. An unknown id gives an empty result and is not counted.
ReferenceService::Reclaimed ReferenceService::reclaimLocked(uint64_t ownerId) {
  Reclaimed reclaimed;
  auto owner = owners_.find(ownerId);
  if (owner == owners_.end()) return reclaimed;
  reclaimed.pid = owner->second.pid;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.ownerId == ownerId) {
      reclaimed.sessions.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second.ownerId == ownerId) {
      reclaimed.buffers.push_back(std::move(it->second));
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.ownerId == ownerId) {
      reclaimed.listeners.push_back(std::move(it->second));
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
  // Done before the erase below, which closes the pidfd that epoll_ctl has to name.
  if (owner->second.pidfd.get() >= 0 && watchSet_.get() >= 0) {
    (void)epoll_ctl(watchSet_.get(), EPOLL_CTL_DEL, owner->second.pidfd.get(), nullptr);
  }
  owners_.erase(owner);
  ++clientsReclaimed_;
  return reclaimed;
}

// Gives back the client slot after a live process drops its last holding. One remaining session,
// buffer or listener keeps the record, and clientsReclaimed_ stays as it is because nobody exited.
void ReferenceService::forgetIfIdleLocked(uint64_t ownerId) {
  auto owner = owners_.find(ownerId);
  if (owner == owners_.end()) return;
  for (const auto& [handle, session] : sessions_) {
    if (session.ownerId == ownerId) return;
  }
  for (const auto& [id, allocation] : buffers_) {
    if (allocation.ownerId == ownerId) return;
  }
  for (const auto& [clientId, entry] : listeners_) {
    if (entry.ownerId == ownerId) return;
  }
  if (owner->second.pidfd.get() >= 0 && watchSet_.get() >= 0) {
    (void)epoll_ctl(watchSet_.get(), EPOLL_CTL_DEL, owner->second.pidfd.get(), nullptr);
  }
  owners_.erase(owner);
}

void ReferenceService::finishReclaim(std::vector<Reclaimed>* reclaimed) {
  for (Reclaimed& r : *reclaimed) {
    size_t models = 0;
    for (const Session& session : r.sessions) models += session.model != nullptr ? 1 : 0;
    int64_t bytes = 0;
    for (const Allocation& allocation : r.buffers) bytes += allocation.size;
    // These entries have already left listeners_, so their death links have to be ended from here,
    // while each listener is still referenced.
    for (ListenerEntry& entry : r.listeners) {
      log(format("client %d: listener died; dropped (its process exited)", entry.clientId));
      if (entry.cookie != nullptr) {
        ndk::SpAIBinder binder = entry.listener->asBinder();
        (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), entry.cookie);
      }
    }
    log(
        format("client process %d exited: reclaimed %zu handles (%zu with a model), %zu buffers "
               "(%" PRId64 " bytes), %zu listeners",
               static_cast<int>(r.pid), r.sessions.size(), models, r.buffers.size(), bytes,
               r.listeners.size()));
  }
  // Models, memfds and listener proxies go here, without the lock.
  reclaimed->clear();
}

void ReferenceService::startWatcherLocked() {
  // A joinable thread means the watcher was started before; one watcher serves all owners.
  if (watcher_.joinable()) return;
  watchSet_.set(epoll_create1(EPOLL_CLOEXEC));
  watchStop_.set(eventfd(0, EFD_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (watchSet_.get() < 0 || watchStop_.get() < 0 ||
      epoll_ctl(watchSet_.get(), EPOLL_CTL_ADD, watchStop_.get(), &event) != 0) {
    // Closing both lets callerLocked see the failure, and as watcher_ is still not joinable, the
    // next new owner tries again from the start.
    watchSet_.set(-1);
    watchStop_.set(-1);
    return;
  }
  watcher_ = std::thread([this] { watchOwners(); });
}

void ReferenceService::watchOwners() {
  for (;;) {
    epoll_event events[16];
    // Waits without a time limit. If 20 processes exit together, 16 are handled in this round and
    // the rest, still readable, come with the next wait.
    const int n = epoll_wait(watchSet_.get(), events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log(format("watching client processes failed: %s", strerror(errno)));
      return;
    }
    std::vector<Reclaimed> reclaimed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) return;  // the service is going away
        // Checked again under the mutex: callerLocked may have reclaimed this owner since
        // epoll_wait returned, and then the id is no longer found and the event is skipped.
        if (ownerExitedLocked(id)) reclaimed.push_back(reclaimLocked(id));
      }
    }
    // Runs after the lock's scope has closed, because it calls the logger and binder.
    finishReclaim(&reclaimed);
  }
}

}  // namespace aiservice_example
