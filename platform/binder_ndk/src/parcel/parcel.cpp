// Parcels: values, strings, arrays, object slots and status headers in the host wire format.
//
// Layout (all values little-endian, every value starting and ending on a 4-byte boundary):
//   int32, uint32, float, bool (0 or 1), char (zero-extended), byte (sign-extended): 4 bytes
//   int64, uint64, double: 8 bytes
//   string: int32 byte length n (-1: null), n UTF-8 bytes, one zero byte, zeros up to a multiple
//           of 4 (so n + 1 bytes rounded up to 4 follow the length)
//   arrays: int32 count (-1: null), then the elements: int32 and float 4 bytes each, int64 and
//           double 8 bytes each, bytes 1 byte each and zero padding to 4, bools an int32 each,
//           strings and parcelables each in their own encoding
//   With BINDER_HOST_ALT_LAYOUT (a second build of this library, for tests; both ends of a session
//   must use the same build) strings and arrays are laid out otherwise, so that code which
//   computes their sizes instead of asking the parcel for its position shows up:
//     string: int32 count n of UTF-16 code units (-1: null), n code units, one zero code unit,
//             zeros up to a multiple of 4 (the UTF-8 text is converted both ways)
//     int32, int64, float, double and byte arrays, string arrays: int32 count (-1: null, nothing
//             more), int32 byte length of the elements that follow, then the elements
//   The status header's message keeps the host string layout in both builds.
//   binder, descriptor: an object slot of kObjectSlotSize bytes (parcel_internal.h) with an entry
//           in the object table; the null forms are slots with a null tag and no entry
//   status header: int32 exception; for EX_NONE nothing more, otherwise the message string (null
//           when there is none), int32 0 (reserved header length) and, for EX_SERVICE_SPECIFIC,
//           the int32 error
//
// Limits and statuses:
//   - A parcel holds at most kMaxParcelSize bytes. A write that would take it past that limit
//     fails with STATUS_NO_MEMORY and changes nothing; so does one whose memory cannot be had.
//   - A plain value read that runs past the end fails with STATUS_NOT_ENOUGH_DATA.
//   - An announced length or count that the remaining bytes cannot hold (a string of length n
//     needs n + 1 bytes rounded up to 4; each array element at least its packed size, a string or
//     parcelable element at least 4 bytes) fails with STATUS_BAD_VALUE before any allocator runs.
//     So do negative lengths other than -1, strings that are not valid UTF-8 or lack their zero
//     byte, and object reads where no such object was written.
//   - An allocator that refuses the null form (-1) gives STATUS_UNEXPECTED_NULL; one that refuses
//     a real length or count gives STATUS_NO_MEMORY.
//   - Every read that fails leaves the position where it was. Writes of single values, strings,
//     plain arrays, objects and status headers change nothing when they fail; a string array or
//     parcelable array whose element fails to write leaves the elements before it in the parcel.
//   - Object slots are written only at 4-byte aligned positions (STATUS_BAD_VALUE otherwise), and
//     the data size is always a multiple of 4, also after writes at odd positions.
//
// Every record field is one call here, so the single-value writes and reads and the plain arrays
// have inline fast paths: an append within the capacity (or an overwrite of bytes already
// written, such as a size prefix filled in after its record) is a bounds check and a store, and
// a read is a bounds check and a load; everything else takes an out-of-line path. Data grows by
// doubling. A parcel is used by one thread at a time.
#include <android/binder_parcel.h>
#include <string.h>

#include <new>
#include <vector>

#include "parcel/parcel_parts.h"

namespace binder_host::internal {

void parcelClear(AParcel* parcel) {
  releaseObjects(&parcel->objects);
  parcel->data.clear();
  parcel->position = 0;
}

}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

// --- Parcels kept for the next AParcel_create of a thread ----------------------------------------
//
// Each call creates and deletes a request and a reply parcel on each side: without a cache, the
// object and its first data buffer are two allocations per parcel, paid again on every call. A
// thread keeps up to kCachedParcels deleted parcels, emptied (objects released, size 0) but with
// their buffers, when those hold at most kCachedCapacity bytes (larger ones go as before: the
// destructor hands a large buffer to keepSpare). Not under AddressSanitizer, which should see
// every use of a deleted parcel.
namespace binder_host::internal {
namespace {

constexpr int kCachedParcels = 4;
constexpr size_t kCachedCapacity = 4096;

// Trivially destructible, like SpareData: usable from destructors that run after the release.
struct ParcelCache {
  AParcel* kept[kCachedParcels];
  int count;
  bool closed;  // the thread is ending: nothing more is kept
};
thread_local ParcelCache parcelCache = {{}, 0, false};

struct ParcelCacheRelease {
  ~ParcelCacheRelease() {
    while (parcelCache.count > 0) delete parcelCache.kept[--parcelCache.count];
    parcelCache.closed = true;
  }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheParcels = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheParcels = false;
#else
constexpr bool kCacheParcels = true;
#endif
#else
constexpr bool kCacheParcels = true;
#endif

}  // namespace

AParcel* takeCachedParcel() {
  if (parcelCache.count == 0) return nullptr;
  return parcelCache.kept[--parcelCache.count];
}

bool cacheParcel(AParcel* parcel) {
  if (!kCacheParcels || parcelCache.closed || parcel->data.capacity() > kCachedCapacity) {
    return false;
  }
  // Releasing the objects may run a class's onDestroy, which may delete parcels of its own: those
  // are kept first, so the room is looked at only after.
  parcelClear(parcel);
  if (parcelCache.closed || parcelCache.count == kCachedParcels) return false;
  if (parcelCache.count == 0) {
    thread_local ParcelCacheRelease release;  // frees the kept parcels when the thread ends
    (void)release;
  }
  parcelCache.kept[parcelCache.count++] = parcel;
  return true;
}

}  // namespace binder_host::internal

AParcel::~AParcel() {
  releaseObjects(&objects);
  keepSpare(&data);
}

extern "C" {

AParcel* AParcel_create(void) {
  AParcel* kept = takeCachedParcel();
  return kept != nullptr ? kept : new (std::nothrow) AParcel();
}

void AParcel_delete(AParcel* parcel) {
  if (parcel == nullptr) return;
  if (!cacheParcel(parcel)) delete parcel;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
  return static_cast<int32_t>(parcel->position);
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
  if (position < 0) return STATUS_BAD_VALUE;
  parcel->position = static_cast<size_t>(position);
  return STATUS_OK;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
  return static_cast<int32_t>(parcel->data.size());
}

binder_status_t AParcel_reset(AParcel* parcel) {
  parcelClear(parcel);
  return STATUS_OK;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
  if (!parcel->objects.empty()) return STATUS_INVALID_OPERATION;
  const size_t size = parcel->data.size();
  if (start > size || len > size - start || (buffer == nullptr && len > 0)) {
    return STATUS_BAD_VALUE;
  }
  if (len > 0) memcpy(buffer, parcel->data.data() + start, len);
  return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
  if (len % 4 != 0 || len > kMaxParcelSize || (buffer == nullptr && len > 0)) {
    return STATUS_BAD_VALUE;
  }
  if (len > parcel->data.capacity()) {
    std::vector<uint8_t> fresh;
    try {
      fresh.assign(buffer, buffer + len);
    } catch (...) {
      return STATUS_NO_MEMORY;
    }
    parcelClear(parcel);
    parcel->data.swap(fresh);
  } else {
    parcelClear(parcel);
    if (len > 0) parcel->data.assign(buffer, buffer + len);  // fits the capacity: no allocation
  }
  parcel->position = 0;
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
  return writeValue<int32_t>(parcel, value ? 1 : 0);
}
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value) {
  return writeValue<uint32_t>(parcel, value);
}
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
  return writeValue<int32_t>(parcel, value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
  int32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = word != 0;
  return status;
}
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value) {
  uint32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = static_cast<char16_t>(word);
  return status;
}
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
  int32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = static_cast<int8_t>(word);
  return status;
}
}  // extern "C"
