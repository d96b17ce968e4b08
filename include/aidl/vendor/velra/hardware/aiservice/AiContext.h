// AiContext: the argument of create, two lists of strings whose meaning is the service's.
//
// Wire image: int32 size prefix (4 plus the lengths of the two arrays when both are present),
// list1, list2, each a string array (int32 count, then each element as a string).
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <string>
#include <vector>

namespace aidl::vendor::velra::hardware::aiservice {

// A plain value; one thread at a time.
class AiContext {
 public:
  std::vector<std::string> list1;
  std::vector<std::string> list2;

  static const char* descriptor;

  // Reads the framed record at the current position; fields beyond its size prefix keep their
  // values, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32; otherwise the failing read's status (the
  // null array or a null element is refused with the platform's status). A list whose element
  // read fails has already been resized to the announced count.
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status, the parcel then left partly
  // written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
