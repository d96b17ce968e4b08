// NativeHandle's parcel encoding and descriptor ownership (layout in NativeHandle.h).
#include <aidl/android/hardware/common/NativeHandle.h>

#include <android/binder_parcel_utils.h>

#include <cstddef>
#include <limits>
#include <utility>

namespace aidl::android::hardware::common {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The most int32 values whose record size (12 bytes of prefix and counts, 4 per value) an int32
// holds; more cannot fit in a parcel anyway and take the general path, which reports it.
constexpr size_t kMaxIntsWithoutDescriptors = (kInt32Max - 12) / 4;

}  // namespace

const char* NativeHandle::descriptor = "android.hardware.common.NativeHandle";

NativeHandle::~NativeHandle() { releaseAll(); }

NativeHandle& NativeHandle::operator=(NativeHandle&& other) noexcept {
  if (this != &other) {
    releaseAll();
    fds = std::move(other.fds);
    ints = std::move(other.ints);
  }
  return *this;
}

void NativeHandle::releaseAll() noexcept {
  ints.clear();
  // A vector destroys its elements first to last; close from the last to the first instead.
  while (!fds.empty()) fds.pop_back();
}

binder_status_t NativeHandle::writeToParcel(AParcel* parcel) const {
  if (fds.empty() && ints.size() <= kMaxIntsWithoutDescriptors) {
    // No descriptors, the common case: every length is known, so the size prefix is written
    // first and nothing is filled in afterwards. If a later write fails, the prefix goes back to
    // the placeholder 0 that the general path below leaves, and the position to where the
    // failing write left it, so that a failed write looks the same either way.
    const int32_t count = static_cast<int32_t>(ints.size());
    binder_status_t status = AParcel_writeInt32(parcel, 12 + 4 * count);
    if (status != STATUS_OK) return status;
    int32_t written = 4;
    status = AParcel_writeInt32(parcel, 0);  // no descriptors
    if (status == STATUS_OK) {
      written = 8;
      status = AParcel_writeInt32Array(parcel, ints.data(), count);
      if (status == STATUS_OK) return STATUS_OK;
    }
    const int32_t position = AParcel_getDataPosition(parcel);
    (void)AParcel_setDataPosition(parcel, position - written);
    (void)AParcel_writeInt32(parcel, 0);
    (void)AParcel_setDataPosition(parcel, position);
    return status;
  }
  const int32_t start = AParcel_getDataPosition(parcel);
  binder_status_t status = AParcel_writeInt32(parcel, 0);
  if (status != STATUS_OK) return status;
  // Each descriptor is a required one: -1 is refused with STATUS_UNEXPECTED_NULL.
  status = ::ndk::AParcel_writeData(parcel, fds);
  if (status != STATUS_OK) return status;
  status = ::ndk::AParcel_writeData(parcel, ints);
  if (status != STATUS_OK) return status;
  const int32_t end = AParcel_getDataPosition(parcel);
  // Back-patch the size prefix over the placeholder. These cannot fail on positions that were
  // just written, so their results are not examined.
  (void)AParcel_setDataPosition(parcel, start);
  (void)AParcel_writeInt32(parcel, end - start);
  (void)AParcel_setDataPosition(parcel, end);
  return STATUS_OK;
}

binder_status_t NativeHandle::readFromParcel(const AParcel* parcel) {
  const int32_t start = AParcel_getDataPosition(parcel);
  int32_t size = 0;
  binder_status_t status = AParcel_readInt32(parcel, &size);
  if (status != STATUS_OK) return status;
  if (size < 4) return STATUS_BAD_VALUE;
  if (start > kInt32Max - size) return STATUS_BAD_VALUE;

  // Where the reads leave the position is known from the encoding while no descriptor is read
  // (a successful int32 read moves it by 4, an int32 array by 4 plus 4 per element), so the
  // position is asked for only after descriptors.
  int64_t offset = 4;  // from start
  if (offset < size) {
    status = ::ndk::AParcel_readData(parcel, &fds);
    if (status != STATUS_OK) return status;
    offset = fds.empty() ? 8 : static_cast<int64_t>(AParcel_getDataPosition(parcel)) - start;
    if (offset < size) {
      status = ::ndk::AParcel_readData(parcel, &ints);
      if (status != STATUS_OK) return status;
      offset += 4 + 4 * static_cast<int64_t>(ints.size());
    }
  }
  // Skip whatever a newer writer added after the fields this version knows, or go back to the
  // declared end when the last field ran past it.
  if (offset != size) (void)AParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

}  // namespace aidl::android::hardware::common
