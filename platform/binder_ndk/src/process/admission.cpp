// Listening sockets and admission: accepting connections, the bound on the sessions of one peer
// process (TransportLimits::maxSessionsPerPeer), the reserve descriptor that lets a listener
// refuse connections at the descriptor limit instead of leaving them in the backlog, and the
// pause while the platform thread is behind.
#include <binder_host/log.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "base/settings.h"
#include "base/sys.h"
#include "process/process.h"
#include "process/process_state.h"

namespace binder_host::internal {

using namespace process_detail;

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
    const int64_t now = nowMs();
    if (now - state_->lastReapMs.load(std::memory_order_relaxed) >= 100) {
      state_->lastReapMs.store(now, std::memory_order_relaxed);
      for (const std::shared_ptr<EventTarget>& session : liveSessions()) {
        if (countsForItsPeer(*session) && session->peerPid() == credentials.pid &&
            session->peerHasClosed()) {
          session->end(EndReason::kPeerClosed);
        }
      }
      live = servedSessionsOf(credentials.pid);
    }
  }
  if (live < bound) return true;
  // One line a second at most, however many connections are refused.
  const int64_t now = nowMs();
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
  armSocket(listener->set, listener->fd.get(), kKeyListener | id, false);
}

uint64_t Process::addListener(int fd, std::function<void(int)> onAccept) {
  auto listener = std::make_shared<State::Listener>();
  listener->fd.reset(fd);
  listener->onAccept = std::move(onAccept);
  listener->set = pickSet();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->nextListenerId++;
    state_->listeners[id] = listener;
  }
  armSocket(listener->set, fd, kKeyListener | id, true);
  if (state_->sets[listener->set].owner.load(std::memory_order_acquire) == 0) findOwner();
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
  epoll_ctl(state_->sets[listener->set].fd, EPOLL_CTL_DEL, listener->fd.get(), nullptr);
  state_->sets[listener->set].targets.fetch_sub(1, std::memory_order_relaxed);
}

void Process::acceptFrom(uint64_t id) {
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
  armSocket(listener->set, listener->fd.get(), kKeyListener | id, false);
}

}  // namespace binder_host::internal
