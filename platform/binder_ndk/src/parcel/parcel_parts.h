// What the parcel's files share: the inline primitives of the data buffer that every write and
// read of a record field is built from (each must compile to a few instructions in its caller),
// and the functions each part gives the others. Included by parcel/*.cpp only.
//
// Parts: parcel.cpp (lifetime, position, size, marshal, single values), parcel_buffer.cpp
// (capacity, the per-thread spare buffer, prepareWrite, the size limit), parcel_strings.cpp
// (UTF-8 and UTF-16, the two string layouts, strings and string arrays), parcel_arrays.cpp
// (packed, bool and parcelable arrays), parcel_objects.cpp (object slots and the table, binders
// and descriptors, parcelAdopt), status.cpp (statuses and the status header).
#pragma once

#include <android/binder_parcel.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parcel/parcel_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the parcel code copies values in host order, which must be little-endian");

namespace binder_host::internal {

inline constexpr size_t roundUp4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

inline size_t remainingBytes(const AParcel* parcel) {
  const size_t size = parcel->data.size();
  return parcel->position >= size ? 0 : size - parcel->position;
}

// The `length` bytes at `position`, or null when the data ends before them.
inline const uint8_t* bytesAt(const AParcel* parcel, size_t position, size_t length) {
  const size_t size = parcel->data.size();
  if (position > size || size - position < length) return nullptr;
  return parcel->data.data() + position;
}

inline int32_t loadInt32(const uint8_t* source) {
  int32_t value;
  memcpy(&value, source, sizeof(value));
  return value;
}

inline void storeInt32(uint8_t* destination, int32_t value) {
  memcpy(destination, &value, sizeof(value));
}

// --- parcel_buffer.cpp

// Keeps the buffer of `data` (about to be destroyed) for the next parcel of this thread when it
// is large and larger than the one kept; `data` is left with the smaller one, which it frees.
void keepSpare(std::vector<uint8_t>* data);
// The per-thread cache of deleted parcels (parcel.cpp): a kept parcel (empty, its buffer kept)
// or null; and keeping one (emptied here), false when it is not kept and must be deleted.
AParcel* takeCachedParcel();
bool cacheParcel(AParcel* parcel);
// Makes the capacity at least `size` (at most kMaxParcelSize), at least doubling it, or takes
// over the thread's kept buffer when growing to kSpareMinimum or more.
binder_status_t reserveData(AParcel* parcel, size_t size);

// Makes `length` bytes at the position writable: checks the size limit, zero-fills any gap left
// by a position past the end, keeps the data size a multiple of 4 and removes the objects whose
// slots the write covers. Nothing changes on failure. The caller must fill the bytes and advance
// the position; nothing that follows a successful call may fail.
binder_status_t prepareWrite(AParcel* parcel, size_t length, uint8_t** out);

// Lengthens the data by `length` bytes, which the capacity must already hold, and returns where
// they begin. The new bytes are not initialised: the caller fills every one of them before it
// returns. Every record field is such an append, so this must compile to a few instructions in
// the caller. std::vector's own ways to lengthen it (resize, insert) are out-of-line calls with a
// zero-fill or a memmove behind them even when nothing is reallocated; with libstdc++ the end
// pointer is moved directly instead (std::vector derives from _Vector_base, whose _M_impl holds
// the three pointers; the C-style cast may name that protected base). uint8_t needs no
// construction, so the vector's state is what resize would have left, bar the zeros.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_SANITIZE_VECTOR) && !defined(_GLIBCXX_DEBUG)
inline uint8_t* extendWithinCapacity(std::vector<uint8_t>& data, size_t length) {
  using Base = std::_Vector_base<uint8_t, std::allocator<uint8_t>>;
  uint8_t*& finish = ((Base&)data)._M_impl._M_finish;  // NOLINT(google-readability-casting)
  uint8_t* const at = finish;
  finish = at + length;
  return at;
}
#else
inline uint8_t* extendWithinCapacity(std::vector<uint8_t>& data, size_t length) {
  const size_t size = data.size();
  data.resize(size + length);
  return data.data() + size;
}
#endif

// memcpy for the short runs that most arrays and strings of records are (a tensor's dimensions,
// a handle's values): up to 16 bytes with at most two fixed-size copies in place of a library
// call. The ranges must not overlap.
inline void copyBytes(uint8_t* destination, const void* source, size_t length) {
  const uint8_t* from = static_cast<const uint8_t*>(source);
  if (length >= 8 && length <= 16) {
    uint64_t head;
    uint64_t tail;
    memcpy(&head, from, 8);
    memcpy(&tail, from + length - 8, 8);
    memcpy(destination, &head, 8);
    memcpy(destination + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head;
    uint32_t tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + length - 4, 4);
    memcpy(destination, &head, 4);
    memcpy(destination + length - 4, &tail, 4);
  } else if (length > 0) {
    memcpy(destination, from, length);
  }
}

// Appends `total` bytes at the end of the data, where the position must be: an int32 `word`,
// `length` bytes, then zeros (total - 4 - length, fewer than 5). One copy per part, no zero-fill
// of the body first. The caller has checked the size limit (appendsWithinLimit). Nothing changes
// on failure.
__attribute__((always_inline)) inline binder_status_t appendBlock(AParcel* parcel, int32_t word,
                                                                  const void* bytes, size_t length,
                                                                  size_t total) {
  std::vector<uint8_t>& data = parcel->data;
  if (data.capacity() - data.size() < total) {
    const binder_status_t status = reserveData(parcel, data.size() + total);
    if (status != STATUS_OK) return status;
  }
  uint8_t* destination = extendWithinCapacity(data, total);
  // The zeros first, as one word over the last four bytes; the word and the bytes then cover
  // what is theirs of it.
  storeInt32(destination + total - 4, 0);
  storeInt32(destination, word);
  copyBytes(destination + 4, bytes, length);
  parcel->position += total;
  return STATUS_OK;
}

// True when `length` bytes can be appended at the position without passing the size limit.
inline bool appendsWithinLimit(const AParcel* parcel, size_t length) {
  return parcel->position == parcel->data.size() && length <= kMaxParcelSize &&
         parcel->position <= kMaxParcelSize - length;
}

// A value written where the fast paths of writeValue do not apply: past the end (a gap to
// zero-fill), over object slots, at the size limit or beyond the capacity.
template <typename T>
__attribute__((noinline)) binder_status_t writeValueElsewhere(AParcel* parcel, T value) {
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, sizeof(T), &destination);
  if (status != STATUS_OK) return status;
  memcpy(destination, &value, sizeof(T));
  parcel->position += sizeof(T);
  return STATUS_OK;
}

// Inlined into every AParcel_write* of a single value, so that each is one function.
template <typename T>
__attribute__((always_inline)) inline binder_status_t writeValue(AParcel* parcel, T value) {
  static_assert(sizeof(T) % 4 == 0, "values occupy whole 4-byte words");
  std::vector<uint8_t>& data = parcel->data;
  const size_t position = parcel->position;
  const size_t size = data.size();
  if (__builtin_expect(position == size, 1)) {
    // Appending within the capacity, the common case: no object slot lies at or past the end and
    // the data stays a multiple of 4.
    if (__builtin_expect(data.capacity() - size >= sizeof(T) && size <= kMaxParcelSize - sizeof(T),
                         1)) {
      memcpy(extendWithinCapacity(data, sizeof(T)), &value, sizeof(T));
      parcel->position = position + sizeof(T);
      return STATUS_OK;
    }
  } else if (position < size && size - position >= sizeof(T) &&
             (parcel->objects.empty() ||
              parcel->objects.back().offset + kObjectSlotSize <= position)) {
    // Over bytes already written that hold no object slot, such as a record's size prefix filled
    // in after its fields: the size stays as it is.
    memcpy(data.data() + position, &value, sizeof(T));
    parcel->position = position + sizeof(T);
    return STATUS_OK;
  }
  return writeValueElsewhere(parcel, value);
}

template <typename T>
__attribute__((always_inline)) inline binder_status_t readValue(const AParcel* parcel, T* value) {
  const size_t position = parcel->position;
  const size_t size = parcel->data.size();
  // The position never comes near SIZE_MAX (it is set from an int32 or moved within the data),
  // so one comparison covers both a position past the end and too few bytes after it.
  if (position + sizeof(T) > size) return STATUS_NOT_ENOUGH_DATA;
  memcpy(value, parcel->data.data() + position, sizeof(T));
  parcel->position = position + sizeof(T);
  return STATUS_OK;
}

// The header of a packed array (int32, int64, float, double, byte) and of a string array before
// its elements: the count, and in the alternative layout an int32 byte length of the elements
// after it. The null form (-1) is the count alone in both layouts.
#if defined(BINDER_HOST_ALT_LAYOUT)
constexpr size_t kArrayHeaderSize = 8;
#else
constexpr size_t kArrayHeaderSize = 4;
#endif

// Reads an array's count at the position. On STATUS_OK, *count is -1 (null) or the count, and
// `headerSize` header bytes and `elementSize * count` bytes (rounded up to 4) are known to follow.
__attribute__((always_inline)) inline binder_status_t readArrayCount(const AParcel* parcel,
                                                                     size_t headerSize,
                                                                     size_t elementSize,
                                                                     int32_t* count) {
  const uint8_t* source = bytesAt(parcel, parcel->position, 4);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  const int32_t value = loadInt32(source);
  if (value < -1) return STATUS_BAD_VALUE;
  if (value >= 0 && remainingBytes(parcel) < headerSize) return STATUS_NOT_ENOUGH_DATA;
  if (value > 0) {
    const size_t available = remainingBytes(parcel) - headerSize;
    const size_t needed = static_cast<size_t>(value);
    if (needed > available / elementSize || roundUp4(needed * elementSize) > available) {
      return STATUS_BAD_VALUE;
    }
  }
  *count = value;
  return STATUS_OK;
}

// --- parcel_objects.cpp

// Releases what one table entry owns. A valid entry holds exactly one of the two.
void releaseObject(const ParcelObject& object);
void releaseObjects(std::vector<ParcelObject>* objects);
// Removes the table entries whose slots overlap [begin, end), releasing what they own.
void dropObjects(AParcel* parcel, size_t begin, size_t end);

// --- parcel_strings.cpp

// True when the `n` bytes at `s` are UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUtf8(const uint8_t* s, size_t n);
// Replaces every byte of `s` that is not part of a valid UTF-8 sequence with '?'.
void sanitizeUtf8(uint8_t* s, size_t n);

// The host string layout (hostString*): int32 byte length, the UTF-8 bytes, one zero byte, zeros
// up to a multiple of 4. The status header's message always uses it.
inline size_t hostStringWireSize(size_t length) { return 4 + roundUp4(length + 1); }
// Writes the host encoding of `length` bytes into `destination` (hostStringWireSize bytes).
void storeHostString(uint8_t* destination, const char* bytes, size_t length);

// A string found in the data, not yet handed out.
struct StringSpan {
  bool isNull = false;
  const char* bytes = nullptr;  // where the encoded text starts (UTF-8, or UTF-16 code units)
  size_t length = 0;            // UTF-8 bytes of the text, without the terminator
  size_t units = 0;             // alternative layout: UTF-16 code units, without the terminator
  size_t wireSize = 0;          // bytes the encoding occupies, length word included
};

// Parses the host string encoding at `position` without moving. STATUS_NOT_ENOUGH_DATA when the
// length word is cut short; STATUS_BAD_VALUE for a length below -1, one that the remaining bytes
// cannot hold, a missing terminator or (when `checkUtf8`) bytes that are not UTF-8.
binder_status_t parseHostString(const AParcel* parcel, size_t position, bool checkUtf8,
                                StringSpan* span);

}  // namespace binder_host::internal
