// AiBuffer's framed parcel encoding (record_codecs.h).
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>

#include "record_codecs.h"

namespace aidl::vendor::velra::hardware::aiservice {

// Hands both directions to the shared record codec, starting at the parcel's current position.
// Writing computes the wire size first, because writeRecord takes it as an argument. The value
// returned through size is dropped.
const char* AiBuffer::descriptor = "vendor.velra.hardware.aiservice.AiBuffer";

binder_status_t AiBuffer::readFromParcel(const AParcel* parcel) {
  int32_t size = 0;
  return internal::readRecord(parcel, AParcel_getDataPosition(parcel), this, &size);
}

binder_status_t AiBuffer::writeToParcel(AParcel* parcel) const {
  int32_t size = 0;
  return internal::writeRecord(parcel, AParcel_getDataPosition(parcel), *this,
                               internal::wireSize(*this), &size);
}

}  // namespace aidl::vendor::velra::hardware::aiservice
