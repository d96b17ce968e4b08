// What the record tests know about each of the seven records: a sample with real values in every
// field, a second sample that differs in every field, the wire image of each field on its own, and
// a comparison per field. Samples carry no descriptors, so that their parcels can be copied out as
// plain bytes; the descriptor paths have tests of their own.
//
// The images of strings, string arrays and int32 arrays are what the platform's own write
// functions produce, so that the expected record images follow whatever byte layout the platform
// was built with (the tests also run on a build with another layout, BINDER_HOST_ALT_LAYOUT). The
// framing around them (size prefixes, markers, order) is spelled out here, independently of the
// library.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include <functional>
#include <string>
#include <vector>

#include "../platform/wire_image.h"
#include "record_printers.h"

namespace records {

using aidl::vendor::velra::hardware::aiservice::AiAllocateInfo;
using aidl::vendor::velra::hardware::aiservice::AiBuffer;
using aidl::vendor::velra::hardware::aiservice::AiConfig;
using aidl::vendor::velra::hardware::aiservice::AiContext;
using aidl::vendor::velra::hardware::aiservice::AiModel;
using aidl::vendor::velra::hardware::aiservice::AiTensor;
using aidl::vendor::velra::hardware::aiservice::AiTensorInfo;
using wire::Image;

template <typename T>
using FieldEquals = std::function<bool(const T&, const T&)>;

// The bytes that `write` puts into an empty parcel.
inline Image writtenBy(const std::function<binder_status_t(AParcel*)>& write) {
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(STATUS_OK, write(parcel.get()));
  return wire::imageOf(parcel.get());
}

// A string as the platform encodes it.
inline Image stringImage(const std::string& text) {
  return writtenBy([&](AParcel* p) {
    return AParcel_writeString(p, text.data(), static_cast<int32_t>(text.size()));
  });
}

// An int32 array as the platform encodes it.
inline Image int32ArrayImage(const std::vector<int32_t>& values) {
  return writtenBy([&](AParcel* p) {
    return AParcel_writeInt32Array(p, values.data(), static_cast<int32_t>(values.size()));
  });
}

// A string array as the platform encodes it.
inline Image stringArrayImage(const std::vector<std::string>& values) {
  return writtenBy([&](AParcel* p) {
    return AParcel_writeStringArray(p, &values, static_cast<int32_t>(values.size()),
                                    ndk::AParcel_stdVectorStringElementGetter);
  });
}

template <typename T>
struct Traits;

// The framed image of a record: its size prefix, then its fields.
template <typename T>
Image imageOf(const T& value) {
  Image body;
  for (const Image& field : Traits<T>::fields(value)) body.append(field);
  return wire::record(body);
}

// A record field: the marker 1, then the inner record's framed image.
template <typename T>
Image nestedImage(const T& value) {
  return Image().i32(1).append(imageOf(value));
}

// NativeHandle without descriptors: its own frame around a descriptor count of 0 and the ints.
inline Image nativeHandleImage(const std::vector<int32_t>& ints) {
  return Image().i32(1).record(Image().i32(0).append(int32ArrayImage(ints)));
}

template <typename T>
bool allFieldsEqual(const T& a, const T& b) {
  for (const auto& equal : Traits<T>::fieldEquals()) {
    if (!equal(a, b)) return false;
  }
  return true;
}

template <>
struct Traits<AiAllocateInfo> {
  static AiAllocateInfo sample() { return AiAllocateInfo{7, 9}; }
  static AiAllocateInfo other() { return AiAllocateInfo{-100, 65536}; }
  static std::vector<Image> fields(const AiAllocateInfo& v) {
    return {Image().i32(v.value1), Image().i32(v.value2)};
  }
  static std::vector<FieldEquals<AiAllocateInfo>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.value1 == b.value1; },
            [](const auto& a, const auto& b) { return a.value2 == b.value2; }};
  }
  static std::vector<size_t> nestedFields() { return {}; }
};

inline bool sameHandle(const AiBuffer& a, const AiBuffer& b) {
  return a.nativeHandle.ints == b.nativeHandle.ints &&
         a.nativeHandle.fds.size() == b.nativeHandle.fds.size();
}

template <>
struct Traits<AiBuffer> {
  static AiBuffer sample() {
    AiBuffer buffer;
    buffer.nativeHandle.ints = {4096, 3, -1};
    buffer.value1 = 11;
    buffer.value2 = 12;
    return buffer;
  }
  static AiBuffer other() {
    AiBuffer buffer;
    buffer.nativeHandle.ints = {5};
    buffer.value1 = 21;
    buffer.value2 = -22;
    return buffer;
  }
  static std::vector<Image> fields(const AiBuffer& v) {
    return {nativeHandleImage(v.nativeHandle.ints), Image().i32(v.value1), Image().i32(v.value2)};
  }
  static std::vector<FieldEquals<AiBuffer>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return sameHandle(a, b); },
            [](const auto& a, const auto& b) { return a.value1 == b.value1; },
            [](const auto& a, const auto& b) { return a.value2 == b.value2; }};
  }
  static std::vector<size_t> nestedFields() { return {0}; }
};

template <>
struct Traits<AiTensorInfo> {
  static AiTensorInfo sample() { return AiTensorInfo{1, 2, {1, 224, 224, 3}}; }
  static AiTensorInfo other() { return AiTensorInfo{-7, 8, {9}}; }
  static std::vector<Image> fields(const AiTensorInfo& v) {
    return {Image().i32(v.value1), Image().i32(v.value2), int32ArrayImage(v.values)};
  }
  static std::vector<FieldEquals<AiTensorInfo>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.value1 == b.value1; },
            [](const auto& a, const auto& b) { return a.value2 == b.value2; },
            [](const auto& a, const auto& b) { return a.values == b.values; }};
  }
  static std::vector<size_t> nestedFields() { return {}; }
};

template <>
struct Traits<AiTensor> {
  static AiTensor sample() {
    AiTensor tensor;
    tensor.value1 = 31;
    tensor.tensorInfo = Traits<AiTensorInfo>::sample();
    tensor.buffer = Traits<AiBuffer>::sample();
    return tensor;
  }
  static AiTensor other() {
    AiTensor tensor;
    tensor.value1 = -32;
    tensor.tensorInfo = Traits<AiTensorInfo>::other();
    tensor.buffer = Traits<AiBuffer>::other();
    return tensor;
  }
  static std::vector<Image> fields(const AiTensor& v) {
    return {Image().i32(v.value1), nestedImage(v.tensorInfo), nestedImage(v.buffer)};
  }
  static std::vector<FieldEquals<AiTensor>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.value1 == b.value1; },
            [](const auto& a, const auto& b) { return allFieldsEqual(a.tensorInfo, b.tensorInfo); },
            [](const auto& a, const auto& b) { return allFieldsEqual(a.buffer, b.buffer); }};
  }
  static std::vector<size_t> nestedFields() { return {1, 2}; }
};

template <>
struct Traits<AiConfig> {
  // Multi-byte UTF-8 and a length that needs padding.
  static AiConfig sample() { return AiConfig{"threads=4;delegate=npu;name=h\xc3\xa9lios"}; }
  static AiConfig other() { return AiConfig{"x"}; }
  static std::vector<Image> fields(const AiConfig& v) { return {stringImage(v.text)}; }
  static std::vector<FieldEquals<AiConfig>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.text == b.text; }};
  }
  static std::vector<size_t> nestedFields() { return {}; }
};

template <>
struct Traits<AiContext> {
  // With a character outside the basic plane (two code units in a UTF-16 layout).
  static AiContext sample() {
    return AiContext{{"com.example.camera", "", "uid=10057"}, {"cpu \xf0\x9f\x99\x82"}};
  }
  static AiContext other() { return AiContext{{"z"}, {"y", "x"}}; }
  static std::vector<Image> fields(const AiContext& v) {
    return {stringArrayImage(v.list1), stringArrayImage(v.list2)};
  }
  static std::vector<FieldEquals<AiContext>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.list1 == b.list1; },
            [](const auto& a, const auto& b) { return a.list2 == b.list2; }};
  }
  static std::vector<size_t> nestedFields() { return {}; }
};

template <>
struct Traits<AiModel> {
  static AiModel sample() {
    AiModel model;
    model.value1 = 41;
    model.value2 = 42;
    model.value3 = 43;
    model.config = Traits<AiConfig>::sample();
    model.buffer = Traits<AiBuffer>::sample();
    return model;
  }
  static AiModel other() {
    AiModel model;
    model.value1 = -51;
    model.value2 = -52;
    model.value3 = -53;
    model.config = Traits<AiConfig>::other();
    model.buffer = Traits<AiBuffer>::other();
    return model;
  }
  static std::vector<Image> fields(const AiModel& v) {
    return {Image().i32(v.value1), Image().i32(v.value2), Image().i32(v.value3),
            nestedImage(v.config), nestedImage(v.buffer)};
  }
  static std::vector<FieldEquals<AiModel>> fieldEquals() {
    return {[](const auto& a, const auto& b) { return a.value1 == b.value1; },
            [](const auto& a, const auto& b) { return a.value2 == b.value2; },
            [](const auto& a, const auto& b) { return a.value3 == b.value3; },
            [](const auto& a, const auto& b) { return allFieldsEqual(a.config, b.config); },
            [](const auto& a, const auto& b) { return allFieldsEqual(a.buffer, b.buffer); }};
  }
  static std::vector<size_t> nestedFields() { return {3, 4}; }
};

// Which fields of `actual` match `expected`, as text such as "field 0 ok, field 1 differs", then
// both records as the GoogleTest printer shows them.
template <typename T>
std::string fieldReport(const T& actual, const T& expected) {
  std::string report;
  const auto equals = Traits<T>::fieldEquals();
  for (size_t i = 0; i < equals.size(); ++i) {
    report += "field " + std::to_string(i) + (equals[i](actual, expected) ? " ok, " : " differs, ");
  }
  report += "\n  actual:   " + ::testing::PrintToString(actual);
  report += "\n  expected: " + ::testing::PrintToString(expected);
  return report;
}

}  // namespace records
