// AiBuffer: a buffer that crosses the interface, its memory carried as a NativeHandle of file
// descriptors and int32 values, plus two int32 values of its own.
//
// Wire image: int32 size prefix (16 plus the NativeHandle's length when all fields are present),
// int32 1 (non-null marker), the NativeHandle with its own framing, value1, value2.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

// Owns every descriptor in `nativeHandle` and closes them when destroyed: the int32 list is
// released first, then the descriptors from the last to the first (a failed close is logged by
// the descriptor handle and does not stop the others). Move-only: moving moves the ownership.
// Writing it gives nothing away: the parcel carries its own duplicates. Reading it places
// received descriptors in `nativeHandle`, owned by the record from then on.
//
// A plain value; one thread at a time.
class AiBuffer {
 public:
  AiBuffer() = default;
  AiBuffer(const AiBuffer&) = delete;
  AiBuffer& operator=(const AiBuffer&) = delete;
  AiBuffer(AiBuffer&&) noexcept = default;
  AiBuffer& operator=(AiBuffer&&) noexcept = default;
  ~AiBuffer() = default;

  ::aidl::android::hardware::common::NativeHandle nativeHandle;
  int32_t value1 = 0;
  int32_t value2 = 0;

  static const char* descriptor;

  // Reads the framed record at the current position; fields beyond its size prefix keep their
  // values, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32; STATUS_UNEXPECTED_NULL for a marker 0
  // before nativeHandle; otherwise the failing read's status, unchanged.
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status, the parcel then left partly
  // written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
