// AiTensor's framed parcel encoding (record_framing.h).
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>

#include "record_framing.h"

namespace aidl::vendor::velra::hardware::aiservice {

namespace {
internal::RecordWriter::SizeHint lastSize{0};  // of the last record of this type written
}  // namespace

const char* AiTensor::descriptor = "vendor.velra.hardware.aiservice.AiTensor";

binder_status_t AiTensor::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = AParcel_readInt32(parcel, &value1);
  if (status != STATUS_OK) return status;

  // The marker and the record behind it are one field.
  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNested(parcel, &tensorInfo);
  if (status != STATUS_OK) return status;

  // The marker and the record behind it are one field.
  if (!frame.fieldInside()) return frame.finish();
  status = internal::readNested(parcel, &buffer);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiTensor::writeToParcel(AParcel* parcel) const {
  internal::RecordWriter frame(parcel, &lastSize);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  status = AParcel_writeInt32(parcel, value1);
  if (status != STATUS_OK) return frame.fail(status);
  status = internal::writeNested(parcel, tensorInfo);
  if (status != STATUS_OK) return frame.fail(status);
  status = internal::writeNested(parcel, buffer);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
