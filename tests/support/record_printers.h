// GoogleTest printers for the seven records and NativeHandle: a failure message that shows a
// record (EXPECT_THAT, PrintToString, a parameter) prints its toString() instead of raw bytes.
// Header-only; for tests that link the interface library. Found by argument-dependent lookup,
// so the overloads live in the records' own namespaces.
#pragma once

#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include <ostream>

namespace aidl::android::hardware::common {
inline void PrintTo(const NativeHandle& value, std::ostream* out) { *out << value.toString(); }
}  // namespace aidl::android::hardware::common

namespace aidl::vendor::velra::hardware::aiservice {
inline void PrintTo(const AiAllocateInfo& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiBuffer& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiConfig& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiContext& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiModel& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiTensor& value, std::ostream* out) { *out << value.toString(); }
inline void PrintTo(const AiTensorInfo& value, std::ostream* out) { *out << value.toString(); }
}  // namespace aidl::vendor::velra::hardware::aiservice
