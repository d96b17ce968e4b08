// The process's state outside the pool: setting up its descriptors, the live sessions and their
// counts per peer, the sweep timer, the waits held for clients, the queued bytes per peer, the
// writer thread and the platform thread. The pool: pool.cpp; listeners and admission:
// admission.cpp.
#include "process/process.h"

#include <binder_host/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "base/busy_poll.h"
#include "base/clock.h"
#include "base/settings.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "process/process_state.h"

namespace binder_host::internal {

using namespace process_detail;

namespace {
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Adds `amount` to (or takes it from, never below 0) one peer process's total in `totals`, and
// returns the new total. The caller holds the lock of `totals`. A peer's entry stays when its
// total drops to 0 (a busy peer's every call would otherwise allocate it again); the entries at
// 0 go when a new peer comes while kPeerTotalsKept peers have one.
constexpr size_t kPeerTotalsKept = 256;

size_t addToPeerTotal(std::unordered_map<pid_t, size_t>* totals, pid_t peer, size_t amount,
                      bool add) {
  auto found = totals->find(peer);
  if (found == totals->end()) {
    if (!add || amount == 0) return 0;
    if (totals->size() >= kPeerTotalsKept) {
      for (auto it = totals->begin(); it != totals->end();) {
        it = it->second == 0 ? totals->erase(it) : std::next(it);
      }
    }
    found = totals->emplace(peer, 0).first;
  }
  size_t& total = found->second;
  total = add ? total + amount : total - std::min(total, amount);
  return total;
}

// How often the pool looks for frames past their deadline and idle sessions: a quarter of the
// shorter of the two, between 20 ms and 1 s.
int64_t sweepIntervalMs() {
  const TransportLimits limits = transportLimits();
  return std::clamp<int64_t>(std::min(limits.frameDeadlineMs, limits.idleTimeoutMs) / 4, 20, 1000);
}
// Set while this pool thread's wait for a client's object is counted (holdForClient).
thread_local bool tlsHeldForClient = false;
}  // namespace

bool countsForItsPeer(const EventTarget& target) {
  return target.servedForPeer() && target.peerPid() != getpid();
}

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
    if (!addPoolSources(epollFd.get(), workFd.get(), timerFd.get())) return errnoText("epoll_ctl");
    return std::string();
  };
  std::string reason = make();
  if (reason.empty()) {
    state_->epollFd = epollFd.release();
    state_->sets[0].fd = state_->epollFd;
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

void Process::registerSession(const std::shared_ptr<EventTarget>& session) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sessions[session->id()] = session;
  if (countsForItsPeer(*session)) ++state_->servedByPid[session->peerPid()];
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
  std::vector<std::shared_ptr<EventTarget>> sessions = liveSessions();
  if (sessions.empty()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->sessions.empty() && state_->timerArmed) {
      itimerspec off{};
      (void)timerfd_settime(state_->timerFd, 0, &off, nullptr);
      state_->timerArmed = false;
    }
    return;
  }
  const int64_t now = nowMs();
  // Newest first: past a peer's idle allowance its newest idle connections end first.
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a->id() > b->id(); });
  for (const std::shared_ptr<EventTarget>& session : sessions) session->checkDeadlines(now);
}

size_t Process::servedSessionsOf(pid_t pid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->servedByPid.find(pid);
  return it != state_->servedByPid.end() ? it->second : 0;
}

void Process::unregisterSession(EventTarget* session, bool inEpoll) {
  // Whether it is watched is the session's set to say: unwatchSocket does nothing for none.
  (void)inEpoll;
  unwatchSocket(*session);
  std::shared_ptr<EventTarget> last;  // released after the lock
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->sessions.find(session->id());
  if (it != state_->sessions.end()) {
    last = std::move(it->second);
    state_->sessions.erase(it);
    if (countsForItsPeer(*session)) {
      auto count = state_->servedByPid.find(session->peerPid());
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

std::vector<std::shared_ptr<EventTarget>> Process::liveSessions() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::shared_ptr<EventTarget>> sessions;
  sessions.reserve(state_->sessions.size());
  for (auto& entry : state_->sessions) sessions.push_back(entry.second);
  return sessions;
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
      std::shared_ptr<EventTarget> session = findSession(events[i].data.u64 & ~kKeyKindMask);
      if (session != nullptr) session->onWritable();
    }
  }
}

std::shared_ptr<EventTarget> Process::findSession(uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->sessions.find(id);
  return it != state_->sessions.end() ? it->second : nullptr;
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
  return addToPeerTotal(&state_->onewayOfPeer, peer, bytes, add);
}

size_t Process::accountPeerReleases(pid_t peer, size_t count, bool add) {
  std::lock_guard<std::mutex> lock(state_->peerQueueMutex);
  return addToPeerTotal(&state_->releasesOwedToPeer, peer, count, add);
}

size_t Process::accountPeerCalls(pid_t peer, size_t bytes, bool add) {
  std::lock_guard<std::mutex> lock(state_->peerQueueMutex);
  return addToPeerTotal(&state_->callsOfPeer, peer, bytes, add);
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

}  // namespace binder_host::internal
