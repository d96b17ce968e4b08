// Writing frames without blocking: send, flush and the outgoing queue (see frame_channel.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/sys.h"
#include "frame_channel.h"

namespace binder_host::internal {
namespace {

// Queued messages without descriptors are joined up to this size.
constexpr size_t kCoalescedMessage = 64 * 1024;

// One non-blocking sendmsg; the descriptors (may be none) go with the first byte. The bytes the
// socket took (0 when it is full), or -1 with errno set.
ssize_t sendOnce(int fd, iovec* iov, size_t iovCount, const int* fds, size_t fdCount) {
  alignas(cmsghdr) char control[kFrameControlSize];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = iovCount;
  if (fdCount > 0) {
    std::memset(control, 0, CMSG_SPACE(fdCount * sizeof(int)));
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, fdCount * sizeof(int));
  }
  const ssize_t sent = sys::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

// Why a write that failed with `error` ends the connection. A peer that closed its end (it
// exited, or closed while our frames were on their way: the answer to its hello, a reply) is a
// routine end, the same as reading its close; anything else is a failure worth a warning.
EndNote writeFailure(int error) {
  if (error == EPIPE || error == ECONNRESET) {
    return {EndReason::kPeerClosed, channelErrnoText("sendmsg", error)};
  }
  return {EndReason::kWriteFailed, channelErrnoText("sendmsg", error)};
}

}  // namespace

std::string channelErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

bool FrameChannel::queueOverHigh() const {
  const TransportLimits& limits = transportLimits();
  return queuedBytes_ > limits.queueHighBytes || queuedFds_ > limits.queueHighFds;
}

bool FrameChannel::queueBelowLow() const {
  const TransportLimits& limits = transportLimits();
  return queuedBytes_ <= limits.queueHighBytes / 2 && queuedFds_ <= limits.queueHighFds / 2;
}

bool FrameChannel::queueOverHard() const {
  const TransportLimits& limits = transportLimits();
  return queuedBytes_ > limits.queueHardBytes || queuedFds_ > limits.queueHardFds;
}

SendResult FrameChannel::send(const OutgoingFrame& frame, bool bounded, EndNote* error) {
  if (!queue_.empty() && !flush(error)) return SendResult::kError;
  const size_t messages = messageCount(frame.header);
  if (!queue_.empty()) {
    const size_t length = frameLength(frame.header) + (messages - 1) * kFrameHeaderSize;
    if (bounded && (queuedBytes_ + length > kMaxQueuedBytes ||
                    queuedFds_ + frame.header.fdCount > kMaxQueuedFds)) {
      return SendResult::kRefused;
    }
    return queueRest(frame, 0, 0, error);
  }
  for (size_t index = 0; index < messages; ++index) {
    MessageView view(frame, index);
    const ssize_t sent = sendOnce(fd_.get(), view.iov, view.count, view.fds, view.fdCount);
    if (sent < 0) {
      *error = writeFailure(errno);
      return SendResult::kError;
    }
    if (static_cast<size_t>(sent) < view.length) {
      return queueRest(frame, index, static_cast<size_t>(sent), error);
    }
  }
  return SendResult::kSent;
}

void FrameChannel::coalesce(const MessageView& view) {
  std::vector<uint8_t>& bytes = queue_.back().bytes;
  if (bytes.capacity() < kCoalescedMessage) bytes.reserve(kCoalescedMessage);
  for (size_t i = 0; i < view.count; ++i) {
    const auto* from = static_cast<const uint8_t*>(view.iov[i].iov_base);
    bytes.insert(bytes.end(), from, from + view.iov[i].iov_len);
  }
  queuedBytes_ += view.length;
}

SendResult FrameChannel::queueRest(const OutgoingFrame& frame, size_t message, size_t offset,
                                   EndNote* error) {
  const bool started = message > 0 || offset > 0;
  const size_t queuedBefore = queue_.size();
  const size_t messages = messageCount(frame.header);
  for (size_t index = message; index < messages; ++index) {
    MessageView view(frame, index);
    view.skip(index == message ? offset : 0);
    if (view.fdCount == 0 && !queue_.empty() && queue_.back().fds.empty() &&
        queue_.back().bytes.size() + view.length <= kCoalescedMessage) {
      // A message without descriptors may go out in one write with the one before when that has
      // none left to send: small frames (replies, releases) waiting for a peer that reads slowly
      // cost their bytes, not a queue entry each.
      coalesce(view);
      continue;
    }
    QueuedMessage queued;
    queued.bytes.resize(view.length);
    size_t at = 0;
    for (size_t i = 0; i < view.count; ++i) {
      std::memcpy(queued.bytes.data() + at, view.iov[i].iov_base, view.iov[i].iov_len);
      at += view.iov[i].iov_len;
    }
    bool duplicated = true;
    queued.fds.reserve(view.fdCount);
    for (size_t i = 0; i < view.fdCount && duplicated; ++i) {
      const int copy = ::fcntl(view.fds[i], F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        duplicated = false;
      } else {
        queued.fds.emplace_back(copy);
      }
    }
    if (!duplicated) {
      const int cause = errno;
      while (queue_.size() > queuedBefore) {
        queuedBytes_ -= queue_.back().bytes.size();
        queuedFds_ -= queue_.back().fds.size();
        queue_.pop_back();
      }
      if (!started) return SendResult::kNoRoom;
      *error = {EndReason::kWriteFailed,
                channelErrnoText("cannot keep the descriptors of a frame partly written", cause)};
      return SendResult::kError;
    }
    queuedBytes_ += queued.bytes.size();
    queuedFds_ += queued.fds.size();
    queue_.push_back(std::move(queued));
  }
  return SendResult::kQueued;
}

bool FrameChannel::flush(EndNote* error) {
  while (!queue_.empty()) {
    QueuedMessage& message = queue_.front();
    iovec iov = {message.bytes.data() + message.sent, message.bytes.size() - message.sent};
    std::vector<int> fds;
    if (message.sent == 0) {
      fds.reserve(message.fds.size());
      for (const UniqueFd& fd : message.fds) fds.push_back(fd.get());
    }
    const ssize_t sent = sendOnce(fd_.get(), &iov, 1, fds.data(), fds.size());
    if (sent < 0) {
      *error = writeFailure(errno);
      return false;
    }
    if (sent == 0) return true;
    if (!message.fds.empty()) {
      // The peer has its own copies now.
      queuedFds_ -= message.fds.size();
      message.fds.clear();
    }
    message.sent += static_cast<size_t>(sent);
    queuedBytes_ -= static_cast<size_t>(sent);
    if (message.sent == message.bytes.size()) queue_.pop_front();
  }
  return true;
}

}  // namespace binder_host::internal
