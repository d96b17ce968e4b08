// AiTensor: one tensor of a run, an int32 value, its description and the buffer of its data.
//
// Wire image: int32 size prefix (16 plus the lengths of the two inner records when all fields are
// present), value1, int32 1 (marker), AiTensorInfo, int32 1 (marker), AiBuffer; each inner record
// with its own size prefix.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

// Owns the descriptors of `buffer` and so is move-only. Destroying it releases `buffer` first
// (closing its descriptors) and then the values of `tensorInfo`.
//
// A plain value; one thread at a time.
class AiTensor {
 public:
  AiTensor() = default;
  AiTensor(const AiTensor&) = delete;
  AiTensor& operator=(const AiTensor&) = delete;
  AiTensor(AiTensor&&) noexcept = default;
  AiTensor& operator=(AiTensor&&) noexcept = default;
  ~AiTensor() = default;

  int32_t value1 = 0;
  AiTensorInfo tensorInfo;
  AiBuffer buffer;

  static const char* descriptor;

  // Reads the framed record at the current position; fields beyond its size prefix keep their
  // values, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32; STATUS_UNEXPECTED_NULL for a marker 0
  // before tensorInfo or buffer; otherwise the failing read's status, unchanged.
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status, the parcel then left partly
  // written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
