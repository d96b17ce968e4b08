// AiBuffer's framed parcel encoding.
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>

#include "record_framing.h"
#include "record_sizes.h"

namespace aidl::vendor::velra::hardware::aiservice {

const char* AiBuffer::descriptor = "vendor.velra.hardware.aiservice.AiBuffer";

binder_status_t AiBuffer::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  // The marker and the NativeHandle behind it are one field.
  if (!frame.fieldInside()) return frame.finish();
  status = frame.readNested(&nativeHandle);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = frame.readInt32(&value2);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiBuffer::writeToParcel(AParcel* parcel) const {
  internal::RecordWriter frame(parcel);
  binder_status_t status = frame.begin(internal::wireSize(*this));
  if (status != STATUS_OK) return status;

  status = internal::writeNested(parcel, nativeHandle);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, value1);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, value2);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
