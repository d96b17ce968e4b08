// NativeHandle's text form: "NativeHandle{fds: [5, 7], ints: [544]}", descriptors as their
// numbers (-1 for an empty one); each list shows its first 8 elements and its length. For logs and
// test failures, not meant to be parsed.
#include <aidl/android/hardware/common/NativeHandle.h>

#include <string>

namespace aidl::android::hardware::common {
namespace {

constexpr size_t kMaxElements = 8;

template <typename T, typename Number>
void appendList(std::string* out, const std::vector<T>& values, Number number) {
  out->push_back('[');
  for (size_t i = 0; i < values.size() && i < kMaxElements; ++i) {
    if (i > 0) out->append(", ");
    out->append(std::to_string(number(values[i])));
  }
  if (values.size() > kMaxElements) {
    out->append(", ... (" + std::to_string(values.size()) + " in all)");
  }
  out->push_back(']');
}

}  // namespace

std::string NativeHandle::toString() const {
  std::string out = "NativeHandle{fds: ";
  appendList(&out, fds, [](const ::ndk::ScopedFileDescriptor& fd) { return fd.get(); });
  out.append(", ints: ");
  appendList(&out, ints, [](int32_t value) { return value; });
  return out + "}";
}

}  // namespace aidl::android::hardware::common
