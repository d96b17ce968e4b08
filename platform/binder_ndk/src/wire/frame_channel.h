// FrameChannel: one connected stream socket carrying frames (the format is in frame_format.h).
// frame_writer.cpp writes them (send, flush, the outgoing queue), frame_reader.cpp reads them
// (buffer growth, extraction, descriptor assignment); incomplete_frames.h bounds what frames still
// arriving hold over the whole process.
#pragma once

#include <sys/socket.h>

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
#include "frame_format.h"
#include "incomplete_frames.h"

namespace binder_host::internal {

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
  // Counts what this channel holds for incomplete frames towards peer process `pid` too: one
  // process's channels together may hold at most half of the process-wide bounds (memory and
  // descriptors; incomplete_frames.h). Before the first read; 0: not counted.
  void setPeer(pid_t pid) { incompleteShare_.setPeer(pid); }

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
  // The peer's kHello is handed on as a frame; a frame the peer may not send after what it
  // announced (WireAgreement) makes the read kMalformed. After kClosed, kError or kMalformed the
  // channel must not be read again; `error` says what went wrong.
  ReadResult read(bool blocking, std::vector<Frame>* frames, EndNote* error,
                  bool* drained = nullptr);

  bool queueOverHigh() const;
  bool queueBelowLow() const;
  bool queueOverHard() const;
  size_t queuedFds() const { return queuedFds_; }

  // Since when (monotonicMs) the frame now arriving has been incomplete; 0 when none is. May be
  // read by any thread.
  int64_t incompleteSince() const { return incompleteShare_.since(); }

  // Wakes every thread blocked in read on this socket and makes later sends and reads fail at
  // once.
  void shutdown();
  // Closes the socket and drops the queue and whatever was read of incomplete frames (closing
  // its descriptors). Only when no thread can be in send, flush or read any more.
  void close();
  ~FrameChannel();

  // checkFrameHeader (frame_format.h) with the words for the log line: false (with a reason) for a
  // header outside the limits.
  static bool checkHeader(const FrameHeader& header, EndNote* error);

 private:
  // ---- frame_reader.cpp ----
  // read without the bookkeeping that follows every read.
  ReadResult readFrames(bool blocking, std::vector<Frame>* frames, EndNote* error, bool* drained);
  // Room in the buffer for more of the frame now arriving: grows it with the bytes of the frame
  // received (at most to twice what has arrived), or moves what it holds to its start.
  bool makeRoomToRead(EndNote* error);
  // One recvmsg into the buffer's free end; the descriptors it carried (owned at once) go to
  // `fds`. The bytes received, or -1 with errno set; `truncated` when descriptors were lost.
  ssize_t receive(bool blocking, std::vector<UniqueFd>* fds, bool* truncated);
  // Assigns the descriptors of one read that covered stream bytes [begin, end).
  bool attachFds(uint64_t begin, uint64_t end, std::vector<UniqueFd>&& fds, EndNote* error);
  // Moves every complete frame out of the buffer.
  bool extractFrames(std::vector<Frame>* frames, EndNote* error);
  // A kFdBatch frame carrying `fds`: they go to the frame awaiting them, which is complete once
  // it has all it announced.
  bool takeFdBatch(const FrameHeader& header, std::vector<UniqueFd>&& fds,
                   std::vector<Frame>* frames, EndNote* error);
  // Makes a frame of a header, the bytes behind it and the descriptors of its first message,
  // checking its object table and descriptors against what the header announces.
  bool buildFrame(const FrameHeader& header, const uint8_t* bytes, std::vector<UniqueFd>&& fds,
                  Frame* frame, EndNote* error);
  // Makes the read buffer at least `size` bytes, keeping buffer_[begin_, end_). False (with a
  // reason) when the process's bound on memory for incomplete frames does not allow it.
  bool growBuffer(size_t size, EndNote* error);
  // Brings this channel's share of the process-wide sums (memory and descriptors held for
  // incomplete frames) up to date. False (with a reason) when it grew past their bounds.
  bool account(EndNote* error);
  // ---- frame_writer.cpp ----
  // Queues frame message `message` from byte `offset` on, and every message after it (see send).
  SendResult queueRest(const OutgoingFrame& frame, size_t message, size_t offset, EndNote* error);
  // Appends one message (without descriptors) to the last queued one, which has none left to send.
  void coalesce(const MessageView& view);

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
  // This channel's share of the process-wide sums of what incomplete frames hold.
  IncompleteShare incompleteShare_;
  uint64_t framesDone_ = 0;    // frames completed so far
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
  // What the peer announced in its kHello, checked frame by frame.
  WireAgreement agreement_;
};

// For the channel's own files: room for the descriptors of one message, and the words of a
// failed system call.
constexpr size_t kFrameControlSize = CMSG_SPACE(kMaxFdsPerMessage * sizeof(int));
std::string channelErrnoText(const char* what, int error);

}  // namespace binder_host::internal
