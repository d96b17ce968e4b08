// AiAllocateInfo: the request of allocateBuffer, two int32 values whose meaning is the service's.
//
// Wire image: int32 size prefix (12 when both fields are present), value1, value2.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

// A plain value; one thread at a time.
class AiAllocateInfo {
 public:
  int32_t value1 = 0;
  int32_t value2 = 0;

  static const char* descriptor;

  // Reads the framed record at the current position; fields beyond its size prefix keep their
  // values, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32; otherwise a failing read's status.
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status, the parcel then left partly
  // written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
