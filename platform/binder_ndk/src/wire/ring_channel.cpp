// Shared-memory rings beside a connection's socket; the protocol is described in ring_channel.h.
#include "wire/ring_channel.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/end_reason.h"

namespace binder_host::internal {

namespace {

inline uint32_t loadAcquire(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline uint32_t loadRelaxed(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
inline void storeRelease(uint32_t* word, uint32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

#if defined(__SANITIZE_THREAD__)
#define BINDER_HOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BINDER_HOST_TSAN 1
#endif
#endif

#if defined(BINDER_HOST_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

// The two ends of a session within one process map the same memory at two addresses, so the
// thread sanitizer cannot see that a reader's acquire of a tail pairs with the writer's release
// of it (and then reports what the reader's thread does after a reply as racing with what the
// serving thread did before it). Each memory gets one key per process, found by its inode and
// shared by the channels that use it, and both ends tell the sanitizer at those two points. A key
// goes with the last channel of its memory (sanitizer builds only).
std::shared_ptr<uint8_t[]> ringSyncKeys(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  static auto* mutex = new std::mutex;
  static auto* keys = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<uint8_t[]>>;
  std::lock_guard<std::mutex> lock(*mutex);
  for (auto entry = keys->begin(); entry != keys->end();) {
    entry = entry->second.expired() ? keys->erase(entry) : std::next(entry);
  }
  std::weak_ptr<uint8_t[]>& known = (*keys)[{status.st_dev, status.st_ino}];
  std::shared_ptr<uint8_t[]> key = known.lock();
  if (key == nullptr) {
    key.reset(new uint8_t[2]());
    known = key;
  }
  return key;
}
void ringSyncRelease(uint8_t* keys, int ring) {
  if (keys != nullptr) __tsan_release(keys + ring);
}
void ringSyncAcquire(uint8_t* keys, int ring) {
  if (keys != nullptr) __tsan_acquire(keys + ring);
}
#else
std::shared_ptr<uint8_t[]> ringSyncKeys(int) { return nullptr; }
void ringSyncRelease(uint8_t*, int) {}
void ringSyncAcquire(uint8_t*, int) {}
#endif

}  // namespace

RingChannel::RingChannel(int fd) : socket_(fd) {}

RingChannel::~RingChannel() {
  // Unmapped only here: a thread polling the ring without the reader role holds the session (and
  // so this channel) alive, but may still be probing after close().
  if (uint8_t* map = map_.load(std::memory_order_acquire); map != nullptr) {
    ::munmap(map, mapLength_);
  }
}

void RingChannel::close() { socket_.close(); }

OutgoingFrame RingChannel::offerFrame() {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRing;
  frame.header.code = kRingOffer;
  return frame;
}

OutgoingFrame RingChannel::answerFrame() {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRing;
  frame.header.code = kRingAnswer;
  return frame;
}

bool RingChannel::answerDue() {
  if (!answerDue_) return false;
  answerDue_ = false;
  return true;
}

// ---- Writing ----------------------------------------------------------------------------------

void RingChannel::copyIn(uint32_t position, const void* from, size_t length) {
  uint8_t* ring = data(outRing_);
  const size_t offset = position & (size_ - 1);
  const size_t first = std::min(length, size_ - offset);
  std::memcpy(ring + offset, from, first);
  if (length > first) std::memcpy(ring, static_cast<const uint8_t*>(from) + first, length - first);
}

bool RingChannel::writeRecord(const OutgoingFrame& frame, bool* broken) {
  RingControl* shared = control(outRing_);
  // The peer's head, once, clamped: it can be no further behind than a whole ring.
  const uint32_t head = loadAcquire(&shared->head);
  const uint32_t used = tail_ - head;
  if (used > size_ || used % 16 != 0) {
    *broken = true;
    return false;
  }
  const size_t length = frameLength(frame.header);
  const size_t record = kRingRecordHeader + roundUp16(length);
  if (record > size_ - used) return false;
  const RingRecordHeader header = {static_cast<uint32_t>(length), sendSeq_, {0, 0}};
  uint32_t at = tail_;
  copyIn(at, &header, sizeof(header));
  at += sizeof(header);
  copyIn(at, &frame.header, kFrameHeaderSize);
  at += kFrameHeaderSize;
  if (frame.header.dataSize > 0) copyIn(at, frame.data, frame.header.dataSize);
  at += frame.header.dataSize;
  if (frame.header.objectCount > 0) {
    copyIn(at, frame.objects, size_t{frame.header.objectCount} * kWireObjectSize);
  }
  tail_ += static_cast<uint32_t>(record);
  // Sequentially consistent, as the reader's store of `sleeping` and its look at the tail: one of
  // the two sides sees the other's store (see ring_channel.h).
  ringSyncRelease(syncKeys_.get(), outRing_);
  __atomic_store_n(&shared->tail, tail_, __ATOMIC_SEQ_CST);
  return true;
}

SendResult RingChannel::sendWake(EndNote* error) {
  OutgoingFrame wake;
  wake.header.type = FrameType::kRing;
  wake.header.code = kRingWake;
  return socket_.send(wake, false, error);
}

SendResult RingChannel::sendOffer(const OutgoingFrame& frame, EndNote* error) {
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (map_.load(std::memory_order_acquire) != nullptr) return SendResult::kSent;
  // Making the memory can fail (no memfd, no memory): then there is no offer, only the socket.
  UniqueFd memory;
  RingMapping mapping;
  if (!makeRingMemory(ringSizeWanted(), &memory, &mapping)) return SendResult::kSent;
  EndNote unused;
  if (!memoryUse_.take(memory.get(), true, socket_.fd(), &unused)) {
    ::munmap(mapping.map, mapping.length);
    return SendResult::kSent;
  }
  // Ready before the offer goes: the answer may be read before send() returns.
  size_ = mapping.size;
  mapLength_ = mapping.length;
  offerer_ = true;
  outRing_ = 0;
  syncKeys_ = ringSyncKeys(memory.get());
  counting_ = true;
  sendSeq_ = 0;
  tail_ = 0;
  map_.store(mapping.map, std::memory_order_release);
  OutgoingFrame offer = frame;
  offer.header.fdCount = 1;
  offer.header.arg = mapping.size;
  const int fd = memory.get();
  offer.fds = &fd;
  const SendResult result = socket_.send(offer, false, error);
  if (result == SendResult::kNoRoom) {
    // Never offered (no descriptor to keep it queued): no ring, and the memory stays mapped
    // unused until the channel goes.
    counting_ = false;
    return SendResult::kSent;
  }
  return result;
}

SendResult RingChannel::send(const OutgoingFrame& frame, bool bounded, EndNote* error) {
  if (frame.header.type == FrameType::kRing) {
    if (frame.header.code == kRingOffer) return sendOffer(frame, error);
    if (frame.header.code != kRingAnswer) return SendResult::kSent;
    const SendResult result = socket_.send(frame, false, error);
    if (result == SendResult::kSent || result == SendResult::kQueued) {
      counting_ = true;
      sendSeq_ = 0;
      tail_ = 0;
      outgoingOn_.store(true, std::memory_order_release);
    }
    return result;
  }
  if (outgoingOn_.load(std::memory_order_relaxed) && frame.header.fdCount == 0) {
    bool broken = false;
    if (writeRecord(frame, &broken)) {
      ++sendSeq_;
      // The reader may have said it sleeps: after the tail is out, look (see ring_channel.h).
      uint32_t* sleeping = &control(outRing_)->sleeping;
      if (__atomic_load_n(sleeping, __ATOMIC_SEQ_CST) != 0 &&
          __atomic_exchange_n(sleeping, 0, __ATOMIC_ACQ_REL) != 0) {
        const SendResult woken = sendWake(error);
        if (woken == SendResult::kError) return woken;
      }
      return SendResult::kSent;
    }
    if (broken) {
      *error = {EndReason::kRingHeadOutOfRange, "the peer moved the head of its ring out of range"};
      return SendResult::kError;
    }
  }
  const SendResult result = socket_.send(frame, bounded, error);
  if (counting_ && (result == SendResult::kSent || result == SendResult::kQueued)) {
    ++sendSeq_;
    ++socketSent_;
    storeRelease(&control(outRing_)->socketSent, socketSent_);
  }
  return result;
}

// ---- Taking the channel's own frames ----------------------------------------------------------

bool RingChannel::acceptOffer(Frame& offer, EndNote* error) {
  const int fd = offer.fds[0].get();
  const uint64_t size = offer.header.arg;
  if (!checkRingOffer(fd, size, error)) return false;
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (map_.load(std::memory_order_acquire) != nullptr) {
    // Both sides offered at once: neither answers, both keep the socket.
    return true;
  }
  if (!memoryUse_.take(fd, false, socket_.fd(), error)) return false;
  RingMapping mapping;
  // No room to map it (or memory that cannot be written): decline by saying nothing. (The memory
  // stays counted as taken by this channel: it is not offered here again.)
  if (!mapRingMemory(fd, static_cast<size_t>(size), &mapping)) return true;
  size_ = mapping.size;
  mapLength_ = mapping.length;
  offerer_ = false;
  outRing_ = 1;
  syncKeys_ = ringSyncKeys(fd);
  map_.store(mapping.map, std::memory_order_release);
  incomingData_ = data(0);
  head_ = 0;
  incoming_.store(control(0), std::memory_order_release);
  answerDue_ = true;
  return true;
}

bool RingChannel::takeRingFrame(Frame& frame, EndNote* error) {
  switch (frame.header.code) {
    case kRingOffer:
      if (incoming_.load(std::memory_order_relaxed) != nullptr) {
        *error = {EndReason::kRingOfferedTwice, "ring offered twice"};
        return false;
      }
      if (!ringWanted()) return true;  // declined: the descriptor closes with the frame
      return acceptOffer(frame, error);
    case kRingAnswer: {
      uint8_t* map = map_.load(std::memory_order_acquire);
      if (map == nullptr || !offerer_ || incoming_.load(std::memory_order_relaxed) != nullptr) {
        *error = {EndReason::kRingAnswerUnasked, "ring answer to no offer"};
        return false;
      }
      incomingData_ = data(1);
      head_ = 0;
      incoming_.store(control(1), std::memory_order_release);
      outgoingOn_.store(true, std::memory_order_release);
      return true;
    }
    case kRingWake:
      if (incoming_.load(std::memory_order_relaxed) == nullptr) {
        *error = {EndReason::kRingWakeWithoutRing, "ring wake-up without a ring"};
        return false;
      }
      return true;
  }
  return true;
}

bool RingChannel::takeSocketFrames(std::vector<Frame>* socketFrames, std::vector<Frame>* out,
                                   EndNote* error) {
  for (Frame& frame : *socketFrames) {
    if (frame.header.type == FrameType::kRing) {
      if (!takeRingFrame(frame, error)) return false;
    } else if (incoming_.load(std::memory_order_relaxed) == nullptr) {
      out->push_back(std::move(frame));
    } else if (!order_.hold(std::move(frame), error)) {
      return false;  // numbered: it waits for the ring records written before it
    }
  }
  socketFrames->clear();
  return true;
}

// ---- Reading the ring -------------------------------------------------------------------------

void RingChannel::copyOut(uint32_t position, uint8_t* to, size_t length) const {
  const size_t offset = position & (size_ - 1);
  const size_t first = std::min(length, size_ - offset);
  std::memcpy(to, incomingData_ + offset, first);
  if (length > first) std::memcpy(to + first, incomingData_, length - first);
}

bool RingChannel::parseRecord(uint32_t position, uint32_t length, Frame* frame, EndNote* error) {
  // Everything is copied out before it is looked at; the peer may be changing the ring now.
  FrameHeader header;
  copyOut(position, reinterpret_cast<uint8_t*>(&header), kFrameHeaderSize);
  if (!FrameChannel::checkHeader(header, error)) return false;
  if (frameLength(header) != length) {
    *error = {EndReason::kRingRecordMismatch, "ring record length does not match its frame"};
    return false;
  }
  switch (header.type) {
    case FrameType::kTransaction:
    case FrameType::kReply:
    case FrameType::kRelease:
    case FrameType::kOnewayDone:
      break;
    default:
      *error = {
          EndReason::kRingRecordType,
          "frame type " + std::to_string(static_cast<unsigned>(header.type)) + " in a ring record"};
      return false;
  }
  if (header.fdCount != 0) {
    *error = {EndReason::kRingRecordFds, "descriptors announced in a ring record"};
    return false;
  }
  frame->header = header;
  frame->data.resize(header.dataSize);
  if (header.dataSize > 0) {
    copyOut(position + static_cast<uint32_t>(kFrameHeaderSize), frame->data.data(),
            header.dataSize);
  }
  frame->objects.resize(header.objectCount);
  if (header.objectCount > 0) {
    copyOut(position + static_cast<uint32_t>(kFrameHeaderSize + header.dataSize),
            reinterpret_cast<uint8_t*>(frame->objects.data()),
            size_t{header.objectCount} * kWireObjectSize);
  }
  for (const WireObject& object : frame->objects) {
    if (object.kind != WireKind::kWireSenderBinder &&
        object.kind != WireKind::kWireReceiverBinder) {
      *error = {EndReason::kRingRecordObjectKind,
                "object kind " + std::to_string(static_cast<uint32_t>(object.kind)) +
                    " in a ring record"};
      return false;
    }
  }
  return true;
}

bool RingChannel::readRecord(uint32_t available, std::vector<Frame>* out, bool* wait,
                             EndNote* error) {
  RingRecordHeader record;
  copyOut(head_, reinterpret_cast<uint8_t*>(&record), sizeof(record));
  const uint32_t length = record.length;
  if (record.reserved[0] != 0 || record.reserved[1] != 0) {
    *error = {EndReason::kRingRecordReserved, "ring record with reserved fields set"};
    return false;
  }
  if (length < kFrameHeaderSize || length > size_ - kRingRecordHeader ||
      kRingRecordHeader + roundUp16(length) > available) {
    *error = {EndReason::kRingRecordLength,
              "ring record length " + std::to_string(length) + " out of range"};
    return false;
  }
  switch (order_.turnOf(record.seq, out)) {
    case FrameOrder::Turn::kOutOfSequence:
      *error = {EndReason::kRingRecordOutOfSequence, "ring record out of sequence"};
      return false;
    case FrameOrder::Turn::kWait:
      *wait = true;  // socket frames come before it and have not all arrived
      return true;
    case FrameOrder::Turn::kNow:
      break;
  }
  out->emplace_back();
  if (!parseRecord(head_ + static_cast<uint32_t>(kRingRecordHeader), length, &out->back(), error)) {
    out->pop_back();
    return false;
  }
  head_ += static_cast<uint32_t>(kRingRecordHeader + roundUp16(length));
  order_.recordDelivered();
  return true;
}

bool RingChannel::drainRing(std::vector<Frame>* out, EndNote* error) {
  RingControl* shared = incoming_.load(std::memory_order_relaxed);
  if (shared == nullptr) return true;
  // The tail, once per pass; everything up to it was written before it was published.
  const uint32_t tail = loadAcquire(&shared->tail);
  ringSyncAcquire(syncKeys_.get(), 1 - outRing_);
  seenTail_.store(tail, std::memory_order_relaxed);
  waitingForSocket_ = false;
  const uint32_t headBefore = head_;
  while (!waitingForSocket_) {
    const uint32_t available = tail - head_;
    if (available == 0) break;
    if (available > size_ || available % 16 != 0) {
      *error = {EndReason::kRingTailOutOfRange,
                "ring tail out of range (" + std::to_string(available) + " bytes claimed)"};
      return false;
    }
    if (!readRecord(available, out, &waitingForSocket_, error)) return false;
  }
  if (head_ != headBefore) storeRelease(&shared->head, head_);
  // Every record written before the held frames has been read: their turn.
  if (!waitingForSocket_ && head_ == tail) order_.deliverHeld(out);
  return true;
}

// ---- read() -----------------------------------------------------------------------------------

bool RingChannel::readSocketAlone(bool blocking, std::vector<Frame>* frames, size_t before,
                                  EndNote* error, bool* drained, ReadResult* result) {
  socketEvent_.store(false, std::memory_order_relaxed);  // this read looks anyway
  socketScratch_.clear();
  bool socketDrained = false;
  const ReadResult read =
      socket_.read(blocking && !answerDue_, &socketScratch_, error, &socketDrained);
  if (read == ReadResult::kFrames) {
    if (!takeSocketFrames(&socketScratch_, frames, error)) {
      *result = ReadResult::kMalformed;
      return false;
    }
  } else if (read != ReadResult::kWouldBlock) {
    *result = read;
    return false;
  }
  if (incoming_.load(std::memory_order_relaxed) == nullptr) {
    if (frames->size() > before) {
      *drained = socketDrained;
      *result = ReadResult::kFrames;
      return false;
    }
    if (read == ReadResult::kWouldBlock || answerDue_) {
      *drained = socketDrained && !answerDue_;
      *result = ReadResult::kWouldBlock;
      return false;
    }
    return true;  // a blocking read that found only the channel's own frames
  }
  // The ring came on with this read; the socket may hold more behind it.
  if (!socketDrained) socketEvent_.store(true, std::memory_order_relaxed);
  return true;
}

bool RingChannel::noteSocketResult(ReadResult read, std::vector<Frame>* frames, EndNote* error,
                                   ReadResult* result) {
  if (read == ReadResult::kFrames) {
    if (takeSocketFrames(&socketScratch_, frames, error)) return true;
    *result = ReadResult::kMalformed;
    return false;
  }
  if (read == ReadResult::kClosed) {
    socketClosed_ = true;
    closedSeen_.store(true, std::memory_order_release);
    closedReason_ = *error;
    return true;
  }
  if (read == ReadResult::kWouldBlock) return true;
  *result = read;
  return false;
}

bool RingChannel::readSocketBeside(bool blocking, std::vector<Frame>* frames, EndNote* error,
                                   bool* socketDrained, ReadResult* result) {
  socketScratch_.clear();
  const ReadResult read = socket_.read(blocking, &socketScratch_, error, socketDrained);
  // Bytes left behind are read next time, whatever the hint says by then.
  if (!*socketDrained) socketEvent_.store(true, std::memory_order_relaxed);
  return noteSocketResult(read, frames, error, result);
}

bool RingChannel::finishEmptyPass(bool blocking, bool socketDrained, EndNote* error, bool* drained,
                                  ReadResult* result) {
  if (socketClosed_) {
    // What the ring held before the end has been delivered.
    if (waitingForSocket_ || !order_.empty()) {
      *error = {EndReason::kClosedBeforeRingFrames,
                "connection closed before the frames a ring record follows"};
      *result = ReadResult::kMalformed;
      return true;
    }
    *error = closedReason_;
    *result = ReadResult::kClosed;
    return true;
  }
  if (!blocking || answerDue_) {
    *drained = socketDrained && !answerDue_;
    *result = ReadResult::kWouldBlock;
    return true;
  }
  return false;
}

ReadResult RingChannel::read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                             bool* drained) {
  bool ignored = false;
  if (drained == nullptr) drained = &ignored;
  *drained = false;
  const size_t before = frames->size();
  ReadResult result = ReadResult::kWouldBlock;
  awake();
  for (;;) {
    if (incoming_.load(std::memory_order_relaxed) == nullptr) {
      if (!readSocketAlone(blocking, frames, before, error, drained, &result)) return result;
      if (incoming_.load(std::memory_order_relaxed) == nullptr) continue;
    }
    RingControl* shared = incoming_.load(std::memory_order_relaxed);
    const uint32_t hint = loadRelaxed(&shared->socketSent);
    bool socketDrained = true;
    const bool event = socketEvent_.exchange(false, std::memory_order_acq_rel);
    if (!socketClosed_ &&
        (event || hint != order_.socketReceived() || (waitingForSocket_ && order_.empty()))) {
      if (!readSocketBeside(false, frames, error, &socketDrained, &result)) return result;
    }
    seenSocket_.store(hint, std::memory_order_relaxed);
    if (!drainRing(frames, error)) return ReadResult::kMalformed;
    if (frames->size() > before) {
      // After the end was read no event will come: the next read must be made regardless.
      *drained = socketDrained && !socketClosed_;
      return ReadResult::kFrames;
    }
    if (finishEmptyPass(blocking, socketDrained, error, drained, &result)) return result;
    // Say we sleep, then look once more before blocking (see ring_channel.h).
    __atomic_store_n(&shared->sleeping, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&shared->tail, __ATOMIC_SEQ_CST) !=
        seenTail_.load(std::memory_order_relaxed)) {
      __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
      continue;
    }
    const bool ok = readSocketBeside(true, frames, error, &socketDrained, &result);
    __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
    if (!ok) return result;
  }
}

// ---- Probes and the wake-up handshake ---------------------------------------------------------

bool RingChannel::hasNews() const {
  const RingControl* shared = incoming_.load(std::memory_order_acquire);
  if (shared == nullptr) return false;
  if (closedSeen_.load(std::memory_order_acquire)) return true;  // the end, still to be reported
  // Epoll saw the socket readable while this reader held the role (noteSocketReadable).
  if (socketEvent_.load(std::memory_order_acquire)) return true;
  return loadAcquire(&shared->tail) != seenTail_.load(std::memory_order_relaxed) ||
         loadRelaxed(&shared->socketSent) != seenSocket_.load(std::memory_order_relaxed);
}

bool RingChannel::pollReadable(BusyPoll::Kind kind) {
  if (incoming_.load(std::memory_order_acquire) == nullptr) {
    return BusyPoll::pollReadable(fd(), kind);
  }
  return BusyPoll::pollUntil(kind, [this] { return hasNews(); });
}

bool RingChannel::prepareToSleep() {
  RingControl* shared = incoming_.load(std::memory_order_acquire);
  if (shared == nullptr) return true;
  if (closedSeen_.load(std::memory_order_acquire)) return false;  // the end waits to be reported
  __atomic_store_n(&shared->sleeping, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&shared->tail, __ATOMIC_SEQ_CST) !=
      seenTail_.load(std::memory_order_relaxed)) {
    __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
    return false;
  }
  return true;
}

void RingChannel::awake() {
  RingControl* shared = incoming_.load(std::memory_order_acquire);
  if (shared != nullptr && loadRelaxed(&shared->sleeping) != 0) {
    __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
  }
}

}  // namespace binder_host::internal
