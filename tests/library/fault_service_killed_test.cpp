// A service process killed with SIGKILL while it runs two of this client's calls: both calls
// return STATUS_DEAD_OBJECT within a second, the death recipient linked to the service runs once,
// and the client keeps no descriptor of the dead service.
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../peers/fault_support.h"
#include "../peers/transport_service.h"
#include "aiservice_test_helpers.h"
#include "end_to_end_checks.h"

namespace {

using aiservice_test::AiTensor;
using aiservice_test::IAiService;
using Clock = std::chrono::steady_clock;

struct Deaths {
  std::atomic<int> count{0};
  std::atomic<Clock::rep> firstAt{0};
};

void onServiceDied(void* cookie) {
  auto* deaths = static_cast<Deaths*>(cookie);
  Clock::rep expected = 0;
  deaths->firstAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
  deaths->count.fetch_add(1);
}

// What one run call returned and when.
struct RunOutcome {
  binder_exception_t exception = EX_NONE;
  binder_status_t status = STATUS_OK;
  int32_t result = -1;
  Clock::time_point returnedAt;
};

TEST(FaultServiceKilled, CallsInRunReturnDeadObjectAndTheDeathIsReportedOnce) {
  fault_test::TemporaryRegistry registry;
  const std::string name = std::string(IAiService::descriptor) + "/fault-killed";
  (void)ABinderProcess_isThreadPoolStarted();  // the platform's own descriptors exist from here
  const int descriptorsBefore = aiservice_test::quietDescriptorCount();

  Deaths deaths;
  double toFirstReturn = 0, toLastReturn = 0, toDeath = 0;
  {
    fault_test::Pipe runStarted;
    ASSERT_GE(runStarted.read, 0);
    const pid_t peer = transport_test::startPeerProgram(
        "fault_service", {name, std::to_string(runStarted.write)}, {runStarted.write});
    ASSERT_GT(peer, 0);
    runStarted.closeWrite();
    ndk::SpAIBinder binder;
    const bool published = transport_test::eventually(
        [&] {
          binder.set(AServiceManager_checkService(name.c_str()));
          return binder.get() != nullptr;
        },
        20000);
    if (!published) {
      kill(peer, SIGKILL);
      transport_test::waitPeer(peer);
      FAIL() << "the service did not publish " << name;
    }
    std::shared_ptr<IAiService> service = IAiService::fromBinder(binder);
    ASSERT_NE(service, nullptr);

    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onServiceDied));
    ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &deaths), STATUS_OK);

    // Two calls wait in the service's run, each with memfd-backed tensors.
    const std::vector<AiTensor> inputs = aiservice_test::makeTensors(3, 1);
    const std::vector<AiTensor> outputs = aiservice_test::makeTensors(2, 2);
    RunOutcome outcomes[2];
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (RunOutcome& outcome : outcomes) {
      callers.emplace_back([&service, &inputs, &outputs, &outcome, &returned] {
        const ndk::ScopedAStatus status = service->run(7, inputs, outputs, &outcome.result);
        outcome.returnedAt = Clock::now();
        outcome.exception = status.getExceptionCode();
        outcome.status = status.getStatus();
        returned.fetch_add(1);
      });
    }
    const bool running = fault_test::awaitByte(runStarted.read, 20000) == 'R' &&
                         fault_test::awaitByte(runStarted.read, 20000) == 'R';
    const Clock::time_point killedAt = Clock::now();
    kill(peer, SIGKILL);
    if (!transport_test::eventually([&] { return returned.load() == 2; }, 5000)) {
      // Never left waiting: end the session by hand so that the test can go on.
      ADD_FAILURE() << "calls still waiting 5 s after the kill";
      binder_host::endSessionOf(binder.get());
    }
    for (std::thread& caller : callers) caller.join();
    transport_test::waitPeer(peer);
    ASSERT_TRUE(running) << "the service's run did not start";

    for (const RunOutcome& outcome : outcomes) {
      EXPECT_EQ(outcome.exception, EX_TRANSACTION_FAILED);
      EXPECT_EQ(outcome.status, STATUS_DEAD_OBJECT);
      EXPECT_EQ(outcome.result, -1) << "a result was written for a failed call";
      const double took =
          std::chrono::duration<double, std::milli>(outcome.returnedAt - killedAt).count();
      EXPECT_LT(took, 1000.0) << "the call returned too late after the kill";
      toFirstReturn = toFirstReturn == 0 ? took : std::min(toFirstReturn, took);
      toLastReturn = std::max(toLastReturn, took);
    }
    EXPECT_FALSE(AIBinder_isAlive(binder.get()));
    int32_t released = -1;
    EXPECT_EQ(service->release(1, &released).getStatus(), STATUS_DEAD_OBJECT);

    EXPECT_TRUE(transport_test::eventually([&] { return deaths.count.load() >= 1; }, 2000));
    // A second notification would come from the same platform job, at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(deaths.count.load(), 1);
    if (deaths.firstAt.load() != 0) {
      const Clock::time_point diedAt{Clock::duration(deaths.firstAt.load())};
      toDeath = std::chrono::duration<double, std::milli>(diedAt - killedAt).count();
    }
    EXPECT_LT(toDeath, 1000.0);
  }
  const int descriptorsAfter = aiservice_test::quietDescriptorCount();
  EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "the client kept descriptors of the service";
  fault_test::figure(
      "SIGKILL to STATUS_DEAD_OBJECT of the two calls in run: %.2f ms and %.2f ms; to the death "
      "recipient (ran %d time): %.2f ms; client descriptors before %d, after %d",
      toFirstReturn, toLastReturn, deaths.count.load(), toDeath, descriptorsBefore,
      descriptorsAfter);
}

}  // namespace
