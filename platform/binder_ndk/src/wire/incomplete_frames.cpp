// The process-wide budget for frames still arriving (see incomplete_frames.h).
#include "incomplete_frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/settings.h"

namespace binder_host::internal {
namespace {

// What the read buffers of all channels hold for incomplete frames, and the descriptors received
// for them.
std::atomic<size_t> gIncompleteBytes{0};
std::atomic<size_t> gPendingFds{0};
// Numbers the beginnings of incomplete frames in the order they happen.
std::atomic<uint64_t> gIncompleteOrder{0};

// The shares that hold memory for an incomplete frame, with when it began and how much they
// hold, and what those already shut down to make room still hold (until they are released).
struct Arriving {
  struct Entry {
    uint64_t order;  // when its frame began, in the order of all frames' beginnings
    size_t bytes;
    bool evicted;
  };
  std::mutex mutex;
  std::unordered_map<IncompleteShare*, Entry> shares;
  size_t evictedBytes = 0;
};
Arriving& arriving() {
  static Arriving* state = new Arriving();
  return *state;
}

// What the shares of each peer process hold: bytes and descriptors.
struct PeerArriving {
  std::mutex mutex;
  std::unordered_map<pid_t, std::pair<size_t, size_t>> sums;
};
PeerArriving& peerArriving() {
  static PeerArriving* state = new PeerArriving();
  return *state;
}

// Moves `counted` (a share of `total`) to `now`; the new total.
size_t recount(std::atomic<size_t>* total, size_t* counted, size_t now) {
  size_t after;
  if (now >= *counted) {
    after = total->fetch_add(now - *counted, std::memory_order_relaxed) + (now - *counted);
  } else {
    after = total->fetch_sub(*counted - now, std::memory_order_relaxed) - (*counted - now);
  }
  *counted = now;
  return after;
}

EndNote bytesPastBound(size_t bound) {
  return {EndReason::kIncompleteFrameBytes, "frames still arriving would hold more than " +
                                                std::to_string(bound) + " bytes in this process"};
}

}  // namespace

size_t evictionCount(std::vector<std::pair<uint64_t, size_t>>* older, size_t excess,
                     bool* covered) {
  std::sort(older->begin(), older->end());
  size_t freed = 0;
  size_t victims = 0;
  for (; victims < older->size() && freed < excess; ++victims) freed += (*older)[victims].second;
  *covered = freed >= excess;
  return *covered ? victims : 0;
}

bool IncompleteShare::roomFor(size_t size, EndNote* error) {
  const size_t bound = transportLimits().maxIncompleteFrameBytes;
  const size_t total = gIncompleteBytes.load(std::memory_order_relaxed);
  const size_t others = total - std::min(total, countedBytes_);
  if (others + size > bound && !makeRoom(others + size - bound)) {
    *error = bytesPastBound(bound);
    return false;
  }
  return true;
}

bool IncompleteShare::update(bool incomplete, size_t bytes, size_t fds, uint64_t framesDone,
                             EndNote* error) {
  noteIncomplete(incomplete, framesDone);
  const bool grewBytes = bytes > countedBytes_;
  const bool grewFds = fds > countedFds_;
  const size_t wasBytes = countedBytes_;
  const size_t wasFds = countedFds_;
  const size_t totalBytes = recount(&gIncompleteBytes, &countedBytes_, bytes);
  const size_t totalFds = recount(&gPendingFds, &countedFds_, fds);
  publish();
  const TransportLimits& limits = transportLimits();
  // One process's share first: past it, this channel fails rather than others making room.
  size_t peerBytes = 0;
  size_t peerFds = 0;
  recountPeer(wasBytes, wasFds, &peerBytes, &peerFds);
  if ((grewBytes && peerBytes > limits.maxIncompleteFrameBytes / 2) ||
      (grewFds && peerFds > limits.maxPendingFds / 2)) {
    *error = {EndReason::kPeerIncompleteBound,
              "frames still arriving from the peer process would hold " +
                  std::to_string(peerBytes) + " bytes and " + std::to_string(peerFds) +
                  " descriptors over all its sessions, past its share of half the process's "
                  "bounds (" +
                  std::to_string(limits.maxIncompleteFrameBytes / 2) + " bytes, " +
                  std::to_string(limits.maxPendingFds / 2) + " descriptors)"};
    return false;
  }
  if (grewBytes && totalBytes > limits.maxIncompleteFrameBytes &&
      !makeRoom(totalBytes - limits.maxIncompleteFrameBytes)) {
    *error = bytesPastBound(limits.maxIncompleteFrameBytes);
    return false;
  }
  if (grewFds && totalFds > limits.maxPendingFds) {
    *error = {EndReason::kIncompleteFrameFds, "frames still arriving would hold more than " +
                                                  std::to_string(limits.maxPendingFds) +
                                                  " descriptors in this process"};
    return false;
  }
  return true;
}

void IncompleteShare::noteIncomplete(bool incomplete, uint64_t framesDone) {
  if (!incomplete) {
    since_.store(0, std::memory_order_relaxed);
  } else if (since_.load(std::memory_order_relaxed) == 0 || framesDoneAtStart_ != framesDone) {
    since_.store(monotonicMs(), std::memory_order_relaxed);
    order_ = gIncompleteOrder.fetch_add(1, std::memory_order_relaxed) + 1;
    framesDoneAtStart_ = framesDone;
  }
}

void IncompleteShare::publish() {
  if (countedBytes_ == 0 && !published_) return;
  Arriving& state = arriving();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.shares.find(this);
  if (countedBytes_ == 0) {
    if (it != state.shares.end()) {
      if (it->second.evicted) state.evictedBytes -= it->second.bytes;
      state.shares.erase(it);
    }
    published_ = false;
    return;
  }
  published_ = true;
  if (it == state.shares.end()) {
    state.shares[this] = {order_, countedBytes_, false};
  } else if (!it->second.evicted) {
    it->second.order = order_;
    it->second.bytes = countedBytes_;
  }
}

bool IncompleteShare::makeRoom(size_t excess) {
  // A frame only beginning now is newer than every other.
  const uint64_t mine = since() != 0 ? order_ : std::numeric_limits<uint64_t>::max();
  Arriving& state = arriving();
  std::lock_guard<std::mutex> lock(state.mutex);
  // What shares already shut down still hold goes as soon as their channels are closed.
  if (excess <= state.evictedBytes) return true;
  excess -= state.evictedBytes;
  std::vector<std::pair<uint64_t, size_t>> older;
  for (const auto& [share, entry] : state.shares) {
    if (share != this && !entry.evicted && entry.order < mine) {
      older.emplace_back(entry.order, entry.bytes);
    }
  }
  bool covered = false;
  const size_t victims = evictionCount(&older, excess, &covered);
  if (!covered) return false;
  // The orders are unique (one number per frame beginning): find each victim by its order.
  for (auto& [share, entry] : state.shares) {
    if (share == this || entry.evicted || entry.order >= mine) continue;
    if (victims == 0 || entry.order > older[victims - 1].first) continue;
    entry.evicted = true;
    state.evictedBytes += entry.bytes;
    // Its socket stays open while it is listed here (release unlists it first).
    share->evicted_.store(true, std::memory_order_release);
    ::shutdown(share->socket_, SHUT_RDWR);
  }
  return true;
}

void IncompleteShare::recountPeer(size_t bytes, size_t fds, size_t* peerBytes, size_t* peerFds) {
  if (peer_ == 0 || (bytes == 0 && fds == 0 && countedBytes_ == 0 && countedFds_ == 0)) return;
  PeerArriving& state = peerArriving();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto& sums = state.sums[peer_];
  sums.first = sums.first - std::min(sums.first, bytes) + countedBytes_;
  sums.second = sums.second - std::min(sums.second, fds) + countedFds_;
  *peerBytes = sums.first;
  *peerFds = sums.second;
  if (sums.first == 0 && sums.second == 0) state.sums.erase(peer_);
}

void IncompleteShare::release() {
  if (published_ || evicted_.load(std::memory_order_relaxed)) {
    Arriving& state = arriving();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.shares.find(this);
    if (it != state.shares.end()) {
      if (it->second.evicted) state.evictedBytes -= it->second.bytes;
      state.shares.erase(it);
    }
    published_ = false;
  }
  gIncompleteBytes.fetch_sub(countedBytes_, std::memory_order_relaxed);
  gPendingFds.fetch_sub(countedFds_, std::memory_order_relaxed);
  const size_t wasBytes = countedBytes_;
  const size_t wasFds = countedFds_;
  countedBytes_ = 0;
  countedFds_ = 0;
  size_t ignoredBytes = 0;
  size_t ignoredFds = 0;
  recountPeer(wasBytes, wasFds, &ignoredBytes, &ignoredFds);
  since_.store(0, std::memory_order_relaxed);
}

}  // namespace binder_host::internal
