// The export table (object_tables.h).
#include "session/object_tables.h"

namespace binder_host::internal {

void ExportTable::pinRoot(AIBinder* root) {
  root->incStrong();
  entries_[kRootObjectId] = Entry{root, 0, true};
  ids_[root] = kRootObjectId;
}

uint64_t ExportTable::exportBinder(AIBinder* binder) {
  auto found = ids_.find(binder);
  if (found != ids_.end()) {
    ++entries_[found->second].peerRefs;
    return found->second;
  }
  const uint64_t id = nextId_++;
  binder->incStrong();
  entries_[id] = Entry{binder, 1, false};
  ids_[binder] = id;
  return id;
}

void ExportTable::unexport(uint64_t id, std::vector<AIBinder*>* drop) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.peerRefs == 0) return;
  if (--it->second.peerRefs == 0 && !it->second.pinned) retire(it, drop);
}

bool ExportTable::release(uint64_t id, uint64_t count, std::vector<AIBinder*>* drop) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.peerRefs < count) return false;
  it->second.peerRefs -= count;
  if (it->second.peerRefs == 0 && !it->second.pinned) retire(it, drop);
  return true;
}

void ExportTable::retire(Iterator it, std::vector<AIBinder*>* drop) {
  if (laneCalls_ > 0) {
    // A reply on a lane may still name it (as the receiver's object, which carries no
    // reference) and be read after the release that came on the primary: keep it until no call
    // of ours waits on a lane.
    retiring_.push_back(it->first);
    return;
  }
  drop->push_back(it->second.binder);
  ids_.erase(it->second.binder);
  entries_.erase(it);
}

bool ExportTable::laneCall(int delta, std::vector<AIBinder*>* drop) {
  laneCalls_ += delta;
  if (laneCalls_ > 0 || retiring_.empty()) return false;
  std::vector<uint64_t> retiring;
  retiring.swap(retiring_);
  for (uint64_t id : retiring) {
    auto it = entries_.find(id);
    // Sent again meanwhile: the peer holds it again.
    if (it != entries_.end() && it->second.peerRefs == 0 && !it->second.pinned) retire(it, drop);
  }
  return true;
}

void ExportTable::takeAll(std::vector<AIBinder*>* drop) {
  for (auto& entry : entries_) drop->push_back(entry.second.binder);
  entries_.clear();
  ids_.clear();
}

}  // namespace binder_host::internal
