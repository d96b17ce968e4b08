// The encodings of the records that other records hold (AiTensorInfo, AiBuffer, AiConfig), inline
// so that the holder writes and reads them in place: it knows where each one starts, so neither
// side asks the parcel for the position, and the reader learns each one's size from its prefix.
// Their own writeToParcel and readFromParcel are these functions at the current position.
//
// writeRecord writes the framed record whose size prefix goes at `start`, the current position,
// with `knownSize` its wireSize (record_sizes.h), which the caller has worked out already; on
// success *size is its length. readRecord reads the framed record whose size prefix is at
// `start`, the current position; on success *size is the size from its prefix, and the position
// is start + size. Statuses, and what the parcel and the record hold after a failure, are those
// of the records' writeToParcel and readFromParcel.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include "record_framing.h"
#include "record_sizes.h"

// Hidden, so that the records' calls to those not inlined go straight to this library's copy
// rather than through the PLT (inline functions are otherwise exported and interposable).
#pragma GCC visibility push(hidden)

// The writers are inlined into the holder's function, which then makes no call of its own for a
// nested record. (Forcing the readers in as well made them slower: more registers saved and
// spilled across the parcel calls than the call saves.)
#define RECORD_INLINE __attribute__((always_inline)) inline

namespace aidl::vendor::velra::hardware::aiservice::internal {

RECORD_INLINE binder_status_t writeRecord(AParcel* parcel, int32_t start,
                                          const AiTensorInfo& record, int64_t knownSize,
                                          int32_t* size) {
  RecordWriter frame(parcel, start);
  binder_status_t status = frame.begin(knownSize);
  if (status != STATUS_OK) return status;

  status = AParcel_writeInt32(parcel, record.value1);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, record.value2);
  if (status != STATUS_OK) return frame.fail(status);
  status = writeInt32Array(parcel, record.values);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish(size);
}

inline binder_status_t readRecord(const AParcel* parcel, int32_t start, AiTensorInfo* record,
                                  int32_t* size) {
  RecordReader frame(parcel, start);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readInt32(&record->value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readInt32(&record->value2);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readInt32Array(&record->values);
  if (status != STATUS_OK) return status;

  return frame.finish(size);
}

RECORD_INLINE binder_status_t writeRecord(AParcel* parcel, int32_t start, const AiBuffer& record,
                                          int64_t knownSize, int32_t* size) {
  RecordWriter frame(parcel, start);
  binder_status_t status = frame.begin(knownSize);
  if (status != STATUS_OK) return status;

  status = writeNested(parcel, record.nativeHandle);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, record.value1);
  if (status != STATUS_OK) return frame.fail(status);
  status = AParcel_writeInt32(parcel, record.value2);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish(size);
}

inline binder_status_t readRecord(const AParcel* parcel, int32_t start, AiBuffer* record,
                                  int32_t* size) {
  RecordReader frame(parcel, start);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  // The marker and the NativeHandle behind it are one field.
  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readNested(&record->nativeHandle);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readInt32(&record->value1);
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readInt32(&record->value2);
  if (status != STATUS_OK) return status;

  return frame.finish(size);
}

RECORD_INLINE binder_status_t writeRecord(AParcel* parcel, int32_t start, const AiConfig& record,
                                          int64_t knownSize, int32_t* size) {
  RecordWriter frame(parcel, start);
  binder_status_t status = frame.begin(knownSize);
  if (status != STATUS_OK) return status;

  status = writeString(parcel, record.text);
  if (status != STATUS_OK) return frame.fail(status);

  return frame.finish(size);
}

inline binder_status_t readRecord(const AParcel* parcel, int32_t start, AiConfig* record,
                                  int32_t* size) {
  RecordReader frame(parcel, start);
  binder_status_t status = frame.begin();
  if (status != STATUS_OK) return status;

  if (!frame.fieldInside()) return frame.finish(size);
  status = frame.readString(&record->text);
  if (status != STATUS_OK) return status;

  return frame.finish(size);
}

// A nested record whose non-null marker goes at `position`, the current position: the marker,
// then the record (`knownSize` as for writeRecord). On success *size is the record's length (the
// marker not counted).
template <typename Record>
RECORD_INLINE binder_status_t writeNestedAt(AParcel* parcel, int64_t position, const Record& record,
                                            int64_t knownSize, int32_t* size) {
  const binder_status_t status = AParcel_writeInt32(parcel, kNonNullMarker);
  if (status != STATUS_OK) return status;
  return writeRecord(parcel, static_cast<int32_t>(position + 4), record, knownSize, size);
}

// The marker, then the record, at the reader's next field; the reader moves past both.
template <typename Record>
binder_status_t readNestedAt(RecordReader* frame, const AParcel* parcel, Record* record) {
  binder_status_t status = frame->readMarker();
  if (status != STATUS_OK) return status;
  int32_t size = 0;
  status = readRecord(parcel, frame->position(), record, &size);
  if (status != STATUS_OK) return status;
  frame->advance(size);
  return STATUS_OK;
}

}  // namespace aidl::vendor::velra::hardware::aiservice::internal

#undef RECORD_INLINE

#pragma GCC visibility pop
