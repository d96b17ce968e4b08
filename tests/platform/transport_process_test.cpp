// The transport between two processes: a peer started with fork+exec publishes a test object in a
// temporary registry directory, and this process calls it.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../peers/transport_service.h"
#include "test_support.h"

using namespace transport_test;

namespace {

constexpr const char* kServiceName = "binder_host.test.ITransportTest/peer";

// A peer process serving the test object under kServiceName in a fresh registry directory.
class TransportProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = test_support::makeTempDirectory();
    ASSERT_FALSE(directory_.empty());
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
    ABinderProcess_startThreadPool();
    peer_ = startPeer({"serve", kServiceName});
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(eventually([&] {
      service_ = AServiceManager_checkService(kServiceName);
      return service_ != nullptr;
    }));
  }
  void TearDown() override {
    if (service_ != nullptr) AIBinder_decStrong(service_);
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      waitPeer(peer_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    unsetenv("BINDER_HOST_DIR");
  }

  void killPeer() {
    kill(peer_, SIGKILL);
    waitPeer(peer_);
    peer_ = -1;
  }

  std::string directory_;
  pid_t peer_ = -1;
  AIBinder* service_ = nullptr;
};

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

TEST_F(TransportProcess, CallsReachThePeerWithOurCredentials) {
  EXPECT_TRUE(AIBinder_isRemote(service_));
  int32_t sum = 0;
  ASSERT_EQ(add(service_, 40, 2, &sum), STATUS_OK);
  EXPECT_EQ(sum, 42);
  int32_t peerPid = 0;
  ASSERT_EQ(call(service_, kPid, nullptr,
                 [&](const AParcel* p) { return AParcel_readInt32(p, &peerPid); }),
            STATUS_OK);
  EXPECT_EQ(peerPid, peer_);
  int32_t uid = -1, pid = -1;
  ASSERT_EQ(call(service_, kCallerIdentity, nullptr,
                 [&](const AParcel* p) {
                   binder_status_t s = AParcel_readInt32(p, &uid);
                   return s == STATUS_OK ? AParcel_readInt32(p, &pid) : s;
                 }),
            STATUS_OK);
  EXPECT_EQ(static_cast<pid_t>(pid), getpid());
  EXPECT_EQ(static_cast<uid_t>(uid), getuid());
}

TEST_F(TransportProcess, CheckServiceReusesTheLiveSession) {
  AIBinder* again = AServiceManager_checkService(kServiceName);
  EXPECT_EQ(again, service_);
  if (again != nullptr) AIBinder_decStrong(again);
}

TEST_F(TransportProcess, BindersRoundTripKeepingIdentity) {
  AIBinder* local = newObject();
  for (AIBinder* sent : {local, service_}) {
    AIBinder* back = nullptr;
    ASSERT_EQ(sendBinder(service_, kEchoBinder, sent, &back), STATUS_OK);
    EXPECT_EQ(back, sent);
    if (back != nullptr) AIBinder_decStrong(back);
  }
  AIBinder_decStrong(local);
}

TEST_F(TransportProcess, HeldObjectGoesWhenThePeerDropsIt) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* local = newObject(destroyed);
  ASSERT_EQ(sendBinder(service_, kHoldBinder, local), STATUS_OK);
  ASSERT_EQ(sendBinder(service_, kHoldBinder, local), STATUS_OK);
  AIBinder_decStrong(local);
  int32_t sum = 0;
  ASSERT_EQ(add(service_, 1, 1, &sum), STATUS_OK);
  EXPECT_EQ(destroyed->load(), 0);
  ASSERT_EQ(call(service_, kDropHeld, nullptr), STATUS_OK);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
}

TEST_F(TransportProcess, HeldObjectGoesWhenTheHolderIsKilled) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* local = newObject(destroyed);
  ASSERT_EQ(sendBinder(service_, kHoldBinder, local), STATUS_OK);
  AIBinder_decStrong(local);
  killPeer();
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
}

TEST_F(TransportProcess, KilledPeerFailsWaitingAndLaterCallsAndNotifiesDeathOnce) {
  static std::atomic<int> deaths{0};
  deaths = 0;
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { deaths.fetch_add(1); });
  ASSERT_EQ(AIBinder_linkToDeath(service_, recipient, nullptr), STATUS_OK);
  std::atomic<binder_status_t> blocked{STATUS_OK};
  std::thread waiter([&] {
    blocked = call(service_, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, 20000); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  killPeer();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(blocked.load(), STATUS_DEAD_OBJECT);
  int32_t sum = 0;
  EXPECT_EQ(add(service_, 1, 2, &sum), STATUS_DEAD_OBJECT);
  EXPECT_FALSE(AIBinder_isAlive(service_));
  EXPECT_TRUE(eventually([] { return deaths.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deaths.load(), 1);
  // The socket left behind answers no more.
  EXPECT_EQ(AServiceManager_checkService(kServiceName), nullptr);
  AIBinder_DeathRecipient_delete(recipient);
}

// A service on one CPU has one epoll set, so every connection to it shares one owner thread.
// While that owner sleeps in a long call, a call on another connection (the lane a second
// thread of this process opens) must still be served: a spare takes the set over once its owner
// is held up. Without the take-over the second call would wait for the first.
TEST(TransportProcessOneSet, ALongCallDoesNotHoldUpTheOtherConnectionsOfItsSet) {
  const std::string directory = test_support::makeTempDirectory();
  ASSERT_FALSE(directory.empty());
  setenv("BINDER_HOST_DIR", directory.c_str(), 1);
  ABinderProcess_startThreadPool();
  // The peer inherits this thread's affinity: one of the CPUs this process may use.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const pid_t peer = startPeer({"serve", kServiceName});
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  ASSERT_GT(peer, 0);
  AIBinder* service = nullptr;
  ASSERT_TRUE(eventually([&] {
    service = AServiceManager_checkService(kServiceName);
    return service != nullptr;
  }));

  using Clock = std::chrono::steady_clock;
  constexpr int kBlockMs = 3000;
  std::atomic<bool> started{false};
  binder_status_t blocked = STATUS_UNKNOWN_ERROR;
  Clock::duration blockedFor{};
  std::thread longCall([&] {
    const auto begin = Clock::now();
    started = true;
    blocked = call(service, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, kBlockMs); });
    blockedFor = Clock::now() - begin;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = Clock::now();
  int32_t sum = 0;
  EXPECT_EQ(add(service, 2, 3, &sum), STATUS_OK);
  const auto waitedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  EXPECT_EQ(sum, 5);
  EXPECT_LT(waitedMs, kBlockMs / 3) << "the call on the other connection waited for the long one";
  longCall.join();
  EXPECT_EQ(blocked, STATUS_OK);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(blockedFor).count(), kBlockMs);

  AIBinder_decStrong(service);
  kill(peer, SIGKILL);
  waitPeer(peer);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  unsetenv("BINDER_HOST_DIR");
}

TEST_F(TransportProcess, DescriptorsCrossWithoutLeaking) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  int original = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);
  int32_t sum = 0;
  ASSERT_EQ(add(service_, 0, 0, &sum), STATUS_OK);
  const int before = test_support::openDescriptorCount();
  for (int count : {1, 1, 3, 1024}) {
    SCOPED_TRACE(count);
    for (int round = 0; round < (count == 1024 ? 2 : 500); ++round) {
      std::vector<int> back;
      ASSERT_EQ(call(
                    service_, kEchoFds,
                    [&](AParcel* p) {
                      binder_status_t s = AParcel_writeInt32(p, count);
                      for (int i = 0; i < count && s == STATUS_OK; ++i) {
                        s = AParcel_writeParcelFileDescriptor(p, original);
                      }
                      return s;
                    },
                    [&](const AParcel* p) { return readFds(p, &back); }),
                STATUS_OK);
      ASSERT_EQ(back.size(), static_cast<size_t>(count));
      EXPECT_TRUE(sameFile(back.front(), original));
      EXPECT_TRUE(sameFile(back.back(), original));
      for (int fd : back) close(fd);
    }
  }
  EXPECT_TRUE(eventually([&] { return test_support::openDescriptorCount() == before; }));
  close(original);
}

TEST_F(TransportProcess, OnewayCallsArriveInOrder) {
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(call(
                  service_, kRecordOneway, [&](AParcel* p) { return AParcel_writeInt32(p, i); },
                  nullptr, FLAG_ONEWAY),
              STATUS_OK);
  }
  std::vector<int32_t> values;
  auto recorded = [&] {
    values.clear();
    binder_status_t status = call(service_, kRecorded, nullptr, [&](const AParcel* p) {
      return AParcel_readInt32Array(p, &values, [](void* data, int32_t length, int32_t** buffer) {
        auto* out = static_cast<std::vector<int32_t>*>(data);
        if (length < 0) return false;
        out->resize(static_cast<size_t>(length));
        *buffer = out->data();
        return true;
      });
    });
    return status == STATUS_OK && values.size() == kCalls;
  };
  ASSERT_TRUE(eventually(recorded));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], i);
}

TEST_F(TransportProcess, NestedCallbackIsAnsweredByAProcessWithoutThreadPool) {
  // The peer starts no pool: its callback can only be run by its thread waiting in the call.
  const char* name = "binder_host.test.ITransportTest/nested";
  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  AIBinder_decStrong(object);
  pid_t client = startPeer({"nested-client", name});
  ASSERT_GT(client, 0);
  EXPECT_EQ(waitPeer(client), 0);
}

TEST(TransportSocket, ServesARootOnAnInheritedSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t peer = startPeer({"serve-fd", std::to_string(fds[1])}, {fds[1]});
  ASSERT_GT(peer, 0);
  close(fds[1]);
  AIBinder* remote = binder_host::connectSocket(fds[0]);
  ASSERT_NE(remote, nullptr);
  int32_t sum = 0;
  EXPECT_EQ(add(remote, 5, 6, &sum), STATUS_OK);
  EXPECT_EQ(sum, 11);
  int32_t peerPid = 0;
  ASSERT_EQ(
      call(remote, kPid, nullptr, [&](const AParcel* p) { return AParcel_readInt32(p, &peerPid); }),
      STATUS_OK);
  EXPECT_EQ(peerPid, peer);
  AIBinder_decStrong(remote);
  kill(peer, SIGKILL);
  waitPeer(peer);
}

TEST(BinderProcess, PoolStartsLazilyOnceAndStaysWithinItsMaximum) {
  // In a fresh process, since this one has its pool running already.
  pid_t peer = startPeer({"pool-check", "-"});
  ASSERT_GT(peer, 0);
  EXPECT_EQ(waitPeer(peer), 0);
}

TEST(TransportCrossingWrites, TwoSidesWritingToEachOtherAtOnceBothGetThrough) {
  // The service has one binder thread, busy writing to the client; the client has none and is
  // writing to the service. Each writer must read while its socket is full.
  const std::string directory = test_support::makeTempDirectory();
  setenv("BINDER_HOST_DIR", directory.c_str(), 1);
  const char* name = "binder_host.test.ITransportTest/flood";
  pid_t server = startPeer({"flood-server", name});
  ASSERT_GT(server, 0);
  pid_t client = startPeer({"flood-client", name});
  ASSERT_GT(client, 0);
  EXPECT_EQ(waitPeer(client, 60000), 0);
  kill(server, SIGKILL);
  waitPeer(server);
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  unsetenv("BINDER_HOST_DIR");
}
