// Peers that speak the protocol correctly and misbehave on purpose in how they call, against a
// real service process (peer_transport_peer serve: four pool threads and the joined main thread):
//
// - a peer that answers each of the service's questions with another call aimed at the asking
//   thread (nesting without end) gets its call past the nesting bound refused;
// - peers that never answer the service's questions hold its threads only until the callback
//   deadline, and meanwhile the service still answers others;
// - dumps into pipes that nobody reads hold no thread, stall no one-way queue, and give their
//   descriptors back at the dump deadline; dump output reaches the peer cut at exactly its bound,
//   whatever the class's writes; a class that keeps its output descriptor is let go at the
//   deadline;
// - one-way calls queued behind a stalled object by sessions that then end are dropped beyond
//   a process-wide bound, their descriptors closed;
// - a peer that sends two-way calls without waiting for their replies loses its session past the
//   bound on calls waiting to be run;
// - a second reply to one call ends the session that sent it.
//
// Each test prints "figure:" lines with what the attack cost the service.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/dispatch_limits.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/binder/binder_internal.h"
#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/fault_support.h"
#include "../peers/transport_service.h"
#include "raw_stream.h"

namespace {

using binder_host::internal::Frame;
using binder_host::internal::FrameChannel;
using binder_host::internal::FrameType;
using binder_host::internal::kDumpTransaction;
using binder_host::internal::kInterfaceTransaction;
using binder_host::internal::kTagBinder;
using binder_host::internal::OutgoingFrame;
using binder_host::internal::ReadResult;
using binder_host::internal::WireKind;
using binder_host::internal::WireObject;
using Clock = std::chrono::steady_clock;

// A number field of /proc/PID/status ("Threads:", "RssShmem:" in kB, ...); -1 when unreadable.
long statusFieldOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

int threadCountOf(pid_t pid) { return static_cast<int>(statusFieldOf(pid, "Threads:")); }

// The memory that the dump buffers open in process `pid` hold (their allocated blocks).
long long dumpBufferBytesOf(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  long long bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    struct stat info {};
    if (target.find("binder_host-dump") != std::string::npos &&
        stat(entry.path().c_str(), &info) == 0) {
      bytes += static_cast<long long>(info.st_blocks) * 512;
    }
  }
  return bytes;
}

// A client that writes frames by hand, so that it can do what the platform never does: answer a
// question with another call, or not at all. It offers one object of its own, id 2.
class RawClient {
 public:
  static constexpr uint64_t kOurObject = 2;

  explicit RawClient(const std::string& path) : channel_(connectTo(path)) {}
  int fd() const { return channel_.fd(); }

  // Calls kHoldBinder on the service's root, handing it our object (the service then asks that
  // object its interface, a call back into us). `targetThread`: the service thread that must
  // run it (a nested call), 0 for any. Returns the call's id.
  uint64_t holdOurObject(uint64_t targetThread) {
    AParcel* parcel = AParcel_create();
    EXPECT_EQ(AParcel_writeString(parcel, transport_test::kDescriptor,
                                  static_cast<int32_t>(std::strlen(transport_test::kDescriptor))),
              STATUS_OK);
    const uint32_t slot = static_cast<uint32_t>(AParcel_getDataSize(parcel));
    EXPECT_EQ(AParcel_writeUint32(parcel, kTagBinder), STATUS_OK);
    EXPECT_EQ(AParcel_writeUint32(parcel, 0), STATUS_OK);
    std::vector<uint8_t> data(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(AParcel_marshal(parcel, data.data(), 0, data.size()), STATUS_OK);
    AParcel_delete(parcel);
    const WireObject object{slot, WireKind::kWireSenderBinder, kOurObject};

    OutgoingFrame frame;
    frame.header.type = FrameType::kTransaction;
    frame.header.code = transport_test::kHoldBinder;
    frame.header.target = 1;
    frame.header.arg = nextCall_++;
    frame.header.senderThread = kOurThread;
    frame.header.targetThread = targetThread;
    frame.header.dataSize = static_cast<uint32_t>(data.size());
    frame.header.objectCount = 1;
    frame.data = data.data();
    frame.objects = &object;
    send(frame);
    return frame.header.arg;
  }

  // The bytes of a kBlock(`milliseconds`) call on the service's root, to be written with others
  // in one write.
  std::vector<uint8_t> blockCall(int32_t milliseconds) {
    AParcel* parcel = AParcel_create();
    EXPECT_EQ(AParcel_writeString(parcel, transport_test::kDescriptor,
                                  static_cast<int32_t>(std::strlen(transport_test::kDescriptor))),
              STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(parcel, milliseconds), STATUS_OK);
    std::vector<uint8_t> data(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(AParcel_marshal(parcel, data.data(), 0, data.size()), STATUS_OK);
    AParcel_delete(parcel);
    binder_host::internal::FrameHeader header;
    header.type = FrameType::kTransaction;
    header.code = transport_test::kBlock;
    header.target = 1;
    header.arg = nextCall_++;
    header.senderThread = kOurThread;
    header.dataSize = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  }

  // Sends a reply to call `callId` of the service with `status` and no data.
  void reply(uint64_t callId, binder_status_t status) {
    OutgoingFrame frame;
    frame.header.type = FrameType::kReply;
    frame.header.code = static_cast<uint32_t>(status);
    frame.header.arg = callId;
    send(frame);
  }

  // The next frame from the service (releases and one-way reports skipped); false when none
  // comes within `timeoutMs` or the connection ends.
  bool next(Frame* frame, int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (!frames_.empty()) {
        *frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        if (frame->header.type == FrameType::kReply ||
            frame->header.type == FrameType::kTransaction) {
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd readable = {channel_.fd(), POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
      binder_host::internal::EndNote error;
      const ReadResult result = channel_.read(false, &frames_, &error);
      if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) return false;
    }
  }

 private:
  static constexpr uint64_t kOurThread = 0x7e57;

  static int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
    return fd;
  }

  void send(const OutgoingFrame& frame) {
    binder_host::internal::EndNote error;
    const auto result = channel_.send(frame, false, &error);
    EXPECT_TRUE(result == binder_host::internal::SendResult::kSent) << error.text;
  }

  FrameChannel channel_;
  std::vector<Frame> frames_;
  uint64_t nextCall_ = 1;
};

// The service process, started with `environment` (NAME=VALUE) and its stderr in a log file.
class FaultHostileCalls : public ::testing::Test {
 protected:
  static constexpr const char* kName = "binder_host.test.ITransportTest/hostile";

  void start(const std::vector<std::pair<std::string, std::string>>& environment) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    logPath_ = registry_.directory() + "/service.log";
    service_ = fault_test::withStderrTo(logPath_, [&] {
      return transport_test::startPeer({"serve", kName});
    });
    for (const auto& [name, value] : environment) unsetenv(name.c_str());
    ASSERT_GT(service_, 0);
    guard_ = std::make_unique<fault_test::KillOnExit>(service_);
    std::string reason;
    path_ = binder_host::serviceSocketPath(kName, &reason);
    ASSERT_FALSE(path_.empty()) << reason;
    ASSERT_TRUE(transport_test::eventually([&] { return answersFreshClient(nullptr); }));
    baselineFds_ = fault_test::settled([&] { return fault_test::descriptorCountOf(service_); });
    baselineThreads_ = threadCountOf(service_);
  }

  // Whether a new session of ours is answered (kAdd); `milliseconds`: how long that took, from
  // connecting to the answer.
  bool answersFreshClient(double* milliseconds) {
    const auto begin = Clock::now();
    AIBinder* fresh = binder_host::connectToPath(path_.c_str());
    if (fresh == nullptr) return false;
    int32_t sum = 0;
    const binder_status_t status = transport_test::add(fresh, 2, 3, &sum);
    if (milliseconds != nullptr) *milliseconds = fault_test::millisecondsSince(begin);
    AIBinder_decStrong(fresh);
    return status == STATUS_OK && sum == 5;
  }

  size_t logLinesWith(const std::string& text) {
    return fault_test::linesWith(logPath_, text).size();
  }

  int serviceFds() {
    return fault_test::settled([&] { return fault_test::descriptorCountOf(service_); });
  }

  fault_test::TemporaryRegistry registry_;
  std::string logPath_;
  std::string path_;
  pid_t service_ = -1;
  std::unique_ptr<fault_test::KillOnExit> guard_;
  int baselineFds_ = 0;
  int baselineThreads_ = 0;
};

TEST_F(FaultHostileCalls, CallNestedPastTheBoundIsRefusedAndTheServiceGoesOn) {
  // Without the bound the service's stack overflows at a depth of a few thousand; 10,000 is far
  // past that.
  constexpr int kMaxAttempts = 10000;
  start({});
  const uint32_t bound = binder_host::DispatchLimits().maxNestingDepth;
  RawClient attacker(path_);
  uint64_t lastCall = attacker.holdOurObject(0);
  int sent = 1;
  Frame frame;
  bool refused = false;
  while (sent < kMaxAttempts) {
    ASSERT_TRUE(attacker.next(&frame)) << "the service stopped after " << sent << " calls";
    if (frame.header.type == FrameType::kReply) {
      EXPECT_EQ(frame.header.arg, lastCall);
      EXPECT_EQ(static_cast<binder_status_t>(frame.header.code), STATUS_FAILED_TRANSACTION);
      refused = true;
      break;
    }
    if (frame.header.code != kInterfaceTransaction) continue;
    // Instead of answering the question, call again, aimed at the thread that asked.
    lastCall = attacker.holdOurObject(frame.header.senderThread);
    ++sent;
  }
  ASSERT_TRUE(refused);
  // The first call runs at depth 1; the bound lets `bound` run at once, the next is refused.
  EXPECT_EQ(sent, static_cast<int>(bound) + 1);
  const int threads = threadCountOf(service_);
  double ms = 0;
  EXPECT_TRUE(answersFreshClient(&ms));
  EXPECT_LT(ms, 1000.0);
  EXPECT_EQ(logLinesWith("nested deeper than " + std::to_string(bound)), 1u);
  fault_test::figure(
      "nesting: refused at call %d (bound %u), service threads %d -> %d, fresh "
      "client answered in %.1f ms while the attacker waits",
      sent, bound, baselineThreads_, threads, ms);
}

TEST_F(FaultHostileCalls, UnansweredCallbacksHoldThreadsOnlyUntilTheDeadline) {
  constexpr int kTimeoutMs = 2000;
  // As many as the service's threads (four pool threads and the joined main thread), each of its
  // own process (one process may hold only half the pool): without spare threads for those that
  // wait on clients, nobody else would be answered until the deadline.
  constexpr int kAttackers = 5;
  start({{"BINDER_HOST_CALLBACK_TIMEOUT_MS", std::to_string(kTimeoutMs)}});
  int asked[2];
  ASSERT_EQ(pipe2(asked, O_CLOEXEC), 0);
  std::vector<pid_t> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Asked its interface, it says so and answers nothing; 0 once its session ended.
      close(asked[0]);
      RawClient attacker(path_);
      attacker.holdOurObject(0);
      Frame frame;
      if (!attacker.next(&frame) || frame.header.type != FrameType::kTransaction ||
          frame.header.code != kInterfaceTransaction) {
        _exit(2);
      }
      const char byte = 1;
      if (write(asked[1], &byte, 1) != 1) _exit(3);
      _exit(raw_stream::closedByPeer(attacker.fd(), 20000) ? 0 : 1);
    }
    attackers.push_back(child);
  }
  close(asked[1]);
  char bytes[kAttackers];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = read(asked[0], bytes + got, sizeof(bytes) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(asked[0]);
  ASSERT_EQ(got, sizeof(bytes)) << "not every attacker was asked its interface";
  const auto held = Clock::now();
  double during = 0;
  EXPECT_TRUE(answersFreshClient(&during));
  EXPECT_LT(during, 1000.0);
  const int threadsDuring = threadCountOf(service_);

  // At the deadline each attacker's session ends.
  for (pid_t child : attackers) {
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const double endedAfter = fault_test::millisecondsSince(held);
  EXPECT_TRUE(transport_test::eventually([&] {
    return logLinesWith("was not answered within " + std::to_string(kTimeoutMs) +
                        " ms (reason: callback-timeout)") == static_cast<size_t>(kAttackers);
  }));
  double after = 0;
  EXPECT_TRUE(answersFreshClient(&after));
  EXPECT_LT(after, 1000.0);
  const int fds = serviceFds();
  EXPECT_LE(fds, baselineFds_);
  fault_test::figure(
      "silent listeners: %d attackers; fresh client answered in %.1f ms while "
      "they held, %.1f ms after; their sessions ended %.0f ms after they held "
      "(deadline %d ms); service threads %d -> %d; descriptors %d -> %d",
      kAttackers, during, after, endedAfter, kTimeoutMs, baselineThreads_, threadsDuring,
      baselineFds_, fds);
}

// One peer's objects may hold at most half the pool in waits for their answers: a peer that keeps
// many callbacks pending (answering each just inside its deadline, or never) has its further
// callbacks refused at once, and the rest of the pool serves everyone else.
TEST_F(FaultHostileCalls, CallbacksOfOnePeerHoldAtMostHalfThePool) {
  constexpr int kCalls = 8;
  constexpr int kShare = 2;  // half of the service's four pool threads
  start({{"BINDER_HOST_CALLBACK_TIMEOUT_MS", "30000"}});
  RawClient attacker(path_);
  for (int i = 0; i < kCalls; ++i) attacker.holdOurObject(0);
  int asked = 0;
  int answered = 0;
  Frame frame;
  while (asked + answered < kCalls && attacker.next(&frame, 5000)) {
    if (frame.header.type == FrameType::kTransaction &&
        frame.header.code == kInterfaceTransaction) {
      ++asked;
    } else if (frame.header.type == FrameType::kReply) {
      ++answered;  // its callback was refused, so the call is answered at once
    }
  }
  EXPECT_EQ(asked, kShare) << "callbacks sent to one peer at once";
  EXPECT_EQ(answered, kCalls - kShare);
  double ms = 0;
  EXPECT_TRUE(answersFreshClient(&ms));
  EXPECT_LT(ms, 1000.0);
  EXPECT_GE(logLinesWith("objects already hold half of the pool's threads"), 1u);
  fault_test::figure(
      "%d callbacks into one peer asked at once: %d sent, %d refused; a fresh client answered in "
      "%.1f ms while they were held",
      kCalls, asked, answered, ms);
}

TEST_F(FaultHostileCalls, PipelinedCallsPastTheBoundEndTheirSession) {
  // Two-way calls sent without waiting for their replies, more than the service's threads run
  // at once and more than may wait: past the bound on calls waiting to be run the session ends,
  // and the calls it had queued are dropped. (A small bound here, so that the whole burst is one
  // write that the service reads at once.)
  constexpr uint32_t kBound = 16;
  constexpr int kBlockMs = 1000;
  start({{"BINDER_HOST_MAX_WAITING_CALLS", std::to_string(kBound)}});
  RawClient attacker(path_);
  const auto begin = Clock::now();
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < 2 * kBound; ++i) {
    const std::vector<uint8_t> call = attacker.blockCall(kBlockMs);
    burst.insert(burst.end(), call.begin(), call.end());
  }
  ASSERT_TRUE(raw_stream::sendWithDescriptors(attacker.fd(), burst, {}));
  EXPECT_TRUE(raw_stream::closedByPeer(attacker.fd(), 10000));
  const double endedMs = fault_test::millisecondsSince(begin);
  EXPECT_TRUE(transport_test::eventually([&] {
    return logLinesWith("more than " + std::to_string(kBound) +
                        " calls of the peer wait to be run (reason: too-many-waiting-calls)") == 1u;
  }));
  // The call already running finishes; nothing else of the attacker's runs, so the other
  // threads are free at once (were the dropped calls run, every thread would block for a
  // second).
  double freshMs = 0;
  EXPECT_TRUE(answersFreshClient(&freshMs));
  EXPECT_LT(freshMs, static_cast<double>(kBlockMs));
  const double answeredMs = fault_test::millisecondsSince(begin);
  const int fds = serviceFds();
  EXPECT_LE(fds, baselineFds_);
  fault_test::figure(
      "pipelined calls: %u blocking calls sent at once (bound %u); session ended "
      "after %.0f ms, a fresh client answered %.0f ms after the burst (the running "
      "calls block %d ms); descriptors %d -> %d",
      2 * kBound, kBound, endedMs, answeredMs, kBlockMs, baselineFds_, fds);
}

// Runs `work` on a thread of its own and waits for it up to `timeoutMs`; false (and a failure)
// when it has not returned by then. The thread is detached then: a hung call would otherwise
// hang the test.
bool finishesWithin(int timeoutMs, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

TEST_F(FaultHostileCalls, DumpsIntoPipesNobodyReadsHoldNoThreadAndEndAtTheDeadline) {
  constexpr int kDeadlineMs = 1500;
  constexpr int kDumps = 8;  // more than the service's threads
  const std::string size = std::to_string(1 << 20);
  start({{"BINDER_HOST_DUMP_TIMEOUT_MS", std::to_string(kDeadlineMs)}});
  AIBinder* service = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(service, transport_test::testClass()));

  // An honest reader gets all of a dump larger than a pipe holds.
  {
    fault_test::Pipe pipe;
    std::string text;
    std::thread reader([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(pipe.read, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
    });
    const char* args[] = {size.c_str()};
    EXPECT_EQ(AIBinder_dump(service, pipe.write, args, 1), STATUS_OK);
    pipe.closeWrite();
    reader.join();
    EXPECT_EQ(text.size(), size_t{1} << 20);
  }

  std::vector<std::unique_ptr<fault_test::Pipe>> pipes;
  const auto begin = Clock::now();
  for (int i = 0; i < kDumps; ++i) {
    pipes.push_back(std::make_unique<fault_test::Pipe>());
    const int fd = pipes.back()->write;
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    ASSERT_TRUE(finishesWithin(10000,
                               [&status, service, fd, size] {
                                 const char* args[] = {size.c_str()};
                                 status = AIBinder_dump(service, fd, args, 1);
                               }))
        << "dump " << i << " did not return";
    EXPECT_EQ(status, STATUS_OK);
  }
  const double dumpsMs = fault_test::millisecondsSince(begin);
  double freshMs = 0;
  EXPECT_TRUE(answersFreshClient(&freshMs));
  EXPECT_LT(freshMs, 1000.0);
  const int threads = threadCountOf(service_);
  const int fdsHeld = fault_test::descriptorCountOf(service_);
  const long long buffersHeld = dumpBufferBytesOf(service_);

  // A one-way dump into a full pipe does not stall the object's one-way queue.
  {
    fault_test::Pipe full;
    AParcel* request = AParcel_create();
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(request, full.write), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(request, 1), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(request, size.c_str(), static_cast<int32_t>(size.size())),
              STATUS_OK);
    AParcel* none = nullptr;
    ASSERT_EQ(AIBinder_transact(service, kDumpTransaction, &request, &none, FLAG_ONEWAY),
              STATUS_OK);
    ASSERT_EQ(transport_test::call(
                  service, transport_test::kRecordOneway,
                  [](AParcel* p) { return AParcel_writeInt32(p, 4711); }, nullptr, FLAG_ONEWAY),
              STATUS_OK);
    EXPECT_TRUE(transport_test::eventually([&] {
      bool found = false;
      EXPECT_EQ(transport_test::call(service, transport_test::kRecorded, nullptr,
                                     [&](const AParcel* p) {
                                       int32_t count = 0;
                                       binder_status_t s = AParcel_readInt32(p, &count);
                                       for (int32_t k = 0; s == STATUS_OK && k < count; ++k) {
                                         int32_t value = 0;
                                         s = AParcel_readInt32(p, &value);
                                         found = found || value == 4711;
                                       }
                                       return s;
                                     }),
                STATUS_OK);
      return found;
    }));
  }

  // Past the deadline the service drops what the pipes did not take and lets go of them: each
  // reads as what one pipe holds, then the end, once the test closes its own write ends. Every
  // output that waited is dropped with one line (at its deadline, as the oldest past the bound on
  // waiting outputs, or when its pipe lost its reader): the eight dumps and the one-way one.
  EXPECT_TRUE(transport_test::eventually(
      [&] { return logLinesWith("dump output for pid") >= static_cast<size_t>(kDumps + 1); },
      kDeadlineMs + 10000));
  for (auto& pipe : pipes) pipe->closeWrite();
  size_t largest = 0;
  for (auto& pipe : pipes) {
    size_t got = 0;
    const bool ended = finishesWithin(kDeadlineMs + 10000, [&got, fd = pipe->read] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) got += static_cast<size_t>(n);
    });
    ASSERT_TRUE(ended) << "the service still holds a dump's pipe";
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, size_t{1} << 20);
    largest = std::max(largest, got);
  }
  const double releasedMs = fault_test::millisecondsSince(begin);
  AIBinder_decStrong(service);
  const int fdsAfter = serviceFds();
  EXPECT_LE(fdsAfter, baselineFds_ + 1);  // and the dump thread's wake-up eventfd, made once
  fault_test::figure(
      "dumps into unread pipes: %d dumps of 1 MiB returned in %.1f ms in all, "
      "fresh client answered in %.1f ms; service threads %d -> %d, descriptors "
      "%d -> %d while held -> %d after, dump buffers %lld KiB; pipes released %.0f "
      "ms after the first dump (deadline %d ms), at most %zu bytes delivered into one",
      kDumps, dumpsMs, freshMs, baselineThreads_, threads, baselineFds_, fdsHeld, fdsAfter,
      buffersHeld / 1024, releasedMs, kDeadlineMs, largest);
}

TEST_F(FaultHostileCalls, DumpReachesEveryKindOfDescriptorWhole) {
  // The output goes through the platform's buffer and is written without waiting: each kind of
  // descriptor a client may pass (a pipe, a socket, a terminal, a file) still gets all of it, in
  // order, while it reads.
  constexpr size_t kSize = 256 * 1024;
  start({});
  AIBinder* service = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(service, nullptr);
  struct Kind {
    const char* name;
    // Makes the descriptor to dump into and the one to read it from.
    std::function<bool(int* write, int* read)> make;
  };
  const Kind kinds[] = {
      {"pipe",
       [](int* w, int* r) {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0) return false;
         *r = fds[0];
         *w = fds[1];
         return true;
       }},
      {"socket",
       [](int* w, int* r) {
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
         *r = fds[0];
         *w = fds[1];
         return true;
       }},
      {"terminal",
       [](int* w, int* r) {
         *r = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (*r < 0 || grantpt(*r) != 0 || unlockpt(*r) != 0) return false;
         *w = open(ptsname(*r), O_RDWR | O_NOCTTY | O_CLOEXEC);
         return *w >= 0;
       }},
      {"file",
       [](int* w, int* r) {
         *w = memfd_create("dump-target", MFD_CLOEXEC);
         *r = dup(*w);
         return *w >= 0 && *r >= 0;
       }},
  };
  const std::string size = std::to_string(kSize);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    int writeEnd = -1, readEnd = -1;
    ASSERT_TRUE(kind.make(&writeEnd, &readEnd));
    const bool file = std::strcmp(kind.name, "file") == 0;
    std::string text;
    std::thread reader([&] {
      if (file) return;
      char buffer[65536];
      while (text.size() < kSize) {
        pollfd readable = {readEnd, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) break;
        const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
    });
    const char* args[] = {size.c_str()};
    EXPECT_EQ(AIBinder_dump(service, writeEnd, args, 1), STATUS_OK);
    reader.join();
    if (file) {
      text.resize(kSize + 1);
      text.resize(static_cast<size_t>(pread(readEnd, &text[0], text.size(), 0)));
    }
    EXPECT_EQ(text, std::string(kSize, 'd'));
    close(writeEnd);
    close(readEnd);
  }
  AIBinder_decStrong(service);
}

// Dumps `size` bytes (in writes of at most `most` bytes; 0: all at once) into a pipe that the
// test reads to its end; the dump's status and the bytes that arrived, which must all be 'd'.
binder_status_t dumpIntoPipe(AIBinder* service, size_t size, size_t most, size_t* got) {
  fault_test::Pipe pipe;
  *got = 0;
  bool onlyOutput = true;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipe.read, buffer, sizeof(buffer))) > 0) {
      onlyOutput = onlyOutput && std::string(buffer, size_t(n)) == std::string(size_t(n), 'd');
      *got += static_cast<size_t>(n);
    }
  });
  const std::string sizeText = std::to_string(size);
  const std::string mostText = std::to_string(most);
  const char* args[] = {sizeText.c_str(), mostText.c_str()};
  const binder_status_t status = AIBinder_dump(service, pipe.write, args, 2);
  pipe.closeWrite();
  reader.join();
  EXPECT_TRUE(onlyOutput);
  return status;
}

TEST_F(FaultHostileCalls, DumpOutputIsCutAtItsBound) {
  // A dump that writes more than the bound in one write: the reader gets exactly the bound, and
  // a line says so. What the class writes past the bound is read and dropped, so its writes
  // succeed.
  constexpr uint32_t kBound = 1 << 20;
  start({{"BINDER_HOST_DUMP_MAX_BYTES", std::to_string(kBound)}});
  AIBinder* service = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(service, nullptr);
  size_t got = 0;
  EXPECT_EQ(dumpIntoPipe(service, kBound + 4096, 0, &got), STATUS_OK);
  EXPECT_EQ(got, size_t{kBound});
  EXPECT_TRUE(transport_test::eventually(
      [&] { return logLinesWith("cut at " + std::to_string(kBound) + " bytes") == 1u; }));
  AIBinder_decStrong(service);
}

TEST_F(FaultHostileCalls, DumpOutputKeepsExactlyABoundOfAnySizeWhateverTheWrites) {
  // A bound that is neither a multiple of 2 MiB nor of a page: the peer gets exactly the bound
  // from one write larger than it, from small writes that cross it, and from a write ending
  // just past it; an output of exactly the bound is whole and not cut.
  constexpr size_t kBound = (3 << 20) + 1000;
  start({{"BINDER_HOST_DUMP_MAX_BYTES", std::to_string(kBound)}});
  AIBinder* service = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(service, nullptr);
  const struct {
    const char* what;
    size_t size;
    size_t most;
    size_t expected;
    bool cut;
  } kCases[] = {
      {"one write larger than the bound", 5 << 20, 0, kBound, true},
      {"writes of 4000 bytes crossing the bound", 4 << 20, 4000, kBound, true},
      {"one write ending a byte past the bound", kBound + 1, 0, kBound, true},
      {"exactly the bound", kBound, 0, kBound, false},
      {"less than the bound", kBound - 1, 65536, kBound - 1, false},
  };
  size_t cuts = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t got = 0;
    EXPECT_EQ(dumpIntoPipe(service, c.size, c.most, &got), STATUS_OK);
    EXPECT_EQ(got, c.expected);
    if (c.cut) ++cuts;
    // Each cut output says so once, as soon as it is finished: before the dump is answered.
    EXPECT_EQ(logLinesWith("cut at " + std::to_string(kBound) + " bytes"), cuts);
  }
  AIBinder_decStrong(service);
}

TEST_F(FaultHostileCalls, DumpWhoseClassKeepsItsDescriptorIsDroppedAtTheDeadline) {
  // The class keeps a copy of its output descriptor well past the dump deadline: the call is
  // answered at the deadline with the output dropped (one line), not when the copy goes; the
  // class's late write neither blocks nor takes the service down, and once the copy is closed
  // the service holds nothing of the dump.
  constexpr int kDeadlineMs = 500;
  constexpr int kHeldMs = 3000;
  start({{"BINDER_HOST_DUMP_TIMEOUT_MS", std::to_string(kDeadlineMs)}});
  AIBinder* service = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(service, transport_test::testClass()));
  fault_test::Pipe pipe;
  size_t got = 0;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe.read, buffer, sizeof(buffer))) > 0) got += static_cast<size_t>(n);
  });
  const std::string held = std::to_string(kHeldMs);
  const char* args[] = {"100", "0", held.c_str()};
  const auto begin = Clock::now();
  EXPECT_EQ(AIBinder_dump(service, pipe.write, args, 3), STATUS_OK);
  const double answeredMs = fault_test::millisecondsSince(begin);
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(logLinesWith("still held its output descriptor at the dump deadline"), 1u);
  EXPECT_TRUE(answersFreshClient(nullptr));
  AIBinder_decStrong(service);
  // The copy's late write and close: the dump thread reads the pipe to its end and lets it go
  // (what stays is its own wake-up eventfd, made once).
  int fds = 0;
  EXPECT_TRUE(transport_test::eventually(
      [&] { return (fds = fault_test::descriptorCountOf(service_)) <= baselineFds_ + 1; },
      kHeldMs + 10000))
      << fds << " descriptors, " << baselineFds_ << " at the start";
  EXPECT_TRUE(answersFreshClient(nullptr));
  fault_test::figure(
      "dump whose class kept its descriptor %d ms: answered after %.0f ms "
      "(deadline %d ms)",
      kHeldMs, answeredMs, kDeadlineMs);
}

TEST_F(FaultHostileCalls, OnewayCallsOfEndedSessionsBehindAStalledObjectAreBounded) {
  // Each session queues about 6 MiB and 96 descriptors of one-way calls behind an object that
  // is busy (held until the test lets it go, however long the sessions take), then ends. The first
  // session's calls fit the bound on queued calls of ended sessions (8 MiB, 1,024 descriptors) and
  // still run, in order; the later ones' do not and are dropped at once, their descriptors closed.
  constexpr int kSessions = 4;
  constexpr int kCalls = 96;
  constexpr int kHoldBoundMs = 60000;  // only if the test fails before it lets the object go
  start({});
  AIBinder* control = binder_host::connectToPath(path_.c_str());
  ASSERT_NE(control, nullptr);
  ASSERT_EQ(
      transport_test::call(
          control, transport_test::kHold,
          [](AParcel* p) { return AParcel_writeInt32(p, kHoldBoundMs); }, nullptr, FLAG_ONEWAY),
      STATUS_OK);
  const std::vector<int8_t> padding(64 * 1024, 1);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  const auto begin = Clock::now();
  std::vector<int32_t> firstSession;
  for (int s = 0; s < kSessions; ++s) {
    AIBinder* own = binder_host::connectToPath(path_.c_str());
    ASSERT_NE(own, nullptr);
    for (int32_t i = 0; i < kCalls; ++i) {
      const int32_t number = s * 1000 + i;
      ASSERT_EQ(transport_test::call(
                    own, transport_test::kRecordOneway,
                    [&](AParcel* p) {
                      binder_status_t st = AParcel_writeInt32(p, number);
                      if (st == STATUS_OK) {
                        st = AParcel_writeByteArray(p, padding.data(),
                                                    static_cast<int32_t>(padding.size()));
                      }
                      return st == STATUS_OK ? AParcel_writeParcelFileDescriptor(p, devNull) : st;
                    },
                    nullptr, FLAG_ONEWAY),
                STATUS_OK)
          << "session " << s << " call " << i;
      if (s == 0) firstSession.push_back(number);
    }
    // Dropping the last binder closes the session once its calls are all written.
    AIBinder_decStrong(own);
    if (s == 0) {
      // Its end is seen before the next session's calls arrive: its socket goes, its calls stay.
      EXPECT_TRUE(transport_test::eventually(
          [&] { return fault_test::descriptorCountOf(service_) == baselineFds_ + 1 + kCalls; }));
    } else {
      EXPECT_TRUE(transport_test::eventually([&] {
        return logLinesWith("dropped " + std::to_string(kCalls) + " calls") ==
               static_cast<size_t>(s);
      }));
    }
  }
  close(devNull);
  // The dropped calls' descriptors are closed on the service's platform thread, a moment later.
  EXPECT_TRUE(transport_test::eventually(
      [&] { return fault_test::descriptorCountOf(service_) <= baselineFds_ + kCalls + 8; }));
  const int fdsHeld = fault_test::descriptorCountOf(service_);
  const double heldMs = fault_test::millisecondsSince(begin);

  // The kept calls run once the object is free, in order, and then their descriptors go too.
  ASSERT_EQ(transport_test::call(control, transport_test::kLetGo, nullptr, nullptr), STATUS_OK);
  std::vector<int32_t> recorded;
  EXPECT_TRUE(transport_test::eventually(
      [&] {
        recorded.clear();
        EXPECT_EQ(transport_test::call(control, transport_test::kRecorded, nullptr,
                                       [&](const AParcel* p) {
                                         int32_t count = 0;
                                         binder_status_t st = AParcel_readInt32(p, &count);
                                         for (int32_t k = 0; st == STATUS_OK && k < count; ++k) {
                                           int32_t value = 0;
                                           st = AParcel_readInt32(p, &value);
                                           recorded.push_back(value);
                                         }
                                         return st;
                                       }),
                  STATUS_OK);
        return recorded.size() >= firstSession.size();
      },
      20000));
  EXPECT_EQ(recorded, firstSession);
  AIBinder_decStrong(control);
  const int fdsAfter = serviceFds();
  EXPECT_LE(fdsAfter, baselineFds_);
  fault_test::figure(
      "one-way calls of ended sessions: %d sessions x %d calls (64 KiB and one "
      "descriptor each) behind a busy object; service descriptors %d -> %d "
      "%.0f ms after the sessions ended (the first session's calls kept) -> %d "
      "once they ran",
      kSessions, kCalls, baselineFds_, fdsHeld, heldMs, fdsAfter);
}

// A peer of ours that answers one call twice, in the same write or after the call returned.
TEST(HostileReplies, SecondReplyToOneCallEndsTheSession) {
  ABinderProcess_startThreadPool();  // so that a reply nobody waits for is read at all
  struct Case {
    const char* name;
    bool sameWrite;
  };
  const Case cases[] = {{"both replies in one write", true},
                        {"the second after the call returned", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int before = test_support::openDescriptorCount();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    AIBinder* root = binder_host::connectSocket(fds[0]);
    ASSERT_NE(root, nullptr);
    FrameChannel raw(fds[1]);
    ASSERT_TRUE(raw_stream::skipHello(raw.fd()));
    const std::string logPath = test_support::makeTempDirectory() + "/log";
    binder_status_t pinged = STATUS_UNKNOWN_ERROR;
    bool ended = fault_test::withStderrTo(logPath, [&] {
      std::thread caller([&] { pinged = AIBinder_ping(root); });
      std::vector<Frame> frames;
      binder_host::internal::EndNote error;
      while (frames.empty()) {
        if (raw.read(true, &frames, &error) != ReadResult::kFrames) break;
      }
      EXPECT_EQ(frames.size(), 1u);
      binder_host::internal::FrameHeader reply;
      reply.type = FrameType::kReply;
      reply.arg = frames.empty() ? 0 : frames[0].header.arg;
      std::vector<uint8_t> bytes(sizeof(reply));
      std::memcpy(bytes.data(), &reply, sizeof(reply));
      if (test.sameWrite) bytes.insert(bytes.end(), bytes.begin(), bytes.end());
      EXPECT_TRUE(raw_stream::sendWithDescriptors(raw.fd(), bytes, {}));
      caller.join();
      if (!test.sameWrite) {
        bytes.resize(sizeof(reply));
        EXPECT_TRUE(raw_stream::sendWithDescriptors(raw.fd(), bytes, {}));
      }
      // The line is written just after the session is marked dead: wait for both while stderr
      // still goes to the file.
      return transport_test::eventually([&] {
        return !AIBinder_isAlive(root) &&
               !fault_test::linesWith(logPath, "(reason: reply-to-no-call)").empty();
      });
    });
    EXPECT_TRUE(ended);
    // The first reply may already have been taken when the second ends the session.
    EXPECT_TRUE(pinged == STATUS_OK || pinged == STATUS_DEAD_OBJECT) << pinged;
    if (!test.sameWrite) {
      EXPECT_EQ(pinged, STATUS_OK);
    }
    EXPECT_EQ(fault_test::linesWith(logPath, "(reason: reply-to-no-call)").size(), 1u);
    EXPECT_TRUE(raw_stream::closedByPeer(raw.fd()));
    AIBinder_decStrong(root);
    raw.close();
    EXPECT_TRUE(
        transport_test::eventually([&] { return test_support::openDescriptorCount() == before; }));
  }
}

}  // namespace
