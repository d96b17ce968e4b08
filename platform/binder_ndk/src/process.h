// The process-wide side of the transport: the live sessions, the epoll set that binder threads
// wait in, the work queue that hands transactions to them, the binder thread pool itself, the
// listening sockets, and the platform thread that runs death notifications and deferred releases.
//
// All of it is one object made on first use (a function-local static that is never destroyed, so
// static initialisers and destructors of any order may use it). It makes descriptors (the epoll
// set, an eventfd) on first use, and threads only when needed: pool threads after
// ABinderProcess_startThreadPool, the platform thread at the first deferred job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace binder_host::internal {

class Session;

class Process {
 public:
  static Process& get();

  // Sessions. register makes the session findable by its epoll key and counts it as live.
  void registerSession(const std::shared_ptr<Session>& session);
  // Removes the session from the live set and from the epoll set (idempotent).
  void unregisterSession(Session* session, bool inEpoll);
  size_t liveSessionCount();
  std::vector<std::shared_ptr<Session>> liveSessions();
  // Arms `fd` one-shot for reading under `key`; `add` for the first time.
  void armSocket(int fd, uint64_t key, bool add);

  // True once a binder thread exists or will exist (the pool was started or joined): sockets are
  // then armed so that those threads read them.
  bool poolActive();
  // Queues work for a binder thread (it runs once the pool is active).
  void post(std::function<void()> work);
  // Called by a binder thread about to run a transaction: starts another pool thread when none is
  // left waiting and the pool may grow.
  void aboutToServe();
  // Runs `job` on the platform thread, in the order queued.
  void defer(std::function<void()> job);

  // Listening sockets: accepted connections are passed to `onAccept` (on a binder thread), which
  // takes over the descriptor. Takes over `fd` (a listening, non-blocking socket). Returns an id.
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

 private:
  struct State;
  Process();
  void activatePool();
  void spawnLocked();
  [[noreturn]] void poolLoop();
  void dispatch(uint64_t key);
  void platformLoop();

  State* state_;
};

}  // namespace binder_host::internal
