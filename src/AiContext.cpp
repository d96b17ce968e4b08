// AiContext's framed parcel encoding (record_framing.h).
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>

#include "record_framing.h"

namespace aidl::vendor::velra::hardware::aiservice {

namespace {
// Encodes two string arrays, list1 then list2, in one frame opened by begin() and closed by
// finish(). Both have the same type, so a change of order on one side only would swap them without
// a read error.
internal::RecordWriter::SizeHint lastSize{0};  // of the last record of this type written
}  // namespace

const char* AiContext::descriptor = "vendor.velra.hardware.aiservice.AiContext";

binder_status_t AiContext::readFromParcel(const AParcel* parcel) {
  internal::RecordReader frame(parcel);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish();
  status = internal::readStringArray(parcel, &list1);
  if (status != STATUS_OK) return status;

  // If the frame ends after list1, that list is new while list2 still holds what it had before the
  // call.
  if (!frame.fieldInside()) return frame.finish();
  status = internal::readStringArray(parcel, &list2);
  if (status != STATUS_OK) return status;

  return frame.finish();
}

binder_status_t AiContext::writeToParcel(AParcel* parcel) const {
  internal::RecordWriter frame(parcel, &lastSize);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  status = internal::writeStringArray(parcel, list1);
  if (status != STATUS_OK) return frame.fail(status);
  status = internal::writeStringArray(parcel, list2);
  // By now list1 is already in the parcel, so the failure goes through fail().
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish();
}

}  // namespace aidl::vendor::velra::hardware::aiservice
