// The byte layer of a session: frames over one Unix-domain stream socket, with descriptors passed
// by SCM_RIGHTS. It knows nothing of parcels or binder objects; session.cpp gives the fields their
// meaning.
//
// A frame is a fixed 64-byte header, then `dataSize` bytes of parcel data, then `objectCount`
// object-table entries of 16 bytes. All integers are little-endian.
//
//   header (FrameHeader)
//     offset  0  uint32 magic         kFrameMagic; anything else is not a frame of ours
//     offset  4  uint16 type          FrameType
//     offset  6  uint16 reserved0     0
//     offset  8  uint32 dataSize      parcel bytes after the header; a multiple of 4,
//                                     at most kMaxFrameData
//     offset 12  uint32 objectCount   object-table entries after the data; at most
//                                     dataSize / 8 (every object occupies an 8-byte slot)
//     offset 16  uint32 fdCount       descriptors the frame carries in total, counting those
//                                     that follow in kFdBatch frames; equals the number of
//                                     kWireFd entries of the table (kLane: exactly 1, the
//                                     new connection's socket, with no table; kRing: 1 for
//                                     an offer, the memfd, with no table, else 0)
//     offset 20  uint32 code          kTransaction: the transaction code; kReply: the
//                                     transport status of the served call; otherwise 0
//     offset 24  uint32 flags         kTransaction: the transaction flags (FLAG_ONEWAY...);
//                                     otherwise 0
//     offset 28  uint32 reserved1     0
//     offset 32  uint64 target        kTransaction, kRelease: the receiver's object id (an id
//                                     of the receiver's export table); otherwise 0
//     offset 40  uint64 arg           kTransaction: the call id (the sender's pid in the high
//                                     32 bits); two-way: the reply carries it back, pairing
//                                     them; one-way: never routed by, it names the call in
//                                     traces (receivers that predate it ignore it); kRelease: how
//                                     many references the sender gives back (at least 1);
//                                     kOnewayDone: how many bytes of one-way calls the
//                                     sender has finished running (at least 1); otherwise 0
//     offset 48  uint64 senderThread  kTransaction (two-way): the token of the sending thread,
//                                     so that a call the receiver makes back while serving
//                                     this one can be handed to that thread; otherwise 0
//     offset 56  uint64 targetThread  kTransaction (two-way): the token of the receiver's
//                                     thread that must run this call because it waits in the
//                                     call being served (a nested call); 0 for any thread
//
//   object-table entry (WireObject)
//     offset  0  uint32 offset        the object's slot offset in the data
//     offset  4  uint32 kind          WireKind
//     offset  8  uint64 id            kWireSenderBinder, kWireReceiverBinder: the object id;
//                                     kWireFd: 0
//
// Descriptors: the descriptors of the kWireFd entries travel in table order. The first batch (at
// most kMaxFdsPerMessage) is attached to the frame's own first byte; further batches follow at
// once, each attached to the first byte of a kFdBatch frame (header only, `fdCount` = the batch)
// that the sender writes right behind the frame. The kernel delivers the descriptors of one
// message with the read that covers that message's first byte and never merges two messages'
// descriptors into one read, so the receiver assigns the descriptors of a read to the last
// frame start inside that read, and it checks that every frame carries exactly what it announces.
//
// Limits (a frame beyond them ends the session): dataSize at most kMaxFrameData; fdCount at most
// kMaxFrameFds; the fields marked 0 are 0; the type is known.
//
// Old and new peers: the magic carries a version digit; a peer of another version is refused on
// its first frame.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/end_reason.h"
#include "base/settings.h"
#include "base/unique_fd.h"

namespace binder_host::internal {

constexpr uint32_t kFrameMagic = 0x31464842;  // "BHF1"
constexpr size_t kFrameHeaderSize = 64;
constexpr size_t kWireObjectSize = 16;
// The largest parcel a frame carries (the transaction limit of a session).
constexpr size_t kMaxFrameData = 1024 * 1024;
// The most descriptors one transaction or reply may carry.
constexpr size_t kMaxFrameFds = 4096;
// The most descriptors the kernel passes in one message (SCM_MAX_FD).
constexpr size_t kMaxFdsPerMessage = 253;

enum class FrameType : uint16_t {
  kTransaction = 1,  // a call on one of the receiver's objects
  kReply = 2,        // the answer to a two-way kTransaction
  kRelease = 3,      // the sender drops references to one of the receiver's objects
  kFdBatch = 4,      // more descriptors of the frame just before
  kOnewayDone = 5,   // the sender has run one-way calls of the receiver's (flow control)
  kLane = 6,         // another connection of this session: one descriptor, a connected socket
  kRing = 7,         // shared-memory rings of this connection (wire/ring_channel.h): `code` says which message
};

enum class WireKind : uint32_t {
  kWireSenderBinder = 1,    // an object of the sender (an id of the sender's export table)
  kWireReceiverBinder = 2,  // an object of the receiver, coming back to its owner
  kWireFd = 3,              // a descriptor
};

struct FrameHeader {
  uint32_t magic = kFrameMagic;
  FrameType type = FrameType::kTransaction;
  uint16_t reserved0 = 0;
  uint32_t dataSize = 0;
  uint32_t objectCount = 0;
  uint32_t fdCount = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t reserved1 = 0;
  uint64_t target = 0;
  uint64_t arg = 0;
  uint64_t senderThread = 0;
  uint64_t targetThread = 0;
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize, "the header layout is the wire layout");

struct WireObject {
  uint32_t offset = 0;
  WireKind kind = WireKind::kWireFd;
  uint64_t id = 0;
};
static_assert(sizeof(WireObject) == kWireObjectSize, "the entry layout is the wire layout");

// A frame as received: the header, the parcel bytes, the object table and the descriptors of its
// kWireFd entries, in table order.
struct Frame {
  FrameHeader header;
  std::vector<uint8_t> data;
  std::vector<WireObject> objects;
  std::vector<UniqueFd> fds;
};

// What a frame to send points at. Nothing is taken over: the descriptors stay the caller's (the
// kernel gives the peer its own copies, and a frame that has to wait in the outgoing queue keeps
// duplicates of its own).
struct OutgoingFrame {
  FrameHeader header;
  const uint8_t* data = nullptr;        // header.dataSize bytes
  const WireObject* objects = nullptr;  // header.objectCount entries
  const int* fds = nullptr;             // header.fdCount descriptors
};

// The outgoing queue of a channel: what the socket did not take at once waits here, in order,
// until the socket drains. A frame that must not wait without bound (a one-way call) is refused
// once the queue holds this much.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
constexpr size_t kMaxQueuedFds = kMaxFrameFds;

// Flow control of one-way calls. A sender counts the bytes (frameLength) of the one-way calls it
// has sent on a session and the peer has not yet reported done with kOnewayDone frames; while
// that count is not 0, a one-way call that would take it over kMaxOnewayInFlight fails with
// STATUS_FAILED_TRANSACTION (nothing sent). So a peer holds at most this much of one session's
// one-way calls, queued or running; a peer that sends more has ignored the protocol and its
// session ends. The receiver reports what it has run in steps of at least kOnewayDoneStep bytes.
constexpr size_t kMaxOnewayInFlight = 8 * 1024 * 1024;
constexpr size_t kOnewayDoneStep = 128 * 1024;

// The bounds on what peers may make this process hold, beyond the per-frame limits above, are
// binder_host::TransportLimits (binder_host/limits.h), read with transportLimits()
// (base/settings.h); platform/README.md ("Limits") lists what a peer gets past each.

// A monotonic clock in milliseconds, cheap enough to read on every frame (coarse: a few ms).
int64_t monotonicMs();

// The bytes a frame occupies in the stream (without its kFdBatch frames).
inline size_t frameLength(const FrameHeader& header) {
  return kFrameHeaderSize + header.dataSize + size_t{header.objectCount} * kWireObjectSize;
}

// What became of a frame handed to FrameChannel::send.
enum class SendResult {
  kSent,     // the socket took all of it
  kQueued,   // (the rest of) it waits in the outgoing queue; flush() writes it
  kRefused,  // not sent and not queued: the queue is over its bound (only for bounded sends)
  kNoRoom,   // not sent and not queued: its descriptors could not be duplicated (EMFILE...)
  kError,    // the connection is broken, or a frame partly written could not be queued
};

// Why reading stopped.
enum class ReadResult {
  kFrames,      // at least one frame was appended
  kWouldBlock,  // a non-blocking read found no complete frame yet
  kClosed,      // the peer closed the connection (or it was shut down)
  kError,       // a socket error (the message says which)
  kMalformed,   // the peer sent something that is not a valid frame sequence
};

// One connected stream socket carrying frames. Writing and reading are independent: one thread
// at a time may write (send, flush, the queue's state; the session holds a write lock for them)
// and one thread at a time may read (the holder of the session's reader role); a writer and a
// reader may run at the same time. Neither ever waits for the peer except a blocking read. The
// channel owns the socket and closes it when destroyed.
class FrameChannel {
 public:
  // Takes over `fd`, a connected SOCK_STREAM Unix-domain socket.
  explicit FrameChannel(int fd);
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  int fd() const { return fd_.get(); }

  // Writes one frame and its descriptor batches without blocking: one sendmsg for the frame, one
  // per further batch. What the socket does not take at once is queued behind whatever already
  // waits (bytes copied, descriptors not yet sent duplicated), so frames always go out in the
  // order given; flush() writes the queue as the socket drains. `bounded`: refuse the frame
  // (kRefused, nothing sent or queued) when frames already wait and the queue would then hold
  // more than kMaxQueuedBytes or kMaxQueuedFds; an empty queue takes any frame. kNoRoom: the
  // frame had to wait but its descriptors could not be duplicated; nothing of it was sent or
  // queued. kError: the connection is broken, or part of the frame went out and the rest could
  // not be queued (`error` says which); the channel must not be written again. The caller's
  // descriptors are never closed.
  SendResult send(const OutgoingFrame& frame, bool bounded, EndNote* error);
  // Writes what the queue holds without blocking, until the socket is full or the queue empty.
  // False when the connection is broken (`error` says why).
  bool flush(EndNote* error);
  bool hasQueued() const { return !queue_.empty(); }
  size_t queuedBytes() const { return queuedBytes_; }

  // Reads what the socket has and appends every frame completed by it to `frames`, with its
  // descriptors. `blocking`: wait until at least one frame is complete. Returns kFrames when it
  // appended any. `drained` (may be null) is set true when the last receive found the socket
  // empty behind what it read (it took less than asked and no descriptors, or nothing was
  // there): then any later byte is news to epoll, and false means bytes may be left unread.
  // After kClosed, kError or kMalformed the channel must not be read again; `error` says what
  // went wrong.
  ReadResult read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                  bool* drained = nullptr);

  bool queueOverHigh() const;
  bool queueBelowLow() const;
  bool queueOverHard() const;
  size_t queuedFds() const { return queuedFds_; }

  // Since when (monotonicMs) the frame now arriving has been incomplete; 0 when none is. May be
  // read by any thread.
  int64_t incompleteSince() const { return incompleteSince_.load(std::memory_order_relaxed); }

  // Wakes every thread blocked in read on this socket and makes later sends and reads fail at
  // once.
  void shutdown();
  // Closes the socket and drops the queue and whatever was read of incomplete frames (closing
  // its descriptors). Only when no thread can be in send, flush or read any more.
  void close();
  ~FrameChannel();

  // Checks a header found in the stream (or copied out of a ring); false (with a reason) for one
  // outside the limits.
  static bool checkHeader(const FrameHeader& header, EndNote* error);

 private:
  // Assigns the descriptors of one read that covered stream bytes [begin, end).
  bool attachFds(uint64_t begin, uint64_t end, std::vector<UniqueFd>&& fds, EndNote* error);
  // read without the bookkeeping that follows every read.
  ReadResult readFrames(bool blocking, std::vector<Frame>* frames, EndNote* error, bool* drained);
  // Moves every complete frame out of the buffer.
  bool extractFrames(std::vector<Frame>* frames, EndNote* error);
  // Makes the read buffer at least `size` bytes, keeping buffer_[begin_, end_). False (with a
  // reason) when the process's bound on memory for incomplete frames does not allow it.
  bool growBuffer(size_t size, EndNote* error);
  // Brings this channel's share of the process-wide sums (memory and descriptors held for
  // incomplete frames) up to date and notes when the frame now arriving began. False (with a
  // reason) when it grew and the sums are past their bounds.
  bool account(EndNote* error);
  // Notes when the frame now arriving began (incompleteSince_), or that none is.
  void noteIncomplete(bool incomplete);
  // Past the process's bound on memory for incomplete frames (`excess` bytes over it): ends
  // (shuts down) the channels whose incomplete frames began before this one's, oldest first,
  // until what they hold covers the excess. False when they do not: this read must fail.
  bool makeRoom(size_t excess);
  // Keeps this channel's entry among the channels holding incomplete frames up to date.
  void publish();
  // Gives back this channel's share of the process-wide sums.
  void unaccount();
  // Queues frame message `message` from byte `offset` on, and every message after it (see send).
  SendResult queueRest(const OutgoingFrame& frame, size_t message, size_t offset, EndNote* error);

  UniqueFd fd_;

  // Write state, used only by the current writer. The queue holds whole sendmsg units: a frame
  // or a descriptor batch, its descriptors going with its first byte.
  struct QueuedMessage {
    std::vector<uint8_t> bytes;
    size_t sent = 0;            // bytes of it already written
    std::vector<UniqueFd> fds;  // duplicates, sent with bytes[0] (empty once that went)
  };
  std::deque<QueuedMessage> queue_;
  size_t queuedBytes_ = 0;  // unwritten bytes in queue_
  size_t queuedFds_ = 0;    // descriptors in queue_

  // Read state, used only by the current reader. The buffer is allocated without being filled,
  // grows with the bytes of the frame received (never to a size only announced), and is freed
  // when a read leaves nothing in it, so an idle session holds none.
  std::unique_ptr<uint8_t[]> buffer_;  // buffer_[begin_, end_) holds unconsumed stream bytes
  size_t bufferSize_ = 0;
  size_t begin_ = 0;  // always the start of a frame
  size_t end_ = 0;
  // This channel's share of the process-wide sums (see account).
  size_t countedBytes_ = 0;
  size_t countedFds_ = 0;
  uint64_t framesDone_ = 0;            // frames completed so far
  uint64_t incompleteFramesDone_ = 0;  // framesDone_ when incompleteSince_ was set
  std::atomic<int64_t> incompleteSince_{0};
  uint64_t incompleteOrder_ = 0;  // process-wide order of the frame's beginning (makeRoom)
  bool published_ = false;        // listed among the channels holding incomplete frames
  // Shut down by makeRoom of another channel: the next read ends the session.
  std::atomic<bool> evicted_{false};
  uint64_t streamOffset_ = 0;  // stream offset of buffer_[0]
  // Descriptors received and not yet given to a frame, by the stream offset of the frame start
  // they belong to (increasing).
  struct FdBatch {
    uint64_t frameStart;
    std::vector<UniqueFd> fds;
  };
  std::deque<FdBatch> pendingFds_;
  // A frame whose descriptors are still arriving in kFdBatch frames.
  bool awaitingBatches_ = false;
  Frame incomplete_;
};

}  // namespace binder_host::internal
