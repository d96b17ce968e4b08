// Parcel objects to wire objects and back (wire_objects.h).
#include "session/wire_objects.h"

#include <cstring>

#include "session/remote_binder.h"

namespace binder_host::internal {

bool checkObjectTable(const Frame& frame, EndNote* error) {
  size_t end = 0;
  for (const WireObject& wire : frame.objects) {
    const size_t offset = wire.offset;
    if (offset % 4 != 0 || offset < end || offset + kObjectSlotSize > frame.data.size()) {
      *error = {EndReason::kBadObjectOffset, "bad object offset " + std::to_string(offset)};
      return false;
    }
    uint32_t tag;
    std::memcpy(&tag, frame.data.data() + offset, sizeof(tag));
    if (tag != (wire.kind == WireKind::kWireFd ? kTagFd : kTagBinder)) {
      *error = {EndReason::kBadObjectTag,
                "object slot at " + std::to_string(offset) + " does not carry its tag"};
      return false;
    }
    end = offset + kObjectSlotSize;
  }
  return true;
}

void objectsToWire(const AParcel& parcel, const Session* session, ExportTable* exports,
                   std::vector<WireObject>* wire, std::vector<int>* fds) {
  if (parcel.objects.empty()) return;
  wire->reserve(parcel.objects.size());
  for (const ParcelObject& object : parcel.objects) {
    if (object.kind == ObjectKind::kFd) {
      wire->push_back({object.offset, WireKind::kWireFd, 0});
      fds->push_back(object.fd);
      continue;
    }
    RemoteBinder* remote = asRemote(object.binder);
    if (remote != nullptr && remote->session() == session) {
      wire->push_back({object.offset, WireKind::kWireReceiverBinder, remote->remoteId()});
      continue;
    }
    // A local object, or a remote one of another session that we serve onwards.
    wire->push_back(
        {object.offset, WireKind::kWireSenderBinder, exports->exportBinder(object.binder)});
  }
}

void unexportWire(const std::vector<WireObject>& wire, ExportTable* exports,
                  std::vector<AIBinder*>* drop) {
  for (const WireObject& object : wire) {
    if (object.kind == WireKind::kWireSenderBinder) exports->unexport(object.id, drop);
  }
}

}  // namespace binder_host::internal
