/*
 * Passes system calls through to the kernel, repeating those that a signal interrupts, and builds
 * on them two loops that finish partial writes. No state is kept between calls, so errno and the
 * return value carry the whole outcome.
 */
#include "base/sys.h"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace binder_host::internal::sys {

ssize_t read(int fd, void* data, size_t size) {
  // The leading :: is needed: a plain read here would name this wrapper and recurse without end.
  return retryOnEintr([&] { return ::read(fd, data, size); });
}

ssize_t write(int fd, const void* data, size_t size) {
  return retryOnEintr([&] { return ::write(fd, data, size); });
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  return retryOnEintr([&] { return ::pread(fd, data, size, offset); });
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // With 10 bytes and a first write of 4, the next pass offers the 6 left from bytes + 4; a size
  // of 0 succeeds without a call.
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written <= 0) {
      // A return of 0 does not set errno, so a stale error is cleared here.
      if (written == 0) errno = 0;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool pwriteAll(int fd, const void* data, size_t size, off_t offset) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = retryOnEintr([&] { return ::pwrite(fd, bytes, size, offset); });
    if (written <= 0) {
      if (written == 0) errno = 0;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    // Moves in step with bytes, since pwrite leaves the descriptor's own file position alone.
    offset += static_cast<off_t>(written);
  }
  return true;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  return retryOnEintr([&] { return ::send(fd, data, size, flags); });
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return retryOnEintr([&] { return ::sendmsg(fd, message, flags); });
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  return retryOnEintr([&] { return ::recvmsg(fd, message, flags); });
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  return retryOnEintr([&] { return ::connect(fd, address, length); });
}

int accept(int listenFd, int flags) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, flags);
    // Other errors end the loop, so EAGAIN from a non-blocking listener reaches the caller instead
    // of spinning.
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

int flock(int fd, int operation) {
  return retryOnEintr([&] { return ::flock(fd, operation); });
}

int takePendingSignal(const sigset_t& signals) {
  const timespec zero{};
  return retryOnEintr([&] { return ::sigtimedwait(&signals, nullptr, &zero); });
}

}  // namespace binder_host::internal::sys
