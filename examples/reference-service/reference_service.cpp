#include "reference_service.h"

#include <android/binder_ibinder.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "dense_protocol.h"
#include "fair_share.h"

#ifndef AISERVICE_EXAMPLES_VERSION
#define AISERVICE_EXAMPLES_VERSION "0.0.0"
#endif

namespace aiservice_example {

using aidl_ai::AiAllocateInfo;
using aidl_ai::AiBuffer;
using aidl_ai::AiContext;
using aidl_ai::AiModel;
using aidl_ai::AiTensor;
using aidl_ai::AiTensorInfo;
using aidl_ai::IAiServiceListener;

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  std::string text;
  if (length < 0) {
    text = fmt;
  } else if (static_cast<size_t>(length) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

std::string usageText(int32_t usage) {
  std::string text;
  if (usage & kUsageInput) text += "input";
  if (usage & kUsageOutput) text += text.empty() ? "output" : "+output";
  if (usage & kUsageModel) text += text.empty() ? "model" : "+model";
  return text.empty() ? "none" : text;
}

// A label is shown in logs, dump output and messages: no control characters.
bool isPrintable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// How messages and the log name a handle: its number and, when it has one, its name.
std::string handleLabel(int64_t handle, const std::string& name) {
  return name.empty() ? format("handle %" PRId64, handle)
                      : format("handle %" PRId64 " %s", handle, quoted(name).c_str());
}

// A descriptor that becomes readable when process `pid` exits, and keeps naming that process
// even after its pid is reused.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The refusal for a request that only the reserve of a service-wide cap could hold: `policy`'s
// last units are kept for processes within their starter amount, and this one would end past it.
std::string reservedRefusal(const char* call, const FairShare& policy, const char* units,
                            int64_t held) {
  return format("%s: the service keeps the last %" PRId64 " of its %" PRId64
                " %s for client processes that hold at most %" PRId64
                " (so that a new client can always run); this one holds %" PRId64
                "; try again later",
                call, policy.reserve(), policy.cap(), units, policy.starter(), held);
}

std::string unknownHandle(const char* call, int64_t handle, bool foreign) {
  return foreign ? format("%s: handle %" PRId64 " belongs to another process", call, handle)
                 : format("%s: no handle %" PRId64, call, handle);
}

// Writes all of `text` to `fd`; 0, or -errno.
int writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// A shared mapping of (a prefix of) a buffer's descriptor, unmapped when destroyed.
class ReferenceService::Mapping {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  void assign(void* address, size_t length) {
    reset();
    address_ = address;
    length_ = length;
  }
  unsigned char* bytes() const { return static_cast<unsigned char*>(address_); }

 private:
  void reset() {
    if (address_ != nullptr) munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
  }

  void* address_ = nullptr;
  size_t length_ = 0;
};

std::string ReferenceService::versionText() {
  return format("aiservice-reference-service %s (dense float32 layer, model format %d)",
                AISERVICE_EXAMPLES_VERSION, kModelFormatVersion);
}

ReferenceService::ReferenceService() : ReferenceService(Limits{}) {}

ReferenceService::ReferenceService(Limits limits)
    : limits_(limits),
      started_(std::chrono::steady_clock::now()),
      deathRecipient_(AIBinder_DeathRecipient_new(&ReferenceService::onListenerDied)) {
  AIBinder_DeathRecipient_setOnUnlinked(deathRecipient_.get(),
                                        &ReferenceService::onListenerUnlinked);
}

// The watcher is stopped first. Then deathRecipient_ goes before the tables (it is declared after
// them): deleting it ends every death link, whose cookies are freed by onListenerUnlinked, before
// the listener table is destroyed.
ReferenceService::~ReferenceService() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(watchStop_.get(), &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    watcher_.join();
  }
}

void ReferenceService::setLogger(void (*logger)(const std::string& line), bool verbose) {
  logger_ = logger;
  verbose_ = verbose;
}

void ReferenceService::log(const std::string& line, bool verboseOnly) const {
  if (logger_ != nullptr && (!verboseOnly || verbose_)) logger_(line);
}

ndk::ScopedAStatus ReferenceService::fail(int32_t code, const std::string& message) {
  failedCalls_.fetch_add(1, std::memory_order_relaxed);
  if (verbose_) {
    const char* name = serviceErrorName(code);
    log(format("refused: %s (%s)", message.c_str(), name != nullptr ? name : "?"));
  }
  return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message.c_str());
}

ReferenceService::Session* ReferenceService::findSessionLocked(int64_t handle, bool* foreign) {
  *foreign = false;
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return nullptr;
  const pid_t pid = AIBinder_getCallingPid();
  auto owner = owners_.find(it->second.ownerId);
  if (owner == owners_.end() || owner->second.pid != pid || ownerExitedLocked(owner->first)) {
    *foreign = true;
    return nullptr;
  }
  return &it->second;
}

bool ReferenceService::ownerExitedLocked(uint64_t ownerId) const {
  auto it = owners_.find(ownerId);
  if (it == owners_.end() || it->second.pidfd.get() < 0) return false;
  pollfd exited{it->second.pidfd.get(), POLLIN, 0};
  return poll(&exited, 1, 0) == 1;
}

int32_t ReferenceService::listeningOnlyOwnersLocked() const {
  std::set<uint64_t> holding;
  for (const auto& [handle, session] : sessions_) holding.insert(session.ownerId);
  for (const auto& [buffer, allocation] : buffers_) holding.insert(allocation.ownerId);
  int32_t count = 0;
  for (const auto& [id, owner] : owners_) count += holding.count(id) == 0 ? 1 : 0;
  return count;
}

uint64_t ReferenceService::callerLocked(bool create, ndk::ScopedAStatus* refusal, const char* call,
                                        std::vector<Reclaimed>* reclaimed, bool onlyListening) {
  const pid_t pid = AIBinder_getCallingPid();
  for (const auto& [id, owner] : owners_) {
    if (owner.pid != pid) continue;
    if (!ownerExitedLocked(id)) return id;
    // That process is gone and this is another one with its pid.
    reclaimed->push_back(reclaimLocked(id));
    break;
  }
  if (!create) return 0;
  if (owners_.size() >= static_cast<size_t>(limits_.maxClients)) {
    *refusal = fail(kErrorLimit, format("%s: the service holds resources of %d client processes, "
                                        "its limit; try again when one has exited",
                                        call, limits_.maxClients));
    return 0;
  }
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
  const uint64_t id = nextOwnerId_++;
  if (pid != getpid()) {
    owner.pidfd.set(openPidfd(pid));
    if (owner.pidfd.get() < 0) {
      *refusal = fail(kErrorSystem, format("%s: cannot watch the calling process %d: %s", call,
                                           static_cast<int>(pid), strerror(errno)));
      return 0;
    }
    startWatcherLocked();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (watchSet_.get() < 0 ||
        epoll_ctl(watchSet_.get(), EPOLL_CTL_ADD, owner.pidfd.get(), &event) != 0) {
      *refusal = fail(kErrorSystem, format("%s: cannot watch the calling process %d: %s", call,
                                           static_cast<int>(pid), strerror(errno)));
      return 0;
    }
  }
  owners_.emplace(id, std::move(owner));
  return id;
}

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
  if (owner->second.pidfd.get() >= 0 && watchSet_.get() >= 0) {
    (void)epoll_ctl(watchSet_.get(), EPOLL_CTL_DEL, owner->second.pidfd.get(), nullptr);
  }
  owners_.erase(owner);
  ++clientsReclaimed_;
  return reclaimed;
}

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
  if (watcher_.joinable()) return;
  watchSet_.set(epoll_create1(EPOLL_CLOEXEC));
  watchStop_.set(eventfd(0, EFD_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (watchSet_.get() < 0 || watchStop_.get() < 0 ||
      epoll_ctl(watchSet_.get(), EPOLL_CTL_ADD, watchStop_.get(), &event) != 0) {
    watchSet_.set(-1);
    watchStop_.set(-1);
    return;
  }
  watcher_ = std::thread([this] { watchOwners(); });
}

void ReferenceService::watchOwners() {
  for (;;) {
    epoll_event events[16];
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
        if (ownerExitedLocked(id)) reclaimed.push_back(reclaimLocked(id));
      }
    }
    finishReclaim(&reclaimed);
  }
}

ndk::ScopedAStatus ReferenceService::allocateBuffer(int32_t clientId,
                                                    const AiAllocateInfo& allocateInfo,
                                                    AiBuffer* result) {
  const int32_t size = allocateInfo.value1;
  if (size < 1 || size > kMaxBufferBytes) {
    return fail(kErrorBufferSize,
                format("allocateBuffer: size %d is outside 1..%d bytes", size, kMaxBufferBytes));
  }
  if ((allocateInfo.value2 & ~kUsageAll) != 0) {
    return fail(kErrorBadArgument,
                format("allocateBuffer: usage 0x%x has bits other than input (1), output (2) and "
                       "model (4)",
                       static_cast<unsigned>(allocateInfo.value2)));
  }
  const int32_t usage = allocateInfo.value2 == 0 ? kUsageAll : allocateInfo.value2;
  const pid_t owner = AIBinder_getCallingPid();

  // kErrorLimit when the buffer would take the owner or the service past a limit. Mutex held.
  auto checkLimits = [&](uint64_t ownerId) {
    int32_t count = 0;
    int64_t bytes = 0;
    int64_t total = 0;
    for (const auto& [id, allocation] : buffers_) {
      total += allocation.size;
      if (allocation.ownerId == ownerId) {
        ++count;
        bytes += allocation.size;
      }
    }
    using Verdict = FairShare::Verdict;
    const FairShare countShare(limits_.maxTotalBuffers, limits_.maxBuffersPerClient,
                               limits_.starterBuffers, limits_.maxClients);
    const FairShare byteShare(limits_.maxTotalBufferBytes, limits_.maxBufferBytesPerClient,
                              limits_.starterBufferBytes, limits_.maxClients);
    const Verdict byCount =
        countShare.admit(count, static_cast<int64_t>(buffers_.size()), /*amount=*/1);
    const Verdict byBytes = byteShare.admit(bytes, total, size);
    if (byCount == Verdict::kOverShare || byBytes == Verdict::kOverShare) {
      return fail(kErrorLimit,
                  format("allocateBuffer: client %d would exceed %d buffers or %" PRId64
                         " bytes, the limit for one client process",
                         clientId, limits_.maxBuffersPerClient, limits_.maxBufferBytesPerClient));
    }
    if (byCount == Verdict::kCapFull || byBytes == Verdict::kCapFull) {
      return fail(kErrorLimit,
                  format("allocateBuffer: the service would exceed %d buffers or %" PRId64
                         " bytes in all; try again later",
                         limits_.maxTotalBuffers, limits_.maxTotalBufferBytes));
    }
    if (byCount == Verdict::kReserved) {
      return fail(kErrorLimit, reservedRefusal("allocateBuffer", countShare, "buffers", count));
    }
    if (byBytes == Verdict::kReserved) {
      return fail(kErrorLimit, reservedRefusal("allocateBuffer", byteShare, "buffer bytes", bytes));
    }
    return ndk::ScopedAStatus::ok();
  };
  std::vector<Reclaimed> reclaimed;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    const uint64_t ownerId = callerLocked(false, &refusal, "allocateBuffer", &reclaimed);
    refusal = checkLimits(ownerId);
    if (!refusal.isOk()) {
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
  }
  finishReclaim(&reclaimed);

  // The memory is made outside the lock; the limit is checked again when it is entered.
  ndk::ScopedFileDescriptor memory(
      memfd_create("aiservice-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memory.get() < 0) {
    return fail(kErrorSystem, format("allocateBuffer: memfd_create: %s", strerror(errno)));
  }
  if (ftruncate(memory.get(), size) != 0) {
    return fail(kErrorSystem,
                format("allocateBuffer: ftruncate to %d bytes: %s", size, strerror(errno)));
  }
  // A fixed size: no holder of a duplicate can shrink the file under a mapping of it.
  if (fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return fail(kErrorSystem, format("allocateBuffer: sealing: %s", strerror(errno)));
  }
  struct stat info {};
  if (fstat(memory.get(), &info) != 0) {
    return fail(kErrorSystem, format("allocateBuffer: fstat: %s", strerror(errno)));
  }
  ndk::ScopedFileDescriptor handedOut = memory.dup();
  if (handedOut.get() < 0) {
    return fail(kErrorSystem, format("allocateBuffer: dup: %s", strerror(errno)));
  }

  int32_t id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    const uint64_t ownerId = callerLocked(true, &refusal, "allocateBuffer", &reclaimed);
    if (ownerId != 0) refusal = checkLimits(ownerId);
    if (ownerId == 0 || !refusal.isOk()) {
      forgetIfIdleLocked(ownerId);
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    while (nextBufferId_ <= 0 || buffers_.count(nextBufferId_) != 0) {
      nextBufferId_ = nextBufferId_ <= 0 ? 1 : nextBufferId_ + 1;
    }
    id = nextBufferId_;
    nextBufferId_ = id == INT32_MAX ? 1 : id + 1;
    Allocation& allocation = buffers_[id];
    allocation.ownerId = ownerId;
    allocation.clientId = clientId;
    allocation.size = size;
    allocation.usage = usage;
    allocation.owner = owner;
    allocation.device = info.st_dev;
    allocation.inode = info.st_ino;
    allocation.fd = std::move(memory);
  }
  finishReclaim(&reclaimed);

  AiBuffer buffer;
  buffer.nativeHandle.fds.push_back(std::move(handedOut));
  buffer.nativeHandle.ints.push_back(size);
  buffer.value1 = id;
  buffer.value2 = usage;
  *result = std::move(buffer);
  log(format("client %d (pid %d): buffer %d allocated, %d bytes, usage %s", clientId,
             static_cast<int>(owner), id, size, usageText(usage).c_str()),
      /*verboseOnly=*/true);
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                                   int32_t* result) {
  const int32_t id = buffer.value1;
  if (buffer.nativeHandle.fds.size() != 1 || buffer.nativeHandle.fds[0].get() < 0) {
    return fail(kErrorBadBuffer,
                format("releaseBuffer: buffer %d: the native handle holds %zu descriptors; one is "
                       "expected",
                       id, buffer.nativeHandle.fds.size()));
  }
  struct stat info {};
  if (fstat(buffer.nativeHandle.fds[0].get(), &info) != 0) {
    return fail(kErrorBadBuffer, format("releaseBuffer: buffer %d: fstat of its descriptor: %s", id,
                                        strerror(errno)));
  }
  ndk::ScopedFileDescriptor ours;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buffers_.find(id);
    if (it != buffers_.end()) {
      auto owner = owners_.find(it->second.ownerId);
      if (owner == owners_.end() || owner->second.pid != AIBinder_getCallingPid() ||
          ownerExitedLocked(owner->first)) {
        return fail(kErrorUnknownBuffer,
                    format("releaseBuffer: buffer %d belongs to another process", id));
      }
    }
    if (it == buffers_.end() || it->second.clientId != clientId) {
      return fail(kErrorUnknownBuffer,
                  format("releaseBuffer: client %d has no buffer %d", clientId, id));
    }
    if (it->second.device != info.st_dev || it->second.inode != info.st_ino) {
      return fail(kErrorUnknownBuffer,
                  format("releaseBuffer: the descriptor passed is not that of buffer %d", id));
    }
    // Closed after the lock is released.
    ours = std::move(it->second.fd);
    const uint64_t ownerId = it->second.ownerId;
    buffers_.erase(it);
    forgetIfIdleLocked(ownerId);
  }
  *result = kResultOk;
  log(format("client %d: buffer %d released", clientId, id), /*verboseOnly=*/true);
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::create(int32_t clientId, const AiContext& context,
                                            int64_t* result) {
  if (context.list1.size() != context.list2.size()) {
    return fail(kErrorBadArgument,
                format("create: the context has %zu option keys (list1) but %zu values (list2)",
                       context.list1.size(), context.list2.size()));
  }
  Session session;
  session.clientId = clientId;
  session.owner = AIBinder_getCallingPid();
  for (size_t i = 0; i < context.list1.size(); ++i) {
    const std::string& key = context.list1[i];
    const std::string& value = context.list2[i];
    if (key == "name") {
      if (value.empty() || value.size() > static_cast<size_t>(kMaxNameBytes) ||
          !isPrintable(value)) {
        return fail(kErrorBadArgument,
                    format("create: option name must be 1..%d printable bytes", kMaxNameBytes));
      }
      session.name = value;
    } else if (key == "notify") {
      if (value == "all") {
        session.notifyRuns = true;
      } else if (value == "lifecycle") {
        session.notifyRuns = false;
      } else {
        return fail(kErrorBadArgument, "create: option notify must be \"all\" or \"lifecycle\"");
      }
    } else {
      return fail(kErrorBadArgument,
                  format("create: unknown option %s (known: name, notify)",
                         isPrintable(key) ? quoted(key).c_str() : "with control characters"));
    }
  }

  int64_t handle = 0;
  std::vector<Reclaimed> reclaimed;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    const uint64_t ownerId = callerLocked(true, &refusal, "create", &reclaimed);
    if (ownerId != 0) {
      int32_t count = 0;
      for (const auto& [h, s] : sessions_) count += s.ownerId == ownerId ? 1 : 0;
      const FairShare share(limits_.maxTotalHandles, limits_.maxHandlesPerClient,
                            limits_.starterHandles, limits_.maxClients);
      switch (share.admit(count, static_cast<int64_t>(sessions_.size()), /*amount=*/1)) {
        case FairShare::Verdict::kGranted:
          break;
        case FairShare::Verdict::kOverShare:
          refusal = fail(kErrorLimit,
                         format("create: client %d already has %d handles, the limit for one "
                                "client process",
                                clientId, limits_.maxHandlesPerClient));
          break;
        case FairShare::Verdict::kCapFull:
          refusal = fail(kErrorLimit, format("create: the service holds %d handles, its limit for "
                                             "all clients; try again later",
                                             limits_.maxTotalHandles));
          break;
        case FairShare::Verdict::kReserved:
          refusal = fail(kErrorLimit, reservedRefusal("create", share, "handles", count));
          break;
      }
    }
    if (ownerId == 0 || !refusal.isOk()) {
      forgetIfIdleLocked(ownerId);
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    session.ownerId = ownerId;
    handle = nextHandle_++;
    sessions_.emplace(handle, std::move(session));
  }
  finishReclaim(&reclaimed);
  *result = handle;
  log(format("client %d (pid %d): handle %" PRId64 " created", clientId,
             static_cast<int>(AIBinder_getCallingPid()), handle));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::release(int64_t handle, int32_t* result) {
  Session session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    if (findSessionLocked(handle, &foreign) == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("release", handle, foreign));
    }
    auto it = sessions_.find(handle);
    session = std::move(it->second);
    sessions_.erase(it);
    forgetIfIdleLocked(session.ownerId);
  }
  *result = kResultOk;
  const std::string label = handleLabel(handle, session.name);
  if (session.model != nullptr) notify(session.clientId, label + ": model unloaded (released)");
  log(format("client %d: %s released", session.clientId, label.c_str()));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::mapBuffer(const AiBuffer& buffer, int32_t usage,
                                               uint64_t needBytes, bool writable,
                                               const std::string& what, Mapping* mapping) {
  const auto& handle = buffer.nativeHandle;
  if (handle.fds.size() != 1 || handle.fds[0].get() < 0) {
    return fail(kErrorBadBuffer,
                format("%s: the native handle holds %zu descriptors; one is expected", what.c_str(),
                       handle.fds.size()));
  }
  if (handle.ints.empty()) {
    return fail(kErrorBadBuffer, format("%s: the native handle carries no size", what.c_str()));
  }
  const int fd = handle.fds[0].get();
  const int32_t declared = handle.ints[0];
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return fail(kErrorBadBuffer, format("%s: fstat: %s", what.c_str(), strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(kErrorBadBuffer, format("%s: the descriptor is not a memfd", what.c_str()));
  }
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    return fail(kErrorBadBuffer,
                format("%s: the descriptor is not a memfd (%s)", what.c_str(), strerror(errno)));
  }
  if ((seals & F_SEAL_SHRINK) == 0) {
    return fail(
        kErrorBadBuffer,
        format("%s: the memfd is not sealed against shrinking (F_SEAL_SHRINK)", what.c_str()));
  }
  if (declared < 0 || static_cast<int64_t>(declared) != static_cast<int64_t>(info.st_size)) {
    return fail(kErrorBufferSize,
                format("%s: the native handle declares %d bytes but the memfd holds %" PRId64,
                       what.c_str(), declared, static_cast<int64_t>(info.st_size)));
  }
  if (needBytes > static_cast<uint64_t>(declared)) {
    return fail(kErrorBufferSize, format("%s: needs %" PRIu64 " bytes but the buffer holds %d",
                                         what.c_str(), needBytes, declared));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, allocation] : buffers_) {
      if (allocation.device == info.st_dev && allocation.inode == info.st_ino &&
          (allocation.usage & usage) == 0) {
        return fail(kErrorBadBuffer,
                    format("%s: buffer %d was allocated for %s use, not %s", what.c_str(), id,
                           usageText(allocation.usage).c_str(), usageText(usage).c_str()));
      }
    }
  }
  void* address = mmap(nullptr, static_cast<size_t>(needBytes),
                       writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    return fail(kErrorBadBuffer, format("%s: cannot map it %s: %s", what.c_str(),
                                        writable ? "for writing" : "for reading", strerror(errno)));
  }
  mapping->assign(address, static_cast<size_t>(needBytes));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::checkModelLimitsLocked(uint64_t ownerId, uint64_t bytes) {
  int64_t models = 0;
  int64_t ownedModels = 0;
  int64_t total = 0;
  int64_t owned = 0;
  for (const auto& [handle, session] : sessions_) {
    if (session.model == nullptr) continue;
    ++models;
    total += session.model->bytes();
    if (session.ownerId == ownerId) {
      ++ownedModels;
      owned += session.model->bytes();
    }
  }
  const int64_t size = static_cast<int64_t>(bytes);
  using Verdict = FairShare::Verdict;
  // A process has no model count of its own beyond its handles.
  const FairShare countShare(limits_.maxTotalModels, limits_.maxTotalModels, limits_.starterModels,
                             limits_.maxClients);
  const FairShare byteShare(limits_.maxTotalModelBytes, limits_.maxModelBytesPerClient,
                            limits_.starterModelBytes, limits_.maxClients);
  const Verdict byCount = countShare.admit(ownedModels, models, /*amount=*/1);
  const Verdict byBytes = byteShare.admit(owned, total, size);
  if (byBytes == Verdict::kOverShare) {
    return fail(kErrorLimit, format("loadModel: %" PRId64 " more model bytes would exceed %" PRId64
                                    ", the limit for one client process",
                                    size, limits_.maxModelBytesPerClient));
  }
  if (byCount == Verdict::kCapFull || byCount == Verdict::kOverShare ||
      byBytes == Verdict::kCapFull) {
    return fail(kErrorLimit, format("loadModel: the service would exceed %d models or %" PRId64
                                    " model bytes in all; try again later",
                                    limits_.maxTotalModels, limits_.maxTotalModelBytes));
  }
  if (byCount == Verdict::kReserved) {
    return fail(kErrorLimit, reservedRefusal("loadModel", countShare, "models", ownedModels));
  }
  if (byBytes == Verdict::kReserved) {
    return fail(kErrorLimit, reservedRefusal("loadModel", byteShare, "model bytes", owned));
  }
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::loadModel(int64_t handle, const AiModel& model,
                                               int32_t* result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("loadModel", handle, foreign));
    }
    if (session->model != nullptr) {
      return fail(
          kErrorModelLoaded,
          format("loadModel: handle %" PRId64 " already has a model; unload it first", handle));
    }
  }
  if (model.value3 != kModelFormatVersion) {
    return fail(kErrorBadModel, format("loadModel: format version %d is not supported (this "
                                       "service reads version %d)",
                                       model.value3, kModelFormatVersion));
  }
  const int32_t n = model.value1;
  const int32_t m = model.value2;
  if (n < 1 || n > kMaxDimension || m < 1 || m > kMaxDimension) {
    return fail(kErrorBadModel, format("loadModel: %d inputs and %d outputs; each must be 1..%d", n,
                                       m, kMaxDimension));
  }

  auto loaded = std::make_shared<Model>();
  loaded->inputs = n;
  loaded->outputs = m;
  // Options: "key=value" separated by ';', ',' or white space.
  const std::string& text = model.config.text;
  bool seenActivation = false;
  bool seenName = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of(";, \t\r\n", pos);
    const std::string token = text.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (token.empty()) continue;
    const size_t equals = token.find('=');
    const std::string key = token.substr(0, equals);
    const std::string value =
        equals == std::string::npos ? std::string() : token.substr(equals + 1);
    const std::string shown = isPrintable(token) ? quoted(token) : "with control characters";
    if (equals == std::string::npos) {
      return fail(kErrorBadModel,
                  format("loadModel: config option %s is not key=value", shown.c_str()));
    }
    if (key == "activation" && !seenActivation) {
      seenActivation = true;
      if (value == "relu") {
        loaded->relu = true;
      } else if (value == "none") {
        loaded->relu = false;
      } else {
        return fail(
            kErrorBadModel,
            format("loadModel: config option %s: activation must be relu or none", shown.c_str()));
      }
    } else if (key == "name" && !seenName) {
      seenName = true;
      if (value.empty() || value.size() > static_cast<size_t>(kMaxNameBytes) ||
          !isPrintable(value)) {
        return fail(kErrorBadModel, format("loadModel: config option name must be 1..%d "
                                           "printable bytes",
                                           kMaxNameBytes));
      }
      loaded->name = value;
    } else if (key == "activation" || key == "name") {
      return fail(kErrorBadModel,
                  format("loadModel: config option %s appears twice", quoted(key).c_str()));
    } else {
      return fail(
          kErrorBadModel,
          format("loadModel: unknown config option %s (known: activation, name)", shown.c_str()));
    }
  }

  const uint64_t weightCount = static_cast<uint64_t>(n) * static_cast<uint64_t>(m);
  const uint64_t needBytes = (weightCount + static_cast<uint64_t>(m)) * sizeof(float);
  // Checked before the copy, and again when the model is kept.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session != nullptr) {
      ndk::ScopedAStatus refusal = checkModelLimitsLocked(session->ownerId, needBytes);
      if (!refusal.isOk()) return refusal;
    }
  }
  Mapping mapping;
  ndk::ScopedAStatus mapped =
      mapBuffer(model.buffer, kUsageModel, needBytes, /*writable=*/false,
                format("loadModel: model buffer for %dx%d", m, n), &mapping);
  if (!mapped.isOk()) return mapped;
  loaded->weights.resize(static_cast<size_t>(weightCount));
  loaded->bias.resize(static_cast<size_t>(m));
  memcpy(loaded->weights.data(), mapping.bytes(), loaded->weights.size() * sizeof(float));
  memcpy(loaded->bias.data(), mapping.bytes() + loaded->weights.size() * sizeof(float),
         loaded->bias.size() * sizeof(float));
  for (size_t i = 0; i < loaded->weights.size(); ++i) {
    if (!std::isfinite(loaded->weights[i])) {
      return fail(kErrorBadModel,
                  format("loadModel: weight %zu (row %zu, column %zu) is not "
                         "finite",
                         i, i / static_cast<size_t>(n), i % static_cast<size_t>(n)));
    }
  }
  for (size_t i = 0; i < loaded->bias.size(); ++i) {
    if (!std::isfinite(loaded->bias[i])) {
      return fail(kErrorBadModel, format("loadModel: bias %zu is not finite", i));
    }
  }

  int32_t clientId = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle,
                  format("loadModel: handle %" PRId64 " was released during the load", handle));
    }
    if (session->model != nullptr) {
      return fail(
          kErrorModelLoaded,
          format("loadModel: handle %" PRId64 " already has a model; unload it first", handle));
    }
    ndk::ScopedAStatus refusal = checkModelLimitsLocked(session->ownerId, needBytes);
    if (!refusal.isOk()) return refusal;
    session->model = loaded;
    clientId = session->clientId;
    label = handleLabel(handle, session->name);
  }
  *result = kResultOk;
  const std::string what = format("model %s loaded (%d inputs, %d outputs, %s)",
                                  loaded->name.empty() ? "(unnamed)" : quoted(loaded->name).c_str(),
                                  n, m, loaded->relu ? "relu" : "no activation");
  log(format("client %d: %s: %s", clientId, label.c_str(), what.c_str()));
  notify(clientId, label + ": " + what);
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::unloadModel(int64_t handle, int32_t* result) {
  std::shared_ptr<const Model> model;
  int32_t clientId = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("unloadModel", handle, foreign));
    }
    if (session->model == nullptr) {
      return fail(kErrorNoModel, format("unloadModel: handle %" PRId64 " has no model", handle));
    }
    model = std::move(session->model);
    session->model = nullptr;
    clientId = session->clientId;
    label = handleLabel(handle, session->name);
  }
  *result = kResultOk;
  log(format("client %d: %s: model unloaded", clientId, label.c_str()));
  notify(clientId, label + ": model unloaded");
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::describeTensors(const char* call, int64_t handle, bool inputs,
                                                     std::vector<AiTensorInfo>* result) {
  std::shared_ptr<const Model> model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) return fail(kErrorUnknownHandle, unknownHandle(call, handle, foreign));
    model = session->model;
  }
  if (model == nullptr) {
    return fail(kErrorNoModel, format("%s: handle %" PRId64 " has no model", call, handle));
  }
  const int32_t length = inputs ? model->inputs : model->outputs;
  AiTensorInfo info;
  info.value1 = kTensorTypeFloat32;
  info.value2 = length * static_cast<int32_t>(sizeof(float));
  info.values = {length};
  result->clear();
  result->push_back(std::move(info));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::getInputTensorsInfo(int64_t handle,
                                                         std::vector<AiTensorInfo>* result) {
  return describeTensors("getInputTensorsInfo", handle, /*inputs=*/true, result);
}

ndk::ScopedAStatus ReferenceService::getOutputTensorsInfo(int64_t handle,
                                                          std::vector<AiTensorInfo>* result) {
  return describeTensors("getOutputTensorsInfo", handle, /*inputs=*/false, result);
}

ndk::ScopedAStatus ReferenceService::run(int64_t handle, const std::vector<AiTensor>& inputs,
                                         const std::vector<AiTensor>& outputs, int32_t* result) {
  std::shared_ptr<const Model> model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("run", handle, foreign));
    }
    model = session->model;
  }
  if (model == nullptr) {
    return fail(kErrorNoModel, format("run: handle %" PRId64 " has no model", handle));
  }
  if (inputs.empty() || inputs.size() > static_cast<size_t>(kMaxBatch) ||
      inputs.size() != outputs.size()) {
    return fail(kErrorBadTensors, format("run: %zu inputs and %zu outputs; a run takes 1..%d "
                                         "inputs and as many outputs",
                                         inputs.size(), outputs.size(), kMaxBatch));
  }

  // Everything is checked and mapped before anything is written, so a refused run leaves every
  // output buffer as it was.
  const size_t batch = inputs.size();
  std::vector<Mapping> inputMaps(batch);
  std::vector<Mapping> outputMaps(batch);
  for (int side = 0; side < 2; ++side) {
    const bool isInput = side == 0;
    const std::vector<AiTensor>& tensors = isInput ? inputs : outputs;
    const int32_t length = isInput ? model->inputs : model->outputs;
    for (size_t k = 0; k < batch; ++k) {
      const AiTensor& tensor = tensors[k];
      const std::string what = format("run: %s %zu", isInput ? "input" : "output", k);
      const AiTensorInfo& info = tensor.tensorInfo;
      if (info.value1 != kTensorTypeFloat32) {
        return fail(kErrorBadTensors, format("%s: element type %d; the model takes float32 (%d)",
                                             what.c_str(), info.value1, kTensorTypeFloat32));
      }
      if (info.values.size() != 1 || info.values[0] != length ||
          info.value2 != length * static_cast<int32_t>(sizeof(float))) {
        std::string shape;
        for (int32_t d : info.values) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        return fail(kErrorBadTensors,
                    format("%s: shape {%s} of %d bytes; the model's is {%d} of %d bytes",
                           what.c_str(), shape.c_str(), info.value2, length,
                           length * static_cast<int32_t>(sizeof(float))));
      }
      if (tensor.value1 < 0 || tensor.value1 % static_cast<int32_t>(sizeof(float)) != 0) {
        return fail(kErrorBadTensors, format("%s: offset %d is not a non-negative multiple of 4",
                                             what.c_str(), tensor.value1));
      }
      const uint64_t need =
          static_cast<uint64_t>(tensor.value1) + static_cast<uint64_t>(length) * sizeof(float);
      ndk::ScopedAStatus mapped =
          mapBuffer(tensor.buffer, isInput ? kUsageInput : kUsageOutput, need,
                    /*writable=*/!isInput, what, isInput ? &inputMaps[k] : &outputMaps[k]);
      if (!mapped.isOk()) return mapped;
    }
  }

  const size_t n = static_cast<size_t>(model->inputs);
  const size_t m = static_cast<size_t>(model->outputs);
  // All inputs are read before any output is written: an output may share memory with an input.
  std::vector<float> x(batch * n);
  for (size_t k = 0; k < batch; ++k) {
    memcpy(&x[k * n], inputMaps[k].bytes() + inputs[k].value1, n * sizeof(float));
  }
  std::vector<float> y(m);
  for (size_t k = 0; k < batch; ++k) {
    const float* in = &x[k * n];
    for (size_t i = 0; i < m; ++i) {
      const float* row = &model->weights[i * n];
      double sum = model->bias[i];
      for (size_t j = 0; j < n; ++j) sum += static_cast<double>(row[j]) * in[j];
      float value = static_cast<float>(sum);
      if (model->relu && !(value > 0.0f)) value = 0.0f;
      y[i] = value;
    }
    if (skewOutputs_) y[0] += 1.0f;
    memcpy(outputMaps[k].bytes() + outputs[k].value1, y.data(), m * sizeof(float));
  }

  uint64_t runNumber = 0;
  int32_t clientId = 0;
  bool notifyRuns = false;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++totalRuns_;
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session != nullptr) {
      runNumber = ++session->runs;
      clientId = session->clientId;
      notifyRuns = session->notifyRuns;
      label = handleLabel(handle, session->name);
    }
  }
  *result = kResultOk;
  if (runNumber != 0) {
    log(format("client %d: %s: run %" PRIu64 " (batch %zu)", clientId, label.c_str(), runNumber,
               batch),
        /*verboseOnly=*/true);
    if (notifyRuns) {
      notify(clientId,
             format("%s: run %" PRIu64 " done (batch %zu)", label.c_str(), runNumber, batch));
    }
  }
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::getVersion(std::string* result) {
  *result = versionText();
  return ndk::ScopedAStatus::ok();
}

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
    it = listeners_.end();
  }
  if (it != listeners_.end()) return ndk::ScopedAStatus::ok();  // a replacement of its own
  int32_t owned = 0;
  for (const auto& [id, entry] : listeners_) owned += entry.ownerId == ownerId ? 1 : 0;
  const FairShare share(limits_.maxTotalListeners, limits_.maxListenersPerClient,
                        limits_.starterListeners, limits_.maxClients);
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
    serial = nextListenerSerial_++;
  }
  finishReclaim(&reclaimed);

  ndk::SpAIBinder binder = listener->asBinder();
  DeathCookie* cookie = nullptr;
  if (binder.get() != nullptr && AIBinder_isRemote(binder.get())) {
    cookie = new DeathCookie{ref<ReferenceService>(), clientId, serial};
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
  notify(clientId, format("listening to client %d", clientId));
  return ndk::ScopedAStatus::ok();
}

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
  if (status.isOk() || status.getStatus() != STATUS_DEAD_OBJECT) return;

  ListenerEntry dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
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

void ReferenceService::onListenerDied(void* cookie) {
  auto* death = static_cast<DeathCookie*>(cookie);
  std::shared_ptr<ReferenceService> service = death->service.lock();
  if (service == nullptr) return;
  ListenerEntry dropped;
  {
    std::lock_guard<std::mutex> lock(service->mutex_);
    auto it = service->listeners_.find(death->clientId);
    if (it == service->listeners_.end() || it->second.serial != death->serial) return;
    dropped = std::move(it->second);
    service->removeListenerLocked(death->clientId);
    ++service->listenersDropped_;
  }
  // The proxy is released here, outside the lock; the link has ended by itself.
  service->log(format("client %d: listener died; dropped", death->clientId));
}

void ReferenceService::onListenerUnlinked(void* cookie) {
  delete static_cast<DeathCookie*>(cookie);
}

size_t ReferenceService::listenerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.size();
}

size_t ReferenceService::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.size();
}

size_t ReferenceService::handleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

size_t ReferenceService::bufferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

void ReferenceService::shutdown() {
  std::map<int32_t, ListenerEntry> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.swap(listeners_);
  }
  for (auto& [clientId, entry] : listeners) {
    (void)entry.listener->onMessage("service stopping");
    if (entry.cookie != nullptr) {
      ndk::SpAIBinder binder = entry.listener->asBinder();
      (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), entry.cookie);
    }
  }
}

binder_status_t ReferenceService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    text += versionText() + "\n";
    text += format("interface: %s version %d, hash %s\n", aidl_ai::IAiService::descriptor,
                   aidl_ai::IAiService::version, aidl_ai::IAiService::hash.c_str());
    text += format("pid %d, up %.1f s; %" PRIu64 " runs, %" PRIu64 " refused calls, %" PRIu64
                   " listener messages, %" PRIu64 " dead listeners dropped\n",
                   static_cast<int>(getpid()), uptime, totalRuns_,
                   failedCalls_.load(std::memory_order_relaxed), messagesSent_, listenersDropped_);
    text += format("clients: %zu processes; %" PRIu64 " reclaimed after exiting\n", owners_.size(),
                   clientsReclaimed_);
    text += format("limits per client process: %d handles, %d buffers, %" PRId64
                   " buffer bytes, %" PRId64 " model bytes, %d listeners\n",
                   limits_.maxHandlesPerClient, limits_.maxBuffersPerClient,
                   limits_.maxBufferBytesPerClient, limits_.maxModelBytesPerClient,
                   limits_.maxListenersPerClient);
    text += format("limits in all: %d clients, %d handles, %d models, %" PRId64
                   " model bytes, %d buffers, %" PRId64 " buffer bytes, %d listeners\n",
                   limits_.maxClients, limits_.maxTotalHandles, limits_.maxTotalModels,
                   limits_.maxTotalModelBytes, limits_.maxTotalBuffers, limits_.maxTotalBufferBytes,
                   limits_.maxTotalListeners);
    const auto reserve = [this](int64_t cap, int64_t share, int64_t starter) {
      return FairShare(cap, share, starter, limits_.maxClients).reserve();
    };
    text += format(
        "kept for processes within their starter amount: %" PRId64 " handles, %" PRId64
        " models, %" PRId64 " model bytes, %" PRId64 " buffers, %" PRId64 " buffer bytes, %" PRId64
        " listeners; at most %d processes hold only "
        "listeners\n",
        reserve(limits_.maxTotalHandles, limits_.maxHandlesPerClient, limits_.starterHandles),
        reserve(limits_.maxTotalModels, limits_.maxTotalModels, limits_.starterModels),
        reserve(limits_.maxTotalModelBytes, limits_.maxModelBytesPerClient,
                limits_.starterModelBytes),
        reserve(limits_.maxTotalBuffers, limits_.maxBuffersPerClient, limits_.starterBuffers),
        reserve(limits_.maxTotalBufferBytes, limits_.maxBufferBytesPerClient,
                limits_.starterBufferBytes),
        reserve(limits_.maxTotalListeners, limits_.maxListenersPerClient, limits_.starterListeners),
        limits_.maxListeningClients);
    text += format("handles: %zu\n", sessions_.size());
    for (const auto& [handle, session] : sessions_) {
      text += format("  handle %" PRId64 "  client %d  pid %d  %s  ", handle, session.clientId,
                     static_cast<int>(session.owner),
                     session.name.empty() ? "(unnamed)" : quoted(session.name).c_str());
      if (session.model != nullptr) {
        const Model& model = *session.model;
        text += format("model %s %d->%d %s",
                       model.name.empty() ? "(unnamed)" : quoted(model.name).c_str(), model.inputs,
                       model.outputs, model.relu ? "relu" : "linear");
      } else {
        text += "no model";
      }
      text += format("  runs %" PRIu64 "%s\n", session.runs,
                     session.notifyRuns ? "" : "  (no run messages)");
    }
    int64_t total = 0;
    for (const auto& [id, allocation] : buffers_) total += allocation.size;
    text += format("buffers: %zu (%" PRId64 " bytes)\n", buffers_.size(), total);
    for (const auto& [id, allocation] : buffers_) {
      text += format("  buffer %d  client %d  pid %d  %" PRId64 " bytes  usage %s\n", id,
                     allocation.clientId, static_cast<int>(allocation.owner), allocation.size,
                     usageText(allocation.usage).c_str());
    }
    text += format("listeners: %zu\n", listeners_.size());
    for (const auto& [clientId, entry] : listeners_) {
      text += format("  client %d  %s\n", clientId, entry.cookie != nullptr ? "remote" : "local");
    }
  }
  return writeAll(fd, text);
}

}  // namespace aiservice_example
