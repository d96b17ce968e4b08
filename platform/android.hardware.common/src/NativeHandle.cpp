// NativeHandle's parcel encoding and descriptor ownership (layout in NativeHandle.h).
#include <aidl/android/hardware/common/NativeHandle.h>

#include <android/binder_parcel_utils.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <utility>

namespace aidl::android::hardware::common {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The size of the last handle written, a first guess for the next one's size prefix; checked
// against the parcel every time, so threads may race on it.
std::atomic<int32_t> lastSize{0};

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

// The size prefix is first written as the size of the last handle written (0 at first) and
// made end - start afterwards when the fields did not end there: handles of one shape usually
// follow one another (the buffers of a run's tensors), and then nothing is written back. After a
// failure the prefix holds the placeholder 0 again and the position is where the failing write
// left it.
binder_status_t NativeHandle::writeToParcel(AParcel* parcel) const {
  const int32_t start = AParcel_getDataPosition(parcel);
  const int32_t provisional = lastSize.load(std::memory_order_relaxed);
  binder_status_t status = AParcel_writeInt32(parcel, provisional);
  if (status != STATUS_OK) return status;
  // Each descriptor is a required one: -1 is refused with STATUS_UNEXPECTED_NULL.
  status = ::ndk::AParcel_writeData(parcel, fds);
  if (status == STATUS_OK) status = ::ndk::AParcel_writeData(parcel, ints);
  // These operations work on bytes just written, so their results are not examined.
  const int32_t end = AParcel_getDataPosition(parcel);
  if (status != STATUS_OK) {
    if (provisional != 0) {
      (void)AParcel_setDataPosition(parcel, start);
      (void)AParcel_writeInt32(parcel, 0);
      (void)AParcel_setDataPosition(parcel, end);
    }
    return status;
  }
  if (end - start != provisional) {
    (void)AParcel_setDataPosition(parcel, start);
    (void)AParcel_writeInt32(parcel, end - start);
    (void)AParcel_setDataPosition(parcel, end);
    lastSize.store(end - start, std::memory_order_relaxed);
  }
  return STATUS_OK;
}

// The parcel's position decides where each field lies: the encodings of the descriptor list and
// of the int32 list are the parcel's business, so nothing here computes their lengths.
binder_status_t NativeHandle::readFromParcel(const AParcel* parcel) {
  const int32_t start = AParcel_getDataPosition(parcel);
  int32_t size = 0;
  binder_status_t status = AParcel_readInt32(parcel, &size);
  if (status != STATUS_OK) return status;
  if (size < 4) return STATUS_BAD_VALUE;
  if (start > kInt32Max - size) return STATUS_BAD_VALUE;

  if (AParcel_getDataPosition(parcel) - start < size) {
    status = ::ndk::AParcel_readData(parcel, &fds);
    if (status != STATUS_OK) return status;
    if (AParcel_getDataPosition(parcel) - start < size) {
      status = ::ndk::AParcel_readData(parcel, &ints);
      if (status != STATUS_OK) return status;
    }
  }
  // Skip whatever a newer writer added after the fields this version knows, or go back to the
  // declared end when the last field ran past it.
  (void)AParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

}  // namespace aidl::android::hardware::common
