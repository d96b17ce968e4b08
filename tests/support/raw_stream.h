// Writing raw bytes to a session's socket as a peer that follows no protocol would: the byte
// streams of the golden corpus, the fault tests and the frame fuzzer. Header-only, so that the
// fuzz targets can use it without the test libraries.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../platform/binder_ndk/src/wire/frame_format.h"
#include "../../platform/binder_ndk/src/wire/ring_layout.h"

namespace raw_stream {

// Writes all of `bytes` to `fd`, with `fds` (at most 4) attached to the first byte by SCM_RIGHTS;
// the descriptors stay the caller's. False once the other end is gone.
inline bool sendWithDescriptors(int fd, const std::vector<uint8_t>& bytes,
                                const std::vector<int>& fds) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    iovec iov = {const_cast<uint8_t*>(bytes.data() + offset), bytes.size() - offset};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    if (offset == 0 && !fds.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<size_t>(sent);
  }
  return true;
}

// For a raw peer that plays the serving side of a session this process connected: reads the
// first frame the session sends, its offer of shared-memory rings, and declines it as a peer that
// wants no rings does (closes the memory's descriptor, says nothing): the session then keeps to
// its socket and the frames that follow are the ones the test expects. False when the first
// frame is not an offer or does not come within `timeoutMs`.
inline bool declineRingOffer(int fd, int timeoutMs = 20000) {
  using binder_host::internal::FrameHeader;
  FrameHeader header;
  size_t got = 0;
  bool offered = false;
  while (got < sizeof(header)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    iovec iov = {reinterpret_cast<uint8_t*>(&header) + got, sizeof(header) - got};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        ::close(received);
        offered = true;
      }
    }
    got += static_cast<size_t>(n);
  }
  return offered && header.type == binder_host::internal::FrameType::kRing &&
         header.code == binder_host::internal::kRingOffer && header.dataSize == 0;
}

// True when the other end closes `fd` within `timeoutMs`; what it sent first is dropped.
inline bool closedByPeer(int fd, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

}  // namespace raw_stream
