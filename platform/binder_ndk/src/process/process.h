// The process-wide side of the transport: the live sessions, the epoll set that binder threads
// wait in, the work queue that hands transactions to them, the binder thread pool itself, the
// listening sockets, and the platform thread that runs death notifications and deferred releases.
//
// All of it is one object made on first use (a function-local static that is never destroyed, so
// static initialisers and destructors of any order may use it). It makes descriptors (the epoll
// sets of the pool and of the writer thread, an eventfd) on first need (ready()), failing with a
// status rather than aborting when the process has none free, and threads only when
// needed: pool threads after ABinderProcess_startThreadPool, the platform thread at the first
// deferred job, the writer thread the first time a session's outgoing queue holds something the
// socket did not take.
#pragma once

#include <sys/types.h>

#include <mutex>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct epoll_event;

namespace binder_host::internal {

class EventTarget;

class Process {
 public:
  static Process& get();

  // Makes the descriptors the transport needs (the epoll sets, the work eventfd) unless they
  // exist. False when they cannot be made (at the descriptor limit): `why` (may be null) says
  // why, one line is logged until they can, and nothing that needs them may be used. Sessions,
  // listeners and the pool call it before anything else.
  bool ready(std::string* why);

  // Sessions. register makes the session findable by its epoll key and counts it as live.
  void registerSession(const std::shared_ptr<EventTarget>& session);
  // Removes the session from the live set and from its epoll set (idempotent; `inEpoll` is
  // not needed any more: the set the session was given says whether it is watched).
  void unregisterSession(EventTarget* session, bool inEpoll);
  size_t liveSessionCount();
  std::vector<std::shared_ptr<EventTarget>> liveSessions();
  // Adds a session's socket to the pool's epoll set under its key (kKeySession | id),
  // edge-triggered: every arrival of bytes wakes one pool thread, and nothing needs re-arming after
  // a read (the session may switch it to one-shot with rearmSocket). When bytes already wait, a
  // pool thread is woken at once.
  void watchSocket(EventTarget& target);
  // Re-arms a watched session socket, edge-triggered or one-shot; a pool thread is woken at once
  // when bytes wait.
  void rearmSocket(EventTarget& target, bool edgeTriggered);
  // Arms a session socket one-shot for writing in the writer's epoll set, under the session's
  // key: the writer thread (started on first use) calls the session's onWritable once the socket
  // has room. `add` for the first time.
  void watchForRoom(int fd, uint64_t key, bool add);
  // Removes a session socket from the writer's epoll set, before it is closed.
  void unwatchForRoom(int fd);

  // True once a binder thread exists or will exist (the pool was started or joined): sockets are
  // then armed so that those threads read them.
  bool poolActive();
  // Queues work for a binder thread (it runs once the pool is active).
  void post(std::function<void()> work);
  // Called by a binder thread about to run a transaction: starts another pool thread when none is
  // left waiting and the pool may grow.
  void aboutToServe();
  // Called by a thread about to wait for the answer of a client's object (a call with a
  // deadline) and once it has it. While pool threads wait so, the pool may start up to that many
  // threads beyond its maximum (at most the maximum again), so that other peers are still served
  // until the deadline frees them. Threads that are not pool threads are not counted.
  void clientWaitBegins();
  void clientWaitEnds();
  // A pool thread that waits for the answer of an object of peer process `peer` is held by that
  // peer: each peer may hold at most half the pool's maximum threads (at least one) so. False when
  // `peer` already holds its share (the call is refused); true otherwise, with *counted set when
  // this wait was counted, and then releaseForClient(peer) must follow once it is over. Threads
  // that are not pool threads, and calls nested in a wait this thread already counts, are not
  // counted (always true).
  [[nodiscard]] bool holdForClient(pid_t peer, bool* counted);
  // The bytes queued for peer process `peer` over all its sessions: one session's part goes from
  // `before` to `after`; returns the new sum.
  size_t accountPeerQueue(pid_t peer, size_t before, size_t after);
  // The bytes of one-way calls of peer process `peer` received and not yet run, over all its
  // sessions: `bytes` more (add) or fewer; returns the new sum.
  size_t accountPeerOneway(pid_t peer, size_t bytes, bool add);
  // The releases owed to peer process `peer` and not yet written, over all its sessions: `count`
  // more (add) or fewer; returns the new sum.
  size_t accountPeerReleases(pid_t peer, size_t count, bool add);
  // The bytes of two-way calls of peer process `peer` read and not yet answered, over all its
  // sessions and lanes: `bytes` more (add) or fewer; returns the new sum.
  size_t accountPeerCalls(pid_t peer, size_t bytes, bool add);
  void releaseForClient(pid_t peer);
  // Runs `job` on the platform thread, in the order queued.
  void defer(std::function<void()> job);

  // Listening sockets: accepted connections are passed to `onAccept` (on a binder thread), which
  // takes over the descriptor. Takes over `fd` (a listening, non-blocking socket). Returns an id.
  // Precondition: ready().
  uint64_t addListener(int fd, std::function<void(int)> onAccept);
  void removeListener(uint64_t id);

  // ABinderProcess_*.
  void startThreadPool();
  bool setMaxThreads(uint32_t count);
  bool isThreadPoolStarted();
  [[noreturn]] void joinThreadPool();

  // Epoll keys: the kind in the top byte.
  static constexpr uint64_t kKeyWork = 1ull << 56;
  static constexpr uint64_t kKeySession = 2ull << 56;
  static constexpr uint64_t kKeyListener = 3ull << 56;
  static constexpr uint64_t kKeyTimer = 4ull << 56;

  // Live sessions counting towards the bound of peer process `pid`.
  size_t servedSessionsOf(pid_t pid);

 private:
  struct State;
  Process();
  void activatePool();
  void spawnLocked();
  // The threads the pool may have now: its maximum, plus spares for threads waiting on clients.
  uint32_t threadBoundLocked() const;
  [[noreturn]] void poolLoop();
  // The pool's epoll sets (pool.cpp). Makes the sets beyond the first when the pool becomes
  // active. Precondition: mutex.
  void makeSetsLocked();
  // The set with the fewest sockets, for a new one.
  int pickSet();
  // Arms `fd` one-shot for reading under `key` in `set` (listening sockets); `add` the first time.
  void armSocket(int set, int fd, uint64_t key, bool add);
  // a socket was added to a set without an owner: wakes a spare or starts a thread.
  void findOwner();
  // Removes a session's socket from its set (idempotent).
  void unwatchSocket(EventTarget& target);
  // Waits in `epollFd` for one event, polling first when `served` and the window is open.
  int waitForEvent(int epollFd, bool served, epoll_event* event);
  // waits until a set has no owner and takes it (watching for held-up owners meanwhile
  // when no other spare does); returns its index, with the event to handle first in `first`
  // (its key 0 when none).
  int adoptSet(uint32_t token, epoll_event* first);
  // a spare has taken a set: another spare watches in its place, or a new thread is
  // started to be one when the pool may grow. Precondition: mutex.
  void keepSpareLocked();
  // one wait of the watching spare, then takes the first set whose owner has been on one
  // event for longer than kHeldUpNs while another waits (that event in `first`): returns its
  // index, or -1. Precondition: mutex (released while waiting).
  int watchOnce(std::unique_lock<std::mutex>& lock, uint32_t token, epoll_event* first);
  // serves set `index` as its owner (`first` first, unless its key is 0) until it is
  // taken away.
  void serveSet(int index, uint32_t token, const epoll_event& first);
  // the watching spare waits without a timeout: wakes it (a set has become busy).
  void wakeWatcher();
  // Handles one event taken from set `set`.
  void dispatch(int set, uint64_t key, uint32_t events);
  // The session watched in `set` under `id` (else the process's list's), or null.
  std::shared_ptr<EventTarget> findWatched(int set, uint64_t id);
  // whether the owner of another set than `epollFd` handles an event now.
  bool othersServing(int epollFd);
  // On a tick of the timer: EventTarget::checkDeadlines for every live session; stops the timer
  // when there are none.
  void sweep();
  // Starts the timer of sweep when the pool is active and sessions exist. Precondition: the
  // process mutex.
  void armTimerLocked();
  // Whether a connection just accepted may become a session: false when its peer process has the
  // most sessions allowed (logged at most once a second).
  bool admit(int fd);
  // At the descriptor limit: gives up the reserve descriptor to accept one waiting connection on
  // `listenFd` and close it at once, so that its client fails instead of waiting, then takes the
  // reserve again. 1 when a connection was refused so, 0 when none waits, -1 when there is no
  // reserve (or accepting failed otherwise): the connections then wait in the backlog.
  int refuseWithReserve(int listenFd);
  // A listener's event: accepts what waits (admitted connections to its onAccept), then re-arms
  // it unless accepting is paused.
  void acceptFrom(uint64_t id);
  void platformLoop();
  // Whether listener `id` is to stop accepting because more than kDeferredPauseAccepting jobs
  // wait for the platform thread: then it is noted for the platform thread to re-arm once at most
  // kDeferredResumeAccepting wait (logged once per episode).
  bool pauseAccepting(uint64_t id);
  // Re-arms listener `id` unless it was removed.
  void rearmListener(uint64_t id);
  [[noreturn]] void writerLoop();
  std::shared_ptr<EventTarget> findSession(uint64_t id);

  State* state_;
};

}  // namespace binder_host::internal
