// Listing the registry and removing its stale sockets: live names with the serving process's
// pid and uid, busy ones (a full backlog) as alive, stale names as stale, other files left out
// and left alone.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../peers/transport_service.h"
#include "test_support.h"

using namespace transport_test;

namespace {

constexpr const char* kLive = "binder_host.test.ITransportTest/live";
constexpr const char* kKilled = "binder_host.test.ITransportTest/killed";
constexpr const char* kLeftBehind = "binder_host.test.ITransportTest/left-behind";

class RegistryList : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = test_support::makeTempDirectory();
    ASSERT_FALSE(directory_.empty());
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t peer : peers_) {
      kill(peer, SIGKILL);
      waitPeer(peer);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    unsetenv("BINDER_HOST_DIR");
  }

  // A peer process serving `name`; waits until the listing shows it alive.
  pid_t startServing(const char* name) {
    pid_t peer = startPeer({"serve", name});
    if (peer <= 0) return peer;
    peers_.push_back(peer);
    const bool alive = eventually([&] {
      std::vector<binder_host::ServiceEntry> services;
      std::string reason;
      if (!binder_host::listServices(&services, &reason)) return false;
      for (const auto& service : services) {
        if (service.name == name && service.alive) return true;
      }
      return false;
    });
    return alive ? peer : -1;
  }

  // A socket file bound and closed at once, as a process that died leaves it.
  void bindAndClose(const char* name) {
    std::string reason;
    const std::string path = binder_host::serviceSocketPath(name, &reason);
    ASSERT_FALSE(path.empty()) << reason;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }

  void makeFile(const std::string& name) { fclose(fopen((directory_ + "/" + name).c_str(), "w")); }

  // The listing, checked to leave no descriptor open.
  std::vector<binder_host::ServiceEntry> list() {
    const int before = test_support::openDescriptorCount();
    std::vector<binder_host::ServiceEntry> services;
    std::string reason;
    EXPECT_TRUE(binder_host::listServices(&services, &reason)) << reason;
    EXPECT_EQ(test_support::openDescriptorCount(), before);
    return services;
  }

  std::string directory_;
  std::vector<pid_t> peers_;
};

}  // namespace

TEST_F(RegistryList, ShowsLiveNamesWithTheirServerAndStaleNamesAsStale) {
  const pid_t live = startServing(kLive);
  ASSERT_GT(live, 0);
  const pid_t killed = startServing(kKilled);
  ASSERT_GT(killed, 0);
  kill(killed, SIGKILL);
  EXPECT_EQ(waitPeer(killed), -1);
  bindAndClose(kLeftBehind);
  // Left out: the lock, a plain file and a socket under names that are not service names.
  makeFile(".lock");
  makeFile("pkg.IName@plain-file");
  bindAndClose("binder_host.test.ITransportTest/x");
  std::filesystem::rename(directory_ + "/binder_host.test.ITransportTest@x",
                          directory_ + "/no-at-sign");

  const std::vector<binder_host::ServiceEntry> services = list();
  ASSERT_EQ(services.size(), 3u);
  // Sorted by name.
  EXPECT_EQ(services[0].name, kKilled);
  EXPECT_EQ(services[1].name, kLeftBehind);
  EXPECT_EQ(services[2].name, kLive);
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(services[i].name);
    EXPECT_FALSE(services[i].alive);
    EXPECT_EQ(services[i].pid, -1);
  }
  EXPECT_TRUE(services[2].alive);
  EXPECT_EQ(services[2].pid, live);
  EXPECT_EQ(services[2].uid, geteuid());
  EXPECT_EQ(services[2].path, directory_ + "/binder_host.test.ITransportTest@live");

  // The probe costs the service nothing: it still answers.
  AIBinder* remote = AServiceManager_checkService(kLive);
  ASSERT_NE(remote, nullptr);
  int32_t sum = 0;
  EXPECT_EQ(add(remote, 2, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 5);
  binder_host::endSessionOf(remote);
  AIBinder_decStrong(remote);
}

TEST_F(RegistryList, CleanRemovesOnlyStaleSockets) {
  const pid_t live = startServing(kLive);
  ASSERT_GT(live, 0);
  bindAndClose(kLeftBehind);
  makeFile("pkg.IName@plain-file");

  std::vector<std::string> removed;
  std::string reason;
  const int before = test_support::openDescriptorCount();
  ASSERT_TRUE(binder_host::removeStaleServices(&removed, &reason)) << reason;
  EXPECT_EQ(test_support::openDescriptorCount(), before);
  EXPECT_EQ(removed, std::vector<std::string>{kLeftBehind});
  EXPECT_FALSE(
      std::filesystem::exists(directory_ + "/binder_host.test.ITransportTest@left-behind"));
  EXPECT_TRUE(std::filesystem::is_regular_file(directory_ + "/pkg.IName@plain-file"));
  const std::vector<binder_host::ServiceEntry> services = list();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, kLive);
  EXPECT_TRUE(services[0].alive);
  // Nothing left to clean.
  ASSERT_TRUE(binder_host::removeStaleServices(&removed, &reason)) << reason;
  EXPECT_TRUE(removed.empty());
}

// A service that is alive but busy: its listening socket's backlog is full, so a probe's connect
// is refused with EAGAIN, not ECONNREFUSED. It is listed alive (its pid unknown: no connection was
// made) and clean leaves its socket, which is still the only way to reach it.
TEST_F(RegistryList, AServiceWithAFullBacklogIsAliveAndCleanKeepsIt) {
  constexpr const char* kBusy = "binder_host.test.ITransportTest/busy";
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(kBusy, &reason);
  ASSERT_FALSE(path.empty()) << reason;
  // A listener that never accepts, with the smallest backlog, filled up.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> waiting;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      full = true;
      close(fd);
    } else {
      waiting.push_back(fd);
    }
  }
  ASSERT_TRUE(full) << "the backlog never filled";
  bindAndClose(kLeftBehind);  // beside it, a stale one that clean does remove

  std::vector<binder_host::ServiceEntry> services = list();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, kBusy);
  EXPECT_TRUE(services[0].alive);
  EXPECT_EQ(services[0].pid, -1);
  EXPECT_EQ(services[1].name, kLeftBehind);
  EXPECT_FALSE(services[1].alive);

  std::vector<std::string> removed;
  ASSERT_TRUE(binder_host::removeStaleServices(&removed, &reason)) << reason;
  EXPECT_EQ(removed, std::vector<std::string>{kLeftBehind});
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << "clean removed the busy service's socket";
  services = list();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, kBusy);
  EXPECT_TRUE(services[0].alive);
  for (int fd : waiting) close(fd);
  close(listener);
}

TEST_F(RegistryList, MissingDirectoryIsEmptyAndUnusableOnesAreRefused) {
  setenv("BINDER_HOST_DIR", (directory_ + "/not-yet").c_str(), 1);
  EXPECT_TRUE(list().empty());
  std::vector<std::string> removed;
  std::string reason;
  EXPECT_TRUE(binder_host::removeStaleServices(&removed, &reason)) << reason;
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/not-yet"));

  const std::string open = directory_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string file = directory_ + "/plain";
  makeFile("plain");
  const std::string link = directory_ + "/link";
  ASSERT_EQ(symlink(directory_.c_str(), link.c_str()), 0);
  for (const std::string& dir : {open, file, link}) {
    SCOPED_TRACE(dir);
    setenv("BINDER_HOST_DIR", dir.c_str(), 1);
    std::vector<binder_host::ServiceEntry> services;
    reason.clear();
    EXPECT_FALSE(binder_host::listServices(&services, &reason));
    EXPECT_NE(reason.find(dir), std::string::npos) << reason;
    reason.clear();
    EXPECT_FALSE(binder_host::removeStaleServices(&removed, &reason));
    EXPECT_NE(reason.find(dir), std::string::npos) << reason;
  }
  EXPECT_TRUE(std::filesystem::is_empty(open));
}
