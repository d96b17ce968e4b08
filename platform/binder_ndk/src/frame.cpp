// Frames over a Unix-domain stream socket; the layout is described in frame.h.
#include "frame.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

// Carries frames in both directions over one stream socket. To send, a frame's parts go out as one
// gathered message, followed by header-only frames for descriptors that do not fit in it. To
// receive, read alternates between cutting complete frames out of a buffer and calling recvmsg;
// descriptors from each receive are filed under the stream offset of a frame start, and
// extractFrames later claims them by that offset. The buffer indexes and streamOffset_ must
// therefore move together. Headers are checked before their lengths are used, and a violation ends
// reading as kMalformed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames are copied as host structs and the wire is little-endian");

namespace binder_host::internal {
namespace {

// Smallest size of the read buffer; half of it is the tail room below which read moves unconsumed
// bytes to the front.
constexpr size_t kInitialBuffer = 64 * 1024;
// Room for the descriptors of one message.
constexpr size_t kControlSize = CMSG_SPACE(kMaxFdsPerMessage * sizeof(int));

// With dataSize 8 and one object this is 64 + 8 + 16 = 88. The count is widened before multiplying
// so that a 64-bit build does not wrap at 32 bits.
size_t frameLength(const FrameHeader& header) {
  return kFrameHeaderSize + header.dataSize + size_t{header.objectCount} * kWireObjectSize;
}

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Writes the iovecs completely; the descriptors (may be none) go with the first byte.
bool sendAll(int fd, iovec* iov, size_t iovCount, const int* fds, size_t fdCount,
             std::string* error, const std::function<bool()>& whileFull) {
  // The kernel and the CMSG macros treat this storage as cmsghdr structs, so a plain char array
  // needs their alignment.
  alignas(cmsghdr) char control[kControlSize];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = iovCount;
  if (fdCount > 0) {
    std::memset(control, 0, sizeof(control));
    message.msg_control = control;
    // Only the part in use is announced, not the whole array. CMSG_SPACE includes trailing
    // padding, while cmsg_len below must not, because the receiver derives the descriptor count
    // from it.
    message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, fdCount * sizeof(int));
  }
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a process-wide SIGPIPE.
    // MSG_DONTWAIT makes a full socket return here, so that whileFull decides whether to go on.
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The loop retries at once, so any waiting for the socket to drain has to happen inside
        // whileFull. Giving up here may leave a frame half written.
        if (whileFull()) continue;
        *error = "the session ended while writing";
        return false;
      }
      *error = errnoText("sendmsg", errno);
      return false;
    }
    // The descriptors went with the first byte; the rest of the frame goes without them.
    message.msg_control = nullptr;
    // Without clearing both fields, a partial write would attach the same descriptors again to the
    // next sendmsg.
    message.msg_controllen = 0;
    size_t left = static_cast<size_t>(sent);
    // Drops the parts fully sent, then trims the one cut short. With parts of 64, 100 and 32 bytes
    // and 80 sent, the first goes, left becomes 16, and the second resumes at byte 16 with 84 to
    // go. The caller's array is modified.
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

// The old descriptor is closed before the new number is stored, so `fd` must not be the one
// already held. A negative value means none.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FrameChannel::FrameChannel(int fd) : fd_(fd) {}

// After a false return the stream may end inside a frame or between a frame and its batches, so
// nothing valid can follow on it.
bool FrameChannel::send(const OutgoingFrame& frame, std::string* error,
                        const std::function<bool()>& whileFull) {
  const FrameHeader& header = frame.header;
  const size_t firstBatch = std::min<size_t>(header.fdCount, kMaxFdsPerMessage);
  iovec iov[3];
  size_t count = 0;
  // iovec has no const form; sendmsg only reads through these pointers.
  iov[count++] = {const_cast<FrameHeader*>(&header), kFrameHeaderSize};
  if (header.dataSize > 0) iov[count++] = {const_cast<uint8_t*>(frame.data), header.dataSize};
  if (header.objectCount > 0) {
    iov[count++] = {const_cast<WireObject*>(frame.objects),
                    size_t{header.objectCount} * kWireObjectSize};
  }
  if (!sendAll(fd_.get(), iov, count, frame.fds, firstBatch, error, whileFull)) return false;
  // For 600 descriptors, 253 go with the frame and two batches carry 253 and 94. No other frame
  // may be written in between: the receiver rejects anything but a batch until the announced count
  // is reached.
  for (size_t sent = firstBatch; sent < header.fdCount;) {
    const size_t batch = std::min<size_t>(header.fdCount - sent, kMaxFdsPerMessage);
    FrameHeader batchHeader;
    batchHeader.type = FrameType::kFdBatch;
    batchHeader.fdCount = static_cast<uint32_t>(batch);
    iovec batchIov = {&batchHeader, kFrameHeaderSize};
    if (!sendAll(fd_.get(), &batchIov, 1, frame.fds + sent, batch, error, whileFull)) {
      return false;
    }
    sent += batch;
  }
  return true;
}

bool FrameChannel::checkHeader(const FrameHeader& header, std::string* error) {
  if (header.magic != kFrameMagic) {
    *error = "not a frame (bad magic)";
    return false;
  }
  if (header.reserved0 != 0 || header.reserved1 != 0) {
    *error = "reserved header fields are not zero";
    return false;
  }
  // This bound also limits what frameLength can yield, and so how far read grows the buffer for a
  // header.
  if (header.dataSize > kMaxFrameData || header.dataSize % 4 != 0) {
    *error = "bad data size " + std::to_string(header.dataSize);
    return false;
  }
  if (header.fdCount > kMaxFrameFds) {
    *error = "too many descriptors announced (" + std::to_string(header.fdCount) + ")";
    return false;
  }
  switch (header.type) {
    case FrameType::kTransaction:
    case FrameType::kReply:
      // 24 data bytes allow at most 3 objects. Each descriptor needs its own table entry, hence
      // the second bound.
      if (header.objectCount > header.dataSize / 8 || header.fdCount > header.objectCount) {
        *error = "object table does not fit the data";
        return false;
      }
      return true;
    case FrameType::kRelease:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount != 0 ||
          header.arg == 0) {
        *error = "malformed release";
        return false;
      }
      return true;
    case FrameType::kFdBatch:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount == 0) {
        *error = "malformed descriptor batch";
        return false;
      }
      return true;
  }
  *error = "unknown frame type " + std::to_string(static_cast<unsigned>(header.type));
  return false;
}

// If a read covers stream bytes 0 to 152 holding frames of 88 and 64 bytes, the starts are 0 and
// 88, and the descriptors go to 88. end_ must already include the new bytes.
bool FrameChannel::attachFds(uint64_t begin, uint64_t end, std::vector<UniqueFd>&& fds,
                             std::string* error) {
  // Walk the frame starts from the first unconsumed frame up to `end`; the descriptors belong to
  // the last one that lies in [begin, end).
  uint64_t position = streamOffset_ + begin_;
  size_t index = begin_;
  bool found = false;
  uint64_t owner = 0;
  while (position < end) {
    // A start before `begin` arrived with an earlier read and cannot own these descriptors.
    if (position >= begin) {
      found = true;
      owner = position;
    }
    if (index + kFrameHeaderSize > end_) break;  // the next start lies beyond what was read
    FrameHeader header;
    std::memcpy(&header, buffer_.data() + index, kFrameHeaderSize);
    if (!checkHeader(header, error)) return false;
    index += frameLength(header);
    position += frameLength(header);
  }
  if (!found) {
    *error = "descriptors attached inside a frame";
    return false;
  }
  // Keeps frameStart strictly increasing, which lets extractFrames look only at the front entry.
  if (!pendingFds_.empty() && pendingFds_.back().frameStart >= owner) {
    *error = "two descriptor batches for one frame";
    return false;
  }
  pendingFds_.push_back({owner, std::move(fds)});
  return true;
}

bool FrameChannel::extractFrames(std::vector<Frame>* frames, std::string* error) {
  while (end_ - begin_ >= kFrameHeaderSize) {
    FrameHeader header;
    std::memcpy(&header, buffer_.data() + begin_, kFrameHeaderSize);
    if (!checkHeader(header, error)) return false;
    const size_t length = frameLength(header);
    // begin_ stays on the frame start, so the next call parses the same header again with more
    // bytes behind it.
    if (end_ - begin_ < length) break;
    const uint64_t start = streamOffset_ + begin_;
    std::vector<UniqueFd> fds;
    if (!pendingFds_.empty() && pendingFds_.front().frameStart == start) {
      fds = std::move(pendingFds_.front().fds);
      pendingFds_.pop_front();
    }
    const uint8_t* bytes = buffer_.data() + begin_ + kFrameHeaderSize;
    begin_ += length;

    if (header.type == FrameType::kFdBatch) {
      if (!awaitingBatches_) {
        *error = "descriptor batch without a frame";
        return false;
      }
      // The running total may reach the announced count but not pass it: for 600 it goes 253, 506,
      // 600, and the last step releases the frame to the caller.
      if (fds.size() != header.fdCount ||
          incomplete_.fds.size() + fds.size() > incomplete_.header.fdCount) {
        *error = "descriptor batch does not carry what it announces";
        return false;
      }
      for (UniqueFd& fd : fds) incomplete_.fds.push_back(std::move(fd));
      if (incomplete_.fds.size() == incomplete_.header.fdCount) {
        awaitingBatches_ = false;
        frames->push_back(std::move(incomplete_));
        incomplete_ = Frame();
      }
      continue;
    }
    if (awaitingBatches_) {
      *error = "frame carries fewer descriptors than it announces";
      return false;
    }

    Frame frame;
    frame.header = header;
    frame.data.assign(bytes, bytes + header.dataSize);
    frame.objects.resize(header.objectCount);
    if (header.objectCount > 0) {
      std::memcpy(frame.objects.data(), bytes + header.dataSize,
                  size_t{header.objectCount} * kWireObjectSize);
    }
    size_t fdEntries = 0;
    for (const WireObject& object : frame.objects) {
      if (object.kind == WireKind::kWireFd) {
        ++fdEntries;
      } else if (object.kind != WireKind::kWireSenderBinder &&
                 object.kind != WireKind::kWireReceiverBinder) {
        *error = "unknown object kind " + std::to_string(static_cast<uint32_t>(object.kind));
        return false;
      }
    }
    // A release has no objects and no descriptors, so it passes with 0 on both sides.
    if (fdEntries != header.fdCount) {
      *error = "descriptor count does not match the object table";
      return false;
    }
    if (fds.size() > header.fdCount) {
      *error = "frame carries descriptors it does not announce";
      return false;
    }
    // The first batch has to come with the frame itself; only the remainder may follow in batch
    // frames.
    if (header.fdCount > 0 && fds.empty()) {
      *error = "frame announces descriptors it does not carry";
      return false;
    }
    frame.fds = std::move(fds);
    if (frame.fds.size() < header.fdCount) {
      awaitingBatches_ = true;
      incomplete_ = std::move(frame);
      continue;
    }
    frames->push_back(std::move(frame));
  }
  // Entries still pending must belong to a frame at or after begin_; an older one can no longer be
  // claimed.
  if (!pendingFds_.empty() && pendingFds_.front().frameStart < streamOffset_ + begin_) {
    *error = "descriptors for a frame that carries none";
    return false;
  }
  // Rewinding an empty buffer moves begin_ into streamOffset_, so their sum, and every recorded
  // frameStart, stays valid.
  if (begin_ == end_) {
    streamOffset_ += begin_;
    begin_ = end_ = 0;
  }
  return true;
}

// Frames already in the caller's vector do not count as progress, hence `before`. Buffered bytes
// are tried first, so a complete frame is returned without touching the socket.
ReadResult FrameChannel::read(bool blocking, std::vector<Frame>* frames, std::string* error) {
  const size_t before = frames->size();
  for (;;) {
    if (!extractFrames(frames, error)) return ReadResult::kMalformed;
    if (frames->size() > before) return ReadResult::kFrames;

    // Make room for at least the rest of the current frame.
    size_t needed = kFrameHeaderSize;
    if (end_ - begin_ >= kFrameHeaderSize) {
      FrameHeader header;
      std::memcpy(&header, buffer_.data() + begin_, kFrameHeaderSize);
      needed = frameLength(header);
    }
    // With a 65536-byte buffer, begin_ at 50000 and 64 bytes needed, the 15536 left are under
    // 32768, so the data moves to the front.
    if (begin_ > 0 && buffer_.size() - begin_ < std::max(needed, kInitialBuffer / 2)) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      streamOffset_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    // Together with the move above this leaves at least one free byte, since the current frame is
    // incomplete. A zero-length receive would return 0 and look like a closed connection.
    if (buffer_.size() < std::max(needed, kInitialBuffer)) {
      buffer_.resize(std::max(needed, kInitialBuffer));
    }

    alignas(cmsghdr) char control[kControlSize];
    iovec iov = {buffer_.data() + end_, buffer_.size() - end_};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received =
        ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kWouldBlock;
      *error = errnoText("recvmsg", errno);
      return ReadResult::kError;
    }
    // Take ownership of every descriptor first, so that none leaks whatever follows.
    std::vector<UniqueFd> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the control header too; removing CMSG_LEN(0) leaves the payload, so 12
      // bytes mean 3 descriptors.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        fds.emplace_back(fd);
      }
    }
    // The descriptors that did arrive are closed as `fds` goes out of scope.
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      *error = "descriptors were lost in transit (descriptor limit reached?)";
      return ReadResult::kMalformed;
    }
    if (received == 0) {
      // End of stream is orderly only on a frame boundary with no batches outstanding.
      if (end_ != begin_ || awaitingBatches_) {
        *error = "connection closed in the middle of a frame";
        return ReadResult::kMalformed;
      }
      *error = "connection closed by the peer";
      return ReadResult::kClosed;
    }
    // Taken before end_ advances, as attachFds needs the offset of the first byte of this read.
    const uint64_t readBegin = streamOffset_ + end_;
    end_ += static_cast<size_t>(received);
    if (!fds.empty() && !attachFds(readBegin, streamOffset_ + end_, std::move(fds), error)) {
      return ReadResult::kMalformed;
    }
    // An incomplete frame yields kWouldBlock, but its bytes stay buffered for the next call.
    if (!blocking && frames->size() == before) {
      // One read per wake-up for a non-blocking reader; report what is complete.
      if (!extractFrames(frames, error)) return ReadResult::kMalformed;
      return frames->size() > before ? ReadResult::kFrames : ReadResult::kWouldBlock;
    }
  }
}

void FrameChannel::shutdown() {
  // The descriptor stays open, so its number cannot be reused while another thread is still in
  // recvmsg or sendmsg on it.
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace binder_host::internal
