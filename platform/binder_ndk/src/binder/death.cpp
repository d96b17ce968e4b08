// Death recipients: links between remote binders and the callbacks that run when they die.
//
// Each link is recorded on both sides: the binder's deathLinks lists (recipient, cookie) and holds
// a reference on the recipient; the recipient's links list (binder, cookie) and holds a weak
// reference on the binder, so that deleting the recipient can find and lock every binder it is
// linked to. A link ends exactly once, by whoever claims it: the binder's death, an unlink, or
// the recipient's deletion. Claiming means removing the link from the recipient's list under its
// mutex; the claimer alone runs the link's callbacks (onDied then onUnlinked for a death,
// onUnlinked alone otherwise).
//
// Deleting a recipient waits for the callbacks that other threads have claimed and are running,
// so once AIBinder_DeathRecipient_delete returns none of its callbacks runs any more and the
// cookies may be freed. A callback may delete its own recipient: the wait skips callbacks running
// on the deleting thread. Two callbacks that each delete the other's recipient on two threads at
// once wait for each other forever; do not do that.
//
// Lock order: a binder's deathMutex before a recipient's mutex. No callback runs under a lock.
#include <android/binder_ibinder.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "binder/binder_internal.h"

struct AIBinder_DeathRecipient {
  explicit AIBinder_DeathRecipient(AIBinder_DeathRecipient_onBinderDied died) : onDied(died) {}

  const AIBinder_DeathRecipient_onBinderDied onDied;

  std::mutex mutex;
  std::condition_variable idle;                                   // signalled when inFlight falls
  AIBinder_DeathRecipient_onBinderUnlinked onUnlinked = nullptr;  // under mutex
  struct Link {
    AIBinder* binder;  // holds a weak reference
    void* cookie;
  };
  std::vector<Link> links;  // unclaimed links, under mutex
  int inFlight = 0;         // links claimed by death or unlink whose callbacks still run

  // One for the owner (released by AIBinder_DeathRecipient_delete) and one per entry in a
  // binder's deathLinks.
  std::atomic<int> refs{1};
};

namespace {

void retain(AIBinder_DeathRecipient* recipient) {
  recipient->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(AIBinder_DeathRecipient* recipient) {
  if (recipient->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete recipient;
}

// The recipients whose callbacks run on this thread, innermost last.
thread_local std::vector<const AIBinder_DeathRecipient*> runningCallbacks;

class RunningCallback {
 public:
  explicit RunningCallback(const AIBinder_DeathRecipient* recipient) {
    runningCallbacks.push_back(recipient);
  }
  ~RunningCallback() { runningCallbacks.pop_back(); }
  RunningCallback(const RunningCallback&) = delete;
  RunningCallback& operator=(const RunningCallback&) = delete;
};

// Claims one link (binder, cookie) of `recipient` for a death or an unlink: removes it from the
// recipient's list and counts it in flight. False when no such unclaimed link exists (the
// recipient's deletion has claimed it). The caller must end the claim with finishClaim.
bool claimLink(AIBinder_DeathRecipient* recipient, const AIBinder* binder, void* cookie,
               AIBinder_DeathRecipient_onBinderUnlinked* onUnlinked) {
  std::lock_guard<std::mutex> lock(recipient->mutex);
  auto& links = recipient->links;
  auto it = std::find_if(links.begin(), links.end(), [&](const AIBinder_DeathRecipient::Link& l) {
    return l.binder == binder && l.cookie == cookie;
  });
  if (it == links.end()) return false;
  links.erase(it);
  ++recipient->inFlight;
  *onUnlinked = recipient->onUnlinked;
  return true;
}

void finishClaim(AIBinder_DeathRecipient* recipient) {
  std::lock_guard<std::mutex> lock(recipient->mutex);
  --recipient->inFlight;
  recipient->idle.notify_all();
}

// Removes one entry (recipient, cookie) from the binder's links; true when one was there.
bool eraseBinderEntry(AIBinder* binder, const AIBinder_DeathRecipient* recipient, void* cookie) {
  std::lock_guard<std::mutex> lock(binder->deathMutex);
  auto& links = binder->deathLinks;
  auto it = std::find_if(links.begin(), links.end(), [&](const AIBinder::DeathLink& l) {
    return l.recipient == recipient && l.cookie == cookie;
  });
  if (it == links.end()) return false;
  links.erase(it);
  return true;
}

}  // namespace

void AIBinder::sendDeathNotifications() {
  std::vector<DeathLink> links;
  {
    std::lock_guard<std::mutex> lock(deathMutex);
    deathNotified = true;
    links.swap(deathLinks);
  }
  // The weak references that the recipients held on this binder are dropped at the end, so that
  // this object outlives the loop whoever else lets go of it.
  int weakToDrop = 0;
  for (const DeathLink& link : links) {
    AIBinder_DeathRecipient_onBinderUnlinked onUnlinked = nullptr;
    if (claimLink(link.recipient, this, link.cookie, &onUnlinked)) {
      {
        RunningCallback running(link.recipient);
        link.recipient->onDied(link.cookie);
        if (onUnlinked != nullptr) onUnlinked(link.cookie);
      }
      finishClaim(link.recipient);
      ++weakToDrop;
    }
    release(link.recipient);  // the reference of the binder's entry
  }
  for (int i = 0; i < weakToDrop; ++i) decWeak();  // may free this object: nothing follows
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onDied) {
  if (onDied == nullptr) return nullptr;
  return new AIBinder_DeathRecipient(onDied);
}

void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked) {
  if (recipient == nullptr) return;
  std::lock_guard<std::mutex> lock(recipient->mutex);
  recipient->onUnlinked = onUnlinked;
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
  if (recipient == nullptr) return;
  std::vector<AIBinder_DeathRecipient::Link> claimed;
  AIBinder_DeathRecipient_onBinderUnlinked onUnlinked = nullptr;
  {
    std::lock_guard<std::mutex> lock(recipient->mutex);
    claimed.swap(recipient->links);
    onUnlinked = recipient->onUnlinked;
  }
  for (const AIBinder_DeathRecipient::Link& link : claimed) {
    // The entry may already be gone: a death that started has taken it and will find the link
    // claimed, so it only drops the entry's reference.
    if (eraseBinderEntry(link.binder, recipient, link.cookie)) release(recipient);
    if (onUnlinked != nullptr) {
      RunningCallback running(recipient);
      onUnlinked(link.cookie);
    }
    link.binder->decWeak();
  }
  {
    std::unique_lock<std::mutex> lock(recipient->mutex);
    const auto own = std::count(runningCallbacks.begin(), runningCallbacks.end(), recipient);
    recipient->idle.wait(lock, [&] { return recipient->inFlight <= own; });
  }
  release(recipient);
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  if (!binder->isRemote()) return STATUS_INVALID_OPERATION;
  // isAlive() is asked before taking deathMutex, so the transport's own locks never nest inside
  // it. A death between the two checks is still caught: either its notification has not run yet
  // and will find this link, or it has and deathNotified is set.
  if (!binder->isAlive()) return STATUS_DEAD_OBJECT;
  std::lock_guard<std::mutex> binderLock(binder->deathMutex);
  if (binder->deathNotified) return STATUS_DEAD_OBJECT;
  std::lock_guard<std::mutex> recipientLock(recipient->mutex);
  recipient->links.push_back({binder, cookie});
  binder->incWeak();
  binder->deathLinks.push_back({recipient, cookie});
  retain(recipient);
  return STATUS_OK;
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
  if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
  if (!binder->isRemote()) return STATUS_INVALID_OPERATION;
  AIBinder_DeathRecipient_onBinderUnlinked onUnlinked = nullptr;
  {
    std::lock_guard<std::mutex> lock(binder->deathMutex);
    auto& links = binder->deathLinks;
    auto it = std::find_if(links.begin(), links.end(), [&](const AIBinder::DeathLink& l) {
      return l.recipient == recipient && l.cookie == cookie;
    });
    if (it == links.end()) return STATUS_NAME_NOT_FOUND;
    // Not claimable: the recipient is being deleted and its deletion ends this link.
    if (!claimLink(recipient, binder, cookie, &onUnlinked)) return STATUS_NAME_NOT_FOUND;
    links.erase(it);
  }
  if (onUnlinked != nullptr) {
    RunningCallback running(recipient);
    onUnlinked(cookie);
  }
  finishClaim(recipient);
  binder->decWeak();
  release(recipient);  // the reference of the binder's entry
  return STATUS_OK;
}
