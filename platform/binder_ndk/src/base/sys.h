// The system calls of the platform that a signal may interrupt, each retried here when it fails
// with EINTR, so that no caller handles EINTR itself. Each wrapper returns what the call returns
// (-1 with errno set on failure, errno never EINTR); none changes the flags or the ownership of
// a descriptor. Whether a call blocks is the caller's choice (flags, descriptor mode), as with
// the call itself.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace binder_host::internal::sys {

// Runs `call` until it does not fail with EINTR; for a call without a wrapper below.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

[[nodiscard]] ssize_t read(int fd, void* data, size_t size);
[[nodiscard]] ssize_t write(int fd, const void* data, size_t size);
[[nodiscard]] ssize_t pread(int fd, void* data, size_t size, off_t offset);
// Writes all `size` bytes (a short write continues after what was taken). False when a write
// fails or takes nothing; errno says why (0 when nothing was taken).
[[nodiscard]] bool writeAll(int fd, const void* data, size_t size);
[[nodiscard]] bool pwriteAll(int fd, const void* data, size_t size, off_t offset);
[[nodiscard]] ssize_t send(int fd, const void* data, size_t size, int flags);
[[nodiscard]] ssize_t sendmsg(int fd, const msghdr* message, int flags);
[[nodiscard]] ssize_t recvmsg(int fd, msghdr* message, int flags);
[[nodiscard]] int connect(int fd, const sockaddr* address, socklen_t length);
// accept4 that also takes the next connection when one was aborted before it was taken
// (ECONNABORTED is not a failure of the listener).
[[nodiscard]] int accept(int listenFd, int flags);
[[nodiscard]] int flock(int fd, int operation);
// sigtimedwait with a timeout of zero: takes `signals`' pending one, if any. -1 (EAGAIN) when
// none is pending.
int takePendingSignal(const sigset_t& signals);

}  // namespace binder_host::internal::sys
