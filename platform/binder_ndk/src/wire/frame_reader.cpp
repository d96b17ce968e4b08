// Frames over a Unix-domain stream socket; the layout is described in frame.h.
#include "frame_format.h"

#include "base/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames are copied as host structs and the wire is little-endian");

namespace binder_host::internal {
namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
// Queued messages without descriptors are joined up to this size.
constexpr size_t kCoalescedMessage = 64 * 1024;
// Room for the descriptors of one message.
constexpr size_t kControlSize = CMSG_SPACE(kMaxFdsPerMessage * sizeof(int));

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Messages of a frame: 0 is the frame itself with its first batch of descriptors, 1.. are the
// kFdBatch frames carrying the rest.
size_t messageCount(const FrameHeader& header) {
  if (header.fdCount <= kMaxFdsPerMessage) return 1;
  return 1 + (header.fdCount - kMaxFdsPerMessage + kMaxFdsPerMessage - 1) / kMaxFdsPerMessage;
}

// The bytes and descriptors of message `index` of a frame. Points into `frame` and into itself
// (the batch header), so it is used where it was made.
struct MessageView {
  MessageView(const MessageView&) = delete;
  MessageView& operator=(const MessageView&) = delete;
  MessageView(const OutgoingFrame& frame, size_t index) {
    const FrameHeader& header = frame.header;
    if (index == 0) {
      iov[count++] = {const_cast<FrameHeader*>(&header), kFrameHeaderSize};
      if (header.dataSize > 0) iov[count++] = {const_cast<uint8_t*>(frame.data), header.dataSize};
      if (header.objectCount > 0) {
        iov[count++] = {const_cast<WireObject*>(frame.objects),
                        size_t{header.objectCount} * kWireObjectSize};
      }
      length = frameLength(header);
      fds = frame.fds;
      fdCount = std::min<size_t>(header.fdCount, kMaxFdsPerMessage);
    } else {
      const size_t first = index * kMaxFdsPerMessage;
      fdCount = std::min<size_t>(header.fdCount - first, kMaxFdsPerMessage);
      batchHeader.type = FrameType::kFdBatch;
      batchHeader.fdCount = static_cast<uint32_t>(fdCount);
      iov[count++] = {&batchHeader, kFrameHeaderSize};
      length = kFrameHeaderSize;
      fds = frame.fds + first;
    }
  }
  // Drops the first `bytes` bytes (and with them the descriptors, which go with the first byte).
  void skip(size_t bytes) {
    if (bytes == 0) return;
    fdCount = 0;
    length -= bytes;
    size_t first = 0;
    while (bytes > 0 && bytes >= iov[first].iov_len) bytes -= iov[first++].iov_len;
    if (bytes > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + bytes;
      iov[first].iov_len -= bytes;
    }
    for (size_t i = first; i < count; ++i) iov[i - first] = iov[i];
    count -= first;
  }

  FrameHeader batchHeader;
  iovec iov[3];
  size_t count = 0;
  size_t length = 0;
  const int* fds = nullptr;
  size_t fdCount = 0;
};

// One non-blocking sendmsg; the descriptors (may be none) go with the first byte. The bytes the
// socket took (0 when it is full), or -1 with errno set.
ssize_t sendOnce(int fd, iovec* iov, size_t iovCount, const int* fds, size_t fdCount) {
  alignas(cmsghdr) char control[kControlSize];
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

// What the read buffers of all channels hold for incomplete frames, and the descriptors received
// for them.
std::atomic<size_t> gIncompleteBytes{0};
std::atomic<size_t> gPendingFds{0};
// Numbers the beginnings of incomplete frames in the order they happen.
std::atomic<uint64_t> gIncompleteOrder{0};

// The channels that hold memory for an incomplete frame, with when it began and how much they
// hold, and what those already shut down to make room still hold (until they are closed).
struct Arriving {
  struct Entry {
    uint64_t order;  // when its frame began, in the order of all frames' beginnings
    size_t bytes;
    bool evicted;
  };
  std::mutex mutex;
  std::unordered_map<FrameChannel*, Entry> channels;
  size_t evictedBytes = 0;
};
Arriving& arriving() {
  static Arriving* state = new Arriving();
  return *state;
}

}  // namespace

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

FrameChannel::FrameChannel(int fd) : fd_(fd) {}

FrameChannel::~FrameChannel() { unaccount(); }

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
      *error = {EndReason::kWriteFailed, errnoText("sendmsg", errno)};
      return SendResult::kError;
    }
    if (static_cast<size_t>(sent) < view.length) {
      return queueRest(frame, index, static_cast<size_t>(sent), error);
    }
  }
  return SendResult::kSent;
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
      std::vector<uint8_t>& bytes = queue_.back().bytes;
      if (bytes.capacity() < kCoalescedMessage) bytes.reserve(kCoalescedMessage);
      for (size_t i = 0; i < view.count; ++i) {
        const auto* from = static_cast<const uint8_t*>(view.iov[i].iov_base);
        bytes.insert(bytes.end(), from, from + view.iov[i].iov_len);
      }
      queuedBytes_ += view.length;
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
                errnoText("cannot keep the descriptors of a frame partly written", cause)};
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
      *error = {EndReason::kWriteFailed, errnoText("sendmsg", errno)};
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

void FrameChannel::close() {
  queue_.clear();
  queuedBytes_ = 0;
  queuedFds_ = 0;
  pendingFds_.clear();
  incomplete_ = Frame();
  awaitingBatches_ = false;
  buffer_.reset();
  bufferSize_ = begin_ = end_ = 0;
  unaccount();
  fd_.reset();
}

bool FrameChannel::growBuffer(size_t size, EndNote* error) {
  if (size > kInitialBuffer) {
    // Only a frame larger than the first buffer makes it grow: that memory is for one frame
    // still arriving.
    const size_t bound = transportLimits().maxIncompleteFrameBytes;
    const size_t total = gIncompleteBytes.load(std::memory_order_relaxed);
    const size_t others = total - std::min(total, countedBytes_);
    if (others + size > bound && !makeRoom(others + size - bound)) {
      *error = {EndReason::kIncompleteFrameBytes, "frames still arriving would hold more than " +
                                                      std::to_string(bound) +
                                                      " bytes in this process"};
      return false;
    }
  }
  std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
  if (end_ > begin_) std::memcpy(grown.get(), buffer_.get() + begin_, end_ - begin_);
  streamOffset_ += begin_;
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(grown);
  bufferSize_ = size;
  return true;
}

namespace {
// Moves `counted` (a channel's share of `total`) to `now`; the new total.
size_t recount(std::atomic<size_t>* total, size_t* counted, size_t now) {
  size_t after;
  if (now >= *counted) {
    after = total->fetch_add(now - *counted, std::memory_order_relaxed) + (now - *counted);
  } else {
    after = total->fetch_sub(*counted - now, std::memory_order_relaxed) - (*counted - now);
  }
  *counted = now;
  return after;
}
}  // namespace

bool FrameChannel::account(EndNote* error) {
  const bool incomplete = end_ > begin_ || awaitingBatches_;
  size_t bytes = 0;
  size_t fds = incomplete_.fds.size();
  for (const FdBatch& batch : pendingFds_) fds += batch.fds.size();
  if (incomplete) {
    bytes = (end_ > begin_ ? bufferSize_ : 0) + incomplete_.data.size() +
            incomplete_.objects.size() * kWireObjectSize;
  }
  noteIncomplete(incomplete);
  const bool grewBytes = bytes > countedBytes_;
  const bool grewFds = fds > countedFds_;
  const size_t totalBytes = recount(&gIncompleteBytes, &countedBytes_, bytes);
  const size_t totalFds = recount(&gPendingFds, &countedFds_, fds);
  publish();
  const TransportLimits& limits = transportLimits();
  if (grewBytes && totalBytes > limits.maxIncompleteFrameBytes &&
      !makeRoom(totalBytes - limits.maxIncompleteFrameBytes)) {
    *error = {EndReason::kIncompleteFrameBytes, "frames still arriving would hold more than " +
                                                    std::to_string(limits.maxIncompleteFrameBytes) +
                                                    " bytes in this process"};
    return false;
  }
  if (grewFds && totalFds > limits.maxPendingFds) {
    *error = {EndReason::kIncompleteFrameFds, "frames still arriving would hold more than " +
                                                  std::to_string(limits.maxPendingFds) +
                                                  " descriptors in this process"};
    return false;
  }
  return true;
}

void FrameChannel::noteIncomplete(bool incomplete) {
  if (!incomplete) {
    incompleteSince_.store(0, std::memory_order_relaxed);
  } else if (incompleteSince_.load(std::memory_order_relaxed) == 0 ||
             incompleteFramesDone_ != framesDone_) {
    incompleteSince_.store(monotonicMs(), std::memory_order_relaxed);
    incompleteOrder_ = gIncompleteOrder.fetch_add(1, std::memory_order_relaxed) + 1;
    incompleteFramesDone_ = framesDone_;
  }
}

void FrameChannel::publish() {
  if (countedBytes_ == 0 && !published_) return;
  Arriving& state = arriving();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.channels.find(this);
  if (countedBytes_ == 0) {
    if (it != state.channels.end()) {
      if (it->second.evicted) state.evictedBytes -= it->second.bytes;
      state.channels.erase(it);
    }
    published_ = false;
    return;
  }
  published_ = true;
  if (it == state.channels.end()) {
    state.channels[this] = {incompleteOrder_, countedBytes_, false};
  } else if (!it->second.evicted) {
    it->second.order = incompleteOrder_;
    it->second.bytes = countedBytes_;
  }
}

bool FrameChannel::makeRoom(size_t excess) {
  // A frame only beginning now is newer than every other.
  const uint64_t mine =
      incompleteSince() != 0 ? incompleteOrder_ : std::numeric_limits<uint64_t>::max();
  Arriving& state = arriving();
  std::lock_guard<std::mutex> lock(state.mutex);
  // What channels already shut down still hold goes as soon as they are closed.
  if (excess <= state.evictedBytes) return true;
  excess -= state.evictedBytes;
  std::vector<std::pair<uint64_t, FrameChannel*>> older;
  for (const auto& [channel, entry] : state.channels) {
    if (channel != this && !entry.evicted && entry.order < mine) {
      older.emplace_back(entry.order, channel);
    }
  }
  std::sort(older.begin(), older.end());
  size_t freed = 0;
  size_t victims = 0;
  for (; victims < older.size() && freed < excess; ++victims) {
    freed += state.channels[older[victims].second].bytes;
  }
  if (freed < excess) return false;
  for (size_t i = 0; i < victims; ++i) {
    FrameChannel* victim = older[i].second;
    Arriving::Entry& entry = state.channels[victim];
    entry.evicted = true;
    state.evictedBytes += entry.bytes;
    // Its socket stays open while it is listed here (close unlists it first).
    victim->evicted_.store(true, std::memory_order_release);
    ::shutdown(victim->fd_.get(), SHUT_RDWR);
  }
  return true;
}

void FrameChannel::unaccount() {
  if (published_ || evicted_.load(std::memory_order_relaxed)) {
    Arriving& state = arriving();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.channels.find(this);
    if (it != state.channels.end()) {
      if (it->second.evicted) state.evictedBytes -= it->second.bytes;
      state.channels.erase(it);
    }
    published_ = false;
  }
  gIncompleteBytes.fetch_sub(countedBytes_, std::memory_order_relaxed);
  gPendingFds.fetch_sub(countedFds_, std::memory_order_relaxed);
  countedBytes_ = 0;
  countedFds_ = 0;
  incompleteSince_.store(0, std::memory_order_relaxed);
}

bool FrameChannel::checkHeader(const FrameHeader& header, EndNote* error) {
  if (header.magic != kFrameMagic) {
    *error = {EndReason::kBadMagic, "not a frame (bad magic)"};
    return false;
  }
  if (header.reserved0 != 0 || header.reserved1 != 0) {
    *error = {EndReason::kReservedFields, "reserved header fields are not zero"};
    return false;
  }
  if (header.dataSize > kMaxFrameData || header.dataSize % 4 != 0) {
    *error = {header.dataSize > kMaxFrameData ? EndReason::kFrameTooLarge : EndReason::kBadDataSize,
              "bad data size " + std::to_string(header.dataSize)};
    return false;
  }
  if (header.fdCount > kMaxFrameFds) {
    *error = {EndReason::kTooManyFds,
              "too many descriptors announced (" + std::to_string(header.fdCount) + ")"};
    return false;
  }
  switch (header.type) {
    case FrameType::kTransaction:
    case FrameType::kReply:
      if (header.objectCount > header.dataSize / 8 || header.fdCount > header.objectCount) {
        *error = {EndReason::kObjectTableTooLarge, "object table does not fit the data"};
        return false;
      }
      return true;
    case FrameType::kRelease:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount != 0 ||
          header.arg == 0) {
        *error = {EndReason::kMalformedRelease, "malformed release"};
        return false;
      }
      return true;
    case FrameType::kOnewayDone:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount != 0 ||
          header.arg == 0) {
        *error = {EndReason::kMalformedOnewayReport, "malformed one-way report"};
        return false;
      }
      return true;
    case FrameType::kFdBatch:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount == 0) {
        *error = {EndReason::kMalformedFdBatch, "malformed descriptor batch"};
        return false;
      }
      return true;
    case FrameType::kLane:
      if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount != 1 ||
          header.code != 0 || header.flags != 0 || header.target != 0 || header.arg != 0 ||
          header.senderThread != 0 || header.targetThread != 0) {
        *error = {EndReason::kMalformedLaneOffer, "malformed connection offer"};
        return false;
      }
      return true;
    case FrameType::kRing:
      // Offer (the memfd; arg: the size of each ring), answer, wake.
      if (header.dataSize != 0 || header.objectCount != 0 || header.code < 1 || header.code > 3 ||
          header.fdCount != (header.code == 1 ? 1u : 0u) || header.flags != 0 ||
          header.target != 0 || (header.code != 1 && header.arg != 0) || header.senderThread != 0 ||
          header.targetThread != 0) {
        *error = {EndReason::kMalformedRingMessage, "malformed ring message"};
        return false;
      }
      return true;
  }
  *error = {EndReason::kUnknownFrameType,
            "unknown frame type " + std::to_string(static_cast<unsigned>(header.type))};
  return false;
}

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
    index += frameLength(header);
    position += frameLength(header);
  }
  if (!found) {
    *error = {EndReason::kFdsInsideFrame, "descriptors attached inside a frame"};
    return false;
  }
  if (!pendingFds_.empty() && pendingFds_.back().frameStart >= owner) {
    *error = {EndReason::kFdBatchTwice, "two descriptor batches for one frame"};
    return false;
  }
  pendingFds_.push_back({owner, std::move(fds)});
  return true;
}

bool FrameChannel::extractFrames(std::vector<Frame>* frames, EndNote* error) {
  while (end_ - begin_ >= kFrameHeaderSize) {
    FrameHeader header;
    std::memcpy(&header, buffer_.get() + begin_, kFrameHeaderSize);
    if (!checkHeader(header, error)) return false;
    const size_t length = frameLength(header);
    if (end_ - begin_ < length) break;
    const uint64_t start = streamOffset_ + begin_;
    std::vector<UniqueFd> fds;
    if (!pendingFds_.empty() && pendingFds_.front().frameStart == start) {
      fds = std::move(pendingFds_.front().fds);
      pendingFds_.pop_front();
    }
    const uint8_t* bytes = buffer_.get() + begin_ + kFrameHeaderSize;
    begin_ += length;

    if (header.type == FrameType::kFdBatch) {
      if (!awaitingBatches_) {
        *error = {EndReason::kFdBatchWithoutFrame, "descriptor batch without a frame"};
        return false;
      }
      if (fds.size() != header.fdCount ||
          incomplete_.fds.size() + fds.size() > incomplete_.header.fdCount) {
        *error = {EndReason::kFdBatchMismatch, "descriptor batch does not carry what it announces"};
        return false;
      }
      for (UniqueFd& fd : fds) incomplete_.fds.push_back(std::move(fd));
      if (incomplete_.fds.size() == incomplete_.header.fdCount) {
        awaitingBatches_ = false;
        frames->push_back(std::move(incomplete_));
        incomplete_ = Frame();
        ++framesDone_;
      }
      continue;
    }
    if (awaitingBatches_) {
      *error = {EndReason::kFdsShort, "frame carries fewer descriptors than it announces"};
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
    frame.fds = std::move(fds);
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
  if (begin_ == end_) {
    streamOffset_ += begin_;
    begin_ = end_ = 0;
  }
  return true;
}

ReadResult FrameChannel::read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                              bool* drained) {
  if (evicted_.load(std::memory_order_acquire)) {
    *error = {
        EndReason::kEvictedForNewerFrames,
        "made room for newer frames: its frame was among the oldest still arriving when frames "
        "still arriving would hold more than " +
            std::to_string(transportLimits().maxIncompleteFrameBytes) + " bytes in this process"};
    return ReadResult::kMalformed;
  }
  const ReadResult result = readFrames(blocking, frames, error, drained);
  if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock &&
      evicted_.load(std::memory_order_acquire)) {
    *error = {
        EndReason::kEvictedForNewerFrames,
        "made room for newer frames: its frame was among the oldest still arriving when frames "
        "still arriving would hold more than " +
            std::to_string(transportLimits().maxIncompleteFrameBytes) + " bytes in this process"};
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
    if (!account(error)) return ReadResult::kMalformed;
  }
  return result;
}

ReadResult FrameChannel::readFrames(bool blocking, std::vector<Frame>* frames, EndNote* error,
                                    bool* drained) {
  const size_t before = frames->size();
  bool empty = false;
  if (drained == nullptr) drained = &empty;
  *drained = false;
  for (;;) {
    if (!extractFrames(frames, error)) return ReadResult::kMalformed;
    if (frames->size() > before) return ReadResult::kFrames;
    *drained = false;

    // Room for more of the current frame: the buffer grows with the bytes of it received (at
    // most to twice what has arrived), never at once to a size the header only announces.
    size_t wanted = kInitialBuffer;
    if (end_ - begin_ >= kFrameHeaderSize) {
      FrameHeader header;
      std::memcpy(&header, buffer_.get() + begin_, kFrameHeaderSize);
      wanted = std::max(kInitialBuffer, std::min(frameLength(header), 2 * (end_ - begin_)));
    }
    const bool tooSmall = bufferSize_ - begin_ < wanted;
    if (tooSmall && bufferSize_ < wanted) {
      if (!growBuffer(wanted, error)) return ReadResult::kMalformed;
    } else if (begin_ > 0 && (tooSmall || bufferSize_ - end_ < kInitialBuffer / 2)) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      streamOffset_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }

    alignas(cmsghdr) char control[kControlSize];
    iovec iov = {buffer_.get() + end_, bufferSize_ - end_};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received =
        sys::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC | (blocking ? 0 : MSG_DONTWAIT));
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *drained = true;
        return ReadResult::kWouldBlock;
      }
      *error = {EndReason::kReadFailed, errnoText("recvmsg", errno)};
      return ReadResult::kError;
    }
    // Take ownership of every descriptor first, so that none leaks whatever follows.
    std::vector<UniqueFd> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        fds.emplace_back(fd);
      }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      *error = {EndReason::kFdsLost,
                "descriptors were lost in transit (descriptor limit reached?)"};
      return ReadResult::kMalformed;
    }
    if (received == 0) {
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
    *drained = static_cast<size_t>(received) < iov.iov_len && fds.empty();
    const uint64_t readBegin = streamOffset_ + end_;
    end_ += static_cast<size_t>(received);
    if (!fds.empty() && !attachFds(readBegin, streamOffset_ + end_, std::move(fds), error)) {
      return ReadResult::kMalformed;
    }
    // A blocking reader may wait long for the rest of a frame: the deadline counts meanwhile.
    if (blocking) noteIncomplete(true);
    if (!blocking && frames->size() == before) {
      // One read per wake-up for a non-blocking reader; report what is complete.
      if (!extractFrames(frames, error)) return ReadResult::kMalformed;
      return frames->size() > before ? ReadResult::kFrames : ReadResult::kWouldBlock;
    }
  }
}

void FrameChannel::shutdown() {
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace binder_host::internal
