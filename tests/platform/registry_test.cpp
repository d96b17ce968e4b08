// The service registry: names, the directory, publication, look-up and its refusals.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../peers/transport_service.h"
#include "test_support.h"

using namespace transport_test;

namespace {

// A fresh registry directory in BINDER_HOST_DIR for each test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = test_support::makeTempDirectory();
    ASSERT_FALSE(directory_.empty());
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
    ABinderProcess_startThreadPool();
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
  // The entries of the directory other than the lock file.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      std::string name = entry.path().filename();
      if (name != ".lock") names.push_back(name);
    }
    return names;
  }
  std::string directory_;
  std::vector<pid_t> peers_;
};

}  // namespace

TEST(RegistryNames, AcceptsInterfaceSlashInstance) {
  for (const char* name : {"vendor.velra.hardware.aiservice.IAiService/default", "a/b",
                           "A-b_c.9/inst-1.2_x", "pkg.IName/x.y"}) {
    SCOPED_TRACE(name);
    std::string reason;
    EXPECT_TRUE(binder_host::checkServiceName(name, &reason)) << reason;
  }
}

TEST(RegistryNames, RefusesNamesThatAreMalformedOrCouldEscape) {
  struct Case {
    const char* name;
    const char* why;  // part of the reason given
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"noslash", "exactly one slash"},
      {"a/b/c", "exactly one slash"},  // could name a subdirectory
      {"/instance", "interface part is empty"},
      {"pkg.IName/", "instance part is empty"},
      {"../x", "\"..\""},  // leaves the directory
      {"a/..", "\"..\""},
      {"pkg..IName/x", "\"..\""},
      {".hidden/x", "starts with a dot"},  // hidden files are the registry's own
      {"pkg.IName/.x", "starts with a dot"},
      {"pkg IName/x", "outside [A-Za-z0-9._-]"},
      {"pkg.IName/x@y", "outside [A-Za-z0-9._-]"},  // '@' separates the parts on disk
      {"pkg.IName/x\n", "outside [A-Za-z0-9._-]"},
      {"pkg.IName/\xc3\xa9", "outside [A-Za-z0-9._-]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(binder_host::checkServiceName(c.name, &reason));
    EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
  }
  std::string reason;
  EXPECT_FALSE(binder_host::checkServiceName(nullptr, &reason));
}

TEST(RegistryDirectory, FollowsTheEnvironment) {
  const char* savedDir = getenv("BINDER_HOST_DIR");
  const char* savedRuntime = getenv("XDG_RUNTIME_DIR");
  const std::string dir = savedDir != nullptr ? savedDir : "";
  const std::string runtime = savedRuntime != nullptr ? savedRuntime : "";
  setenv("BINDER_HOST_DIR", "/some/where", 1);
  EXPECT_EQ(binder_host::registryDirectory(), "/some/where");
  unsetenv("BINDER_HOST_DIR");
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(binder_host::registryDirectory(), "/run/user/77/binder_host");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(binder_host::registryDirectory(), "/tmp/binder_host-" + std::to_string(geteuid()));
  if (savedDir != nullptr) setenv("BINDER_HOST_DIR", dir.c_str(), 1);
  if (savedRuntime != nullptr) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TEST_F(Registry, PublishedNameIsFoundAndServes) {
  const char* name = "binder_host.test.ITransportTest/one";
  EXPECT_EQ(AServiceManager_checkService(name), nullptr);
  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  EXPECT_EQ(entries(), std::vector<std::string>{"binder_host.test.ITransportTest@one"});
  // In the publishing process the name gives the object itself.
  AIBinder* found = AServiceManager_checkService(name);
  EXPECT_EQ(found, object);
  if (found != nullptr) AIBinder_decStrong(found);
  // Over the socket it is a remote object that answers.
  std::string reason;
  AIBinder* remote =
      binder_host::connectToPath(binder_host::serviceSocketPath(name, &reason).c_str());
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(AIBinder_isRemote(remote));
  int32_t sum = 0;
  EXPECT_EQ(add(remote, 3, 4, &sum), STATUS_OK);
  EXPECT_EQ(sum, 7);
  AIBinder_decStrong(remote);
  EXPECT_TRUE(binder_host::removeService(name));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(binder_host::removeService(name));
  AIBinder_decStrong(object);
}

TEST_F(Registry, RefusesBadNamesAndCreatesNothing) {
  AIBinder* object = newObject();
  const std::string tooLong = "pkg.IName/" + std::string(120, 'x');
  for (const char* name : {"../escape/x", "a/b/c", ".x/y", "noslash", tooLong.c_str()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AServiceManager_addService(object, name), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(name), nullptr);
    EXPECT_EQ(AServiceManager_waitForService(name), nullptr);
  }
  EXPECT_EQ(AServiceManager_addService(nullptr, "pkg.IName/x"), EX_ILLEGAL_ARGUMENT);
  EXPECT_TRUE(entries().empty());
  std::string reason;
  EXPECT_EQ(binder_host::serviceSocketPath(tooLong.c_str(), &reason), "");
  EXPECT_NE(reason.find("too long"), std::string::npos) << reason;
  AIBinder_decStrong(object);
}

TEST_F(Registry, RefusesASecondLiveRegistration) {
  const char* name = "binder_host.test.ITransportTest/taken";
  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  EXPECT_EQ(AServiceManager_addService(object, name), EX_ILLEGAL_STATE);
  // Another process cannot take it either.
  pid_t peer = startPeer({"register", name});
  ASSERT_GT(peer, 0);
  EXPECT_EQ(waitPeer(peer), 3);
  AIBinder_decStrong(object);
  binder_host::removeService(name);
}

TEST_F(Registry, ReplacesAStaleSocket) {
  const char* name = "binder_host.test.ITransportTest/stale";
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  // A socket bound and closed: nobody answers it any more.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  EXPECT_EQ(AServiceManager_checkService(name), nullptr);

  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  AIBinder* remote = binder_host::connectToPath(path.c_str());
  ASSERT_NE(remote, nullptr);
  int32_t sum = 0;
  EXPECT_EQ(add(remote, 1, 1, &sum), STATUS_OK);
  AIBinder_decStrong(remote);
  AIBinder_decStrong(object);
  binder_host::removeService(name);
}

TEST_F(Registry, KeepsAFileThatIsNotASocket) {
  const char* name = "binder_host.test.ITransportTest/file";
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  AIBinder* object = newObject();
  EXPECT_EQ(AServiceManager_addService(object, name), EX_ILLEGAL_STATE);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  AIBinder_decStrong(object);
}

TEST_F(Registry, RefusesADirectoryOthersCanUse) {
  AIBinder* object = newObject();
  const std::string open = directory_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string file = directory_ + "/plain";
  fclose(fopen(file.c_str(), "w"));
  const std::string link = directory_ + "/link";
  ASSERT_EQ(symlink(directory_.c_str(), link.c_str()), 0);
  for (const std::string& dir : {open, file, link}) {
    SCOPED_TRACE(dir);
    setenv("BINDER_HOST_DIR", dir.c_str(), 1);
    EXPECT_EQ(AServiceManager_addService(object, "pkg.IName/x"), EX_ILLEGAL_STATE);
    EXPECT_EQ(AServiceManager_checkService("pkg.IName/x"), nullptr);
  }
  EXPECT_TRUE(std::filesystem::is_empty(open));
  // A directory that does not exist yet is made, for this user only.
  const std::string fresh = directory_ + "/fresh";
  setenv("BINDER_HOST_DIR", fresh.c_str(), 1);
  ASSERT_EQ(AServiceManager_addService(object, "pkg.IName/x"), EX_NONE);
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  binder_host::removeService("pkg.IName/x");
  AIBinder_decStrong(object);
}

TEST_F(Registry, WaitForServiceSeesALateRegistration) {
  const char* name = "binder_host.test.ITransportTest/late";
  pid_t peer = -1;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peer = startPeer({"serve", name});
  });
  AIBinder* found = AServiceManager_waitForService(name);
  starter.join();
  peers_.push_back(peer);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(AIBinder_isRemote(found));
  int32_t peerPid = 0;
  ASSERT_EQ(
      call(found, kPid, nullptr, [&](const AParcel* p) { return AParcel_readInt32(p, &peerPid); }),
      STATUS_OK);
  EXPECT_EQ(peerPid, peer);
  // A second look-up while the first is held gives the same binder.
  AIBinder* again = AServiceManager_checkService(name);
  EXPECT_EQ(again, found);
  if (again != nullptr) AIBinder_decStrong(again);
  AIBinder_decStrong(found);
}
