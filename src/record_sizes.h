// The encoded lengths of the records (size prefix included, as a nested record's marker is not),
// computed from their fields before writing, so that a writer can put its size prefix first
// (RecordWriter::begin). kUnknownSize where the length is not known up front.
//
// Each must give exactly the length that the record's writeToParcel produces; the record tests
// compare the written images byte for byte.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include <cstdint>

#include "record_framing.h"

namespace aidl::vendor::velra::hardware::aiservice::internal {

// Without descriptors: size prefix, descriptor count 0, the int32 list. A handle with
// descriptors writes them through its own code, which decides their encoding.
inline int64_t wireSize(const ::aidl::android::hardware::common::NativeHandle& handle) {
  if (!handle.fds.empty()) return kUnknownSize;
  return sumOfSizes(8, int32ArrayWireSize(handle.ints));
}

// size prefix, value1, value2, values
inline int64_t wireSize(const AiTensorInfo& record) {
  return sumOfSizes(12, int32ArrayWireSize(record.values));
}

// size prefix, marker and nativeHandle, value1, value2
inline int64_t wireSize(const AiBuffer& record) {
  return sumOfSizes(16, wireSize(record.nativeHandle));
}

// size prefix, value1, marker and tensorInfo, marker and buffer
inline int64_t wireSize(const AiTensor& record) {
  return sumOfSizes(16, wireSize(record.tensorInfo), wireSize(record.buffer));
}

// size prefix, text
inline int64_t wireSize(const AiConfig& record) {
  return sumOfSizes(4, stringWireSize(record.text));
}

// size prefix, value1, value2, value3, marker and config, marker and buffer
inline int64_t wireSize(const AiModel& record) {
  return sumOfSizes(24, wireSize(record.config), wireSize(record.buffer));
}

}  // namespace aidl::vendor::velra::hardware::aiservice::internal
