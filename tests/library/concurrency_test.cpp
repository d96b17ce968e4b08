// One proxy shared by many threads: calls do not mix their parcels or results, the hash cache is
// filled once under its mutex, and racing version queries agree. Meant to run under
// ThreadSanitizer as well.
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "aiservice_test_helpers.h"
#include "scripted_binder.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;

// This is also the upper bound for racing version queries in the second test.
constexpr int kThreads = 16;
constexpr int kCallsPerThread = 1000;

TEST(SharedProxy, SixteenThreadsRunAndAskForTheHash) {
  ABinderProcess_startThreadPool();
  auto service = ndk::SharedRefBase::make<aiservice_test::EchoService>();
  aiservice_test::TransportHolder transport;
  std::shared_ptr<IAiService> proxy = IAiService::fromBinder(
      transport.expose(service->asBinder(), aiservice_test::Transport::kSession));
  // A local service object could come back from fromBinder as itself. The cast shows that the
  // calls below go through a proxy and its parcels.
  ASSERT_NE(std::dynamic_pointer_cast<BpAiService>(proxy), nullptr);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Everything else is
    // captured by reference and stays valid because the threads are joined before the scope ends.
    threads.emplace_back([&, t] {
      // Each thread sends its own values, one tensor with a descriptor every 100 calls.
      for (int i = 0; i < kCallsPerThread; ++i) {
        std::vector<AiTensor> inputs(1);
        inputs[0].value1 = t;
        inputs[0].tensorInfo.values = {t, i};
        if (i % 100 == 0) {
          inputs[0].buffer = aiservice_test::makeBuffer({"thread " + std::to_string(t)}, {i}, 0, 0);
        }
        // The shift binds tighter than the or, so the thread number fills the upper 32 bits and i
        // the lower: t = 2, i = 5 gives 8589934597. No two calls share a handle, so a result mixed
        // up between threads does not match expectedRun.
        const int64_t handle = int64_t{t} << 32 | i;
        int32_t result = 0;
        if (!proxy->run(handle, inputs, {}, &result).isOk() ||
            result != aiservice_test::expectedRun(handle, inputs, {})) {
          ++failures;
        }
        std::string hash;
        if (!proxy->getInterfaceHash(&hash).isOk() || hash != IAiService::hash) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST(SharedProxy, HashIsFetchedOnceAndVersionQueriesAgree) {
  auto remote = std::make_shared<aiservice_test::ScriptedRemote>();
  remote->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    if (code == IAiService::TRANSACTION_getInterfaceVersion) return AParcel_writeInt32(out, 1);
    // Any code other than the version query gets the hash string, which is enough here because the
    // threads send only these two queries.
    return ndk::AParcel_writeData(out, IAiService::hash);
  });
  aiservice_test::TransportHolder transport;
  std::shared_ptr<IAiService> proxy = IAiService::fromBinder(
      transport.expose(aiservice_test::makeScriptedBinder(IAiService::descriptor, remote),
                       aiservice_test::Transport::kSession));
  ASSERT_NE(proxy, nullptr);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        std::string hash;
        int32_t version = 0;
        if (!proxy->getInterfaceHash(&hash).isOk() || hash != IAiService::hash) ++failures;
        if (!proxy->getInterfaceVersion(&version).isOk() || version != 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(remote->count(IAiService::TRANSACTION_getInterfaceHash), 1)
      << "later callers waited for the first and were answered from the cache";
  // Version queries take no turns, so several threads may find the cache empty together. Once a
  // thread's own query has returned, the cache is filled and that thread does not ask again, which
  // bounds the count between 1 and 16.
  const int versionQueries = remote->count(IAiService::TRANSACTION_getInterfaceVersion);
  EXPECT_GE(versionQueries, 1);
  EXPECT_LE(versionQueries, kThreads) << "at most one racing query per thread";
}

}  // namespace
