// NativeHandle's parcel encoding and descriptor ownership (layout in NativeHandle.h).
#include <aidl/android/hardware/common/NativeHandle.h>

#include <cstddef>
#include <limits>

namespace aidl::android::hardware::common {

namespace {

using ::ndk::ScopedFileDescriptor;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

binder_status_t writeFd(AParcel* parcel, const void* data, size_t index) {
  const auto& fds = *static_cast<const std::vector<ScopedFileDescriptor>*>(data);
  // The platform passes only indexes below the count it was given; refuse anything else rather
  // than throw.
  if (index >= fds.size()) return STATUS_BAD_VALUE;
  const int fd = fds[index].get();
  // A required descriptor: -1 would be the null form, which a reader refuses.
  if (fd < 0) return STATUS_UNEXPECTED_NULL;
  return AParcel_writeParcelFileDescriptor(parcel, fd);
}

bool allocateFds(void* data, int32_t count) {
  if (count < 0) return false;
  static_cast<std::vector<ScopedFileDescriptor>*>(data)->resize(static_cast<size_t>(count));
  return true;
}

binder_status_t readFd(const AParcel* parcel, void* data, size_t index) {
  auto& fds = *static_cast<std::vector<ScopedFileDescriptor>*>(data);
  if (index >= fds.size()) return STATUS_BAD_VALUE;
  int fd = -1;
  const binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &fd);
  if (status != STATUS_OK) return status;
  if (fd < 0) return STATUS_UNEXPECTED_NULL;
  fds[index].set(fd);
  return STATUS_OK;
}

bool allocateInts(void* data, int32_t count, int32_t** buffer) {
  if (count < 0) return false;
  auto& ints = *static_cast<std::vector<int32_t>*>(data);
  ints.resize(static_cast<size_t>(count));
  *buffer = ints.data();
  return true;
}

// True while the field that would start at the current position lies inside the record.
bool fieldInside(const AParcel* parcel, int32_t start, int32_t size) {
  return AParcel_getDataPosition(parcel) - start < size;
}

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
  if (fds.size() > static_cast<size_t>(kInt32Max) || ints.size() > static_cast<size_t>(kInt32Max)) {
    return STATUS_BAD_VALUE;
  }
  const int32_t start = AParcel_getDataPosition(parcel);
  binder_status_t status = AParcel_writeInt32(parcel, 0);
  if (status != STATUS_OK) return status;
  status = AParcel_writeParcelableArray(parcel, &fds, static_cast<int32_t>(fds.size()), writeFd);
  if (status != STATUS_OK) return status;
  status = AParcel_writeInt32Array(parcel, ints.data(), static_cast<int32_t>(ints.size()));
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

  if (fieldInside(parcel, start, size)) {
    status = AParcel_readParcelableArray(parcel, &fds, allocateFds, readFd);
    if (status != STATUS_OK) return status;
    if (fieldInside(parcel, start, size)) {
      status = AParcel_readInt32Array(parcel, &ints, allocateInts);
      if (status != STATUS_OK) return status;
    }
  }
  // Skip whatever a newer writer added after the fields this version knows.
  (void)AParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

}  // namespace aidl::android::hardware::common
