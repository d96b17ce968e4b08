// A parcel's objects as a frame carries them and back (see "Object ids" in session.h): a
// descriptor travels as kWireFd, a binder of the sender's as kWireSenderBinder with its export
// id, and a binder of the receiver's (a RemoteBinder going back to its owner) as
// kWireReceiverBinder with the owner's id. A received table is checked against the data before
// any reference is taken.
//
// No I/O and no lock: the caller holds the lock of the session whose tables these are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/end_reason.h"
#include "parcel/parcel_internal.h"
#include "session/object_tables.h"
#include "wire/frame_format.h"

namespace binder_host::internal {

class Session;

// The descriptors among a parcel's objects.
inline size_t countFds(const AParcel& parcel) {
  size_t count = 0;
  for (const ParcelObject& object : parcel.objects) {
    if (object.kind == ObjectKind::kFd) ++count;
  }
  return count;
}

// Whether a parcel fits in one frame: its data within kMaxFrameData and a multiple of 4 bytes,
// its descriptors within kMaxFrameFds.
inline bool fitsFrame(const AParcel& parcel) {
  return parcel.data.size() <= kMaxFrameData && parcel.data.size() % 4 == 0 &&
         countFds(parcel) <= kMaxFrameFds;
}

// Checks a received object table against the data as the parcel will (aligned, in range,
// increasing, not overlapping, each slot tagged for its kind). False with `error` when it is not.
[[nodiscard]] bool checkObjectTable(const Frame& frame, EndNote* error);

// The wire objects of `parcel` for sending on `session`: descriptors are added to `fds`, a
// RemoteBinder of `session` goes back as the receiver's, any other binder (a local one, or a
// remote one of another session served onwards) is exported through `exports`, one more
// reference counted for the peer.
void objectsToWire(const AParcel& parcel, const Session* session, ExportTable* exports,
                   std::vector<WireObject>* wire, std::vector<int>* fds);

// Takes back the references objectsToWire counted for a frame that was never sent; strong
// references of entries that go are added to `drop`.
void unexportWire(const std::vector<WireObject>& wire, ExportTable* exports,
                  std::vector<AIBinder*>* drop);

// The parcel objects of a received frame, after checkObjectTable: descriptors are taken from the
// frame, a sender's binder comes from `import(id)` (a RemoteBinder with a new strong reference,
// counted as received), a binder of ours from `exports` (a new strong reference). False with
// `error` on a bad table or object; `objects` then holds what was translated so far, for the
// caller to release outside its lock.
template <typename Import>
bool objectsFromWire(Frame& frame, const ExportTable& exports, Import&& import,
                     std::vector<ParcelObject>* objects, EndNote* error) {
  if (!checkObjectTable(frame, error)) return false;
  objects->reserve(frame.objects.size());
  size_t nextFd = 0;
  for (const WireObject& wire : frame.objects) {
    ParcelObject object;
    object.offset = wire.offset;
    switch (wire.kind) {
      case WireKind::kWireFd:
        object.kind = ObjectKind::kFd;
        object.fd = frame.fds[nextFd++].release();
        break;
      case WireKind::kWireSenderBinder:
        if (wire.id == 0) {
          *error = {EndReason::kBinderIdZero, "binder with object id 0"};
          return false;
        }
        object.kind = ObjectKind::kBinder;
        object.binder = import(wire.id);
        break;
      case WireKind::kWireReceiverBinder: {
        AIBinder* binder = exports.find(wire.id);
        if (binder == nullptr) {
          *error = {EndReason::kUnknownObjectReference,
                    "reference to unknown object " + std::to_string(wire.id)};
          return false;
        }
        object.kind = ObjectKind::kBinder;
        object.binder = binder;
        object.binder->incStrong();
        break;
      }
    }
    objects->push_back(object);
  }
  return true;
}

}  // namespace binder_host::internal
