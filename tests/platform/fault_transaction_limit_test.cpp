// Transactions at and over the 1 MiB limit, against a service in another process: exactly 1 MiB
// goes through both ways; a larger request fails with STATUS_FAILED_TRANSACTION without being
// sent, two-way and one-way alike, and the session goes on (the same session: the service keeps
// the same descriptors and answers the next call).
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../peers/fault_support.h"
#include "../peers/transport_service.h"

namespace {

using binder_host::internal::kMaxTransactionSize;
using Clock = std::chrono::steady_clock;

class FaultTransactionLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = transport_test::startPeer({"serve", kName});
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(transport_test::eventually([&] {
      binder_ = AServiceManager_checkService(kName);
      return binder_ != nullptr;
    }));
    int32_t sum = 0;
    ASSERT_EQ(transport_test::add(binder_, 1, 1, &sum), STATUS_OK);
    descriptorsBefore_ =
        fault_test::settled([&] { return fault_test::descriptorCountOf(service_); });
    sessionsBefore_ = binder_host::liveSessionCount();
  }
  void TearDown() override {
    if (binder_ != nullptr) AIBinder_decStrong(binder_);
    if (service_ > 0) {
      kill(service_, SIGKILL);
      transport_test::waitPeer(service_);
    }
  }

  // The session is the one from before and still serves.
  void expectSameSessionServing() {
    EXPECT_TRUE(AIBinder_isAlive(binder_));
    int32_t sum = 0;
    EXPECT_EQ(transport_test::add(binder_, 20, 22, &sum), STATUS_OK);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(binder_host::liveSessionCount(), sessionsBefore_);
    EXPECT_EQ(fault_test::descriptorCountOf(service_), descriptorsBefore_);
  }

  // A kAdd request of `size` bytes of data: the interface header, 20 and 22, then filler. No
  // write of the parcel API takes a parcel past the limit, so larger ones are made by hand.
  AParcel* addRequest(size_t size) {
    AParcel* request = nullptr;
    EXPECT_TRUE(AIBinder_associateClass(binder_, transport_test::testClass()));
    EXPECT_EQ(AIBinder_prepareTransaction(binder_, &request), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(request, 20), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(request, 22), STATUS_OK);
    request->data.resize(size);
    return request;
  }

  static constexpr const char* kName = "binder_host.test.ITransportTest/limit";
  fault_test::TemporaryRegistry registry_;
  pid_t service_ = -1;
  AIBinder* binder_ = nullptr;
  int descriptorsBefore_ = -1;
  size_t sessionsBefore_ = 0;
};

TEST_F(FaultTransactionLimit, OverOneMiBFailsWithoutSendingAndTheSessionGoesOn) {
  // Exactly the limit goes through.
  AParcel* request = addRequest(kMaxTransactionSize);
  AParcel* reply = nullptr;
  Clock::time_point start = Clock::now();
  ASSERT_EQ(AIBinder_transact(binder_, transport_test::kAdd, &request, &reply, 0), STATUS_OK);
  const double atLimit = fault_test::millisecondsSince(start);
  int32_t sum = 0;
  EXPECT_EQ(AParcel_readInt32(reply, &sum), STATUS_OK);
  EXPECT_EQ(sum, 42);
  AParcel_delete(reply);

  struct Case {
    size_t size;
    binder_flags_t flags;
  };
  const Case cases[] = {{kMaxTransactionSize + 4, 0},
                        {kMaxTransactionSize + 4, FLAG_ONEWAY},
                        {2 * kMaxTransactionSize, 0},
                        {16 * kMaxTransactionSize, 0},
                        {16 * kMaxTransactionSize, FLAG_ONEWAY}};
  double slowestRefusal = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, flags " + std::to_string(c.flags));
    request = addRequest(c.size);
    reply = nullptr;
    start = Clock::now();
    EXPECT_EQ(AIBinder_transact(binder_, transport_test::kAdd, &request, &reply, c.flags),
              STATUS_FAILED_TRANSACTION);
    slowestRefusal = std::max(slowestRefusal, fault_test::millisecondsSince(start));
    EXPECT_EQ(request, nullptr) << "the request was not taken over";
    EXPECT_EQ(reply, nullptr);
    expectSameSessionServing();
  }

  // A reply of exactly the limit comes back whole: a byte array of its count and the bytes.
  std::vector<int8_t> bytes;
  start = Clock::now();
  ASSERT_EQ(transport_test::call(
                binder_, transport_test::kReplyBytes,
                [](AParcel* p) { return AParcel_writeInt32(p, kMaxTransactionSize - 4); },
                [&](const AParcel* p) {
                  return AParcel_readByteArray(
                      p, &bytes, [](void* data, int32_t length, int8_t** buffer) {
                        auto* out = static_cast<std::vector<int8_t>*>(data);
                        if (length < 0) return false;
                        out->resize(static_cast<size_t>(length));
                        *buffer = out->data();
                        return true;
                      });
                }),
            STATUS_OK);
  const double replyAtLimit = fault_test::millisecondsSince(start);
  EXPECT_EQ(bytes.size(), kMaxTransactionSize - 4);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 7), static_cast<long>(bytes.size()));
  expectSameSessionServing();
  fault_test::figure(
      "a 1 MiB request took %.2f ms and a 1 MiB reply %.2f ms; requests of 1 MiB + 4 bytes to "
      "16 MiB (two-way and one-way) failed with STATUS_FAILED_TRANSACTION in at most %.3f ms, "
      "nothing sent; the session went on (service descriptors %d before, %d after)",
      atLimit, replyAtLimit, slowestRefusal, descriptorsBefore_,
      fault_test::descriptorCountOf(service_));
}

}  // namespace

namespace {

// Arguments or a reply that outgrow the transaction limit, built through the parcel API as any
// caller would: the parcel takes them (parcels may be larger than a transaction), and the session
// refuses to carry them with STATUS_FAILED_TRANSACTION, the status on which callers fall back to
// passing bulk data through a descriptor.
TEST_F(FaultTransactionLimit, OversizedArgumentsOrReplyBuiltThroughTheApiFailTheCall) {
  const std::vector<int8_t> big(kMaxTransactionSize, 1);
  EXPECT_EQ(transport_test::call(binder_, transport_test::kAdd,
                                 [&](AParcel* p) {
                                   binder_status_t s = AParcel_writeInt32(p, 20);
                                   if (s == STATUS_OK) s = AParcel_writeInt32(p, 22);
                                   if (s != STATUS_OK) return s;
                                   return AParcel_writeByteArray(p, big.data(),
                                                                 static_cast<int32_t>(big.size()));
                                 }),
            STATUS_FAILED_TRANSACTION);
  expectSameSessionServing();
  EXPECT_EQ(transport_test::call(binder_, transport_test::kReplyBytes,
                                 [](AParcel* p) { return AParcel_writeInt32(p, kMaxTransactionSize); }),
            STATUS_FAILED_TRANSACTION);
  expectSameSessionServing();
}

}  // namespace
