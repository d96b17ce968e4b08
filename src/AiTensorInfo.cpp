// AiTensorInfo's framed parcel encoding (record_codecs.h).
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include "record_codecs.h"

namespace aidl::vendor::velra::hardware::aiservice {

// Reads and writes the record through the shared codec, from wherever the parcel's data position
// stands. The write passes the record's wire size, computed beforehand, and neither direction uses
// the value that comes back through size.
const char* AiTensorInfo::descriptor = "vendor.velra.hardware.aiservice.AiTensorInfo";

binder_status_t AiTensorInfo::readFromParcel(const AParcel* parcel) {
  int32_t size = 0;
  return internal::readRecord(parcel, AParcel_getDataPosition(parcel), this, &size);
}

binder_status_t AiTensorInfo::writeToParcel(AParcel* parcel) const {
  int32_t size = 0;
  return internal::writeRecord(parcel, AParcel_getDataPosition(parcel), *this,
                               internal::wireSize(*this), &size);
}

}  // namespace aidl::vendor::velra::hardware::aiservice
