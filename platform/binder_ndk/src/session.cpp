// Sessions: transactions, replies and references over one connection (see session.h), and the
// binder_host session functions.
#include "session.h"

#include <android/binder_process.h>
#include <binder_host/session.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "process.h"
#include "remote_binder.h"

namespace binder_host::internal {
namespace {

uint64_t newSessionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A process-unique token for the calling thread (never 0).
uint64_t threadToken() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t token = 0;
  if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// The served calls running on this thread, innermost first: a two-way call this thread makes over
// the same session while serving is a nested call, tagged for the peer thread that waits.
struct ServingScope {
  const Session* session;
  uint64_t peerThread;
  ServingScope* previous;
};
thread_local ServingScope* tlsServing = nullptr;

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

size_t countFds(const AParcel& parcel) {
  size_t count = 0;
  for (const ParcelObject& object : parcel.objects) {
    if (object.kind == ObjectKind::kFd) ++count;
  }
  return count;
}

// Whether a parcel fits in one frame.
bool fitsFrame(const AParcel& parcel) {
  return parcel.data.size() <= kMaxFrameData && parcel.data.size() % 4 == 0 &&
         countFds(parcel) <= kMaxFrameFds;
}

}  // namespace

struct Session::Incoming {
  FrameHeader header;
  std::unique_ptr<AParcel> parcel;  // transactions and replies with data
  AIBinder* target = nullptr;       // transactions: a strong reference to the served object
  uint64_t waiter = 0;              // replies: the token of the waiting thread
  ~Incoming() {
    if (target != nullptr) target->decStrong();
  }
  bool isOneway() const { return (header.flags & FLAG_ONEWAY) != 0; }
};

// A thread waiting in a two-way call on this session. Lives on that thread's stack, in its
// outermost call on the session; nested calls of the same thread reuse it. Under mutex_.
struct Session::Waiter {
  uint64_t token = 0;
  int depth = 0;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Incoming>> nested;                     // calls this thread must run
  std::unordered_map<uint64_t, std::unique_ptr<Incoming>> replies;  // by call id
};

struct Session::Leftovers {
  std::vector<AIBinder*> binders;  // strong references
  std::vector<std::unique_ptr<Incoming>> items;
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() { clear(); }
  void clear() {
    std::vector<AIBinder*> drop;
    drop.swap(binders);
    for (AIBinder* binder : drop) binder->decStrong();
    items.clear();
  }
};

namespace {

// One-way calls to one object run one at a time in the order received: the object's entry here
// exists while one runs, holding those that arrived meanwhile. Keyed by the served object, which
// each queued call keeps alive.
struct OnewayWork {
  std::shared_ptr<Session> session;
  std::unique_ptr<Session::Incoming> incoming;
};
struct OnewayQueues {
  std::mutex mutex;
  std::unordered_map<AIBinder*, std::deque<OnewayWork>> busy;
};
OnewayQueues& onewayQueues() {
  static OnewayQueues* queues = new OnewayQueues();
  return *queues;
}

}  // namespace

std::shared_ptr<Session> Session::create(int fd, AIBinder* root) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    std::fprintf(stderr, "binder_host: cannot read the peer's credentials: %s\n",
                 std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Session> session(
      new Session(fd, root, CallingIdentity{credentials.uid, credentials.pid}));
  Process::get().registerSession(session);
  session->armIfIdle();
  return session;
}

Session::Session(int fd, AIBinder* root, const CallingIdentity& peer)
    : id_(newSessionId()), peer_(peer), channel_(fd), servesRoot_(root != nullptr) {
  if (root != nullptr) {
    root->incStrong();
    exports_[kRootObjectId] = Export{root, 0, true};
    exportIds_[root] = kRootObjectId;
  }
}

Session::~Session() = default;

uint64_t Session::epollKey() const { return Process::kKeySession | id_; }

AIBinder* Session::remoteRoot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isDead()) return nullptr;
  return importLocked(kRootObjectId, false);
}

RemoteBinder* Session::importLocked(uint64_t id, bool countReference) {
  auto it = imports_.find(id);
  if (it != imports_.end() && it->second->tryIncStrong()) {
    if (countReference) ++it->second->acquired;
    return it->second;
  }
  // None, or one whose last reference is going: it leaves the table when its release runs.
  auto* binder = new RemoteBinder(shared_from_this(), id);
  binder->acquired = countReference ? 1 : 0;
  imports_[id] = binder;
  return binder;
}

void Session::onRemoteBinderReleased(RemoteBinder* binder) {
  const uint64_t id = binder->remoteId();
  uint64_t count = 0;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second == binder) imports_.erase(it);
    count = binder->acquired;
    binder->acquired = 0;
    if (isDead()) return;
    idle = !servesRoot_ && imports_.empty() && exports_.empty() && pendingCalls_.empty();
  }
  if (idle) {
    // Nothing is held either way any more: close instead of giving the references back.
    end(nullptr);
    return;
  }
  if (count > 0) {
    // Sent from the platform thread so that a decStrong never blocks on a full socket.
    std::shared_ptr<Session> self = shared_from_this();
    Process::get().defer([self, id, count] { self->sendRelease(id, count); });
  }
}

void Session::sendRelease(uint64_t id, uint64_t count) {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRelease;
  frame.header.target = id;
  frame.header.arg = count;
  write(frame);
}

void Session::translateOutgoingLocked(const AParcel& parcel, std::vector<WireObject>* wire,
                                      std::vector<int>* fds) {
  wire->reserve(parcel.objects.size());
  for (const ParcelObject& object : parcel.objects) {
    if (object.kind == ObjectKind::kFd) {
      wire->push_back({object.offset, WireKind::kWireFd, 0});
      fds->push_back(object.fd);
      continue;
    }
    RemoteBinder* remote = asRemote(object.binder);
    if (remote != nullptr && remote->session() == this) {
      wire->push_back({object.offset, WireKind::kWireReceiverBinder, remote->remoteId()});
      continue;
    }
    // A local object, or a remote one of another session that we serve onwards.
    uint64_t id;
    auto found = exportIds_.find(object.binder);
    if (found != exportIds_.end()) {
      id = found->second;
      ++exports_[id].peerRefs;
    } else {
      id = nextExportId_++;
      object.binder->incStrong();
      exports_[id] = Export{object.binder, 1, false};
      exportIds_[object.binder] = id;
    }
    wire->push_back({object.offset, WireKind::kWireSenderBinder, id});
  }
}

bool Session::checkObjectTable(const Frame& frame, std::string* error) {
  size_t end = 0;
  for (const WireObject& wire : frame.objects) {
    const size_t offset = wire.offset;
    if (offset % 4 != 0 || offset < end || offset + kObjectSlotSize > frame.data.size()) {
      *error = "bad object offset " + std::to_string(offset);
      return false;
    }
    uint32_t tag;
    std::memcpy(&tag, frame.data.data() + offset, sizeof(tag));
    if (tag != (wire.kind == WireKind::kWireFd ? kTagFd : kTagBinder)) {
      *error = "object slot at " + std::to_string(offset) + " does not carry its tag";
      return false;
    }
    end = offset + kObjectSlotSize;
  }
  return true;
}

bool Session::translateIncomingLocked(Frame& frame, std::vector<ParcelObject>* objects,
                                      std::string* error) {
  if (!checkObjectTable(frame, error)) return false;
  objects->reserve(frame.objects.size());
  size_t nextFd = 0;
  for (const WireObject& wire : frame.objects) {
    ParcelObject object;
    object.offset = wire.offset;
    switch (wire.kind) {
      case WireKind::kWireFd:
        object.kind = ObjectKind::kFd;
        object.fd = frame.fds[nextFd++].release();
        break;
      case WireKind::kWireSenderBinder:
        if (wire.id == 0) {
          *error = "binder with object id 0";
          return false;
        }
        object.kind = ObjectKind::kBinder;
        object.binder = importLocked(wire.id, true);
        break;
      case WireKind::kWireReceiverBinder: {
        auto it = exports_.find(wire.id);
        if (it == exports_.end()) {
          *error = "reference to unknown object " + std::to_string(wire.id);
          return false;
        }
        object.kind = ObjectKind::kBinder;
        object.binder = it->second.binder;
        object.binder->incStrong();
        break;
      }
    }
    objects->push_back(object);
  }
  return true;
}

bool Session::write(const OutgoingFrame& frame) {
  std::string error;
  bool written;
  Leftovers leftovers;  // dropped after the write lock
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (isDead()) return false;
    written = channel_.send(frame, &error, [&] { return waitForRoom(&leftovers); });
  }
  if (!written) end(("write failed: " + error).c_str());
  return written;
}

bool Session::waitForRoom(Leftovers* leftovers) {
  bool reading = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return false;
    if (!readerBusy_) {
      readerBusy_ = true;
      reading = true;
    }
  }
  // Without the role, look again now and then whether it has become free.
  pollfd events = {channel_.fd(), static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
  int ready;
  do {
    ready = poll(&events, 1, reading ? -1 : 10);
  } while (ready < 0 && errno == EINTR);
  if (reading) {
    if (ready > 0 && (events.revents & POLLOUT) == 0) readAndRoute(false, nullptr, leftovers);
    std::lock_guard<std::mutex> lock(mutex_);
    readerBusy_ = false;
    handOffRoleLocked();
  }
  return !isDead();
}

binder_status_t Session::transact(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                                  AParcel* out, binder_flags_t flags) {
  if (isDead()) return STATUS_DEAD_OBJECT;
  if (!fitsFrame(in)) return STATUS_FAILED_TRANSACTION;
  const bool oneway = (flags & FLAG_ONEWAY) != 0;
  const uint64_t token = threadToken();

  OutgoingFrame frame;
  frame.header.type = FrameType::kTransaction;
  frame.header.code = code;
  frame.header.flags = flags;
  frame.header.target = remoteId;
  std::vector<WireObject> wire;
  std::vector<int> fds;
  Waiter local;
  Waiter* waiter = nullptr;
  uint64_t callId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return STATUS_DEAD_OBJECT;
    translateOutgoingLocked(in, &wire, &fds);
    if (!oneway) {
      auto it = waiters_.find(token);
      if (it != waiters_.end()) {
        waiter = it->second;
      } else {
        waiter = &local;
        local.token = token;
        waiters_[token] = waiter;
      }
      ++waiter->depth;
      callId = nextCallId_++;
      pendingCalls_[callId] = token;
      frame.header.arg = callId;
      frame.header.senderThread = token;
      if (tlsServing != nullptr && tlsServing->session == this) {
        frame.header.targetThread = tlsServing->peerThread;
      }
    }
  }
  frame.header.dataSize = static_cast<uint32_t>(in.data.size());
  frame.header.objectCount = static_cast<uint32_t>(wire.size());
  frame.header.fdCount = static_cast<uint32_t>(fds.size());
  frame.data = in.data.data();
  frame.objects = wire.data();
  frame.fds = fds.data();
  const bool written = write(frame);
  if (oneway) return written ? STATUS_OK : STATUS_DEAD_OBJECT;

  std::unique_ptr<Incoming> reply;
  std::deque<std::unique_ptr<Incoming>> dropped;  // released after the lock
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Nested calls first: a peer waiting in one must get its answer even if our reply is here.
    if (!waiter->nested.empty() && !isDead()) {
      std::unique_ptr<Incoming> call = std::move(waiter->nested.front());
      waiter->nested.pop_front();
      lock.unlock();
      serve(std::move(call));
      lock.lock();
      continue;
    }
    auto found = waiter->replies.find(callId);
    if (found != waiter->replies.end()) {
      reply = std::move(found->second);
      waiter->replies.erase(found);
      break;
    }
    if (isDead()) break;
    if (!readerBusy_) {
      // Read for ourselves until something of ours arrives, handing on everything else.
      readerBusy_ = true;
      Leftovers leftovers;
      for (;;) {
        lock.unlock();
        readAndRoute(true, nullptr, &leftovers);
        lock.lock();
        if (isDead() || !waiter->nested.empty() || waiter->replies.count(callId) != 0) break;
      }
      readerBusy_ = false;
      handOffRoleLocked();
      lock.unlock();
      leftovers.clear();
      lock.lock();
      continue;
    }
    ++roleWanted_;
    waiter->cv.wait(lock);
    --roleWanted_;
  }
  pendingCalls_.erase(callId);
  if (--waiter->depth == 0) {
    waiters_.erase(token);
    for (auto& call : waiter->nested) dropped.push_back(std::move(call));
    waiter->nested.clear();
    for (auto& entry : waiter->replies) dropped.push_back(std::move(entry.second));
    waiter->replies.clear();
  }
  lock.unlock();
  dropped.clear();

  if (reply == nullptr) return STATUS_DEAD_OBJECT;
  const auto status = static_cast<binder_status_t>(reply->header.code);
  if (status == STATUS_OK && out != nullptr && reply->parcel != nullptr) {
    std::swap(out->data, reply->parcel->data);
    std::swap(out->objects, reply->parcel->objects);
    out->position = 0;
  }
  return status;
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return;
    translateOutgoingLocked(*reply, &wire, &fds);
    frame.header.dataSize = static_cast<uint32_t>(reply->data.size());
    frame.header.objectCount = static_cast<uint32_t>(wire.size());
    frame.header.fdCount = static_cast<uint32_t>(fds.size());
    frame.data = reply->data.data();
    frame.objects = wire.data();
    frame.fds = fds.data();
  }
  write(frame);
}

void Session::readAndRoute(bool blocking, std::unique_ptr<Incoming>* mine, Leftovers* leftovers) {
  std::vector<Frame> frames;
  std::string error;
  switch (channel_.read(blocking, &frames, &error)) {
    case ReadResult::kFrames:
      break;
    case ReadResult::kWouldBlock:
      return;
    case ReadResult::kClosed: {
      // An orderly close matters only when something of the peer was still in use here.
      bool inUse;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse = !imports_.empty() || !pendingCalls_.empty();
      }
      end(inUse ? error.c_str() : nullptr);
      return;
    }
    case ReadResult::kError:
    case ReadResult::kMalformed:
      end(error.c_str());
      return;
  }

  // Translate in stream order under the lock; references taken here are released outside it.
  std::vector<std::unique_ptr<Incoming>> incoming;
  std::vector<std::vector<ParcelObject>> objects(frames.size());
  std::vector<AIBinder*>& released = leftovers->binders;
  size_t releasedBefore = released.size();
  bool bad = false;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return;
    for (size_t i = 0; i < frames.size() && !bad; ++i) {
      Frame& frame = frames[i];
      const FrameHeader& header = frame.header;
      auto item = std::make_unique<Incoming>();
      item->header = header;
      switch (header.type) {
        case FrameType::kRelease: {
          auto it = exports_.find(header.target);
          if (it == exports_.end() || it->second.peerRefs < header.arg) {
            error = "release of references not held (object " + std::to_string(header.target) + ")";
            bad = true;
            break;
          }
          it->second.peerRefs -= header.arg;
          if (it->second.peerRefs == 0 && !it->second.pinned) {
            released.push_back(it->second.binder);
            exportIds_.erase(it->second.binder);
            exports_.erase(it);
          }
          continue;
        }
        case FrameType::kReply: {
          auto it = pendingCalls_.find(header.arg);
          if (it == pendingCalls_.end()) {
            error = "reply to no call";
            bad = true;
            break;
          }
          item->waiter = it->second;
          // A second reply to the same call finds no call any more.
          pendingCalls_.erase(it);
          break;
        }
        case FrameType::kTransaction: {
          auto it = exports_.find(header.target);
          if (it == exports_.end()) {
            error = "call to unknown object " + std::to_string(header.target);
            bad = true;
            break;
          }
          item->target = it->second.binder;
          item->target->incStrong();
          break;
        }
        case FrameType::kFdBatch:
          error = "unexpected descriptor batch";
          bad = true;
          break;
      }
      if (bad) break;
      if (!translateIncomingLocked(frame, &objects[i], &error)) {
        bad = true;
        break;
      }
      incoming.push_back(std::move(item));
    }
    idle = !bad && released.size() > releasedBefore && incoming.empty() && !servesRoot_ &&
           imports_.empty() && exports_.empty() && pendingCalls_.empty();
  }
  if (bad) {
    for (auto& list : objects) releaseObjects(&list, &leftovers->binders);
    for (auto& item : incoming) leftovers->items.push_back(std::move(item));
    end(error.c_str());
    return;
  }

  // Build the parcels; a bad object table ends the session.
  size_t next = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].header.type == FrameType::kRelease) continue;
    Incoming& item = *incoming[next++];
    if (item.header.type == FrameType::kReply &&
        static_cast<binder_status_t>(item.header.code) != STATUS_OK) {
      releaseObjects(&objects[i], &leftovers->binders);
      continue;
    }
    item.parcel = std::make_unique<AParcel>();
    binder_status_t status =
        parcelAdopt(item.parcel.get(), std::move(frames[i].data), std::move(objects[i]));
    if (status != STATUS_OK && !bad) {
      bad = true;
      error = "bad object table";
    }
  }
  if (bad) {
    for (auto& item : incoming) leftovers->items.push_back(std::move(item));
    end(error.c_str());
    return;
  }
  if (idle) {
    end(nullptr);
    return;
  }

  // Hand each item to whoever runs it.
  std::vector<std::unique_ptr<Incoming>> runnable;
  std::vector<std::unique_ptr<Incoming>>& dropped = leftovers->items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : incoming) {
      if (isDead()) {
        dropped.push_back(std::move(item));
        continue;
      }
      if (item->header.type == FrameType::kReply) {
        auto it = waiters_.find(item->waiter);
        if (it == waiters_.end()) {
          dropped.push_back(std::move(item));
          continue;
        }
        it->second->replies[item->header.arg] = std::move(item);
        it->second->cv.notify_all();
        continue;
      }
      if (!item->isOneway() && item->header.targetThread != 0) {
        auto it = waiters_.find(item->header.targetThread);
        if (it != waiters_.end()) {
          it->second->nested.push_back(std::move(item));
          it->second->cv.notify_all();
          continue;
        }
      }
      runnable.push_back(std::move(item));
    }
  }
  std::shared_ptr<Session> self = shared_from_this();
  for (auto& item : runnable) {
    if (item->isOneway()) {
      OnewayQueues& queues = onewayQueues();
      std::lock_guard<std::mutex> lock(queues.mutex);
      auto it = queues.busy.find(item->target);
      if (it != queues.busy.end()) {
        it->second.push_back({self, std::move(item)});
        continue;
      }
      queues.busy[item->target];
    }
    if (mine != nullptr && *mine == nullptr) {
      *mine = std::move(item);
      continue;
    }
    auto holder = std::make_shared<std::unique_ptr<Incoming>>(std::move(item));
    Process::get().post([self, holder] { self->serve(std::move(*holder)); });
  }
}

void Session::handOffRoleLocked() {
  roleFree_.notify_all();
  if (isDead()) return;
  if (roleWanted_ > 0) {
    for (auto& entry : waiters_) entry.second->cv.notify_all();
  }
  if (!armed_ && Process::get().poolActive()) {
    Process::get().armSocket(channel_.fd(), epollKey(), !registered_);
    armed_ = true;
    registered_ = true;
  }
}

void Session::armIfIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!readerBusy_) handOffRoleLocked();
}

void Session::onReadable() {
  std::shared_ptr<Session> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    if (isDead() || readerBusy_) return;
    readerBusy_ = true;
  }
  std::unique_ptr<Incoming> mine;
  Leftovers leftovers;
  readAndRoute(false, &mine, &leftovers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readerBusy_ = false;
    handOffRoleLocked();
  }
  leftovers.clear();
  if (mine != nullptr) {
    Process::get().aboutToServe();
    serve(std::move(mine));
  }
}

void Session::serve(std::unique_ptr<Incoming> incoming) {
  std::shared_ptr<Session> session = shared_from_this();
  for (;;) {
    const bool oneway = incoming->isOneway();
    AParcel reply;
    binder_status_t status;
    {
      ScopedCallingIdentity identity(session->peer_);
      ServingScope scope{session.get(), incoming->header.senderThread, tlsServing};
      tlsServing = &scope;
      status = incoming->target->transact(incoming->header.code, *incoming->parcel,
                                          oneway ? nullptr : &reply, incoming->header.flags);
      tlsServing = scope.previous;
    }
    if (!oneway) {
      session->sendReply(incoming->header.arg, status, status == STATUS_OK ? &reply : nullptr);
      return;
    }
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
        }
      }
    }
    incoming.reset();
    if (next.incoming == nullptr) return;
    session = std::move(next.session);
    incoming = std::move(next.incoming);
  }
}

void Session::end(const char* reason) {
  std::shared_ptr<Session> self = shared_from_this();
  std::vector<AIBinder*> remotes;
  std::vector<AIBinder*> exported;
  bool inEpoll;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isDead()) return;
    dead_.store(true, std::memory_order_release);
    for (auto& entry : imports_) {
      if (entry.second->tryIncStrong()) remotes.push_back(entry.second);
    }
    for (auto& entry : exports_) exported.push_back(entry.second.binder);
    exports_.clear();
    exportIds_.clear();
    for (auto& entry : waiters_) entry.second->cv.notify_all();
    inEpoll = registered_;
  }
  channel_.shutdown();
  Process::get().unregisterSession(this, inEpoll);
  if (reason != nullptr) {
    std::fprintf(stderr, "binder_host: session %llu with pid %d (uid %u) ended: %s\n",
                 static_cast<unsigned long long>(id_), static_cast<int>(peer_.pid),
                 static_cast<unsigned>(peer_.uid), reason);
  }
  Process::get().defer([self, remotes, exported] {
    for (AIBinder* remote : remotes) remote->sendDeathNotifications();
    for (AIBinder* remote : remotes) remote->decStrong();
    for (AIBinder* binder : exported) binder->decStrong();
    // Close the socket once no reader can touch it (writers check for the end under their lock).
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->roleFree_.wait(lock, [&] { return !self->readerBusy_; });
    }
    std::lock_guard<std::mutex> lock(self->writeMutex_);
    self->channel_.close();
  });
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
    std::fprintf(stderr, "binder_host: socketpair: %s\n", std::strerror(errno));
    return nullptr;
  }
  // The serving end is read by the pool.
  ABinderProcess_startThreadPool();
  std::shared_ptr<Session> server = Session::create(fds[0], root);
  std::shared_ptr<Session> client = Session::create(fds[1], nullptr);
  if (server == nullptr || client == nullptr) {
    if (server != nullptr) server->end(nullptr);
    if (client != nullptr) client->end(nullptr);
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

// The root a listener serves, held while it listens.
struct ServedRoot {
  explicit ServedRoot(AIBinder* b) : binder(b) { binder->incStrong(); }
  ~ServedRoot() { binder->decStrong(); }
  ServedRoot(const ServedRoot&) = delete;
  ServedRoot& operator=(const ServedRoot&) = delete;
  AIBinder* binder;
};

}  // namespace

uint64_t listenOnPath(const char* path, AIBinder* root) {
  sockaddr_un address{};
  if (path == nullptr || root == nullptr || std::strlen(path) >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "binder_host: listenOnPath: %s\n",
                 root == nullptr ? "the root is null" : "the path does not fit a socket address");
    return 0;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  internal::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "binder_host: listenOnPath(\"%s\"): %s\n", path, std::strerror(errno));
    return 0;
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "binder_host: listenOnPath(\"%s\"): %s\n", path, std::strerror(errno));
    unlink(path);
    return 0;
  }
  auto served = std::make_shared<ServedRoot>(root);
  const uint64_t listener = Process::get().addListener(
      fd.release(), [served](int accepted) { Session::create(accepted, served->binder); });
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
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return nullptr;
  }
  return connectSocket(fd);
}

bool endSessionOf(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  if (binder == nullptr) return false;
  binder->session()->end("ended by its owner");
  return true;
}

size_t liveSessionCount() { return Process::get().liveSessionCount(); }

}  // namespace binder_host
