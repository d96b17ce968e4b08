// The parcel's inner layout, shared by the parcel code and the transport.
//
// Data: little-endian, 4-byte aligned bytes. A binder or a descriptor occupies an object slot of
// kObjectSlotSize bytes in the data:
//
//   offset 0  uint32 tag: kTagBinder, kTagFd (an entry exists in the object table at this offset)
//             or kTagNullBinder, kTagNullFd (the null forms: no table entry)
//   offset 4  uint32 0 (reserved)
//
// The object table lists every non-null object with its slot offset, sorted by offset and never
// overlapping. A read of a binder or descriptor succeeds only at an offset that the table lists
// with the matching kind (or at a null slot), so plain bytes can never be read back as an object.
// Writing over an object slot removes its table entry (closing the descriptor or dropping the
// reference).
#pragma once

#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binder_host::internal {

// A parcel holds at most this much data. Local calls take parcels of any size up to it.
constexpr size_t kMaxParcelSize = 64 * 1024 * 1024;
// A transaction over a session carries at most this much parcel data; a larger request or reply
// fails with STATUS_FAILED_TRANSACTION (descriptors carry bulk data).
constexpr size_t kMaxTransactionSize = 1024 * 1024;

constexpr size_t kObjectSlotSize = 8;
constexpr uint32_t kTagBinder = 0x42444e42;      // "BNDB"
constexpr uint32_t kTagNullBinder = 0x4c4e4442;  // "BDNL"
constexpr uint32_t kTagFd = 0x44464446;          // "FDFD"
constexpr uint32_t kTagNullFd = 0x4c4e4446;      // "FDNL"

enum class ObjectKind : uint32_t {
  kBinder = 1,
  kFd = 2,
};

// One entry of the object table. The parcel owns what it holds: a strong reference for a binder,
// the descriptor for an fd.
struct ParcelObject {
  uint32_t offset = 0;  // offset of the object's slot in the data
  ObjectKind kind = ObjectKind::kBinder;
  AIBinder* binder = nullptr;  // kBinder: never null
  int fd = -1;                 // kFd: never -1
};

}  // namespace binder_host::internal

// Fields are public to the platform only; the C API treats the struct as opaque.
struct AParcel {
  AParcel() = default;
  ~AParcel();
  AParcel(const AParcel&) = delete;
  AParcel& operator=(const AParcel&) = delete;

  std::vector<uint8_t> data;
  mutable size_t position = 0;
  std::vector<binder_host::internal::ParcelObject> objects;  // sorted by offset
};

namespace binder_host::internal {

// Releases every object (closes descriptors, drops references) and empties the parcel.
void parcelClear(AParcel* parcel);

// Replaces the parcel's content with data and objects received from a peer, position 0. The
// parcel takes over every descriptor and binder reference in `objects`, also on failure (they are
// then released). Fails with STATUS_BAD_VALUE when `data` is larger than kMaxParcelSize or not a
// multiple of 4, or when an object's offset is unaligned, out of range, overlaps another, is not in
// increasing order, or its slot does not carry the tag of its kind.
binder_status_t parcelAdopt(AParcel* parcel, std::vector<uint8_t>&& data,
                            std::vector<ParcelObject>&& objects);

}  // namespace binder_host::internal
