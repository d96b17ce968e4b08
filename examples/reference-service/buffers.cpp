// ReferenceService, buffers: allocateBuffer makes sealed memfds and hands out duplicates,
// releaseBuffer frees them, and mapBuffer checks and maps the buffers that requests bring.
#include "reference_service.h"

#include <android/binder_ibinder.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reference_service_internal.h"

namespace aiservice_example {

using aidl_ai::AiAllocateInfo;
using aidl_ai::AiBuffer;
using reference_internal::format;
using reference_internal::reservedRefusal;
using reference_internal::usageText;

// The request is checked twice, first to refuse cheaply before any memory is made and again when
// the buffer is entered, because system calls run between the two without the lock. A failure in
// between needs no undoing: nothing is in buffers_ yet, and the scoped descriptors close
// themselves. result is written only on success.
ndk::ScopedAStatus ReferenceService::allocateBuffer(int32_t clientId,
                                                    const AiAllocateInfo& allocateInfo,
                                                    AiBuffer* result) {
  const int32_t size = allocateInfo.value1;
  if (size < 1 || size > kMaxBufferBytes) {
    return fail(kErrorBufferSize,
                format("allocateBuffer: size %d is outside 1..%d bytes", size, kMaxBufferBytes));
  }
  // Bits outside kUsageAll are refused, not ignored: usage 9 (8 + 1) leaves 8 after the mask and
  // fails. Usage 0 passes and then stands for all uses, so the stored usage is never 0, which
  // would make the overlap test in mapBuffer refuse the buffer every time.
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
    // One pass gathers both views that FairShare needs: what this owner holds and what the whole
    // service holds. The sums are recomputed from buffers_ on each call, so there is no separate
    // counter to keep in step when buffers are released or reclaimed.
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
    // Count and bytes are judged separately and the verdicts reported in a fixed order: own share,
    // service cap, then reserve. If the count is kReserved while the bytes are kCapFull, the
    // caller hears about the cap. Both must be kGranted to reach the ok at the end.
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
    // Unlike the second pass, an ownerId of 0 is not treated as a refusal here. Entries are made
    // only under a nonzero ownerId, so 0 matches no buffer and the request is judged as that of a
    // process holding nothing. The refusal set by callerLocked is overwritten by the limit check.
    const uint64_t ownerId = callerLocked(false, &refusal, "allocateBuffer", &reclaimed);
    refusal = checkLimits(ownerId);
    if (!refusal.isOk()) {
      // finishReclaim is called without the mutex on every path here, so the lock is dropped by
      // hand before returning from inside its scope.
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
  // The size has to be set before the seals go on: a new memfd is empty, and F_SEAL_GROW would
  // make this call fail.
  if (ftruncate(memory.get(), size) != 0) {
    return fail(kErrorSystem,
                format("allocateBuffer: ftruncate to %d bytes: %s", size, strerror(errno)));
  }
  // A fixed size: no holder of a duplicate can shrink the file under a mapping of it.
  if (fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return fail(kErrorSystem, format("allocateBuffer: sealing: %s", strerror(errno)));
  }
  // Device and inode identify the memory itself. A descriptor that comes back from the client has
  // another number but the same pair, which is how releaseBuffer and mapBuffer recognise the
  // buffer.
  struct stat info {};
  if (fstat(memory.get(), &info) != 0) {
    return fail(kErrorSystem, format("allocateBuffer: fstat: %s", strerror(errno)));
  }
  // Duplicated before the buffer is entered, so that running out of descriptors cannot leave an
  // entry whose client never received it. Both descriptors refer to the same memory and seals.
  ndk::ScopedFileDescriptor handedOut = memory.dup();
  if (handedOut.get() < 0) {
    return fail(kErrorSystem, format("allocateBuffer: dup: %s", strerror(errno)));
  }

  int32_t id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    const uint64_t ownerId = callerLocked(true, &refusal, "allocateBuffer", &reclaimed);
    // Another call may have been granted meanwhile. If the limit were 64 and a process with 63
    // buffers made two calls at once, both could pass the first check; the second to arrive here
    // counts 64 and is refused. The check and the insertion share one hold of the mutex, so
    // nothing slips between them.
    if (ownerId != 0) refusal = checkLimits(ownerId);
    if (ownerId == 0 || !refusal.isOk()) {
      // ownerId may be 0 here, when callerLocked itself refused, so forgetIfIdleLocked has to
      // accept an id that names no owner.
      forgetIfIdleLocked(ownerId);
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    // Steps over ids still in use, which matters once the counter has started again from 1: with 5
    // and 6 live and the counter at 5, the new buffer gets 7. Ids stay positive.
    while (nextBufferId_ <= 0 || buffers_.count(nextBufferId_) != 0) {
      nextBufferId_ = nextBufferId_ <= 0 ? 1 : nextBufferId_ + 1;
    }
    id = nextBufferId_;
    // After 2147483647 the counter restarts at 1, since adding one would overflow int32_t.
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
  // The handle's layout is a contract with the other two methods: exactly one descriptor, and the
  // size as the first int, which mapBuffer compares with the file's real size. The id travels in
  // value1, where releaseBuffer reads it.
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

// A release must match on four points: the buffer id, the calling process, the client id and the
// memory behind the descriptor. Dropping the service's descriptor does not by itself free the
// memory; the kernel keeps it while the client's duplicates or any mapping remain.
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
      // The pid alone is not enough, because the system may give an exited process's pid to a new
      // one; ownerExitedLocked rules out an owner that is already gone.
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
    // Guards against an id paired with the wrong handle: id 3 sent with the descriptor of buffer 4
    // is refused and both buffers stay.
    if (it->second.device != info.st_dev || it->second.inode != info.st_ino) {
      return fail(kErrorUnknownBuffer,
                  format("releaseBuffer: the descriptor passed is not that of buffer %d", id));
    }
    // Closed after the lock is released.
    ours = std::move(it->second.fd);
    // Copied out first, since erase invalidates the iterator. The owner can be judged idle only
    // after its buffer has left the table.
    const uint64_t ownerId = it->second.ownerId;
    buffers_.erase(it);
    forgetIfIdleLocked(ownerId);
  }
  *result = kResultOk;
  log(format("client %d: buffer %d released", clientId, id), /*verboseOnly=*/true);
  return ndk::ScopedAStatus::ok();
}

// The buffer need not come from allocateBuffer: any memfd sealed against shrinking and honestly
// sized is accepted, and the usage test applies only when the file matches an entry. The checks
// run before mmap, and mapping is left untouched on failure.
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
  // An ordinary file on disk passes the regular-file test above but generally does not support
  // seals, so this call fails for it.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    return fail(kErrorBadBuffer,
                format("%s: the descriptor is not a memfd (%s)", what.c_str(), strerror(errno)));
  }
  // Without this seal the client could truncate the file after the size check, and touching the
  // lost pages would raise SIGBUS in the service.
  if ((seals & F_SEAL_SHRINK) == 0) {
    return fail(
        kErrorBadBuffer,
        format("%s: the memfd is not sealed against shrinking (F_SEAL_SHRINK)", what.c_str()));
  }
  // Compared in 64 bits so that a huge file cannot match by truncation: 4294971392 bytes would
  // narrow to 4096. Refusing negatives here also keeps the unsigned cast in the next check from
  // wrapping.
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
      // One shared bit is enough. A buffer allocated for input (1) and wanted for output (2) gives
      // 1 & 2 = 0 and is refused; one allocated for input and output (3) gives 2 and passes.
      if (allocation.device == info.st_dev && allocation.inode == info.st_ino &&
          (allocation.usage & usage) == 0) {
        return fail(kErrorBadBuffer,
                    format("%s: buffer %d was allocated for %s use, not %s", what.c_str(), id,
                           usageText(allocation.usage).c_str(), usageText(usage).c_str()));
      }
    }
  }
  // MAP_SHARED makes the service's writes visible to the client through its own descriptor. Only
  // needBytes are mapped, not the whole buffer, and a needBytes of 0 is refused here because mmap
  // rejects a zero length.
  void* address = mmap(nullptr, static_cast<size_t>(needBytes),
                       writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    return fail(kErrorBadBuffer, format("%s: cannot map it %s: %s", what.c_str(),
                                        writable ? "for writing" : "for reading", strerror(errno)));
  }
  mapping->assign(address, static_cast<size_t>(needBytes));
  return ndk::ScopedAStatus::ok();
}

}  // namespace aiservice_example
