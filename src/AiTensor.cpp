// AiTensor's framed parcel encoding, with its tensorInfo and buffer written and read in place.
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>

#include "record_codecs.h"
#include "record_framing.h"
#include "record_sizes.h"

namespace aidl::vendor::velra::hardware::aiservice {

const char* AiTensor::descriptor = "vendor.velra.hardware.aiservice.AiTensor";

binder_status_t AiTensor::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNestedAt(&frame, parcel, &tensorInfo);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNestedAt(&frame, parcel, &buffer);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiTensor::writeToParcel(AParcel* parcel) const {
  const int32_t start = AParcel_getDataPosition(parcel);
  internal::RecordWriter frame(parcel, start);
  const int64_t infoSize = internal::wireSize(tensorInfo);
  const int64_t bufferSize = internal::wireSize(buffer);
  binder_status_t status = frame.begin(internal::sumOfSizes(16, infoSize, bufferSize));
  if (status != STATUS_OK) return status;

  // size prefix, value1, then the marker and tensorInfo, the marker and buffer
  status = AParcel_writeInt32(parcel, value1);
  if (status != STATUS_OK) return frame.fail(status);
  int32_t infoWritten = 0;
  status = internal::writeNestedAt(parcel, int64_t{start} + 8, tensorInfo, infoSize, &infoWritten);
  if (status != STATUS_OK) return frame.fail(status);
  int32_t bufferWritten = 0;
  status = internal::writeNestedAt(parcel, int64_t{start} + 12 + infoWritten, buffer, bufferSize,
                                   &bufferWritten);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
