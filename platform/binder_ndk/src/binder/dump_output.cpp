// Dump and shell-command output for peers (see dump_output.h): the pipe the class writes to and
// the bounded buffer behind it, the non-blocking writes to the peer, and the dump thread that reads
// the pipes and finishes what the peers' descriptors did not take at once.
#include "binder/dump_output.h"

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
#include <condition_variable>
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
#include "binder/binder_internal.h"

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

}  // namespace

// The class's output as it arrives: the read end of the pipe it writes to, and the buffer that
// keeps the first `bound` bytes. The dump thread reads the pipe to its end; the serving thread
// takes the buffer once it has (`ended`), or gives up on it at the deadline (`abandoned`: the rest
// is still read, and dropped, so that a writer never blocks for good nor gets SIGPIPE).
struct Capture {
  UniqueFd source;  // the dump thread's only
  off_t bound = 0;
  std::mutex mutex;
  std::condition_variable changed;
  // Under `mutex`:
  UniqueFd buffer;         // written by the dump thread until `ended` or `abandoned`
  off_t kept = 0;          // bytes in `buffer`
  uint64_t written = 0;    // bytes the class wrote
  int storeError = 0;      // errno of a write to `buffer` that failed; nothing is kept after it
  bool ended = false;      // the pipe's end was read (or reading it failed)
  bool abandoned = false;  // the serving thread no longer waits for it
};

namespace {

// Reads what `capture`'s pipe holds without waiting (at most 16 chunks, so that a class that
// writes without end does not keep the thread from the other outputs), keeps what fits under its
// bound, drops the rest. True when the pipe is done (its end read, or reading failed).
bool drainCapture(Capture& capture) {
  char chunk[65536];
  for (int chunks = 0; chunks < 16; ++chunks) {
    const ssize_t got = sys::read(capture.source.get(), chunk, sizeof(chunk));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    std::lock_guard<std::mutex> lock(capture.mutex);
    if (got <= 0) {
      // Closed before the serving thread hears of it, so that the call leaves no descriptor.
      capture.source.reset();
      capture.ended = true;
      capture.changed.notify_all();
      return true;
    }
    capture.written += static_cast<uint64_t>(got);
    if (capture.abandoned || capture.storeError != 0) continue;
    // What fits before the bound: counted and clamped here, whatever the class's write sizes.
    size_t store = static_cast<size_t>(std::min<off_t>(got, capture.bound - capture.kept));
    const char* from = chunk;
    while (store > 0) {
      const ssize_t put = sys::retryOnEintr(
          [&] { return ::pwrite(capture.buffer.get(), from, store, capture.kept); });
      if (put <= 0) {
        capture.storeError = put < 0 ? errno : ENOSPC;
        break;
      }
      capture.kept += put;
      from += put;
      store -= static_cast<size_t>(put);
    }
  }
  return false;
}

void logDropped(const Pending& pending, const char* why) {
  count(dispatchState().dumpOutputsDropped);
  binder_host::log(
      binder_host::LogLevel::kWarn, "dump output for pid %d: %lld of %lld bytes dropped: %s",
      static_cast<int>(pending.peerPid), static_cast<long long>(pending.end - pending.offset),
      static_cast<long long>(pending.end), why);
}

// The dump thread: reads the pipes that classes write their output to while they run, and writes
// the pending outputs as their descriptors drain (poll: the pipes, at most maxPendingDumps
// descriptors and its wake-up eventfd), drops those past their deadline.
class DumpThread {
 public:
  static DumpThread& get() {
    static DumpThread* thread = new DumpThread();  // never destroyed: its thread runs on
    return *thread;
  }

  // Takes `pending` over; it is dropped (logged) when the thread cannot be had.
  void add(std::unique_ptr<Pending> pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!startLocked()) {
      logDropped(*pending, "no descriptor for the dump thread");
      return;
    }
    arriving_.push_back(std::move(pending));
    wakeLocked();
  }

  // Has the thread read `capture`'s pipe. False when the thread cannot be had (errno set).
  bool read(std::shared_ptr<Capture> capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!startLocked()) return false;
    arrivingCaptures_.push_back(std::move(capture));
    wakeLocked();
    return true;
  }

 private:
  DumpThread() = default;

  bool startLocked() {
    if (wakeFd_ >= 0) return true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "binder:dump");
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      run();
    }).detach();
    return true;
  }

  void wakeLocked() {
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof(one));
  }

  [[noreturn]] void run() {
    std::vector<std::unique_ptr<Pending>> pending;
    std::vector<std::shared_ptr<Capture>> captures;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : arriving_) pending.push_back(std::move(item));
        arriving_.clear();
        for (auto& capture : arrivingCaptures_) captures.push_back(std::move(capture));
        arrivingCaptures_.clear();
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
      for (const auto& capture : captures) {
        polled.push_back(pollfd{capture->source.get(), POLLIN, 0});
      }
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
      // Entries 1.. match `captures`, then `pending`, as they were polled; nothing was added to
      // either since.
      const size_t firstPending = 1 + captures.size();
      std::vector<std::shared_ptr<Capture>> reading;
      for (size_t i = 0; i < captures.size(); ++i) {
        if (polled[i + 1].revents == 0 || !drainCapture(*captures[i])) {
          reading.push_back(std::move(captures[i]));
        }
      }
      captures.swap(reading);
      std::vector<std::unique_ptr<Pending>> kept;
      for (size_t i = 0; i < pending.size(); ++i) {
        Pending& item = *pending[i];
        if (polled[firstPending + i].revents == 0) {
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
  std::vector<std::shared_ptr<Capture>> arrivingCaptures_;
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
  auto capture = std::make_shared<Capture>();
  capture->bound = static_cast<off_t>(setting(Setting::kDumpMaxBytes));
  int ends[2] = {-1, -1};
  bool made = pipe2(ends, O_CLOEXEC) == 0;
  if (made) {
    capture->source.reset(ends[0]);
    classEnd_.reset(ends[1]);
    capture->buffer.reset(memfd_create("binder_host-dump", MFD_CLOEXEC));
    made = capture->buffer.get() >= 0 && fcntl(capture->source.get(), F_SETFL, O_NONBLOCK) == 0 &&
           DumpThread::get().read(capture);
  }
  if (!made) {
    binder_host::log(binder_host::LogLevel::kWarn, "dump for pid %d: no buffer for its output: %s",
                     static_cast<int>(peerPid_), std::strerror(errno));
    classEnd_.reset();
    peer_.reset();
    finished_ = true;
    return STATUS_NO_MEMORY;
  }
  capture_ = std::move(capture);
  return STATUS_OK;
}

int PeerOutput::fd() const {
  if (classEnd_.get() >= 0) return classEnd_.get();
  return direct_ ? peer_.get() : -1;
}

void PeerOutput::finish() {
  if (finished_) return;
  finished_ = true;
  if (!capture_) {
    peer_.reset();
    return;
  }
  // The pipe ends once no one holds its write end: ours goes now, a copy the class kept goes
  // when the class lets it go.
  classEnd_.reset();
  auto pending = std::make_unique<Pending>();
  pending->peerPid = peerPid_;
  pending->deadline = deadline_;
  uint64_t written = 0;
  int storeError = 0;
  {
    std::unique_lock<std::mutex> lock(capture_->mutex);
    if (!capture_->changed.wait_until(lock, deadline_, [this] { return capture_->ended; })) {
      capture_->abandoned = true;
      capture_->buffer.reset();
      count(dispatchState().dumpOutputsDropped);
      binder_host::log(binder_host::LogLevel::kWarn,
                       "dump output for pid %d: %llu bytes dropped: the class still held its "
                       "output descriptor at the dump deadline (BINDER_HOST_DUMP_TIMEOUT_MS)",
                       static_cast<int>(peerPid_),
                       static_cast<unsigned long long>(capture_->written));
      capture_.reset();
      peer_.reset();
      return;
    }
    pending->buffer = std::move(capture_->buffer);
    pending->end = capture_->kept;
    written = capture_->written;
    storeError = capture_->storeError;
  }
  capture_.reset();
  if (written > static_cast<uint64_t>(pending->end)) {
    count(dispatchState().dumpOutputsCut);
    if (storeError != 0) {
      binder_host::log(binder_host::LogLevel::kWarn,
                       "dump output for pid %d cut at %lld bytes of %llu written: its buffer "
                       "took no more: %s",
                       static_cast<int>(peerPid_), static_cast<long long>(pending->end),
                       static_cast<unsigned long long>(written), std::strerror(storeError));
    } else {
      binder_host::log(binder_host::LogLevel::kWarn,
                       "dump output for pid %d cut at %lld bytes of %llu written "
                       "(BINDER_HOST_DUMP_MAX_BYTES)",
                       static_cast<int>(peerPid_), static_cast<long long>(pending->end),
                       static_cast<unsigned long long>(written));
    }
  }
  if (pending->end == 0) {
    peer_.reset();
    return;
  }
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
