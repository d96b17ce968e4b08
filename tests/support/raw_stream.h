// Writing raw bytes to a session's socket as a peer that follows no protocol would: the byte
// streams of the golden corpus, the fault tests and the frame fuzzer; and the first frame every
// session of ours sends, its kHello, for raw peers to skip or to send themselves. Header-only, so
// that the fuzz targets can use it without the test libraries.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/frame_format.h"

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

// The bytes of a kHello frame announcing `features` (by default all this side speaks): what a raw
// peer sends first when it goes on to send lane offers or ring messages, which a session refuses
// from a peer that did not announce them.
inline std::vector<uint8_t> helloBytes(uint64_t features = binder_host::internal::kFeaturesSpoken) {
  binder_host::internal::OutgoingFrame hello = binder_host::internal::helloFrame();
  hello.header.arg = features;
  std::vector<uint8_t> bytes(sizeof(hello.header));
  std::memcpy(bytes.data(), &hello.header, sizeof(hello.header));
  return bytes;
}

// Every session of ours sends a kHello as its first frame on a connection. A raw peer that reads
// what the session sends takes it off `fd` with this before reading anything else (waiting at
// most `timeoutMs` for it); false when the first frame is not a kHello.
inline bool skipHello(int fd, int timeoutMs = 5000) {
  binder_host::internal::FrameHeader header;
  auto* into = reinterpret_cast<uint8_t*>(&header);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < sizeof(header) && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, into + got, sizeof(header) - got, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) got += static_cast<size_t>(n);
  }
  return got == sizeof(header) && header.magic == binder_host::internal::kFrameMagic &&
         header.type == binder_host::internal::FrameType::kHello;
}

}  // namespace raw_stream
