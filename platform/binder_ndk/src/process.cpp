// The binder thread pool, the epoll set its threads wait in, the work queue, listening sockets and
// the platform thread; and the ABinderProcess_* functions.
//
// A pool thread waits in epoll_wait for one event at a time: a session socket (edge-triggered: an
// event for every arrival of bytes; the session sorts out who reads), a listening socket
// (one-shot, re-armed after accepting) or the work eventfd (a semaphore counting queued work). It
// handles the event and goes back. A thread about to run a transaction starts another pool thread
// when no other is left waiting and the pool may still grow, so that a long call never keeps the
// others from being read.
#include "process.h"

#include <android/binder_process.h>
#include <binder_host/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/sys.h"
#include "base/busy_poll.h"
#include "frame.h"
#include "session.h"

namespace binder_host::internal {

namespace {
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

// How often joinThreadPool tries again to make the descriptors the pool needs.
constexpr std::chrono::milliseconds kSetUpRetryDelay{100};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// How often the pool looks for frames past their deadline and idle sessions: a quarter of the
// shorter of the two, between 20 ms and 1 s.
int64_t sweepIntervalMs() {
  const TransportLimits& limits = transportLimits();
  return std::clamp<int64_t>(std::min(limits.frameDeadlineMs, limits.idleTimeoutMs) / 4, 20, 1000);
}
// Whether a session counts towards its peer's bound: one serving a root to another process.
bool countsForItsPeer(const Session& session) {
  return session.servedForPeer() && session.peer().pid != getpid();
}
// Set on the pool's own threads (and a thread that joined the pool).
thread_local bool tlsPoolThread = false;
// Set while this pool thread's wait for a client's object is counted (holdForClient).
thread_local bool tlsHeldForClient = false;
}  // namespace

struct Process::State {
  // Made together on first need (makeDescriptors); constant once `ready` is set.
  std::mutex setUpMutex;
  std::atomic<bool> ready{false};
  bool setUpFailureLogged = false;  // under setUpMutex; reset once it succeeds
  int epollFd = -1;
  int workFd = -1;
  // Ticks while sessions exist, for Session::checkDeadlines (in the pool's epoll set).
  int timerFd = -1;
  bool timerArmed = false;  // under mutex

  // A descriptor kept free for the moment the process runs out: at the descriptor limit a
  // listener closes it, accepts a waiting connection and closes that at once (the client fails
  // with a status instead of waiting in the backlog), then takes it again.
  std::mutex reserveMutex;
  int reserveFd = -1;
  bool refusingLogged = false;  // under reserveMutex; reset once an accept succeeds

  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions;  // by session id
  // Live served sessions by peer process (TransportLimits::maxSessionsPerPeer).
  std::unordered_map<pid_t, size_t> servedByPid;
  std::atomic<int64_t> lastReapMs{0};  // when admit last ended sessions whose peers had closed
  std::atomic<int64_t> lastRefusalLogMs{-1000000};  // when admit last logged a refusal
  struct Listener {
    UniqueFd fd;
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
  uint32_t maxThreads = kDefaultMaxThreads;
  uint32_t spawned = 0;
  std::atomic<uint32_t> idle{0};  // pool threads in epoll_wait
  uint32_t waitingOnClients = 0;  // pool threads waiting for a client's answer (under mutex)
  // Pool threads held in waits for objects of each peer process (holdForClient, under mutex).
  std::unordered_map<pid_t, uint32_t> heldByPeer;
  // Bytes in the outgoing queues of each peer process's sessions (accountPeerQueue). Its own
  // mutex, taken under a session's write lock and around nothing else.
  std::mutex peerQueueMutex;
  std::unordered_map<pid_t, size_t> queuedForPeer;
  std::unordered_map<pid_t, size_t> onewayOfPeer;  // accountPeerOneway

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

Process& Process::get() {
  // Never destroyed: detached threads and late static destructors may still use it.
  static Process* process = new Process();
  return *process;
}

Process::Process() : state_(new State()) {
  // Made at first use as a rule, so that they exist before the first session; at the descriptor
  // limit the first call that needs them tries again.
  (void)ready(nullptr);
}

bool Process::ready(std::string* why) {
  if (state_->ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(state_->setUpMutex);
  if (state_->ready.load(std::memory_order_relaxed)) return true;
  UniqueFd epollFd;
  UniqueFd workFd;
  UniqueFd writerEpollFd;
  UniqueFd timerFd;
  UniqueFd reserveFd;
  auto make = [&]() -> std::string {
    epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (epollFd.get() < 0) return errnoText("epoll_create1");
    workFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (workFd.get() < 0) return errnoText("eventfd");
    writerEpollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (writerEpollFd.get() < 0) return errnoText("epoll_create1");
    timerFd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timerFd.get() < 0) return errnoText("timerfd_create");
    reserveFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (reserveFd.get() < 0) return errnoText("open /dev/null");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kKeyWork;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, workFd.get(), &event) != 0) {
      return errnoText("epoll_ctl");
    }
    event.data.u64 = kKeyTimer;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, timerFd.get(), &event) != 0) {
      return errnoText("epoll_ctl");
    }
    return std::string();
  };
  std::string reason = make();
  if (reason.empty()) {
    state_->epollFd = epollFd.release();
    state_->workFd = workFd.release();
    state_->writerEpollFd = writerEpollFd.release();
    state_->timerFd = timerFd.release();
    {
      std::lock_guard<std::mutex> reserveLock(state_->reserveMutex);
      state_->reserveFd = reserveFd.release();
    }
    state_->setUpFailureLogged = false;
    state_->ready.store(true, std::memory_order_release);
    return true;
  }
  reason = "cannot set up the transport: " + reason;
  if (!state_->setUpFailureLogged) {
    // One line until it succeeds; every caller still gets its failure.
    state_->setUpFailureLogged = true;
    binder_host::log(binder_host::LogLevel::kError, "%s", reason.c_str());
  }
  if (why != nullptr) *why = reason;
  return false;
}

void Process::registerSession(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sessions[session->id()] = session;
  if (countsForItsPeer(*session)) ++state_->servedByPid[session->peer().pid];
  armTimerLocked();
}

void Process::armTimerLocked() {
  // Deadlines and idle sessions are looked at by the pool while there are sessions.
  if (state_->timerArmed || !state_->active.load(std::memory_order_acquire) ||
      state_->sessions.empty()) {
    return;
  }
  const int64_t interval = sweepIntervalMs();
  itimerspec tick{};
  tick.it_interval.tv_sec = interval / 1000;
  tick.it_interval.tv_nsec = (interval % 1000) * 1000000;
  tick.it_value = tick.it_interval;
  state_->timerArmed = timerfd_settime(state_->timerFd, 0, &tick, nullptr) == 0;
}

void Process::sweep() {
  uint64_t expirations = 0;
  // Another pool thread woken for the same tick finds nothing to read.
  if (::read(state_->timerFd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
  std::vector<std::shared_ptr<Session>> sessions = liveSessions();
  if (sessions.empty()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->sessions.empty() && state_->timerArmed) {
      itimerspec off{};
      (void)timerfd_settime(state_->timerFd, 0, &off, nullptr);
      state_->timerArmed = false;
    }
    return;
  }
  const int64_t now = monotonicMs();
  // Newest first: past a peer's idle allowance its newest idle connections end first.
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a->id() > b->id(); });
  for (const std::shared_ptr<Session>& session : sessions) session->checkDeadlines(now);
}

size_t Process::servedSessionsOf(pid_t pid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->servedByPid.find(pid);
  return it != state_->servedByPid.end() ? it->second : 0;
}

bool Process::admit(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return true;
  const size_t bound = transportLimits().maxSessionsPerPeer;
  size_t live = servedSessionsOf(credentials.pid);
  if (live >= bound) {
    // Sessions whose peers have closed and sent nothing more still count until a pool thread
    // reads their end (clients that come and go faster than that): end those first. At most
    // every 100 ms, so that refused connections cannot make the process scan all the time.
    const int64_t now = monotonicMs();
    if (now - state_->lastReapMs.load(std::memory_order_relaxed) >= 100) {
      state_->lastReapMs.store(now, std::memory_order_relaxed);
      for (const std::shared_ptr<Session>& session : liveSessions()) {
        if (countsForItsPeer(*session) && session->peer().pid == credentials.pid &&
            session->peerHasClosed()) {
          session->end(EndReason::kPeerClosed);
        }
      }
      live = servedSessionsOf(credentials.pid);
    }
  }
  if (live < bound) return true;
  // One line a second at most, however many connections are refused.
  const int64_t now = monotonicMs();
  int64_t last = state_->lastRefusalLogMs.load(std::memory_order_relaxed);
  if (now - last < 1000 ||
      !state_->lastRefusalLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return false;
  }
  binder_host::log(
      binder_host::LogLevel::kWarn,
      "accept: refused a connection of pid %d (uid %u): the process has %zu "
      "sessions, the most allowed (BINDER_HOST_MAX_SESSIONS_PER_PEER); its connections "
      "are closed at once until it has fewer",
      static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid), live);
  return false;
}

int Process::refuseWithReserve(int listenFd) {
  std::lock_guard<std::mutex> lock(state_->reserveMutex);
  if (state_->reserveFd < 0) {
    state_->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (state_->reserveFd < 0) return -1;
  }
  ::close(state_->reserveFd);
  const int fd = sys::accept(listenFd, SOCK_CLOEXEC);
  const bool none = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (fd >= 0) ::close(fd);
  state_->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return none ? 0 : -1;
  if (!state_->refusingLogged) {
    state_->refusingLogged = true;
    binder_host::log(binder_host::LogLevel::kWarn,
                     "accept: %s: connections are closed at once (their clients fail) "
                     "until descriptors are free",
                     std::strerror(EMFILE));
  }
  return 1;
}

void Process::unregisterSession(Session* session, bool inEpoll) {
  if (inEpoll) epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, session->socketFd(), nullptr);
  std::shared_ptr<Session> last;  // released after the lock
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->sessions.find(session->id());
  if (it != state_->sessions.end()) {
    last = std::move(it->second);
    state_->sessions.erase(it);
    if (countsForItsPeer(*session)) {
      auto count = state_->servedByPid.find(session->peer().pid);
      if (count != state_->servedByPid.end() && --count->second == 0) {
        state_->servedByPid.erase(count);
      }
    }
  }
}

size_t Process::liveSessionCount() {
  // Sessions, not connections: the extra connections of a session are not counted.
  std::lock_guard<std::mutex> lock(state_->mutex);
  size_t count = 0;
  for (const auto& entry : state_->sessions) {
    if (!entry.second->isLane()) ++count;
  }
  return count;
}

std::vector<std::shared_ptr<Session>> Process::liveSessions() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::shared_ptr<Session>> sessions;
  sessions.reserve(state_->sessions.size());
  for (auto& entry : state_->sessions) sessions.push_back(entry.second);
  return sessions;
}

void Process::watchSocket(int fd, uint64_t key) {
  epoll_event event{};
  // EPOLLRDHUP: an event that found the peer's end of the stream already there says so, since
  // one event may stand for the bytes and the end together.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = key;
  // A failure means the socket is gone (the session is ending); nothing to do.
  (void)epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, fd, &event);
}

void Process::rearmSocket(int fd, uint64_t key, bool edgeTriggered) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (edgeTriggered ? EPOLLET : EPOLLONESHOT);
  event.data.u64 = key;
  (void)epoll_ctl(state_->epollFd, EPOLL_CTL_MOD, fd, &event);
}

void Process::watchForRoom(int fd, uint64_t key, bool add) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->writerStarted) {
      state_->writerStarted = true;
      std::thread([this] {
        pthread_setname_np(pthread_self(), "binder:writer");
        writerLoop();
      }).detach();
    }
  }
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.u64 = key;
  (void)epoll_ctl(state_->writerEpollFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

void Process::unwatchForRoom(int fd) {
  (void)epoll_ctl(state_->writerEpollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void Process::writerLoop() {
  for (;;) {
    epoll_event events[16];
    const int count = epoll_wait(state_->writerEpollFd, events, 16, -1);
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<Session> session = findSession(events[i].data.u64 & ~kKeyKindMask);
      if (session != nullptr) session->onWritable();
    }
  }
}

std::shared_ptr<Session> Process::findSession(uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->sessions.find(id);
  return it != state_->sessions.end() ? it->second : nullptr;
}

void Process::armSocket(int fd, uint64_t key, bool add) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  // A failure means the socket is gone from the set (the session is ending); nothing to do.
  (void)epoll_ctl(state_->epollFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

bool Process::poolActive() { return state_->active.load(std::memory_order_acquire); }

void Process::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  uint64_t one = 1;
  (void)sys::write(state_->workFd, &one, sizeof(one));
}

void Process::aboutToServe() {
  if (state_->idle.load(std::memory_order_relaxed) != 0) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->started && state_->idle.load(std::memory_order_relaxed) == 0 &&
      state_->spawned < threadBoundLocked()) {
    spawnLocked();
  }
}

uint32_t Process::threadBoundLocked() const {
  return state_->maxThreads + std::min(state_->waitingOnClients, state_->maxThreads);
}

void Process::clientWaitBegins() {
  if (!tlsPoolThread) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->waitingOnClients;
  if (state_->started && state_->idle.load(std::memory_order_relaxed) == 0 &&
      state_->spawned < threadBoundLocked()) {
    spawnLocked();
  }
}

void Process::clientWaitEnds() {
  if (!tlsPoolThread) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  --state_->waitingOnClients;
}

bool Process::holdForClient(pid_t peer, bool* counted) {
  *counted = false;
  if (!tlsPoolThread || tlsHeldForClient) return true;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const uint32_t share = std::max<uint32_t>(1, state_->maxThreads / 2);
  uint32_t& held = state_->heldByPeer[peer];
  if (held >= share) return false;
  ++held;
  tlsHeldForClient = true;
  *counted = true;
  return true;
}

size_t Process::accountPeerQueue(pid_t peer, size_t before, size_t after) {
  std::lock_guard<std::mutex> lock(state_->peerQueueMutex);
  size_t& total = state_->queuedForPeer[peer];
  total = total + after - before;
  const size_t now = total;
  if (now == 0) state_->queuedForPeer.erase(peer);
  return now;
}

size_t Process::accountPeerOneway(pid_t peer, size_t bytes, bool add) {
  std::lock_guard<std::mutex> lock(state_->peerQueueMutex);
  size_t& total = state_->onewayOfPeer[peer];
  total = add ? total + bytes : total - std::min(total, bytes);
  const size_t now = total;
  if (now == 0) state_->onewayOfPeer.erase(peer);
  return now;
}

void Process::releaseForClient(pid_t peer) {
  tlsHeldForClient = false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->heldByPeer.find(peer);
  if (it != state_->heldByPeer.end() && --it->second == 0) state_->heldByPeer.erase(it);
}

void Process::defer(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->deferMutex);
  state_->deferred.push_back(std::move(job));
  if (!state_->platformThread) {
    state_->platformThread = true;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "binder:platform");
      platformLoop();
    }).detach();
  }
  state_->deferCv.notify_one();
}

void Process::platformLoop() {
  std::unique_lock<std::mutex> lock(state_->deferMutex);
  for (;;) {
    state_->deferCv.wait(lock, [this] { return !state_->deferred.empty(); });
    std::function<void()> job = std::move(state_->deferred.front());
    state_->deferred.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (!state_->pausedListeners.empty() && state_->deferred.size() <= kDeferredResumeAccepting) {
      std::vector<uint64_t> paused;
      paused.swap(state_->pausedListeners);
      lock.unlock();
      for (uint64_t id : paused) rearmListener(id);
      lock.lock();
    }
  }
}

bool Process::pauseAccepting(uint64_t id) {
  size_t waiting;
  {
    std::lock_guard<std::mutex> lock(state_->deferMutex);
    waiting = state_->deferred.size();
    if (waiting < kDeferredPauseAccepting) {
      if (state_->pausedListeners.empty()) state_->pauseLogged = false;
      return false;
    }
    state_->pausedListeners.push_back(id);
    if (state_->pauseLogged) return true;
    state_->pauseLogged = true;
  }
  binder_host::log(binder_host::LogLevel::kInfo,
                   "accept: paused while %zu jobs of ended sessions and releases wait for the "
                   "platform thread (connections wait until it has caught up)",
                   waiting);
  return true;
}

void Process::rearmListener(uint64_t id) {
  std::shared_ptr<State::Listener> listener;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->listeners.find(id);
    if (it == state_->listeners.end()) return;  // removed meanwhile
    listener = it->second;
  }
  armSocket(listener->fd.get(), kKeyListener | id, false);
}

uint64_t Process::addListener(int fd, std::function<void(int)> onAccept) {
  auto listener = std::make_shared<State::Listener>();
  listener->fd.reset(fd);
  listener->onAccept = std::move(onAccept);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->nextListenerId++;
    state_->listeners[id] = listener;
  }
  armSocket(fd, kKeyListener | id, true);
  return id;
}

void Process::removeListener(uint64_t id) {
  std::shared_ptr<State::Listener> listener;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->listeners.find(id);
    if (it == state_->listeners.end()) return;
    listener = std::move(it->second);
    state_->listeners.erase(it);
  }
  epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, listener->fd.get(), nullptr);
}

void Process::activatePool() {
  if (state_->active.exchange(true)) return;
  for (const std::shared_ptr<Session>& session : liveSessions()) session->armIfIdle();
  std::lock_guard<std::mutex> lock(state_->mutex);
  armTimerLocked();
}

void Process::spawnLocked() {
  ++state_->spawned;
  std::thread([this] {
    pthread_setname_np(pthread_self(), "binder:pool");
    poolLoop();
  }).detach();
}

void Process::startThreadPool() {
  // Without its descriptors there is no pool to start (logged); a later call tries again.
  if (!ready(nullptr)) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
  }
  activatePool();
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->spawned < state_->maxThreads) spawnLocked();
}

bool Process::setMaxThreads(uint32_t count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->started) return false;
  state_->maxThreads = count;
  return true;
}

bool Process::isThreadPoolStarted() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->started;
}

void Process::joinThreadPool() {
  // This thread is to serve for ever: wait for descriptors to become free rather than return.
  while (!ready(nullptr)) std::this_thread::sleep_for(kSetUpRetryDelay);
  activatePool();
  poolLoop();
}

void Process::poolLoop() {
  tlsPoolThread = true;
  bool served = false;
  for (;;) {
    state_->idle.fetch_add(1, std::memory_order_relaxed);
    epoll_event event{};
    int count = 0;
    // After serving, the next call of a busy peer often follows within microseconds: take it
    // without sleeping when it does (a polling thread counts as idle, so nobody is spawned for it).
    if (served && BusyPoll::windowOpen(BusyPoll::Kind::kNextCall)) {
      BusyPoll::pollUntil(BusyPoll::Kind::kNextCall, [&] {
        count = epoll_wait(state_->epollFd, &event, 1, 0);
        return count == 1;
      });
    }
    if (count != 1) {
      const int64_t blockedAt = BusyPoll::now();
      count = epoll_wait(state_->epollFd, &event, 1, -1);
      if (served) BusyPoll::blockedFor(BusyPoll::Kind::kNextCall, BusyPoll::now() - blockedAt);
    }
    state_->idle.fetch_sub(1, std::memory_order_relaxed);
    served = count == 1;
    if (served) dispatch(event.data.u64, event.events);
  }
}

void Process::dispatch(uint64_t key, uint32_t events) {
  const uint64_t id = key & ~kKeyKindMask;
  switch (key & kKeyKindMask) {
    case kKeyWork: {
      uint64_t value = 0;
      if (::read(state_->workFd, &value, sizeof(value)) != sizeof(value)) return;
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->work.empty()) return;
        work = std::move(state_->work.front());
        state_->work.pop_front();
      }
      aboutToServe();
      work();
      return;
    }
    case kKeySession: {
      std::shared_ptr<Session> session = findSession(id);
      if (session != nullptr) {
        session->onReadable((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
      return;
    }
    case kKeyTimer:
      sweep();
      return;
    case kKeyListener: {
      std::shared_ptr<State::Listener> listener;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->listeners.find(id);
        if (it == state_->listeners.end()) return;
        listener = it->second;
      }
      for (;;) {
        // Not re-armed while paused: the platform thread re-arms it.
        if (pauseAccepting(id)) return;
        int fd = sys::accept(listener->fd.get(), SOCK_CLOEXEC);
        if (fd < 0) {
          const int error = errno;
          if (error == EMFILE || error == ENFILE) {
            const int refused = refuseWithReserve(listener->fd.get());
            if (refused > 0) continue;  // the next connection
            if (refused == 0) break;    // none waits any more
          }
          if (error != EAGAIN && error != EWOULDBLOCK) {
            // The pending connections wait in the backlog; one line for the whole episode.
            if (!listener->failing.exchange(true)) {
              binder_host::log(binder_host::LogLevel::kWarn,
                               "accept: %s (connections wait until it succeeds again)",
                               std::strerror(error));
            }
            std::this_thread::sleep_for(kAcceptRetryDelay);
          }
          break;
        }
        listener->failing.store(false);
        {
          std::lock_guard<std::mutex> lock(state_->reserveMutex);
          state_->refusingLogged = false;
        }
        if (!admit(fd)) {
          ::close(fd);
          continue;
        }
        listener->onAccept(fd);
      }
      armSocket(listener->fd.get(), key, false);
      return;
    }
    default:
      return;
  }
}

}  // namespace binder_host::internal

using binder_host::internal::Process;

extern "C" {

void ABinderProcess_startThreadPool(void) { Process::get().startThreadPool(); }

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
  return Process::get().setMaxThreads(numThreads);
}

bool ABinderProcess_isThreadPoolStarted(void) { return Process::get().isThreadPoolStarted(); }

void ABinderProcess_joinThreadPool(void) { Process::get().joinThreadPool(); }

}  // extern "C"
