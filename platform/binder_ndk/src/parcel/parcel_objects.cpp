// Object slots and the object table: binders and descriptors in a parcel, and a parcel made from
// received data and objects (parcelAdopt).
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel_parts.h"

namespace binder_host::internal {
namespace {

binder_status_t statusFromErrno(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EBADF:
    case EINVAL:
      return STATUS_BAD_VALUE;
    default:
      return STATUS_UNKNOWN_ERROR;
  }
}

// Writes an object slot with `tag` at the position and, for a non-null `object`, enters it in the
// table (taking over what it owns). On failure nothing changes and `object` is left with the
// caller.
binder_status_t writeObjectSlot(AParcel* parcel, uint32_t tag, const ParcelObject* object) {
  const size_t position = parcel->position;
  if (position % 4 != 0) return STATUS_BAD_VALUE;
  if (object != nullptr) {
    try {
      parcel->objects.reserve(parcel->objects.size() + 1);
    } catch (...) {
      return STATUS_NO_MEMORY;
    }
  }
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, kObjectSlotSize, &destination);
  if (status != STATUS_OK) return status;
  memcpy(destination, &tag, sizeof(tag));
  memset(destination + sizeof(tag), 0, kObjectSlotSize - sizeof(tag));
  if (object != nullptr) {
    ParcelObject entry = *object;
    entry.offset = static_cast<uint32_t>(position);
    std::vector<ParcelObject>& objects = parcel->objects;
    auto at = std::lower_bound(
        objects.begin(), objects.end(), entry.offset,
        [](const ParcelObject& existing, uint32_t offset) { return existing.offset < offset; });
    objects.insert(at, entry);  // capacity reserved above: cannot fail
  }
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

// Finds the object slot at the position. *found is the table entry, or null for a null slot of
// `nullTag`. STATUS_NOT_ENOUGH_DATA when the slot would run past the end; STATUS_BAD_VALUE when
// no object of `kind` was written there.
binder_status_t findObjectSlot(const AParcel* parcel, ObjectKind kind, uint32_t nullTag,
                               const ParcelObject** found) {
  const size_t position = parcel->position;
  const uint8_t* source = bytesAt(parcel, position, kObjectSlotSize);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  if (position % 4 != 0) return STATUS_BAD_VALUE;
  const std::vector<ParcelObject>& objects = parcel->objects;
  auto at = std::lower_bound(
      objects.begin(), objects.end(), position,
      [](const ParcelObject& existing, size_t offset) { return existing.offset < offset; });
  if (at != objects.end() && at->offset == position) {
    if (at->kind != kind) return STATUS_BAD_VALUE;
    *found = &*at;
    return STATUS_OK;
  }
  uint32_t tag;
  uint32_t reserved;
  memcpy(&tag, source, sizeof(tag));
  memcpy(&reserved, source + sizeof(tag), sizeof(reserved));
  if (tag != nullTag || reserved != 0) return STATUS_BAD_VALUE;
  *found = nullptr;
  return STATUS_OK;
}

}  // namespace

void releaseObject(const ParcelObject& object) {
  AIBinder_decStrong(object.binder);
  if (object.fd >= 0) ::close(object.fd);
}

void releaseObjects(std::vector<ParcelObject>* objects) {
  for (const ParcelObject& object : *objects) releaseObject(object);
  objects->clear();
}

__attribute__((noinline)) void dropObjects(AParcel* parcel, size_t begin, size_t end) {
  std::vector<ParcelObject>& objects = parcel->objects;
  auto first = std::lower_bound(objects.begin(), objects.end(), begin,
                                [](const ParcelObject& object, size_t offset) {
                                  return object.offset + kObjectSlotSize <= offset;
                                });
  auto last = first;
  while (last != objects.end() && last->offset < end) ++last;
  if (first == last) return;
  for (auto it = first; it != last; ++it) releaseObject(*it);
  objects.erase(first, last);
}

binder_status_t parcelAdopt(AParcel* parcel, std::vector<uint8_t>&& data,
                            std::vector<ParcelObject>&& objects) {
  bool valid = data.size() <= kMaxParcelSize && data.size() % 4 == 0;
  size_t nextFree = 0;  // first offset that the next slot may use
  for (size_t i = 0; valid && i < objects.size(); ++i) {
    const ParcelObject& object = objects[i];
    const size_t offset = object.offset;
    uint32_t expectedTag = 0;
    if (object.kind == ObjectKind::kBinder) {
      valid = object.binder != nullptr && object.fd == -1;
      expectedTag = kTagBinder;
    } else if (object.kind == ObjectKind::kFd) {
      valid = object.fd >= 0 && object.binder == nullptr;
      expectedTag = kTagFd;
    } else {
      valid = false;
    }
    valid = valid && offset % 4 == 0 && offset >= nextFree && offset <= data.size() &&
            data.size() - offset >= kObjectSlotSize;
    if (valid) {
      uint32_t tag;
      uint32_t reserved;
      memcpy(&tag, data.data() + offset, sizeof(tag));
      memcpy(&reserved, data.data() + offset + sizeof(tag), sizeof(reserved));
      valid = tag == expectedTag && reserved == 0;
      nextFree = offset + kObjectSlotSize;
    }
  }
  if (!valid) {
    // Everything handed over is ours to release, whatever its entry looks like.
    releaseObjects(&objects);
    data.clear();
    return STATUS_BAD_VALUE;
  }
  releaseObjects(&parcel->objects);
  parcel->data = std::move(data);
  parcel->objects = std::move(objects);
  parcel->position = 0;
  return STATUS_OK;
}

}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

extern "C" {

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
  if (binder == nullptr) return writeObjectSlot(parcel, kTagNullBinder, nullptr);
  ParcelObject object;
  object.kind = ObjectKind::kBinder;
  object.binder = binder;
  // The new reference is taken before the slot is written, so overwriting a slot that holds the
  // same binder can never drop its last reference; it is given back if the write fails.
  AIBinder_incStrong(binder);
  const binder_status_t status = writeObjectSlot(parcel, kTagBinder, &object);
  if (status != STATUS_OK) AIBinder_decStrong(binder);
  return status;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
  const ParcelObject* object = nullptr;
  const binder_status_t status =
      findObjectSlot(parcel, ObjectKind::kBinder, kTagNullBinder, &object);
  if (status != STATUS_OK) return status;
  AIBinder* result = nullptr;
  if (object != nullptr) {
    result = object->binder;
    AIBinder_incStrong(result);
  }
  *binder = result;
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
  if (fd == -1) return writeObjectSlot(parcel, kTagNullFd, nullptr);
  if (fd < 0) return STATUS_BAD_VALUE;
  if (parcel->position % 4 != 0) return STATUS_BAD_VALUE;
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    const int error = errno;
    return error == EMFILE || error == ENFILE ? STATUS_NO_MEMORY : STATUS_BAD_VALUE;
  }
  ParcelObject object;
  object.kind = ObjectKind::kFd;
  object.fd = duplicate;
  const binder_status_t status = writeObjectSlot(parcel, kTagFd, &object);
  if (status != STATUS_OK) ::close(duplicate);
  return status;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
  const ParcelObject* object = nullptr;
  const binder_status_t status = findObjectSlot(parcel, ObjectKind::kFd, kTagNullFd, &object);
  if (status != STATUS_OK) return status;
  int result = -1;
  if (object != nullptr) {
    result = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (result < 0) return statusFromErrno(errno);
  }
  *fd = result;
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

}  // extern "C"
