// Dump and shell-command output for peers (see dump_output.h): the buffer, the non-blocking
// writes, and the dump thread that finishes what the peer's descriptor did not take at once.
#include "dump_output.h"

#include <binder_host/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "base/sys.h"
#include "binder_internal.h"
#include "dispatch_limits.h"

namespace binder_host::internal {
namespace {

using Clock = std::chrono::steady_clock;

// What the peer's descriptor takes, and how to write to it without waiting.
struct Destination {
  UniqueFd fd;
  bool socket = false;  // send with MSG_DONTWAIT
  bool toggle = false;  // a blocking description shared with the peer: O_NONBLOCK per write
};

// Whether opening `peer` again through /proc reaches the same file: true for pipes and FIFOs,
// and for character devices such as a terminal, but not for a pseudo-terminal master (opening
// it again would make a new one).
bool reopensAsItself(int peer, const struct stat& info) {
  if (S_ISFIFO(info.st_mode)) return true;
  if (!S_ISCHR(info.st_mode)) return false;
  char name[64];
  return ptsname_r(peer, name, sizeof(name)) != 0;
}

// A non-blocking way to write to `peer` that leaves the peer's own description as it is where
// possible: a socket is sent to with MSG_DONTWAIT; a pipe, FIFO or terminal is opened again,
// non-blocking, through /proc (a description of our own). When that cannot be done (a pipe of
// another user, no /proc) and the description is blocking, each write sets O_NONBLOCK on it for
// its duration.
Destination destinationFor(UniqueFd peer) {
  Destination destination;
  struct stat info {};
  if (fstat(peer.get(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    destination.fd = std::move(peer);
    destination.socket = true;
    return destination;
  }
  if (reopensAsItself(peer.get(), info)) {
    const std::string path = "/proc/self/fd/" + std::to_string(peer.get());
    UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat again {};
    if (reopened.get() >= 0 && fstat(reopened.get(), &again) == 0 &&
        again.st_rdev == info.st_rdev && again.st_ino == info.st_ino) {
      destination.fd = std::move(reopened);
      return destination;
    }
  }
  const int flags = fcntl(peer.get(), F_GETFL);
  destination.toggle = flags >= 0 && (flags & O_NONBLOCK) == 0;
  destination.fd = std::move(peer);
  return destination;
}

// SIGPIPE blocked on this thread while it lives; one raised by a write meanwhile is taken back,
// so that a peer closing its end of a pipe cannot end the process.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (raised_ && !wasPending_) {
      (void)sys::takePendingSignal(set_);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

enum class Progress { kDone, kWouldBlock, kFailed };

// Writes bytes [*offset, end) of `buffer` to `destination` until it would block. Never waits.
Progress writeSome(int buffer, off_t* offset, off_t end, const Destination& destination) {
  SigpipeBlocked sigpipe;
  int flags = -1;
  if (destination.toggle) {
    flags = fcntl(destination.fd.get(), F_GETFL);
    if (flags < 0 || fcntl(destination.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return Progress::kFailed;
    }
  }
  Progress progress = Progress::kDone;
  char chunk[16384];
  while (*offset < end) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end - *offset, sizeof(chunk)));
    const ssize_t got = sys::pread(buffer, chunk, want, *offset);
    if (got <= 0) {
      progress = Progress::kFailed;
      break;
    }
    const ssize_t put = destination.socket
                            ? sys::send(destination.fd.get(), chunk, static_cast<size_t>(got),
                                        MSG_DONTWAIT | MSG_NOSIGNAL)
                            : sys::write(destination.fd.get(), chunk, static_cast<size_t>(got));
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        progress = Progress::kWouldBlock;
      } else {
        if (errno == EPIPE) sigpipe.raised();
        progress = Progress::kFailed;
      }
      break;
    }
    *offset += put;
  }
  if (destination.toggle) (void)fcntl(destination.fd.get(), F_SETFL, flags);
  return progress;
}

// An output that its peer's descriptor has not taken yet.
struct Pending {
  UniqueFd buffer;
  off_t offset = 0;
  off_t end = 0;
  Destination destination;
  Clock::time_point deadline;
  pid_t peerPid = 0;
};

void logDropped(const Pending& pending, const char* why) {
  count(dispatchState().dumpOutputsDropped);
  binder_host::log(
      binder_host::LogLevel::kWarn, "dump output for pid %d: %lld of %lld bytes dropped: %s",
      static_cast<int>(pending.peerPid), static_cast<long long>(pending.end - pending.offset),
      static_cast<long long>(pending.end), why);
}

// The dump thread: writes the pending outputs as their descriptors drain (poll, at most
// maxPendingDumps descriptors and its wake-up eventfd), drops those past their deadline.
class DumpThread {
 public:
  static DumpThread& get() {
    static DumpThread* thread = new DumpThread();  // never destroyed: its thread runs on
    return *thread;
  }

  // Takes `pending` over; it is dropped (logged) when the thread cannot be had.
  void add(std::unique_ptr<Pending> pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wakeFd_ < 0) {
      wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd_ < 0) {
        logDropped(*pending, "no descriptor for the dump thread");
        return;
      }
      std::thread([this] {
        pthread_setname_np(pthread_self(), "binder:dump");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        run();
      }).detach();
    }
    arriving_.push_back(std::move(pending));
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof(one));
  }

 private:
  DumpThread() = default;

  [[noreturn]] void run() {
    std::vector<std::unique_ptr<Pending>> pending;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : arriving_) pending.push_back(std::move(item));
        arriving_.clear();
      }
      const size_t cap = setting(Setting::kDumpMaxPending);
      while (pending.size() > cap) {
        logDropped(*pending.front(), "more dump outputs wait than BINDER_HOST_DUMP_MAX_PENDING");
        pending.erase(pending.begin());
      }
      const Clock::time_point now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if ((*it)->deadline <= now) {
          logDropped(**it, "not taken within the dump deadline (BINDER_HOST_DUMP_TIMEOUT_MS)");
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      Clock::time_point due = Clock::time_point::max();
      polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const auto& item : pending) {
        polled.push_back(pollfd{item->destination.fd.get(), POLLOUT, 0});
        due = std::min(due, item->deadline);
      }
      int timeoutMs = -1;
      if (due != Clock::time_point::max()) {
        timeoutMs = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count() + 1,
            INT32_MAX));
        timeoutMs = std::max(timeoutMs, 0);
      }
      const int ready = ::poll(polled.data(), polled.size(), timeoutMs);
      if (ready <= 0) continue;
      if (polled[0].revents != 0) {
        uint64_t value;
        (void)::read(wakeFd_, &value, sizeof(value));
      }
      // Entries 1.. match `pending` as it was polled; nothing was added to it since.
      std::vector<std::unique_ptr<Pending>> kept;
      for (size_t i = 0; i < pending.size(); ++i) {
        Pending& item = *pending[i];
        if (polled[i + 1].revents == 0) {
          kept.push_back(std::move(pending[i]));
          continue;
        }
        const Progress progress =
            writeSome(item.buffer.get(), &item.offset, item.end, item.destination);
        if (progress == Progress::kWouldBlock) {
          kept.push_back(std::move(pending[i]));
        } else if (progress == Progress::kFailed) {
          logDropped(item, "the peer's descriptor failed");
        }
      }
      pending.swap(kept);
    }
  }

  std::mutex mutex_;
  int wakeFd_ = -1;  // made with the thread, under mutex_
  std::vector<std::unique_ptr<Pending>> arriving_;
};

}  // namespace

PeerOutput::PeerOutput(int peerFd) : peer_(peerFd) {
  const CallingIdentity* caller = currentCallingIdentity();
  peerPid_ = caller != nullptr ? caller->pid : getpid();
  deadline_ = Clock::now() + std::chrono::milliseconds(setting(Setting::kDumpTimeoutMs));
}

PeerOutput::~PeerOutput() {
  if (!finished_) finish();
}

binder_status_t PeerOutput::prepare() {
  if (peer_.get() < 0) return STATUS_OK;
  struct stat info {};
  if (fstat(peer_.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    direct_ = true;
    return STATUS_OK;
  }
  const off_t size = setting(Setting::kDumpMaxBytes);
  buffer_.reset(memfd_create("binder_host-dump", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (buffer_.get() < 0 || ftruncate(buffer_.get(), size) != 0 ||
      fcntl(buffer_.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    binder_host::log(binder_host::LogLevel::kWarn, "dump for pid %d: no buffer for its output: %s",
                     static_cast<int>(peerPid_), std::strerror(errno));
    buffer_.reset();
    peer_.reset();
    finished_ = true;
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

int PeerOutput::fd() const {
  if (buffer_.get() >= 0) return buffer_.get();
  return direct_ ? peer_.get() : -1;
}

void PeerOutput::finish() {
  if (finished_) return;
  finished_ = true;
  if (buffer_.get() < 0) {
    peer_.reset();
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->peerPid = peerPid_;
  pending->deadline = deadline_;
  // What the class wrote: up to the buffer's position (writes past its size failed).
  const off_t end = lseek(buffer_.get(), 0, SEEK_CUR);
  pending->end = end > 0 ? end : 0;
  if (pending->end >= static_cast<off_t>(setting(Setting::kDumpMaxBytes))) {
    count(dispatchState().dumpOutputsCut);
    binder_host::log(binder_host::LogLevel::kWarn,
                     "dump output for pid %d cut at %lld bytes "
                     "(BINDER_HOST_DUMP_MAX_BYTES)",
                     static_cast<int>(peerPid_), static_cast<long long>(pending->end));
  }
  if (pending->end == 0) {
    buffer_.reset();
    peer_.reset();
    return;
  }
  pending->buffer = std::move(buffer_);
  pending->destination = destinationFor(std::move(peer_));
  const Progress progress =
      writeSome(pending->buffer.get(), &pending->offset, pending->end, pending->destination);
  if (progress == Progress::kDone) return;
  if (progress == Progress::kFailed) {
    logDropped(*pending, "the peer's descriptor failed");
    return;
  }
  DumpThread::get().add(std::move(pending));
}

}  // namespace binder_host::internal
