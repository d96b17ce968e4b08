// The process's state, shared by the units of process/ (process.cpp, admission.cpp): nothing
// outside this folder includes it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "process/event_target.h"
#include "process/process.h"

namespace binder_host::internal {

namespace process_detail {
constexpr uint64_t kKeyKindMask = 0xffull << 56;
constexpr uint32_t kDefaultMaxThreads = 15;
// How long a listener whose accept failed (at the descriptor limit: the connection stays in the
// backlog and the socket stays readable) waits before it tries again, rather than at once for
// ever.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Jobs waiting for the platform thread past which listeners stop accepting, and at or below which
// they accept again. Every ended session and every session owing releases to its peer queues a
// job there, so while the pool accepts clients faster than that one thread keeps up (a loaded
// machine, a slow death recipient), new connections wait in the backlog rather than pile up
// sessions the process cannot finish: their memory, and the sockets of sessions whose peers wait
// for our releases to close.
constexpr size_t kDeferredPauseAccepting = 256;
constexpr size_t kDeferredResumeAccepting = 64;

// The clock of the sessions' deadlines (the same as wire's monotonicMs: coarse, a few ms).
// Set on the pool's own threads (and a thread that joined the pool); pool.cpp.
extern thread_local bool tlsPoolThread;

inline int64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace process_detail

// One of the pool's epoll sets and its owner (pool.cpp).
struct PollSet {
  int fd = -1;
  // The thread that waits in this set (its token), 0 while none does: a spare takes it then.
  std::atomic<uint32_t> owner{0};
  // When the owner took the event it handles now (BusyPoll::now()); 0 while it waits.
  std::atomic<int64_t> busySinceNs{0};
  std::atomic<uint64_t> events{0};   // events taken, for the watching spare
  std::atomic<uint32_t> targets{0};  // sockets watched here
  // The sessions watched here by id, so that an owner finds the one of an event without the
  // process's mutex. Weak: the process's list of live sessions is what keeps them.
  std::mutex byIdMutex;
  std::unordered_map<uint64_t, std::weak_ptr<EventTarget>> byId;
};
constexpr int kMaxPollSets = 16;

struct Process::State {
  // Made together on first need (ready()); constant once `ready` is set.
  std::mutex setUpMutex;
  std::atomic<bool> ready{false};
  bool setUpFailureLogged = false;  // under setUpMutex; reset once it succeeds
  int epollFd = -1;
  int workFd = -1;
  // Ticks while sessions exist, for EventTarget::checkDeadlines (in the pool's epoll set).
  int timerFd = -1;
  bool timerArmed = false;  // under mutex

  // A descriptor kept free for the moment the process runs out: at the descriptor limit a
  // listener closes it, accepts a waiting connection and closes that at once (the client fails
  // with a status instead of waiting in the backlog), then takes it again.
  std::mutex reserveMutex;
  int reserveFd = -1;
  bool refusingLogged = false;  // under reserveMutex; reset once an accept succeeds

  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<EventTarget>> sessions;  // by id
  // Live served sessions by peer process (TransportLimits::maxSessionsPerPeer).
  std::unordered_map<pid_t, size_t> servedByPid;
  std::atomic<int64_t> lastReapMs{0};  // when admit last ended sessions whose peers had closed
  std::atomic<int64_t> lastRefusalLogMs{-1000000};  // when admit last logged a refusal
  struct Listener {
    UniqueFd fd;
    int set = 0;  // the pool's epoll set that watches it
    std::function<void(int)> onAccept;
    // An accept failed for a reason other than "nothing to accept" (the descriptor limit, most
    // often) and has not succeeded since: logged once, retried after kAcceptRetryDelay.
    std::atomic<bool> failing{false};
  };
  std::unordered_map<uint64_t, std::shared_ptr<Listener>> listeners;
  uint64_t nextListenerId = 1;
  std::deque<std::function<void()>> work;
  std::atomic<bool> active{false};
  bool started = false;
  uint32_t maxThreads = process_detail::kDefaultMaxThreads;
  uint32_t spawned = 0;
  std::atomic<uint32_t> idle{0};  // pool threads in epoll_wait (their spare threads)
  // The pool's epoll sets; the first is epollFd, the others are made when the pool becomes
  // active. Constant once `active` is set.
  PollSet sets[kMaxPollSets];
  std::atomic<int> setCount{1};
  // Spare threads, under mutex.
  std::condition_variable poolCv;
  bool watcherPresent = false;             // a spare watches for sets whose owner is held up
  std::atomic<bool> watcherAsleep{false};  // ... and waits without a timeout (nothing is busy)
  uint64_t watchedEvents = 0;              // the sum of the sets' events at its last look
  int quietLooks = 0;                      // looks in a row that saw no event and no busy set
  int64_t watchPeriodUs = 0;               // until its next look (0: the first period)
  uint32_t waitingOnClients = 0;  // pool threads waiting for a client's answer (under mutex)
  // Pool threads held in waits for objects of each peer process (holdForClient, under mutex).
  std::unordered_map<pid_t, uint32_t> heldByPeer;
  // Bytes in the outgoing queues of each peer process's sessions (accountPeerQueue). Its own
  // mutex, taken under a session's write lock and around nothing else.
  std::mutex peerQueueMutex;
  std::unordered_map<pid_t, size_t> queuedForPeer;
  std::unordered_map<pid_t, size_t> onewayOfPeer;        // accountPeerOneway
  std::unordered_map<pid_t, size_t> releasesOwedToPeer;  // accountPeerReleases
  std::unordered_map<pid_t, size_t> callsOfPeer;         // accountPeerCalls

  // The writer thread's epoll set; the thread starts on first use (under mutex).
  int writerEpollFd = -1;
  bool writerStarted = false;

  std::mutex deferMutex;
  std::condition_variable deferCv;
  std::deque<std::function<void()>> deferred;
  bool platformThread = false;
  // Listeners not re-armed because too many jobs wait (kDeferredPauseAccepting); the platform
  // thread re-arms them. Under deferMutex.
  std::vector<uint64_t> pausedListeners;
  bool pauseLogged = false;  // under deferMutex; reset once the platform thread has caught up
};

// Adds the work eventfd and the sweep's timer to one of the pool's epoll sets: every set has
// them, and each of their events wakes one waiting thread of one set (EPOLLEXCLUSIVE).
bool addPoolSources(int epollFd, int workFd, int timerFd);

// Whether a connection counts towards its peer's bound: one serving a root to another process.
bool countsForItsPeer(const EventTarget& target);

}  // namespace binder_host::internal
