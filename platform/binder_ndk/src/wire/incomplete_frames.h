// The process-wide budget for frames still arriving: what the read buffers of all channels hold
// for frames not yet complete (bytes), and the descriptors received for them, each summed over
// the process and bounded by TransportLimits (maxIncompleteFrameBytes, maxPendingFds).
//
// Who goes first when the bytes would pass their bound: the channels whose incomplete frames began
// before the one asking, oldest first, until what they hold covers the excess. Those channels
// are shut down (their next read ends their session, reason evicted-for-newer-frames); when the
// older ones do not hold enough, the one asking fails instead. So peers that start large frames
// and never finish them cannot keep newer frames of other peers from arriving.
//
// And per peer process: the shares of one process's channels (setPeer) may hold at most half of
// each bound together; past that, its channel whose update takes it over fails (reason
// peer-incomplete-bound) before any older frame of another process is evicted for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/end_reason.h"

namespace binder_host::internal {

// Which channels make room: `older` holds (when its frame began, bytes it holds) of the channels
// whose frames began before the asking one's, in any order; it is sorted, and the count of the
// oldest whose bytes together cover `excess` is returned, or none (0 with *covered false) when all
// of them do not. No I/O, no lock.
size_t evictionCount(std::vector<std::pair<uint64_t, size_t>>* older, size_t excess, bool* covered);

// One channel's share of the budget. Used by the channel's reader only (one thread at a time);
// since() and evicted() may be read by any thread, and another channel's reader may evict it.
class IncompleteShare {
 public:
  IncompleteShare() = default;
  ~IncompleteShare() { release(); }
  IncompleteShare(const IncompleteShare&) = delete;
  IncompleteShare& operator=(const IncompleteShare&) = delete;

  // The socket to shut down when this share is evicted. It must stay open while the share is
  // listed: release() unlists it.
  void setSocket(int fd) { socket_ = fd; }
  // Counts this share towards peer process `pid` too (see above). Before the first update; 0:
  // not counted.
  void setPeer(pid_t pid) { peer_ = pid; }

  // Whether a buffer of `size` bytes may be held for the frame now arriving (only a size above
  // the first buffer counts: that memory is for one frame still arriving). Makes room when the
  // bytes would pass their bound; false (with a reason) when it cannot.
  [[nodiscard]] bool roomFor(size_t size, EndNote* error);
  // Brings the share up to date: `bytes` and `fds` held for an incomplete frame (`incomplete`),
  // `framesDone` the channel's count of completed frames (a new count starts a new frame's
  // clock). False (with a reason) when it grew and the sums are past their bounds.
  [[nodiscard]] bool update(bool incomplete, size_t bytes, size_t fds, uint64_t framesDone,
                            EndNote* error);
  // Notes when the frame now arriving began, or that none is.
  void noteIncomplete(bool incomplete, uint64_t framesDone);
  // Gives back the share and unlists it; the channel holds nothing any more.
  void release();

  // Since when (monotonicMs) the frame now arriving has been incomplete; 0 when none is.
  int64_t since() const { return since_.load(std::memory_order_relaxed); }
  // Shut down by another channel to make room for newer frames.
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }
  size_t bytes() const { return countedBytes_; }

 private:
  // Past the bound by `excess` bytes: evicts the older channels (see above). False when they do
  // not hold enough.
  bool makeRoom(size_t excess);
  // Keeps this share's entry among those holding incomplete frames up to date.
  void publish();
  // Moves this share's part of its peer's sums from `bytes`/`fds` to what it counts now; the
  // peer's new sums in *peerBytes, *peerFds.
  void recountPeer(size_t bytes, size_t fds, size_t* peerBytes, size_t* peerFds);

  int socket_ = -1;
  pid_t peer_ = 0;
  size_t countedBytes_ = 0;
  size_t countedFds_ = 0;
  uint64_t framesDoneAtStart_ = 0;  // the channel's framesDone when since_ was set
  std::atomic<int64_t> since_{0};
  uint64_t order_ = 0;      // process-wide order of the frame's beginning (makeRoom)
  bool published_ = false;  // listed among the shares holding incomplete frames
  std::atomic<bool> evicted_{false};
};

}  // namespace binder_host::internal
