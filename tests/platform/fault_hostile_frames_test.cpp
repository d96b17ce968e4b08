// Peers that keep to the frame format and still try to exhaust a service in another process:
// frames announced large and sent a few bytes at a time, frames never finished, descriptor
// batches that never come, replies and reference releases that the peer never reads, more
// sessions than a peer may hold, and sessions that just sit there. Each test starts the service
// (tests/peers/transport_peer.cpp) with the bound it exercises lowered where the default would
// take long to reach, attacks it from raw sockets, and checks that the bound holds: the
// attacker's sessions are refused or ended (with one log line saying why), the service's memory
// and descriptors stay within the stated bound and come back afterwards, and a fresh client is
// answered within a second all the while.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../platform/binder_ndk/src/binder/binder_internal.h"
#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/fault_support.h"
#include "../peers/transport_service.h"
#include "raw_stream.h"

namespace {

using binder_host::internal::FrameChannel;
using binder_host::internal::FrameHeader;
using binder_host::internal::FrameType;
using binder_host::internal::kFrameHeaderSize;
using binder_host::internal::ReadResult;
using binder_host::internal::WireKind;
using binder_host::internal::WireObject;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "binder_host.test.ITransportTest/hostile";

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A fresh client's call of 1 MB (40 + 2 with a megabyte of padding) to the service at `path`: its
// answer is checked, and its time from connecting to the reply returned in milliseconds (-1 when
// it could not connect).
double callOfOneMegabyteMs(const std::string& path) {
  const auto begin = Clock::now();
  AIBinder* large = binder_host::connectToPath(path.c_str());
  EXPECT_NE(large, nullptr);
  if (large == nullptr) return -1;
  const std::vector<int8_t> padding(1000 * 1000, 1);
  int32_t sum = 0;
  EXPECT_EQ(transport_test::call(
                large, transport_test::kAdd,
                [&](AParcel* p) {
                  binder_status_t status = AParcel_writeInt32(p, 40);
                  if (status == STATUS_OK) status = AParcel_writeInt32(p, 2);
                  if (status != STATUS_OK) return status;
                  return AParcel_writeByteArray(p, padding.data(),
                                                static_cast<int32_t>(padding.size()));
                },
                [&](const AParcel* p) { return AParcel_readInt32(p, &sum); }),
            STATUS_OK);
  EXPECT_EQ(sum, 42);
  const double ms = millisecondsSince(begin);
  AIBinder_decStrong(large);
  return ms;
}

// The bytes of a frame: its header, then `body` (data and object table).
std::vector<uint8_t> frameBytes(const FrameHeader& header, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> bytes(kFrameHeaderSize);
  std::memcpy(bytes.data(), &header, kFrameHeaderSize);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A two-way ping of the service's root; with `binders` objects of ours in its data, numbered from
// `firstId`.
std::vector<uint8_t> pingFrame(uint64_t callId, uint32_t binders, uint64_t firstId = 2) {
  FrameHeader header;
  header.type = FrameType::kTransaction;
  header.code = binder_host::internal::kPingTransaction;
  header.target = 1;
  header.arg = callId;
  header.senderThread = 1;
  header.dataSize = binders * 8;
  header.objectCount = binders;
  std::vector<uint8_t> body(size_t{binders} * (8 + sizeof(WireObject)));
  for (uint32_t i = 0; i < binders; ++i) {
    const uint32_t tag = binder_host::internal::kTagBinder;
    std::memcpy(body.data() + i * 8, &tag, sizeof(tag));
    const WireObject object{i * 8, WireKind::kWireSenderBinder, firstId + i};
    std::memcpy(body.data() + header.dataSize + i * sizeof(WireObject), &object, sizeof(object));
  }
  return frameBytes(header, body);
}

// A two-way kBlock call of the test class: the service sleeps `milliseconds`, then answers.
std::vector<uint8_t> blockFrame(int32_t milliseconds) {
  AParcel* parcel = AParcel_create();
  EXPECT_EQ(AParcel_writeString(parcel, transport_test::kDescriptor,
                                static_cast<int32_t>(std::strlen(transport_test::kDescriptor))),
            STATUS_OK);
  EXPECT_EQ(AParcel_writeInt32(parcel, milliseconds), STATUS_OK);
  std::vector<uint8_t> data(static_cast<size_t>(AParcel_getDataSize(parcel)));
  EXPECT_EQ(AParcel_marshal(parcel, data.data(), 0, data.size()), STATUS_OK);
  AParcel_delete(parcel);
  FrameHeader header;
  header.type = FrameType::kTransaction;
  header.code = transport_test::kBlock;
  header.target = 1;
  header.arg = 9;
  header.senderThread = 1;
  header.dataSize = static_cast<uint32_t>(data.size());
  return frameBytes(header, data);
}

// The header of a call whose data is `dataSize` bytes (which the peer may never send).
FrameHeader callHeader(uint32_t dataSize) {
  FrameHeader header;
  header.type = FrameType::kTransaction;
  header.code = FIRST_CALL_TRANSACTION;
  header.target = 1;
  header.arg = 1;
  header.senderThread = 1;
  header.dataSize = dataSize;
  return header;
}

// Sends `bytes` with up to 253 descriptors attached to the first byte. False once the other end
// is gone.
bool sendWithManyDescriptors(int fd, const std::vector<uint8_t>& bytes,
                             const std::vector<int>& fds) {
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent < 0) return false;
  if (static_cast<size_t>(sent) == bytes.size()) return true;
  return raw_stream::sendWithDescriptors(
      fd, std::vector<uint8_t>(bytes.begin() + sent, bytes.end()), {});
}

// Writes `unit` again and again without reading anything, until the socket has taken nothing for
// `stallMs` (the service stopped reading) or the other end is gone, at most `maxUnits` times.
// How many whole units went in.
size_t floodUntilStalled(int fd, const std::vector<uint8_t>& unit, size_t maxUnits, int stallMs) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Many units per write, so that the flood goes as fast as the service takes it.
  const size_t batch = std::max<size_t>(1, (256 * 1024) / unit.size());
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < batch; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
  size_t total = 0;  // bytes written
  size_t offset = 0;
  while (total / unit.size() < maxUnits) {
    const ssize_t sent = send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (sent > 0) {
      total += static_cast<size_t>(sent);
      offset = (offset + static_cast<size_t>(sent)) % bytes.size();
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, stallMs) == 0) break;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  fcntl(fd, F_SETFL, flags);
  return total / unit.size();
}

class HostileFrames : public ::testing::Test {
 protected:
  void TearDown() override {
    if (good_ != nullptr) AIBinder_decStrong(good_);
    guard_.reset();
    std::error_code ignored;
    if (!logDirectory_.empty()) std::filesystem::remove_all(logDirectory_, ignored);
  }

  // Starts the service with the variables of `environment` set for it alone, and a client of it.
  void start(const std::vector<std::pair<std::string, std::string>>& environment) {
    logDirectory_ = test_support::makeTempDirectory();
    logPath_ = logDirectory_ + "/service.log";
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    service_ = fault_test::withStderrTo(logPath_, [&] {
      return transport_test::startPeer({"serve", kName});
    });
    for (const auto& entry : environment) unsetenv(entry.first.c_str());
    ASSERT_GT(service_, 0);
    guard_ = std::make_unique<fault_test::KillOnExit>(service_);
    ASSERT_TRUE(transport_test::eventually([&] {
      good_ = AServiceManager_checkService(kName);
      return good_ != nullptr;
    }));
    std::string reason;
    path_ = binder_host::serviceSocketPath(kName, &reason);
    ASSERT_FALSE(path_.empty()) << reason;
  }

  int connectRaw() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // `count` connections to the service made by a child process of their own (the service counts
  // them towards that process, whose pid it read when it accepted them), handed to this one.
  std::vector<int> connectRawFromChild(int count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
      // Only calls that are safe after fork in a threaded process.
      close(pair[0]);
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
          _exit(1);
        }
        char byte = 0;
        iovec iov = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        if (sendmsg(pair[1], &message, 0) != 1) _exit(1);
        close(fd);
      }
      _exit(0);
    }
    close(pair[1]);
    std::vector<int> fds;
    for (int i = 0; child > 0 && i < count; ++i) {
      char byte = 0;
      iovec iov = {&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      if (recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) != 1) break;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header == nullptr || header->cmsg_type != SCM_RIGHTS) break;
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
      fds.push_back(fd);
    }
    close(pair[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    EXPECT_EQ(fds.size(), static_cast<size_t>(count)) << "a child's connections did not arrive";
    return fds;
  }

  int64_t serviceHeap() {
    int64_t bytes = -1;
    EXPECT_EQ(transport_test::call(good_, transport_test::kHeapInUse, nullptr,
                                   [&](const AParcel* p) { return AParcel_readInt64(p, &bytes); }),
              STATUS_OK);
    return bytes;
  }

  int serviceDescriptors() {
    return fault_test::settled([&] { return fault_test::descriptorCountOf(service_); });
  }

  // A client that connects now is answered; how long that took (connecting included).
  double freshClientMs() {
    const auto begin = Clock::now();
    AIBinder* fresh = binder_host::connectToPath(path_.c_str());
    EXPECT_NE(fresh, nullptr);
    if (fresh == nullptr) return -1;
    int32_t sum = 0;
    EXPECT_EQ(transport_test::add(fresh, 20, 22, &sum), STATUS_OK);
    EXPECT_EQ(sum, 42);
    const double elapsed = millisecondsSince(begin);
    AIBinder_decStrong(fresh);
    EXPECT_LT(elapsed, 1000) << "a fresh client waited";
    return elapsed;
  }

  size_t logLines(const std::string& needle) {
    return fault_test::linesWith(logPath_, needle).size();
  }
  // The lines holding `needle` once there are `count` of them (a session's line is written just
  // after its socket is shut down), or the number found within a few seconds.
  size_t logLinesOnce(const std::string& needle, size_t count) {
    size_t found = 0;
    transport_test::eventually(
        [&] {
          found = logLines(needle);
          return found >= count;
        },
        5000);
    return found;
  }

  fault_test::TemporaryRegistry registry_;
  pid_t service_ = -1;
  std::unique_ptr<fault_test::KillOnExit> guard_;
  AIBinder* good_ = nullptr;
  std::string path_;
  std::string logDirectory_;
  std::string logPath_;
};

// Half frames: 200 sessions each announce a frame of 1 MiB and send 4 bytes of it. The service
// used to reserve and zero the announced size at once (200 MiB); its buffers now hold what
// arrived (the first read buffer of 64 KiB each, 12.5 MiB in all), under the process's bound.
TEST_F(HostileFrames, HalfFramesCostWhatArrivedNotWhatWasAnnounced) {
  start({{"BINDER_HOST_FRAME_DEADLINE_MS", "60000"}});
  const int64_t heapBefore = serviceHeap();
  const int descriptorsBefore = serviceDescriptors();
  constexpr int kSessions = 200;
  std::vector<int> attackers;
  const std::vector<uint8_t> half = frameBytes(callHeader(1024 * 1024), {1, 2, 3, 4});
  for (int i = 0; i < kSessions; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_stream::sendWithDescriptors(fd, half, {}));
    attackers.push_back(fd);
  }
  // Every one of them is a session of the service now, with its half frame read.
  ASSERT_TRUE(transport_test::eventually(
      [&] { return fault_test::descriptorCountOf(service_) >= descriptorsBefore + kSessions; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t heapGrowth = serviceHeap() - heapBefore;
  const double freshMs = freshClientMs();
  // 64 KiB of buffer and a few KiB of session for each: at most 100 KiB a session.
  EXPECT_LT(heapGrowth, kSessions * (100ll << 10)) << "half frames cost more than their bytes";
  EXPECT_EQ(logLines("ended"), 0u) << "sessions under the bounds were ended";
  for (int fd : attackers) close(fd);
  EXPECT_TRUE(transport_test::eventually(
      [&] { return fault_test::descriptorCountOf(service_) == descriptorsBefore; }));
  fault_test::figure(
      "%d sessions each announcing a 1 MiB frame and sending 4 bytes: service heap +%.1f MiB "
      "(%.0f KiB a session; the announced sizes would be %d MiB), a fresh client answered in "
      "%.1f ms",
      kSessions, heapGrowth / 1048576.0, heapGrowth / 1024.0 / kSessions, kSessions, freshMs);
}

// The process-wide bound on memory for incomplete frames (lowered to 4 MiB here): sessions, each
// of a process of its own, that one after the other each send 900 KiB of a 1 MiB frame and stop.
// Past the bound, the sessions whose frames began first are ended to make room for the newer, so
// the memory held stays under the bound, the newest frames go on arriving, and a client sending a
// call of 1 MiB meanwhile is served (a peer keeping to the protocol sends its frame at once; the
// oldest are those held).
TEST_F(HostileFrames, IncompleteFramesPastTheProcessBoundEndTheOldest) {
  constexpr int64_t kBound = 4 << 20;
  start({{"BINDER_HOST_MAX_INCOMPLETE_FRAME_BYTES", std::to_string(kBound)},
         {"BINDER_HOST_FRAME_DEADLINE_MS", "60000"}});
  const int64_t heapBefore = serviceHeap();
  const int descriptorsBefore = serviceDescriptors();
  constexpr int kSessions = 10;
  const std::vector<uint8_t> most =
      frameBytes(callHeader(1024 * 1024), std::vector<uint8_t>(900 * 1024, 0));
  std::vector<int> attackers;
  for (int i = 0; i < kSessions; ++i) {
    const std::vector<int> connected = connectRawFromChild(1);
    ASSERT_EQ(connected.size(), 1u);
    const int fd = connected.front();
    attackers.push_back(fd);
    // The write finishes once the service has read it all, or fails once it ended the session.
    raw_stream::sendWithDescriptors(fd, most, {});
  }
  ASSERT_TRUE(transport_test::eventually(
      [&] { return logLines("(reason: evicted-for-newer-frames)") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<bool> ended;
  int endedCount = 0;
  for (int fd : attackers) {
    ended.push_back(raw_stream::closedByPeer(fd, 100));
    endedCount += ended.back() ? 1 : 0;
  }
  const int64_t heapGrowth = serviceHeap() - heapBefore;
  // Each buffer grew to the frame's size: three or four fit under the bound, never all ten.
  EXPECT_GE(endedCount, kSessions - 4);
  EXPECT_LT(endedCount, kSessions);
  EXPECT_TRUE(ended.front()) << "the oldest frame was kept";
  EXPECT_FALSE(ended.back()) << "the newest frame was dropped";
  EXPECT_LT(heapGrowth, kBound + (1 << 20)) << "incomplete frames hold more than the bound";

  // A client's call of 1 MiB while the attackers hold the bound: it makes room.
  const double largeMs = callOfOneMegabyteMs(path_);
  ASSERT_GE(largeMs, 0) << "the client could not connect";
  EXPECT_LT(largeMs, 1000);
  EXPECT_GE(logLinesOnce("(reason: evicted-for-newer-frames)", kSessions - 3),
            size_t{kSessions - 3});

  const double freshMs = freshClientMs();
  for (int fd : attackers) close(fd);
  EXPECT_TRUE(transport_test::eventually(
      [&] { return fault_test::descriptorCountOf(service_) == descriptorsBefore; }));
  fault_test::figure(
      "%d sessions each sending 900 KiB of a 1 MiB frame, bound %lld MiB: the %d oldest ended, "
      "service heap +%.1f MiB; a client's 1 MB call answered in %.1f ms, a fresh client in %.1f ms",
      kSessions, static_cast<long long>(kBound >> 20), endedCount, heapGrowth / 1048576.0, largeMs,
      freshMs);
}

// Incomplete frames of one process: its sessions together may hold half of the process-wide bound
// (8 MiB here, so 4 MiB), and past that its session whose frame takes the sum past ends, instead
// of older frames of other processes being ended to make room for it. Its sessions within the
// share keep their frames, and a client's call of 1 MiB meanwhile finds room at once.
TEST_F(HostileFrames, IncompleteFramesOfOneProcessShareHalfTheBound) {
  constexpr int64_t kBound = 8 << 20;
  constexpr int kSessions = 8;
  start({{"BINDER_HOST_MAX_INCOMPLETE_FRAME_BYTES", std::to_string(kBound)},
         {"BINDER_HOST_FRAME_DEADLINE_MS", "60000"}});
  const std::vector<uint8_t> most =
      frameBytes(callHeader(1024 * 1024), std::vector<uint8_t>(900 * 1024, 0));
  const std::vector<int> attackers = connectRawFromChild(kSessions);
  ASSERT_EQ(attackers.size(), static_cast<size_t>(kSessions));
  for (int fd : attackers) raw_stream::sendWithDescriptors(fd, most, {});
  ASSERT_TRUE(
      transport_test::eventually([&] { return logLines("(reason: peer-incomplete-bound)") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int endedCount = 0;
  std::vector<bool> ended;
  for (int fd : attackers) {
    ended.push_back(raw_stream::closedByPeer(fd, 100));
    endedCount += ended.back() ? 1 : 0;
  }
  // Each buffer grew to the frame's size (1 MiB and a little): three fit in the share.
  EXPECT_GE(endedCount, kSessions - 4);
  EXPECT_FALSE(ended.front()) << "a frame within the process's share was dropped";
  EXPECT_EQ(logLines("(reason: evicted-for-newer-frames)"), 0u);

  const double largeMs = callOfOneMegabyteMs(path_);
  ASSERT_GE(largeMs, 0) << "the client could not connect";
  EXPECT_EQ(logLines("(reason: evicted-for-newer-frames)"), 0u) << "room was made for the call";
  for (int fd : attackers) close(fd);
  fault_test::figure(
      "%d sessions of one process each sending 900 KiB of a 1 MiB frame, process bound %lld MiB: "
      "%d ended past the process's share; a client's 1 MB call answered in %.1f ms",
      kSessions, static_cast<long long>(kBound >> 20), endedCount, largeMs);
}

// A frame that never finishes arriving: one byte now and then, or descriptor batches that never
// come. Past the frame deadline (lowered to 1 s) the session ends, whatever still trickles in, and
// the service keeps nothing of it.
TEST_F(HostileFrames, FramesThatNeverFinishEndAtTheirDeadline) {
  constexpr int kDeadlineMs = 1000;
  start({{"BINDER_HOST_FRAME_DEADLINE_MS", std::to_string(kDeadlineMs)}});
  const int descriptorsBefore = serviceDescriptors();
  struct Case {
    const char* name;
    bool descriptors;  // a frame of 300 descriptors whose second batch never comes
  };
  for (const Case& c :
       {Case{"one byte every 100 ms", false}, Case{"a descriptor batch that never comes", true}}) {
    SCOPED_TRACE(c.name);
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const auto begin = Clock::now();
    bool closed = false;
    if (c.descriptors) {
      FrameHeader header = callHeader(300 * 8);
      header.objectCount = 300;
      header.fdCount = 300;
      std::vector<uint8_t> body(300 * (8 + sizeof(WireObject)));
      for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t tag = binder_host::internal::kTagFd;
        std::memcpy(body.data() + i * 8, &tag, sizeof(tag));
        const WireObject object{i * 8, WireKind::kWireFd, 0};
        std::memcpy(body.data() + 300 * 8 + i * sizeof(WireObject), &object, sizeof(object));
      }
      const int memfd = memfd_create("hostile", MFD_CLOEXEC);
      std::vector<int> fds(253, memfd);
      ASSERT_TRUE(sendWithManyDescriptors(fd, frameBytes(header, body), fds));
      close(memfd);
      closed = raw_stream::closedByPeer(fd, 10 * kDeadlineMs);
    } else {
      const std::vector<uint8_t> frame = frameBytes(callHeader(64), std::vector<uint8_t>(64, 0));
      for (size_t i = 0; i + 1 < frame.size() && !closed; ++i) {
        if (send(fd, &frame[i], 1, MSG_NOSIGNAL) != 1) break;
        closed = raw_stream::closedByPeer(fd, 100);
      }
    }
    const double endedMs = millisecondsSince(begin);
    EXPECT_TRUE(closed) << "the session outlived the frame deadline";
    EXPECT_GE(endedMs, kDeadlineMs - 50) << "ended before its deadline";
    EXPECT_LT(endedMs, 10 * kDeadlineMs);
    close(fd);
    const double freshMs = freshClientMs();
    EXPECT_TRUE(transport_test::eventually([&] {
      return fault_test::descriptorCountOf(service_) == descriptorsBefore;
    })) << "the service kept descriptors of the unfinished frame";
    fault_test::figure("%s: session ended after %.0f ms (deadline %d ms), fresh client in %.1f ms",
                       c.name, endedMs, kDeadlineMs, freshMs);
  }
  EXPECT_EQ(logLinesOnce("(reason: frame-deadline)", 2), 2u);
  EXPECT_EQ(logLines("still incomplete (frame deadline"), 2u);
}

// A steady stream of frames, each in two writes, the second of which also begins the next
// frame: the service always holds part of one frame, but each arrives within the frame deadline
// (lowered to 1 s), so the stream goes on for several deadlines and every call is answered.
TEST_F(HostileFrames, AStreamOfFramesEachInTimeOutlastsTheFrameDeadline) {
  constexpr int kDeadlineMs = 1000;
  constexpr int kFrames = 70;  // one every 50 ms: 3.5 s
  start({{"BINDER_HOST_FRAME_DEADLINE_MS", std::to_string(kDeadlineMs)}});
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  FrameHeader header = callHeader(4096);
  header.code = binder_host::internal::kPingTransaction;
  const std::vector<uint8_t> frame = frameBytes(header, std::vector<uint8_t>(4096, 0));
  constexpr size_t kHead = 1500;  // bytes of a frame written with the end of the one before
  const std::vector<uint8_t> head(frame.begin(), frame.begin() + kHead);
  std::vector<uint8_t> tailAndHead(frame.begin() + kHead, frame.end());
  tailAndHead.insert(tailAndHead.end(), head.begin(), head.end());
  const auto begin = Clock::now();
  bool sent = raw_stream::sendWithDescriptors(fd, head, {});
  for (int i = 1; i < kFrames && sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = raw_stream::sendWithDescriptors(fd, tailAndHead, {});
  }
  sent = sent && raw_stream::sendWithDescriptors(
                     fd, std::vector<uint8_t>(frame.begin() + kHead, frame.end()), {});
  const double streamMs = millisecondsSince(begin);
  EXPECT_TRUE(sent) << "the session ended " << streamMs << " ms into the stream";
  size_t replies = 0;
  FrameChannel reader(dup(fd));
  while (replies < static_cast<size_t>(kFrames)) {
    pollfd readable = {reader.fd(), POLLIN, 0};
    if (poll(&readable, 1, 5000) <= 0) break;
    std::vector<binder_host::internal::Frame> frames;
    binder_host::internal::EndNote error;
    const ReadResult result = reader.read(false, &frames, &error);
    if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) break;
    for (const auto& received : frames) replies += received.header.type == FrameType::kReply;
  }
  EXPECT_EQ(replies, static_cast<size_t>(kFrames));
  EXPECT_EQ(logLines("still incomplete"), 0u);
  close(fd);
  fault_test::figure(
      "%d frames over %.0f ms, each incomplete for 50 ms (deadline %d ms): %zu "
      "answered",
      kFrames, streamMs, kDeadlineMs, replies);
}

// Descriptors pending in frames whose batches never come, over several sessions (each of a process
// of its own): past the process's bound (lowered to 600) the session that would go over it ends, so
// the attacker holds at most that many of the service's descriptors, and all come back when the
// sessions end.
TEST_F(HostileFrames, PendingDescriptorsPastTheProcessBoundEndTheSession) {
  constexpr int kBound = 600;
  start({{"BINDER_HOST_MAX_PENDING_FDS", std::to_string(kBound)},
         {"BINDER_HOST_FRAME_DEADLINE_MS", "60000"}});
  const int descriptorsBefore = serviceDescriptors();
  // Each frame announces 506 descriptors and carries the first 253.
  FrameHeader header = callHeader(506 * 8);
  header.objectCount = 506;
  header.fdCount = 506;
  std::vector<uint8_t> body(506 * (8 + sizeof(WireObject)));
  for (uint32_t i = 0; i < 506; ++i) {
    const uint32_t tag = binder_host::internal::kTagFd;
    std::memcpy(body.data() + i * 8, &tag, sizeof(tag));
    const WireObject object{i * 8, WireKind::kWireFd, 0};
    std::memcpy(body.data() + 506 * 8 + i * sizeof(WireObject), &object, sizeof(object));
  }
  const std::vector<uint8_t> frame = frameBytes(header, body);
  const int memfd = memfd_create("hostile", MFD_CLOEXEC);
  const std::vector<int> fds(253, memfd);
  std::vector<int> attackers;
  int ended = 0;
  int peak = 0;
  for (int i = 0; i < 4; ++i) {
    // Each of a process of its own (one process may hold half the bound).
    const std::vector<int> connected = connectRawFromChild(1);
    ASSERT_EQ(connected.size(), 1u);
    const int fd = connected.front();
    attackers.push_back(fd);
    sendWithManyDescriptors(fd, frame, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, fault_test::descriptorCountOf(service_));
  }
  close(memfd);
  for (int fd : attackers) ended += raw_stream::closedByPeer(fd, 500) ? 1 : 0;
  peak = std::max(peak, serviceDescriptors());
  const double freshMs = freshClientMs();
  EXPECT_EQ(ended, 2) << "two sessions' 253 each fit under 600, the third and fourth do not";
  EXPECT_LE(peak - descriptorsBefore, kBound + 4 + 253)
      << "pending descriptors past the bound were kept";
  EXPECT_EQ(logLinesOnce("(reason: incomplete-frame-fds)", 2), 2u);
  EXPECT_EQ(logLines("descriptors in this process"), 2u);
  for (int fd : attackers) close(fd);
  EXPECT_TRUE(transport_test::eventually(
      [&] { return fault_test::descriptorCountOf(service_) == descriptorsBefore; }));
  fault_test::figure(
      "4 sessions each holding 253 descriptors of an unfinished frame, bound %d: %d ended, the "
      "service held at most %d more descriptors, a fresh client answered in %.1f ms",
      kBound, ended, peak - descriptorsBefore, freshMs);
}

// Peers that send two-way calls and never read the answers: pipelined pings, and pings that each
// carry 1,000 binders of the peer (whose references the service gives back in release frames). The
// service stops reading such a peer once its outgoing queue is over the high watermark (16 MiB by
// default), so the flood stalls with the service's memory bounded; a fresh client is answered
// meanwhile; once the peer goes, the memory comes back. With a hard bound set below the watermark
// the session ends instead.
TEST_F(HostileFrames, PeersThatDoNotReadStopBeingRead) {
  enum class Expect { kPaused, kEnded, kCallsPaused };
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;  // the frame sent again and again
    size_t maxUnits;
    Expect expect;
    // Once paused, the peer reads everything: the service writes out its queue and, below the
    // low watermark, reads the rest of the flood and answers every call.
    bool catchesUp;
  };
  const Case cases[] = {
      {"pipelined pings", pingFrame(7, 0), 4000000, Expect::kPaused, true},
      {"pings carrying 1000 binders", pingFrame(7, 1000), 20000, Expect::kPaused, false},
      // BINDER_HOST_QUEUE_HARD_BYTES below the watermark: ended instead of paused.
      {"pipelined pings, hard bound 4 MiB", pingFrame(7, 0), 4000000, Expect::kEnded, false},
      // Calls that take 100 ms each: the replies come slowly, the calls would pile up.
      {"pipelined calls that take 100 ms", blockFrame(100), 1000000, Expect::kCallsPaused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer pipelining small calls is otherwise ended at once by the bound on calls waiting to
    // be run (a few thousand are read in one go): raised here, so that what holds is the bound
    // under test.
    std::vector<std::pair<std::string, std::string>> environment = {
        {"BINDER_HOST_MAX_WAITING_CALLS", "100000000"}};
    if (c.expect == Expect::kEnded) {
      environment.push_back({"BINDER_HOST_QUEUE_HIGH_BYTES", std::to_string(1ll << 40)});
      environment.push_back({"BINDER_HOST_QUEUE_HARD_BYTES", std::to_string(4 << 20)});
    }
    start(environment);
    const int64_t heapBefore = serviceHeap();
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const auto begin = Clock::now();
    const size_t pings = floodUntilStalled(fd, c.unit, c.maxUnits, 2000);
    const double floodMs = millisecondsSince(begin);
    EXPECT_LT(pings, c.maxUnits) << "the service never stopped reading";
    const int64_t heapGrowth = serviceHeap() - heapBefore;
    const double freshMs = freshClientMs();
    switch (c.expect) {
      case Expect::kEnded:
        EXPECT_TRUE(raw_stream::closedByPeer(fd, 5000)) << "the session outlived its hard bound";
        EXPECT_EQ(logLinesOnce("past the outgoing queue's hard bound", 1), 1u);
        break;
      case Expect::kPaused:
        // The queue's watermark (16 MiB), and what the calls read and not yet answered may hold
        // meanwhile (16 MiB of their frames, a third more as parcels; a busy machine answers
        // them late), with what the allocator keeps.
        EXPECT_LT(heapGrowth, 48ll << 20)
            << "the service held the replies of a peer that does not read";
        EXPECT_EQ(logLinesOnce("reading from it pauses until it does", 1), 1u);
        if (c.catchesUp) {
          // The replies to every whole ping sent (a last one cut short stays unanswered).
          size_t replies = 0;
          FrameChannel reader(dup(fd));
          std::vector<binder_host::internal::Frame> frames;
          for (;;) {
            pollfd readable = {reader.fd(), POLLIN, 0};
            if (replies >= pings || poll(&readable, 1, 5000) <= 0) break;
            binder_host::internal::EndNote error;
            frames.clear();
            const ReadResult result = reader.read(false, &frames, &error);
            if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) break;
            for (const auto& frame : frames) replies += frame.header.type == FrameType::kReply;
          }
          EXPECT_EQ(replies, pings) << "the service stopped reading the peer once it caught up";
        }
        break;
      case Expect::kCallsPaused:
        // 1,024 calls of about 100 bytes wait, with their records.
        EXPECT_LT(heapGrowth, 4ll << 20) << "the service queued the calls of a peer that pipelines";
        EXPECT_EQ(logLinesOnce("reading from it pauses until half are", 1), 1u);
        break;
    }
    close(fd);
    int64_t heapAfter = 0;
    EXPECT_TRUE(transport_test::eventually([&] {
      heapAfter = serviceHeap();
      return heapAfter - heapBefore < (2 << 20);
    })) << "the queue of the peer that left was kept: +"
        << (heapAfter - heapBefore);
    fault_test::figure(
        "%s: %zu frames went in (%.0f ms) before the service %s; service heap +%.1f MiB at "
        "most, +%.2f MiB once the peer left; a fresh client answered in %.1f ms",
        c.name, pings, floodMs,
        c.expect == Expect::kEnded ? "ended the session" : "stopped reading",
        heapGrowth / 1048576.0, (heapAfter - heapBefore) / 1048576.0, freshMs);
    TearDown();
    good_ = nullptr;
  }
}

// Sessions per peer process (lowered to 8): the ninth connection of one process is accepted and
// closed at once (its client fails instead of waiting), logged at most once a second; when one of
// the eight goes, the process may connect again.
TEST_F(HostileFrames, SessionsPastThePerPeerBoundAreRefused) {
  constexpr int kBound = 8;
  start({{"BINDER_HOST_MAX_SESSIONS_PER_PEER", std::to_string(kBound)}});
  // Our own client is one session of this process.
  std::vector<int> held;
  for (int i = 1; i < kBound; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(transport_test::eventually([&] {
    int32_t sum = 0;
    return transport_test::add(good_, 1, 2, &sum) == STATUS_OK && sum == 3;
  }));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0) << "the connection itself is made";
    EXPECT_TRUE(raw_stream::closedByPeer(fd, 2000)) << "a session past the bound was served";
    close(fd);
  }
  const auto begin = Clock::now();
  AIBinder* refused = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(AIBinder_ping(refused), STATUS_DEAD_OBJECT);
  const double refusedMs = millisecondsSince(begin);
  EXPECT_LT(refusedMs, 1000);
  AIBinder_decStrong(refused);
  const size_t refusalLines = logLinesOnce("BINDER_HOST_MAX_SESSIONS_PER_PEER", 1);
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LE(refusalLines, 2u) << "one line a second at most";
  // The process's existing sessions are served all the while.
  int32_t sum = 0;
  EXPECT_EQ(transport_test::add(good_, 2, 3, &sum), STATUS_OK);
  close(held.back());
  held.pop_back();
  double freshMs = -1;
  EXPECT_TRUE(transport_test::eventually([&] {
    AIBinder* fresh = binder_host::connectToPath(path_.c_str());
    if (fresh == nullptr) return false;
    const bool served = AIBinder_ping(fresh) == STATUS_OK;
    AIBinder_decStrong(fresh);
    return served;
  })) << "the process could not connect again once under the bound";
  for (int fd : held) close(fd);
  // The service learns of those closes (and of the probe's own end above) asynchronously: a
  // connection made before it has may still find the bound full.
  EXPECT_TRUE(transport_test::eventually([&] {
    AIBinder* probe = binder_host::connectToPath(path_.c_str());
    if (probe == nullptr) return false;
    const bool served = AIBinder_ping(probe) == STATUS_OK;
    AIBinder_decStrong(probe);
    return served;
  }));
  (void)serviceDescriptors();  // and of the probe's end
  freshMs = freshClientMs();
  fault_test::figure(
      "sessions per peer process bound %d: connections past it closed at once, a client past it "
      "failed in "
      "%.1f ms; once under it a fresh client answered in %.1f ms",
      kBound, refusedMs, freshMs);
}

// Many sessions of one process that pipeline pings and read nothing: each pauses at its own high
// watermark, and together they would be owed one each. The peer's queues are bounded together:
// sessions that take the sum past its bound end, the service's memory stays within it, and a
// fresh client is answered.
TEST_F(HostileFrames, NonReadingSessionsOfOneProcessShareOneQueueBound) {
  constexpr int kSessions = 8;
  constexpr size_t kHigh = 1 << 20;    // each session pauses here
  constexpr size_t kPeer = 3 * kHigh;  // all of them together
  start({{"BINDER_HOST_MAX_WAITING_CALLS", "100000000"},
         {"BINDER_HOST_QUEUE_HIGH_BYTES", std::to_string(kHigh)},
         {"BINDER_HOST_PEER_QUEUE_BYTES", std::to_string(kPeer)}});
  const int64_t heapBefore = serviceHeap();
  std::vector<int> fds;
  for (int i = 0; i < kSessions; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    (void)floodUntilStalled(fd, pingFrame(7, 0), 4000000, 1000);
  }
  const int64_t heapGrowth = serviceHeap() - heapBefore;
  int ended = 0;
  for (int fd : fds) {
    pollfd p = {fd, POLLRDHUP, 0};
    ended += poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  EXPECT_GE(ended, kSessions - 4) << "sessions past the peer's bound were kept";
  EXPECT_LT(ended, kSessions) << "the sessions within the bound were ended too";
  EXPECT_GE(logLinesOnce("(reason: peer-queue-bound)", 1), 1u);
  // The queues together, and what one session's pause may add (its last replies).
  EXPECT_LT(heapGrowth, static_cast<int64_t>(kPeer + 4 * kHigh)) << heapGrowth;
  const double freshMs = freshClientMs();
  for (int fd : fds) close(fd);
  fault_test::figure(
      "%d non-reading sessions of one process (high watermark %zu KiB each, %zu KiB for the "
      "process): %d ended, service heap +%lld KiB; a fresh client answered in %.1f ms",
      kSessions, kHigh / 1024, kPeer / 1024, ended, static_cast<long long>(heapGrowth / 1024),
      freshMs);
}

// One-way calls of one process on many sessions: each session keeps to its window, but the calls
// wait behind one that blocks the service's object, and together they would be held many
// windows over. The sessions that take the process's sum past its bound end; a fresh client is
// answered.
TEST_F(HostileFrames, OnewayCallsOfOneProcessShareOneBound) {
  constexpr int kSessions = 6;
  constexpr size_t kPerSession = 7 << 20;  // within a session's window of 8 MiB
  constexpr size_t kPadding = 64 << 10;
  start({});
  auto oneway = [](int32_t milliseconds, size_t padding) {
    std::vector<uint8_t> bytes = blockFrame(milliseconds);
    FrameHeader header;
    std::memcpy(&header, bytes.data(), kFrameHeaderSize);
    header.flags = FLAG_ONEWAY;
    header.dataSize += static_cast<uint32_t>(padding);
    std::memcpy(bytes.data(), &header, kFrameHeaderSize);
    bytes.resize(bytes.size() + padding, 0);
    return bytes;
  };
  std::vector<int> fds;
  for (int i = 0; i < kSessions; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // The first blocks the root for a while; the rest wait behind it.
    if (i == 0) {
      ASSERT_TRUE(raw_stream::sendWithDescriptors(fd, oneway(5000, 0), {}));
    }
    const std::vector<uint8_t> unit = oneway(0, kPadding);
    for (size_t sent = 0; sent + unit.size() <= kPerSession; sent += unit.size()) {
      if (!raw_stream::sendWithDescriptors(fd, unit, {})) break;
    }
  }
  size_t ended = 0;
  EXPECT_TRUE(transport_test::eventually([&] {
    ended = logLines("(reason: peer-oneway-bound)");
    return ended >= 1;
  }));
  EXPECT_LE(ended, static_cast<size_t>(kSessions - 4)) << "sessions within the bound ended";
  const double freshMs = freshClientMs();
  for (int fd : fds) close(fd);
  fault_test::figure(
      "%d sessions of one process with %zu MiB of one-way calls each held behind a blocked call: "
      "%zu ended past the process's bound; a fresh client answered in %.1f ms",
      kSessions, kPerSession >> 20, ended, freshMs);
}

// Two-way calls of one process on many sessions: each session keeps under its bound on calls
// read and not yet answered (lowered to 4 MiB here), but its calls are slow and the pool reads
// them faster than it runs them, so that together they would be held many sessions' bounds over.
// The session whose call takes the process's sum past four sessions' bounds ends; a fresh client
// is answered.
TEST_F(HostileFrames, TwoWayCallsOfOneProcessShareOneBound) {
  constexpr size_t kSessionBound = 4 << 20;
  constexpr int kSessions = 16;
  constexpr int kCallsPerSession = 200;   // 3.2 MiB a session: under its bound
  constexpr size_t kPadding = 16 * 1024;  // a frame of 16 KiB
  start({{"BINDER_HOST_MAX_UNANSWERED_BYTES", std::to_string(kSessionBound)}});
  std::vector<uint8_t> unit = blockFrame(50);
  FrameHeader header;
  std::memcpy(&header, unit.data(), kFrameHeaderSize);
  header.dataSize += static_cast<uint32_t>(kPadding);
  std::memcpy(unit.data(), &header, kFrameHeaderSize);
  unit.resize(unit.size() + kPadding, 0);
  const std::vector<int> fds = connectRawFromChild(kSessions);
  ASSERT_EQ(fds.size(), static_cast<size_t>(kSessions));
  std::vector<std::thread> writers;
  for (int fd : fds) {
    writers.emplace_back([fd, &unit] {
      for (int call = 0; call < kCallsPerSession; ++call) {
        // A session ended meanwhile takes no more.
        if (!raw_stream::sendWithDescriptors(fd, unit, {})) break;
      }
    });
  }
  size_t ended = 0;
  EXPECT_TRUE(transport_test::eventually([&] {
    ended = logLines("(reason: peer-calls-bound)");
    return ended >= 1;
  }));
  EXPECT_LE(ended, static_cast<size_t>(kSessions - 4)) << "sessions within the bound ended";
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& writer : writers) writer.join();
  for (int fd : fds) close(fd);
  const double freshMs = freshClientMs();
  fault_test::figure(
      "%d sessions of one process sending %d slow calls of 16 KiB each: %zu ended past the "
      "process's bound; a fresh client answered in %.1f ms",
      kSessions, kCallsPerSession, ended, freshMs);
}

// A two-way kStallOnDeath call of the test class: the service keeps `binderId` (an object of
// ours), and when our session ends, its death recipient holds the platform thread `milliseconds`.
std::vector<uint8_t> stallOnDeathFrame(uint64_t binderId, int32_t milliseconds) {
  AParcel* parcel = AParcel_create();
  EXPECT_EQ(AParcel_writeString(parcel, transport_test::kDescriptor,
                                static_cast<int32_t>(std::strlen(transport_test::kDescriptor))),
            STATUS_OK);
  std::vector<uint8_t> data(static_cast<size_t>(AParcel_getDataSize(parcel)));
  EXPECT_EQ(AParcel_marshal(parcel, data.data(), 0, data.size()), STATUS_OK);
  AParcel_delete(parcel);
  const uint32_t offset = static_cast<uint32_t>(data.size());
  data.resize(data.size() + 8, 0);
  const uint32_t tag = binder_host::internal::kTagBinder;
  std::memcpy(data.data() + offset, &tag, sizeof(tag));
  data.resize(data.size() + 4);
  std::memcpy(data.data() + offset + 8, &milliseconds, sizeof(milliseconds));
  FrameHeader header;
  header.type = FrameType::kTransaction;
  header.code = transport_test::kStallOnDeath;
  header.target = 1;
  header.arg = 5;
  header.senderThread = 1;
  header.dataSize = static_cast<uint32_t>(data.size());
  header.objectCount = 1;
  const WireObject object{offset, WireKind::kWireSenderBinder, binderId};
  data.resize(data.size() + sizeof(object));
  std::memcpy(data.data() + header.dataSize, &object, sizeof(object));
  return frameBytes(header, data);
}

// Releases owed by one process's sessions: each session owes few, but the service's platform
// thread (which writes them) is held up, and together they pass the process's bound (here
// BINDER_HOST_PEER_QUEUE_BYTES / 64 = 4,096 releases). The process's newest session ends; its
// oldest goes on; a fresh client is answered.
TEST_F(HostileFrames, ReleasesOwedToOneProcessShareOneBound) {
  constexpr int kSessions = 4;
  constexpr int kPingsPerSession = 6;
  constexpr uint32_t kBindersPerPing = 250;  // 1,500 owed a session, 6,000 in all
  start({{"BINDER_HOST_PEER_QUEUE_BYTES", std::to_string(4096 * kFrameHeaderSize)}});
  // A binder of another connection's, whose death holds the platform thread for 3 s.
  const int holder = connectRaw();
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(raw_stream::sendWithDescriptors(holder, stallOnDeathFrame(2, 3000), {}));
  {
    FrameChannel reader(dup(holder));
    bool answered = false;
    pollfd readable = {reader.fd(), POLLIN, 0};
    while (!answered && poll(&readable, 1, 5000) == 1) {
      std::vector<binder_host::internal::Frame> frames;
      binder_host::internal::EndNote error;
      const ReadResult result = reader.read(false, &frames, &error);
      if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) break;
      for (const auto& received : frames) {
        answered |= received.header.type == FrameType::kReply && received.header.code == 0;
      }
    }
    ASSERT_TRUE(answered) << "the service did not take the binder";
  }
  close(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The attacker is a process of its own (the test's clients are not its sessions).
  const std::vector<int> fds = connectRawFromChild(kSessions);
  ASSERT_EQ(fds.size(), static_cast<size_t>(kSessions));
  for (int fd : fds) {
    for (int ping = 0; ping < kPingsPerSession; ++ping) {
      ASSERT_TRUE(raw_stream::sendWithDescriptors(
          fd, pingFrame(100 + ping, kBindersPerPing, 2 + ping * kBindersPerPing), {}));
    }
  }
  size_t ended = 0;
  EXPECT_TRUE(transport_test::eventually([&] {
    ended = logLines("(reason: peer-release-bound)");
    return ended >= 1;
  }));
  // The newest session is the one ended: its socket reaches its end once its replies are read.
  auto reachesEnd = [](int fd) {
    std::vector<uint8_t> sink(1 << 16);
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 2000) == 1) {
      const ssize_t got = recv(fd, sink.data(), sink.size(), 0);
      if (got <= 0) return got == 0;
    }
    return false;
  };
  EXPECT_TRUE(reachesEnd(fds.back())) << "the newest session was not ended";
  // 6,000 owed, 1,500 a session: two sessions' releases are always within the bound (the newest
  // may be ended before it owes much, and the next newest after it).
  EXPECT_LE(ended, static_cast<size_t>(kSessions - 2))
      << "more sessions ended than the bound needs";
  const double freshMs = freshClientMs();
  // The oldest still answers.
  ASSERT_TRUE(raw_stream::sendWithDescriptors(fds.front(), pingFrame(999, 0), {}));
  FrameChannel reader(dup(fds.front()));
  bool answered = false;
  while (!answered) {
    pollfd readable = {reader.fd(), POLLIN, 0};
    if (poll(&readable, 1, 5000) <= 0) break;
    std::vector<binder_host::internal::Frame> frames;
    binder_host::internal::EndNote error;
    const ReadResult result = reader.read(false, &frames, &error);
    if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) break;
    for (const auto& received : frames) {
      answered |= received.header.type == FrameType::kReply && received.header.arg == 999;
    }
  }
  EXPECT_TRUE(answered) << "the oldest session no longer answers";
  for (int fd : fds) close(fd);
  fault_test::figure(
      "%d sessions of one process owing %u releases each while the platform thread is held: "
      "%zu ended past the process's bound (the newest), a fresh client answered in %.1f ms",
      kSessions, kPingsPerSession * kBindersPerPing, ended, freshMs);
}

// A lane must be a new connection of the peer's own: a duplicate of the peer's end of its session
// (the service would hold both ends, and the connection would outlive the peer) ends the session.
// Lanes count towards the peer's bound of connections: the one past it ends its session, and the
// peer's other sessions go on.
TEST_F(HostileFrames, LanesAreNewConnectionsOfThePeerAndCountTowardsItsBound) {
  constexpr int kBound = 6;
  start({{"BINDER_HOST_MAX_SESSIONS_PER_PEER", std::to_string(kBound)}});
  auto offerLane = [](int session, int lane) {
    FrameHeader header;
    header.type = FrameType::kLane;
    header.fdCount = 1;
    return raw_stream::sendWithDescriptors(session, frameBytes(header), {lane});
  };
  // Lanes are offered only by a peer that announced them.
  const std::vector<uint8_t> hello = raw_stream::helloBytes();
  const int looped = connectRaw();
  ASSERT_GE(looped, 0);
  ASSERT_TRUE(raw_stream::sendWithDescriptors(looped, hello, {}));
  const int duplicate = dup(looped);
  ASSERT_TRUE(offerLane(looped, duplicate));
  close(duplicate);
  EXPECT_TRUE(raw_stream::closedByPeer(looped, 5000)) << "a lane that is the session's own end";
  close(looped);
  EXPECT_GE(logLinesOnce("(reason: lane-not-from-peer)", 1), 1u);

  // Our client is one connection; a raw session and its lanes make the rest.
  const int session = connectRaw();
  ASSERT_GE(session, 0);
  ASSERT_TRUE(raw_stream::sendWithDescriptors(session, hello, {}));
  std::vector<int> ours;
  for (int i = 0; i < kBound; ++i) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const bool offered = offerLane(session, fds[1]);
    close(fds[1]);
    ours.push_back(fds[0]);
    if (!offered) break;
  }
  EXPECT_TRUE(raw_stream::closedByPeer(session, 5000)) << "lanes past the bound were kept";
  close(session);
  for (int fd : ours) close(fd);
  EXPECT_GE(logLinesOnce("(reason: peer-session-bound)", 1), 1u);
  int32_t sum = 0;
  EXPECT_EQ(transport_test::add(good_, 2, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 5);
}

// Idle sessions (timeout lowered to 0.5 s). A held binder stays valid while its process lives: a
// client that holds only the service's root, a connection that says nothing and a client whose
// object the service holds all stay served, however long they are quiet. A process that opens
// connections and leaves them (here a child with 24) keeps the allowance of idle connections, 16:
// the idle timeout ends the rest, newest first.
TEST_F(HostileFrames, IdleSessionsStayButAPeersIdleConnectionsAreBounded) {
  constexpr int kIdleMs = 500;
  constexpr int kHoarded = 24;
  constexpr int kKept = 16;  // Session::kIdleConnectionsKept
  start({{"BINDER_HOST_IDLE_TIMEOUT_MS", std::to_string(kIdleMs)}});
  AIBinder* holding = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(holding, nullptr);
  AIBinder* local = transport_test::newObject();
  ABinderProcess_startThreadPool();
  ASSERT_EQ(transport_test::sendBinder(holding, transport_test::kHoldBinder, local), STATUS_OK);
  const int silent = connectRaw();
  ASSERT_GE(silent, 0);
  AIBinder* rootOnly = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(rootOnly, nullptr);
  ASSERT_EQ(AIBinder_ping(rootOnly), STATUS_OK);

  // The hoarder: exits with the number of its connections that the service ended.
  const pid_t hoarder = fork();
  ASSERT_GE(hoarder, 0);
  if (hoarder == 0) {
    std::vector<int> fds;
    for (int i = 0; i < kHoarded; ++i) fds.push_back(connectRaw());
    auto ended = [&] {
      int count = 0;
      for (int fd : fds) {
        pollfd p = {fd, POLLIN, 0};
        count += fd < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0);
      }
      return count;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ended() < kHoarded - kKept && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No more go once the allowance is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kIdleMs));
    _exit(ended());
  }
  int status = -1;
  ASSERT_EQ(waitpid(hoarder, &status, 0), hoarder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kHoarded - kKept) << "idle connections of the hoarder ended";
  EXPECT_GE(logLinesOnce("(reason: idle-timeout)", kHoarded - kKept),
            static_cast<size_t>(kHoarded - kKept));

  // Well past the timeout: the held root answers, the silent connection is open, the client whose
  // object the service holds is served.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIdleMs));
  EXPECT_EQ(AIBinder_ping(rootOnly), STATUS_OK) << "a held root looked dead after the idle timeout";
  pollfd p = {silent, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a quiet connection of a process within its allowance ended";
  int32_t sum = 0;
  EXPECT_EQ(transport_test::add(holding, 3, 4, &sum), STATUS_OK);
  EXPECT_EQ(transport_test::call(holding, transport_test::kDropHeld, nullptr), STATUS_OK);
  close(silent);
  AIBinder_decStrong(rootOnly);
  AIBinder_decStrong(holding);
  AIBinder_decStrong(local);
  const double freshMs = freshClientMs();
  fault_test::figure(
      "idle timeout %d ms: a held root, a quiet connection and a held object stayed; %d of %d "
      "idle connections of one process ended; a fresh client answered in %.1f ms",
      kIdleMs, kHoarded - kKept, kHoarded, freshMs);
}

}  // namespace
