// The inbound side of a session (session.h): the holder of the reader role reads a batch of
// frames, checks each with the handler of its type (release, reply, one-way report, transaction,
// lane), translates the objects of those that carry a call or a reply, builds their parcels, and
// hands each to whoever runs it: replies and nested calls to their waiting threads, one-way calls
// to their object's queue, other calls to the pool.
//
// Locks, in the order readAndRoute takes them: none around the read; mutex_ (and, on a lane, its
// primary's after it) while the frames are checked and translated; none while parcels that carry
// objects are built; mutex_ while items are routed; none while waiters are woken, lanes activated
// and one-way queues taken; mutex_ again to queue calls for the pool.
#include <android/binder_status.h>
#include <binder_host/log.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/end_reason.h"
#include "session/dispatch.h"
#include "session/reader_role.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "trace/trace.h"

namespace binder_host::internal {
namespace {

// Whether the process at the other end of `fd` is `peer` (a socket pair made by the peer has the
// peer at both ends; the peer's end of its connection to us has us at the other end).
bool madeByPeer(int fd, const CallingIdentity& peer) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.pid == peer.pid && credentials.uid == peer.uid;
}

// Whether `fd` is a connected Unix-domain stream socket, as a lane must be.
bool isStreamSocket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return false;
  }
  length = sizeof(domain);
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// Closes the descriptors of `objects` at once; their binder references go to `binders`.
void releaseObjects(std::vector<ParcelObject>* objects, std::vector<AIBinder*>* binders) {
  for (ParcelObject& object : *objects) {
    if (object.kind == ObjectKind::kFd) {
      if (object.fd >= 0) ::close(object.fd);
    } else if (object.binder != nullptr) {
      binders->push_back(object.binder);
    }
  }
  objects->clear();
}

}  // namespace

// What a frame's handler made of it.
enum class Session::FrameCheck : uint8_t {
  kHandled,  // done with it (a release, a report, a lane): nothing to route
  kDeliver,  // a call or a reply: translated and routed
  kRefused,  // a protocol error: the session ends with InboundBatch::error
};

// What one read carries from stage to stage. The vectors are the reader's scratch (readFrames_,
// readItems_, readObjects_): objects[i] belongs to frames[i]; incoming holds, in stream order,
// the frames that are delivered.
struct Session::InboundBatch {
  InboundBatch(std::vector<Frame>& frameScratch,
               std::vector<std::unique_ptr<Incoming>>& itemScratch,
               std::vector<std::vector<ParcelObject>>& objectScratch, Leftovers& drop)
      : frames(frameScratch), incoming(itemScratch), objects(objectScratch), leftovers(drop) {}

  std::vector<Frame>& frames;
  std::vector<std::unique_ptr<Incoming>>& incoming;
  std::vector<std::vector<ParcelObject>>& objects;
  Leftovers& leftovers;
  EndNote error;
  bool bad = false;
  bool anyObjects = false;    // some delivered frame carries objects
  size_t twoWayRead = 0;      // two-way calls among the frames so far
  size_t releasedBefore = 0;  // references in leftovers.binders before this batch
  std::vector<std::shared_ptr<Session>> newLanes;  // activated once the lock is released

  // Ends the batch for `note`.
  FrameCheck refuse(EndNote note) {
    error = std::move(note);
    bad = true;
    return FrameCheck::kRefused;
  }
};

size_t Session::readAndRoute(std::unique_lock<std::mutex>& lock, bool blocking,
                             std::unique_ptr<Incoming>* mine, Waiter* self, Leftovers* leftovers,
                             bool* drained) {
  InboundBatch batch(readFrames_, readItems_, readObjects_, *leftovers);
  if (!receiveBatch(lock, blocking, &batch, drained)) return 0;
  // Translate in stream order under the lock; references taken here are released outside it.
  lock.lock();
  if (isDead()) return batch.frames.size();
  const bool idle = checkBatchLocked(&batch);
  if (batch.bad) {
    for (size_t i = 0; i < batch.frames.size(); ++i) {
      releaseObjects(&batch.objects[i], &leftovers->binders);
    }
    closeAfterBatch(lock, &batch);
    return batch.frames.size();
  }
  buildParcels(lock, &batch);
  if (batch.bad || idle) {
    closeAfterBatch(lock, &batch);
    return batch.frames.size();
  }
  routeBatchLocked(lock, &batch, mine, self);
  return batch.frames.size();
}

bool Session::receiveBatch(std::unique_lock<std::mutex>& lock, bool blocking, InboundBatch* batch,
                           bool* drained) {
  readPending_ = false;
  lock.unlock();
  batch->frames.clear();
  const ReadResult result = channel_.read(blocking, &batch->frames, &batch->error, drained);
  // A kHello can only be the first frame of the connection, so of its batch.
  if (result == ReadResult::kFrames && batch->frames.front().header.type == FrameType::kHello) {
    handleHello(batch->frames.front().header);
  }
  // The peer offered rings and this side takes them: the answer goes before anything else.
  if (channel_.answerDue()) {
    (void)write(RingChannel::answerFrame(), false);
    binder_host::log(binder_host::LogLevel::kDebug, "session %llu with pid %d: rings agreed",
                     static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid));
  }
  switch (result) {
    case ReadResult::kFrames:
      lastActivity_.store(monotonicMs(), std::memory_order_relaxed);
      break;
    case ReadResult::kWouldBlock:
      lock.lock();
      return false;
    case ReadResult::kClosed: {
      // An orderly close matters only when something of the peer was still in use here.
      lock.lock();
      const bool inUse = !imports_.empty() || pendingCalls_ > 0;
      lock.unlock();
      end(inUse ? batch->error : EndNote{batch->error.reason, {}});
      lock.lock();
      return false;
    }
    case ReadResult::kError:
    case ReadResult::kMalformed:
      end(batch->error);
      lock.lock();
      return false;
  }
  batch->incoming.clear();
  if (batch->objects.size() < batch->frames.size()) batch->objects.resize(batch->frames.size());
  for (size_t i = 0; i < batch->frames.size(); ++i) batch->objects[i].clear();
  batch->releasedBefore = batch->leftovers.binders.size();
  return true;
}

bool Session::checkBatchLocked(InboundBatch* batch) {
  // A lane's objects live in its primary's tables (its mutex taken after this one's).
  Session& t = tables();
  std::unique_lock<std::mutex> tablesLock;
  if (&t != this) tablesLock = std::unique_lock<std::mutex>(t.mutex_);
  for (size_t i = 0; i < batch->frames.size(); ++i) {
    Frame& frame = batch->frames[i];
    const FrameCheck check = checkFrameLocked(frame, t, batch);
    if (check == FrameCheck::kRefused) break;
    if (check == FrameCheck::kHandled) continue;
    if (!takeFrameLocked(frame, t, &batch->objects[i], batch)) break;
  }
  if (tablesLock.owns_lock()) tablesLock.unlock();
  return !batch->bad && primary_ == nullptr &&
         batch->leftovers.binders.size() > batch->releasedBefore && batch->incoming.empty() &&
         !servesRoot_ && imports_.empty() && exports_.empty() && pendingCalls_ == 0;
}

Session::FrameCheck Session::checkFrameLocked(Frame& frame, Session& t, InboundBatch* batch) {
  switch (frame.header.type) {
    case FrameType::kRelease:
      return handleReleaseLocked(frame.header, batch);
    case FrameType::kReply:
      return handleReplyLocked(frame.header, batch);
    case FrameType::kOnewayDone:
      return handleOnewayDoneLocked(frame.header, batch);
    case FrameType::kTransaction:
      return handleTransactionLocked(frame.header, t, batch);
    case FrameType::kFdBatch:
      return batch->refuse({EndReason::kUnexpectedFdBatch, "unexpected descriptor batch"});
    case FrameType::kRing:  // the channel's own; never delivered
      return batch->refuse({EndReason::kUnexpectedRingMessage, "unexpected ring message"});
    case FrameType::kLane:
      return handleLaneLocked(frame, batch);
    case FrameType::kHello:  // taken as it was read (handleHello)
      return FrameCheck::kHandled;
  }
  return FrameCheck::kDeliver;
}

Session::FrameCheck Session::handleReleaseLocked(const FrameHeader& header, InboundBatch* batch) {
  if (primary_ != nullptr) {
    return batch->refuse({EndReason::kReleaseOnLane, "release on an extra connection"});
  }
  if (!exports_.release(header.target, header.arg, &batch->leftovers.binders)) {
    return batch->refuse({EndReason::kReleaseNotHeld, "release of references not held (object " +
                                                          std::to_string(header.target) + ")"});
  }
  return FrameCheck::kHandled;
}

Session::FrameCheck Session::handleReplyLocked(const FrameHeader& header, InboundBatch* batch) {
  Waiter::Call* call = nullptr;
  for (Waiter* waiter : waiters_) {
    for (Waiter::Call& candidate : waiter->calls) {
      if (candidate.id == header.arg && !candidate.answered) call = &candidate;
    }
  }
  if (call == nullptr) {
    // Also a second reply to the same call.
    return batch->refuse({EndReason::kReplyToNoCall, "reply to no call"});
  }
  call->answered = true;
  return FrameCheck::kDeliver;
}

Session::FrameCheck Session::handleOnewayDoneLocked(const FrameHeader& header,
                                                    InboundBatch* batch) {
  if (primary_ != nullptr) {
    return batch->refuse({EndReason::kOnewayReportOnLane, "one-way report on an extra connection"});
  }
  if (!flow_.reported(header.arg)) {
    return batch->refuse(
        {EndReason::kOnewayReportUnsent, "report of one-way calls that were never sent"});
  }
  return FrameCheck::kHandled;
}

Session::FrameCheck Session::handleTransactionLocked(const FrameHeader& header, Session& t,
                                                     InboundBatch* batch) {
  if (t.exports_.find(header.target) == nullptr) {
    return batch->refuse({EndReason::kCallToUnknownObject,
                          "call to unknown object " + std::to_string(header.target)});
  }
  if ((header.flags & FLAG_ONEWAY) != 0 && primary_ != nullptr) {
    return batch->refuse({EndReason::kOnewayOnLane, "one-way call on an extra connection"});
  }
  if ((header.flags & FLAG_ONEWAY) != 0) {
    // A peer keeping to the flow control never has more than this outstanding here.
    if (!flow_.received(frameLength(header))) {
      return batch->refuse({EndReason::kOnewayWindowExceeded,
                            "more one-way calls outstanding than the peer may send"});
    }
    if (!onewayWithinPeerBound(frameLength(header))) {
      return batch->refuse({EndReason::kPeerOnewayBound,
                            "more one-way calls outstanding over all the peer process's sessions "
                            "than it may send (" +
                                std::to_string(kPeerOnewayBytes) + " bytes)"});
    }
  } else if (!mayQueueTwoWayLocked(++batch->twoWayRead, &batch->error)) {
    batch->bad = true;
    return FrameCheck::kRefused;
  } else if (!callWithinPeerBound(callCost(header))) {
    return batch->refuse(
        {EndReason::kPeerCallsBound,
         "more two-way calls wait to be answered over all the peer process's "
         "sessions than it may send (" +
             std::to_string(kPeerCallsFactor * transportLimits().maxUnansweredBytes) + " bytes)"});
  }
  return FrameCheck::kDeliver;
}

void Session::handleHello(const FrameHeader& header) {
  const uint64_t features = header.arg & kFeaturesSpoken;
  peerFeatures_.store(features, std::memory_order_release);
  // The serving side says what it speaks only to a peer that asked, before anything else it sends
  // (it has sent nothing yet: it only answers).
  if (servesRoot_) (void)write(helloFrame(), false);
  // The connecting side offers shared-memory rings; the serving side only answers. (A lane's
  // opener offers them as it opens it.)
  if (primary_ == nullptr && !servesRoot_ && (features & kFeatureRings) != 0 && ringWanted()) {
    (void)write(RingChannel::offerFrame(), false);
  }
}

Session::FrameCheck Session::handleLaneLocked(Frame& frame, InboundBatch* batch) {
  if (primary_ != nullptr) {
    return batch->refuse(
        {EndReason::kLaneOfferOnLane, "connection offered on an extra connection"});
  }
  if (lanes_.size() + 1 >= kMaxConnections) {
    return batch->refuse(
        {EndReason::kTooManyLanes, "more connections offered than a session may have"});
  }
  if (!isStreamSocket(frame.fds[0].get())) {
    return batch->refuse(
        {EndReason::kLaneNotStreamSocket, "connection offered without a stream socket"});
  }
  if (!madeByPeer(frame.fds[0].get(), peer_)) {
    // A lane is a fresh connection whose other end the peer keeps: not its own end of a
    // connection to us (we would hold both ends, and it would never end).
    return batch->refuse({EndReason::kLaneNotFromPeer,
                          "connection offered that is not a new connection of the peer's"});
  }
  batch->newLanes.push_back(addLaneLocked(frame.fds[0].release()));
  return FrameCheck::kHandled;
}

bool Session::takeFrameLocked(Frame& frame, Session& t, std::vector<ParcelObject>* objects,
                              InboundBatch* batch) {
  const FrameHeader& header = frame.header;
  auto item = std::make_unique<Incoming>();
  item->header = header;
  if (header.type == FrameType::kTransaction) {
    item->target = t.exports_.find(header.target);
    item->target->incStrong();
    if ((header.flags & FLAG_ONEWAY) == 0) {
      bounds_.callRead(callCost(header));
    }
    if (trace::active()) item->received = trace::now();
  }
  if (!t.translateIncomingLocked(frame, objects, &batch->error)) {
    batch->leftovers.items.push_back(std::move(item));
    batch->bad = true;
    return false;
  }
  batch->anyObjects = batch->anyObjects || !objects->empty();
  batch->incoming.push_back(std::move(item));
  return true;
}

void Session::buildParcels(std::unique_lock<std::mutex>& lock, InboundBatch* batch) {
  // A bad object table ends the session. Without objects nothing can be released on failure, so
  // that needs no unlocking.
  if (batch->anyObjects) lock.unlock();
  size_t next = 0;
  for (size_t i = 0; i < batch->frames.size(); ++i) {
    const FrameType type = batch->frames[i].header.type;
    if (type == FrameType::kRelease || type == FrameType::kOnewayDone || type == FrameType::kLane ||
        type == FrameType::kHello) {
      continue;
    }
    Incoming& item = *batch->incoming[next++];
    if (item.header.type == FrameType::kReply &&
        static_cast<binder_status_t>(item.header.code) != STATUS_OK) {
      releaseObjects(&batch->objects[i], &batch->leftovers.binders);
      continue;
    }
    binder_status_t status =
        parcelAdopt(&item.parcel, std::move(batch->frames[i].data), std::move(batch->objects[i]));
    if (status != STATUS_OK && !batch->bad) {
      batch->bad = true;
      batch->error = {EndReason::kBadObjectTable, "bad object table"};
    }
  }
  if (batch->anyObjects) lock.lock();
}

void Session::closeAfterBatch(std::unique_lock<std::mutex>& lock, InboundBatch* batch) {
  for (auto& item : batch->incoming) batch->leftovers.items.push_back(std::move(item));
  batch->incoming.clear();
  lock.unlock();
  if (batch->bad) {
    end(batch->error);
  } else {
    closeIdle();
  }
  lock.lock();
}

void Session::routeBatchLocked(std::unique_lock<std::mutex>& lock, InboundBatch* batch,
                               std::unique_ptr<Incoming>* mine, Waiter* self) {
  Leftovers* leftovers = &batch->leftovers;
  // The reader role's scratch: a served call allocates no list to pass through.
  std::vector<std::unique_ptr<Incoming>>& runnable = readRunnable_;
  WakeList wakes;
  for (auto& item : batch->incoming) {
    if (isDead()) {
      leftovers->items.push_back(std::move(item));
      continue;
    }
    if (item->header.type == FrameType::kReply) {
      routeReplyLocked(&item, self, &wakes, leftovers);
      continue;
    }
    if (!item->isOneway() && item->header.targetThread != 0 &&
        routeNestedLocked(&item, self, &wakes)) {
      continue;
    }
    runnable.push_back(std::move(item));
  }
  batch->incoming.clear();
  if (runnable.empty() && wakes.empty() && batch->newLanes.empty()) return;
  lock.unlock();
  wakes.wake();
  for (const std::shared_ptr<Session>& lane : batch->newLanes) activateLane(lane);
  std::vector<std::unique_ptr<Incoming>>& pooled = readPooled_;
  if (!runnable.empty()) {
    std::shared_ptr<Session> keep = shared_from_this();
    for (auto& item : runnable) {
      if (item->isOneway() && queueBehindObject(&item, keep, leftovers)) continue;
      if (mine != nullptr && *mine == nullptr) {
        *mine = std::move(item);
        continue;
      }
      pooled.push_back(std::move(item));
    }
    runnable.clear();
  }
  lock.lock();
  queueForPoolLocked(&pooled, leftovers);
  pooled.clear();
}

void Session::routeReplyLocked(std::unique_ptr<Incoming>* item, Waiter* self, WakeList* wakes,
                               Leftovers* leftovers) {
  Waiter* owner = nullptr;
  for (Waiter* waiter : waiters_) {
    for (const Waiter::Call& call : waiter->calls) {
      if (call.id == (*item)->header.arg) owner = waiter;
    }
  }
  if (owner == nullptr) {
    leftovers->items.push_back(std::move(*item));
    return;
  }
  owner->replies.push_back(std::move(*item));
  if (owner != self) scheduleWakeLocked(owner, wakes);
}

bool Session::routeNestedLocked(std::unique_ptr<Incoming>* item, Waiter* self, WakeList* wakes) {
  Waiter* owner = nullptr;
  for (Waiter* waiter : waiters_) {
    if (waiter->token == (*item)->header.targetThread) owner = waiter;
  }
  if (owner == nullptr) return false;
  owner->nested.push_back(std::move(*item));
  if (owner != self) scheduleWakeLocked(owner, wakes);
  return true;
}

}  // namespace binder_host::internal
