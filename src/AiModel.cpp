// AiModel's framed parcel encoding, with its config and buffer written and read in place.
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>

#include "record_codecs.h"
#include "record_framing.h"
#include "record_sizes.h"

namespace aidl::vendor::velra::hardware::aiservice {

// Encodes three int32 values and two nested records in one frame. Writing works out both nested
// sizes first, so that the frame can begin with the total and each nested record can be given its
// parcel position. Reading takes the fields in the same order through the frame.
const char* AiModel::descriptor = "vendor.velra.hardware.aiservice.AiModel";

binder_status_t AiModel::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value2);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value3);
  if (status != STATUS_OK) return status;

  // The marker and the config behind it are one field, so the frame is asked once for both.
  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNestedAt(&frame, parcel, &config);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNestedAt(&frame, parcel, &buffer);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiModel::writeToParcel(AParcel* parcel) const {
  // Taken before begin() writes, since the positions below count from the start of the record.
  const int32_t start = AParcel_getDataPosition(parcel);
  internal::RecordWriter frame(parcel, start);
  const int64_t configSize = internal::wireSize(config);
  const int64_t bufferSize = internal::wireSize(buffer);
  // The 24 is the 4-byte size prefix, three 4-byte values and two 4-byte markers.
  binder_status_t status = frame.begin(internal::sumOfSizes(24, configSize, bufferSize));
  if (status != STATUS_OK) return status;

  // size prefix, value1, value2, value3, then the marker and config, the marker and buffer
  status = AParcel_writeInt32(parcel, value1);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, value2);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, value3);
  if (status != STATUS_OK) return frame.fail(status);
  int32_t configWritten = 0;
  // Prefix and values take 4 + 12 = 16 bytes, so config's marker lies there. The sum is done in 64
  // bits and cannot overflow.
  status = internal::writeNestedAt(parcel, int64_t{start} + 16, config, configSize, &configWritten);
  if (status != STATUS_OK) return frame.fail(status);
  int32_t bufferWritten = 0;
  // Config's marker adds 4: with 40 bytes of config written, buffer's marker lies at start + 60.
  status = internal::writeNestedAt(parcel, int64_t{start} + 20 + configWritten, buffer, bufferSize,
                                   &bufferWritten);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
