// The binder thread pool: its epoll sets, its threads, and what a thread does with an event.
//
// Every event is one of: a session socket (edge-triggered: an event for every arrival of bytes;
// the session sorts out who reads), a listening socket (one-shot, re-armed after accepting), the
// work eventfd (a semaphore counting queued work) or the sweep's timer. A thread takes one event
// at a time and handles it on its own stack: a session's onReadable reads and runs the call it
// read on the thread that was woken.
//
// One epoll set per CPU the process may use (at most half the pool's maximum, and kMaxPollSets),
// each with one owner thread waiting in it, and the sockets spread over the sets (each new one to
// the set watching the fewest). The kernel wakes the owner of a socket's set, so a request costs
// one wake-up, and no two threads meet on a set's lock or ready list. The work eventfd and the
// timer are in every set (EPOLLEXCLUSIVE: one waiting owner is woken). A thread that is not an
// owner is a spare; one spare watches the owners: when an owner has been on one event for longer
// than kHeldUpNs (a long call, a call that waits on another process, a thread that lost its CPU)
// and another event waits in its set, the spare takes that event and the set, and serves it from
// then on; the old owner becomes a spare once it is through. An owner about to wait for a
// client's object (clientWaitBegins) gives its set up at once. The watching spare looks every
// kWatchPeriod while owners handle events, each look that takes no set doubling the time to the
// next up to kMaxWatchPeriod (a busy pair served without a break wakes it some 500 times a
// second, not 1,000: that was most of the service's system calls; 2 ms, not more, so that an
// event behind an owner that lost its CPU on a crowded machine waits little), and sleeps without a
// timeout once kQuietLooks looks in a row saw none (an idle process wakes no thread). Measured
// against one set shared by all threads and a leader/follower hand-off on one set:
// bench/RESULTS.md.
//
// A thread about to run a transaction starts another pool thread when no spare is left and the
// pool may still grow, so that a long call never keeps the others from being served.
#include <android/binder_process.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "base/busy_poll.h"
#include "base/sys.h"
#include "process/event_target.h"
#include "process/process.h"
#include "process/process_state.h"

namespace binder_host::internal {

using namespace process_detail;

thread_local bool process_detail::tlsPoolThread = false;

namespace {
// How long an owner may handle one event before a spare takes its set over, how often the
// watching spare looks, and after how many quiet looks it stops looking until woken.
constexpr int64_t kHeldUpNs = 1000 * 1000;
constexpr std::chrono::microseconds kWatchPeriod{1000};
constexpr std::chrono::microseconds kMaxWatchPeriod{2000};
constexpr int kQuietLooks = 32;
// How often joinThreadPool tries again to make the descriptors the pool needs.
constexpr std::chrono::milliseconds kSetUpRetryDelay{100};

// This thread's token as an owner (0: none yet) and the set it owns (-1: none).
thread_local uint32_t tlsToken = 0;
thread_local int tlsOwnedSet = -1;
std::atomic<uint32_t> nextToken{1};

uint32_t threadToken() {
  if (tlsToken == 0) tlsToken = nextToken.fetch_add(1, std::memory_order_relaxed);
  return tlsToken;
}

// The sets to make: one per CPU the process may use, at most half the pool's maximum (an owner
// idle in its set cannot serve another, so at least as many threads are left to be spares for
// owners held up in long calls) and kMaxPollSets.
int setsWanted(uint32_t maxThreads) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  count = std::min<int>(count, static_cast<int>(maxThreads / 2));
  return std::clamp(count, 1, kMaxPollSets);
}
}  // namespace

bool addPoolSources(int epollFd, int workFd, int timerFd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = Process::kKeyWork;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, workFd, &event) != 0) return false;
  event.data.u64 = Process::kKeyTimer;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &event) == 0;
}

void Process::makeSetsLocked() {
  // A pool that is only joined has the joining threads alone: one set, which they share.
  const int wanted = state_->started ? setsWanted(state_->maxThreads) : 1;
  int count = 1;
  for (; count < wanted; ++count) {
    // Fewer sets when descriptors run short: the pool works with any number.
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) break;
    if (!addPoolSources(fd, state_->workFd, state_->timerFd)) {
      ::close(fd);
      break;
    }
    state_->sets[count].fd = fd;
  }
  state_->setCount.store(count, std::memory_order_release);
}

int Process::pickSet() {
  const int count = state_->setCount.load(std::memory_order_acquire);
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (state_->sets[i].targets.load(std::memory_order_relaxed) <
        state_->sets[best].targets.load(std::memory_order_relaxed)) {
      best = i;
    }
  }
  state_->sets[best].targets.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void Process::watchSocket(EventTarget& target) {
  const int set = pickSet();
  target.pollSet_.store(set, std::memory_order_relaxed);
  if (std::shared_ptr<EventTarget> registered = findSession(target.id())) {
    std::lock_guard<std::mutex> lock(state_->sets[set].byIdMutex);
    state_->sets[set].byId[target.id()] = registered;
  }
  epoll_event event{};
  // EPOLLRDHUP: an event that found the peer's end of the stream already there says so, since
  // one event may stand for the bytes and the end together.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = kKeySession | target.id();
  // A failure means the socket is gone (the session is ending); nothing to do.
  (void)epoll_ctl(state_->sets[set].fd, EPOLL_CTL_ADD, target.fd(), &event);
  if (state_->sets[set].owner.load(std::memory_order_acquire) == 0) findOwner();
}

void Process::findOwner() {
  // A set that nobody serves yet: a spare takes it, else a new thread when the pool may grow.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->idle.load(std::memory_order_relaxed) != 0) {
    state_->poolCv.notify_all();
  } else if (state_->started && state_->spawned < threadBoundLocked()) {
    spawnLocked();
  }
}

void Process::rearmSocket(EventTarget& target, bool edgeTriggered) {
  const int set = target.pollSet_.load(std::memory_order_relaxed);
  if (set < 0) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (edgeTriggered ? EPOLLET : EPOLLONESHOT);
  event.data.u64 = kKeySession | target.id();
  (void)epoll_ctl(state_->sets[set].fd, EPOLL_CTL_MOD, target.fd(), &event);
}

void Process::unwatchSocket(EventTarget& target) {
  const int set = target.pollSet_.exchange(-1, std::memory_order_relaxed);
  if (set < 0) return;
  (void)epoll_ctl(state_->sets[set].fd, EPOLL_CTL_DEL, target.fd(), nullptr);
  {
    std::lock_guard<std::mutex> lock(state_->sets[set].byIdMutex);
    state_->sets[set].byId.erase(target.id());
  }
  state_->sets[set].targets.fetch_sub(1, std::memory_order_relaxed);
}

void Process::armSocket(int set, int fd, uint64_t key, bool add) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  // A failure means the socket is gone from the set (the session is ending); nothing to do.
  (void)epoll_ctl(state_->sets[set].fd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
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
  if (tlsOwnedSet >= 0 && state_->sets[tlsOwnedSet].owner.load() == tlsToken) {
    // The wait may be long: a spare serves the set meanwhile. (Unless a spare took it already.)
    state_->sets[tlsOwnedSet].owner.store(0, std::memory_order_release);
    state_->poolCv.notify_all();
  }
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

void Process::activatePool() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->active.load(std::memory_order_relaxed)) return;
    makeSetsLocked();
    state_->active.store(true, std::memory_order_release);
  }
  for (const std::shared_ptr<EventTarget>& session : liveSessions()) session->armIfIdle();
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
  // One thread; more as they are needed (a set's first socket brings its owner).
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
  const uint32_t token = threadToken();
  for (;;) {
    epoll_event first{};
    const int set = adoptSet(token, &first);
    serveSet(set, token, first);
  }
}

bool Process::othersServing(int epollFd) {
  const int count = state_->setCount.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    const PollSet& set = state_->sets[i];
    if (set.fd != epollFd && set.busySinceNs.load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

int Process::waitForEvent(int epollFd, bool served, epoll_event* event) {
  int count = 0;
  // After serving, the next call of a busy peer often follows within microseconds: take it
  // without sleeping when it does. Not while other owners serve: then the CPUs are busy with
  // calls, and a polling thread would only take one from a caller or a serving thread.
  if (served && !othersServing(epollFd) && BusyPoll::windowOpen(BusyPoll::Kind::kNextCall)) {
    BusyPoll::pollUntil(BusyPoll::Kind::kNextCall, [&] {
      count = epoll_wait(epollFd, event, 1, 0);
      return count == 1;
    });
  }
  if (count != 1) {
    const int64_t blockedAt = BusyPoll::now();
    count = epoll_wait(epollFd, event, 1, -1);
    if (served) BusyPoll::blockedFor(BusyPoll::Kind::kNextCall, BusyPoll::now() - blockedAt);
  }
  return count;
}

int Process::adoptSet(uint32_t token, epoll_event* first) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (;;) {
    const int count = state_->setCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      // A set that watches no socket needs nobody (its work and timer events go to the others).
      PollSet& set = state_->sets[i];
      if (set.owner.load(std::memory_order_relaxed) != 0 ||
          set.targets.load(std::memory_order_relaxed) == 0) {
        continue;
      }
      set.owner.store(token, std::memory_order_release);
      keepSpareLocked();
      return i;
    }
    state_->idle.fetch_add(1, std::memory_order_relaxed);
    int taken = -1;
    if (state_->watcherPresent) {
      state_->poolCv.wait(lock);
    } else {
      state_->watcherPresent = true;
      taken = watchOnce(lock, token, first);
      state_->watcherPresent = false;
    }
    state_->idle.fetch_sub(1, std::memory_order_relaxed);
    if (taken >= 0) {
      keepSpareLocked();
      return taken;
    }
  }
}

void Process::keepSpareLocked() {
  if (state_->idle.load(std::memory_order_relaxed) != 0) {
    // The spares wait without a timeout while one of them watches: one takes this one's place.
    state_->poolCv.notify_all();
  } else if (state_->started && state_->spawned < threadBoundLocked()) {
    spawnLocked();
  }
}

int Process::watchOnce(std::unique_lock<std::mutex>& lock, uint32_t token, epoll_event* first) {
  const int count = state_->setCount.load(std::memory_order_relaxed);
  auto look = [&](uint64_t* events) {
    bool busy = false;
    *events = 0;
    for (int i = 0; i < count; ++i) {
      *events += state_->sets[i].events.load(std::memory_order_relaxed);
      busy = busy || state_->sets[i].busySinceNs.load() != 0;
    }
    return busy;
  };
  uint64_t events = 0;
  const bool busy = look(&events);
  state_->quietLooks = busy || events != state_->watchedEvents ? 0 : state_->quietLooks + 1;
  state_->watchedEvents = events;
  if (state_->quietLooks < kQuietLooks) {
    const auto period = std::chrono::microseconds(state_->watchPeriodUs);
    state_->poolCv.wait_for(lock, std::clamp(period, kWatchPeriod, kMaxWatchPeriod));
    state_->watchPeriodUs =
        std::min<int64_t>(2 * std::max(period, kWatchPeriod).count(), kMaxWatchPeriod.count());
  } else {
    // Nothing happens: sleep until an owner takes an event (wakeWatcher) or a set is given up.
    state_->watcherAsleep.store(true);
    if (!look(&events)) state_->poolCv.wait(lock);
    state_->watcherAsleep.store(false);
    state_->quietLooks = 0;
    state_->watchPeriodUs = 0;
  }
  const int64_t now = BusyPoll::now();
  for (int i = 0; i < count; ++i) {
    PollSet& set = state_->sets[i];
    const int64_t since = set.busySinceNs.load();
    if (since == 0 || now - since <= kHeldUpNs || set.owner.load() == 0) continue;
    // Its owner is held up. Only when an event waits behind it (an owner that lost its CPU with
    // nothing waiting keeps its set, and its thread's polling window) does this spare take the
    // set, with that event; the owner becomes a spare once it is through.
    epoll_event event{};
    if (epoll_wait(set.fd, &event, 1, 0) != 1) continue;
    set.owner.store(token, std::memory_order_release);
    *first = event;
    state_->watchPeriodUs = 0;  // owners are held up: look again soon
    return i;
  }
  return -1;
}

void Process::wakeWatcher() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->poolCv.notify_all();
}

void Process::serveSet(int index, uint32_t token, const epoll_event& first) {
  PollSet& set = state_->sets[index];
  tlsOwnedSet = index;
  epoll_event event = first;  // taken from the set by the watcher, when key is not 0
  bool served = false;
  for (;;) {
    // An event taken is always handled, whoever owns the set by now.
    if (event.data.u64 == 0) {
      if (set.owner.load(std::memory_order_acquire) != token) break;
      set.busySinceNs.store(0);
      served = waitForEvent(set.fd, served, &event) == 1;
      if (!served) continue;
    }
    // Sequentially consistent with the watcher's flag: either it sees this set busy, or this
    // thread sees it asleep and wakes it.
    set.busySinceNs.store(BusyPoll::now());
    set.events.fetch_add(1, std::memory_order_relaxed);
    // (A tick of the sweep is short: the watcher sleeps on through it.)
    if ((event.data.u64 & kKeyKindMask) != kKeyTimer && state_->watcherAsleep.load()) {
      wakeWatcher();
    }
    dispatch(index, event.data.u64, event.events);
    event = epoll_event{};
  }
  // The set went to a spare while this thread handled an event: it becomes a spare.
  tlsOwnedSet = -1;
}

std::shared_ptr<EventTarget> Process::findWatched(int set, uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(state_->sets[set].byIdMutex);
    auto it = state_->sets[set].byId.find(id);
    if (it != state_->sets[set].byId.end()) return it->second.lock();
  }
  return findSession(id);
}

void Process::dispatch(int set, uint64_t key, uint32_t events) {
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
      std::shared_ptr<EventTarget> session = findWatched(set, id);
      if (session != nullptr) {
        session->onReadable((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
      return;
    }
    case kKeyTimer:
      sweep();
      return;
    case kKeyListener:
      acceptFrom(id);
      return;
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
