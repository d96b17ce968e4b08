// The outbound side of a session (session.h): a call of ours as a sequence of steps (build the
// frame, take the one-way allowance and register the call, send it, give back what an unsent
// call took, wait for the reply while serving the calls nested in it, apply the callback
// deadline, end the call), and the replies and releases we send.
//
// Locks, in the order transactHere takes them: mutex_ (and, on a lane, its primary's after it)
// while the call is registered; none while it is written; mutex_ while it waits, let go of
// around serving a nested call, reading the socket, sleeping and ending the session; none once
// the call is over.
#include <android/binder_status.h>
#include <binder_host/log.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/busy_poll.h"
#include "base/end_reason.h"
#include "base/settings.h"
#include "process/process.h"
#include "session/dispatch.h"
#include "session/reader_role.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/wire_objects.h"
#include "trace/trace.h"

namespace binder_host::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A process-unique token for the calling thread (never 0).
uint64_t threadToken() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t token = 0;
  if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// A pool thread counted as held by a peer process while it waits for one of its objects
// (Process::holdForClient), given back when the call is over.
class ClientHold {
 public:
  explicit ClientHold(pid_t peer) : peer_(peer) {}
  ~ClientHold() {
    if (held_) Process::get().releaseForClient(peer_);
  }
  ClientHold(const ClientHold&) = delete;
  ClientHold& operator=(const ClientHold&) = delete;
  [[nodiscard]] bool take() { return Process::get().holdForClient(peer_, &held_); }

 private:
  const pid_t peer_;
  bool held_ = false;
};

// What is left of the time until `deadline`, at least 0 and in whole milliseconds rounded up (so
// that a wait for it does not wake just before it).
int64_t millisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// Whether this thread may run one more served call on its stack.
bool mayNestDeeper() {
  return tlsServing == nullptr ||
         PeerBounds::mayNest(tlsServing->depth, setting(Setting::kMaxNesting));
}

}  // namespace

// One call of ours on this connection, from step to step of transactHere.
struct Session::OutboundCall {
  OutboundCall(const AParcel& parcel, binder_flags_t flags)
      : in(parcel),
        oneway((flags & FLAG_ONEWAY) != 0),
        onewayBytes(oneway ? FlowControl::cost(parcel.data.size(), parcel.objects.size()) : 0) {}

  const AParcel& in;
  const bool oneway;
  const size_t onewayBytes;  // what a one-way call takes of the peer's allowance
  OutgoingFrame frame;
  std::vector<WireObject> wire;
  std::vector<int> fds;
  uint64_t id = 0;
  Waiter* waiter = nullptr;
  std::unique_ptr<Waiter> owned;  // the waiter, when this is the thread's outermost call here
  // When a call into an object of a peer that connected to us must be answered, else max().
  Clock::time_point deadline = Clock::time_point::max();
  binder_status_t written = STATUS_OK;
  std::unique_ptr<Incoming> reply;
  bool timedOut = false;
};

std::unique_ptr<Session::Waiter>& Session::spareWaiter() {
  thread_local std::unique_ptr<Waiter> spare;
  return spare;
}

binder_status_t Session::transact(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                                  AParcel* out, binder_flags_t flags, uint64_t* callIdOut) {
  if ((flags & FLAG_ONEWAY) == 0 && primary_ == nullptr) {
    bool carriesBinders = false;
    for (const ParcelObject& object : in.objects) {
      if (object.kind != ObjectKind::kFd) carriesBinders = true;
    }
    const std::shared_ptr<Session> connection = claimConnection(carriesBinders);
    const binder_status_t status =
        connection->transactHere(remoteId, code, in, out, flags, callIdOut);
    connection->claims_.fetch_sub(1, std::memory_order_relaxed);
    return status;
  }
  return transactHere(remoteId, code, in, out, flags, callIdOut);
}

binder_status_t Session::transactHere(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                                      AParcel* out, binder_flags_t flags, uint64_t* callIdOut) {
  if (isDead()) return STATUS_DEAD_OBJECT;
  if (!fitsFrame(in)) return STATUS_FAILED_TRANSACTION;
  // A pool thread waiting for a connected peer's object is held by that peer: past its share of
  // the pool, its further callbacks are refused (however late or never it answers the others).
  ClientHold hold(peer_.pid);
  if ((flags & FLAG_ONEWAY) == 0 && tables().servesRoot_ &&
      setting(Setting::kCallbackTimeoutMs) > 0 && !hold.take()) {
    binder_host::log(binder_host::LogLevel::kWarn,
                     "call into an object of pid %d refused: that process's objects already hold "
                     "half of the pool's threads",
                     static_cast<int>(peer_.pid));
    return STATUS_FAILED_TRANSACTION;
  }
  OutboundCall call(in, flags);
  call.frame.header.type = FrameType::kTransaction;
  call.frame.header.code = code;
  call.frame.header.flags = flags;
  call.frame.header.target = remoteId;
  const binder_status_t begun = beginCall(&call, callIdOut);
  if (begun != STATUS_OK) return begun;
  sendCall(&call);
  if (call.oneway) return call.written;

  awaitReply(&call);
  if (call.written != STATUS_OK) return call.written;
  if (call.reply == nullptr) return call.timedOut ? STATUS_TIMED_OUT : STATUS_DEAD_OBJECT;
  const auto status = static_cast<binder_status_t>(call.reply->header.code);
  if (status == STATUS_OK && out != nullptr) {
    std::swap(out->data, call.reply->parcel.data);
    std::swap(out->objects, call.reply->parcel.objects);
    out->position = 0;
  }
  return status;
}

binder_status_t Session::beginCall(OutboundCall* call, uint64_t* callIdOut) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (isDead()) return STATUS_DEAD_OBJECT;
  if (call->oneway && !flow_.tryTake(call->onewayBytes)) {
    lock.unlock();
    if (!reserveOneway(call->onewayBytes)) return STATUS_FAILED_TRANSACTION;
    lock.lock();
    if (isDead()) return STATUS_DEAD_OBJECT;
  }
  translateOutgoingShared(call->in, &call->wire, &call->fds);
  // One-way calls carry an id too: receivers do not route by it, traces name the call by it.
  call->id = trace::newCallId();
  call->frame.header.arg = call->id;
  if (callIdOut != nullptr) *callIdOut = call->id;
  if (!call->oneway) registerCallLocked(call);
  return STATUS_OK;
}

void Session::registerCallLocked(OutboundCall* call) {
  const uint64_t token = threadToken();
  for (Waiter* existing : waiters_) {
    if (existing->token == token) call->waiter = existing;
  }
  if (call->waiter == nullptr) {
    call->owned = std::move(spareWaiter());
    if (call->owned == nullptr) call->owned = std::make_unique<Waiter>();
    call->waiter = call->owned.get();
    call->waiter->token = token;
    waiters_.push_back(call->waiter);
  }
  Waiter* waiter = call->waiter;
  ++waiter->depth;
  // A call into an object of a peer that connected to us (a client's listener) has a
  // deadline; a call into a service we connected to has none, as on a device.
  const uint32_t timeoutMs = static_cast<uint32_t>(setting(Setting::kCallbackTimeoutMs));
  call->deadline = tables().servesRoot_ && timeoutMs > 0
                       ? Clock::now() + std::chrono::milliseconds(timeoutMs)
                       : Clock::time_point::max();
  waiter->calls.push_back({call->id, false, call->deadline, false});
  ++pendingCalls_;
  if (primary_ != nullptr) {
    std::lock_guard<std::mutex> tablesLock(primary_->mutex_);
    primary_->laneCallLocked(1, nullptr);
  }
  call->frame.header.senderThread = token;
  if (tlsServing != nullptr && tlsServing->session == this) {
    call->frame.header.targetThread = tlsServing->peerThread;
  }
}

void Session::sendCall(OutboundCall* call) {
  OutgoingFrame& frame = call->frame;
  frame.header.dataSize = static_cast<uint32_t>(call->in.data.size());
  frame.header.objectCount = static_cast<uint32_t>(call->wire.size());
  frame.header.fdCount = static_cast<uint32_t>(call->fds.size());
  frame.data = call->in.data.data();
  frame.objects = call->wire.data();
  frame.fds = call->fds.data();
  call->written = write(frame, call->oneway);
  if (call->written == STATUS_FAILED_TRANSACTION && (!call->wire.empty() || call->oneway)) {
    giveBackUnsent(*call);
  }
}

void Session::giveBackUnsent(const OutboundCall& call) {
  // Never sent: the peer will not give back the references counted for it, nor report it run.
  Leftovers unsent;
  std::lock_guard<std::mutex> lock(mutex_);
  unexportShared(call.wire, &unsent.binders);
  flow_.giveBack(call.onewayBytes);
}

void Session::awaitReply(OutboundCall* call) {
  WakeList wakes;
  Leftovers leftovers;
  // A pool thread held by a client's answer: the pool may start a spare meanwhile.
  const bool waitsOnClient = call->written == STATUS_OK && call->owned != nullptr &&
                             call->deadline != Clock::time_point::max();
  if (waitsOnClient) Process::get().clientWaitBegins();
  Waiter* waiter = call->waiter;
  std::unique_lock<std::mutex> lock(mutex_);
  while (call->written == STATUS_OK) {
    // Nested calls first: a peer waiting in one must get its answer even if our reply is here.
    if (!waiter->nested.empty() && !isDead()) {
      serveNestedLocked(lock, waiter, &wakes);
      continue;
    }
    if (takeReplyLocked(call)) break;
    if (isDead()) break;
    // The earliest deadline of this thread's calls here (an outer one may come first).
    Clock::time_point due = Clock::time_point::max();
    for (const Waiter::Call& outer : waiter->calls) due = std::min(due, outer.deadline);
    if (due != Clock::time_point::max() && Clock::now() >= due) {
      callbackDeadlinePassed(lock, waiter, due);
      continue;
    }
    if (waiter->roleGiven || !readerBusy_) {
      readForReplyLocked(lock, waiter, due, &wakes, &leftovers);
      continue;
    }
    waiter->wantsRole = true;
    sleepLocked(
        lock, waiter,
        due == Clock::time_point::max() ? -1 : std::max<int64_t>(millisecondsUntil(due), 1));
  }
  endCall(lock, call, &wakes, &leftovers);
  if (waitsOnClient) Process::get().clientWaitEnds();
}

void Session::serveNestedLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                                WakeList* wakes) {
  if (waiter->roleGiven) {
    waiter->roleGiven = false;
    releaseRoleLocked(wakes);
  }
  std::unique_ptr<Incoming> nested = std::move(waiter->nested.front());
  waiter->nested.erase(waiter->nested.begin());
  lock.unlock();
  wakes->wake();
  if (mayNestDeeper()) {
    serve(std::move(nested));
  } else {
    refuseNested(std::move(nested));
  }
  lock.lock();
}

bool Session::takeReplyLocked(OutboundCall* call) {
  std::vector<std::unique_ptr<Incoming>>& replies = call->waiter->replies;
  auto found = std::find_if(replies.begin(), replies.end(),
                            [&](const auto& item) { return item->header.arg == call->id; });
  if (found == replies.end()) return false;
  call->reply = std::move(*found);
  replies.erase(found);
  return true;
}

void Session::callbackDeadlinePassed(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                                     Clock::time_point due) {
  for (Waiter::Call& call : waiter->calls) call.timedOut = call.deadline <= due;
  lock.unlock();
  count(dispatchState().callbacksTimedOut);
  end({EndReason::kCallbackTimeout, "a call into an object of the peer was not answered within " +
                                        std::to_string(setting(Setting::kCallbackTimeoutMs)) +
                                        " ms"});
  lock.lock();
}

void Session::readForReplyLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                                 Clock::time_point due, WakeList* wakes, Leftovers* leftovers) {
  // Read for ourselves until something of ours arrives, handing on everything else.
  waiter->roleGiven = false;
  waiter->wantsRole = false;
  readerBusy_ = true;
  for (;;) {
    bool drained = false;
    if (BusyPoll::windowOpen(BusyPoll::Kind::kReply)) {
      // What is there already, without blocking; then poll the socket for a short while.
      readAndRoute(lock, false, nullptr, waiter, leftovers, &drained);
      if (isDead() || hasWorkLocked(waiter)) {
        if (!drained) readPending_ = true;
        break;
      }
      if (!drained) continue;
      lock.unlock();  // the reader role keeps the socket open
      const bool readable = channel_.pollReadable(BusyPoll::Kind::kReply);
      lock.lock();
      if (readable) continue;
    }
    const int64_t blockedAt = BusyPoll::now();
    if (due == Clock::time_point::max()) {
      readAndRoute(lock, true, nullptr, waiter, leftovers, &drained);
    } else if (!readBeforeLocked(lock, waiter, due, leftovers, &drained)) {
      break;
    }
    BusyPoll::blockedFor(BusyPoll::Kind::kReply, BusyPoll::now() - blockedAt);
    if (isDead() || hasWorkLocked(waiter)) {
      if (!drained) readPending_ = true;
      break;
    }
  }
  releaseRoleLocked(wakes);
  lock.unlock();
  wakes->wake();
  leftovers->clear();
  lock.lock();
}

bool Session::readBeforeLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                               Clock::time_point due, Leftovers* leftovers, bool* drained) {
  // Wait for bytes no longer than the deadline, then read what came without blocking.
  lock.unlock();
  // With a ring, the peer wakes us by the socket only once we have said we sleep; a record that
  // came meanwhile is read at once.
  int ready = 1;
  if (channel_.prepareToSleep()) {
    pollfd readable = {channel_.fd(), POLLIN, 0};
    ready =
        ::poll(&readable, 1, static_cast<int>(std::min<int64_t>(millisecondsUntil(due), INT_MAX)));
  }
  lock.lock();
  if (ready == 0 || (ready < 0 && Clock::now() >= due)) return false;
  if (ready > 0) {
    channel_.noteSocketReadable();  // a wake-up is read too, not left to poll again
    readAndRoute(lock, false, nullptr, waiter, leftovers, drained);
  }
  if (ready < 0) *drained = true;  // EINTR: nothing was read
  return true;
}

void Session::endCall(std::unique_lock<std::mutex>& lock, OutboundCall* call, WakeList* wakes,
                      Leftovers* leftovers) {
  Waiter* waiter = call->waiter;
  waiter->wantsRole = false;
  if (waiter->roleGiven) {
    waiter->roleGiven = false;
    releaseRoleLocked(wakes);
  }
  for (auto it = waiter->calls.begin(); it != waiter->calls.end(); ++it) {
    if (it->id == call->id) {
      call->timedOut = it->timedOut;
      waiter->calls.erase(it);
      break;
    }
  }
  --pendingCalls_;
  bool primaryIdle = false;
  if (primary_ != nullptr) {
    std::lock_guard<std::mutex> tablesLock(primary_->mutex_);
    primaryIdle = primary_->laneCallLocked(-1, &leftovers->binders);
  }
  std::vector<std::unique_ptr<Incoming>> dropped;  // released after the lock
  if (--waiter->depth == 0) {
    // Leave only once no wake for us is still to be stored.
    while (waiter->wakePending) sleepLocked(lock, waiter);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    for (auto& nested : waiter->nested) dropped.push_back(std::move(nested));
    waiter->nested.clear();
    for (auto& item : waiter->replies) dropped.push_back(std::move(item));
    waiter->replies.clear();
  }
  lock.unlock();
  wakes->wake();
  dropped.clear();
  leftovers->clear();
  if (primaryIdle) primary_->closeIdle();
  if (call->owned != nullptr) {
    call->owned->calls.clear();
    call->owned->word.store(0, std::memory_order_relaxed);
    spareWaiter() = std::move(call->owned);
  }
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

void Session::sendReply(uint64_t callId, binder_status_t status, AParcel* reply) {
  OutgoingFrame frame;
  frame.header.type = FrameType::kReply;
  frame.header.arg = callId;
  if (reply != nullptr && !fitsFrame(*reply)) {
    status = STATUS_FAILED_TRANSACTION;
    reply = nullptr;
  }
  frame.header.code = static_cast<uint32_t>(status);
  std::vector<WireObject> wire;
  std::vector<int> fds;
  if (reply != nullptr) {
    if (!reply->objects.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (isDead()) return;
      translateOutgoingShared(*reply, &wire, &fds);
    }
    frame.header.dataSize = static_cast<uint32_t>(reply->data.size());
    frame.header.objectCount = static_cast<uint32_t>(wire.size());
    frame.header.fdCount = static_cast<uint32_t>(fds.size());
    frame.data = reply->data.data();
    frame.objects = wire.data();
    frame.fds = fds.data();
  }
  if (write(frame, false) != STATUS_FAILED_TRANSACTION || reply == nullptr) return;
  // Its descriptors could not be kept while it waits to be sent: answer that instead.
  {
    Leftovers leftovers;
    std::lock_guard<std::mutex> lock(mutex_);
    unexportShared(wire, &leftovers.binders);
  }
  sendReply(callId, STATUS_FAILED_TRANSACTION, nullptr);
}

void Session::sendRelease(uint64_t id, uint64_t count) {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRelease;
  frame.header.target = id;
  frame.header.arg = count;
  (void)write(frame, false);
}

}  // namespace binder_host::internal
