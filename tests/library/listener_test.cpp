// The listener interface: its dispatcher driven with hand-built requests, the one-way proxy and
// its caches against a real listener and a scripted one, locally and across a session. No
// default implementation is installed in this process.
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "aiservice_test_helpers.h"
#include "scripted_binder.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using aiservice_test::RecordingListener;
using aiservice_test::ScriptedRemote;
using aiservice_test::Transport;

std::vector<int32_t> words(const AParcel* parcel) {
  const int32_t size = AParcel_getDataSize(parcel);
  std::vector<int32_t> result(static_cast<size_t>(size) / 4);
  if (size > 0) {
    EXPECT_EQ(AParcel_marshal(parcel, reinterpret_cast<uint8_t*>(result.data()), 0,
                              static_cast<size_t>(size)),
              STATUS_OK);
  }
  return result;
}

// Sends one hand-built transaction to the local binder of a listener.
binder_status_t send(AIBinder* binder, transaction_code_t code,
                     const std::function<void(AParcel*)>& fill, ndk::ScopedAParcel* reply,
                     binder_flags_t flags = FLAG_PRIVATE_VENDOR) {
  ndk::ScopedAParcel request;
  binder_status_t status = AIBinder_prepareTransaction(binder, request.getR());
  if (status != STATUS_OK) return status;
  fill(request.get());
  ndk::ScopedAParcel out;
  status = AIBinder_transact(binder, code, request.getR(), out.getR(), flags);
  *reply = std::move(out);
  return status;
}

TEST(ListenerDispatcher, DeliversMessagesAndDiscardsTheListenersAnswer) {
  auto listener = ndk::SharedRefBase::make<RecordingListener>(EX_ILLEGAL_STATE);
  ndk::SpAIBinder binder = listener->asBinder();
  ndk::ScopedAParcel reply;
  EXPECT_EQ(send(
                binder.get(), 1, [](AParcel* p) { AParcel_writeString(p, "hello", 5); }, &reply),
            STATUS_OK);
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(AParcel_getDataSize(reply.get()), 0) << "not even a status header";
  EXPECT_EQ(send(
                binder.get(), 1, [](AParcel* p) { AParcel_writeString(p, "", 0); }, &reply,
                FLAG_ONEWAY | FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  EXPECT_EQ(listener->waitForMessages(2, std::chrono::seconds(0)),
            (std::vector<std::string>{"hello", ""}));
}

TEST(ListenerDispatcher, RefusesUnreadableMessagesAndUnknownCodes) {
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  ndk::SpAIBinder binder = listener->asBinder();
  struct Case {
    const char* why;
    transaction_code_t code;
    std::function<void(AParcel*)> fill;
    binder_status_t expected;
  };
  const Case cases[] = {
      {"the null string", 1, [](AParcel* p) { AParcel_writeString(p, nullptr, -1); },
       STATUS_UNEXPECTED_NULL},
      {"no string at all", 1, [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
      // Written by hand: the parcel refuses to write such bytes.
      {"bytes that are not UTF-8", 1,
       [](AParcel* p) {
         AParcel_writeInt32(p, 2);
         AParcel_writeInt32(p, 0x0000feff);
       },
       STATUS_BAD_VALUE},
      {"a length beyond the data", 1, [](AParcel* p) { AParcel_writeInt32(p, 1000); },
       STATUS_BAD_VALUE},
      {"code 0", 0, [](AParcel* p) { AParcel_writeString(p, "x", 1); }, STATUS_UNKNOWN_TRANSACTION},
      {"code 2", 2, [](AParcel* p) { AParcel_writeString(p, "x", 1); }, STATUS_UNKNOWN_TRANSACTION},
      {"code 16777213", 16777213, [](AParcel*) {}, STATUS_UNKNOWN_TRANSACTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(send(binder.get(), c.code, c.fill, &reply), c.expected);
    EXPECT_EQ(reply.get(), nullptr);
  }
  EXPECT_TRUE(listener->waitForMessages(1, std::chrono::seconds(0)).empty());
}

TEST(ListenerDispatcher, AnswersVersionAndHashItself) {
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  ndk::SpAIBinder binder = listener->asBinder();
  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                binder.get(), 16777215, [](AParcel*) {}, &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply.get()), (std::vector<int32_t>{0, 1}));
  ASSERT_EQ(send(
                binder.get(), 16777214, [](AParcel*) {}, &reply),
            STATUS_OK);
  // The status header of an ok status, then the hash as the platform encodes a string, and
  // nothing after it.
  int32_t exception = -1;
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(reply.get(), &exception));
  EXPECT_EQ(0, exception);
  std::string hash;
  ASSERT_EQ(STATUS_OK, AParcel_readString(reply.get(), &hash, ndk::AParcel_stdStringAllocator));
  EXPECT_EQ(IAiServiceListener::hash, hash);
  EXPECT_EQ(AParcel_getDataSize(reply.get()), AParcel_getDataPosition(reply.get()));
}

class ListenerProxy : public ::testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() { ABinderProcess_startThreadPool(); }

  std::shared_ptr<IAiServiceListener> proxyFor(ndk::SpAIBinder local) {
    ndk::SpAIBinder exposed = transport_.expose(std::move(local), GetParam());
    if (GetParam() == Transport::kLocal) {
      // fromBinder would give the served object itself; the proxy is made directly.
      return ndk::SharedRefBase::make<BpAiServiceListener>(exposed);
    }
    return IAiServiceListener::fromBinder(exposed);
  }

  aiservice_test::TransportHolder transport_;
};

TEST_P(ListenerProxy, MessagesArriveInOrderAndTheListenersFailureStaysThere) {
  auto listener = ndk::SharedRefBase::make<RecordingListener>(EX_SERVICE_SPECIFIC);
  std::shared_ptr<IAiServiceListener> proxy = proxyFor(listener->asBinder());
  ASSERT_NE(std::dynamic_pointer_cast<BpAiServiceListener>(proxy), nullptr);
  std::vector<std::string> sent = {"", "one", std::string(100000, 'z'), "\xe2\x9c\x93"};
  for (int i = 0; i < 200; ++i) sent.push_back(std::to_string(i));
  for (const std::string& message : sent) {
    ndk::ScopedAStatus status = proxy->onMessage(message);
    EXPECT_TRUE(status.isOk()) << status.getDescription();
  }
  EXPECT_EQ(listener->waitForMessages(sent.size(), std::chrono::seconds(20)), sent);
}

// A listener that keeps every onMessage call waiting until release().
class BlockingListener : public BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return ndk::ScopedAStatus::ok();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitUntilEntered(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// onMessage is one-way: the service that sends it must not wait for the client's listener, so a
// listener that blocks inside onMessage does not hold the service's call.
TEST(ListenerProxyOneWay, ABlockedListenerDoesNotHoldTheSender) {
  ABinderProcess_startThreadPool();
  auto listener = ndk::SharedRefBase::make<BlockingListener>();
  aiservice_test::TransportHolder transport;
  std::shared_ptr<IAiServiceListener> proxy =
      IAiServiceListener::fromBinder(transport.expose(listener->asBinder(), Transport::kSession));
  ASSERT_NE(std::dynamic_pointer_cast<BpAiServiceListener>(proxy), nullptr);
  std::future<bool> sent =
      std::async(std::launch::async, [&] { return proxy->onMessage("wait").isOk(); });
  // The listener stays blocked until release(), so the call can only come back now if it did
  // not wait for it.
  const bool returned = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "onMessage waited for the listener";
  EXPECT_TRUE(listener->waitUntilEntered(std::chrono::seconds(20)));
  listener->release();
  EXPECT_TRUE(sent.get());
}

TEST_P(ListenerProxy, VersionAndHashComeFromTheListenerOnceThenFromTheCache) {
  auto remote = std::make_shared<ScriptedRemote>();
  remote->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    if (code == 1) return STATUS_OK;
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    if (code == 16777215) return AParcel_writeInt32(out, 1);
    if (code == 16777214) return ndk::AParcel_writeData(out, IAiServiceListener::hash);
    return STATUS_UNKNOWN_TRANSACTION;
  });
  std::shared_ptr<IAiServiceListener> proxy =
      proxyFor(aiservice_test::makeScriptedBinder(IAiServiceListener::descriptor, remote));
  for (int i = 0; i < 4; ++i) {
    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, IAiServiceListener::hash);
  }
  EXPECT_EQ(remote->count(16777215), 1);
  EXPECT_EQ(remote->count(16777214), 1);

  // Against a real listener the first answers come from its dispatcher.
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  std::shared_ptr<IAiServiceListener> real = proxyFor(listener->asBinder());
  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(real->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 1);
  ASSERT_TRUE(real->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, IAiServiceListener::hash);
  EXPECT_EQ(std::static_pointer_cast<BpAiServiceListener>(real)->versionCache.load(), 1);
}

TEST_P(ListenerProxy, ListenerAnsweringTheUnknownMarkIsAskedAgain) {
  auto remote = std::make_shared<ScriptedRemote>();
  remote->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    if (code == 16777215) return AParcel_writeInt32(out, -1);
    return AParcel_writeString(out, "-1", 2);
  });
  std::shared_ptr<IAiServiceListener> proxy =
      proxyFor(aiservice_test::makeScriptedBinder(IAiServiceListener::descriptor, remote));
  for (int i = 0; i < 3; ++i) {
    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
  }
  EXPECT_EQ(remote->count(16777215), 3);
  EXPECT_EQ(remote->count(16777214), 3);
}

TEST_P(ListenerProxy, FailuresOfTheProxyCalls) {
  auto remote = std::make_shared<ScriptedRemote>();
  binder_status_t answer = STATUS_UNKNOWN_TRANSACTION;  // read by the handler under its mutex
  remote->setHandler([&answer](transaction_code_t, const AParcel*, AParcel*) { return answer; });
  std::shared_ptr<IAiServiceListener> proxy =
      proxyFor(aiservice_test::makeScriptedBinder(IAiServiceListener::descriptor, remote));

  for (binder_status_t failure : {STATUS_UNKNOWN_TRANSACTION, STATUS_PERMISSION_DENIED}) {
    SCOPED_TRACE(failure);
    {
      std::lock_guard<std::mutex> lock(remote->mutex);
      answer = failure;
    }
    int32_t version = 9;
    std::string hash = "kept";
    EXPECT_EQ(proxy->getInterfaceVersion(&version).getStatus(), failure);
    EXPECT_EQ(proxy->getInterfaceHash(&hash).getStatus(), failure);
    EXPECT_EQ(version, 9);
    EXPECT_EQ(hash, "kept");
    if (GetParam() == Transport::kLocal) {
      // A local one-way call returns what the class answered; across a session a one-way call
      // returns once it is sent.
      EXPECT_EQ(proxy->onMessage("x").getStatus(), failure);
    }
  }

  // A message that cannot be written is not sent.
  const int before = remote->total();
  ndk::ScopedAStatus status = proxy->onMessage("\xc0");
  EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE);
  EXPECT_EQ(remote->total(), before);

  auto nullProxy = ndk::SharedRefBase::make<BpAiServiceListener>(ndk::SpAIBinder());
  EXPECT_EQ(nullProxy->onMessage("x").getStatus(), STATUS_UNEXPECTED_NULL);
  int32_t version = 0;
  EXPECT_EQ(nullProxy->getInterfaceVersion(&version).getStatus(), STATUS_UNEXPECTED_NULL);
}

INSTANTIATE_TEST_SUITE_P(Transports, ListenerProxy, aiservice_test::allTransports(),
                         aiservice_test::transportName);

TEST(ListenerFromBinder, RemoteListenerGetsANewProxyPerCallAndDiesWithItsSession) {
  ABinderProcess_startThreadPool();
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  auto service = ndk::SharedRefBase::make<aiservice_test::EchoService>();
  aiservice_test::TransportHolder transport;
  ndk::SpAIBinder remote = transport.expose(listener->asBinder(), Transport::kSession);
  std::shared_ptr<IAiServiceListener> first = IAiServiceListener::fromBinder(remote);
  std::shared_ptr<IAiServiceListener> second = IAiServiceListener::fromBinder(remote);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiServiceListener>(first), nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_TRUE(first->isRemote());
  EXPECT_EQ(first->asBinder().get(), remote.get());
  EXPECT_EQ(IAiService::fromBinder(remote), nullptr) << "a listener is not a service";

  ndk::SpAIBinder remoteService = transport.expose(service->asBinder(), Transport::kSession);
  EXPECT_EQ(IAiServiceListener::fromBinder(remoteService), nullptr);

  int32_t version = 0;
  ASSERT_TRUE(first->getInterfaceVersion(&version).isOk());
  transport.endSessions();
  EXPECT_EQ(second->onMessage("late").getStatus(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(second->getInterfaceVersion(&version).getStatus(), STATUS_DEAD_OBJECT);
  version = 0;
  EXPECT_TRUE(first->getInterfaceVersion(&version).isOk()) << "the cache outlives the listener";
  EXPECT_EQ(version, 1);
}

}  // namespace
