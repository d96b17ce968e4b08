// The service registry: names, the directory, publication, look-up and its refusals.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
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

TEST_F(Registry, RefusesADirectoryOpenToItsGroup) {
  // Published while the directory is private; then each mode that lets anyone else in is refused
  // by look-ups and publication alike, though the service is still there.
  const char* name = "binder_host.test.ITransportTest/private";
  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  for (mode_t mode : {0750, 0770, 0710, 0740, 0705, 0701}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(directory_.c_str(), mode), 0);
    EXPECT_EQ(AServiceManager_checkService(name), nullptr);
    EXPECT_EQ(AServiceManager_addService(object, "binder_host.test.ITransportTest/other"),
              EX_ILLEGAL_STATE);
  }
  ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
  AIBinder* found = AServiceManager_checkService(name);
  EXPECT_EQ(found, object);
  if (found != nullptr) AIBinder_decStrong(found);
  EXPECT_EQ(entries(), std::vector<std::string>{"binder_host.test.ITransportTest@private"});
  binder_host::removeService(name);
  AIBinder_decStrong(object);
}

TEST_F(Registry, RefusesADirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const char* name = "binder_host.test.ITransportTest/owned";
  AIBinder* object = newObject();
  ASSERT_EQ(AServiceManager_addService(object, name), EX_NONE);
  const uid_t stranger = 65534;
  ASSERT_EQ(chown(directory_.c_str(), stranger, stranger), 0);
  EXPECT_EQ(AServiceManager_checkService(name), nullptr);
  EXPECT_EQ(AServiceManager_addService(object, "binder_host.test.ITransportTest/other"),
            EX_ILLEGAL_STATE);
  ASSERT_EQ(chown(directory_.c_str(), 0, 0), 0);
  AIBinder* found = AServiceManager_checkService(name);
  EXPECT_EQ(found, object);
  if (found != nullptr) AIBinder_decStrong(found);
  binder_host::removeService(name);
  AIBinder_decStrong(object);
}

TEST_F(Registry, RefusesASocketPathWithNoRoomForItsTerminator) {
  // sun_path holds 108 bytes: a path of 107 fits with its terminator, one of 108 does not.
  const size_t limit = sizeof(sockaddr_un{}.sun_path);
  const std::string prefix = directory_ + "/pkg.IName@";
  ASSERT_LT(prefix.size() + 1, limit - 1);
  AIBinder* object = newObject();
  for (size_t length : {limit, limit - 1}) {
    SCOPED_TRACE(length);
    const std::string name = "pkg.IName/" + std::string(length - prefix.size(), 'x');
    std::string reason;
    const std::string path = binder_host::serviceSocketPath(name.c_str(), &reason);
    if (length == limit) {
      EXPECT_EQ(path, "");
      EXPECT_NE(reason.find("too long"), std::string::npos) << reason;
      EXPECT_EQ(AServiceManager_addService(object, name.c_str()), EX_ILLEGAL_ARGUMENT);
      EXPECT_TRUE(entries().empty());
    } else {
      EXPECT_EQ(path.size(), length);
      ASSERT_EQ(AServiceManager_addService(object, name.c_str()), EX_NONE);
      AIBinder* remote = binder_host::connectToPath(path.c_str());
      ASSERT_NE(remote, nullptr);
      int32_t sum = 0;
      EXPECT_EQ(add(remote, 2, 3, &sum), STATUS_OK);
      EXPECT_EQ(sum, 5);
      AIBinder_decStrong(remote);
      EXPECT_TRUE(binder_host::removeService(name.c_str()));
    }
  }
  AIBinder_decStrong(object);
}

TEST_F(Registry, ExactlyOneOfProcessesRacingForAStaleNameWins) {
  const char* name = "binder_host.test.ITransportTest/raced";
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  constexpr int kRounds = 30;
  constexpr int kRacers = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A stale socket: bound, never listening, closed; in later rounds, the killed winner's.
    if (round == 0) {
      int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      close(stale);
    }

    int gate[2];
    int won[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(won, O_CLOEXEC), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.push_back(startPeerProgram(
          "registry_peer", {"race", name, std::to_string(gate[0]), std::to_string(won[1])},
          {gate[0], won[1]}));
      ASSERT_GT(racers.back(), 0);
      peers_.push_back(racers.back());
    }
    close(gate[0]);
    close(won[1]);
    close(gate[1]);  // all go at once
    // Every racer either exits refused (3) or marks a win and serves.
    int refused = 0;
    int wins = 0;
    std::vector<pid_t> running = racers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (refused + wins < kRacers && std::chrono::steady_clock::now() < deadline) {
      for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        if (waitpid(*it, &status, WNOHANG) == *it) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
          ++refused;
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      char mark;
      struct pollfd marks {
        won[0], POLLIN, 0
      };
      while (poll(&marks, 1, 0) == 1 && read(won[0], &mark, 1) == 1) ++wins;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(won[0]);
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refused, kRacers - 1);
    ASSERT_EQ(running.size(), 1u);
    // The winner is the one that answers on the name.
    AIBinder* remote = binder_host::connectToPath(path.c_str());
    ASSERT_NE(remote, nullptr);
    int32_t peerPid = 0;
    EXPECT_EQ(call(remote, kPid, nullptr,
                   [&](const AParcel* p) { return AParcel_readInt32(p, &peerPid); }),
              STATUS_OK);
    EXPECT_EQ(peerPid, running[0]);
    AIBinder_decStrong(remote);
    kill(running[0], SIGKILL);
    waitPeer(running[0]);
    // Its socket is now stale, ready for the next round.
  }
}

TEST_F(Registry, LookUpAndPublicationDoNotWaitOnABusyService) {
  const char* name = "binder_host.test.ITransportTest/busy";
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  const int descriptorsBefore = test_support::openDescriptorCount();
  // A service that stopped accepting: a listener with the smallest backlog, filled up.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";

  auto lookUp = std::async(std::launch::async, [&] { return AServiceManager_checkService(name); });
  if (lookUp.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    close(listener);  // lets the blocked connect fail, so the test ends
    lookUp.wait();
    FAIL() << "checkService is still waiting for the busy service after 60 s";
  }
  EXPECT_EQ(lookUp.get(), nullptr);
  // Publishing the same name sees a live service and gives up at once; another name of the
  // directory is published meanwhile (the directory lock was not kept).
  AIBinder* object = newObject();
  auto publish =
      std::async(std::launch::async, [&] { return AServiceManager_addService(object, name); });
  if (publish.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    close(listener);
    publish.wait();
    FAIL() << "addService is still probing the busy service after 60 s";
  }
  EXPECT_EQ(publish.get(), EX_ILLEGAL_STATE);
  EXPECT_EQ(AServiceManager_addService(object, "binder_host.test.ITransportTest/beside"), EX_NONE);
  EXPECT_TRUE(binder_host::removeService("binder_host.test.ITransportTest/beside"));
  AIBinder_decStrong(object);
  for (int fd : waiting) close(fd);
  close(listener);
  EXPECT_EQ(test_support::openDescriptorCount(), descriptorsBefore);
}

// The fallback when neither variable names a directory, under a temporary "/tmp" and home.
class RegistryFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::makeTempDirectory();
    ASSERT_FALSE(root_.empty());
    tmp_ = root_ + "/tmp";
    home_ = root_ + "/home";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    shared_ = tmp_ + "/binder_host-" + std::to_string(geteuid());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string fallback(bool create, std::string* reason) {
    return binder_host::fallbackDirectory(tmp_, home_, create, reason);
  }
  // Checks that `directory` is a private one of ours beside the shared name.
  void expectPrivate(const std::string& directory) {
    EXPECT_EQ(directory.rfind(shared_ + "-", 0), 0u) << directory;
    struct stat info {};
    ASSERT_EQ(lstat(directory.c_str(), &info), 0) << directory;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  std::string root_, tmp_, home_, shared_;
};

TEST_F(RegistryFallback, UsesTheSharedNameWhileItIsFreeOrOurs) {
  std::string reason;
  EXPECT_EQ(fallback(false, &reason), shared_);
  EXPECT_EQ(fallback(true, &reason), shared_);
  ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
  EXPECT_EQ(fallback(true, &reason), shared_);
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.binder_host_dir"));
}

TEST_F(RegistryFallback, MakesAPrivateDirectoryWhenTheSharedNameIsTaken) {
  // Each way in which someone else can take the name first.
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> take;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), shared_.c_str()), 0); }},
      {"a directory open to others", [&] { ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0); }},
      {"a plain file", [&] { fclose(fopen(shared_.c_str(), "w")); }},
      {"a directory of another user",
       [&] {
         ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
         ASSERT_EQ(chown(shared_.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a directory of another user" && geteuid() != 0) continue;
    c.take();
    std::string reason;
    // Nothing made yet: a look-up finds nothing, and says nothing is wrong.
    EXPECT_EQ(fallback(false, &reason), "");
    EXPECT_EQ(reason, "");
    const std::string made = fallback(true, &reason);
    EXPECT_EQ(reason, "");
    expectPrivate(made);
    // Found again, by a look-up and by a second publisher.
    EXPECT_EQ(fallback(false, &reason), made);
    EXPECT_EQ(fallback(true, &reason), made);
    struct stat record {};
    ASSERT_EQ(lstat((home_ + "/.binder_host_dir").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0600u);
    // Gone (the temporary directory was cleaned): a new one is made and recorded.
    ASSERT_EQ(rmdir(made.c_str()), 0);
    const std::string again = fallback(true, &reason);
    expectPrivate(again);
    EXPECT_EQ(fallback(false, &reason), again);
    std::error_code ignored;
    std::filesystem::remove_all(again, ignored);
    std::filesystem::remove(shared_, ignored);
    std::filesystem::remove(home_ + "/.binder_host_dir", ignored);
  }
}

TEST_F(RegistryFallback, TrustsOnlyARecordNoOneElseCanWriteAndSaysWhatToDo) {
  ASSERT_EQ(symlink(root_.c_str(), shared_.c_str()), 0);
  const std::string record = home_ + "/.binder_host_dir";
  const std::string planted = root_ + "/planted";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  const std::string text = planted + "\n";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  auto writeRecord = [&](mode_t mode) {
    FILE* file = fopen(record.c_str(), "w");
    fputs(text.c_str(), file);
    fclose(file);
    ASSERT_EQ(chmod(record.c_str(), mode), 0);
  };
  // Only we may write it; anyone may read it.
  for (mode_t mode : {0600, 0644, 0400}) {
    SCOPED_TRACE(::testing::Message() << "mode 0" << std::oct << mode);
    writeRecord(mode);
    for (bool create : {false, true}) {
      std::string reason;
      EXPECT_EQ(fallback(create, &reason), planted) << reason;
    }
    unlink(record.c_str());
  }
  const std::vector<Case> cases = {
      {"a record its group can write", [&] { writeRecord(0620); }},
      {"a record the world can write", [&] { writeRecord(0602); }},
      {"a record that is a symbolic link",
       [&] {
         const std::string target = root_ + "/target";
         FILE* file = fopen(target.c_str(), "w");
         fputs(text.c_str(), file);
         fclose(file);
         ASSERT_EQ(chmod(target.c_str(), 0600), 0);
         ASSERT_EQ(symlink(target.c_str(), record.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    for (bool create : {false, true}) {
      std::string reason;
      EXPECT_EQ(fallback(create, &reason), "");
      EXPECT_NE(reason.find("set BINDER_HOST_DIR"), std::string::npos) << reason;
    }
    unlink(record.c_str());
  }
  // No home directory to keep a record in: the same advice.
  std::string reason;
  EXPECT_EQ(binder_host::fallbackDirectory(tmp_, "", true, &reason), "");
  EXPECT_NE(reason.find("set BINDER_HOST_DIR"), std::string::npos) << reason;
}
