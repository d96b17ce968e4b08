// Fuzzes a served session: the input's chunks (fuzz_input.h, frame input) are written, with their
// descriptors, into one end of a socket pair whose other end is served as a session whose root is
// the small service of fuzz_service.h. Whatever the service answers is read and dropped. Once the
// input is written the writing end is shut down, so every session ends: at once on a malformed
// frame, at the end of the stream otherwise.
//
// Invariants checked on every input:
//   - nothing crashes, and the process goes on serving (later inputs get new sessions);
//   - the session ends and closes its socket within a few seconds (no hang, no stuck reader);
//   - the number of live sessions returns to what it was before the input, no descriptor of a
//     file the input sent (or the service made for it) stays open, and no more descriptors are
//     open than before: everything the peer sent or held is released.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_service.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::fail;

constexpr int kEndTimeoutMs = 10000;

struct Fixture {
  Fixture() {
    fuzz_support::WatchedFiles::get().enable();
    ABinderProcess_startThreadPool();
    // One session served and ended first, so that what the platform opens once (its epoll set,
    // its threads) is already there when the inputs are counted.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
    if (binder_host::serveSocket(fds[0], root.get()) != STATUS_OK) fail("cannot serve a socket");
    close(fds[1]);
    const int served = fds[0];
    if (!fuzz_support::waitFor(
            [served] {
              return binder_host::liveSessionCount() == 0 &&
                     !fuzz_support::isOpenDescriptor(served);
            },
            10000)) {
      fail("the first session did not end");
    }
  }
  std::shared_ptr<fuzz_service::FuzzService> service =
      ndk::SharedRefBase::make<fuzz_service::FuzzService>();
  ndk::SpAIBinder root = service->asBinder();
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Writes one chunk, draining replies whenever the socket is full. False once the session has
// closed its end (it ended on what it read).
bool sendChunk(int fd, const fuzz_input::Chunk& chunk) {
  std::vector<int> fds;
  for (size_t i = 0; i < chunk.fdCount; ++i) fds.push_back(fuzz_support::makeMemfd());
  size_t offset = 0;
  bool open = true;
  while (open && offset < chunk.bytes.size()) {
    iovec iov = {const_cast<uint8_t*>(chunk.bytes.data() + offset), chunk.bytes.size() - offset};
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
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      offset += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      open = false;  // EPIPE or ECONNRESET: the session is gone
      break;
    }
    const short ready = fuzz_support::pollOne(fd, POLLIN | POLLOUT, kEndTimeoutMs);
    if (ready == 0) fail("the session neither reads nor writes");
    if ((ready & POLLIN) != 0) open = fuzz_support::drainSocket(fd);
  }
  for (int f : fds) close(f);
  return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const fuzz_support::StartState before = fuzz_support::startState();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  fuzz_support::WatchedFiles::get().watch(fds[0]);
  if (binder_host::serveSocket(fds[0], f.root.get()) != STATUS_OK) fail("cannot serve a socket");
  const int peer = fds[1];

  bool open = true;
  for (const fuzz_input::Chunk& chunk : fuzz_input::decodeChunks(data, size)) {
    if (chunk.bytes.empty()) continue;
    open = sendChunk(peer, chunk) && fuzz_support::drainSocket(peer);
    if (!open) break;
  }
  shutdown(peer, SHUT_WR);
  // The session ends on the end of the stream at the latest; it then closes its socket.
  while (open) {
    if (fuzz_support::pollOne(peer, POLLIN, kEndTimeoutMs) == 0) {
      fail("the session did not end after the stream ended");
    }
    open = fuzz_support::drainSocket(peer);
  }
  close(peer);

  fuzz_support::checkEndState(before, kEndTimeoutMs);
  return 0;
}
