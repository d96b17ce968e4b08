// The object tables of a session (see "Object ids" in session.h): the export table numbers the
// objects this side sends to the peer and counts the references the peer holds of each; the
// import table keeps one RemoteBinder per object of the peer's while it lives; OwedReleases
// collects the references of the peer's given back and not yet written as kRelease frames.
//
// No I/O and no lock of their own: the session's mutex guards the tables, its release mutex the
// owed releases. Strong references that leave a table are handed to the caller (`drop`), to be
// given up once the lock is released: dropping one can run a class's onDestroy.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binder/binder_internal.h"

namespace binder_host::internal {

// The id of the root object of a session.
constexpr uint64_t kRootObjectId = 1;

class ExportTable {
 public:
  struct Entry {
    AIBinder* binder = nullptr;  // a strong reference while the entry exists
    uint64_t peerRefs = 0;       // references the peer holds
    bool pinned = false;         // the root: kept for the life of the session
  };

  // Serves `root` as kRootObjectId until takeAll, taking a strong reference to it.
  // Precondition: the table is empty.
  void pinRoot(AIBinder* root);
  // The id `binder` travels under, counting one more reference the peer holds. A binder not in
  // the table gets the next id (ids are never reused) and the table takes a strong reference.
  uint64_t exportBinder(AIBinder* binder);
  // The object exported as `id`, or null.
  AIBinder* find(uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.binder;
  }
  // Takes back one reference counted for a frame that was never sent (none when the peer holds
  // none).
  void unexport(uint64_t id, std::vector<AIBinder*>* drop);
  // The peer gives back `count` references of `id`. False when it does not hold that many (the
  // table is unchanged).
  [[nodiscard]] bool release(uint64_t id, uint64_t count, std::vector<AIBinder*>* drop);
  // Counts a two-way call of ours starting (+1) or ending (-1) on a lane. While any waits, an
  // entry the peer no longer holds stays (retiring): a reply on a lane may name it after the
  // release that came on the primary. True when the last one ended and the retiring entries were
  // looked at (those still unheld went to `drop`).
  bool laneCall(int delta, std::vector<AIBinder*>* drop);
  bool empty() const { return entries_.empty(); }
  // Whether only one entry is left and the peer holds none of it (a served session's root).
  bool onlyUnheldEntry() const {
    return entries_.size() == 1 && entries_.begin()->second.peerRefs == 0;
  }
  // Empties the table (the session has ended): every strong reference goes to `drop`.
  void takeAll(std::vector<AIBinder*>* drop);

 private:
  using Iterator = std::unordered_map<uint64_t, Entry>::iterator;
  void retire(Iterator it, std::vector<AIBinder*>* drop);

  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<AIBinder*, uint64_t> ids_;
  uint64_t nextId_ = kRootObjectId + 1;
  int laneCalls_ = 0;
  std::vector<uint64_t> retiring_;
};

// `Remote` is RemoteBinder in the session (a template so that the table's rules can be tested
// with stand-ins): it has tryIncStrong() and a count `acquired` of the references received for
// it and not yet given back.
template <typename Remote>
class ImportTableOf {
 public:
  // The live binder for the peer's object `id` with a new strong reference (`countReference`:
  // one more reference received), or null when there is none or its last reference is going.
  Remote* acquire(uint64_t id, bool countReference) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second->tryIncStrong()) return nullptr;
    if (countReference) ++it->second->acquired;
    return it->second;
  }
  // Lists a new binder for `id` (replacing one whose last reference is going: it leaves when its
  // release runs, see forget).
  void add(uint64_t id, Remote* binder, bool countReference) {
    binder->acquired = countReference ? 1 : 0;
    entries_[id] = binder;
  }
  // `binder`'s last strong reference has gone: drops it from the table unless a newer binder
  // took its place. Returns the references received for it, to be given back.
  uint64_t forget(uint64_t id, Remote* binder) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second == binder) entries_.erase(it);
    const uint64_t count = binder->acquired;
    binder->acquired = 0;
    return count;
  }
  bool empty() const { return entries_.empty(); }
  // The session has ended: a strong reference to each binder still alive, added to `live`.
  template <typename Out>
  void takeLive(std::vector<Out*>* live) {
    for (auto& entry : entries_) {
      if (entry.second->tryIncStrong()) live->push_back(entry.second);
    }
  }

 private:
  std::unordered_map<uint64_t, Remote*> entries_;  // live remote binders, by peer id
};

// References of the peer's given back and not yet written as kRelease frames: (id, count).
class OwedReleases {
 public:
  // True when nothing was owed before: the caller arranges for them to be written.
  bool add(uint64_t id, uint64_t count) {
    const bool first = owed_.empty();
    owed_.push_back({id, count});
    return first;
  }
  std::vector<std::pair<uint64_t, uint64_t>> take() {
    std::vector<std::pair<uint64_t, uint64_t>> owed;
    owed.swap(owed_);
    return owed;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> owed_;
};

}  // namespace binder_host::internal
