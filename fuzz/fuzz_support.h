// Helpers shared by the fuzz targets and the seed generator: failing loudly, counting descriptors,
// waiting for the platform's threads to settle, and making descriptors to send.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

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

// A new memfd holding a few bytes, so that a descriptor that crosses can be told from garbage.
inline int makeMemfd() {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (write(fd, "fuzz", 4) != 4) fail("cannot write the memfd");
  return fd;
}

}  // namespace fuzz_support
