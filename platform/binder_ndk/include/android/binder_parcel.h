// Parcels: the byte containers that transactions carry.
//
// A parcel holds little-endian data, 4-byte aligned, read and written at a current position,
// and an object table of the binders and file descriptors it carries. Every read checks bounds:
// reading past the end gives STATUS_NOT_ENOUGH_DATA; an announced array count or string length
// that cannot fit in the remaining bytes gives STATUS_BAD_VALUE before any allocator is called;
// a binder or descriptor read where no such object was written gives STATUS_BAD_VALUE. A failed
// read leaves the position where it was. A parcel holds at most 64 MiB of data: a write that would
// take it past that limit fails with STATUS_NO_MEMORY and changes nothing (a string or
// parcelable array keeps the elements written before the one that failed). A transaction over a
// session carries at most 1 MiB: a larger request or reply fails with STATUS_FAILED_TRANSACTION.
//
// One parcel is used by one thread at a time.
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;

struct AParcel;
typedef struct AParcel AParcel;

// An empty parcel, position 0. Release it with AParcel_delete.
AParcel* AParcel_create(void);
// Releases a parcel with the descriptors and binder references it holds; null is accepted.
void AParcel_delete(AParcel* parcel);

int32_t AParcel_getDataPosition(const AParcel* parcel);
// A negative position gives STATUS_BAD_VALUE and does not move. A position past the end is
// allowed: reads from there fail with STATUS_NOT_ENOUGH_DATA, a write there first fills the gap
// with zeros.
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);
int32_t AParcel_getDataSize(const AParcel* parcel);
// Empties the parcel: data, position and objects (descriptors closed, references dropped).
binder_status_t AParcel_reset(AParcel* parcel);

// Copies `len` bytes of the parcel's data from `start` into `buffer`. A parcel that holds binders
// or descriptors gives STATUS_INVALID_OPERATION; a range outside the data gives STATUS_BAD_VALUE.
binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len);
// Replaces the parcel's content with `len` plain bytes, position 0. A length that is not a
// multiple of 4, or too large for a parcel, gives STATUS_BAD_VALUE.
binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value);
binder_status_t AParcel_writeFloat(AParcel* parcel, float value);
binder_status_t AParcel_writeDouble(AParcel* parcel, double value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value);
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value);

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value);
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value);
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value);
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value);

// Writes a binder (null allowed) into an object slot; the parcel holds a strong reference.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
// Reads a binder; *binder receives a new strong reference, or null for a null entry.
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);
// Writes a descriptor into an object slot; the parcel keeps its own duplicate, the caller keeps
// `fd`. -1 writes the null form. A descriptor that cannot be duplicated gives STATUS_BAD_VALUE.
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// Reads a descriptor; the caller owns the duplicate returned in *fd (-1 for the null form).
binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd);

// Writes the status header of a call status (see the wire format in platform/README.md). For a
// status with EX_TRANSACTION_FAILED nothing is written and its transport status is returned.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
// Reads a status header; *status receives a new status object on success.
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

// Strings. `length` is the byte length without terminator; -1 with a null pointer writes the null
// string. Bytes that are not valid UTF-8 give STATUS_BAD_VALUE, on writing and on reading.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
// Called once per string read with the length including the terminator, or -1 for the null
// string; returns false to refuse (the read then fails with STATUS_UNEXPECTED_NULL for the null
// string, STATUS_NO_MEMORY otherwise), else sets *buffer to `length` writable bytes.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

typedef const char* (*AParcel_stringArrayElementGetter)(const void* arrayData, size_t index,
                                                        int32_t* outLength);
binder_status_t AParcel_writeStringArray(AParcel* parcel, const void* arrayData, int32_t length,
                                         AParcel_stringArrayElementGetter getter);
// Array allocators are called once with the element count (-1 for the null array) and return
// false to refuse; the read then fails as for a refused string.
typedef bool (*AParcel_stringArrayAllocator)(void* arrayData, int32_t length);
typedef bool (*AParcel_stringArrayElementAllocator)(void* arrayData, size_t index, int32_t length,
                                                    char** buffer);
binder_status_t AParcel_readStringArray(const AParcel* parcel, void* arrayData,
                                        AParcel_stringArrayAllocator allocator,
                                        AParcel_stringArrayElementAllocator elementAllocator);

typedef binder_status_t (*AParcel_writeParcelableElement)(AParcel* parcel, const void* arrayData,
                                                          size_t index);
typedef binder_status_t (*AParcel_readParcelableElement)(const AParcel* parcel, void* arrayData,
                                                         size_t index);
typedef bool (*AParcel_parcelableArrayAllocator)(void* arrayData, int32_t length);
binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData,
                                             int32_t length,
                                             AParcel_writeParcelableElement elementWriter);
binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader);

// Arrays of plain values: int32 count (-1 for null) then the elements. A null `array` with a
// length of -1 writes the null array. The allocator sets *outBuffer to `length` elements.
typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
typedef bool (*AParcel_int64ArrayAllocator)(void* arrayData, int32_t length, int64_t** outBuffer);
typedef bool (*AParcel_floatArrayAllocator)(void* arrayData, int32_t length, float** outBuffer);
typedef bool (*AParcel_doubleArrayAllocator)(void* arrayData, int32_t length, double** outBuffer);
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);
// Bool arrays go through a getter and a setter, since a vector of bool has no contiguous storage.
typedef bool (*AParcel_boolArrayAllocator)(void* arrayData, int32_t length);
typedef bool (*AParcel_boolArrayGetter)(const void* arrayData, size_t index);
typedef void (*AParcel_boolArraySetter)(void* arrayData, size_t index, bool value);

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length);
binder_status_t AParcel_writeInt64Array(AParcel* parcel, const int64_t* array, int32_t length);
binder_status_t AParcel_writeFloatArray(AParcel* parcel, const float* array, int32_t length);
binder_status_t AParcel_writeDoubleArray(AParcel* parcel, const double* array, int32_t length);
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* array, int32_t length);
binder_status_t AParcel_writeBoolArray(AParcel* parcel, const void* arrayData, int32_t length,
                                       AParcel_boolArrayGetter getter);

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator);
binder_status_t AParcel_readInt64Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int64ArrayAllocator allocator);
binder_status_t AParcel_readFloatArray(const AParcel* parcel, void* arrayData,
                                       AParcel_floatArrayAllocator allocator);
binder_status_t AParcel_readDoubleArray(const AParcel* parcel, void* arrayData,
                                        AParcel_doubleArrayAllocator allocator);
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator);
binder_status_t AParcel_readBoolArray(const AParcel* parcel, void* arrayData,
                                      AParcel_boolArrayAllocator allocator,
                                      AParcel_boolArraySetter setter);

#ifdef __cplusplus
}  // extern "C"
#endif
