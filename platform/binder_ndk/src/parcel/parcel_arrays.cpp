// Arrays: packed arrays (int32, int64, float, double, byte) with their inline fast path, bool
// arrays and parcelable arrays, and their counts.
#include <android/binder_parcel.h>

#include <vector>

#include "parcel/parcel_parts.h"

namespace binder_host::internal {
namespace {

// Every case of a plain array write: the null form, refusals, writes at the size limit, past the
// end or over object slots.
template <typename T>
__attribute__((noinline)) binder_status_t writePackedArrayElsewhere(AParcel* parcel, const T* array,
                                                                    int32_t length) {
  // The null form is the count alone in both layouts, with no byte length after it. A non-null
  // array passed with length -1 is refused as contradictory.
  if (length == -1) {
    if (array != nullptr) return STATUS_BAD_VALUE;
    return writeValue<int32_t>(parcel, -1);
  }
  if (length < -1 || (array == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t count = static_cast<size_t>(length);
  // Checked before the multiplication so that the byte count stays bounded. For int64 the most
  // that passes is 8388608 elements; those alone fill the limit, so the header then makes
  // prepareWrite refuse them.
  if (count > kMaxParcelSize / sizeof(T)) return STATUS_NO_MEMORY;
  const size_t bytes = count * sizeof(T);
  const size_t total = kArrayHeaderSize + roundUp4(bytes);
  // With the 8-byte header, appends also go through prepareWrite, and the byte length is stored
  // below.
  if (kArrayHeaderSize == 4 && appendsWithinLimit(parcel, total)) {
    return appendBlock(parcel, length, array, bytes, total);
  }
  uint8_t* destination;
  // Nothing is stored until this succeeds, so a refusal leaves the parcel unchanged. It also
  // releases any objects whose slots the array overwrites.
  const binder_status_t status = prepareWrite(parcel, total, &destination);
  if (status != STATUS_OK) return status;
  storeInt32(destination, length);
  if (kArrayHeaderSize == 8) storeInt32(destination + 4, static_cast<int32_t>(bytes));
  if (bytes > 0) memcpy(destination + kArrayHeaderSize, array, bytes);
  // When overwriting, the padding may still hold old bytes, so it is cleared explicitly. Five
  // bytes in the host layout give a total of 12, and the last 3 are zeroed here.
  memset(destination + kArrayHeaderSize + bytes, 0, total - kArrayHeaderSize - bytes);
  parcel->position += total;
  return STATUS_OK;
}

// The common case inline: a real array appended at the end within the capacity and the limit.
template <typename T>
__attribute__((always_inline)) inline binder_status_t writePackedArray(AParcel* parcel,
                                                                       const T* array,
                                                                       int32_t length) {
  // Null arrays, negative lengths and oversized counts leave for the out-of-line path, which picks
  // their status. A null pointer is fine for an empty array.
  if (__builtin_expect(length >= 0 && static_cast<size_t>(length) <= kMaxParcelSize / sizeof(T) &&
                           (array != nullptr || length == 0),
                       1)) {
    std::vector<uint8_t>& data = parcel->data;
    const size_t bytes = static_cast<size_t>(length) * sizeof(T);
    const size_t total = kArrayHeaderSize + roundUp4(bytes);
    const size_t position = parcel->position;
    const size_t size = data.size();
    // Writing exactly at the end also means that no object slot can lie in the range, so this path
    // needs no dropObjects.
    if (__builtin_expect(
            position == size && data.capacity() - size >= total && size <= kMaxParcelSize - total,
            1)) {
      uint8_t* destination = extendWithinCapacity(data, total);
      // This must come before the other stores, since the last word may also hold real content.
      // Five bytes in the host layout zero offsets 8 to 11, then the fifth byte lands on offset 8;
      // for an empty array the word is the header itself.
      storeInt32(destination + total - 4, 0);  // the padding, if any; see appendBlock
      storeInt32(destination, length);
      if (kArrayHeaderSize == 8) storeInt32(destination + 4, static_cast<int32_t>(bytes));
      copyBytes(destination + kArrayHeaderSize, array, bytes);
      parcel->position = position + total;
      return STATUS_OK;
    }
  }
  return writePackedArrayElsewhere(parcel, array, length);
}

// The count is read without moving the position, which advances only once the allocator has agreed
// and the elements are copied. That is why each early return leaves the read repeatable from the
// same place.
template <typename T>
binder_status_t readPackedArray(const AParcel* parcel, void* arrayData,
                                bool (*allocator)(void*, int32_t, T**)) {
  if (allocator == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  const binder_status_t status = readArrayCount(parcel, kArrayHeaderSize, sizeof(T), &count);
  if (status != STATUS_OK) return status;
  T* buffer = nullptr;
  if (count == -1) {
    if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    // A null array takes 4 bytes even when kArrayHeaderSize is 8, matching what the write side
    // stores for -1.
    parcel->position += 4;
    return STATUS_OK;
  }
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  // The alternative layout's byte length must agree with the count.
  if (kArrayHeaderSize == 8 &&
      loadInt32(parcel->data.data() + parcel->position + 4) != static_cast<int32_t>(bytes)) {
    return STATUS_BAD_VALUE;
  }
  // The allocator also runs for an empty array, with count 0, and only then may it leave the
  // buffer null.
  if (!allocator(arrayData, count, &buffer) || (count > 0 && buffer == nullptr)) {
    return STATUS_NO_MEMORY;
  }
  copyBytes(reinterpret_cast<uint8_t*>(buffer),
            parcel->data.data() + parcel->position + kArrayHeaderSize, bytes);
  parcel->position += kArrayHeaderSize + roundUp4(bytes);
  return STATUS_OK;
}

}  // namespace
}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

extern "C" {

// Each element writer appends its own encoding at the current position. If one fails, the count
// and whatever was written before it stay, and the position is not moved back, so a caller that
// wants to discard them must do so itself.
binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData, int32_t length,
                                             AParcel_writeParcelableElement elementWriter) {
  if (length == -1) return writeValue<int32_t>(parcel, -1);
  if (length < -1 || (elementWriter == nullptr && length > 0)) return STATUS_BAD_VALUE;
  binder_status_t status = writeValue<int32_t>(parcel, length);
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
    status = elementWriter(parcel, arrayData, static_cast<size_t>(i));
  }
  return status;
}

binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader) {
  if (allocator == nullptr || elementReader == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  // The header is 4 bytes in both layouts, and 4 is the least an element can take: 20 remaining
  // bytes admit a count of at most 4.
  binder_status_t status = readArrayCount(parcel, 4, 4, &count);
  if (status != STATUS_OK) return status;
  if (count == -1) {
    if (!allocator(arrayData, -1)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  if (!allocator(arrayData, count)) return STATUS_NO_MEMORY;
  // Element readers move the position themselves, so the place of the count is kept to undo all of
  // their moves when one fails. Elements already stored through arrayData are not undone.
  const size_t start = parcel->position;
  parcel->position += 4;
  for (int32_t i = 0; i < count; ++i) {
    status = elementReader(parcel, arrayData, static_cast<size_t>(i));
    if (status != STATUS_OK) {
      parcel->position = start;
      return status;
    }
  }
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeInt64Array(AParcel* parcel, const int64_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeFloatArray(AParcel* parcel, const float* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeDoubleArray(AParcel* parcel, const double* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
// Bytes are the one packed type that can need padding; the other element sizes are multiples of 4.
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}

// Bools are fetched one at a time through the getter and take an int32 each, behind a 4-byte count
// in both layouts.
binder_status_t AParcel_writeBoolArray(AParcel* parcel, const void* arrayData, int32_t length,
                                       AParcel_boolArrayGetter getter) {
  if (length == -1) return writeValue<int32_t>(parcel, -1);
  if (length < -1 || (getter == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t count = static_cast<size_t>(length);
  if (count > kMaxParcelSize / 4) return STATUS_NO_MEMORY;
  const size_t total = 4 + 4 * count;
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, total, &destination);
  if (status != STATUS_OK) return status;
  storeInt32(destination, length);
  // The getter must not write to this parcel: destination points into its buffer, which growth
  // could move, and the position still stands at the count until the loop ends.
  for (size_t i = 0; i < count; ++i) {
    storeInt32(destination + 4 + 4 * i, getter(arrayData, i) ? 1 : 0);
  }
  parcel->position += total;
  return STATUS_OK;
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readInt64Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int64ArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readFloatArray(const AParcel* parcel, void* arrayData,
                                       AParcel_floatArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readDoubleArray(const AParcel* parcel, void* arrayData,
                                        AParcel_doubleArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}

binder_status_t AParcel_readBoolArray(const AParcel* parcel, void* arrayData,
                                      AParcel_boolArrayAllocator allocator,
                                      AParcel_boolArraySetter setter) {
  if (allocator == nullptr || setter == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  const binder_status_t status = readArrayCount(parcel, 4, 4, &count);
  if (status != STATUS_OK) return status;
  if (count == -1) {
    if (!allocator(arrayData, -1)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  // There is no buffer to check here, as the storage stays behind arrayData and is filled through
  // the setter.
  if (!allocator(arrayData, count)) return STATUS_NO_MEMORY;
  const uint8_t* source = parcel->data.data() + parcel->position + 4;
  // Any nonzero word reads as true. The setter cannot report failure, so nothing needs rewinding
  // and the position moves once at the end, by 16 bytes for three bools.
  for (int32_t i = 0; i < count; ++i) {
    setter(arrayData, static_cast<size_t>(i), loadInt32(source + 4 * static_cast<size_t>(i)) != 0);
  }
  parcel->position += 4 + 4 * static_cast<size_t>(count);
  return STATUS_OK;
}

}  // extern "C"
