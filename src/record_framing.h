// The framing that every record of the interface shares, and the field encodings its fields use.
//
// A record on the wire, starting where its writeToParcel began:
//
//   offset 0   int32 size prefix: bytes from the start of the prefix to the end of the last field,
//              the prefix included (so never less than 4)
//   offset 4   the fields in declared order, each in the encoding of its type, nothing between
//
// A record that is a field of another record (or an argument, result or array element) is
// preceded by a non-null marker, int32 1, which its own size prefix does not count. Readers refuse
// a marker of 0 and take any other value as present.
//
// Old and new peers meet through the size prefix: a reader stops before the first field that
// starts at or past start + size, so fields that an older writer did not send keep the values they
// had, and it then moves to start + size, skipping trailing fields that a newer writer added. The
// test is made only before a field: a field that starts inside the record is read whole even when
// it runs past its end.
//
// Internal to the library; the functions return the failing parcel operation's status unchanged.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The records call the parcel through the GOT instead of a PLT stub, one jump less on each of the
// calls that every field costs. They remain calls to the NDK's exported functions, resolved by
// the dynamic linker. (A compiler without the attribute makes the same calls through the PLT.)
#if defined(__has_attribute)
#if __has_attribute(noplt)
extern "C" {
int32_t AParcel_getDataPosition(const AParcel* parcel) __attribute__((noplt));
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position)
    __attribute__((noplt));
binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) __attribute__((noplt));
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) __attribute__((noplt));
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length)
    __attribute__((noplt));
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator)
    __attribute__((noplt));
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length)
    __attribute__((noplt));
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) __attribute__((noplt));
binder_status_t AParcel_writeStringArray(AParcel* parcel, const void* arrayData, int32_t length,
                                         AParcel_stringArrayElementGetter getter)
    __attribute__((noplt));
binder_status_t AParcel_readStringArray(const AParcel* parcel, void* arrayData,
                                        AParcel_stringArrayAllocator allocator,
                                        AParcel_stringArrayElementAllocator elementAllocator)
    __attribute__((noplt));
}
#endif
#endif

// Hidden: what the compiler leaves out of line here is called directly within this library, not
// through the PLT (inline functions are otherwise exported and interposable).
#pragma GCC visibility push(hidden)

namespace aidl::vendor::velra::hardware::aiservice::internal {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kNonNullMarker = 1;

// Writes one record's size prefix around the fields that the caller writes in between:
//
//   RecordWriter frame(parcel);          // or frame(parcel, start) when the caller knows it
//   if (binder_status_t s = frame.begin(size); s != STATUS_OK) return s;
//   ... write the fields; on the first failure: return frame.fail(status) ...
//   return frame.finish();
//
// When the caller knows the record's length before writing it (`size`, from the sizes below),
// the prefix is written with it and nothing is filled in afterwards: a successful write moves the
// position by exactly the length of its encoding, so the fields end at start + size. Otherwise
// (size -1) the prefix is a placeholder 0 until finish() writes end - start over it, and nothing
// else may write into the parcel in between.
//
// After a failure the parcel holds the placeholder 0 in the prefix and the fields written so far,
// with the position where the failing write left it, either way; the caller abandons it.
class RecordWriter {
 public:
  // The record starts at the current position, which begin() asks for.
  explicit RecordWriter(AParcel* parcel) : parcel_(parcel) {}
  // The record starts at `start`, the current position (a nested record whose place the outer
  // record's writer has worked out).
  RecordWriter(AParcel* parcel, int32_t start) : parcel_(parcel), start_(start) {}

  // Writes the prefix: `size` when it lies in [4, INT32_MAX], else the placeholder 0. Returns
  // that write's status.
  binder_status_t begin(int64_t size = -1) {
    if (start_ < 0) start_ = AParcel_getDataPosition(parcel_);
    known_ = size >= 4 && size <= kInt32Max;
    size_ = known_ ? static_cast<int32_t>(size) : 0;
    return AParcel_writeInt32(parcel_, size_);
  }

  // With the placeholder: writes end - start over it and moves back to the end. These operations
  // work on bytes just written, so their results are not examined. Returns STATUS_OK; `size`, if
  // given, receives the record's length.
  binder_status_t finish(int32_t* size = nullptr) {
    if (!known_) fillInPlaceholder();
    if (size != nullptr) *size = size_;
    return STATUS_OK;
  }

  // After a field's write failed with `status`: puts the placeholder 0 back over a prefix written
  // up front, so that the parcel looks as it does after a failure with the placeholder, and
  // returns `status`.
  binder_status_t fail(binder_status_t status) const {
    if (known_) {
      const int32_t position = AParcel_getDataPosition(parcel_);
      (void)AParcel_setDataPosition(parcel_, start_);
      (void)AParcel_writeInt32(parcel_, 0);
      (void)AParcel_setDataPosition(parcel_, position);
    }
    return status;
  }

 private:
  __attribute__((noinline)) void fillInPlaceholder() {
    const int32_t end = AParcel_getDataPosition(parcel_);
    size_ = end - start_;
    (void)AParcel_setDataPosition(parcel_, start_);
    (void)AParcel_writeInt32(parcel_, size_);
    (void)AParcel_setDataPosition(parcel_, end);
  }

  AParcel* parcel_;
  int32_t start_ = -1;
  int32_t size_ = 0;
  bool known_ = false;
};

// Reads one record's size prefix and tells which fields lie inside it:
//
//   RecordReader frame(parcel);          // or frame(parcel, start) when the caller knows it
//   if (binder_status_t s = frame.begin(); s != STATUS_OK) return s;
//   if (!frame.fieldInside()) return frame.finish();
//   status = frame.readInt32(&field);   // or another read below, or a read followed by sync()
//   if (status != STATUS_OK) return status;
//   ... repeat the test before each field ...
//   return frame.finish();
//
// The reader keeps the position's offset from the start itself instead of asking the parcel
// before each field: a successful read of a value or a plain array moves the position by the
// length of its encoding, which the reader adds. After a field of unknown length (a string, a
// record read through its readFromParcel) it asks the parcel once (sync()); after a nested record
// read with a known start, which ends at its start + size, it adds 4 + size (advance()). Every
// field read must go through one of these.
class RecordReader {
 public:
  // The record starts at the current position, which begin() asks for.
  explicit RecordReader(const AParcel* parcel) : parcel_(parcel) {}
  // The record starts at `start`, the current position.
  RecordReader(const AParcel* parcel, int32_t start) : parcel_(parcel), start_(start) {}

  // Reads the size prefix. Returns the read's status if it fails, STATUS_BAD_VALUE for a size
  // below 4 or one whose end start + size would not fit in an int32, else STATUS_OK.
  binder_status_t begin() {
    if (start_ < 0) start_ = AParcel_getDataPosition(parcel_);
    // Read into a local: a member whose address went to the parcel would have to be reloaded
    // from memory after every later call.
    int32_t size = 0;
    const binder_status_t status = AParcel_readInt32(parcel_, &size);
    if (status != STATUS_OK) return status;
    size_ = size;
    offset_ = 4;
    if (size < 4) return STATUS_BAD_VALUE;
    // size >= 4 here, so the subtraction cannot overflow.
    if (start_ > kInt32Max - size) return STATUS_BAD_VALUE;
    return STATUS_OK;
  }

  // True when a field starting at the current position lies inside the record.
  bool fieldInside() const { return offset_ < size_; }

  binder_status_t readInt32(int32_t* value) {
    const binder_status_t status = AParcel_readInt32(parcel_, value);
    if (status != STATUS_OK) return status;
    offset_ += 4;
    return STATUS_OK;
  }

  // The null array is refused with the platform's status.
  binder_status_t readInt32Array(std::vector<int32_t>* values) {
    const binder_status_t status =
        AParcel_readInt32Array(parcel_, values, ::ndk::AParcel_stdVectorAllocator<int32_t>);
    if (status != STATUS_OK) return status;
    offset_ += 4 + 4 * static_cast<int64_t>(values->size());
    return STATUS_OK;
  }

  // A nested record: the marker (0 gives STATUS_UNEXPECTED_NULL, any other value is present),
  // then the record, whose own size prefix says where it ends.
  template <typename Record>
  binder_status_t readNested(Record* record) {
    int32_t marker = 0;
    binder_status_t status = AParcel_readInt32(parcel_, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    status = record->readFromParcel(parcel_);
    if (status != STATUS_OK) return status;
    sync();
    return STATUS_OK;
  }

  // The null form is refused by the allocator; the platform's status comes back unchanged.
  binder_status_t readString(std::string* value) {
    const binder_status_t status =
        AParcel_readString(parcel_, value, ::ndk::AParcel_stdStringAllocator);
    if (status != STATUS_OK) return status;
    sync();
    return STATUS_OK;
  }

  binder_status_t readStringArray(std::vector<std::string>* values) {
    const binder_status_t status = AParcel_readStringArray(
        parcel_, values, ::ndk::AParcel_stdVectorExternalAllocator<std::string>,
        ::ndk::AParcel_stdVectorStringElementAllocator);
    if (status != STATUS_OK) return status;
    sync();
    return STATUS_OK;
  }

  // A nested record's marker: 0 gives STATUS_UNEXPECTED_NULL, any other value is present.
  binder_status_t readMarker() {
    int32_t marker = 0;
    const binder_status_t status = AParcel_readInt32(parcel_, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    offset_ += 4;
    return STATUS_OK;
  }

  // Where the next field starts.
  int32_t position() const { return static_cast<int32_t>(start_ + offset_); }

  // After a field of `bytes` bytes read by other means.
  void advance(int64_t bytes) { offset_ += bytes; }

  // Takes the offset from the parcel, after a field whose length the reader cannot tell.
  void sync() { offset_ = static_cast<int64_t>(AParcel_getDataPosition(parcel_)) - start_; }

  // Moves to start + size, past any fields that this version does not know, unless the fields
  // ended there. A size that reaches past the data is allowed here and shows at the next read;
  // the move's result is not examined. Returns STATUS_OK.
  // `size`, if given, receives the record's size: the position is then start + size.
  binder_status_t finish(int32_t* size = nullptr) const {
    if (offset_ != size_) (void)AParcel_setDataPosition(parcel_, start_ + size_);
    if (size != nullptr) *size = size_;
    return STATUS_OK;
  }

 private:
  const AParcel* parcel_;
  int32_t start_ = -1;
  int32_t size_ = 0;
  int64_t offset_ = 0;  // of the position from start_
};

// The lengths of the framed records (size prefix included) that a writer knows before writing
// them, for RecordWriter::begin: -1 when the length is not known up front (descriptors, whose
// encoding the handle's own code decides) or could not fit in an int32 (the write then fails
// where it would have failed anyway).
constexpr int64_t kUnknownSize = -1;

// A string's encoding: length word, bytes, zero byte, padding to 4.
inline int64_t stringWireSize(const std::string& value) {
  if (value.size() >= static_cast<size_t>(kInt32Max)) return kUnknownSize;
  return 4 + ((static_cast<int64_t>(value.size()) + 1 + 3) & ~int64_t{3});
}

// An int32 array's encoding: count word and 4 bytes per element.
inline int64_t int32ArrayWireSize(const std::vector<int32_t>& values) {
  if (values.size() >= static_cast<size_t>(kInt32Max) / 4) return kUnknownSize;
  return 4 + 4 * static_cast<int64_t>(values.size());
}

// The sum of the parts, or kUnknownSize when any of them is.
template <typename... Parts>
int64_t sumOfSizes(int64_t fixed, Parts... parts) {
  if (((parts < 0) || ...)) return kUnknownSize;
  return (fixed + ... + parts);
}

// A record field: the non-null marker, then the record's own framed encoding.
template <typename Record>
binder_status_t writeNested(AParcel* parcel, const Record& record) {
  const binder_status_t status = AParcel_writeInt32(parcel, kNonNullMarker);
  if (status != STATUS_OK) return status;
  return record.writeToParcel(parcel);
}

// A string: its bytes and byte length, never the null form. A string too long for an int32 length
// gives STATUS_BAD_VALUE rather than a truncated length.
inline binder_status_t writeString(AParcel* parcel, const std::string& value) {
  if (value.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
}

inline binder_status_t writeStringArray(AParcel* parcel, const std::vector<std::string>& values) {
  if (values.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeStringArray(parcel, &values, static_cast<int32_t>(values.size()),
                                  ::ndk::AParcel_stdVectorStringElementGetter);
}

// An empty vector passes count 0 (its element pointer may be null).
inline binder_status_t writeInt32Array(AParcel* parcel, const std::vector<int32_t>& values) {
  if (values.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeInt32Array(parcel, values.data(), static_cast<int32_t>(values.size()));
}

}  // namespace aidl::vendor::velra::hardware::aiservice::internal

#pragma GCC visibility pop
