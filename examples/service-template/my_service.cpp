/*
 * Serves clients over binder, keeping sessions, buffers and listeners in tables keyed by number
 * and tagged with the pid that made them. allocateBuffer, create and registerListener first pass
 * through enterCallerLocked, which gives the caller an owner record; calls that remove an entry
 * end in forgetIfIdleLocked, which drops the record with the last entry. A model can be loaded
 * only into a session that create has made, and run needs that model. Whatever leaves the tables
 * is moved into a local declared ahead of the lock, so descriptors are closed and death links
 * ended after the mutex is free. The watcher thread, woken through an eventfd, does the same for
 * processes that exit without cleaning up.
 */
#include "my_service.h"

#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace my_vendor {
namespace {

ndk::ScopedAStatus refuse(int32_t code, const std::string& message) {
  return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message.c_str());
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string systemError(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Gives a descriptor that polls readable once the process has exited, or -1 with errno set. Where
// the headers lack the system call number it fails with ENOSYS, so the caller has one failure path
// for both cases.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// The thread starts in the body, when every member it uses (mutex, tables, eventfd, death
// recipient) is already initialised. An initialiser for watcher_ would hold only as long as it
// stays the last member declared.
MyAiService::MyAiService()
    : deathRecipient_(AIBinder_DeathRecipient_new(&MyAiService::onListenerDied)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  AIBinder_DeathRecipient_setOnUnlinked(deathRecipient_.get(), &MyAiService::onListenerUnlinked);
  watcher_ = std::thread([this] { watchOwners(); });
}

MyAiService::~MyAiService() {
  {
    // The flag is set under the mutex and the eventfd written afterwards. The eventfd keeps its
    // count, so a watcher that is just about to poll still wakes, sees the flag and returns, and
    // join can finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  watcher_.join();
  // Deleting the recipient (a member) ends the remaining death links and frees their cookies.
}

// Poll with a zero timeout asks without waiting: 0 means the recorded process still runs and its
// record is good. Otherwise what it held goes to `dropped` and the caller is entered afresh.
// Callers must therefore look up table entries after this call, not before, since it can erase
// some.
ndk::ScopedAStatus MyAiService::enterCallerLocked(const char* call, pid_t* pid, Dropped* dropped) {
  *pid = AIBinder_getCallingPid();
  auto it = owners_.find(*pid);
  if (it != owners_.end()) {
    pollfd exited{it->second.get(), POLLIN, 0};
    if (it->second.get() < 0 || poll(&exited, 1, 0) == 0) return ndk::ScopedAStatus::ok();
    // A new process with the pid of one that has exited: the old one's state goes first.
    reclaimLocked(*pid, dropped);
  }
  // The service's own process is entered with an empty descriptor (-1). The negative value marks
  // it in the other methods too: the watcher skips it and callerOwnsLocked accepts it without
  // polling. It is tested ahead of the limit, so a local caller is not refused for the number of
  // clients.
  if (*pid == getpid()) {
    owners_.emplace(*pid, ndk::ScopedFileDescriptor());  // this process: never reclaimed
    return ndk::ScopedAStatus::ok();
  }
  // Only a process without a record gets this far: with 128 records a new remote process is
  // refused, while the known ones go on working.
  if (owners_.size() >= kMaxClients) {
    return refuse(kLimit, std::string(call) + ": the service serves " +
                              std::to_string(kMaxClients) + " client processes at most");
  }
  ndk::ScopedFileDescriptor pidfd(openPidfd(*pid));
  if (pidfd.get() < 0) return refuse(kSystem, systemError((std::string(call) + ": pidfd").c_str()));
  owners_.emplace(*pid, std::move(pidfd));
  // The watcher may be blocked in poll with a list that lacks the new pidfd. The write makes it
  // rebuild the list; without it, this process's exit would go unnoticed until something else woke
  // the watcher.
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  return ndk::ScopedAStatus::ok();
}

bool MyAiService::callerOwnsLocked(pid_t owner) const {
  if (owner != AIBinder_getCallingPid()) return false;
  auto it = owners_.find(owner);
  if (it == owners_.end()) return false;
  if (it->second.get() < 0) return true;  // this process
  // Exited, and its pid taken by the caller before the watcher reclaimed it: a stranger.
  pollfd exited{it->second.get(), POLLIN, 0};
  return poll(&exited, 1, 0) == 0;
}

// Call it after the entry has been erased from its table, or that entry still counts as held and
// the record stays. A pid without a record is no error: erase then does nothing.
void MyAiService::forgetIfIdleLocked(pid_t pid) {
  for (const auto& entry : sessions_) {
    if (entry.second.owner == pid) return;
  }
  for (const auto& entry : buffers_) {
    if (entry.second.owner == pid) return;
  }
  for (const auto& entry : listeners_) {
    if (entry.second.owner == pid) return;
  }
  owners_.erase(pid);  // closes its pidfd; the watcher looks owners up again before it acts
}

// A foreign handle and one that does not exist both give null, so a caller cannot tell them apart.
// The pointer is good only while the mutex is held, because another thread may release the session
// right after.
MyAiService::Session* MyAiService::sessionLocked(int64_t handle) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end() || !callerOwnsLocked(it->second.owner)) return nullptr;
  return &it->second;
}

// Each entry is moved to `dropped` before it is erased, so erasing closes nothing and the closing
// waits for the destructor of `dropped`. erase returns the next iterator, which is why the loops
// advance by hand only past entries of other owners.
void MyAiService::reclaimLocked(pid_t pid, Dropped* dropped) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.owner != pid) {
      ++it;
      continue;
    }
    dropped->sessions.push_back(std::move(it->second));
    it = sessions_.erase(it);
  }
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second.owner != pid) {
      ++it;
      continue;
    }
    dropped->buffers.push_back(std::move(it->second));
    it = buffers_.erase(it);
  }
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.owner != pid) {
      ++it;
      continue;
    }
    dropped->listeners.push_back(std::move(it->second));
    it = listeners_.erase(it);
  }
  owners_.erase(pid);
}

// The body runs before the vectors are destroyed, so each binder is still referenced while its
// link is ended. Entries without a cookie have no link to end.
MyAiService::Dropped::~Dropped() {
  for (Listener& entry : listeners) {
    if (entry.cookie == nullptr) continue;
    ndk::SpAIBinder binder = entry.listener->asBinder();
    (void)AIBinder_unlinkToDeath(binder.get(), recipient, entry.cookie);
  }
}

void MyAiService::watchOwners() {
  for (;;) {
    // Index 0 is the eventfd, and the 0 in `pids` only fills its place, so that fds[i] and pids[i]
    // speak of the same process from 1 on. Both lists are rebuilt on each round because the owners
    // may have changed.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    std::vector<pid_t> pids{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (const auto& [pid, pidfd] : owners_) {
        if (pidfd.get() < 0) continue;
        fds.push_back({pidfd.get(), POLLIN, 0});
        pids.push_back(pid);
      }
    }
    // A caller may reclaim an exited pid (and close its pidfd) meanwhile: every readable pidfd
    // is looked up again under the mutex below.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    // Reading resets the eventfd's count to zero; left unread, it would stay readable and the next
    // poll would return at once. After an interrupted poll the revents are still the zeros set
    // above, so the round does nothing and starts over.
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!read(wake_.get(), &count, sizeof(count));
    }
    // Declared outside the locked block and inside the loop: what this round reclaims is let go at
    // the end of the round, after the mutex is released.
    Dropped dropped(deathRecipient_.get());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        // A pidfd closed by another thread before the poll reports POLLNVAL, not POLLIN, and is
        // passed over here; the next round's list no longer has it.
        if ((fds[i].revents & POLLIN) == 0) continue;
        auto it = owners_.find(pids[i]);
        if (it == owners_.end() || it->second.get() < 0) continue;
        // Asked again of the pidfd held now: a caller may have replaced it meanwhile (an exited
        // process's pid taken by a new one).
        pollfd exited{it->second.get(), POLLIN, 0};
        // Needed because the number polled above may by now belong to another descriptor. Exactly
        // 1 means the process on record has exited; 0 means a live one has taken the pid and keeps
        // its entries.
        if (poll(&exited, 1, 0) != 1) continue;
        reclaimLocked(pids[i], &dropped);
      }
    }
  }
}

ndk::ScopedAStatus MyAiService::allocateBuffer(int32_t clientId,
                                               const ai::AiAllocateInfo& allocateInfo,
                                               ai::AiBuffer* result) {
  const int32_t size = allocateInfo.value1;
  // The size is checked before the mutex is taken, so a bad one leaves no owner record. The limit
  // is 64 << 20 = 67108864 bytes: that size passes, 67108865 is refused.
  if (size <= 0 || size > kMaxBufferBytes) {
    return refuse(kBadArgument, "allocateBuffer: size " + std::to_string(size) + " is not in 1.." +
                                    std::to_string(kMaxBufferBytes));
  }
  // Declared before the lock, so it is destroyed after it on every return path, the early ones
  // included.
  Dropped dropped(deathRecipient_.get());
  std::unique_lock<std::mutex> lock(mutex_);
  pid_t pid = 0;
  ndk::ScopedAStatus entered = enterCallerLocked("allocateBuffer", &pid, &dropped);
  if (!entered.isOk()) return entered;
  // A refused call leaves no owner record behind for a process that holds nothing.
  auto refuseIdle = [&](int32_t code, const std::string& message) {
    forgetIfIdleLocked(pid);
    return refuse(code, message);
  };
  // The count goes by process, not by clientId: two client ids in one process share the 64, and
  // the 65th buffer is refused.
  size_t held = 0;
  for (const auto& entry : buffers_) held += entry.second.owner == pid ? 1 : 0;
  if (held >= kMaxBuffers) {
    return refuseIdle(
        kLimit, "allocateBuffer: a client may hold " + std::to_string(kMaxBuffers) + " buffers");
  }
  // MFD_ALLOW_SEALING is what lets F_ADD_SEALS succeed below; a memfd made without it accepts no
  // further seals.
  ndk::ScopedFileDescriptor memory(memfd_create("my-ai-service", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memory.get() < 0) return refuseIdle(kSystem, systemError("allocateBuffer: memfd_create"));
  // A fixed size: no holder of a duplicate can shrink the file under a mapping of it.
  if (ftruncate(memory.get(), size) != 0 ||
      fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return refuseIdle(kSystem, systemError("allocateBuffer: sizing"));
  }
  // The client's duplicate is made before the table is touched, so a failure here leaves no buffer
  // entry behind, and `memory` closes itself.
  ndk::ScopedFileDescriptor handedOut = memory.dup();
  if (handedOut.get() < 0) return refuseIdle(kSystem, systemError("allocateBuffer: dup"));
  // The id is taken only when nothing that can be refused is left, so a refused call uses up none.
  const int32_t id = nextBuffer_++;
  buffers_[id] = Buffer{pid, size, std::move(memory)};
  lock.unlock();

  (void)clientId;  // the client's own label; ownership goes by process
  result->nativeHandle.fds.clear();
  result->nativeHandle.fds.push_back(std::move(handedOut));
  result->nativeHandle.ints = {size};
  result->value1 = id;
  result->value2 = allocateInfo.value2;
  return ndk::ScopedAStatus::ok();
}

// The buffer is found by value1 alone; the descriptors the client sends back are not looked at.
// Unlike a foreign handle, a foreign buffer gets an error of its own, kNotOwner.
ndk::ScopedAStatus MyAiService::releaseBuffer(int32_t clientId, const ai::AiBuffer& buffer,
                                              int32_t* result) {
  (void)clientId;
  Buffer released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buffers_.find(buffer.value1);
    if (it == buffers_.end()) {
      return refuse(kBadArgument, "releaseBuffer: no buffer " + std::to_string(buffer.value1));
    }
    if (!callerOwnsLocked(it->second.owner)) {
      return refuse(kNotOwner, "releaseBuffer: buffer " + std::to_string(buffer.value1) +
                                   " belongs to another process");
    }
    released = std::move(it->second);
    buffers_.erase(it);
    // The owner is read from `released` because the table entry is gone. This may close the pidfd
    // when the buffer was the last thing the process held.
    forgetIfIdleLocked(released.owner);
  }
  *result = 0;
  return ndk::ScopedAStatus::ok();  // `released` closes the service's descriptor here
}

ndk::ScopedAStatus MyAiService::create(int32_t clientId, const ai::AiContext& context,
                                       int64_t* result) {
  // Tested before the caller is entered, so this refusal needs no owner record undone.
  if (context.list1.size() != context.list2.size()) {
    return refuse(kBadArgument, "create: the context's keys and values differ in number");
  }
  Dropped dropped(deathRecipient_.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t pid = 0;
    ndk::ScopedAStatus entered = enterCallerLocked("create", &pid, &dropped);
    if (!entered.isOk()) return entered;
    // With 64 handles held the next create is refused until the process releases one; its other
    // client ids count towards the same 64.
    size_t held = 0;
    for (const auto& entry : sessions_) held += entry.second.owner == pid ? 1 : 0;
    if (held >= kMaxHandles) {
      forgetIfIdleLocked(pid);
      return refuse(kLimit,
                    "create: a client may hold " + std::to_string(kMaxHandles) + " handles");
    }
    const int64_t handle = nextHandle_++;
    // A session starts without a model: until loadModel succeeds, run and unloadModel answer
    // kNoModel.
    sessions_[handle] = Session{pid, clientId, nullptr};
    *result = handle;
  }
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::release(int64_t handle, int32_t* result) {
  Session released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = sessionLocked(handle);
    if (session == nullptr) {
      return refuse(kUnknownHandle, "release: unknown handle " + std::to_string(handle));
    }
    // The session is moved out whole and then erased, which leaves `session` dangling; from here
    // on only `released` may be used.
    released = std::move(*session);
    sessions_.erase(handle);
    forgetIfIdleLocked(released.owner);
  }
  *result = 0;
  return ndk::ScopedAStatus::ok();  // `released` closes its model's descriptors here
}

// The new model is built completely beside the old one and swapped in last. When a check or a dup
// fails, the session keeps the model it had and `loaded` closes the duplicates made so far.
ndk::ScopedAStatus MyAiService::loadModel(int64_t handle, const ai::AiModel& model,
                                          int32_t* result) {
  std::unique_ptr<Model> replaced;  // closed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = sessionLocked(handle);
  if (session == nullptr) {
    return refuse(kUnknownHandle, "loadModel: unknown handle " + std::to_string(handle));
  }
  if (model.value1 <= 0 || model.value2 <= 0) {
    return refuse(kBadArgument, "loadModel: the model needs inputs and outputs (value1, value2)");
  }
  const auto& fds = model.buffer.nativeHandle.fds;
  // Between 1 and 4 descriptors pass. The bound comes before the loop, so a long list is refused
  // before one descriptor is duplicated.
  if (fds.empty() || fds.size() > kMaxModelDescriptors) {
    return refuse(kBadArgument, "loadModel: the model's buffer must hold 1 to " +
                                    std::to_string(kMaxModelDescriptors) + " descriptors");
  }
  // The request's descriptors are closed when this method returns: keep duplicates.
  auto loaded = std::make_unique<Model>();
  loaded->inputs = model.value1;
  loaded->outputs = model.value2;
  for (const ndk::ScopedFileDescriptor& fd : fds) {
    if (fd.get() < 0) return refuse(kBadArgument, "loadModel: a descriptor of the model is null");
    loaded->fds.push_back(fd.dup());
    if (loaded->fds.back().get() < 0) return refuse(kSystem, systemError("loadModel: dup"));
  }
  // Read and check your weights here (map only a memfd sealed against shrinking, and check its
  // size first), or on a thread of your own for long work, without the mutex.
  replaced = std::move(session->model);
  session->model = std::move(loaded);
  *result = 0;
  return ndk::ScopedAStatus::ok();
}

// A second call on the same handle gives kNoModel, as the first left the session in place with an
// empty pointer. The session still counts towards the caller's handles until release.
ndk::ScopedAStatus MyAiService::unloadModel(int64_t handle, int32_t* result) {
  std::unique_ptr<Model> unloaded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = sessionLocked(handle);
    if (session == nullptr) {
      return refuse(kUnknownHandle, "unloadModel: unknown handle " + std::to_string(handle));
    }
    if (session->model == nullptr) {
      return refuse(kNoModel, "unloadModel: handle " + std::to_string(handle) + " has no model");
    }
    unloaded = std::move(session->model);
  }
  *result = 0;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::getInputTensorsInfo(int64_t handle,
                                                    std::vector<ai::AiTensorInfo>* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = sessionLocked(handle);
  if (session == nullptr) {
    return refuse(kUnknownHandle, "getInputTensorsInfo: unknown handle " + std::to_string(handle));
  }
  // Cleared first so that a handle without a model succeeds with an empty list, not with an error.
  result->clear();
  if (session->model != nullptr) {
    // One float32 tensor of `inputs` values; describe your model's real tensors here.
    result->push_back(ai::AiTensorInfo{1, session->model->inputs * 4,
                                       std::vector<int32_t>{session->model->inputs}});
  }
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::getOutputTensorsInfo(int64_t handle,
                                                     std::vector<ai::AiTensorInfo>* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  Session* session = sessionLocked(handle);
  if (session == nullptr) {
    return refuse(kUnknownHandle, "getOutputTensorsInfo: unknown handle " + std::to_string(handle));
  }
  result->clear();
  if (session->model != nullptr) {
    result->push_back(ai::AiTensorInfo{1, session->model->outputs * 4,
                                       std::vector<int32_t>{session->model->outputs}});
  }
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::run(int64_t handle, const std::vector<ai::AiTensor>& inputs,
                                    const std::vector<ai::AiTensor>& outputs, int32_t* result) {
  // Copied out under the mutex because the session may be released by another thread as soon as
  // the lock ends; nothing below may use the session pointer.
  int32_t clientId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = sessionLocked(handle);
    if (session == nullptr) {
      return refuse(kUnknownHandle, "run: unknown handle " + std::to_string(handle));
    }
    if (session->model == nullptr) {
      return refuse(kNoModel, "run: handle " + std::to_string(handle) + " has no model");
    }
    clientId = session->clientId;
  }
  if (inputs.size() != outputs.size()) {
    return refuse(kBadArgument, "run: a batch needs one output tensor per input tensor");
  }
  // Your computation goes here, without the mutex: inputs[k] gives outputs[k]. The tensors'
  // descriptors are borrowed (closed when run returns). Map only memfds sealed against
  // shrinking, check their size first, and read every input before writing any output.
  *result = 0;
  // Must stay outside the locked block above: notify takes the same mutex, which is not recursive.
  notify(clientId, "run on handle " + std::to_string(handle) + " done");
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::getVersion(std::string* result) {
  *result = kVersionText;
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::registerListener(
    int32_t clientId, const std::shared_ptr<ai::IAiServiceListener>& listener) {
  if (listener == nullptr) {
    return refuse(kBadArgument,
                  "registerListener: client " + std::to_string(clientId) + " passed no listener");
  }
  Dropped dropped(deathRecipient_.get());
  uint64_t serial = 0;
  {
    // The serial is needed for the cookie, before the listener is in the table, hence this short
    // first lock. It tells registrations under one client id apart: if serial 7 is replaced by 8,
    // a late death notice for 7 finds 8 and leaves it alone.
    std::lock_guard<std::mutex> lock(mutex_);
    serial = nextSerial_++;
  }

  // Linked before it is entered, outside the mutex: a death notification takes the mutex. A
  // listener whose process has already died is refused here.
  ndk::SpAIBinder binder = listener->asBinder();
  DeathCookie* cookie = nullptr;
  // Only a remote binder can die apart from this process, so a local listener gets no link and its
  // cookie stays null.
  if (binder.get() != nullptr && AIBinder_isRemote(binder.get())) {
    // The cookie holds the service weakly, so a death link neither keeps the service alive nor
    // leaves the callback with a dangling pointer.
    cookie = new DeathCookie{ref<MyAiService>(), clientId, serial};
    if (AIBinder_linkToDeath(binder.get(), deathRecipient_.get(), cookie) != STATUS_OK) {
      delete cookie;
      return refuse(kBadArgument, "registerListener: the listener of client " +
                                      std::to_string(clientId) + " is dead");
    }
  }

  ndk::ScopedAStatus refusal = ndk::ScopedAStatus::ok();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t pid = 0;
    refusal = enterCallerLocked("registerListener", &pid, &dropped);
    // Looked up after enterCallerLocked, which may have erased listeners of an exited process with
    // this pid; an iterator taken earlier could be invalid.
    auto it = listeners_.find(clientId);
    size_t held = 0;
    for (const auto& entry : listeners_) held += entry.second.owner == pid ? 1 : 0;
    // Empty on purpose: the refusal from enterCallerLocked stands, and the later branches must not
    // overwrite it.
    if (!refusal.isOk()) {
    } else if (it != listeners_.end() && it->second.owner != pid) {
      // Client ids share one table across processes, so an id taken by one process stays refused
      // to others until that listener goes.
      refusal = refuse(kNotOwner, "registerListener: the listener of client " +
                                      std::to_string(clientId) + " belongs to another process");
    } else if (it == listeners_.end() && held >= kMaxListeners) {
      // Only a new client id counts against the limit. With 16 listeners held, registering again
      // under one of those ids replaces it; a 17th id is refused.
      refusal = refuse(kLimit, "registerListener: a client may have " +
                                   std::to_string(kMaxListeners) + " listeners");
    } else {
      // The old listener goes through `dropped`, which ends its death link once the mutex is free.
      if (it != listeners_.end()) dropped.listeners.push_back(std::move(it->second));  // replaced
      listeners_[clientId] = Listener{pid, serial, listener, cookie};
    }
    if (!refusal.isOk() && pid != 0) forgetIfIdleLocked(pid);
  }
  if (!refusal.isOk()) {
    if (cookie != nullptr)
      (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), cookie);
    return refusal;
  }
  // Sent with the mutex free, as notify needs it. It also covers a listener that died after
  // linking but before it was entered: its death notice found nothing to remove, and this send
  // then fails with STATUS_DEAD_OBJECT and drops it.
  notify(clientId, "listening to client " + std::to_string(clientId));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus MyAiService::unregisterListener(int32_t clientId) {
  Dropped dropped(deathRecipient_.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    if (it == listeners_.end()) {
      return refuse(kNoListener,
                    "unregisterListener: client " + std::to_string(clientId) + " has no listener");
    }
    if (!callerOwnsLocked(it->second.owner)) {
      return refuse(kNotOwner, "unregisterListener: the listener of client " +
                                   std::to_string(clientId) + " belongs to another process");
    }
    // Moved before the erase so that the entry outlives it; the owner is then read back from
    // `dropped`.
    dropped.listeners.push_back(std::move(it->second));
    listeners_.erase(it);
    forgetIfIdleLocked(dropped.listeners.back().owner);
  }
  return ndk::ScopedAStatus::ok();
}

// The listener and its serial are copied under the mutex, and the shared pointer keeps the
// listener alive during the send even if it is unregistered meanwhile.
void MyAiService::notify(int32_t clientId, const std::string& message) {
  std::shared_ptr<ai::IAiServiceListener> listener;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    if (it == listeners_.end()) return;
    listener = it->second.listener;
    serial = it->second.serial;
  }
  // One-way: never waits for the client. A dead listener is dropped; a full one (the platform's
  // STATUS_FAILED_TRANSACTION) only misses this message.
  const ndk::ScopedAStatus sent = listener->onMessage(message);
  if (sent.getStatus() != STATUS_DEAD_OBJECT) return;
  Dropped dropped(deathRecipient_.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    // The table was unlocked during the send, so the client may have registered a new listener
    // since. Only the registration that failed is removed.
    if (it == listeners_.end() || it->second.serial != serial) return;
    dropped.listeners.push_back(std::move(it->second));
    listeners_.erase(it);
    forgetIfIdleLocked(dropped.listeners.back().owner);
  }
}

// Runs on a binder thread. It leaves the cookie alone, since onListenerUnlinked frees it.
void MyAiService::onListenerDied(void* cookie) {
  auto* death = static_cast<DeathCookie*>(cookie);
  std::shared_ptr<MyAiService> service = death->service.lock();
  if (service == nullptr) return;
  // Declared before the lock so that the last reference to the listener is let go after the mutex
  // is released.
  std::shared_ptr<ai::IAiServiceListener> dropped;
  {
    std::lock_guard<std::mutex> lock(service->mutex_);
    auto it = service->listeners_.find(death->clientId);
    // No match means that this registration was already removed or replaced, so there is nothing
    // left to do.
    if (it == service->listeners_.end() || it->second.serial != death->serial) return;
    dropped = std::move(it->second.listener);  // the link has ended by itself
    const pid_t owner = it->second.owner;
    service->listeners_.erase(it);
    service->forgetIfIdleLocked(owner);
  }
}

void MyAiService::onListenerUnlinked(void* cookie) { delete static_cast<DeathCookie*>(cookie); }

binder_status_t MyAiService::dump(int fd, const char** args, uint32_t numArgs) {
  (void)args;
  (void)numArgs;
  std::string text;
  {
    // The text is put together under the mutex and written after it, so a slow reader of `fd` does
    // not hold up other calls.
    std::lock_guard<std::mutex> lock(mutex_);
    text = std::string(kVersionText) + "\nclients " + std::to_string(owners_.size()) +
           "\nhandles " + std::to_string(sessions_.size()) + "\nbuffers " +
           std::to_string(buffers_.size()) + "\nlisteners " + std::to_string(listeners_.size()) +
           "\n";
  }
  // write may take only part of the text, so the loop goes on from what was written: after 30 of
  // 80 bytes it offers the remaining 50.
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, or the loop could go round without progress.
    if (n <= 0) return n < 0 ? -errno : STATUS_FAILED_TRANSACTION;
    written += static_cast<size_t>(n);
  }
  return STATUS_OK;
}

}  // namespace my_vendor
