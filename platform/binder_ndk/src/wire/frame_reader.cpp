// Reading frames: buffer growth, extraction and descriptor assignment (see frame_channel.h; the
// layout is in frame_format.h).
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/sys.h"
#include "frame_channel.h"

namespace binder_host::internal {
namespace {

// Turns the byte stream of a socket, with the descriptors that travel beside it, into whole
// frames. Each pass takes complete frames out of the buffer, makes room, receives once, and
// assigns any received descriptors to a frame start before the next extraction. Buffer indexes
// begin_ and end_ bound the unconsumed bytes, and streamOffset_ is the stream position of index 0,
// so moving bytes must adjust all three together. A frame short of descriptors waits in
// incomplete_ until batches complete it. Memory held for unfinished frames is reported to
// incompleteShare_, through which another channel may evict this one.
constexpr size_t kInitialBuffer = 64 * 1024;

EndNote evictedNote() {
  return {EndReason::kEvictedForNewerFrames,
          "made room for newer frames: its frame was among the oldest still arriving when frames "
          "still arriving would hold more than " +
              std::to_string(transportLimits().maxIncompleteFrameBytes) + " bytes in this process"};
}

}  // namespace

FrameChannel::FrameChannel(int fd) : fd_(fd) { incompleteShare_.setSocket(fd); }

// The body runs before the members are destroyed, so the share is unlisted while fd_ is still
// open.
FrameChannel::~FrameChannel() { incompleteShare_.release(); }

void FrameChannel::close() {
  queue_.clear();
  queuedBytes_ = 0;
  queuedFds_ = 0;
  pendingFds_.clear();
  incomplete_ = Frame();
  awaitingBatches_ = false;
  buffer_.reset();
  bufferSize_ = begin_ = end_ = 0;
  // Must come before fd_ is closed: while the share is listed, another channel's reader may call
  // shutdown on this descriptor number, which after a close could already belong to something
  // else.
  incompleteShare_.release();
  fd_.reset();
}

// Ends both directions but keeps the descriptor open, so a reader blocked in recvmsg wakes up and
// the number cannot be reused under it.
void FrameChannel::shutdown() {
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

// Also makes the first allocation, when there is nothing to copy. Only sizes above the first
// buffer ask the budget, and a refusal leaves the old buffer and indexes as they were.
bool FrameChannel::growBuffer(size_t size, EndNote* error) {
  if (size > kInitialBuffer && !incompleteShare_.roomFor(size, error)) return false;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
  if (end_ > begin_) std::memcpy(grown.get(), buffer_.get() + begin_, end_ - begin_);
  // Index 0 now stands for the first unconsumed byte. With streamOffset_ 1000, begin_ 100 and end_
  // 300 this gives 1100, 0 and 200, so the next frame still starts at stream position 1100 and the
  // starts in pendingFds_ stay valid.
  streamOffset_ += begin_;
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(grown);
  bufferSize_ = size;
  return true;
}

bool FrameChannel::account(EndNote* error) {
  const bool incomplete = end_ > begin_ || awaitingBatches_;
  size_t bytes = 0;
  size_t fds = incomplete_.fds.size();
  for (const FdBatch& batch : pendingFds_) fds += batch.fds.size();
  if (incomplete) {
    // The whole allocation counts, not just the bytes received into it, as that is the memory
    // really held.
    bytes = (end_ > begin_ ? bufferSize_ : 0) + incomplete_.data.size() +
            incomplete_.objects.size() * kWireObjectSize;
  }
  return incompleteShare_.update(incomplete, bytes, fds, framesDone_, error);
}

// `begin` and `end` are the stream positions of the bytes just received, and end_ must already
// include them. If a frame of 300 bytes starts at 1000 and the read covered 1200 to 1400, the
// starts are 1000 and 1300, and 1300 becomes the owner.
bool FrameChannel::attachFds(uint64_t begin, uint64_t end, std::vector<UniqueFd>&& fds,
                             EndNote* error) {
  // Walk the frame starts from the first unconsumed frame up to `end`; the descriptors belong to
  // the last one that lies in [begin, end).
  uint64_t position = streamOffset_ + begin_;
  size_t index = begin_;
  bool found = false;
  uint64_t owner = 0;
  while (position < end) {
    if (position >= begin) {
      found = true;
      owner = position;
    }
    if (index + kFrameHeaderSize > end_) break;  // the next start lies beyond what was read
    FrameHeader header;
    std::memcpy(&header, buffer_.get() + index, kFrameHeaderSize);
    if (!checkHeader(header, error)) return false;
    // A frame not fully received can carry index past end_; position then reaches `end` as well
    // and the loop stops before reading there.
    index += frameLength(header);
    position += frameLength(header);
  }
  if (!found) {
    *error = {EndReason::kFdsInsideFrame, "descriptors attached inside a frame"};
    return false;
  }
  // Starts are kept strictly ascending, which lets extractFrames look at the front entry alone.
  if (!pendingFds_.empty() && pendingFds_.back().frameStart >= owner) {
    *error = {EndReason::kFdBatchTwice, "two descriptor batches for one frame"};
    return false;
  }
  pendingFds_.push_back({owner, std::move(fds)});
  return true;
}

bool FrameChannel::takeFdBatch(const FrameHeader& header, std::vector<UniqueFd>&& fds,
                               std::vector<Frame>* frames, EndNote* error) {
  if (!awaitingBatches_) {
    *error = {EndReason::kFdBatchWithoutFrame, "descriptor batch without a frame"};
    return false;
  }
  // The batch must bring exactly its own count and may not overshoot the waiting frame. If that
  // frame announces 10 and has 4, a batch of 4 and then one of 2 complete it, while one of 7 is
  // refused.
  if (fds.size() != header.fdCount ||
      incomplete_.fds.size() + fds.size() > incomplete_.header.fdCount) {
    *error = {EndReason::kFdBatchMismatch, "descriptor batch does not carry what it announces"};
    return false;
  }
  for (UniqueFd& fd : fds) incomplete_.fds.push_back(std::move(fd));
  if (incomplete_.fds.size() == incomplete_.header.fdCount) {
    awaitingBatches_ = false;
    frames->push_back(std::move(incomplete_));
    // A moved-from frame has no dependable contents, and account() still reads the sizes in
    // incomplete_.
    incomplete_ = Frame();
    ++framesDone_;
  }
  return true;
}

// The caller has checked that the whole frame is in the buffer. Fewer descriptors than announced
// pass as long as there is at least one; extractFrames then waits for batches to bring the rest.
bool FrameChannel::buildFrame(const FrameHeader& header, const uint8_t* bytes,
                              std::vector<UniqueFd>&& fds, Frame* frame, EndNote* error) {
  frame->header = header;
  frame->data.assign(bytes, bytes + header.dataSize);
  frame->objects.resize(header.objectCount);
  if (header.objectCount > 0) {
    // The table follows the data at whatever offset dataSize gives, so it is copied out rather
    // than read in place.
    std::memcpy(frame->objects.data(), bytes + header.dataSize,
                size_t{header.objectCount} * kWireObjectSize);
  }
  size_t fdEntries = 0;
  for (const WireObject& object : frame->objects) {
    if (object.kind == WireKind::kWireFd) {
      ++fdEntries;
    } else if (object.kind != WireKind::kWireSenderBinder &&
               object.kind != WireKind::kWireReceiverBinder) {
      *error = {EndReason::kUnknownObjectKind,
                "unknown object kind " + std::to_string(static_cast<uint32_t>(object.kind))};
      return false;
    }
  }
  // A connection offer and a ring offer carry their one descriptor without a table.
  const size_t announced =
      header.type == FrameType::kLane || header.type == FrameType::kRing ? 0 : header.fdCount;
  if (fdEntries != announced) {
    *error = {EndReason::kFdTableMismatch, "descriptor count does not match the object table"};
    return false;
  }
  if (fds.size() > header.fdCount) {
    *error = {EndReason::kFdsUnannounced, "frame carries descriptors it does not announce"};
    return false;
  }
  if (header.fdCount > 0 && fds.empty()) {
    *error = {EndReason::kFdsNotCarried, "frame announces descriptors it does not carry"};
    return false;
  }
  frame->fds = std::move(fds);
  return true;
}

bool FrameChannel::extractFrames(std::vector<Frame>* frames, EndNote* error) {
  while (end_ - begin_ >= kFrameHeaderSize) {
    FrameHeader header;
    std::memcpy(&header, buffer_.get() + begin_, kFrameHeaderSize);
    if (!checkHeader(header, error)) return false;
    const size_t length = frameLength(header);
    if (end_ - begin_ < length) break;
    if (header.type != FrameType::kFdBatch) {
      const EndReason refused = agreement_.admit(header);
      if (refused != EndReason::kNone) {
        *error = {refused, headerFaultText(refused, header)};
        return false;
      }
    }
    const uint64_t start = streamOffset_ + begin_;
    std::vector<UniqueFd> fds;
    // Descriptors are matched by the stream position of the frame start, taken before begin_ moves
    // past the frame.
    if (!pendingFds_.empty() && pendingFds_.front().frameStart == start) {
      fds = std::move(pendingFds_.front().fds);
      pendingFds_.pop_front();
    }
    const uint8_t* bytes = buffer_.get() + begin_ + kFrameHeaderSize;
    // The frame counts as consumed from here, but `bytes` stays valid because nothing in this loop
    // moves or replaces the buffer.
    begin_ += length;

    if (header.type == FrameType::kFdBatch) {
      if (!takeFdBatch(header, std::move(fds), frames, error)) return false;
      continue;
    }
    // Only batches may follow a frame that still lacks descriptors; an ordinary frame here means
    // the rest will not come.
    if (awaitingBatches_) {
      *error = {EndReason::kFdsShort, "frame carries fewer descriptors than it announces"};
      return false;
    }
    Frame frame;
    if (!buildFrame(header, bytes, std::move(fds), &frame, error)) return false;
    if (frame.fds.size() < header.fdCount) {
      awaitingBatches_ = true;
      incomplete_ = std::move(frame);
      continue;
    }
    frames->push_back(std::move(frame));
    ++framesDone_;
  }
  if (!pendingFds_.empty() && pendingFds_.front().frameStart < streamOffset_ + begin_) {
    *error = {EndReason::kFdsWithoutFrame, "descriptors for a frame that carries none"};
    return false;
  }
  // With nothing left over, the next receive can use the whole buffer without moving any bytes.
  if (begin_ == end_) {
    streamOffset_ += begin_;
    begin_ = end_ = 0;
  }
  return true;
}

ReadResult FrameChannel::read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                              bool* drained) {
  // An evicted channel ends here even if complete frames could still be read from its socket.
  if (incompleteShare_.evicted()) {
    *error = evictedNote();
    return ReadResult::kMalformed;
  }
  const ReadResult result = readFrames(blocking, frames, error, drained);
  // Eviction sets its flag before shutting the socket down, so a close or cut-off frame caused by
  // it is seen here and reported with the real reason.
  if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock &&
      incompleteShare_.evicted()) {
    *error = evictedNote();
    return ReadResult::kMalformed;
  }
  if (result == ReadResult::kFrames || result == ReadResult::kWouldBlock) {
    if (begin_ == end_ && buffer_ != nullptr && (bufferSize_ > kInitialBuffer || !blocking)) {
      // Nothing of a frame waits in it: an idle session holds no buffer (the pool reads each
      // wake-up's bytes into a fresh one), a waiting caller keeps the first-sized one.
      buffer_.reset();
      bufferSize_ = 0;
      streamOffset_ += begin_;
      begin_ = end_ = 0;
    }
    // Comes after the buffer may have been dropped, so that an idle channel is not charged for it.
    if (!account(error)) return ReadResult::kMalformed;
  }
  return result;
}

bool FrameChannel::makeRoomToRead(EndNote* error) {
  // The buffer grows with the bytes of the frame received (at most to twice what has arrived),
  // never at once to a size the header only announces.
  size_t wanted = kInitialBuffer;
  if (end_ - begin_ >= kFrameHeaderSize) {
    FrameHeader header;
    std::memcpy(&header, buffer_.get() + begin_, kFrameHeaderSize);
    // With 64 KiB received of a 1 MiB frame this asks for 128 KiB; a 1 KiB frame still gets the
    // first size. Complete frames were extracted before, so the result exceeds what is held and
    // the receive has room. With no room, recvmsg would return 0 and look like a close.
    wanted = std::max(kInitialBuffer, std::min(frameLength(header), 2 * (end_ - begin_)));
  }
  const bool tooSmall = bufferSize_ - begin_ < wanted;
  if (tooSmall && bufferSize_ < wanted) return growBuffer(wanted, error);
  // The buffer is large enough but its free space lies partly in front. With 64 KiB, begin_ at 40
  // KiB and end_ at 50 KiB, the 10 KiB held move to the front and 54 KiB become free.
  if (begin_ > 0 && (tooSmall || bufferSize_ - end_ < kInitialBuffer / 2)) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    streamOffset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  return true;
}

// Writes behind end_ without advancing it, since the caller still needs the old value to know
// where the read began. On failure errno is left for the caller.
ssize_t FrameChannel::receive(bool blocking, std::vector<UniqueFd>* fds, bool* truncated) {
  alignas(cmsghdr) char control[kFrameControlSize];
  iovec iov = {buffer_.get() + end_, bufferSize_ - end_};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t received =
      sys::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
  if (received < 0) return received;
  // Take ownership of every descriptor first, so that none leaks whatever follows.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      // Copied bytewise because control data need not be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      fds->emplace_back(fd);
    }
  }
  *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  return received;
}

ReadResult FrameChannel::readFrames(bool blocking, std::vector<Frame>* frames, EndNote* error,
                                    bool* drained) {
  const size_t before = frames->size();
  bool empty = false;
  if (drained == nullptr) drained = &empty;
  *drained = false;
  for (;;) {
    if (!extractFrames(frames, error)) return ReadResult::kMalformed;
    // Leaves *drained as the last receive set it, so a blocking caller learns whether the socket
    // was emptied along with these frames.
    if (frames->size() > before) return ReadResult::kFrames;
    *drained = false;
    if (!makeRoomToRead(error)) return ReadResult::kMalformed;
    const size_t room = bufferSize_ - end_;
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t received = receive(blocking, &fds, &truncated);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *drained = true;
        return ReadResult::kWouldBlock;
      }
      // A Unix-domain peer that closes with bytes of ours unread (our kHello, at the least, when
      // it never read) resets the connection: that is its close.
      if (errno != ECONNRESET) {
        *error = {EndReason::kReadFailed, channelErrnoText("recvmsg", errno)};
        return ReadResult::kError;
      }
      // A reset then takes the same path as an orderly close, including the check for a frame cut
      // off in the middle.
      received = 0;
    }
    if (truncated) {
      *error = {EndReason::kFdsLost,
                "descriptors were lost in transit (descriptor limit reached?)"};
      return ReadResult::kMalformed;
    }
    if (received == 0) {
      // A close is clean only between frames: neither leftover bytes nor a frame waiting for
      // descriptor batches may remain.
      if (end_ != begin_ || awaitingBatches_) {
        *error = {EndReason::kClosedMidFrame, "connection closed in the middle of a frame"};
        return ReadResult::kMalformed;
      }
      *error = {EndReason::kPeerClosed, "connection closed by the peer"};
      return ReadResult::kClosed;
    }
    // A stream receive goes on across queued messages until it has filled the buffer, the queue
    // is empty, or it has taken a message with descriptors; so a short one without descriptors
    // has emptied the socket.
    *drained = static_cast<size_t>(received) < room && fds.empty();
    // Taken before end_ moves: with streamOffset_ 1000 and end_ 200, a receive of 50 bytes covers
    // stream positions 1200 to 1250.
    const uint64_t readBegin = streamOffset_ + end_;
    end_ += static_cast<size_t>(received);
    if (!fds.empty() && !attachFds(readBegin, streamOffset_ + end_, std::move(fds), error)) {
      return ReadResult::kMalformed;
    }
    // A blocking reader may wait long for the rest of a frame: the deadline counts meanwhile.
    if (blocking) incompleteShare_.noteIncomplete(true, framesDone_);
    if (!blocking && frames->size() == before) {
      // One read per wake-up for a non-blocking reader; report what is complete.
      if (!extractFrames(frames, error)) return ReadResult::kMalformed;
      // kWouldBlock here can mean just that no frame is complete yet; *drained tells whether the
      // socket may hold more.
      return frames->size() > before ? ReadResult::kFrames : ReadResult::kWouldBlock;
    }
  }
}

}  // namespace binder_host::internal
