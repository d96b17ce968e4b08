// Helpers shared by the fuzz targets and the seed generator: failing loudly, counting descriptors,
// waiting for the platform's threads to settle, making descriptors to send, filling an input's
// object slots, and checking that a served session left nothing behind.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/session.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "fuzz_input.h"

namespace fuzz_support {

// Reports a broken invariant and aborts, which libFuzzer records as a crash with the input.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
  std::fprintf(stderr, "fuzz invariant broken: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

// The number of descriptors open in this process.
inline int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) fail("cannot open /proc/self/fd");
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// The open descriptors and what they name ("3:socket:[123] 4:/memfd:fuzz (deleted) ..."), for
// reports of a leak.
inline std::string describeDescriptors() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return text;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    text += std::string(entry->d_name) + ":" + (length > 0 ? target : "?") + " ";
  }
  closedir(dir);
  return text;
}

inline bool isOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Polls `done` until it holds or `timeoutMs` has passed; the result of the last poll.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int spins = 0;; ++spins) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// Files whose descriptors must all be closed once an input is done: every memfd that makeMemfd
// makes, and what a target adds (a session's socket). Kept by file identity (device and inode),
// which every duplicate shares, so the duplicates made inside the platform are watched too. Used
// where other threads open and close descriptors at their own pace, so that counting alone cannot
// tell a leak from work still in flight. Off until a target enables it.
class WatchedFiles {
 public:
  static WatchedFiles& get() {
    static WatchedFiles* files = new WatchedFiles();
    return *files;
  }
  void enable() { enabled_.store(true); }
  void watch(int fd) {
    if (!enabled_.load()) return;
    struct stat st {};
    if (fstat(fd, &st) != 0) fail("cannot stat descriptor %d", fd);
    std::lock_guard<std::mutex> lock(mutex_);
    files_.insert({st.st_dev, st.st_ino});
  }
  // The open descriptors that name a watched file ("7 12"), empty when none.
  std::string openOnes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string open;
    if (files_.empty()) return open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) fail("cannot open /proc/self/fd");
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (stat(link.c_str(), &st) != 0) continue;  // closed meanwhile, or the directory itself
      if (files_.count({st.st_dev, st.st_ino}) != 0) open += std::string(entry->d_name) + " ";
    }
    closedir(dir);
    return open;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.clear();
  }

 private:
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

// poll() on one descriptor, retried when a signal interrupts it (libFuzzer's timeout alarm does,
// every few seconds) until `timeoutMs` has passed. The events that are ready, 0 on timeout.
inline short pollOne(int fd, short events, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, events, 0};
    const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return p.revents;
    if (ready == 0 || errno != EINTR || left.count() <= 0) return 0;
  }
}

// A new memfd holding a few bytes, so that a descriptor that crosses can be told from garbage.
// Watched when watching is on (WatchedFiles).
inline int makeMemfd() {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (write(fd, "fuzz", 4) != 4) fail("cannot write the memfd");
  WatchedFiles::get().watch(fd);
  return fd;
}

// Reads and drops what a session sent on `fd` without waiting, closing any descriptors that came
// with it; false once the session has closed its end.
inline bool drainSocket(int fd) {
  char buffer[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))];
  for (;;) {
    iovec iov = {buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        close(passed);
      }
    }
    if (received == 0) return false;
  }
}

// What an input's object slots (fuzz_input::ObjectChoice) name in a target: a memfd, whose
// duplicate crosses, and three binders, any of which a target may give twice.
struct ObjectSlots {
  int memfd = -1;
  AIBinder* binderA = nullptr;
  AIBinder* binderB = nullptr;
  AIBinder* binderC = nullptr;
};

// Writes the object that `choice` names into `parcel`.
inline binder_status_t writeObject(AParcel* parcel, fuzz_input::ObjectChoice choice,
                                   const ObjectSlots& slots) {
  using fuzz_input::ObjectChoice;
  switch (choice) {
    case ObjectChoice::kFd:
      return AParcel_writeParcelFileDescriptor(parcel, slots.memfd);
    case ObjectChoice::kNullFd:
      return AParcel_writeParcelFileDescriptor(parcel, -1);
    case ObjectChoice::kBinderA:
      return AParcel_writeStrongBinder(parcel, slots.binderA);
    case ObjectChoice::kBinderB:
      return AParcel_writeStrongBinder(parcel, slots.binderB);
    case ObjectChoice::kNullBinder:
      return AParcel_writeStrongBinder(parcel, nullptr);
    case ObjectChoice::kBinderC:
      return AParcel_writeStrongBinder(parcel, slots.binderC);
  }
  return STATUS_BAD_VALUE;
}

// What a served-session target counts before an input, to compare with after it.
struct StartState {
  size_t sessions = 0;
  int descriptors = 0;
  std::string described;  // the open descriptors, for the report of a leak
};

inline StartState startState() {
  StartState state;
  state.sessions = binder_host::liveSessionCount();
  state.descriptors = openDescriptorCount();
  state.described = describeDescriptors();
  return state;
}

// Once the peer's end of an input's session is closed: within `timeoutMs`, the live sessions are
// back to what they were, no descriptor of a watched file (what the input sent, what the service
// made for it, the session's socket) is open once the platform's threads have finished with
// them, and no more descriptors are open than before. Fewer than before is no fault: work of an
// earlier input still in flight when this one began may have held descriptors then. Forgets the
// watched files for the next input.
inline void checkEndState(const StartState& before, int timeoutMs) {
  if (!waitFor([&] { return binder_host::liveSessionCount() == before.sessions; }, timeoutMs)) {
    fail("%zu live sessions before the input, %zu after", before.sessions,
         binder_host::liveSessionCount());
  }
  WatchedFiles& watched = WatchedFiles::get();
  std::string stillOpen;
  if (!waitFor([&] { return (stillOpen = watched.openOnes()).empty(); }, timeoutMs)) {
    fail("descriptors still open after the session ended: %s\nopen: %s", stillOpen.c_str(),
         describeDescriptors().c_str());
  }
  watched.forget();
  int after = before.descriptors;
  if (!waitFor([&] { return (after = openDescriptorCount()) <= before.descriptors; }, timeoutMs)) {
    fail("%d descriptors open before the input, %d after\nbefore: %s\nafter:  %s",
         before.descriptors, after, before.described.c_str(), describeDescriptors().c_str());
  }
}

}  // namespace fuzz_support
