// The memory of a connection's rings: the ring settings, making and sealing a memfd for an offer,
// checking and mapping one that a peer offered, and the process's register of the memory its
// rings use (so that one memfd never serves two connections).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/end_reason.h"
#include "base/unique_fd.h"
#include "wire/ring_layout.h"

namespace binder_host::internal {

// The ring settings (base/settings.h): BINDER_HOST_RING=0 turns them off (default on),
// BINDER_HOST_RING_KB the size of each ring (4 to 4096, rounded down to a power of two; default
// 256).
bool ringWanted();
size_t ringSizeWanted();
// Overrides the setting for sessions made from now on (-1 restores it); size 0 keeps the size
// of the setting.
void setRingOverride(int on, size_t size = 0);

// A mapping of ring memory, unmapped by its owner (RingMemory).
struct RingMapping {
  uint8_t* map = nullptr;
  size_t length = 0;
  size_t size = 0;  // of each ring
};

// Makes a memfd for rings of `size` bytes each, sealed against shrinking, growing and further
// sealing, maps it and writes the magic. False when any step fails (then there is no offer).
bool makeRingMemory(size_t size, UniqueFd* fd, RingMapping* mapping);
// Checks an offered descriptor before anything of it is used: `size` valid, a memfd sealed
// against shrinking (so that the peer cannot truncate it under our mapping), exactly the length
// the size implies. False with *error (the session ends).
bool checkRingOffer(int fd, uint64_t size, EndNote* error);
// Maps checked memory; false when it cannot be mapped (the offer is then declined).
bool mapRingMemory(int fd, size_t size, RingMapping* mapping);

// The register of ring memory in use in this process, by inode: a peer may not hand one memfd to
// two connections (each would read the same records: one write would become many calls), nor
// give back memory this process made, but for the other end of a connection within this process.
class RingMemoryUse {
 public:
  RingMemoryUse() = default;
  ~RingMemoryUse();
  RingMemoryUse(const RingMemoryUse&) = delete;
  RingMemoryUse& operator=(const RingMemoryUse&) = delete;
  // Counts `fd` as this connection's: made here, or taken from the peer at the other end of
  // `socket`. False with *error when the peer may not offer it.
  bool take(int fd, bool made, int socket, EndNote* error);

 private:
  std::pair<dev_t, ino_t> id_{};
  bool registered_ = false;
  bool made_ = false;
};

}  // namespace binder_host::internal
