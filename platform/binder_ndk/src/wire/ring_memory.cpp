// The memory of a connection's rings (ring_memory.h).
#include "wire/ring_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/settings.h"

namespace binder_host::internal {

namespace {

// Makes ring memory as a sealed memfd for the side that offers it, and checks and maps an offered
// one for the side that takes it. An offered descriptor must pass checkRingOffer before
// mapRingMemory, which itself checks no more than whether mmap succeeded. A process-wide map,
// guarded by gMemoryMutex, records which memory is in use: RingMemoryUse::take marks it and the
// destructor removes the mark.
static_assert(kMinRingSize == 4 * 1024 && kMaxRingSize == 4096 * 1024 &&
                  kDefaultRingSize == 256 * 1024,
              "the BINDER_HOST_RING_KB row of base/settings.cpp has these bounds");

// Doubles from 1 while the result still fits: 300 * 1024 gives 256 * 1024, and 0 gives 1.
size_t roundDownToPowerOfTwo(size_t value) {
  size_t result = 1;
  while (result * 2 <= value) result *= 2;
  return result;
}

// The size stored by setRingOverride; 0 means that the setting decides.
std::atomic<size_t>& forcedSize() {
  static std::atomic<size_t> value{0};
  return value;
}

// Both flags are set when the two ends of one connection live in this process.
struct MemoryUse {
  bool made = false;
  bool taken = false;
};
std::mutex gMemoryMutex;
std::map<std::pair<dev_t, ino_t>, MemoryUse>& memoryInUse() {
  // Allocated once and never deleted, so a RingMemoryUse destroyed during process exit still finds
  // the map.
  static auto* uses = new std::map<std::pair<dev_t, ino_t>, MemoryUse>();
  return *uses;
}

// Device and inode name the file itself, so a duplicated or received descriptor gives the same id
// as the original.
bool memoryId(int fd, std::pair<dev_t, ino_t>* id) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  *id = {status.st_dev, status.st_ino};
  return true;
}

pid_t peerPid(int socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The -1 matches no process id, so take() then treats the peer as another process.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  return credentials.pid;
}

}  // namespace

bool ringWanted() { return setting(Setting::kRing) != 0; }

size_t ringSizeWanted() {
  const size_t forced = forcedSize().load(std::memory_order_relaxed);
  return forced != 0 ? forced : roundDownToPowerOfTwo(setting(Setting::kRingKb) * 1024);
}

void setRingOverride(int on, size_t size) {
  if (on < 0) {
    resetSetting(Setting::kRing);
  } else {
    setSetting(Setting::kRing, on != 0 ? 1 : 0);
  }
  // Clamped first, then rounded: 1 and 5000 both become 4096.
  forcedSize().store(on < 0 || size == 0 ? 0
                                         : roundDownToPowerOfTwo(std::min(
                                               std::max(size, kMinRingSize), kMaxRingSize)),
                     std::memory_order_relaxed);
}

bool makeRingMemory(size_t size, UniqueFd* fd, RingMapping* mapping) {
  const size_t length = ringMappingLength(size);
  UniqueFd memory(::memfd_create("binder_host-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The length must be set before the seals, which would make ftruncate fail.
  if (memory.get() < 0 || ::ftruncate(memory.get(), static_cast<off_t>(length)) != 0 ||
      ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return false;
  }
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (map == MAP_FAILED) return false;
  // A new memfd reads as zeros, so both rings already start empty with tail equal to head.
  const uint32_t magic[2] = {kRingMagic, static_cast<uint32_t>(size)};
  std::memcpy(map, magic, sizeof(magic));
  *mapping = {static_cast<uint8_t*>(map), length, size};
  *fd = std::move(memory);
  return true;
}

bool checkRingOffer(int fd, uint64_t size, EndNote* error) {
  if (!validRingSize(size)) {
    *error = {EndReason::kBadRingOffer, "ring offered with a bad size " + std::to_string(size)};
    return false;
  }
  // F_GET_SEALS fails on a file that does not support sealing, which refuses such a descriptor
  // here.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = {EndReason::kBadRingOffer, "ring offered without a memfd sealed against shrinking"};
    return false;
  }
  struct stat status {};
  // For a size of 4096 the file must have exactly 4096 + 2 * 4096 = 12288 bytes.
  if (::fstat(fd, &status) != 0 ||
      status.st_size != static_cast<off_t>(ringMappingLength(static_cast<size_t>(size)))) {
    *error = {EndReason::kBadRingOffer, "ring offered in memory of the wrong size"};
    return false;
  }
  return true;
}

bool mapRingMemory(int fd, size_t size, RingMapping* mapping) {
  const size_t length = ringMappingLength(size);
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  *mapping = {static_cast<uint8_t*>(map), length, size};
  return true;
}

RingMemoryUse::~RingMemoryUse() {
  if (!registered_) return;
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  auto found = memoryInUse().find(id_);
  if (found == memoryInUse().end()) return;
  (made_ ? found->second.made : found->second.taken) = false;
  // The entry stays while the other end in this process still has its mark.
  if (!found->second.made && !found->second.taken) memoryInUse().erase(found);
}

bool RingMemoryUse::take(int fd, bool made, int socket, EndNote* error) {
  std::pair<dev_t, ino_t> id;
  if (!memoryId(fd, &id)) {
    *error = {EndReason::kBadRingOffer, "ring offered in memory that cannot be examined"};
    return false;
  }
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  // This may insert an entry with both flags false; the refusals below need a flag already set, so
  // they leave no empty entry behind.
  MemoryUse& use = memoryInUse()[id];
  if (!made && use.taken) {
    *error = {EndReason::kRingMemoryShared, "ring offered in memory that another connection uses"};
    return false;
  }
  if (!made && use.made && peerPid(socket) != ::getpid()) {
    *error = {EndReason::kRingMemoryOurs, "ring offered in memory that this process made"};
    return false;
  }
  (made ? use.made : use.taken) = true;
  id_ = id;
  made_ = made;
  registered_ = true;
  return true;
}

}  // namespace binder_host::internal
