// AiAllocateInfo's framed parcel encoding (record_framing.h).
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>

#include "record_framing.h"

namespace aidl::vendor::velra::hardware::aiservice {

namespace {
// Encodes two int32 fields, value1 then value2, in a frame that begin() opens and finish() closes.
// The fields carry no names on the wire, so reading and writing must keep the same order. Writes
// of this type share lastSize across the process.
internal::RecordWriter::SizeHint lastSize{0};  // of the last record of this type written
}  // namespace

const char* AiAllocateInfo::descriptor = "vendor.velra.hardware.aiservice.AiAllocateInfo";

binder_status_t AiAllocateInfo::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  // When the field is not inside the frame, it and those after it keep their earlier values.
  if (!frame.fieldInside()) return frame.finish();
  status = AParcel_readInt32(parcel, &value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = AParcel_readInt32(parcel, &value2);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiAllocateInfo::writeToParcel(AParcel* parcel) const {
  internal::RecordWriter frame(parcel, &lastSize);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  status = AParcel_writeInt32(parcel, value1);
  // Once begin() has succeeded, a failed write returns through fail().
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, value2);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
