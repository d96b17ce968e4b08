// Bad frames written straight to a service socket: each ends only its own session, with one log
// line, leaks no descriptor, and the service goes on serving everyone else.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/binder/binder_internal.h"
#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/transport_service.h"
#include "stderr_capture.h"
#include "test_support.h"

using namespace transport_test;
using binder_host::internal::FrameHeader;
using binder_host::internal::FrameType;
using binder_host::internal::WireKind;
using binder_host::internal::WireObject;

namespace {

constexpr const char* kName = "binder_host.test.ITransportTest/malformed";

struct RawFrame {
  FrameHeader header;
  std::vector<uint8_t> data;
  std::vector<WireObject> objects;

  std::vector<uint8_t> bytes() const {
    FrameHeader h = header;
    if (h.dataSize == 0) h.dataSize = static_cast<uint32_t>(data.size());
    if (h.objectCount == 0) h.objectCount = static_cast<uint32_t>(objects.size());
    const size_t tableSize = objects.size() * sizeof(WireObject);
    std::vector<uint8_t> out(sizeof(h) + data.size() + tableSize);
    std::memcpy(out.data(), &h, sizeof(h));
    if (!data.empty()) std::memcpy(out.data() + sizeof(h), data.data(), data.size());
    if (tableSize > 0) {
      std::memcpy(out.data() + sizeof(h) + data.size(), objects.data(), tableSize);
    }
    return out;
  }
};

// A ping of the root: a valid two-way transaction.
RawFrame ping() {
  RawFrame frame;
  frame.header.type = FrameType::kTransaction;
  frame.header.code = binder_host::internal::kPingTransaction;
  frame.header.target = 1;
  frame.header.arg = 1;
  return frame;
}

// A transaction whose data holds one object slot with `tag` and whose table lists it.
RawFrame withObject(uint32_t tag, WireObject object) {
  RawFrame frame = ping();
  frame.data.resize(8);
  std::memcpy(frame.data.data(), &tag, 4);
  frame.objects.push_back(object);
  if (object.kind == WireKind::kWireFd) frame.header.fdCount = 1;
  return frame;
}

bool sendRaw(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
  iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  }
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Descriptors of /dev/null to send; the caller closes them after sending.
std::vector<int> nullFds(size_t count) {
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fds;
}

// True when the other end closes `fd` within `timeoutMs`; whatever it sent first is skipped.
bool closedByPeer(int fd, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

using test_support::StderrCapture;

class TransportMalformed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new std::string(test_support::makeTempDirectory());
    setenv("BINDER_HOST_DIR", directory_->c_str(), 1);
    ABinderProcess_startThreadPool();
    AIBinder* object = newObject();
    ASSERT_EQ(AServiceManager_addService(object, kName), EX_NONE);
    AIBinder_decStrong(object);
    std::string reason;
    path_ = new std::string(binder_host::serviceSocketPath(kName, &reason));
    good_ = binder_host::connectToPath(path_->c_str());
    ASSERT_NE(good_, nullptr);
  }
  static void TearDownTestSuite() {
    AIBinder_decStrong(good_);
    std::error_code ignored;
    std::filesystem::remove_all(*directory_, ignored);
    unsetenv("BINDER_HOST_DIR");
  }

  static int rawConnect() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_->c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static int settledDescriptorCount() {
    eventually([] { return binder_host::liveSessionCount() == 2; });
    int count = test_support::openDescriptorCount();
    for (int stable = 0; stable < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int now = test_support::openDescriptorCount();
      stable = now == count ? stable + 1 : 0;
      count = now;
    }
    return count;
  }

  static std::string* directory_;
  static std::string* path_;
  static AIBinder* good_;
};

std::string* TransportMalformed::directory_ = nullptr;
std::string* TransportMalformed::path_ = nullptr;
AIBinder* TransportMalformed::good_ = nullptr;

}  // namespace

TEST_F(TransportMalformed, ValidRawPingIsAnswered) {
  int fd = rawConnect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendRaw(fd, ping().bytes()));
  FrameHeader reply;
  ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
  EXPECT_EQ(reply.magic, binder_host::internal::kFrameMagic);
  EXPECT_EQ(reply.type, FrameType::kReply);
  EXPECT_EQ(reply.code, 0u);
  EXPECT_EQ(reply.arg, 1u);
  close(fd);
}

TEST_F(TransportMalformed, FramesAreReassembledHoweverTheBytesArrive) {
  // Three pings: the first byte by byte, the other two in one write.
  int fd = rawConnect();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> first = ping().bytes();
  for (uint8_t byte : first) {
    ASSERT_TRUE(sendRaw(fd, {byte}));
  }
  RawFrame second = ping(), third = ping();
  second.header.arg = 2;
  third.header.arg = 3;
  std::vector<uint8_t> both = second.bytes();
  std::vector<uint8_t> last = third.bytes();
  both.insert(both.end(), last.begin(), last.end());
  ASSERT_TRUE(sendRaw(fd, both));
  // Calls may be served in parallel: the replies can come in any order.
  std::set<uint64_t> answered;
  for (int i = 0; i < 3; ++i) {
    FrameHeader reply;
    ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(reply.type, FrameType::kReply);
    answered.insert(reply.arg);
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{1, 2, 3}));
  close(fd);
}

TEST_F(TransportMalformed, EachBadFrameEndsOnlyItsSession) {
  using binder_host::internal::kTagBinder;
  using binder_host::internal::kTagFd;
  struct Case {
    const char* name;
    // Writes the bad input to the raw connection.
    std::function<void(int fd)> send;
  };
  auto frameCase = [](RawFrame frame, size_t fdCount = 0) {
    return [frame, fdCount](int fd) {
      std::vector<int> fds = nullFds(fdCount);
      EXPECT_TRUE(sendRaw(fd, frame.bytes(), fds));
      for (int f : fds) close(f);
    };
  };
  auto tweak = [](const std::function<void(RawFrame&)>& change) {
    RawFrame frame = ping();
    change(frame);
    return frame;
  };
  const std::vector<Case> cases = {
      {"garbage", [](int fd) { EXPECT_TRUE(sendRaw(fd, std::vector<uint8_t>(64, 0xab))); }},
      {"unknown frame type",
       frameCase(tweak([](RawFrame& f) { f.header.type = static_cast<FrameType>(9); }))},
      {"reserved field set", frameCase(tweak([](RawFrame& f) { f.header.reserved1 = 1; }))},
      {"data over the limit", frameCase(tweak([](RawFrame& f) { f.header.dataSize = 2 << 20; }))},
      {"data not a multiple of 4", frameCase(tweak([](RawFrame& f) {
         f.header.dataSize = 6;
         f.data.resize(6);
       }))},
      {"object table larger than the data", frameCase(tweak([](RawFrame& f) {
         f.data.resize(8);
         f.objects.resize(2, WireObject{0, WireKind::kWireSenderBinder, 5});
       }))},
      {"truncated header",
       [](int fd) {
         std::vector<uint8_t> bytes = ping().bytes();
         bytes.resize(20);
         EXPECT_TRUE(sendRaw(fd, bytes));
         shutdown(fd, SHUT_WR);
       }},
      {"truncated body",
       [](int fd) {
         RawFrame frame = ping();
         frame.data.resize(16);
         std::vector<uint8_t> bytes = frame.bytes();
         bytes.resize(bytes.size() - 8);
         EXPECT_TRUE(sendRaw(fd, bytes));
         shutdown(fd, SHUT_WR);
       }},
      {"announces more descriptors than it carries",
       [](int fd) {
         RawFrame frame = ping();
         frame.data.resize(16);
         std::memcpy(frame.data.data(), &kTagFd, 4);
         std::memcpy(frame.data.data() + 8, &kTagFd, 4);
         frame.objects = {{0, WireKind::kWireFd, 0}, {8, WireKind::kWireFd, 0}};
         frame.header.fdCount = 2;
         std::vector<int> fds = nullFds(1);
         EXPECT_TRUE(sendRaw(fd, frame.bytes(), fds));
         close(fds[0]);
         // The descriptor that is missing never comes; the next frame shows it.
         EXPECT_TRUE(sendRaw(fd, ping().bytes()));
       }},
      {"carries descriptors it does not announce", frameCase(ping(), 2)},
      {"announces descriptors and carries none",
       frameCase(withObject(kTagFd, {0, WireKind::kWireFd, 0}))},
      {"forged reference to an object of ours",
       frameCase(withObject(kTagBinder, {0, WireKind::kWireReceiverBinder, 999}))},
      {"object id 0", frameCase(withObject(kTagBinder, {0, WireKind::kWireSenderBinder, 0}))},
      {"unknown object kind", frameCase(withObject(kTagBinder, {0, static_cast<WireKind>(7), 3}))},
      {"descriptor slot without its tag",
       frameCase(withObject(kTagBinder, {0, WireKind::kWireFd, 0}), 1)},
      {"unaligned object offset", frameCase(tweak([](RawFrame& f) {
         f.data.resize(16);
         f.objects = {{2, WireKind::kWireSenderBinder, 4}};
       }))},
      {"call to an unknown object", frameCase(tweak([](RawFrame& f) { f.header.target = 777; }))},
      {"reply to no call",
       frameCase(tweak([](RawFrame& f) { f.header.type = FrameType::kReply; }))},
      {"release of references never given", frameCase(tweak([](RawFrame& f) {
         f.header.type = FrameType::kRelease;
         f.header.code = 0;
       }))},
      {"release of an unknown object", frameCase(tweak([](RawFrame& f) {
         f.header.type = FrameType::kRelease;
         f.header.code = 0;
         f.header.target = 555;
       }))},
      {"descriptor batch without a frame", frameCase(tweak([](RawFrame& f) {
                                                       f = RawFrame();
                                                       f.header.type = FrameType::kFdBatch;
                                                       f.header.fdCount = 1;
                                                     }),
                                                     1)},
      {"descriptors attached inside a frame",
       [](int fd) {
         RawFrame frame = ping();
         frame.data.resize(64);
         std::vector<uint8_t> bytes = frame.bytes();
         std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 64);
         std::vector<uint8_t> body(bytes.begin() + 64, bytes.end());
         EXPECT_TRUE(sendRaw(fd, head));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::vector<int> fds = nullFds(1);
         EXPECT_TRUE(sendRaw(fd, body, fds));
         close(fds[0]);
       }},
  };

  // The end reason each must give, by name, and words its log line holds.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"garbage", {"bad-magic", "bad magic"}},
      {"unknown frame type", {"unknown-frame-type", "unknown frame type 9"}},
      {"reserved field set", {"reserved-fields", "reserved header fields"}},
      {"data over the limit", {"frame-too-large", "bad data size 2097152"}},
      {"data not a multiple of 4", {"bad-data-size", "bad data size 6"}},
      {"object table larger than the data",
       {"object-table-too-large", "object table does not fit"}},
      {"truncated header", {"closed-mid-frame", "closed in the middle of a frame"}},
      {"truncated body", {"closed-mid-frame", "closed in the middle of a frame"}},
      {"announces more descriptors than it carries",
       {"fds-short", "fewer descriptors than it announces"}},
      {"carries descriptors it does not announce",
       {"fds-unannounced", "carries descriptors it does not announce"}},
      {"announces descriptors and carries none",
       {"fds-not-carried", "announces descriptors it does not carry"}},
      {"forged reference to an object of ours", {"unknown-object-reference", "unknown object 999"}},
      {"object id 0", {"binder-id-zero", "object id 0"}},
      {"unknown object kind", {"unknown-object-kind", "unknown object kind 7"}},
      {"descriptor slot without its tag", {"bad-object-tag", "does not carry its tag"}},
      {"unaligned object offset", {"bad-object-offset", "bad object offset 2"}},
      {"call to an unknown object", {"call-to-unknown-object", "call to unknown object 777"}},
      {"reply to no call", {"reply-to-no-call", "reply to no call"}},
      {"release of references never given", {"release-not-held", "not held (object 1)"}},
      {"release of an unknown object", {"release-not-held", "not held (object 555)"}},
      {"descriptor batch without a frame",
       {"fd-batch-without-frame", "descriptor batch without a frame"}},
      {"descriptors attached inside a frame",
       {"fds-inside-frame", "descriptors attached inside a frame"}},
  };
  int32_t sum = 0;
  ASSERT_EQ(add(good_, 1, 1, &sum), STATUS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = settledDescriptorCount();
    StderrCapture capture;
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    c.send(fd);
    EXPECT_TRUE(closedByPeer(fd));
    close(fd);
    EXPECT_TRUE(eventually([&] { return capture.linesWith("binder_host:") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    capture.restore();
    EXPECT_EQ(capture.linesWith("binder_host:"), 1) << capture.text();
    const auto& [name, words] = expected.at(c.name);
    EXPECT_NE(capture.text().find("(reason: " + name + ")"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find(words), std::string::npos) << capture.text();
    // Everyone else is still served, and nothing of the bad session is left open.
    ASSERT_EQ(add(good_, 2, 3, &sum), STATUS_OK);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(settledDescriptorCount(), before);
  }
}
