// Peers that send faster than a service takes in, or stop reading what it sends.
//
// - One-way calls are flow-controlled: a sender has at most kMaxOnewayInFlight bytes of them
//   outstanding on a session (received by the peer and not yet run); further ones fail with
//   STATUS_FAILED_TRANSACTION, as a device fails them once the receiver's space for pending
//   one-way calls is full. So a flood behind a busy object cannot grow the service without
//   bound, every call accepted runs, in order, and calls go through again once the object has
//   caught up. A raw peer that ignores the flow control loses its session, and only that one.
// - A peer that sends two-way calls with large replies and never reads them (or a stopped client
//   that listeners' messages fill up) must not keep the service's pool threads writing: replies
//   and one-way calls go to the session's bounded outgoing queue and the service goes on
//   answering others. (Before the outgoing queue, every pool thread waited on that socket.)
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/fault_support.h"
#include "../peers/transport_service.h"

namespace {

using binder_host::internal::FrameHeader;
using binder_host::internal::FrameType;
using binder_host::internal::kMaxOnewayInFlight;

class FaultFlowControl : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = transport_test::startPeer({"serve", kName});
    ASSERT_GT(service_, 0);
    guard_ = std::make_unique<fault_test::KillOnExit>(service_);
    ASSERT_TRUE(transport_test::eventually([&] {
      binder_ = AServiceManager_checkService(kName);
      return binder_ != nullptr;
    }));
  }
  void TearDown() override {
    if (binder_ != nullptr) AIBinder_decStrong(binder_);
  }

  int64_t serviceHeap() {
    int64_t bytes = -1;
    EXPECT_EQ(transport_test::call(binder_, transport_test::kHeapInUse, nullptr,
                                   [&](const AParcel* p) { return AParcel_readInt64(p, &bytes); }),
              STATUS_OK);
    return bytes;
  }

  // A one-way kRecordOneway call of `sequence` padded with `padding`.
  static binder_status_t recordOneway(AIBinder* binder, int32_t sequence,
                                      const std::vector<int8_t>& padding) {
    return transport_test::call(
        binder, transport_test::kRecordOneway,
        [&](AParcel* p) {
          binder_status_t s = AParcel_writeInt32(p, sequence);
          return s == STATUS_OK ? AParcel_writeByteArray(p, padding.data(),
                                                         static_cast<int32_t>(padding.size()))
                                : s;
        },
        nullptr, FLAG_ONEWAY);
  }
  static binder_status_t block(AIBinder* binder, int32_t milliseconds) {
    return transport_test::call(
        binder, transport_test::kBlock,
        [&](AParcel* p) { return AParcel_writeInt32(p, milliseconds); }, nullptr, FLAG_ONEWAY);
  }
  // The sequence numbers the service's object has recorded so far.
  std::vector<int32_t> recorded() {
    std::vector<int32_t> numbers;
    EXPECT_EQ(transport_test::call(binder_, transport_test::kRecorded, nullptr,
                                   [&](const AParcel* p) {
                                     int32_t count = 0;
                                     binder_status_t s = AParcel_readInt32(p, &count);
                                     for (int32_t k = 0; s == STATUS_OK && k < count; ++k) {
                                       int32_t value = 0;
                                       s = AParcel_readInt32(p, &value);
                                       numbers.push_back(value);
                                     }
                                     return s;
                                   }),
              STATUS_OK);
    return numbers;
  }

  static constexpr const char* kName = "binder_host.test.ITransportTest/flow";
  fault_test::TemporaryRegistry registry_;
  pid_t service_ = -1;
  std::unique_ptr<fault_test::KillOnExit> guard_;
  AIBinder* binder_ = nullptr;
};

TEST_F(FaultFlowControl, OnewayFloodToABusyObjectIsRefusedBeyondTheBoundAndLosesNothing) {
  const int64_t heapBefore = serviceHeap();
  // The object is busy for 3 s; meanwhile 128 MiB of one-way calls to it are sent.
  ASSERT_EQ(block(binder_, 3000), STATUS_OK);
  const std::vector<int8_t> padding(64 * 1024, 1);
  auto record = [&](int32_t sequence) { return recordOneway(binder_, sequence, padding); };
  std::vector<int32_t> accepted;
  int refused = 0;
  for (int32_t i = 0; i < 2048; ++i) {
    const binder_status_t status = record(i);
    if (status == STATUS_OK) {
      accepted.push_back(i);
    } else {
      EXPECT_EQ(status, STATUS_FAILED_TRANSACTION) << "call " << i;
      ++refused;
    }
  }
  const int64_t heapFlooded = serviceHeap();
  EXPECT_LT(heapFlooded - heapBefore, 32ll << 20) << "the service queued the whole flood";
  EXPECT_GT(refused, 0);
  EXPECT_GE(accepted.size() * padding.size(), kMaxOnewayInFlight / 2);

  // Once the object has run what it holds, calls go through again; every accepted call ran, in
  // the order sent, and none of the refused ones did.
  const auto start = std::chrono::steady_clock::now();
  int32_t next = 2048;
  ASSERT_TRUE(transport_test::eventually(
      [&] {
        if (record(next) != STATUS_OK) return false;
        accepted.push_back(next);
        return true;
      },
      20000))
      << "one-way calls were still refused long after the object caught up";
  const double recovered = fault_test::millisecondsSince(start);
  std::vector<int32_t> seen;
  ASSERT_TRUE(transport_test::eventually([&] {
    seen = recorded();
    return seen.size() >= accepted.size();
  }));
  EXPECT_EQ(seen, accepted);
  fault_test::figure(
      "one-way flood: service heap %.1f MiB before, %.1f MiB with 128 MiB sent; %zu calls "
      "accepted and run in order, %d refused; accepted again %.0f ms after the refusals",
      heapBefore / 1048576.0, heapFlooded / 1048576.0, accepted.size(), refused, recovered);
}

TEST_F(FaultFlowControl, OnewayCallsStillQueuedWhenTheLastBinderGoesAreDelivered) {
  // A session of our own, whose last binder is dropped while its one-way calls still wait in the
  // outgoing queue (the object is busy, so the service reads slowly): the calls were accepted, so
  // they must arrive before the session closes.
  const size_t sessionsBefore = binder_host::liveSessionCount();
  std::string reason;
  AIBinder* own =
      binder_host::connectToPath(binder_host::serviceSocketPath(kName, &reason).c_str());
  ASSERT_NE(own, nullptr) << reason;
  ASSERT_TRUE(AIBinder_associateClass(own, transport_test::testClass()));
  ASSERT_EQ(block(own, 500), STATUS_OK);
  const std::vector<int8_t> padding(64 * 1024, 1);
  std::vector<int32_t> sent;
  for (int32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(recordOneway(own, 5000 + i, padding), STATUS_OK) << "call " << i;
    sent.push_back(5000 + i);
  }
  AIBinder_decStrong(own);

  std::vector<int32_t> seen;
  const bool all = transport_test::eventually(
      [&] {
        seen = recorded();
        return seen.size() >= sent.size();
      },
      10000);
  EXPECT_TRUE(all) << seen.size() << " of " << sent.size() << " calls arrived";
  EXPECT_EQ(seen, sent);
  // And the session did close once they were written.
  EXPECT_TRUE(transport_test::eventually(
      [&] { return binder_host::liveSessionCount() == sessionsBefore; }, 10000));
}

TEST_F(FaultFlowControl, PeerIgnoringTheOnewayBoundLosesOnlyItsSession) {
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(kName, &reason);
  const int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto onewayFrame = [&](transaction_code_t code, AParcel* request) {
    FrameHeader header;
    header.type = FrameType::kTransaction;
    header.code = code;
    header.flags = FLAG_ONEWAY;
    header.target = 1;
    header.dataSize = static_cast<uint32_t>(request->data.size());
    std::vector<uint8_t> bytes(sizeof(header) + request->data.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), request->data.data(), request->data.size());
    AParcel_delete(request);
    return bytes;
  };
  ASSERT_TRUE(AIBinder_associateClass(binder_, transport_test::testClass()));
  AParcel* block = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_, &block), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(block, 2000), STATUS_OK);
  const std::vector<uint8_t> blockFrame = onewayFrame(transport_test::kBlock, block);
  AParcel* recordRequest = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder_, &recordRequest), STATUS_OK);
  const std::vector<int8_t> padding(256 * 1024, 1);
  ASSERT_EQ(AParcel_writeInt32(recordRequest, 7), STATUS_OK);
  ASSERT_EQ(
      AParcel_writeByteArray(recordRequest, padding.data(), static_cast<int32_t>(padding.size())),
      STATUS_OK);
  const std::vector<uint8_t> recordFrame =
      onewayFrame(transport_test::kRecordOneway, recordRequest);

  // The object is busy and the peer sends twice what it may have outstanding, without ever
  // waiting for a report: the service ends that session instead of holding it all.
  ASSERT_EQ(send(raw, blockFrame.data(), blockFrame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(blockFrame.size()));
  const size_t calls = 2 * kMaxOnewayInFlight / recordFrame.size();
  bool ended = false;
  for (size_t i = 0; i < calls && !ended; ++i) {
    ended = send(raw, recordFrame.data(), recordFrame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(recordFrame.size());
  }
  char byte;
  pollfd p = {raw, POLLIN, 0};
  ended = ended || (poll(&p, 1, 10000) == 1 && recv(raw, &byte, 1, 0) <= 0);
  close(raw);
  EXPECT_TRUE(ended) << "the service kept taking one-way calls beyond the bound";

  // The service goes on serving this (well-behaved) session.
  int32_t sum = 0;
  EXPECT_EQ(transport_test::add(binder_, 2, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(FaultFlowControl, PeerThatNeverReadsDoesNotStopTheServiceAnsweringOthers) {
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(kName, &reason);
  const int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Ten two-way calls, each asking for a reply of 900 KB, that this socket will never read.
  AParcel* request = nullptr;
  ASSERT_TRUE(AIBinder_associateClass(binder_, transport_test::testClass()));
  ASSERT_EQ(AIBinder_prepareTransaction(binder_, &request), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(request, 900000), STATUS_OK);
  const std::vector<uint8_t> body = request->data;
  AParcel_delete(request);
  for (uint64_t call = 1; call <= 10; ++call) {
    FrameHeader header;
    header.type = FrameType::kTransaction;
    header.code = transport_test::kReplyBytes;
    header.target = 1;
    header.arg = call;
    header.senderThread = 1;
    header.dataSize = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> bytes(sizeof(header) + body.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), body.data(), body.size());
    ASSERT_EQ(send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> answered{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([&] {
    int32_t sum = 0;
    answered = transport_test::add(binder_, 1, 2, &sum) == STATUS_OK && sum == 3;
  });
  // A service that ends such a session after a stall of some seconds answers well within this.
  const bool inTime = transport_test::eventually([&] { return answered.load(); }, 20000);
  const double took = fault_test::millisecondsSince(start);
  close(raw);  // lets a service that still waits go on, so that the caller returns
  caller.join();
  fault_test::figure("a call from a good client while a peer never reads: answered after %.0f ms",
                     took);
  EXPECT_TRUE(inTime) << "the service answered nobody while one peer read nothing";
}

}  // namespace
