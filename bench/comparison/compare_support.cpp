/*
 * Carries out raw socket round trips and looks after the helper processes around them. A client
 * sends one setup record, then whole requests and whole replies alternate; there is no framing, so
 * the sizes in that record are what keeps both ends in step. Failures while preparing a socket, a
 * child or a buffer end the process through die(), whereas a failure in a running exchange comes
 * back as false and makes the server close the connection. Child pipes and sockets share
 * sendAll(), and descriptors travel beside the request bytes in batches that the serving side
 * closes as they arrive.
 */
#include "compare_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace compare {

void die(const std::string& message, bool withErrno) {
  if (withErrno) {
    std::fprintf(stderr, "compare: %s: %s\n", message.c_str(), std::strerror(errno));
  } else {
    std::fprintf(stderr, "compare: %s\n", message.c_str());
  }
  std::fflush(stderr);
  // Skips destructors and exit handlers, so no Child::stop() runs here; the kernel closes the
  // pipes, and that gives the children their end of file.
  std::_Exit(2);
}

Child::Child(const std::string& path, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of this child and out of children started
  // later. A stray copy of the write end would stop the end of file in stop() from reaching the
  // child.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made as descriptors 0 and 1 do not inherit close-on-exec, so they survive into
  // the new program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept out[1], readLine() would block forever after the
  // child's death instead of seeing end of file.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    // posix_spawn returns its error code, while die() prints errno, so the code is copied over
    // first.
    errno = rc;
    die("cannot start " + path);
  }
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
}

Child::~Child() { stop(); }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      toChild_(other.toChild_),
      fromChild_(other.fromChild_),
      pending_(std::move(other.pending_)) {
  // The source gives up its pid and descriptors; its destructor then finds -1 everywhere and
  // neither closes nor kills what now belongs to this object.
  other.pid_ = -1;
  other.toChild_ = -1;
  other.fromChild_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far before its pid and pipes are overwritten. The self-assignment
    // test above matters because this would otherwise stop the very child being kept.
    stop();
    pid_ = other.pid_;
    toChild_ = other.toChild_;
    fromChild_ = other.fromChild_;
    pending_ = std::move(other.pending_);
    other.pid_ = -1;
    other.toChild_ = -1;
    other.fromChild_ = -1;
  }
  return *this;
}

// Can be called repeatedly and on an empty or moved-from object, since each field goes back to -1.
// The input pipe must close before the wait, because that is the child's signal to end.
void Child::stop() {
  if (toChild_ >= 0) close(toChild_);
  toChild_ = -1;
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // 200 tries with 10 ms between them make up the two seconds. ECHILD also counts as ended:
    // there is no such child left to reap, so its pid must not be killed.
    for (int i = 0; i < 200 && !ended; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        ended = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie.
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  if (fromChild_ >= 0) close(fromChild_);
  fromChild_ = -1;
}

void Child::writeLine(const std::string& line) {
  std::string text = line + "\n";
  if (!sendAll(toChild_, text.data(), text.size())) die("writing to a child");
}

std::string Child::readLine() {
  for (;;) {
    // One read may deliver several lines or part of one. With "ready\nab" pending, this call
    // returns "ready" and leaves "ab" for the next one.
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    char buffer[256];
    ssize_t n = read(fromChild_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file (n == 0) sets no errno, so its text is printed only for a real read error.
    if (n <= 0) die("a child ended before answering", n < 0);
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

TempDirectory::TempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/aiservice-compare-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) die("mkdtemp " + pattern);
  path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The overload with an error code reports failures without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ignored);
}

bool sendAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The input of a Child is a pipe, on which send() fails with ENOTSOCK; write() takes over
    // there. It can be interrupted as well, hence the second EINTR test.
    if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, bytes, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Receives exactly `length` bytes and closes every descriptor that comes with them. With an epoll
// set (`epollFd` >= 0, `fd` registered one-shot), waits in epoll_wait, receives without blocking
// and re-arms after each receive, as an event-driven pool thread does.
bool receiveClosingFds(int fd, uint8_t* data, size_t length, std::vector<uint8_t>& control,
                       int epollFd, bool poll = false) {
  while (length > 0) {
    // Polling merely delays the receive below until something is there; when the time runs out,
    // recvmsg blocks as usual.
    if (poll) pollBeforeReceive(fd, kFloorPollNs);
    if (epollFd >= 0) {
      epoll_event event{};
      int ready = epoll_wait(epollFd, &event, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) return false;
    }
    iovec iov{data, length};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // recvmsg overwrites msg_controllen with the length received, so the header is built afresh on
    // each pass to offer the full control buffer again.
    message.msg_controllen = control.size();
    ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (epollFd >= 0 ? MSG_DONTWAIT : 0));
    if (epollFd >= 0) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      // A one-shot registration is disabled once it reports an event. Re-arming comes before the
      // EAGAIN retry and before the next partial receive, since epoll_wait would otherwise never
      // wake again.
      if (epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0) return false;
      if (n < 0 && errno == EAGAIN) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // The descriptor count follows from the message length without its header: 12 bytes of
        // payload are 3 descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) {
          int received;
          std::memcpy(&received, fds + i, sizeof received);
          close(received);
        }
      }
    }
    // Truncated control data means that some descriptors of the request were lost, so the
    // connection is given up.
    if ((message.msg_flags & MSG_CTRUNC) != 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Owns `fd` and closes it on each way out. Zero sizes are refused because an empty request would
// count as received at once and the loop would never wait for the client; the upper bound of 256
// MiB limits both allocations.
void serveFloorConnection(int fd) {
  FloorSetup setup{};
  if (!receiveAll(fd, &setup, sizeof setup) || setup.magic != kFloorMagic ||
      setup.requestBytes == 0 || setup.replyBytes == 0 || setup.requestBytes > (256u << 20) ||
      setup.replyBytes > (256u << 20)) {
    close(fd);
    return;
  }
  std::vector<uint8_t> request(setup.requestBytes);
  std::vector<uint8_t> reply(setup.replyBytes, 0x5a);
  std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage));
  int epollFd = -1;
  if (setup.serverWait == kFloorEpoll) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      if (epollFd >= 0) close(epollFd);
      close(fd);
      return;
    }
  } else if (setup.serverWait != kFloorBlocking && setup.serverWait != kFloorPoll) {
    close(fd);
    return;
  }
  const bool poll = setup.serverWait == kFloorPoll;
  for (;;) {
    if (!receiveClosingFds(fd, request.data(), request.size(), control, epollFd, poll)) break;
    if (!sendAll(fd, reply.data(), reply.size())) break;
  }
  if (epollFd >= 0) close(epollFd);
  close(fd);
}

void serveFloorListener(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The detached thread takes over the accepted descriptor, which serveFloorConnection() closes.
    std::thread([fd] { serveFloorConnection(fd); }).detach();
  }
}

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null, so a length equal to the array size is already
  // too long.
  if (path.size() >= sizeof address.sun_path) die("socket path too long: " + path, false);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

int listenUnix(const std::string& path) {
  sockaddr_un address = unixAddress(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // bind() fails when the path exists, even if it is a socket file that nobody listens on any
  // more.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("bind " + path);
  }
  if (listen(fd, 64) != 0) die("listen " + path);
  return fd;
}

int connectUnix(const std::string& path) {
  sockaddr_un address = unixAddress(path);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // close() may change errno, so the reason for the failed connect is saved for the test and the
    // message.
    int error = errno;
    close(fd);
    // ENOENT means the path is not bound yet, ECONNREFUSED that it exists but nobody listens; both
    // can pass while a peer starts. Each try uses a new socket.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      errno = error;
      die("connect " + path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FloorClient::FloorClient(const std::string& path, uint32_t requestBytes, uint32_t replyBytes,
                         std::vector<int> fds, FloorWait serverWait)
    : FloorClient(connectUnix(path), requestBytes, replyBytes, std::move(fds), serverWait) {}

FloorClient::FloorClient(int connectedFd, uint32_t requestBytes, uint32_t replyBytes,
                         std::vector<int> fds, FloorWait serverWait)
    : fd_(connectedFd), fds_(std::move(fds)) {
  // Rounds up to whole batches: 300 descriptors give (300 + 252) / 253 = 2 messages, and none give
  // 0. Each message needs a byte of its own, because a stream socket does not carry descriptors
  // without data.
  size_t messages = (fds_.size() + kMaxFdsPerMessage - 1) / kMaxFdsPerMessage;
  if (requestBytes < 4 || requestBytes < messages || replyBytes == 0) {
    die("floor: request too small for its descriptors", false);
  }
  setup_ = FloorSetup{kFloorMagic, requestBytes, replyBytes, static_cast<uint32_t>(fds_.size()),
                      serverWait};
  request_.assign(requestBytes, 0xa5);
  reply_.resize(replyBytes);
  control_.resize(CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage));
  start();
}

FloorClient::~FloorClient() {
  // Closes the connection alone; the descriptors in fds_ stay with the caller and must remain open
  // as long as roundTrip() is used.
  if (fd_ >= 0) close(fd_);
}

void FloorClient::start() {
  if (!sendAll(fd_, &setup_, sizeof setup_)) die("floor setup");
}

bool FloorClient::roundTrip() {
  if (fds_.empty()) {
    if (!sendAll(fd_, request_.data(), request_.size())) return false;
  } else {
    // One sendmsg per batch of descriptors, each with its share of the bytes; the last batch
    // takes the rest.
    size_t messages = (fds_.size() + kMaxFdsPerMessage - 1) / kMaxFdsPerMessage;
    size_t offset = 0;
    for (size_t m = 0; m < messages; ++m) {
      size_t first = m * kMaxFdsPerMessage;
      size_t count = std::min(kMaxFdsPerMessage, fds_.size() - first);
      // Earlier batches carry one byte each and the last one the remainder. With 300 descriptors
      // and a 64-byte request, the first message has 253 descriptors and 1 byte, the second 47 and
      // 63 bytes.
      size_t bytes = m + 1 == messages ? request_.size() - offset : 1;
      iovec iov{request_.data() + offset, bytes};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control_.data();
      // Set to the space for this batch rather than the whole buffer, so that a smaller last batch
      // sends no leftover control bytes.
      message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * count);
      std::memcpy(CMSG_DATA(c), fds_.data() + first, sizeof(int) * count);
      ssize_t n;
      do {
        n = sendmsg(fd_, &message, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      offset += static_cast<size_t>(n);
      // A short send of the last batch: the rest goes without descriptors.
      if (m + 1 == messages && offset < request_.size() &&
          !sendAll(fd_, request_.data() + offset, request_.size() - offset)) {
        return false;
      }
    }
  }
  if (setup_.serverWait == kFloorPoll) pollBeforeReceive(fd_, kFloorPollNs);
  return receiveAll(fd_, reply_.data(), reply_.size());
}

void pollBeforeReceive(int fd, int64_t pollNs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pollNs);
  char byte;
  do {
    // Peeking leaves the byte in the socket for the real receive. Data, end of file and real
    // errors all end the polling, and the receive that follows reports them. At least one peek
    // happens, even with pollNs at 0.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return;
  } while (std::chrono::steady_clock::now() < deadline);
}

int makeMemfd(size_t size, const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) die("memfd_create");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) die("ftruncate memfd");
  // mmap rejects a length of 0, so an empty memfd is returned unmapped. Filling the others
  // allocates their pages now instead of at first use; the contents stay with the descriptor after
  // munmap.
  if (size > 0) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die("mmap memfd");
    std::memset(map, 0x3c, size);
    munmap(map, size);
  }
  return fd;
}

void exitWhenStdinCloses() {
  char buffer[256];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Input is read and discarded. _Exit ends the process without waiting for other threads, which
    // may be blocked in accept or a receive.
    if (n <= 0) std::_Exit(0);
  }
}

}  // namespace compare
