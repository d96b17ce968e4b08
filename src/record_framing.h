// The framing that every record of the interface shares, and the field encodings its fields use.
//
// A record on the wire, starting where its writeToParcel began:
//
//   int32 size prefix: bytes from the start of the prefix to the end of the last field, the
//         prefix included (so never less than 4)
//   the fields in declared order, each in the encoding of its type, nothing between
//
// A record that is a field of another record (or an argument, result or array element) is
// preceded by a non-null marker, int32 1, which its own size prefix does not count. Readers refuse
// a marker of 0 and take any other value as present.
//
// How many bytes a string, an array or a NativeHandle takes is the platform's business, and a
// device's platform lays them out otherwise than the host's. So nothing here computes a length:
// the writer takes the record's start and end from the parcel and makes the size prefix
// end - start, and the reader asks the parcel for the position before each field and moves to
// start + size at the end.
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

#include <atomic>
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
//   RecordWriter frame(parcel, &lastSize);   // lastSize: the record type's SizeHint
//   if (binder_status_t s = frame.begin(); s != STATUS_OK) return s;
//   ... write the fields; on the first failure: return frame.fail(status) ...
//   return frame.finish();
//
// begin() takes the start from the parcel and writes a provisional prefix; finish() takes the
// end from the parcel, and when end - start is not what the prefix says, writes end - start over
// it. So the prefix always spans exactly the record's bytes, whatever their layout. The
// provisional prefix is the size that the last record of the same type had (0 at first): records
// of one shape are usually written one after another (the tensors of a run), and then the fields
// end where that size says and nothing needs to be written back. Nothing else may write into the
// parcel between begin() and finish().
//
// After a failure the parcel holds the placeholder 0 in the prefix and the fields written so far,
// with the position where the failing write left it; the caller abandons it.
class RecordWriter {
 public:
  // The last size of this record type: any value is only a first guess, checked against the
  // parcel before finish() returns, so threads may race on it.
  using SizeHint = std::atomic<int32_t>;

  RecordWriter(AParcel* parcel, SizeHint* lastSize) : parcel_(parcel), lastSize_(lastSize) {}

  // Returns the provisional prefix write's status.
  binder_status_t begin() {
    start_ = AParcel_getDataPosition(parcel_);
    written_ = lastSize_->load(std::memory_order_relaxed);
    return AParcel_writeInt32(parcel_, written_);
  }

  // Makes the prefix end - start. The write-back works on bytes just written, so the results of
  // its operations are not examined. Returns STATUS_OK.
  binder_status_t finish() const {
    const int32_t end = AParcel_getDataPosition(parcel_);
    const int32_t size = end - start_;
    if (size != written_) {
      (void)AParcel_setDataPosition(parcel_, start_);
      (void)AParcel_writeInt32(parcel_, size);
      (void)AParcel_setDataPosition(parcel_, end);
      lastSize_->store(size, std::memory_order_relaxed);
    }
    return STATUS_OK;
  }

  // After a field's write failed with `status`: puts the placeholder 0 back over a provisional
  // prefix that was not 0, leaves the position where the failing write left it, and returns
  // `status`.
  binder_status_t fail(binder_status_t status) const {
    if (written_ != 0) {
      const int32_t position = AParcel_getDataPosition(parcel_);
      (void)AParcel_setDataPosition(parcel_, start_);
      (void)AParcel_writeInt32(parcel_, 0);
      (void)AParcel_setDataPosition(parcel_, position);
    }
    return status;
  }

 private:
  AParcel* parcel_;
  SizeHint* lastSize_;
  int32_t start_ = 0;
  int32_t written_ = 0;
};

// Reads one record's size prefix and tells which fields lie inside it:
//
//   RecordReader frame(parcel);
//   if (binder_status_t s = frame.begin(); s != STATUS_OK) return s;
//   if (!frame.fieldInside()) return frame.finish();
//   status = <read the field>;  // any read: the reader asks the parcel where it ended
//   if (status != STATUS_OK) return status;
//   ... repeat the test before each field ...
//   return frame.finish();
class RecordReader {
 public:
  explicit RecordReader(const AParcel* parcel) : parcel_(parcel) {}

  // Takes the start from the parcel and reads the size prefix. Returns the read's status if it
  // fails, STATUS_BAD_VALUE for a size below 4 or one whose end start + size would not fit in an
  // int32, else STATUS_OK.
  binder_status_t begin() {
    start_ = AParcel_getDataPosition(parcel_);
    // Read into a local: a member whose address went to the parcel would have to be reloaded
    // from memory after every later call.
    int32_t size = 0;
    const binder_status_t status = AParcel_readInt32(parcel_, &size);
    if (status != STATUS_OK) return status;
    size_ = size;
    if (size < 4) return STATUS_BAD_VALUE;
    // size >= 4 here, so the subtraction cannot overflow.
    if (start_ > kInt32Max - size) return STATUS_BAD_VALUE;
    return STATUS_OK;
  }

  // True when a field starting at the current position lies inside the record (the position
  // minus the start below the size, compared as int32). Asks the parcel for the position.
  bool fieldInside() const { return AParcel_getDataPosition(parcel_) - start_ < size_; }

  // Moves to start + size: past any fields that this version does not know, or back to the
  // declared end when the last field ran past it. A size that reaches past the data is allowed
  // here and shows at the next read; the move's result is not examined. Returns STATUS_OK.
  binder_status_t finish() const {
    (void)AParcel_setDataPosition(parcel_, start_ + size_);
    return STATUS_OK;
  }

 private:
  const AParcel* parcel_;
  int32_t start_ = 0;
  int32_t size_ = 0;
};

// A record field: the non-null marker, then the record's own framed encoding.
template <typename Record>
binder_status_t writeNested(AParcel* parcel, const Record& record) {
  const binder_status_t status = AParcel_writeInt32(parcel, kNonNullMarker);
  if (status != STATUS_OK) return status;
  return record.writeToParcel(parcel);
}

// A record field: the marker (0 gives STATUS_UNEXPECTED_NULL, any other value is present), then
// the record, whose own size prefix says where it ends.
template <typename Record>
binder_status_t readNested(const AParcel* parcel, Record* record) {
  int32_t marker = 0;
  const binder_status_t status = AParcel_readInt32(parcel, &marker);
  if (status != STATUS_OK) return status;
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  return record->readFromParcel(parcel);
}

// A string: its bytes and byte length, never the null form. A string too long for an int32 length
// gives STATUS_BAD_VALUE rather than a truncated length.
inline binder_status_t writeString(AParcel* parcel, const std::string& value) {
  if (value.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
}

// The null form is refused by the allocator; the platform's status comes back unchanged.
inline binder_status_t readString(const AParcel* parcel, std::string* value) {
  return AParcel_readString(parcel, value, ::ndk::AParcel_stdStringAllocator);
}

inline binder_status_t writeStringArray(AParcel* parcel, const std::vector<std::string>& values) {
  if (values.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeStringArray(parcel, &values, static_cast<int32_t>(values.size()),
                                  ::ndk::AParcel_stdVectorStringElementGetter);
}

inline binder_status_t readStringArray(const AParcel* parcel, std::vector<std::string>* values) {
  return AParcel_readStringArray(parcel, values,
                                 ::ndk::AParcel_stdVectorExternalAllocator<std::string>,
                                 ::ndk::AParcel_stdVectorStringElementAllocator);
}

// An empty vector passes count 0 (its element pointer may be null).
inline binder_status_t writeInt32Array(AParcel* parcel, const std::vector<int32_t>& values) {
  if (values.size() > static_cast<size_t>(kInt32Max)) return STATUS_BAD_VALUE;
  return AParcel_writeInt32Array(parcel, values.data(), static_cast<int32_t>(values.size()));
}

// The null array is refused by the allocator with the platform's status.
inline binder_status_t readInt32Array(const AParcel* parcel, std::vector<int32_t>* values) {
  return AParcel_readInt32Array(parcel, values, ::ndk::AParcel_stdVectorAllocator<int32_t>);
}

}  // namespace aidl::vendor::velra::hardware::aiservice::internal

#pragma GCC visibility pop
