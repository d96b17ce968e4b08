// C++ helpers over the parcel API: the allocators and element functions that the C array and
// string reads take, and AParcel_writeData / AParcel_readData for the value types that
// interfaces carry.
//
// Allocators and element functions are called by the parcel code only with the counts and
// indexes it announced. The element functions use bounds-tested access (std::vector::at), so an
// index at or past the end throws std::out_of_range; the parcel code never passes one. Memory
// that cannot be had makes an allocator refuse (the read then fails with STATUS_NO_MEMORY)
// instead of throwing.
//
// AParcel_writeData / AParcel_readData never use a null form: a string always has its bytes, an
// array its count, a record its non-null marker 1, and a binder or descriptor must be present.
// On reading, every null form is refused (STATUS_UNEXPECTED_NULL). A failed read leaves the
// target as the failing step left it (an array may already be resized); the parcel position is
// where the failing step left it. The *Nullable* helpers carry null binders and descriptors.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ndk {

// --- Allocators and element functions -----------------------------------------------------------

// For AParcel_readString into a std::string. `length` counts the terminator (-1: null string).
// Length 0 or negative: refuses and leaves the string untouched. Otherwise resizes the string to
// length - 1 bytes and hands out its buffer (length bytes writable, the terminator included).
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
  if (length <= 0) return false;
  std::string* string = static_cast<std::string*>(stringData);
  try {
    const size_t size = static_cast<size_t>(length) - 1;
    if (string->empty() && string->capacity() < size) {
      // Reading into a fresh string, the usual case: one allocation of the exact size, cheaper
      // than resize's general path, with the same result.
      *string = std::string(size, '\0');
    } else {
      string->resize(size);
    }
  } catch (...) {
    return false;
  }
  *buffer = string->data();
  return true;
}

// For the plain array reads (int32, int64, float, double, byte) into a std::vector<T>. A negative
// count (the null array) refuses and leaves the vector untouched; otherwise resizes the vector
// (new elements 0) and hands out its first element.
template <typename T>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>,
                "plain arrays hold arithmetic elements; bool arrays have their own functions");
  if (length < 0) return false;
  std::vector<T>* vector = static_cast<std::vector<T>*>(vectorData);
  try {
    const size_t count = static_cast<size_t>(length);
    if (vector->empty() && vector->capacity() < count) {
      // Reading into a fresh vector, the usual case: one zeroed allocation of the exact size,
      // cheaper than resize's general path, with the same result.
      *vector = std::vector<T>(count);
    } else {
      vector->resize(count);
    }
  } catch (...) {
    return false;
  }
  *outBuffer = vector->data();
  return true;
}

// For the string array and parcelable array reads into a std::vector<T>. A negative count
// refuses and leaves the vector untouched; otherwise resizes the vector to the count: surplus
// elements at the end are destroyed, new ones default-constructed, the others stay in place.
template <typename T>
bool AParcel_stdVectorExternalAllocator(void* vectorData, int32_t length) {
  if (length < 0) return false;
  std::vector<T>* vector = static_cast<std::vector<T>*>(vectorData);
  try {
    vector->resize(static_cast<size_t>(length));
  } catch (...) {
    return false;
  }
  return true;
}

// For AParcel_readStringArray: element `index` of a std::vector<std::string> (bounds-tested),
// then as AParcel_stdStringAllocator.
inline bool AParcel_stdVectorStringElementAllocator(void* vectorData, size_t index, int32_t length,
                                                    char** buffer) {
  std::string& element = static_cast<std::vector<std::string>*>(vectorData)->at(index);
  return AParcel_stdStringAllocator(&element, length, buffer);
}

// For AParcel_writeStringArray: element `index` of a std::vector<std::string> (bounds-tested),
// its length in bytes as int32 and its zero-terminated bytes. A string too long for an int32
// reports INT32_MAX, which no parcel can take, so its write fails instead of being cut short.
inline const char* AParcel_stdVectorStringElementGetter(const void* vectorData, size_t index,
                                                        int32_t* outLength) {
  const std::string& element = static_cast<const std::vector<std::string>*>(vectorData)->at(index);
  constexpr size_t kMaxLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  *outLength = static_cast<int32_t>(element.size() > kMaxLength ? kMaxLength : element.size());
  return element.c_str();
}

// For AParcel_writeParcelableArray of a std::vector<T> of records: element `index`
// (bounds-tested), the non-null marker 1, then its writeToParcel. Returns the marker write's
// status if that fails, else writeToParcel's.
template <typename T>
binder_status_t AParcel_writeStdVectorParcelableElement(AParcel* parcel, const void* vectorData,
                                                        size_t index) {
  const T& element = static_cast<const std::vector<T>*>(vectorData)->at(index);
  const binder_status_t status = AParcel_writeInt32(parcel, 1);
  if (status != STATUS_OK) return status;
  return element.writeToParcel(parcel);
}

// For AParcel_readParcelableArray into a std::vector<T> of records: element `index`
// (bounds-tested), the int32 marker (a failed read returns its status, 0 returns
// STATUS_UNEXPECTED_NULL), then the element's readFromParcel.
template <typename T>
binder_status_t AParcel_readStdVectorParcelableElement(const AParcel* parcel, void* vectorData,
                                                       size_t index) {
  T& element = static_cast<std::vector<T>*>(vectorData)->at(index);
  int32_t marker = 0;
  const binder_status_t status = AParcel_readInt32(parcel, &marker);
  if (status != STATUS_OK) return status;
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  return element.readFromParcel(parcel);
}

namespace impl {

// True for record types: T::writeToParcel(AParcel*) const and T::readFromParcel(const AParcel*).
template <typename T, typename = void>
struct IsParcelableRecord : std::false_type {};
template <typename T>
struct IsParcelableRecord<
    T, std::void_t<decltype(std::declval<const T&>().writeToParcel(std::declval<AParcel*>())),
                   decltype(std::declval<T&>().readFromParcel(std::declval<const AParcel*>()))>>
    : std::true_type {};

// A container size as an int32 count; false when it cannot be one.
template <typename Container>
bool parcelCount(const Container& container, int32_t* count) {
  if (container.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  *count = static_cast<int32_t>(container.size());
  return true;
}

// Plain array allocator for a vector whose elements have the wire type's size and
// representation (uint32_t over int32 arrays, uint64_t over int64 arrays).
template <typename Stored, typename Wire>
bool parcelReinterpretVectorAllocator(void* vectorData, int32_t length, Wire** outBuffer) {
  static_assert(sizeof(Stored) == sizeof(Wire) && std::is_integral_v<Stored> &&
                std::is_integral_v<Wire>);
  if (length < 0) return false;
  std::vector<Stored>* vector = static_cast<std::vector<Stored>*>(vectorData);
  try {
    vector->resize(static_cast<size_t>(length));
  } catch (...) {
    return false;
  }
  *outBuffer = reinterpret_cast<Wire*>(vector->data());
  return true;
}

inline bool parcelBoolVectorGetter(const void* vectorData, size_t index) {
  return static_cast<const std::vector<bool>*>(vectorData)->at(index);
}
inline bool parcelBoolVectorAllocator(void* vectorData, int32_t length) {
  return AParcel_stdVectorExternalAllocator<bool>(vectorData, length);
}
inline void parcelBoolVectorSetter(void* vectorData, size_t index, bool value) {
  static_cast<std::vector<bool>*>(vectorData)->at(index) = value;
}

}  // namespace impl

// --- Binders and descriptors --------------------------------------------------------------------

// A binder that may be null.
inline binder_status_t AParcel_writeNullableStrongBinder(AParcel* parcel,
                                                         const SpAIBinder& binder) {
  return AParcel_writeStrongBinder(parcel, binder.get());
}
inline binder_status_t AParcel_readNullableStrongBinder(const AParcel* parcel, SpAIBinder* binder) {
  AIBinder* read = nullptr;
  const binder_status_t status = AParcel_readStrongBinder(parcel, &read);
  if (status != STATUS_OK) return status;
  binder->set(read);
  return STATUS_OK;
}

// A binder that must be present: null is refused with STATUS_UNEXPECTED_NULL on writing and on
// reading (the target is then left as it was).
inline binder_status_t AParcel_writeRequiredStrongBinder(AParcel* parcel,
                                                         const SpAIBinder& binder) {
  if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
  return AParcel_writeStrongBinder(parcel, binder.get());
}
inline binder_status_t AParcel_readRequiredStrongBinder(const AParcel* parcel, SpAIBinder* binder) {
  AIBinder* read = nullptr;
  const binder_status_t status = AParcel_readStrongBinder(parcel, &read);
  if (status != STATUS_OK) return status;
  if (read == nullptr) return STATUS_UNEXPECTED_NULL;
  binder->set(read);
  return STATUS_OK;
}

// A descriptor that may be absent (-1). The parcel carries its own duplicate; a read hands the
// target a new duplicate (closing what the target held before).
inline binder_status_t AParcel_writeNullableParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
  return AParcel_writeParcelFileDescriptor(parcel, fd.get() < 0 ? -1 : fd.get());
}
inline binder_status_t AParcel_readNullableParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
  int read = -1;
  const binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
  if (status != STATUS_OK) return status;
  fd->set(read);
  return STATUS_OK;
}

// A descriptor that must be present: -1 is refused with STATUS_UNEXPECTED_NULL on writing and on
// reading (the target is then left as it was).
inline binder_status_t AParcel_writeRequiredParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
  if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
  return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}
inline binder_status_t AParcel_readRequiredParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
  int read = -1;
  const binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
  if (status != STATUS_OK) return status;
  if (read < 0) return STATUS_UNEXPECTED_NULL;
  fd->set(read);
  return STATUS_OK;
}

// --- AParcel_writeData / AParcel_readData -------------------------------------------------------

// Pointers would otherwise convert silently to bool.
template <typename T>
binder_status_t AParcel_writeData(AParcel* parcel, const T* value) = delete;

inline binder_status_t AParcel_writeData(AParcel* parcel, const int32_t& value) {
  return AParcel_writeInt32(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const uint32_t& value) {
  return AParcel_writeUint32(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const int64_t& value) {
  return AParcel_writeInt64(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const uint64_t& value) {
  return AParcel_writeUint64(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const float& value) {
  return AParcel_writeFloat(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const double& value) {
  return AParcel_writeDouble(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const bool& value) {
  return AParcel_writeBool(parcel, value);
}

inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
  return AParcel_readInt32(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, uint32_t* value) {
  return AParcel_readUint32(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, int64_t* value) {
  return AParcel_readInt64(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, uint64_t* value) {
  return AParcel_readUint64(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, float* value) {
  return AParcel_readFloat(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, double* value) {
  return AParcel_readDouble(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, bool* value) {
  return AParcel_readBool(parcel, value);
}

// A string too long for a parcel fails with STATUS_NO_MEMORY.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& value) {
  int32_t length;
  if (!impl::parcelCount(value, &length)) return STATUS_NO_MEMORY;
  return AParcel_writeString(parcel, value.data(), length);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* value) {
  return AParcel_readString(parcel, value, AParcel_stdStringAllocator);
}

inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<int32_t>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeInt32Array(parcel, value.data(), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<int32_t>* value) {
  return AParcel_readInt32Array(parcel, value, AParcel_stdVectorAllocator<int32_t>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<uint32_t>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeInt32Array(parcel, reinterpret_cast<const int32_t*>(value.data()), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<uint32_t>* value) {
  return AParcel_readInt32Array(parcel, value,
                                impl::parcelReinterpretVectorAllocator<uint32_t, int32_t>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<int64_t>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeInt64Array(parcel, value.data(), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<int64_t>* value) {
  return AParcel_readInt64Array(parcel, value, AParcel_stdVectorAllocator<int64_t>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<uint64_t>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeInt64Array(parcel, reinterpret_cast<const int64_t*>(value.data()), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<uint64_t>* value) {
  return AParcel_readInt64Array(parcel, value,
                                impl::parcelReinterpretVectorAllocator<uint64_t, int64_t>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<float>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeFloatArray(parcel, value.data(), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<float>* value) {
  return AParcel_readFloatArray(parcel, value, AParcel_stdVectorAllocator<float>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<double>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeDoubleArray(parcel, value.data(), count);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<double>* value) {
  return AParcel_readDoubleArray(parcel, value, AParcel_stdVectorAllocator<double>);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<bool>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeBoolArray(parcel, &value, count, impl::parcelBoolVectorGetter);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<bool>* value) {
  return AParcel_readBoolArray(parcel, value, impl::parcelBoolVectorAllocator,
                               impl::parcelBoolVectorSetter);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<std::string>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeStringArray(parcel, &value, count, AParcel_stdVectorStringElementGetter);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<std::string>* value) {
  return AParcel_readStringArray(parcel, value, AParcel_stdVectorExternalAllocator<std::string>,
                                 AParcel_stdVectorStringElementAllocator);
}

// A binder that must be present (null: STATUS_UNEXPECTED_NULL).
inline binder_status_t AParcel_writeData(AParcel* parcel, const SpAIBinder& value) {
  return AParcel_writeRequiredStrongBinder(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, SpAIBinder* value) {
  return AParcel_readRequiredStrongBinder(parcel, value);
}

// A descriptor that must be present (-1: STATUS_UNEXPECTED_NULL).
inline binder_status_t AParcel_writeData(AParcel* parcel, const ScopedFileDescriptor& value) {
  return AParcel_writeRequiredParcelFileDescriptor(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, ScopedFileDescriptor* value) {
  return AParcel_readRequiredParcelFileDescriptor(parcel, value);
}

// An int32 count, then each descriptor as a required one. The null array (-1) is refused with
// STATUS_UNEXPECTED_NULL; a count below -1, or one that the remaining bytes cannot hold (at
// least 4 bytes per element), with STATUS_BAD_VALUE before the vector is resized.
inline binder_status_t AParcel_writeData(AParcel* parcel,
                                         const std::vector<ScopedFileDescriptor>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  binder_status_t status = AParcel_writeInt32(parcel, count);
  for (size_t i = 0; status == STATUS_OK && i < value.size(); ++i) {
    status = AParcel_writeRequiredParcelFileDescriptor(parcel, value[i]);
  }
  return status;
}
namespace impl {
// The descriptors of AParcel_readData below, after a count other than 0.
inline binder_status_t parcelReadDescriptors(const AParcel* parcel,
                                             std::vector<ScopedFileDescriptor>* value,
                                             int32_t count) {
  if (count == -1) return STATUS_UNEXPECTED_NULL;
  if (count < 0) return STATUS_BAD_VALUE;
  const int32_t remaining = AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
  if (remaining < 0 || count > remaining / 4) return STATUS_BAD_VALUE;
  try {
    value->resize(static_cast<size_t>(count));
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
  binder_status_t status = STATUS_OK;
  for (size_t i = 0; status == STATUS_OK && i < value->size(); ++i) {
    status = AParcel_readRequiredParcelFileDescriptor(parcel, &(*value)[i]);
  }
  return status;
}
}  // namespace impl

// A count of 0, the usual case, needs no size check (the read of the count left the position
// within the data) and empties the vector.
inline binder_status_t AParcel_readData(const AParcel* parcel,
                                        std::vector<ScopedFileDescriptor>* value) {
  int32_t count = 0;
  const binder_status_t status = AParcel_readInt32(parcel, &count);
  if (status != STATUS_OK) return status;
  if (count == 0) {
    value->clear();
    return STATUS_OK;
  }
  return impl::parcelReadDescriptors(parcel, value, count);
}

// A record: the non-null marker 1, then its writeToParcel. Reading: the marker (0:
// STATUS_UNEXPECTED_NULL; any other value counts as present), then its readFromParcel.
template <typename T, std::enable_if_t<impl::IsParcelableRecord<T>::value, int> = 0>
binder_status_t AParcel_writeData(AParcel* parcel, const T& value) {
  const binder_status_t status = AParcel_writeInt32(parcel, 1);
  if (status != STATUS_OK) return status;
  return value.writeToParcel(parcel);
}
template <typename T, std::enable_if_t<impl::IsParcelableRecord<T>::value, int> = 0>
binder_status_t AParcel_readData(const AParcel* parcel, T* value) {
  int32_t marker = 0;
  const binder_status_t status = AParcel_readInt32(parcel, &marker);
  if (status != STATUS_OK) return status;
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  return value->readFromParcel(parcel);
}

// An array of records: count, then each element with its own marker and encoding.
template <typename T, std::enable_if_t<impl::IsParcelableRecord<T>::value, int> = 0>
binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<T>& value) {
  int32_t count;
  if (!impl::parcelCount(value, &count)) return STATUS_NO_MEMORY;
  return AParcel_writeParcelableArray(parcel, &value, count,
                                      AParcel_writeStdVectorParcelableElement<T>);
}
template <typename T, std::enable_if_t<impl::IsParcelableRecord<T>::value, int> = 0>
binder_status_t AParcel_readData(const AParcel* parcel, std::vector<T>* value) {
  return AParcel_readParcelableArray(parcel, value, AParcel_stdVectorExternalAllocator<T>,
                                     AParcel_readStdVectorParcelableElement<T>);
}

}  // namespace ndk
