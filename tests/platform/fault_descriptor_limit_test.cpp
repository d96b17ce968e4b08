// A client at its descriptor limit (RLIMIT_NOFILE lowered, then every free descriptor taken)
// calling a service in another process whose replies carry descriptors. Whatever the number of
// free descriptors, every call ends with a status and nothing crashes or leaks:
// - enough room for the received descriptors and the caller's duplicates: the call works;
// - room for the received descriptors but not for the duplicates that reading them makes: the
//   call works and the read fails with STATUS_NO_MEMORY;
// - no room for the received descriptors: the kernel drops them, and since a frame whose
//   descriptors were lost cannot be delivered, the session ends and the call returns
//   STATUS_DEAD_OBJECT (this process's other binders of that session die with it);
// - a request that would carry descriptors fails to be written with STATUS_NO_MEMORY.
// Once descriptors are free again a new session (or the same, when it lives) serves calls again.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "../peers/fault_support.h"
#include "../peers/transport_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lowers the soft descriptor limit for its lifetime and restores it afterwards.
class LoweredLimit {
 public:
  explicit LoweredLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Takes every free descriptor below the limit; gives back as many as asked.
class Fillers {
 public:
  ~Fillers() { freeAll(); }
  // Opens descriptors until the limit refuses one; true when it ended with EMFILE.
  bool fill() {
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == EMFILE;
      fds_.push_back(fd);
    }
  }
  void free(int count) {
    for (int i = 0; i < count && !fds_.empty(); ++i) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  void freeAll() { free(static_cast<int>(fds_.size())); }

 private:
  std::vector<int> fds_;
};

int highestOpenDescriptor() {
  int highest = -1;
  for (int fd = 0; fd < 65536; ++fd) {
    if (test_support::isOpenDescriptor(fd)) highest = fd;
  }
  return highest;
}

// Asks for `count` new descriptors; `received` gets those the reply carried (the caller closes
// them).
binder_status_t makeFds(AIBinder* service, int32_t count, std::vector<int>* received) {
  return transport_test::call(
      service, transport_test::kMakeFds, [&](AParcel* p) { return AParcel_writeInt32(p, count); },
      [&](const AParcel* p) { return transport_test::readFds(p, received); });
}

const char* statusName(binder_status_t status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_NO_MEMORY:
      return "STATUS_NO_MEMORY";
    case STATUS_DEAD_OBJECT:
      return "STATUS_DEAD_OBJECT";
    default:
      return "another status";
  }
}

TEST(FaultDescriptorLimit, CallsFailWithAStatusAtTheLimitAndWorkOnceDescriptorsAreFree) {
  fault_test::TemporaryRegistry registry;
  const char* name = "binder_host.test.ITransportTest/descriptor-limit";
  const pid_t service = transport_test::startPeer({"serve", name});
  ASSERT_GT(service, 0);
  fault_test::KillOnExit serviceGuard(service);
  AIBinder* first = nullptr;
  ASSERT_TRUE(transport_test::eventually([&] {
    first = AServiceManager_checkService(name);
    return first != nullptr;
  }));
  {
    // Everything the platform makes lazily exists before the limit is lowered.
    std::vector<int> warm;
    ASSERT_EQ(makeFds(first, 4, &warm), STATUS_OK);
    for (int fd : warm) close(fd);
  }
  // Its end starts the platform thread, before the limit too (under UndefinedBehaviorSanitizer
  // a thread started without a free descriptor gets a false report).
  AIBinder_decStrong(first);
  const int sample = open("/dev/null", O_RDONLY | O_CLOEXEC);  // what a request would carry
  ASSERT_GE(sample, 0);
  const int descriptorsBefore = fault_test::settled(test_support::openDescriptorCount);

  struct Case {
    int free;     // descriptors left free
    int32_t fds;  // descriptors the reply carries
  };
  const Case cases[] = {{0, 1},   {1, 1},   {2, 1},   {0, 16},    {5, 16},    {16, 16},  {20, 16},
                        {32, 16}, {40, 16}, {0, 200}, {100, 200}, {300, 200}, {400, 200}};
  std::string figures;
  {
    LoweredLimit limit(static_cast<rlim_t>(highestOpenDescriptor() + 1 + 450));
    ASSERT_TRUE(limit.ok());
    Fillers fillers;
    for (const Case& c : cases) {
      SCOPED_TRACE("free " + std::to_string(c.free) + ", reply fds " + std::to_string(c.fds));
      AIBinder* binder = AServiceManager_checkService(name);
      ASSERT_NE(binder, nullptr);
      // The socket of a session ended by the case before is closed a moment after its end.
      fault_test::settled(test_support::openDescriptorCount);
      ASSERT_TRUE(fillers.fill());
      fillers.free(c.free);

      std::vector<int> received;
      const Clock::time_point start = Clock::now();
      const binder_status_t status = makeFds(binder, c.fds, &received);
      const double took = fault_test::millisecondsSince(start);
      for (int fd : received) {
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "not the service's /dev/null";
        close(fd);
      }
      binder_status_t expected;
      if (c.free >= 2 * c.fds) {
        expected = STATUS_OK;  // the received ones and their duplicates fit
      } else if (c.free >= c.fds) {
        expected = STATUS_NO_MEMORY;  // the duplicates made by reading do not
      } else {
        expected = STATUS_DEAD_OBJECT;  // the received ones do not: the session ends
      }
      EXPECT_EQ(status, expected);
      if (status == STATUS_OK) {
        EXPECT_EQ(received.size(), static_cast<size_t>(c.fds));
      }
      EXPECT_EQ(AIBinder_isAlive(binder), expected != STATUS_DEAD_OBJECT);

      // A request that would carry a descriptor cannot even be written with none free.
      if (c.free == 0 && AIBinder_isAlive(binder)) {
        std::vector<int> echoed;
        EXPECT_EQ(transport_test::call(
                      binder, transport_test::kEchoFds,
                      [&](AParcel* p) {
                        binder_status_t s = AParcel_writeInt32(p, 1);
                        return s == STATUS_OK ? AParcel_writeParcelFileDescriptor(p, sample) : s;
                      },
                      [&](const AParcel* p) { return transport_test::readFds(p, &echoed); }),
                  STATUS_NO_MEMORY);
        EXPECT_TRUE(echoed.empty());
      }

      // With descriptors free again, calls work: on the same session, or on a new one.
      fillers.freeAll();
      const Clock::time_point recovering = Clock::now();
      if (!AIBinder_isAlive(binder)) {
        AIBinder_decStrong(binder);
        binder = AServiceManager_checkService(name);
        ASSERT_NE(binder, nullptr) << "no new session once descriptors were free";
      }
      std::vector<int> again;
      EXPECT_EQ(makeFds(binder, c.fds, &again), STATUS_OK);
      EXPECT_EQ(again.size(), static_cast<size_t>(c.fds));
      for (int fd : again) close(fd);
      const double recovered = fault_test::millisecondsSince(recovering);
      AIBinder_decStrong(binder);
      figures += "; " + std::to_string(c.free) + " free, " + std::to_string(c.fds) + " in the " +
                 "reply: " + statusName(status) + " in " + std::to_string(took).substr(0, 5) +
                 " ms, working again " + std::to_string(recovered).substr(0, 5) + " ms later";
    }
  }
  EXPECT_EQ(fault_test::settled(test_support::openDescriptorCount), descriptorsBefore)
      << "descriptors were left open";
  close(sample);
  fault_test::figure("client at its descriptor limit%s", figures.c_str());
}

}  // namespace

namespace {

// The process-wide state makes its epoll sets and eventfd on first need; a program whose first
// use of the platform comes while no descriptor is free gets failed calls (and one log line)
// instead of an aborted process, and the platform works once descriptors are free.
// (Built with AddressSanitizer, whose build here has UndefinedBehaviorSanitizer too, the peer
// leaves two descriptors free, fewer than the process layer needs: the sanitizer's vptr check
// reads memory through a pipe it opens for the purpose, and reports every object it checks as
// invalid when it cannot.)
TEST(FaultDescriptorLimit, FirstUseWithNoDescriptorFreeFailsAndWorksOnceSomeAreFree) {
  fault_test::TemporaryRegistry registry;
  const pid_t peer = transport_test::startPeerProgram(
      "fault_client", {"first-use-at-limit", "binder_host.test.ITransportTest/first-use"});
  ASSERT_GT(peer, 0);
  EXPECT_EQ(transport_test::waitPeer(peer), 0)
      << "the process crashed, or a step failed (the exit status names it: fault_client.cpp)";
}

}  // namespace
