// AiConfig's framed parcel encoding (record_framing.h).
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>

#include "record_framing.h"

namespace aidl::vendor::velra::hardware::aiservice {

namespace {
// Encodes a single string in a frame that begin() opens and finish() closes, with reading and
// writing as mirror images. Each RecordWriter here gets the same lastSize, so it is shared by the
// process's writes of this type.
internal::RecordWriter::SizeHint lastSize{0};  // of the last record of this type written
}  // namespace

const char* AiConfig::descriptor = "vendor.velra.hardware.aiservice.AiConfig";

binder_status_t AiConfig::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  // When the field is not inside the frame, text keeps its earlier value and finish() gives the
  // status.
  if (!frame.fieldInside()) return frame.finish();
  status = internal::readString(parcel, &text);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiConfig::writeToParcel(AParcel* parcel) const {
  internal::RecordWriter frame(parcel, &lastSize);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  status = internal::writeString(parcel, text);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
