// The shared memory of a connection's rings, as both processes map it: one memfd of
// ringMappingLength(size) bytes, size (of each ring) a power of two.
//
//   offset   0  uint32 magic kRingMagic, uint32 size (informative only)
//   ring k (0: offerer to answerer, 1: answerer to offerer), control at 64 + 256 × k:
//     +0    uint32 tail        producer: bytes written, free-running (mod 2^32)
//     +4    uint32 socketSent  producer: frames sent by the socket since the kRing frame (a hint
//                              for a polling reader, who cannot see the socket without a system
//                              call)
//     +128  uint32 head        consumer: bytes consumed, free-running
//     +132  uint32 sleeping    consumer: 1 when it may sleep; the producer that sees 1 after
//                              publishing a record sets it to 0 and sends a kRing wake frame
//   ring k data at kRingControlSize + k × size.
//   A record: RingRecordHeader (uint32 length: the frame's bytes, header included; uint32 seq;
//   two uint32 0), then the frame in its wire layout (frame.h) without descriptors, padded to 16
//   bytes; a record may wrap around the end of the data.
//
// The peer can write every byte of it at any time: nothing here is trusted (ring_channel.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host::internal {

constexpr uint32_t kRingMagic = 0x31524842;  // "BHR1"
constexpr size_t kRingControlSize = 4096;
constexpr size_t kRingControlOffset = 64;
constexpr size_t kRingRecordHeader = 16;
constexpr size_t kMinRingSize = 4 * 1024;
constexpr size_t kMaxRingSize = 4 * 1024 * 1024;
constexpr size_t kDefaultRingSize = 256 * 1024;
// kRing frames: `code` says which.
constexpr uint32_t kRingOffer = 1;   // one descriptor (the memfd), arg = the size of each ring
constexpr uint32_t kRingAnswer = 2;  // no descriptor: the offer is taken
constexpr uint32_t kRingWake = 3;    // no descriptor: a record waits in the ring

// The control block of one ring: the producer's line, then the consumer's, apart so that the two
// sides do not write one cache line.
struct RingControl {
  uint32_t tail;
  uint32_t socketSent;
  uint8_t producerPad[120];
  uint32_t head;
  uint32_t sleeping;
  uint8_t consumerPad[120];
};
static_assert(sizeof(RingControl) == 256, "the control layout is the shared layout");
static_assert(offsetof(RingControl, socketSent) == 4 && offsetof(RingControl, head) == 128 &&
                  offsetof(RingControl, sleeping) == 132,
              "the control layout is the shared layout");
static_assert(kRingControlOffset + 2 * sizeof(RingControl) <= kRingControlSize,
              "both control blocks lie in the first page");

struct RingRecordHeader {
  uint32_t length;
  uint32_t seq;
  uint32_t reserved[2];
};
static_assert(sizeof(RingRecordHeader) == kRingRecordHeader, "the record layout is the shared one");

constexpr size_t ringMappingLength(size_t size) { return kRingControlSize + 2 * size; }
constexpr size_t roundUp16(size_t value) { return (value + 15) & ~size_t{15}; }
constexpr bool validRingSize(uint64_t size) {
  return size >= kMinRingSize && size <= kMaxRingSize && (size & (size - 1)) == 0;
}
static_assert(validRingSize(kDefaultRingSize) && !validRingSize(kMinRingSize + 16),
              "the default is a valid size");

inline RingControl* ringControl(uint8_t* map, int ring) {
  return reinterpret_cast<RingControl*>(map + kRingControlOffset +
                                        sizeof(RingControl) * static_cast<size_t>(ring));
}
inline uint8_t* ringData(uint8_t* map, size_t size, int ring) {
  return map + kRingControlSize + size * static_cast<size_t>(ring);
}

}  // namespace binder_host::internal
