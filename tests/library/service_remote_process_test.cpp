// The interface between two real processes: a peer program publishes an EchoService in a
// temporary registry; this process finds it, calls every method with memfd buffers, registers a
// listener that the peer calls back, and watches the peer die.
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "aiservice_test_helpers.h"
#include "end_to_end_checks.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;

// The registry directory of this test process, shared with its peers.
const std::string& registryDirectory() {
  static const std::string directory = [] {
    std::string made = test_support::makeTempDirectory();
    setenv("BINDER_HOST_DIR", made.c_str(), 1);
    return made;
  }();
  return directory;
}

// A peer_ai_service process serving one name; killed and reaped when destroyed.
class PeerService {
 public:
  explicit PeerService(const std::string& instance)
      : name_(std::string(IAiService::descriptor) + "/" + instance) {
    const std::string program = std::string(BINDER_HOST_PEER_DIR) + "/peer_ai_service";
    // Everything the child needs is prepared before fork: it only calls execve.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("BINDER_HOST_DIR=", 0) != 0) environment.push_back(*entry);
    }
    environment.push_back("BINDER_HOST_DIR=" + registryDirectory());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), name_.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PeerService() { kill(); }

  // The published service, waiting up to 20 s for the name; null (and a test failure) when the
  // peer exits or never publishes it.
  std::shared_ptr<IAiService> connect() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      ndk::SpAIBinder binder(AServiceManager_checkService(name_.c_str()));
      if (binder.get() != nullptr) return IAiService::fromBinder(binder);
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the peer exited with status " << status;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the peer did not publish " << name_;
    return nullptr;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

class RemoteProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registryDirectory();
    ABinderProcess_startThreadPool();  // to receive listener messages
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(registryDirectory(), ignored);
  }
};

TEST_F(RemoteProcess, EveryMethodCarriesItsValuesAndDescriptors) {
  PeerService peer("every-method");
  std::shared_ptr<IAiService> service = peer.connect();
  ASSERT_NE(service, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiService>(service), nullptr);
  EXPECT_TRUE(service->isRemote());

  const int before = aiservice_test::quietDescriptorCount();
  aiservice_test::checkEveryMethod(*service, 21);
  EXPECT_EQ(aiservice_test::quietDescriptorCount(), before) << "a descriptor was left open";
}

TEST_F(RemoteProcess, ListenerMessagesArriveInOrderAndFailuresNeverTravelBack) {
  PeerService peer("listener");
  std::shared_ptr<IAiService> service = peer.connect();
  ASSERT_NE(service, nullptr);
  aiservice_test::checkListener(*service, 4, EX_ILLEGAL_STATE);
  // A second registration after the first was dropped works the same.
  aiservice_test::checkListener(*service, 4, EX_ILLEGAL_STATE);
}

TEST_F(RemoteProcess, DeadPeerIsReportedWhileCachedAnswersRemain) {
  PeerService peer("death");
  std::shared_ptr<IAiService> service = peer.connect();
  ASSERT_NE(service, nullptr);
  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(service->getInterfaceVersion(&version).isOk());
  ASSERT_TRUE(service->getInterfaceHash(&hash).isOk());

  peer.kill();
  int32_t result = 55;
  ndk::ScopedAStatus status = service->release(1, &result);
  // The session may notice the death only when the call fails.
  EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(result, 55);
  EXPECT_FALSE(AIBinder_isAlive(service->asBinder().get()));

  version = 0;
  hash.clear();
  EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, IAiService::hash);

  // A new proxy for the dead binder has nothing cached.
  std::shared_ptr<IAiService> fresh = IAiService::fromBinder(service->asBinder());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), service.get());
  EXPECT_EQ(fresh->getInterfaceVersion(&version).getStatus(), STATUS_DEAD_OBJECT);
}

}  // namespace
