// Shared-memory rings beside a connection's socket; the protocol is described in ring.h.
#include "ring.h"

#include "base/end_reason.h"
#include "base/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace binder_host::internal {

// The control block of one ring: the producer's line, then the consumer's, apart so that the two
// sides do not write one cache line.
struct RingChannel::Control {
  // Positions are free-running byte counts, wrapped only at 2^32 and masked to an offset when
  // bytes are copied. So tail minus head is the bytes in use, and a full ring differs from an
  // empty one.
  uint32_t tail;
  // Counts the numbered frames the producer sent by the socket. The consumer compares it with its
  // own count to tell whether a socket read is worth making.
  uint32_t socketSent;
  uint8_t producerPad[120];
  uint32_t head;
  // Set to 1 by the consumer before it blocks. The producer that swaps it back to 0 owes a wake-up
  // frame on the socket.
  uint32_t sleeping;
  uint8_t consumerPad[120];
};

namespace {

constexpr size_t kControlOffset = 64;

// Ring offsets are taken with a mask, which needs a power of two. 300 * 1024 comes down to 256 *
// 1024, and 0 gives 1.
size_t roundDownToPowerOfTwo(size_t value) {
  size_t result = 1;
  while (result * 2 <= value) result *= 2;
  return result;
}

static_assert(kMinRingSize == 4 * 1024 && kMaxRingSize == 4096 * 1024 &&
                  kDefaultRingSize == 256 * 1024,
              "the BINDER_HOST_RING_KB row of base/settings.cpp has these bounds");

// Zero means that no size is forced and the setting decides.
std::atomic<size_t>& forcedSize() {
  static std::atomic<size_t> value{0};
  return value;
}

// Keeps record boundaries on multiples of 16: 33 becomes 48, 48 stays. Both sides treat a position
// difference that is not such a multiple as corruption.
constexpr size_t roundUp16(size_t value) { return (value + 15) & ~size_t{15}; }

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Pairs with a release store on the other side: whoever sees the new position also sees the bytes
// written, or the space given up, before it.
inline uint32_t loadAcquire(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline uint32_t loadRelaxed(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
inline void storeRelease(uint32_t* word, uint32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

}  // namespace

bool ringWanted() { return setting(Setting::kRing) != 0; }

// A forced size is already clamped and rounded. The setting is in KiB and is rounded here, so 300
// gives a ring of 256 KiB.
size_t ringSizeWanted() {
  const size_t forced = forcedSize().load(std::memory_order_relaxed);
  return forced != 0 ? forced : roundDownToPowerOfTwo(setting(Setting::kRingKb) * 1024);
}

// A negative `on` drops both overrides. A size of 0 forces only the switch and leaves the size to
// the setting. Clamping comes before rounding, and both bounds are powers of two, so the result
// stays in range: 1000 is raised to 4096, 5000 comes down to 4096.
void setRingOverride(int on, size_t size) {
  if (on < 0) {
    resetSetting(Setting::kRing);
  } else {
    setSetting(Setting::kRing, on != 0 ? 1 : 0);
  }
  forcedSize().store(on < 0 || size == 0 ? 0
                                         : roundDownToPowerOfTwo(std::min(
                                               std::max(size, kMinRingSize), kMaxRingSize)),
                     std::memory_order_relaxed);
}

// The shared memory of every ring of this process, made here or taken from a peer, by its inode:
// a peer may not hand one memfd to two connections (each would read the same records: one write
// would become many calls), nor give back memory this process made, but for the other end of a
// connection within this process.
namespace {

// Both flags are set at once when the two ends of a connection live in this process: one channel
// made the memory, the other took it.
struct MemoryUse {
  bool made = false;
  bool taken = false;
};
std::mutex gMemoryMutex;
std::map<std::pair<dev_t, ino_t>, MemoryUse>& memoryInUse() {
  // Never destroyed, so a channel that goes during process exit still finds the map.
  static auto* uses = new std::map<std::pair<dev_t, ino_t>, MemoryUse>();
  return *uses;
}

// Device and inode name the memory itself, so a duplicated or passed descriptor for it gives the
// same id.
bool memoryId(int fd, std::pair<dev_t, ino_t>* id) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  *id = {status.st_dev, status.st_ino};
  return true;
}

// A failure gives -1, which equals no process id, so registerMemory then treats the peer as
// another process.
pid_t peerPid(int socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  return credentials.pid;
}

}  // namespace

RingChannel::RingChannel(int fd) : socket_(fd) {}

RingChannel::~RingChannel() {
  // Unmapped only here: a thread polling the ring without the reader role holds the session (and
  // so this channel) alive, but may still be probing after close().
  if (uint8_t* map = map_.load(std::memory_order_acquire); map != nullptr) {
    ::munmap(map, mapLength_);
  }
  // Only a channel that registered clears a flag, and only its own: after a refused offer the
  // entry belongs to others.
  if (memoryRegistered_) {
    std::lock_guard<std::mutex> lock(gMemoryMutex);
    auto found = memoryInUse().find(memoryId_);
    if (found != memoryInUse().end()) {
      (memoryMade_ ? found->second.made : found->second.taken) = false;
      // The entry outlives the first end to go, so the memory stays known while the other end
      // still uses it.
      if (!found->second.made && !found->second.taken) memoryInUse().erase(found);
    }
  }
}

// Claims the memory for this channel until its destructor. Memory made here is refused only if it
// cannot be examined; memory taken from a peer must also pass the two checks on earlier use.
bool RingChannel::registerMemory(int fd, bool made, EndNote* error) {
  std::pair<dev_t, ino_t> id;
  if (!memoryId(fd, &id)) {
    *error = {EndReason::kBadRingOffer, "ring offered in memory that cannot be examined"};
    return false;
  }
  std::lock_guard<std::mutex> lock(gMemoryMutex);
  // This may create an empty entry, but the refusals below need a flag already set, so they never
  // leave an empty one behind.
  MemoryUse& use = memoryInUse()[id];
  if (!made && use.taken) {
    *error = {EndReason::kRingMemoryShared, "ring offered in memory that another connection uses"};
    return false;
  }
  if (!made && use.made && peerPid(socket_.fd()) != ::getpid()) {
    *error = {EndReason::kRingMemoryOurs, "ring offered in memory that this process made"};
    return false;
  }
  (made ? use.made : use.taken) = true;
  memoryId_ = id;
  memoryMade_ = made;
  memoryRegistered_ = true;
  return true;
}

// Closes the socket only; the mapping stays for threads still probing it.
void RingChannel::close() { socket_.close(); }

// Ring 0 runs from the offerer to the accepter and ring 1 the other way, so the blocks start at 64
// and 320. The map must be set before this is called.
RingChannel::Control* RingChannel::control(int ring) const {
  static_assert(sizeof(Control) == 256, "the control layout is the shared layout");
  return reinterpret_cast<Control*>(map_.load(std::memory_order_acquire) + kControlOffset +
                                    sizeof(Control) * static_cast<size_t>(ring));
}

uint8_t* RingChannel::data(int ring) const {
  return map_.load(std::memory_order_acquire) + kRingControlSize +
         size_ * static_cast<size_t>(ring);
}

// Only a request: send() makes the memory and fills in the descriptor and the size.
OutgoingFrame RingChannel::offerFrame() {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRing;
  frame.header.code = kRingOffer;
  return frame;
}

// Passing this frame to send() is also what switches the accepter's outgoing ring on.
OutgoingFrame RingChannel::answerFrame() {
  OutgoingFrame frame;
  frame.header.type = FrameType::kRing;
  frame.header.code = kRingAnswer;
  return frame;
}

// Reports a due answer once and clears it, so a caller that gets true must send the answer frame.
// Until then read() does not block.
bool RingChannel::answerDue() {
  if (!answerDue_) return false;
  answerDue_ = false;
  return true;
}

// ---- Writing ----------------------------------------------------------------------------------

void RingChannel::copyIn(uint32_t position, const void* from, size_t length) {
  uint8_t* ring = data(outRing_);
  // A copy that runs past the end goes on at the start. In a ring of 4096, 40 bytes at position
  // 4080 put 16 at the end and 24 at offset 0.
  const size_t offset = position & (size_ - 1);
  const size_t first = std::min(length, size_ - offset);
  std::memcpy(ring + offset, from, first);
  if (length > first) std::memcpy(ring, static_cast<const uint8_t*>(from) + first, length - first);
}

// Returns false with `broken` untouched when the record does not fit now, and send() then takes
// the socket. `broken` is set only when the peer's head makes no sense.
bool RingChannel::writeRecord(const OutgoingFrame& frame, bool* broken) {
  Control* shared = control(outRing_);
  // The peer's head, once, clamped: it can be no further behind than a whole ring.
  const uint32_t head = loadAcquire(&shared->head);
  // Unsigned subtraction holds across the wrap: a tail of 16 and a head of 0xFFFFFFF0 give 32
  // bytes in use.
  const uint32_t used = tail_ - head;
  if (used > size_ || used % 16 != 0) {
    *broken = true;
    return false;
  }
  const size_t length = frameLength(frame.header);
  const size_t record = kRingRecordHeader + roundUp16(length);
  if (record > size_ - used) return false;
  // Length and sequence number, then two reserved words that the reader requires to be zero.
  const uint32_t header[4] = {static_cast<uint32_t>(length), sendSeq_, 0, 0};
  uint32_t at = tail_;
  copyIn(at, header, sizeof(header));
  at += sizeof(header);
  copyIn(at, &frame.header, kFrameHeaderSize);
  at += kFrameHeaderSize;
  if (frame.header.dataSize > 0) copyIn(at, frame.data, frame.header.dataSize);
  at += frame.header.dataSize;
  if (frame.header.objectCount > 0) {
    copyIn(at, frame.objects, size_t{frame.header.objectCount} * kWireObjectSize);
  }
  // Nothing written above is visible to the reader until the tail is stored; storing it earlier
  // would expose half a record.
  tail_ += static_cast<uint32_t>(record);
  // Sequentially consistent, as the reader's store of `sleeping` and its look at the tail: one of
  // the two sides sees the other's store (see ring.h).
  __atomic_store_n(&shared->tail, tail_, __ATOMIC_SEQ_CST);
  return true;
}

// Goes straight to the socket and past the numbering, as the reader does not count ring control
// frames either.
SendResult RingChannel::sendWake(EndNote* error) {
  OutgoingFrame wake;
  wake.header.type = FrameType::kRing;
  wake.header.code = kRingWake;
  return socket_.send(wake, false, error);
}

// Frames take the ring if they can and the socket otherwise, and both ways share one sequence,
// sendSeq_, from which the reader restores the order. The sequence and the tail are plain fields,
// so calls must not overlap.
SendResult RingChannel::send(const OutgoingFrame& frame, bool bounded, EndNote* error) {
  if (frame.header.type == FrameType::kRing) {
    if (frame.header.code == kRingAnswer) {
      const SendResult result = socket_.send(frame, false, error);
      // Numbering starts at 0 just behind the answer, where the offerer's reader also starts.
      // Socket frames sent before the answer stay unnumbered and are delivered directly.
      if (result == SendResult::kSent || result == SendResult::kQueued) {
        counting_ = true;
        sendSeq_ = 0;
        tail_ = 0;
        outgoingOn_.store(true, std::memory_order_release);
      }
      return result;
    }
    if (frame.header.code != kRingOffer) return SendResult::kSent;
    // Shared with acceptOffer(), so that an offer of ours and one from the peer cannot both set up
    // the map.
    std::lock_guard<std::mutex> lock(setupMutex_);
    if (map_.load(std::memory_order_acquire) != nullptr) return SendResult::kSent;
    // Making the memory can fail (no memfd, no memory): then there is no offer, only the socket.
    const size_t size = ringSizeWanted();
    // One mapping holds the control area and then both data areas.
    const size_t length = kRingControlSize + 2 * size;
    UniqueFd memory(::memfd_create("binder_host-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The length must be set before the seals, since F_SEAL_GROW would refuse it. The seal against
    // shrinking is the one acceptOffer() insists on, and F_SEAL_SEAL fixes the set.
    if (memory.get() < 0 || ::ftruncate(memory.get(), static_cast<off_t>(length)) != 0 ||
        ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return SendResult::kSent;
    }
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (map == MAP_FAILED) return SendResult::kSent;
    EndNote unused;
    if (!registerMemory(memory.get(), true, &unused)) {
      ::munmap(map, length);
      return SendResult::kSent;
    }
    auto* bytes = static_cast<uint8_t*>(map);
    const uint32_t magic[2] = {kRingMagic, static_cast<uint32_t>(size)};
    std::memcpy(bytes, magic, sizeof(magic));
    // Ready before the offer goes: the answer may be read before send() returns.
    size_ = size;
    mapLength_ = length;
    offerer_ = true;
    outRing_ = 0;
    // Counting starts with the offer, not the answer: an accepter numbers every ordinary frame
    // behind the offer. If no answer comes, outgoingOn_ stays false and frames go on using the
    // socket.
    counting_ = true;
    sendSeq_ = 0;
    tail_ = 0;
    map_.store(bytes, std::memory_order_release);
    OutgoingFrame offer = frame;
    offer.header.fdCount = 1;
    offer.header.arg = size;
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

  // Descriptors cannot travel through shared memory, so a frame that carries any goes by the
  // socket.
  if (outgoingOn_.load(std::memory_order_relaxed) && frame.header.fdCount == 0) {
    bool broken = false;
    if (writeRecord(frame, &broken)) {
      ++sendSeq_;
      // The reader may have said it sleeps: after the tail is out, look (see ring.h).
      uint32_t* sleeping = &control(outRing_)->sleeping;
      // The plain load spares the reader's cache line when nobody sleeps. The exchange then lets
      // only one side clear the flag, so one sleep brings at most one wake-up.
      if (__atomic_load_n(sleeping, __ATOMIC_SEQ_CST) != 0 &&
          __atomic_exchange_n(sleeping, 0, __ATOMIC_ACQ_REL) != 0) {
        const SendResult woken = sendWake(error);
        // The record is already published, so only a broken socket fails the send.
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
  // A queued frame has its place in the order too, so it takes a number. The number is not sent:
  // the reader infers it from the order of arrival.
  if (counting_ && (result == SendResult::kSent || result == SendResult::kQueued)) {
    ++sendSeq_;
    ++socketSent_;
    // Published after the send, for a reader that polls memory and not the socket.
    storeRelease(&control(outRing_)->socketSent, socketSent_);
  }
  return result;
}

// ---- Reading ----------------------------------------------------------------------------------

void RingChannel::copyOut(uint32_t position, uint8_t* to, size_t length) const {
  const size_t offset = position & (size_ - 1);
  const size_t first = std::min(length, size_ - offset);
  std::memcpy(to, incomingData_ + offset, first);
  if (length > first) std::memcpy(to + first, incomingData_, length - first);
}

// Returning true does not mean that the ring is on: false ends the connection, while true without
// answerDue_ set leaves both sides on the socket.
bool RingChannel::acceptOffer(Frame& offer, EndNote* error) {
  const int fd = offer.fds[0].get();
  const uint64_t size = offer.header.arg;
  // Checked before any arithmetic, so the length below cannot overflow, and the masks get the
  // power of two they need.
  if (size < kMinRingSize || size > kMaxRingSize || !isPowerOfTwo(size)) {
    *error = {EndReason::kBadRingOffer, "ring offered with a bad size " + std::to_string(size)};
    return false;
  }
  // Fails for a descriptor that does not support seals. Without this seal the peer could truncate
  // the memory, and touching the lost pages would raise SIGBUS here.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = {EndReason::kBadRingOffer, "ring offered without a memfd sealed against shrinking"};
    return false;
  }
  struct stat status {};
  const size_t length = kRingControlSize + 2 * size;
  // Looked at after the seal, so the size found here cannot shrink later.
  if (::fstat(fd, &status) != 0 || status.st_size != static_cast<off_t>(length)) {
    *error = {EndReason::kBadRingOffer, "ring offered in memory of the wrong size"};
    return false;
  }
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (map_.load(std::memory_order_acquire) != nullptr) {
    // Both sides offered at once: neither answers, both keep the socket.
    return true;
  }
  if (!registerMemory(fd, false, error)) return false;
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // No room to map it (or memory that cannot be written): decline by saying nothing. (The memory
  // stays counted as taken by this channel: it is not offered here again.)
  if (map == MAP_FAILED) return true;
  size_ = size;
  mapLength_ = length;
  offerer_ = false;
  outRing_ = 1;
  map_.store(static_cast<uint8_t*>(map), std::memory_order_release);
  incomingData_ = data(0);
  head_ = 0;
  expect_ = 0;
  // Stored after the fields it depends on: a thread that loads it with acquire also sees the map,
  // the size and incomingData_.
  incoming_.store(control(0), std::memory_order_release);
  answerDue_ = true;
  return true;
}

// Ring control frames are acted on and dropped. Ordinary frames pass straight through until the
// ring is on and are held from then on, even within one batch: those behind an offer in the same
// read are already numbered.
bool RingChannel::takeSocketFrames(std::vector<Frame>* socketFrames, std::vector<Frame>* out,
                                   EndNote* error) {
  for (Frame& frame : *socketFrames) {
    if (frame.header.type == FrameType::kRing) {
      switch (frame.header.code) {
        case kRingOffer:
          if (incoming_.load(std::memory_order_relaxed) != nullptr) {
            *error = {EndReason::kRingOfferedTwice, "ring offered twice"};
            return false;
          }
          if (!ringWanted()) break;  // declined: the descriptor closes with the frame
          if (!acceptOffer(frame, error)) return false;
          break;
        case kRingAnswer: {
          uint8_t* map = map_.load(std::memory_order_acquire);
          // An answer is valid once, and only for the side that made the offer.
          if (map == nullptr || !offerer_ || incoming_.load(std::memory_order_relaxed) != nullptr) {
            *error = {EndReason::kRingAnswerUnasked, "ring answer to no offer"};
            return false;
          }
          incomingData_ = data(1);
          head_ = 0;
          expect_ = 0;
          incoming_.store(control(1), std::memory_order_release);
          // The answer shows that the peer has mapped the memory, so records may now go out as
          // well.
          outgoingOn_.store(true, std::memory_order_release);
          break;
        }
        case kRingWake:
          if (incoming_.load(std::memory_order_relaxed) == nullptr) {
            *error = {EndReason::kRingWakeWithoutRing, "ring wake-up without a ring"};
            return false;
          }
          // Nothing to do: its arrival ended the blocking socket read, and the ring is drained
          // next.
          break;
      }
      continue;
    }
    if (incoming_.load(std::memory_order_relaxed) == nullptr) {
      out->push_back(std::move(frame));
      continue;
    }
    // Numbered: it waits for the ring records written before it.
    ++socketReceived_;
    heldBytes_ += frameLength(frame.header);
    heldFds_ += frame.fds.size();
    held_.push_back(std::move(frame));
    // Bounds what a peer can pile up here by sending socket frames that no ring pass releases.
    if (held_.size() > kMaxHeldFrames || heldBytes_ > kMaxHeldBytes || heldFds_ > kMaxHeldFds) {
      *error = {EndReason::kRingOrderOverflow, "too many socket frames ahead of the ring"};
      return false;
    }
  }
  socketFrames->clear();
  return true;
}

// The count must not exceed held_.size(). Each held frame uses up one sequence number, so expect_
// moves with it.
void RingChannel::deliverHeld(size_t count, std::vector<Frame>* out) {
  for (size_t i = 0; i < count; ++i) {
    Frame& frame = held_.front();
    heldBytes_ -= frameLength(frame.header);
    heldFds_ -= frame.fds.size();
    out->push_back(std::move(frame));
    held_.pop_front();
    ++expect_;
  }
}

bool RingChannel::parseRecord(uint32_t position, uint32_t length, Frame* frame, EndNote* error) {
  // Everything is copied out before it is looked at; the peer may be changing the ring now.
  FrameHeader header;
  copyOut(position, reinterpret_cast<uint8_t*>(&header), kFrameHeaderSize);
  if (!FrameChannel::checkHeader(header, error)) return false;
  // drainRing() has bounded the length by the ring, so this match also bounds the sizes used for
  // the buffers below.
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

// Merges the records with the held socket frames by sequence number and appends them to `out`. It
// stops at the tail, or at a record whose earlier socket frames have not arrived.
bool RingChannel::drainRing(std::vector<Frame>* out, EndNote* error) {
  Control* shared = incoming_.load(std::memory_order_relaxed);
  if (shared == nullptr) return true;
  // The tail, once per pass; everything up to it was written before it was published.
  const uint32_t tail = loadAcquire(&shared->tail);
  // Kept so that hasNews() and the checks before sleeping can tell whether anything was published
  // since this pass.
  seenTail_.store(tail, std::memory_order_relaxed);
  waitingForSocket_ = false;
  bool consumed = false;
  for (;;) {
    const uint32_t available = tail - head_;
    if (available == 0) break;
    // A nonzero multiple of 16 is at least 16, so a whole record header is there to copy.
    if (available > size_ || available % 16 != 0) {
      *error = {EndReason::kRingTailOutOfRange,
                "ring tail out of range (" + std::to_string(available) + " bytes claimed)"};
      return false;
    }
    uint32_t record[4];
    copyOut(head_, reinterpret_cast<uint8_t*>(record), sizeof(record));
    const uint32_t length = record[0];
    const uint32_t seq = record[1];
    if (record[2] != 0 || record[3] != 0) {
      *error = {EndReason::kRingRecordReserved, "ring record with reserved fields set"};
      return false;
    }
    if (length < kFrameHeaderSize || length > size_ - kRingRecordHeader ||
        kRingRecordHeader + roundUp16(length) > available) {
      *error = {EndReason::kRingRecordLength,
                "ring record length " + std::to_string(length) + " out of range"};
      return false;
    }
    // The gap is the number of socket frames sent before this record. If a socket frame took
    // number 0 and this record carries 1, expect_ is 0 and one held frame must go first. A number
    // already passed wraps to a huge gap and is refused.
    const uint32_t ahead = seq - expect_;
    if (ahead > kMaxHeldFrames) {
      *error = {EndReason::kRingRecordOutOfSequence, "ring record out of sequence"};
      return false;
    }
    if (ahead > held_.size()) {
      // Socket frames come before it and have not all arrived.
      waitingForSocket_ = true;
      // head_ has not moved, so the next pass reads this record again.
      break;
    }
    deliverHeld(ahead, out);
    Frame frame;
    if (!parseRecord(head_ + static_cast<uint32_t>(kRingRecordHeader), length, &frame, error)) {
      return false;
    }
    head_ += static_cast<uint32_t>(kRingRecordHeader + roundUp16(length));
    ++expect_;
    consumed = true;
    out->push_back(std::move(frame));
  }
  // Release, so the producer cannot reuse the space before the copies out of it are done. One
  // store covers the whole pass.
  if (consumed) storeRelease(&shared->head, head_);
  // Every record written before the held frames has been read: their turn.
  if (!waitingForSocket_ && head_ == tail) deliverHeld(held_.size(), out);
  return true;
}

// Until the ring is on this is a socket read. After that each round takes socket frames into
// held_, merges them with the ring, and blocks on the socket only when both gave nothing.
ReadResult RingChannel::read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                             bool* drained) {
  bool ignored = false;
  if (drained == nullptr) drained = &ignored;
  *drained = false;
  const size_t before = frames->size();
  // Takes back the flag that prepareToSleep() may have left set, so the peer stops sending
  // wake-ups to a reader that is awake.
  awake();
  for (;;) {
    if (incoming_.load(std::memory_order_relaxed) == nullptr) {
      socketEvent_.store(false, std::memory_order_relaxed);  // this read looks anyway
      socketScratch_.clear();
      bool socketDrained = false;
      // While an answer is due the read must not block, or the caller could not send it.
      const ReadResult result =
          socket_.read(blocking && !answerDue_, &socketScratch_, error, &socketDrained);
      if (result == ReadResult::kFrames) {
        if (!takeSocketFrames(&socketScratch_, frames, error)) return ReadResult::kMalformed;
      } else if (result != ReadResult::kWouldBlock) {
        return result;
      }
      if (incoming_.load(std::memory_order_relaxed) == nullptr) {
        if (frames->size() > before) {
          *drained = socketDrained;
          return ReadResult::kFrames;
        }
        if (result == ReadResult::kWouldBlock || answerDue_) {
          *drained = socketDrained && !answerDue_;
          return ReadResult::kWouldBlock;
        }
        continue;  // a blocking read that found only the channel's own frames
      }
      // The ring came on with this read; the socket may hold more behind it.
      if (!socketDrained) socketEvent_.store(true, std::memory_order_relaxed);
    }

    Control* shared = incoming_.load(std::memory_order_relaxed);
    // Loaded before the socket is read and kept in seenSocket_ below, so a frame counted later
    // still shows as news. It only decides whether to look at the socket.
    const uint32_t hint = loadRelaxed(&shared->socketSent);
    bool socketDrained = true;
    const bool event = socketEvent_.exchange(false, std::memory_order_acq_rel);
    if (!socketClosed_ &&
        (event || hint != socketReceived_ || (waitingForSocket_ && held_.empty()))) {
      socketScratch_.clear();
      const ReadResult result = socket_.read(false, &socketScratch_, error, &socketDrained);
      // Bytes left behind are read next time, whatever the hint says by then.
      if (!socketDrained) socketEvent_.store(true, std::memory_order_relaxed);
      if (result == ReadResult::kFrames) {
        if (!takeSocketFrames(&socketScratch_, frames, error)) return ReadResult::kMalformed;
      } else if (result == ReadResult::kClosed) {
        // The end is remembered and not returned yet, because the ring may still hold records
        // written before it.
        socketClosed_ = true;
        closedSeen_.store(true, std::memory_order_release);
        closedReason_ = *error;
      } else if (result != ReadResult::kWouldBlock) {
        return result;
      }
    }
    seenSocket_.store(hint, std::memory_order_relaxed);
    // The ring comes after the socket on purpose. Records written before a held frame were
    // published before it was sent, so a tail loaded now covers them; the other order could
    // deliver the frame ahead of them.
    if (!drainRing(frames, error)) return ReadResult::kMalformed;
    if (frames->size() > before) {
      // After the end was read no event will come: the next read must be made regardless.
      *drained = socketDrained && !socketClosed_;
      return ReadResult::kFrames;
    }
    if (socketClosed_) {
      // What the ring held before the end has been delivered.
      if (waitingForSocket_ || !held_.empty()) {
        *error = {EndReason::kClosedBeforeRingFrames,
                  "connection closed before the frames a ring record follows"};
        return ReadResult::kMalformed;
      }
      *error = closedReason_;
      return ReadResult::kClosed;
    }
    if (!blocking || answerDue_) {
      *drained = socketDrained && !answerDue_;
      return ReadResult::kWouldBlock;
    }
    // Say we sleep, then look once more before blocking (see ring.h).
    __atomic_store_n(&shared->sleeping, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&shared->tail, __ATOMIC_SEQ_CST) !=
        seenTail_.load(std::memory_order_relaxed)) {
      // A record came in meanwhile: take the flag back and go round again instead of blocking.
      __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
      continue;
    }
    socketScratch_.clear();
    // Wake-ups, ordinary frames and the end of the connection all arrive here, so blocking on the
    // socket alone covers the ring too.
    const ReadResult result = socket_.read(true, &socketScratch_, error, &socketDrained);
    __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
    if (!socketDrained) socketEvent_.store(true, std::memory_order_relaxed);
    if (result == ReadResult::kFrames) {
      if (!takeSocketFrames(&socketScratch_, frames, error)) return ReadResult::kMalformed;
    } else if (result == ReadResult::kClosed) {
      socketClosed_ = true;
      closedSeen_.store(true, std::memory_order_release);
      closedReason_ = *error;
    } else if (result != ReadResult::kWouldBlock) {
      return result;
    }
  }
}

// Consumes nothing and reads only atomics and shared counters, so a thread without the reader role
// may call it.
bool RingChannel::hasNews() const {
  const Control* shared = incoming_.load(std::memory_order_acquire);
  if (shared == nullptr) return false;
  if (closedSeen_.load(std::memory_order_acquire)) return true;  // the end, still to be reported
  // Epoll saw the socket readable while this reader held the role (noteSocketReadable).
  if (socketEvent_.load(std::memory_order_acquire)) return true;
  // Compared for inequality, not order, so wrapped counters do no harm.
  return loadAcquire(&shared->tail) != seenTail_.load(std::memory_order_relaxed) ||
         loadRelaxed(&shared->socketSent) != seenSocket_.load(std::memory_order_relaxed);
}

// Without a ring the socket is polled; with one, memory alone is watched.
bool RingChannel::pollReadable(BusyPoll::Kind kind) {
  if (incoming_.load(std::memory_order_acquire) == nullptr) {
    return BusyPoll::pollReadable(fd(), kind);
  }
  return BusyPoll::pollUntil(kind, [this] { return hasNews(); });
}

// True means the caller may block on the descriptor, with the flag set if there is a ring; false
// means it must read first. The store and the load must stay sequentially consistent and in this
// order, or a record could be published with neither side noticing the other.
bool RingChannel::prepareToSleep() {
  Control* shared = incoming_.load(std::memory_order_acquire);
  // Without a ring the traffic comes by the socket, which wakes the caller by itself.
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
  Control* shared = incoming_.load(std::memory_order_acquire);
  // Looks before it writes, to leave the shared cache line alone when the flag is already clear.
  // If the producer swapped the flag first, its wake-up still arrives and is dropped as a control
  // frame.
  if (shared != nullptr && loadRelaxed(&shared->sleeping) != 0) {
    __atomic_store_n(&shared->sleeping, 0, __ATOMIC_RELAXED);
  }
}

}  // namespace binder_host::internal
