// The outgoing queue: a peer that reads nothing never makes a sender wait. One-way calls queue up
// to the bound and are then refused with STATUS_FAILED_TRANSACTION, the session goes on, what was
// accepted arrives complete and in order once the peer reads, and two-way calls still wait for
// their replies.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/transport_service.h"
#include "raw_stream.h"
#include "stderr_capture.h"
#include "test_support.h"

using namespace transport_test;
using binder_host::internal::FrameHeader;
using binder_host::internal::FrameType;
using binder_host::internal::kMaxQueuedBytes;
using binder_host::internal::WireKind;
using binder_host::internal::WireObject;

namespace {

constexpr size_t kPadding = 64 * 1024;
constexpr int kDescriptorEvery = 16;  // every 16th call carries a descriptor
// Far more than the bound lets through: a loop that gets here never hit it.
constexpr int kMostCalls = 4 * static_cast<int>(kMaxQueuedBytes / kPadding);
constexpr auto kHangLimit = std::chrono::seconds(60);

// A frame as the peer's end of the socket sees it.
struct SeenFrame {
  FrameHeader header;
  std::vector<uint8_t> data;
  std::vector<int> fds;  // owned by the test
  int32_t firstWord() const {
    int32_t word = -1;
    if (data.size() >= 4) std::memcpy(&word, data.data(), 4);
    return word;
  }
};

// Reads raw frames from the far end of a session's socket, with their descriptors.
class RawPeer {
 public:
  // `fd`: the other end of a session of ours, made already; its kHello is taken off first.
  explicit RawPeer(int fd) : fd_(fd) {
    EXPECT_TRUE(raw_stream::skipHello(fd)) << "the session's first frame is its hello";
  }
  ~RawPeer() { closeReceivedDescriptors(); }
  void closeReceivedDescriptors() {
    for (SeenFrame& frame : frames_) {
      for (int fd : frame.fds) close(fd);
      frame.fds.clear();
    }
  }

  // Reads until `count` frames in all have been seen, or nothing comes for `quietMs`.
  size_t readUntil(size_t count, int quietMs = 10000) {
    while (frames_.size() < count) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      if (!receive()) break;
      extract();
    }
    return frames_.size();
  }
  // True when the peer sends nothing more for a while.
  bool staysQuiet(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  std::vector<SeenFrame>& frames() { return frames_; }

  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Tells the session that the one-way calls seen so far have run, as a peer of ours does, so
  // that it sends further ones.
  bool reportOnewayRun() {
    uint64_t bytes = 0;
    for (; reported_ < frames_.size(); ++reported_) {
      const FrameHeader& header = frames_[reported_].header;
      if (header.type == FrameType::kTransaction && (header.flags & FLAG_ONEWAY) != 0) {
        bytes += sizeof(header) + header.dataSize + header.objectCount * 16;
      }
    }
    if (bytes == 0) return true;
    FrameHeader report;
    report.type = FrameType::kOnewayDone;
    report.arg = bytes;
    std::vector<uint8_t> frame(sizeof(report));
    std::memcpy(frame.data(), &report, sizeof(report));
    return send(frame);
  }

 private:
  bool receive() {
    const size_t old = buffer_.size();
    buffer_.resize(old + 256 * 1024);
    alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))];
    iovec iov = {buffer_.data() + old, buffer_.size() - old};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    buffer_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t fdCount = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fdCount; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        pendingFds_.push_back(fd);
      }
    }
    return n > 0;
  }
  // Moves complete frames out of the buffer; descriptor batches join the frame before them.
  void extract() {
    size_t at = 0;
    while (buffer_.size() - at >= sizeof(FrameHeader)) {
      FrameHeader header;
      std::memcpy(&header, buffer_.data() + at, sizeof(header));
      const size_t length = sizeof(header) + header.dataSize + header.objectCount * 16;
      if (buffer_.size() - at < length) break;
      const size_t fdCount = std::min<size_t>(pendingFds_.size(), header.fdCount);
      std::vector<int> fds(pendingFds_.begin(), pendingFds_.begin() + fdCount);
      pendingFds_.erase(pendingFds_.begin(), pendingFds_.begin() + fdCount);
      if (header.type == FrameType::kFdBatch && !frames_.empty()) {
        frames_.back().fds.insert(frames_.back().fds.end(), fds.begin(), fds.end());
      } else {
        SeenFrame frame;
        frame.header = header;
        frame.data.assign(buffer_.begin() + at + sizeof(header),
                          buffer_.begin() + at + sizeof(header) + header.dataSize);
        frame.fds = std::move(fds);
        frames_.push_back(std::move(frame));
      }
      at += length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + at);
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  std::vector<int> pendingFds_;
  std::vector<SeenFrame> frames_;
  size_t reported_ = 0;  // frames_[0, reported_) were covered by reportOnewayRun
};

// Sends code kRecordOneway one-way with `sequence` first, then padding, and (when `fd` >= 0) a
// descriptor. A binder without a class (a raw peer's, which answers no interface query) gets a
// request without the interface header.
binder_status_t recordOneway(AIBinder* binder, int32_t sequence, size_t padding, int fd = -1) {
  AParcel* request = nullptr;
  if (AIBinder_getClass(binder) == nullptr) {
    request = AParcel_create();
  } else if (AIBinder_prepareTransaction(binder, &request) != STATUS_OK) {
    return STATUS_BAD_TYPE;
  }
  static const std::vector<int8_t> bytes(kPadding, 3);
  binder_status_t status = AParcel_writeInt32(request, sequence);
  if (status == STATUS_OK) {
    status = AParcel_writeByteArray(request, bytes.data(), static_cast<int32_t>(padding));
  }
  if (status == STATUS_OK && fd >= 0) status = AParcel_writeParcelFileDescriptor(request, fd);
  if (status != STATUS_OK) {
    AParcel_delete(request);
    return status;
  }
  AParcel* reply = nullptr;
  return AIBinder_transact(binder, kRecordOneway, &request, &reply, FLAG_ONEWAY);
}

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int settledDescriptorCount() {
  int count = test_support::openDescriptorCount();
  for (int stable = 0; stable < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = test_support::openDescriptorCount();
    stable = now == count ? stable + 1 : 0;
    count = now;
  }
  return count;
}

using test_support::StderrCapture;

// The result of one-way calls made until the first refusal.
struct Flood {
  int accepted = 0;
  binder_status_t refusal = STATUS_OK;
  std::vector<binder_status_t>
      afterRefusal;  // further calls made while the peer still reads nothing
};

// Makes one-way calls on `binder` from another thread until one is refused; fails the test when
// the calls do not come back within kHangLimit (the peer's socket is then shut down, which ends
// the session and lets them return).
Flood floodUntilRefused(AIBinder* binder, int peerFd, int file) {
  auto result = std::async(std::launch::async, [&] {
    Flood flood;
    for (int sequence = 0; sequence < kMostCalls; ++sequence) {
      const binder_status_t status =
          recordOneway(binder, sequence, kPadding, sequence % kDescriptorEvery == 0 ? file : -1);
      if (status != STATUS_OK) {
        flood.refusal = status;
        break;
      }
      ++flood.accepted;
    }
    for (int i = 0; i < 3; ++i) {
      flood.afterRefusal.push_back(recordOneway(binder, -1, kPadding, file));
    }
    return flood;
  });
  if (result.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "one-way calls to a peer that reads nothing did not come back";
    shutdown(peerFd, SHUT_RDWR);
  }
  return result.get();
}

}  // namespace

TEST(OutgoingQueue, OnewayCallsToAPeerThatReadsNothingAreRefusedAtTheBoundAndNoneIsLost) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  AIBinder* remote = binder_host::connectSocket(fds[0]);
  ASSERT_NE(remote, nullptr);
  const int descriptorsBefore = settledDescriptorCount();

  StderrCapture capture;
  const Flood flood = floodUntilRefused(remote, fds[1], file);
  capture.restore();
  // Refused with a clear status once the bound is reached, after at least the bound was queued;
  // the session lives on and later calls are refused the same way while nothing drains.
  EXPECT_EQ(flood.refusal, STATUS_FAILED_TRANSACTION);
  EXPECT_GE(static_cast<size_t>(flood.accepted) * kPadding, kMaxQueuedBytes - kPadding);
  EXPECT_LT(flood.accepted, kMostCalls);
  for (binder_status_t status : flood.afterRefusal) EXPECT_EQ(status, STATUS_FAILED_TRANSACTION);
  EXPECT_TRUE(AIBinder_isAlive(remote));
  EXPECT_EQ(capture.linesWith("one-way calls fail until"), 1);

  // Once the peer reads, everything accepted arrives in order with its descriptors, and nothing
  // that was refused.
  RawPeer peer(fds[1]);
  ASSERT_EQ(peer.readUntil(static_cast<size_t>(flood.accepted)),
            static_cast<size_t>(flood.accepted));
  EXPECT_TRUE(peer.staysQuiet(200));
  EXPECT_EQ(peer.frames().size(), static_cast<size_t>(flood.accepted));
  for (int i = 0; i < flood.accepted; ++i) {
    const SeenFrame& frame = peer.frames()[static_cast<size_t>(i)];
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(frame.header.type, FrameType::kTransaction);
    EXPECT_NE(frame.header.flags & FLAG_ONEWAY, 0u);
    EXPECT_EQ(frame.firstWord(), i);
    const size_t descriptors = i % kDescriptorEvery == 0 ? 1 : 0;
    ASSERT_EQ(frame.fds.size(), descriptors);
    if (descriptors == 1) {
      EXPECT_TRUE(sameFile(frame.fds[0], file));
    }
  }

  // The queue has drained and the peer reports the calls run: calls as large go through again
  // (the session reads the report itself, this process having no pool), and the duplicates
  // the queue kept are closed.
  ASSERT_TRUE(peer.reportOnewayRun());
  EXPECT_EQ(recordOneway(remote, flood.accepted, kPadding), STATUS_OK);
  ASSERT_EQ(peer.readUntil(static_cast<size_t>(flood.accepted) + 1),
            static_cast<size_t>(flood.accepted) + 1);
  EXPECT_EQ(peer.frames().back().firstWord(), flood.accepted);
  peer.closeReceivedDescriptors();
  EXPECT_EQ(settledDescriptorCount(), descriptorsBefore);

  AIBinder_decStrong(remote);
  close(fds[1]);
  close(file);
}

TEST(OutgoingQueue, QueuedFramesKeepDescriptorBatchesWhole) {
  // A frame of more descriptors than one message carries waits in the queue as its frame and
  // batches, which the peer must get together, in order, behind what was queued before it.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  AIBinder* remote = binder_host::connectSocket(fds[0]);
  ASSERT_NE(remote, nullptr);
  std::vector<int> files;
  for (int i = 0; i < 600; ++i) files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Fill the socket so that what follows has to wait.
  int filled = 0;
  for (; filled < 64; ++filled) ASSERT_EQ(recordOneway(remote, filled, kPadding), STATUS_OK);
  AParcel* request = AParcel_create();
  ASSERT_EQ(AParcel_writeInt32(request, filled), STATUS_OK);
  for (int fd : files) ASSERT_EQ(AParcel_writeParcelFileDescriptor(request, fd), STATUS_OK);
  AParcel* reply = nullptr;
  ASSERT_EQ(AIBinder_transact(remote, kRecordOneway, &request, &reply, FLAG_ONEWAY), STATUS_OK);
  ASSERT_EQ(recordOneway(remote, filled + 1, 16), STATUS_OK);

  RawPeer peer(fds[1]);
  ASSERT_EQ(peer.readUntil(static_cast<size_t>(filled) + 2), static_cast<size_t>(filled) + 2);
  for (int i = 0; i < filled + 2; ++i) {
    EXPECT_EQ(peer.frames()[static_cast<size_t>(i)].firstWord(), i);
  }
  const SeenFrame& big = peer.frames()[static_cast<size_t>(filled)];
  ASSERT_EQ(big.fds.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(sameFile(big.fds[i], files[i]));
  EXPECT_TRUE(peer.frames().back().fds.empty());

  AIBinder_decStrong(remote);
  close(fds[1]);
  for (int fd : files) close(fd);
}

TEST(OutgoingQueue, TwoWayCallBehindAFullQueueWaitsForItsReply) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  AIBinder* remote = binder_host::connectSocket(fds[0]);
  ASSERT_NE(remote, nullptr);
  StderrCapture capture;
  const Flood flood = floodUntilRefused(remote, fds[1], file);
  capture.restore();
  ASSERT_EQ(flood.refusal, STATUS_FAILED_TRANSACTION);

  // A two-way call is not refused: it waits behind the queue and then for its reply.
  auto call = std::async(std::launch::async, [&] {
    AParcel* request = AParcel_create();
    AParcel_writeInt32(request, 5);
    AParcel* reply = nullptr;
    binder_status_t status = AIBinder_transact(remote, kAdd, &request, &reply, 0);
    int32_t answer = 0;
    if (status == STATUS_OK) status = AParcel_readInt32(reply, &answer);
    AParcel_delete(reply);
    return std::make_pair(status, answer);
  });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  RawPeer peer(fds[1]);
  const size_t expected = static_cast<size_t>(flood.accepted) + 1;
  ASSERT_EQ(peer.readUntil(expected), expected);
  const SeenFrame& twoWay = peer.frames().back();
  EXPECT_EQ(twoWay.header.flags & FLAG_ONEWAY, 0u);
  EXPECT_EQ(twoWay.header.code, static_cast<uint32_t>(kAdd));
  EXPECT_EQ(peer.frames()[expected - 2].firstWord(), flood.accepted - 1);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  // Answer it as a peer would.
  FrameHeader header;
  header.type = FrameType::kReply;
  header.arg = twoWay.header.arg;
  header.dataSize = 4;
  std::vector<uint8_t> bytes(sizeof(header) + 4);
  std::memcpy(bytes.data(), &header, sizeof(header));
  const int32_t answer = 77;
  std::memcpy(bytes.data() + sizeof(header), &answer, 4);
  ASSERT_TRUE(peer.send(bytes));
  ASSERT_EQ(call.wait_for(kHangLimit), std::future_status::ready);
  const auto [status, value] = call.get();
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(value, 77);

  AIBinder_decStrong(remote);
  close(fds[1]);
  close(file);
}

TEST(OutgoingQueue, ServiceNotifyingAClientWithoutThreadsNeverStallsAndDeliversInOrder) {
  // The client process hands us a listener, then has no thread pool and no call in progress, so
  // it reads nothing; we send it one-way calls from a thread of our pool's process.
  ABinderProcess_startThreadPool();
  int fds[2], wake[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
  AIBinder* service = newObject();
  auto* state = static_cast<ObjectState*>(AIBinder_getUserData(service));
  ASSERT_EQ(binder_host::serveSocket(fds[0], service), STATUS_OK);
  const pid_t client = startPeer(
      {"idle-listener", std::to_string(fds[1]) + "," + std::to_string(wake[0])}, {fds[1], wake[0]});
  ASSERT_GT(client, 0);
  close(fds[1]);
  close(wake[0]);
  AIBinder* listener = nullptr;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->held.empty()) return false;
    listener = state->held.front();
    AIBinder_incStrong(listener);
    return true;
  }));

  StderrCapture capture;
  const Flood flood = floodUntilRefused(listener, -1, -1);
  capture.restore();
  EXPECT_EQ(flood.refusal, STATUS_FAILED_TRANSACTION);
  EXPECT_GT(flood.accepted, 0);
  EXPECT_TRUE(AIBinder_isAlive(listener));

  // The client starts reading: it gets everything accepted, in order.
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  std::vector<int32_t> recorded;
  EXPECT_TRUE(eventually(
      [&] {
        recorded.clear();
        const binder_status_t status = call(listener, kRecorded, nullptr, [&](const AParcel* p) {
          return AParcel_readInt32Array(p, &recorded,
                                        [](void* data, int32_t length, int32_t** buffer) {
                                          auto* out = static_cast<std::vector<int32_t>*>(data);
                                          out->resize(static_cast<size_t>(length > 0 ? length : 0));
                                          *buffer = out->data();
                                          return true;
                                        });
        });
        return status == STATUS_OK && recorded.size() >= static_cast<size_t>(flood.accepted);
      },
      30000));
  ASSERT_EQ(recorded.size(), static_cast<size_t>(flood.accepted));
  for (int i = 0; i < flood.accepted; ++i) ASSERT_EQ(recorded[static_cast<size_t>(i)], i);
  EXPECT_EQ(recordOneway(listener, flood.accepted, 16), STATUS_OK);

  AIBinder_decStrong(listener);
  AIBinder_decStrong(service);
  close(wake[1]);
  EXPECT_EQ(waitPeer(client), 0);
}

TEST(OutgoingQueue, OnewayCallsRefusedByAFullQueueCostTheSessionNothing) {
  // Two-way calls of 1 MB from many threads fill the outgoing queue past its bound for one-way
  // calls while the peer reads nothing (each carries a binder, so all take the first connection,
  // where the one-way calls go). One-way calls are then refused without being sent, far
  // more of them than the session may have in flight: none counts against it, so once the peer
  // has read and answered everything, one-way calls go through again.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  AIBinder* remote = binder_host::connectSocket(fds[0]);
  ASSERT_NE(remote, nullptr);
  constexpr int kCallers = 10;
  const std::vector<int8_t> large(1000 * 1000, 5);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  AIBinder* local = newObject();
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      AParcel* request = AParcel_create();
      binder_status_t status = AParcel_writeStrongBinder(request, local);
      if (status == STATUS_OK) {
        status = AParcel_writeByteArray(request, large.data(), static_cast<int32_t>(large.size()));
      }
      AParcel* reply = nullptr;
      if (status == STATUS_OK) status = AIBinder_transact(remote, kAdd, &request, &reply, 0);
      AParcel_delete(reply);
      if (status == STATUS_OK) answered.fetch_add(1);
    });
  }
  StderrCapture capture;
  // Small one-way calls are taken until the two-way calls fill the queue.
  int small = 0;
  ASSERT_TRUE(eventually([&] {
    if (recordOneway(remote, small, 16) != STATUS_OK) return true;
    ++small;
    return false;
  }));
  // Together more than kMaxOnewayInFlight: each counted would exhaust the allowance for good.
  constexpr int kRefused =
      2 * static_cast<int>(binder_host::internal::kMaxOnewayInFlight / kPadding);
  for (int i = 0; i < kRefused; ++i) {
    ASSERT_EQ(recordOneway(remote, -1, kPadding), STATUS_FAILED_TRANSACTION) << "call " << i;
  }
  capture.restore();

  // The peer reads everything, reports the one-way calls run and answers the two-way calls.
  RawPeer peer(fds[1]);
  const size_t expected = static_cast<size_t>(kCallers + small);
  ASSERT_EQ(peer.readUntil(expected), expected);
  EXPECT_TRUE(peer.staysQuiet(100));
  ASSERT_TRUE(peer.reportOnewayRun());
  for (const SeenFrame& frame : peer.frames()) {
    if ((frame.header.flags & FLAG_ONEWAY) != 0) continue;
    FrameHeader header;
    header.type = FrameType::kReply;
    header.arg = frame.header.arg;
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    ASSERT_TRUE(peer.send(bytes));
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), kCallers);

  // The report has been read (before the replies): the allowance is whole again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recordOneway(remote, small + i, kPadding), STATUS_OK) << "call " << i;
  }
  EXPECT_EQ(peer.readUntil(expected + 4), expected + 4);
  EXPECT_EQ(peer.frames().back().firstWord(), small + 3);

  AIBinder_decStrong(remote);
  AIBinder_decStrong(local);
  close(fds[1]);
}
