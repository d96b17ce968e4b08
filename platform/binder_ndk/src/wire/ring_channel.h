// Shared-memory rings beside a connection's socket: frames between two processes without a
// system call while both keep busy.
//
// A RingChannel is what a session reads and writes: a FrameChannel (the socket, frame.h) and, once
// both sides have agreed, a pair of rings in one memfd mapped by both processes, one ring per
// direction. The session sees only frames, in the order they were sent, whatever way each took.
//
// Setting up. The side that connects (and the side that opens a lane) sends a kRing offer frame
// (code kRingOffer) carrying the memfd (sealed against shrinking, growing and further sealing) and
// the size of each ring in `arg`. A peer that wants the ring checks the memfd (a memfd, sealed
// against shrinking, exactly the size the offer implies), maps it and answers with kRingAnswer;
// a peer that does not want it closes the descriptor and says nothing: then both keep the socket.
// The offerer writes into its ring only once the answer has arrived; the answerer from the
// answer on.
//
// Order: ring records and socket frames are delivered by sequence number (frame_order.h).
// Frames with descriptors, and frames larger than the ring's free space, go by the socket. The
// memory's layout is in ring_layout.h, its making and checking in ring_memory.h.
//
// Untrusted memory. The peer can write every byte of the mapping at any time. The reader keeps its
// head privately, reads the tail once per pass, refuses a tail more than `size` ahead of its head
// (which also catches one that goes backwards), reads each record header once into locals,
// checks the length against the ring and what the tail claims, copies the frame out and parses
// only the copy, with the checks a socket frame gets; the writer likewise clamps the peer's head.
// Anything out of shape makes read() (or send()) fail as for a malformed frame, which ends the
// session and nothing else. A peer can at worst stall its own session (a sequence number far
// ahead waits for socket frames that never come; the session still ends at the socket's end).
//
// Wake-ups. A reader that is about to block (in recvmsg, or by leaving the socket to epoll) first
// stores sleeping = 1, then looks at the tail once more; the writer publishes its tail, then reads
// `sleeping` (all four sequentially consistent). So either the reader sees the record or the writer
// sees the flag and sends a wake frame on the socket, which wakes the blocked recvmsg or epoll. A
// reader that is reading stores 0. So a busy pair polls the rings and makes no system call.
//
// Thread safety: as FrameChannel (one writer at a time under the session's write lock, one reader
// at a time, the holder of the reader role); the probes (hasNews) may run on any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/busy_poll.h"
#include "wire/frame_channel.h"
#include "wire/frame_order.h"
#include "wire/ring_layout.h"
#include "wire/ring_memory.h"

namespace binder_host::internal {

class RingChannel {
 public:
  explicit RingChannel(int fd);
  ~RingChannel();
  RingChannel(const RingChannel&) = delete;
  RingChannel& operator=(const RingChannel&) = delete;

  int fd() const { return socket_.fd(); }
  // See FrameChannel::setPeer (what the rings hold is not a frame arriving).
  void setPeer(pid_t pid) { socket_.setPeer(pid); }

  // As FrameChannel::send. A kRing frame with code kRingOffer (offerFrame()) makes the shared
  // memory and sends it; kRingAnswer (answerFrame()) answers an offer read and starts the ring of
  // this side. Other frames go into the ring when it is on, fits them and they carry no
  // descriptors, else by the socket.
  SendResult send(const OutgoingFrame& frame, bool bounded, EndNote* error);
  bool flush(EndNote* error) { return socket_.flush(error); }
  bool hasQueued() const { return socket_.hasQueued(); }
  size_t queuedBytes() const { return socket_.queuedBytes(); }
  // The socket's outgoing queue and the frame arriving on it, as FrameChannel says (a ring record
  // is never incomplete: it is published whole).
  bool queueOverHigh() const { return socket_.queueOverHigh(); }
  bool queueBelowLow() const { return socket_.queueBelowLow(); }
  bool queueOverHard() const { return socket_.queueOverHard(); }
  size_t queuedFds() const { return socket_.queuedFds(); }
  int64_t incompleteSince() const { return socket_.incompleteSince(); }

  // As FrameChannel::read, over the socket and the incoming ring, in order. kRing frames are the
  // channel's own and never delivered. A blocking read says it sleeps (see above) before it
  // blocks; it also returns kWouldBlock once an offer waits to be answered.
  ReadResult read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                  bool* drained = nullptr);

  void shutdown() { socket_.shutdown(); }
  // Closes the socket and unmaps the rings. Only when no thread can use the channel any more.
  void close();

  static OutgoingFrame offerFrame();
  static OutgoingFrame answerFrame();
  // True once after a read took an offer that this side wants: send answerFrame() now.
  bool answerDue();
  // Epoll said the socket is readable: the next read looks at it even when the ring is busy.
  // Any thread (one that found the reader role taken tells the holder so).
  void noteSocketReadable() { socketEvent_.store(true, std::memory_order_release); }
  // Whether frames come in through the ring (then reading needs the wake-up protocol).
  bool incomingActive() const { return incoming_.load(std::memory_order_acquire) != nullptr; }
  bool outgoingActive() const { return outgoingOn_.load(std::memory_order_acquire); }
  // Something new to read: a ring record or a socket frame announced since the last read looked,
  // or a socket event noted meanwhile. No system call.
  bool hasNews() const;
  // Polls hasNews for the thread's window of `kind` (BusyPoll).
  bool pollReadable(BusyPoll::Kind kind);
  // Says the reader will sleep. False when a ring record arrived meanwhile (the flag is cleared
  // again): read instead. True without a ring. (Socket frames need no flag: epoll sees them.)
  bool prepareToSleep();
  // Says the reader is awake (the holder of the reader role, as it starts reading), so that the
  // peer sends no wake meanwhile. Never from another thread: a reader blocked in recvmsg would
  // then miss its wake.
  void awake();

  // For tests and the fuzzer: the shared memory of this channel (null before the offer or the
  // answer) and the size of each ring.
  uint8_t* sharedMemoryForTesting() const { return map_.load(std::memory_order_acquire); }
  size_t ringSizeForTesting() const { return size_; }

 private:
  RingControl* control(int ring) const {
    return ringControl(map_.load(std::memory_order_acquire), ring);
  }
  uint8_t* data(int ring) const {
    return ringData(map_.load(std::memory_order_acquire), size_, ring);
  }
  // Makes the memory and sends the offer (kSent also when no memory could be made: no offer).
  SendResult sendOffer(const OutgoingFrame& frame, EndNote* error);
  // Handles the channel's own frames among those the socket gave; the others go to `out`
  // (before the incoming ring is on) or are held for their turn.
  bool takeSocketFrames(std::vector<Frame>* socketFrames, std::vector<Frame>* out, EndNote* error);
  bool takeRingFrame(Frame& frame, EndNote* error);
  bool acceptOffer(Frame& offer, EndNote* error);
  // The parts of read(): before the incoming ring is on (the socket alone); a look at the
  // socket beside the ring; blocking in recvmsg once the reader said it sleeps. Each returns
  // false with *result when read() returns that.
  bool readSocketAlone(bool blocking, std::vector<Frame>* frames, size_t before, EndNote* error,
                       bool* drained, ReadResult* result);
  bool readSocketBeside(bool blocking, std::vector<Frame>* frames, EndNote* error,
                        bool* socketDrained, ReadResult* result);
  bool noteSocketResult(ReadResult read, std::vector<Frame>* frames, EndNote* error,
                        ReadResult* result);
  // What read() returns once a pass over the socket and the ring found nothing to deliver;
  // false when it goes on (blocks, or looks again).
  bool finishEmptyPass(bool blocking, bool socketDrained, EndNote* error, bool* drained,
                       ReadResult* result);
  // One pass over the incoming ring and the held socket frames.
  bool drainRing(std::vector<Frame>* out, EndNote* error);
  // Reads the record at the head (its header into locals, then the frame); *wait when it waits
  // for socket frames, *consumed when it was delivered.
  bool readRecord(uint32_t available, std::vector<Frame>* out, bool* wait, EndNote* error);
  bool parseRecord(uint32_t position, uint32_t length, Frame* frame, EndNote* error);
  void copyOut(uint32_t position, uint8_t* to, size_t length) const;
  void copyIn(uint32_t position, const void* from, size_t length);
  // Writes a frame into the outgoing ring; false when it does not fit (the caller uses the
  // socket). `broken` is set when the peer's head is out of shape.
  bool writeRecord(const OutgoingFrame& frame, bool* broken);
  SendResult sendWake(EndNote* error);

  FrameChannel socket_;
  std::atomic<uint8_t*> map_{nullptr};
  size_t mapLength_ = 0;
  size_t size_ = 0;  // of each ring
  bool offerer_ = false;
  int outRing_ = 0;  // the ring this side writes (0 for the offerer)
  // The thread sanitizer's keys of the two rings (its builds only; null in others).
  std::shared_ptr<uint8_t[]> syncKeys_;

  // Write side (under the session's write lock).
  bool counting_ = false;  // the kRing frame went: frames are numbered
  uint32_t sendSeq_ = 0;
  uint32_t tail_ = 0;  // private copy of the outgoing tail
  uint32_t socketSent_ = 0;
  std::atomic<bool> outgoingOn_{false};

  RingMemoryUse memoryUse_;

  // Serializes making or taking the shared memory (both sides may offer at once).
  std::mutex setupMutex_;

  // Read side (the reader role holder; what the probes read is atomic).
  std::atomic<RingControl*> incoming_{nullptr};  // the incoming ring's control, once it is on
  uint8_t* incomingData_ = nullptr;
  uint32_t head_ = 0;                    // private head of the incoming ring
  std::atomic<uint32_t> seenTail_{0};    // the tail the last pass looked at
  std::atomic<uint32_t> seenSocket_{0};  // the socketSent hint the last read looked at
  FrameOrder order_;
  bool waitingForSocket_ = false;         // a ring record waits for socket frames before it
  std::atomic<bool> socketEvent_{false};  // the socket may hold bytes no read has looked at
  bool socketClosed_ = false;
  std::atomic<bool> closedSeen_{false};  // socketClosed_, for the probes
  EndNote closedReason_;
  bool answerDue_ = false;
  std::vector<Frame> socketScratch_;  // frames a socket read gave
};

}  // namespace binder_host::internal
