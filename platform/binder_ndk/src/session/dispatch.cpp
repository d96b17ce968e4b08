// Serving the peer's calls (dispatch.h): running a call read from the peer on this thread in its
// serving scope (traced while tracing), the one-way calls of an object one after another, the pool
// queue of a session, the dispatch bounds (waiting calls, nesting), the one-way calls received
// counted towards the peer process's bound and reported run to the peer, and the calls dropped
// when a session ends.
#include <android/binder_parcel.h>
#include <binder_host/log.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/end_reason.h"
#include "base/settings.h"
#include "process/process.h"
#include "session/dispatch.h"
#include "session/reader_role.h"
#include "session/session.h"
#include "session/wire_objects.h"
#include "trace/trace.h"

namespace binder_host::internal {

namespace {

// Gives a parcel of AParcel_create back to AParcel_delete.
struct ParcelDelete {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};

// The next one-way call queued behind the one `target` ran (none when none waits: the object is
// then idle again).
OnewayWork nextOnewayFor(AIBinder* target) {
  OnewayWork next;
  OnewayQueues& queues = onewayQueues();
  std::lock_guard<std::mutex> lock(queues.mutex);
  auto it = queues.busy.find(target);
  if (it == queues.busy.end()) return next;
  if (it->second.empty()) {
    queues.busy.erase(it);
    return next;
  }
  next = std::move(it->second.front());
  it->second.pop_front();
  if (next.orphaned) {
    queues.orphanedBytes -= frameLength(next.incoming->header);
    queues.orphanedFds -= countFds(next.incoming->parcel);
  }
  return next;
}

// An ended session's one-way calls queued behind their objects: their bytes and descriptors, and
// whether they stay (orphaned) or were dropped.
struct QueuedOneway {
  size_t bytes = 0;
  size_t fds = 0;
  bool kept = true;
};

// At the end of `session`: its one-way calls queued behind their objects stay, counted as
// orphaned, while the queued calls of all ended sessions fit kMaxOrphanedOnewayBytes and
// kMaxOrphanedOnewayFds; else they go to `dropped`.
QueuedOneway orphanOrDropOneway(const Session* session,
                                std::vector<std::unique_ptr<Session::Incoming>>* dropped) {
  QueuedOneway found;
  OnewayQueues& queues = onewayQueues();
  std::lock_guard<std::mutex> lock(queues.mutex);
  for (const auto& [object, queue] : queues.busy) {
    for (const OnewayWork& work : queue) {
      if (work.session.get() != session) continue;
      found.bytes += frameLength(work.incoming->header);
      found.fds += countFds(work.incoming->parcel);
    }
  }
  if (found.bytes == 0) {
    found.kept = false;
  } else if (queues.orphanedBytes + found.bytes <= kMaxOrphanedOnewayBytes &&
             queues.orphanedFds + found.fds <= kMaxOrphanedOnewayFds) {
    queues.orphanedBytes += found.bytes;
    queues.orphanedFds += found.fds;
  } else {
    found.kept = false;
  }
  for (auto& [object, queue] : queues.busy) {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->session.get() != session) {
        ++it;
      } else if (found.kept) {
        it->orphaned = true;
        ++it;
      } else {
        dropped->push_back(std::move(it->incoming));
        it = queue.erase(it);
      }
    }
  }
  return found;
}

}  // namespace

bool Session::callWithinPeerBound(size_t bytes) {
  if (!servedForPeer() || peerIsThisProcess_) return true;
  callsAccounted_.fetch_add(bytes, std::memory_order_relaxed);
  return Process::get().accountPeerCalls(peer_.pid, bytes, true) <=
         kPeerCallsFactor * transportLimits().maxUnansweredBytes;
}

void Session::callAnswered(size_t bytes) {
  if (const size_t taken = takeShare(&callsAccounted_, bytes); taken != 0) {
    (void)Process::get().accountPeerCalls(peer_.pid, taken, false);
  }
  if (bounds_.callAnswered(bytes, transportLimits())) resumeReading();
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

bool Session::queueBehindObject(std::unique_ptr<Incoming>* item,
                                const std::shared_ptr<Session>& keep, Leftovers* leftovers) {
  OnewayQueues& queues = onewayQueues();
  std::lock_guard<std::mutex> queuesLock(queues.mutex);
  auto it = queues.busy.find((*item)->target);
  if (it == queues.busy.end()) {
    queues.busy[(*item)->target];
    return false;
  }
  if (isDead()) {
    // Ended meanwhile, after its queued calls were seen to: dropped as they may be.
    count(dispatchState().queuedCallsDropped);
    leftovers->items.push_back(std::move(*item));
    return true;
  }
  it->second.push_back({keep, std::move(*item)});
  return true;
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
  callAnswered(callCost(call->header));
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
    // The reply parcel comes from this thread's cache of parcels (AParcel_create), so that its
    // object and buffer are not allocated again for every call; a stack parcel if none can be.
    AParcel spare;
    const std::unique_ptr<AParcel, ParcelDelete> kept(AParcel_create());
    AParcel& reply = kept != nullptr ? *kept : spare;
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
      session->callAnswered(callCost(incoming->header));
      return;
    }
    session->onewayRun(frameLength(incoming->header));
    // Run the next one-way call that arrived for this object meanwhile, or mark it idle.
    OnewayWork next = nextOnewayFor(incoming->target);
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
  const QueuedOneway oneway = orphanOrDropOneway(this, dropped);
  if (dropped->empty()) return;
  count(dispatchState().queuedCallsDropped, dropped->size());
  binder_host::log(binder_host::LogLevel::kWarn,
                   "session %llu with pid %d (uid %u): dropped %zu calls queued for it "
                   "(%zu two-way, %zu bytes and %zu descriptors of one-way calls)",
                   static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                   static_cast<unsigned>(peer_.uid), dropped->size(), twoWay,
                   oneway.kept ? size_t{0} : oneway.bytes, oneway.kept ? size_t{0} : oneway.fds);
}

}  // namespace binder_host::internal
