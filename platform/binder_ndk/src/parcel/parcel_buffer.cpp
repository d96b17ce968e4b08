// The parcel's data buffer: its capacity, the large buffers kept for the next parcel of a
// thread, and making bytes writable within the size limit.
#include <android/binder_parcel.h>

#include <algorithm>
#include <new>
#include <vector>

#include "parcel/parcel_parts.h"

namespace binder_host::internal {
namespace {

constexpr size_t kInitialCapacity = 256;

// --- Large buffers kept for the next parcel ------------------------------------------------------
//
// A call that carries a few hundred KB builds its request in a fresh parcel each time. Grown by
// doubling from scratch, that parcel copies its data about once more and, past the allocator's
// mmap threshold, touches fresh pages on every call. So each thread keeps the largest data buffer
// (kSpareMinimum bytes or more) of the parcels it destroys, and the next parcel on that thread
// that grows to kSpareMinimum takes it over. A thread holds at most one such buffer, of at most
// kSpareMaximum bytes (a transaction's size, with room for doubling), until it ends.

constexpr size_t kSpareMinimum = 64 * 1024;
constexpr size_t kSpareMaximum = 2 * kMaxTransactionSize;

// Trivially destructible, so usable until the thread's storage goes, also from destructors that
// run after SpareRelease's (a static parcel destroyed at exit, say).
struct SpareData {
  std::vector<uint8_t>* buffer;  // null until a buffer is kept
  bool closed;                   // the thread is ending: nothing more is kept
};
thread_local SpareData spare = {nullptr, false};

struct SpareRelease {
  ~SpareRelease() {
    delete spare.buffer;
    spare.buffer = nullptr;
    spare.closed = true;
  }
};

// Moves the data into the kept buffer when that holds at least `size` bytes; the parcel's old
// buffer is freed.
bool takeSpare(std::vector<uint8_t>* data, size_t size) {
  std::vector<uint8_t>* kept = spare.buffer;
  if (kept == nullptr || kept->capacity() < size) return false;
  kept->assign(data->begin(), data->end());  // within its capacity: cannot fail
  data->swap(*kept);
  std::vector<uint8_t>().swap(*kept);
  return true;
}

// Grows the data to `size` bytes (zeros).
__attribute__((noinline)) binder_status_t growData(AParcel* parcel, size_t size) {
  const binder_status_t status = reserveData(parcel, size);
  if (status != STATUS_OK) return status;
  parcel->data.resize(size);  // within the capacity: cannot fail
  return STATUS_OK;
}

}  // namespace

void keepSpare(std::vector<uint8_t>* data) {
  if (data->capacity() < kSpareMinimum || data->capacity() > kSpareMaximum || spare.closed) return;
  if (spare.buffer == nullptr) {
    thread_local SpareRelease release;  // its destructor frees the buffer when the thread ends
    (void)release;
    spare.buffer = new (std::nothrow) std::vector<uint8_t>();
    if (spare.buffer == nullptr) return;
  }
  if (data->capacity() <= spare.buffer->capacity()) return;
  data->clear();
  spare.buffer->swap(*data);
}

binder_status_t reserveData(AParcel* parcel, size_t size) {
  std::vector<uint8_t>& data = parcel->data;
  if (size <= data.capacity()) return STATUS_OK;
  if (std::max(size, data.capacity() * 2) >= kSpareMinimum && takeSpare(&data, size)) {
    return STATUS_OK;
  }
  try {
    const size_t capacity = std::max({size, data.capacity() * 2, kInitialCapacity});
    data.reserve(std::min(capacity, std::max(size, kMaxParcelSize)));
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

binder_status_t prepareWrite(AParcel* parcel, size_t length, uint8_t** out) {
  const size_t position = parcel->position;
  if (position > kMaxParcelSize || length > kMaxParcelSize - position) return STATUS_NO_MEMORY;
  const size_t end = position + length;
  if (end > parcel->data.size()) {
    const binder_status_t status = growData(parcel, roundUp4(end));
    if (status != STATUS_OK) return status;
  }
  if (!parcel->objects.empty() && parcel->objects.back().offset + kObjectSlotSize > position) {
    dropObjects(parcel, position, end);
  }
  *out = parcel->data.data() + position;
  return STATUS_OK;
}

}  // namespace binder_host::internal
