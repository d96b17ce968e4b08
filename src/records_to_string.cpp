// The records' text forms (toString): "AiTensorInfo{value1: 1, value2: 64, values: [16]}". For
// logs, the client tool's verbose output and test failures; not a wire format and not meant to be
// parsed. Strings are quoted with C escapes (valid UTF-8 kept as it is) and cut after
// kMaxTextBytes; arrays show their first kMaxElements elements and their length; descriptors show
// as their numbers (-1 for an empty one). A NativeHandle is shown from its two fields here, in the
// same form as the platform's records ("NativeHandle{fds: [5, 7], ints: [544]}"): the library
// relies on the platform's record only for its fields and their framing.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>

#include <cstdio>
#include <string>
#include <vector>

namespace aidl::vendor::velra::hardware::aiservice {
namespace {

constexpr size_t kMaxElements = 8;
constexpr size_t kMaxTextBytes = 64;

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0.
size_t utf8Length(const unsigned char* p, size_t left) {
  size_t length;
  uint32_t lowest;
  if (p[0] < 0x80) return 1;
  if ((p[0] & 0xe0) == 0xc0) {
    length = 2;
    lowest = 0x80;
  } else if ((p[0] & 0xf0) == 0xe0) {
    length = 3;
    lowest = 0x800;
  } else if ((p[0] & 0xf8) == 0xf0) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  uint32_t code = p[0] & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3f);
  }
  if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

void appendText(std::string* out, const std::string& text) {
  const size_t shown = text.size() <= kMaxTextBytes ? text.size() : kMaxTextBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  out->push_back('"');
  for (size_t i = 0; i < shown;) {
    const unsigned char c = bytes[i];
    char escaped[8];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c >= 0x20 && c < 0x7f) {
      out->push_back(static_cast<char>(c));
    } else if (const size_t length = c >= 0x80 ? utf8Length(bytes + i, shown - i) : 0; length > 0) {
      out->append(text, i, length);
      i += length;
      continue;
    } else {
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out->append(escaped);
    }
    ++i;
  }
  out->push_back('"');
  if (shown < text.size()) out->append("... (" + std::to_string(text.size()) + " bytes)");
}

template <typename T, typename Append>
void appendArray(std::string* out, const std::vector<T>& values, Append append) {
  out->push_back('[');
  for (size_t i = 0; i < values.size() && i < kMaxElements; ++i) {
    if (i > 0) out->append(", ");
    append(out, values[i]);
  }
  if (values.size() > kMaxElements) {
    out->append(", ... (" + std::to_string(values.size()) + " in all)");
  }
  out->push_back(']');
}

void appendInt(std::string* out, int32_t value) { out->append(std::to_string(value)); }

void appendHandle(std::string* out, const ::aidl::android::hardware::common::NativeHandle& handle) {
  out->append("NativeHandle{fds: ");
  appendArray(out, handle.fds, [](std::string* o, const ::ndk::ScopedFileDescriptor& fd) {
    appendInt(o, fd.get());
  });
  out->append(", ints: ");
  appendArray(out, handle.ints, appendInt);
  out->push_back('}');
}

}  // namespace

std::string AiAllocateInfo::toString() const {
  return "AiAllocateInfo{value1: " + std::to_string(value1) +
         ", value2: " + std::to_string(value2) + "}";
}

std::string AiBuffer::toString() const {
  std::string out = "AiBuffer{nativeHandle: ";
  appendHandle(&out, nativeHandle);
  return out + ", value1: " + std::to_string(value1) + ", value2: " + std::to_string(value2) + "}";
}

std::string AiConfig::toString() const {
  std::string out = "AiConfig{text: ";
  appendText(&out, text);
  return out + "}";
}

std::string AiContext::toString() const {
  std::string out = "AiContext{list1: ";
  appendArray(&out, list1, appendText);
  out.append(", list2: ");
  appendArray(&out, list2, appendText);
  return out + "}";
}

std::string AiModel::toString() const {
  return "AiModel{value1: " + std::to_string(value1) + ", value2: " + std::to_string(value2) +
         ", value3: " + std::to_string(value3) + ", config: " + config.toString() +
         ", buffer: " + buffer.toString() + "}";
}

std::string AiTensorInfo::toString() const {
  std::string out = "AiTensorInfo{value1: " + std::to_string(value1) +
                    ", value2: " + std::to_string(value2) + ", values: ";
  appendArray(&out, values, appendInt);
  return out + "}";
}

std::string AiTensor::toString() const {
  return "AiTensor{value1: " + std::to_string(value1) + ", tensorInfo: " + tensorInfo.toString() +
         ", buffer: " + buffer.toString() + "}";
}

}  // namespace aidl::vendor::velra::hardware::aiservice
