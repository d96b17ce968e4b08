// Bad peers against a service in another process: every malformed stream of the golden corpus
// (tests/data: garbage, truncated frames, frames announcing descriptors they do not carry,
// forged object references, ...) is written to a session of its own. Each must end only that
// session, with one line in the service's log; a well-behaved client on another session keeps
// calling successfully all the while; and the service keeps no descriptor of the bad sessions.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/registry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../data/golden_corpus.h"
#include "../peers/fault_support.h"
#include "../peers/transport_service.h"
#include "raw_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes one chunk of a corpus stream with `fdCount` new memfds attached to its first byte
// (closed here afterwards). False once the other end is gone.
bool sendChunk(int fd, const std::vector<uint8_t>& bytes, int fdCount) {
  std::vector<int> fds;
  for (int i = 0; i < fdCount; ++i) fds.push_back(memfd_create("fault", MFD_CLOEXEC));
  const bool ok = raw_stream::sendWithDescriptors(fd, bytes, fds);
  for (int f : fds) close(f);
  return ok;
}

using raw_stream::closedByPeer;

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The malformed streams of the corpus: every session file and every frame file that the frame
// decoder must refuse (the frames/ and sessions/ directories hold them).
std::vector<golden::Case> badStreams() {
  const std::string corpus = BINDER_HOST_TEST_DATA_DIR;
  std::vector<golden::Case> cases;
  for (const std::string directory : {"frames", "sessions"}) {
    for (const std::string& file : golden::listFiles(corpus + "/" + directory)) {
      golden::Case c;
      std::string error;
      const std::string path = directory + "/" + file;
      EXPECT_TRUE(golden::load(corpus + "/" + path, &c, &error)) << path << ": " << error;
      c.file = path;
      if (c.layer == "session" || (c.layer == "frame" && c.result == "malformed")) {
        cases.push_back(c);
      }
    }
  }
  return cases;
}

// Calls the service over its own session until stopped: a sum, a descriptor there and back, one
// of our objects there and back. Counts the calls that succeeded and those that failed.
class GoodClient {
 public:
  explicit GoodClient(AIBinder* service)
      : service_(service), local_(transport_test::newObject()), thread_([this] { loop(); }) {}
  ~GoodClient() {
    stop_ = true;
    thread_.join();
    AIBinder_decStrong(local_);
  }
  GoodClient(const GoodClient&) = delete;
  GoodClient& operator=(const GoodClient&) = delete;

  long long succeeded() const { return succeeded_.load(); }
  long long failed() const { return failed_.load(); }

 private:
  void loop() {
    const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int32_t i = 0; !stop_; ++i) {
      int32_t sum = 0;
      count(transport_test::add(service_, i, 1, &sum) == STATUS_OK && sum == i + 1);
      std::vector<int> back;
      count(transport_test::call(
                service_, transport_test::kEchoFds,
                [&](AParcel* p) {
                  binder_status_t s = AParcel_writeInt32(p, 1);
                  return s == STATUS_OK ? AParcel_writeParcelFileDescriptor(p, descriptor) : s;
                },
                [&](const AParcel* p) { return transport_test::readFds(p, &back); }) == STATUS_OK &&
            back.size() == 1);
      for (int fd : back) close(fd);
      AIBinder* echoed = nullptr;
      count(transport_test::sendBinder(service_, transport_test::kEchoBinder, local_, &echoed) ==
                STATUS_OK &&
            echoed == local_);
      if (echoed != nullptr) AIBinder_decStrong(echoed);
    }
    close(descriptor);
  }
  void count(bool ok) { (ok ? succeeded_ : failed_).fetch_add(1); }

  AIBinder* const service_;
  AIBinder* const local_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> succeeded_{0};
  std::atomic<long long> failed_{0};
  std::thread thread_;
};

TEST(FaultBadPeer, OnlyTheBadSessionEndsWhileAnotherClientKeepsCalling) {
  const std::vector<golden::Case> cases = badStreams();
  ASSERT_FALSE(cases.empty());
  fault_test::TemporaryRegistry registry;
  const std::string logDirectory = test_support::makeTempDirectory();
  const std::string logPath = logDirectory + "/service.log";
  const char* name = "binder_host.test.ITransportTest/bad-peers";

  // The service's stderr goes to its log.
  const pid_t service = fault_test::withStderrTo(logPath, [&] {
    return transport_test::startPeer({"serve", name});
  });
  ASSERT_GT(service, 0);
  fault_test::KillOnExit serviceGuard(service);
  AIBinder* good = nullptr;
  const bool published = transport_test::eventually([&] {
    good = AServiceManager_checkService(name);
    return good != nullptr;
  });
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  auto descriptors = [&] { return fault_test::descriptorCountOf(service); };
  int descriptorsAtStart = -1, mostDescriptors = -1, descriptorsAtEnd = -1;
  double slowestEnd = 0, totalEnd = 0;
  long long goodCalls = 0, goodFailures = 0;
  if (published) {
    GoodClient client(good);
    ASSERT_TRUE(transport_test::eventually([&] { return client.succeeded() > 0; }));
    descriptorsAtStart = fault_test::settled(descriptors);
    mostDescriptors = descriptorsAtStart;
    for (const golden::Case& c : cases) {
      SCOPED_TRACE(c.file + ": " + c.description);
      const size_t linesBefore = fault_test::linesWith(logPath, "binder_host:").size();
      const long long callsBefore = client.succeeded();
      const int raw = connectTo(path);
      ASSERT_GE(raw, 0);
      const Clock::time_point sentAt = Clock::now();
      for (const golden::Chunk& chunk : c.chunks) {
        if (!sendChunk(raw, golden::chunkBytes(chunk), chunk.fds)) break;
      }
      mostDescriptors = std::max(mostDescriptors, descriptors());
      shutdown(raw, SHUT_WR);
      EXPECT_TRUE(closedByPeer(raw)) << "the service did not end the bad session";
      const double took = fault_test::millisecondsSince(sentAt);
      slowestEnd = std::max(slowestEnd, took);
      totalEnd += took;
      close(raw);

      EXPECT_TRUE(transport_test::eventually([&] {
        return fault_test::linesWith(logPath, "binder_host:").size() >= linesBefore + 1;
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::vector<std::string> lines = fault_test::linesWith(logPath, "binder_host:");
      ASSERT_EQ(lines.size(), linesBefore + 1) << "one log line per bad session";
      // The service reads as much as has arrived, so a stream whose meaning lies in how its
      // chunks fall into reads may end with another reason.
      if (c.layer == "session" || c.chunks.size() == 1) {
        EXPECT_NE(lines.back().find(golden::reasonMark(c)), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
      }
      EXPECT_TRUE(transport_test::eventually([&] { return client.succeeded() > callsBefore + 3; }))
          << "the good client made no progress";
      EXPECT_TRUE(transport_test::eventually([&] { return descriptors() == descriptorsAtStart; }))
          << "the service kept a descriptor of the bad session";
    }
    descriptorsAtEnd = fault_test::settled(descriptors);
    goodCalls = client.succeeded();
    goodFailures = client.failed();
  }
  if (good != nullptr) AIBinder_decStrong(good);
  std::error_code ignored;
  std::filesystem::remove_all(logDirectory, ignored);
  ASSERT_TRUE(published) << "the service did not publish " << name;

  EXPECT_EQ(goodFailures, 0) << "a call of the well-behaved client failed";
  EXPECT_EQ(descriptorsAtEnd, descriptorsAtStart);
  fault_test::figure(
      "%zu bad sessions ended, each in %.2f ms on average (slowest %.2f ms) from the first byte "
      "to the close; the good client made %lld calls meanwhile, %lld failed; service descriptors "
      "%d at start, %d most, %d at the end",
      cases.size(), totalEnd / static_cast<double>(cases.size()), slowestEnd, goodCalls,
      goodFailures, descriptorsAtStart, mostDescriptors, descriptorsAtEnd);
}

}  // namespace
