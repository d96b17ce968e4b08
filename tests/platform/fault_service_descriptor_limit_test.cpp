// A service process at its descriptor limit (RLIMIT_NOFILE lowered from outside with prlimit)
// while clients keep connecting. With a descriptor kept in reserve, it accepts each connection it
// cannot serve and closes it at once, so the client fails with a status (STATUS_DEAD_OBJECT on its
// first call) instead of waiting in the backlog for ever. The service must do so quietly (one log
// line, next to no processor time: it used to retry accept at once, for ever, logging every
// attempt), go on serving the sessions it has, and serve new clients once descriptors are free.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../peers/fault_support.h"
#include "../peers/transport_service.h"

namespace {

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

TEST(FaultServiceDescriptorLimit, WaitsQuietlyAndAcceptsOnceDescriptorsAreFree) {
  fault_test::TemporaryRegistry registry;
  const std::string logDirectory = test_support::makeTempDirectory();
  const std::string logPath = logDirectory + "/service.log";
  const char* name = "binder_host.test.ITransportTest/service-at-limit";
  const pid_t service = fault_test::withStderrTo(logPath, [&] {
    return transport_test::startPeer({"serve", name});
  });
  ASSERT_GT(service, 0);
  fault_test::KillOnExit serviceGuard(service);
  AIBinder* good = nullptr;
  ASSERT_TRUE(transport_test::eventually([&] {
    good = AServiceManager_checkService(name);
    return good != nullptr;
  }));
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  // The service's threads are all there before the limit: its pool has grown to its maximum
  // (four threads and the joined one; six calls at once) and its platform thread has run (a
  // session has ended). Starting a thread needs no descriptor, but under UndefinedBehaviorSanitizer
  // the checks in std::thread's start probe memory through a pipe and report a false fault
  // without one.
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&] {
        EXPECT_EQ(transport_test::call(good, transport_test::kBlock,
                                       [](AParcel* p) { return AParcel_writeInt32(p, 200); }),
                  STATUS_OK);
      });
    }
    for (std::thread& caller : callers) caller.join();
    AIBinder* passing = binder_host::connectToPath(path.c_str());
    ASSERT_NE(passing, nullptr);
    AIBinder_decStrong(passing);
  }
  auto descriptors = [&] { return fault_test::descriptorCountOf(service); };
  const int descriptorsBefore = fault_test::settled(descriptors);

  // Room for 20 more sessions; 60 clients connect.
  rlimit lowered{static_cast<rlim_t>(descriptorsBefore + 20), 0};
  rlimit original{};
  ASSERT_EQ(prlimit(service, RLIMIT_NOFILE, nullptr, &original), 0);
  lowered.rlim_max = original.rlim_max;
  ASSERT_EQ(prlimit(service, RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0) << "connection " << i << " was refused";
    clients.push_back(fd);
  }
  ASSERT_TRUE(transport_test::eventually([&] {
    return !fault_test::linesWith(logPath, "binder_host: accept").empty();
  })) << "the service never ran out of descriptors";
  const int descriptorsAtLimit = descriptors();

  // A second at the limit.
  const double cpuBefore = fault_test::cpuSecondsOf(service);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpuUsed = fault_test::cpuSecondsOf(service) - cpuBefore;
  const size_t acceptLines = fault_test::linesWith(logPath, "binder_host: accept").size();
  EXPECT_LT(cpuUsed, 0.25) << "the service spins while it waits for descriptors";
  EXPECT_EQ(acceptLines, 1u) << "one line for the whole wait";
  int32_t sum = 0;
  EXPECT_EQ(transport_test::add(good, 2, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 5);

  // A client arriving now fails at once with a status.
  const auto lateStart = std::chrono::steady_clock::now();
  AIBinder* late = binder_host::connectToPath(path.c_str());
  ASSERT_NE(late, nullptr) << "the connection itself is made (the backlog takes it)";
  EXPECT_EQ(AIBinder_ping(late), STATUS_DEAD_OBJECT);
  const double lateMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lateStart)
          .count();
  EXPECT_LT(lateMs, 1000) << "the client at the limit waited instead of failing";
  AIBinder_decStrong(late);
  EXPECT_EQ(fault_test::linesWith(logPath, "binder_host: accept").size(), 1u);

  // The clients leave; a new client is served.
  for (int fd : clients) close(fd);
  EXPECT_TRUE(transport_test::eventually([&] { return descriptors() == descriptorsBefore; }))
      << "the service kept descriptors of the clients";
  AIBinder* fresh = binder_host::connectToPath(path.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(transport_test::add(fresh, 4, 5, &sum), STATUS_OK);
  EXPECT_EQ(sum, 9);
  AIBinder_decStrong(fresh);
  AIBinder_decStrong(good);
  std::error_code ignored;
  std::filesystem::remove_all(logDirectory, ignored);
  fault_test::figure(
      "service at its descriptor limit (%d open) with 60 clients connecting: %.0f ms of processor "
      "time in 1 s, %zu accept line(s) logged, a client arriving at the limit failed in %.1f ms; "
      "back to %d descriptors once the clients left",
      descriptorsAtLimit, cpuUsed * 1000, acceptLines, lateMs, descriptorsBefore);
}

}  // namespace
