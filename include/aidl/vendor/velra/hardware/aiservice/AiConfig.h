// AiConfig: the configuration text of a model, travelling inside AiModel.
//
// Wire image: int32 size prefix (4 plus the string's length when the field is present), then text
// as a string (int32 byte length, the UTF-8 bytes, a zero byte, padding to 4).
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

// A plain value; one thread at a time.
class AiConfig {
 public:
  std::string text;

  static const char* descriptor;

  // Reads the framed record at the current position; a field beyond its size prefix keeps its
  // value, and the position ends at the end that the prefix gives. STATUS_BAD_VALUE for a size
  // below 4 or one whose end would not fit in an int32, or text that is not UTF-8; otherwise the
  // failing read's status (the null string is refused with the platform's status).
  binder_status_t readFromParcel(const AParcel* parcel);
  // Writes the framed record; the first failing write's status (STATUS_BAD_VALUE for text that
  // is not UTF-8), the parcel then left partly written.
  binder_status_t writeToParcel(AParcel* parcel) const;
  // The fields and their values as text (descriptors as their numbers, long arrays cut short).
  std::string toString() const;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
