// The golden corpus of bad inputs (tests/data, format in tests/data/README.md), transport layers:
// every frame file fed to the frame decoder gives the result and reason it names; every session
// file, and every malformed frame file, written to a served session ends that session with one
// log line giving the reason, releases everything the peer sent, and leaves the process serving.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/limits.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/binder/binder_internal.h"
#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../data/golden_corpus.h"
#include "raw_stream.h"
#include "stderr_capture.h"
#include "test_support.h"

namespace {

using binder_host::internal::Frame;
using binder_host::internal::FrameChannel;
using binder_host::internal::ReadResult;

const std::string kCorpus = BINDER_HOST_TEST_DATA_DIR;

std::vector<golden::Case> casesOf(const std::vector<std::string>& layers) {
  std::vector<golden::Case> cases;
  for (const std::string& file : golden::listFiles(kCorpus)) {
    golden::Case c;
    std::string error;
    EXPECT_TRUE(golden::load(kCorpus + "/" + file, &c, &error)) << file << ": " << error;
    c.file = file;
    for (const std::string& layer : layers) {
      if (c.layer == layer) cases.push_back(c);
    }
  }
  return cases;
}

bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes one chunk with `fdCount` new memfds on its first byte (closed here after sending).
// False once the other end is gone.
bool sendChunk(int fd, const std::vector<uint8_t>& bytes, int fdCount) {
  std::vector<int> fds;
  for (int i = 0; i < fdCount; ++i) fds.push_back(memfd_create("golden", MFD_CLOEXEC));
  const bool ok = raw_stream::sendWithDescriptors(fd, bytes, fds);
  for (int f : fds) close(f);
  return ok;
}

using raw_stream::closedByPeer;

using test_support::StderrCapture;

// The root that the served sessions offer: answers code 1 with the sum of two int32s.
const AIBinder_Class* rootClass() {
  static const AIBinder_Class* const clazz = AIBinder_Class_define(
      "golden.IRoot", [](void*) -> void* { return nullptr; }, [](void*) {},
      [](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
        if (code != FIRST_CALL_TRANSACTION) return STATUS_UNKNOWN_TRANSACTION;
        int32_t a = 0;
        int32_t b = 0;
        binder_status_t status = AParcel_readInt32(in, &a);
        if (status == STATUS_OK) status = AParcel_readInt32(in, &b);
        if (status != STATUS_OK) return status;
        return AParcel_writeInt32(out, a + b);
      });
  return clazz;
}

// A descriptor count taken once the platform's threads have stopped opening and closing.
int settledDescriptorCount() {
  int count = test_support::openDescriptorCount();
  for (int stable = 0; stable < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int now = test_support::openDescriptorCount();
    stable = now == count ? stable + 1 : 0;
    count = now;
  }
  return count;
}

}  // namespace

TEST(GoldenFrames, NamedWordsAreThePlatformsConstants) {
  EXPECT_EQ(golden::kMagic, binder_host::internal::kFrameMagic);
  EXPECT_EQ(golden::kTagBinder, binder_host::internal::kTagBinder);
  EXPECT_EQ(golden::kTagNullBinder, binder_host::internal::kTagNullBinder);
  EXPECT_EQ(golden::kTagFd, binder_host::internal::kTagFd);
  EXPECT_EQ(golden::kTagNullFd, binder_host::internal::kTagNullFd);
  EXPECT_EQ(golden::kPing, binder_host::internal::kPingTransaction);
}

TEST(GoldenFrames, DecoderGivesTheResultOfEachFile) {
  const std::vector<golden::Case> cases = casesOf({"frame"});
  ASSERT_FALSE(cases.empty());
  for (const golden::Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.description);
    const int before = test_support::openDescriptorCount();
    {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      FrameChannel channel(fds[0]);
      std::vector<Frame> frames;
      binder_host::internal::EndNote error;
      ReadResult result = ReadResult::kWouldBlock;
      // Each chunk is read before the next is written, so reads follow the chunks.
      auto drain = [&](bool blocking) {
        do {
          result = channel.read(blocking, &frames, &error);
        } while (result == ReadResult::kFrames);
      };
      for (const golden::Chunk& chunk : c.chunks) {
        ASSERT_TRUE(sendChunk(fds[1], golden::chunkBytes(chunk), chunk.fds));
        drain(false);
        if (result != ReadResult::kWouldBlock) break;
      }
      if (result == ReadResult::kWouldBlock) {
        shutdown(fds[1], SHUT_WR);
        drain(true);
      }
      EXPECT_EQ(result, c.result == "closed" ? ReadResult::kClosed : ReadResult::kMalformed)
          << error.text;
      const std::string name = binder_host::internal::endReasonName(error.reason);
      EXPECT_EQ(name, c.result == "closed" ? "peer-closed" : c.reasonName) << error.text;
      EXPECT_NE(error.text.find(c.reason), std::string::npos) << error.text;
      for (const Frame& frame : frames) {
        EXPECT_EQ(frame.fds.size(), frame.header.fdCount) << "a frame handed out incomplete";
      }
      close(fds[1]);
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}

TEST(GoldenFrames, ServedSessionEndsOnEachFileAndTheProcessGoesOn) {
  const std::vector<golden::Case> cases = casesOf({"frame", "session"});
  ASSERT_FALSE(cases.empty());
  ABinderProcess_startThreadPool();
  ndk::SpAIBinder root(AIBinder_new(rootClass(), nullptr));
  ASSERT_NE(root.get(), nullptr);
  // A session that stays up throughout: bad peers must not disturb it.
  ndk::SpAIBinder good(binder_host::makeSessionPair(root.get()));
  ASSERT_NE(good.get(), nullptr);
  ASSERT_TRUE(AIBinder_associateClass(good.get(), rootClass()));
  auto add = [&](int32_t a, int32_t b, int32_t* sum) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(good.get(), &in);
    if (status != STATUS_OK) return status;
    (void)AParcel_writeInt32(in, a);
    (void)AParcel_writeInt32(in, b);
    ndk::ScopedAParcel out;
    status =
        AIBinder_transact(good.get(), FIRST_CALL_TRANSACTION, &in, out.getR(), FLAG_PRIVATE_VENDOR);
    if (status != STATUS_OK) return status;
    return AParcel_readInt32(out.get(), sum);
  };
  const size_t sessions = binder_host::liveSessionCount();

  for (const golden::Case& c : cases) {
    if (c.result == "closed") continue;  // a clean stream ends its session without a log line
    SCOPED_TRACE(c.file + ": " + c.description);
    const int before = settledDescriptorCount();
    const uint64_t endedBefore = binder_host::sessionEndCount(c.reasonName.c_str());
    StderrCapture capture;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(binder_host::serveSocket(fds[0], root.get()), STATUS_OK);
    for (const golden::Chunk& chunk : c.chunks) {
      if (!sendChunk(fds[1], golden::chunkBytes(chunk), chunk.fds)) break;
    }
    shutdown(fds[1], SHUT_WR);
    EXPECT_TRUE(closedByPeer(fds[1]));
    close(fds[1]);
    EXPECT_TRUE(eventually([&] { return binder_host::liveSessionCount() == sessions; }));
    EXPECT_TRUE(eventually([&] { return capture.linesWith("binder_host:") >= 1; }));
    capture.restore();
    EXPECT_EQ(capture.linesWith("binder_host:"), 1) << capture.text();
    // The session reads as much as has arrived, so a frame file whose meaning lies in how its
    // chunks are split into reads may end it with another reason; any reason will do there.
    if (c.layer == "session" || c.chunks.size() == 1) {
      EXPECT_NE(capture.text().find(golden::reasonMark(c)), std::string::npos) << capture.text();
      EXPECT_NE(capture.text().find(c.reason), std::string::npos) << capture.text();
      EXPECT_EQ(binder_host::sessionEndCount(c.reasonName.c_str()), endedBefore + 1);
    }
    int32_t sum = 0;
    EXPECT_EQ(add(2, 3, &sum), STATUS_OK);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(settledDescriptorCount(), before);
  }
}
