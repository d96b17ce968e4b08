// Clients killed with SIGKILL while their listener is registered with a service in this process:
// the service learns of the death (from a death recipient on the listener, or from the
// STATUS_DEAD_OBJECT that a message to the dead listener returns), drops the listener and its
// binder, gives back the dead client's session and descriptor, and goes on serving the others.
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "../peers/fault_support.h"
#include "../peers/transport_service.h"
#include "aiservice_test_helpers.h"
#include "fault_service.h"

namespace {

using aiservice_test::FaultService;
using aiservice_test::IAiService;
using Clock = std::chrono::steady_clock;

// A peer_fault_client that has registered a listener for `clientId` with the service `name`, or a
// test failure (and pid -1) when it does not within 20 s.
pid_t startListeningClient(const std::string& name, int32_t clientId) {
  fault_test::Pipe ready;
  const pid_t pid = transport_test::startPeerProgram(
      "fault_client", {"listen", name, std::to_string(clientId), std::to_string(ready.write)},
      {ready.write});
  ready.closeWrite();
  if (pid > 0 && fault_test::awaitByte(ready.read, 20000) == 'R') return pid;
  ADD_FAILURE() << "client " << clientId << " did not register its listener";
  if (pid > 0) {
    kill(pid, SIGKILL);
    transport_test::waitPeer(pid);
  }
  return -1;
}

TEST(FaultClientKilled, ServiceDropsTheDeadListenerAndServesTheOthers) {
  fault_test::TemporaryRegistry registry;
  ABinderProcess_startThreadPool();
  struct Case {
    const char* tag;
    FaultService::DeathNotice notice;
  };
  const Case cases[] = {
      {"death-recipient", FaultService::DeathNotice::kDeathRecipient},
      {"dead-object", FaultService::DeathNotice::kDeadObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string name = std::string(IAiService::descriptor) + "/fault-" + c.tag;
    FaultService::Options options;
    options.notice = c.notice;
    auto service = ndk::SharedRefBase::make<FaultService>(options);
    ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), name.c_str()), EX_NONE);
    const size_t sessionsBefore = binder_host::liveSessionCount();
    const int descriptorsBefore = aiservice_test::quietDescriptorCount();

    const pid_t doomed = startListeningClient(name, 1);
    const pid_t survivor = startListeningClient(name, 2);
    ASSERT_GT(doomed, 0);
    ASSERT_GT(survivor, 0);
    EXPECT_EQ(service->liveListenerCount(), 2u);
    EXPECT_EQ(binder_host::liveSessionCount(), sessionsBefore + 2);
    ndk::ScopedAIBinder_Weak doomedBinder(
        AIBinder_Weak_new(service->listenerOf(1)->asBinder().get()));

    const Clock::time_point killedAt = Clock::now();
    kill(doomed, SIGKILL);
    if (c.notice == FaultService::DeathNotice::kDeathRecipient) {
      EXPECT_TRUE(service->waitForDropped(1, std::chrono::seconds(2)));
    } else {
      // Nothing tells this service before it speaks to the listener; once the process is gone,
      // the first message finds it dead.
      transport_test::waitPeer(doomed);
      EXPECT_EQ(service->broadcast("after the kill"), 1u);
      EXPECT_EQ(service->droppedCount(), 1u);
    }
    const double toDrop = fault_test::millisecondsSince(killedAt);
    transport_test::waitPeer(doomed);

    EXPECT_EQ(service->listenerOf(1), nullptr);
    EXPECT_NE(service->listenerOf(2), nullptr);
    EXPECT_TRUE(transport_test::eventually([&] { return doomedBinder.promote().get() == nullptr; }))
        << "the dead listener's binder is still referenced";
    EXPECT_TRUE(transport_test::eventually(
        [&] { return binder_host::liveSessionCount() == sessionsBefore + 1; }));
    const int descriptorsWithSurvivor = aiservice_test::quietDescriptorCount();
    EXPECT_EQ(descriptorsWithSurvivor, descriptorsBefore + 1) << "only the survivor's socket";

    // A new client is served: its own session, over the service's socket.
    {
      std::string reason;
      const std::string path = binder_host::serviceSocketPath(name.c_str(), &reason);
      std::shared_ptr<IAiService> client =
          IAiService::fromBinder(ndk::SpAIBinder(binder_host::connectToPath(path.c_str())));
      ASSERT_NE(client, nullptr) << reason;
      EXPECT_TRUE(client->isRemote());
      std::string version;
      EXPECT_TRUE(client->getVersion(&version).isOk());
      EXPECT_EQ(version, aiservice_test::kEchoVersion);
      aiservice_test::AiAllocateInfo info;
      info.value1 = 64;
      info.value2 = 3;
      aiservice_test::AiBuffer buffer;
      ASSERT_TRUE(client->allocateBuffer(9, info, &buffer).isOk());
      ASSERT_EQ(buffer.nativeHandle.fds.size(), 1u);
      EXPECT_EQ(aiservice_test::readAll(buffer.nativeHandle.fds[0].get()),
                aiservice_test::expectedAllocatedContent(info));
    }
    // The surviving client still gets messages: "bye" makes it exit 0.
    EXPECT_EQ(service->broadcast("bye"), 1u);
    EXPECT_EQ(transport_test::waitPeer(survivor), 0);
    if (c.notice == FaultService::DeathNotice::kDeathRecipient) {
      EXPECT_TRUE(service->waitForDropped(2, std::chrono::seconds(2)));
    } else {
      // The survivor's session ends as it exits; the next message finds its listener dead.
      EXPECT_TRUE(transport_test::eventually([&] {
        std::shared_ptr<aiservice_test::IAiServiceListener> listener = service->listenerOf(2);
        return listener == nullptr || !AIBinder_isAlive(listener->asBinder().get());
      }));
      EXPECT_EQ(service->broadcast("anyone?"), 0u);
    }
    EXPECT_EQ(service->liveListenerCount(), 0u);
    EXPECT_TRUE(transport_test::eventually(
        [&] { return binder_host::liveSessionCount() == sessionsBefore; }));
    const int descriptorsAfter = aiservice_test::quietDescriptorCount();
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_TRUE(binder_host::removeService(name.c_str()));
    fault_test::figure(
        "%s: SIGKILL of a listening client to its listener dropped by the service: %.2f ms; "
        "service sessions %zu before, %zu with two clients, %zu after; descriptors %d before, %d "
        "with the survivor, %d after",
        c.tag, toDrop, sessionsBefore, sessionsBefore + 2, binder_host::liveSessionCount(),
        descriptorsBefore, descriptorsWithSurvivor, descriptorsAfter);
  }
}

}  // namespace
