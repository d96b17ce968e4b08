// NativeHandle: a list of file descriptors and a list of int32 values, the platform's way of
// handing a buffer (shared memory, a device handle) from one process to another.
//
// Wire image, starting where writeToParcel began:
//
//   offset 0   int32 size prefix: bytes from the start of the prefix to the end of the last
//              field, the prefix included (never less than 4)
//   offset 4   fds: int32 count, then one descriptor object per element (required: never the
//              null form)
//   then       ints: int32 count, then the values, 4 bytes each
//
// A reader stops at the end that the size prefix gives: fields that lie beyond it keep their
// earlier values, and trailing data that a newer writer added is skipped.
//
// Ownership: the record owns every descriptor in `fds` and closes each when it is destroyed,
// the int32 list first, then the descriptors from the last to the first. It can be moved, never
// copied. Writing it does not give anything away: the parcel keeps its own duplicates. Reading it
// places new descriptors (duplicates that the parcel hands out) in `fds`; they belong to the
// record from then on.
//
// A record is a plain value: one thread at a time.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aidl::android::hardware::common {

class NativeHandle {
 public:
  NativeHandle() = default;
  ~NativeHandle();
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  NativeHandle(NativeHandle&&) noexcept = default;
  // Releases what this handle held (in the destructor's order), then takes over `other`'s.
  NativeHandle& operator=(NativeHandle&& other) noexcept;

  std::vector<::ndk::ScopedFileDescriptor> fds;
  std::vector<int32_t> ints;

  static const char* descriptor;

  // Reads the record at the current position and leaves the position at the end that its size
  // prefix gives. Returns STATUS_OK; STATUS_BAD_VALUE for a size prefix below 4 or one whose end
  // would not fit in an int32; STATUS_UNEXPECTED_NULL for a descriptor in the null form; otherwise
  // the failing parcel operation's status (STATUS_NOT_ENOUGH_DATA for data that ends early,
  // STATUS_BAD_VALUE for a count that cannot fit or a descriptor read where none was written).
  // On failure the fields read so far keep their new values; an array being read has already been
  // resized to the announced count.
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the record at the current position. Returns STATUS_OK, STATUS_UNEXPECTED_NULL for a
  // descriptor of -1 in `fds` (a required descriptor has no null form), STATUS_NO_MEMORY for a
  // list too long for an int32 count, or the failing parcel operation's status; after a failure
  // the parcel is left partly written and is to be abandoned.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;

 private:
  void releaseAll() noexcept;
};

}  // namespace aidl::android::hardware::common
