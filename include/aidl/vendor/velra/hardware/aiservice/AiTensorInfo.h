// AiTensorInfo: the description of one tensor, two int32 values and an int32 array.
//
// Wire image: int32 size prefix (12 plus the array's length when all fields are present),
// value1, value2, then values as an int32 array (int32 count, then the elements).
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aidl::vendor::velra::hardware::aiservice {

// A plain value; one thread at a time.
class AiTensorInfo {
 public:
  int32_t value1 = 0;
  int32_t value2 = 0;
  std::vector<int32_t> values;

  static const char* descriptor;

  // Reads the framed record at the current position; fields beyond its size prefix keep their
  // values, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32; otherwise the failing read's status
  // (the null array is refused with the platform's status).
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status, the parcel then left partly
  // written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
