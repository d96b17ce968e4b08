// The default-implementation slots and the proxies' fallback to them. Every test installs the
// default it needs (a slot cannot be emptied again), so the tests do not depend on their order.
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "aiservice_test_helpers.h"
#include "scripted_binder.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using aiservice_test::ScriptedRemote;
using aiservice_test::Transport;

// A default implementation that answers recognisably and counts its calls. Its
// getInterfaceHash records whether the calling proxy's hash mutex was held at the time.
class CountingDefault : public IAiServiceDefault {
 public:
  // The result is derived from the argument, so a test can tell that this object answered and that
  // the client id reached it: 5 gives 1005.
  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo&,
                                    AiBuffer* result) override {
    ++calls;
    result->value1 = clientId + 1000;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>&, int32_t* result) override {
    ++calls;
    *result = static_cast<int32_t>(handle) + static_cast<int32_t>(inputs.size());
    return ndk::ScopedAStatus::ok();
  }
  // A failing answer with its own code and message lets a test see that the proxy returns the
  // default's status as it is, not only its successes.
  ndk::ScopedAStatus loadModel(int64_t, const AiModel&, int32_t*) override {
    ++calls;
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(99, "from the default");
  }
  ndk::ScopedAStatus getVersion(std::string* result) override {
    ++calls;
    *result = "default version";
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override {
    ++calls;
    *result = 42;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getInterfaceHash(std::string* result) override {
    ++calls;
    if (watched != nullptr) {
      hashMutexWasHeld = !watched->hashCacheMutex.try_lock();
      if (!hashMutexWasHeld) watched->hashCacheMutex.unlock();
    }
    *result = "default hash";
    return ndk::ScopedAStatus::ok();
  }

  // Counts only the methods overridden here. A call that lands in an inherited IAiServiceDefault
  // method leaves it unchanged.
  std::atomic<int> calls{0};
  // Not owned. Null skips the mutex check in getInterfaceHash; a test that sets it must keep the
  // proxy alive for as long as this default can be called.
  BpAiService* watched = nullptr;
  bool hashMutexWasHeld = false;
};

// The slots are static and outlive the test, so it installs its own first object before it checks
// anything and makes no claim about what the slot held earlier.
TEST(DefaultSlots, EmptyIsRefusedAndALaterObjectReplacesTheFirst) {
  auto first = ndk::SharedRefBase::make<IAiServiceDefault>();
  auto second = ndk::SharedRefBase::make<CountingDefault>();
  EXPECT_TRUE(IAiService::setDefaultImpl(first));
  EXPECT_EQ(IAiService::getDefaultImpl().get(), first.get());
  // A null argument returns false and leaves the slot as it was, which the next line confirms by
  // finding the first object still there.
  EXPECT_FALSE(IAiService::setDefaultImpl(nullptr));
  EXPECT_EQ(IAiService::getDefaultImpl().get(), first.get());
  EXPECT_TRUE(IAiService::setDefaultImpl(second));
  EXPECT_EQ(IAiService::getDefaultImpl().get(), second.get());
  // getDefaultImpl hands out the public slot itself.
  EXPECT_EQ(&IAiService::getDefaultImpl(), &IAiService::default_impl);
  EXPECT_EQ(IAiService::default_impl.get(), second.get());

  auto listenerFirst = ndk::SharedRefBase::make<IAiServiceListenerDefault>();
  auto listenerSecond = ndk::SharedRefBase::make<IAiServiceListenerDefault>();
  EXPECT_TRUE(IAiServiceListener::setDefaultImpl(listenerFirst));
  EXPECT_FALSE(IAiServiceListener::setDefaultImpl(nullptr));
  EXPECT_EQ(IAiServiceListener::getDefaultImpl().get(), listenerFirst.get());
  EXPECT_TRUE(IAiServiceListener::setDefaultImpl(listenerSecond));
  EXPECT_EQ(IAiServiceListener::getDefaultImpl().get(), listenerSecond.get());
  EXPECT_EQ(&IAiServiceListener::getDefaultImpl(), &IAiServiceListener::default_impl);
  EXPECT_EQ(IAiServiceListener::default_impl.get(), listenerSecond.get());
}

// Pairs a scripted remote with a fresh counting default for each test and transport, so call
// counts start at zero although the slot itself is shared by the whole process.
class Fallback : public ::testing::TestWithParam<Transport> {
 protected:
  Fallback()
      : remote_(std::make_shared<ScriptedRemote>()),
        default_(ndk::SharedRefBase::make<CountingDefault>()) {
    IAiService::setDefaultImpl(default_);
  }

  std::shared_ptr<BpAiService> proxy() {
    // The scripted binder is exposed on the first call and reused after that, so a test can change
    // the handler and call proxy() again while remote_ keeps counting across all its proxies.
    if (exposed_.get() == nullptr) {
      exposed_ = transport_.expose(
          aiservice_test::makeScriptedBinder(IAiService::descriptor, remote_), GetParam());
    }
    // The cast is unchecked. It relies on fromBinder returning a BpAiService for the exposed
    // binder, and gives the tests access to versionCache and hashCache.
    return std::static_pointer_cast<BpAiService>(IAiService::fromBinder(exposed_));
  }

  std::shared_ptr<ScriptedRemote> remote_;
  std::shared_ptr<CountingDefault> default_;
  aiservice_test::TransportHolder transport_;
  ndk::SpAIBinder exposed_;
};

TEST_P(Fallback, UnknownTransactionHandsTheCallToTheDefault) {
  remote_->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  std::shared_ptr<BpAiService> service = proxy();

  AiBuffer buffer;
  EXPECT_TRUE(service->allocateBuffer(5, AiAllocateInfo(), &buffer).isOk());
  EXPECT_EQ(buffer.value1, 1005);
  int32_t number = 0;
  std::vector<AiTensor> inputs(2);
  // The default adds the handle and the number of inputs, 40 + 2 = 42, so the expected value shows
  // that both arguments were passed on.
  EXPECT_TRUE(service->run(40, inputs, {}, &number).isOk());
  EXPECT_EQ(number, 42);
  ndk::ScopedAStatus refused = service->loadModel(1, AiModel(), &number);
  EXPECT_EQ(refused.getServiceSpecificError(), 99) << "the default's status, unchanged";
  EXPECT_STREQ(refused.getMessage(), "from the default");
  std::string text;
  EXPECT_TRUE(service->getVersion(&text).isOk());
  EXPECT_EQ(text, "default version");
  // Methods the default does not override answer as IAiServiceDefault does.
  EXPECT_EQ(service->release(1, &number).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  // allocateBuffer, run, loadModel and getVersion are counted. release is not overridden, so it
  // adds a fifth request at the remote but no call here.
  EXPECT_EQ(default_->calls, 4);
  EXPECT_EQ(remote_->total(), 5) << "each call asked the remote first";
}

TEST_P(Fallback, DefaultAnswersForVersionAndHashAreNotCached) {
  remote_->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  std::shared_ptr<BpAiService> service = proxy();
  default_->watched = service.get();
  // A cached answer from the default would show up in the second or third round, where the remote
  // would no longer be asked and its counts would stay below 3.
  for (int i = 0; i < 3; ++i) {
    int32_t version = 0;
    std::string hash;
    EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 42);
    EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "default hash");
  }
  EXPECT_TRUE(default_->hashMutexWasHeld) << "the fallback runs under the hash mutex";
  // -1 in versionCache and the text "-1" in hashCache are the unknown states. Finding them after
  // three successful answers shows that only a remote's own reply may fill the caches.
  EXPECT_EQ(service->versionCache.load(), -1);
  EXPECT_EQ(service->hashCache, "-1");
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceVersion), 3);
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceHash), 3);

  // IAiServiceDefault itself reports version 0 and leaves the cache unknown.
  IAiService::setDefaultImpl(ndk::SharedRefBase::make<IAiServiceDefault>());
  // Starting from 5 shows that the 0 was written by the default and is not a leftover initial
  // value.
  int32_t version = 5;
  EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_EQ(service->versionCache.load(), -1);
}

// Only STATUS_UNKNOWN_TRANSACTION returned by the transaction itself falls back.
TEST_P(Fallback, OtherFailuresNeverReachTheDefault) {
  struct Case {
    const char* why;
    aiservice_test::ScriptedRemote::Handler handler;
    binder_exception_t exception;
    // Compared only when exception is EX_TRANSACTION_FAILED. In the other rows STATUS_OK merely
    // fills the field.
    binder_status_t status;
  };
  const Case cases[] = {
      {"another transport status",
       [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_PERMISSION_DENIED; },
       EX_TRANSACTION_FAILED, STATUS_PERMISSION_DENIED},
      {"a call status of the remote",
       [](transaction_code_t, const AParcel*, AParcel* out) {
         return aiservice_test::writeHeader(
             out, ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION));
       },
       EX_UNSUPPORTED_OPERATION, STATUS_OK},
      {"a service-specific -74",
       [](transaction_code_t, const AParcel*, AParcel* out) {
         // The number equals STATUS_UNKNOWN_TRANSACTION, but it travels as a service-specific
         // error in the reply header while the transaction itself succeeds. A proxy that compared
         // only the number would fall back here.
         return aiservice_test::writeHeader(
             out, ndk::ScopedAStatus::fromServiceSpecificError(STATUS_UNKNOWN_TRANSACTION));
       },
       EX_SERVICE_SPECIFIC, STATUS_OK},
      {"a reply without header",
       [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_OK; },
       EX_TRANSACTION_FAILED, STATUS_NOT_ENOUGH_DATA},
      {"a result that cannot be read",
       [](transaction_code_t, const AParcel*, AParcel* out) {
         // The header reads as ok and then the int32 result is missing. run and
         // getInterfaceVersion both expect an int32, so one expected status serves both calls.
         return aiservice_test::writeOkHeader(out);
       },
       EX_TRANSACTION_FAILED, STATUS_NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    remote_->setHandler(c.handler);
    std::shared_ptr<BpAiService> service = proxy();
    // -6 here and -7 below are values that no answer produces. Finding them unchanged shows that a
    // failed call leaves the caller's variable alone.
    int32_t number = -6;
    ndk::ScopedAStatus status = service->run(1, {}, {}, &number);
    EXPECT_EQ(status.getExceptionCode(), c.exception);
    if (c.exception == EX_TRANSACTION_FAILED) {
      EXPECT_EQ(status.getStatus(), c.status);
    }
    int32_t version = -7;
    // No case yields a valid version, so nothing is cached and this query reaches the handler in
    // every round.
    status = service->getInterfaceVersion(&version);
    EXPECT_EQ(status.getExceptionCode(), c.exception);
    EXPECT_EQ(number, -6);
    EXPECT_EQ(version, -7);
  }
  // A request that cannot be written or prepared is reported too.
  AiModel badText;
  // This is a UTF-8 lead byte without its continuation byte, so the string cannot be written into
  // the request.
  badText.config.text = "\xc3";
  int32_t number = 0;
  // The last row's handler is still installed and would lead to STATUS_NOT_ENOUGH_DATA.
  // STATUS_BAD_VALUE therefore comes from writing the request, before the remote is asked.
  EXPECT_EQ(proxy()->loadModel(1, badText, &number).getStatus(), STATUS_BAD_VALUE);
  auto nullProxy = ndk::SharedRefBase::make<BpAiService>(ndk::SpAIBinder());
  EXPECT_EQ(nullProxy->release(1, &number).getStatus(), STATUS_UNEXPECTED_NULL);
  // Covers the whole test: five rows with two calls each, then the two requests that failed before
  // being sent.
  EXPECT_EQ(default_->calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Fallback, aiservice_test::allTransports(),
                         aiservice_test::transportName);

TEST(FallbackDeadRemote, IsReportedAndTheDefaultIsNotCalled) {
  auto fallback = ndk::SharedRefBase::make<CountingDefault>();
  IAiService::setDefaultImpl(fallback);
  auto remote = std::make_shared<ScriptedRemote>();
  // The handler would trigger the fallback if it were reached. With the sessions ended it is not,
  // so the call reports STATUS_DEAD_OBJECT and the default stays unused.
  remote->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  aiservice_test::TransportHolder transport;
  std::shared_ptr<IAiService> service = IAiService::fromBinder(transport.expose(
      aiservice_test::makeScriptedBinder(IAiService::descriptor, remote), Transport::kSession));
  ASSERT_NE(service, nullptr);
  transport.endSessions();
  int32_t number = -6;
  EXPECT_EQ(service->run(1, {}, {}, &number).getStatus(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(number, -6);
  EXPECT_EQ(fallback->calls, 0);
}

// Records what it is handed and answers with a recognisable error. The hash method is not
// overridden, so the hash seen in the test is that of IAiServiceListenerDefault.
class CountingListenerDefault : public IAiServiceListenerDefault {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
    return ndk::ScopedAStatus::fromServiceSpecificError(3);
  }
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override {
    *result = 8;
    return ndk::ScopedAStatus::ok();
  }

  // Guards messages. onMessage takes it too, so a test must not hold it while making a call that
  // can fall back.
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(ListenerFallback, UnknownTransactionHandsMessagesAndVersionToTheDefault) {
  auto fallback = ndk::SharedRefBase::make<CountingListenerDefault>();
  IAiServiceListener::setDefaultImpl(fallback);
  auto remote = std::make_shared<ScriptedRemote>();
  remote->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  // A local one-way call reports what the class answered, so the fallback can be seen.
  auto proxy = ndk::SharedRefBase::make<BpAiServiceListener>(
      aiservice_test::makeScriptedBinder(IAiServiceListener::descriptor, remote));
  EXPECT_EQ(proxy->onMessage("to the default").getServiceSpecificError(), 3);
  {
    // The block releases the lock before the proxy is used again.
    std::lock_guard<std::mutex> lock(fallback->mutex);
    EXPECT_EQ(fallback->messages, (std::vector<std::string>{"to the default"}));
  }
  for (int i = 0; i < 2; ++i) {
    int32_t version = 0;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 8);
    // The non-empty start value shows that the empty hash was really written by the default.
    std::string hash = "x";
    EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "") << "IAiServiceListenerDefault's hash";
  }
  EXPECT_EQ(proxy->versionCache.load(), -1);
  // Two rounds gave two requests for each code, so neither answer of the default was kept by the
  // proxy.
  EXPECT_EQ(remote->count(16777215), 2);
  EXPECT_EQ(remote->count(16777214), 2);

  // Another failure does not fall back.
  remote->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_PERMISSION_DENIED; });
  EXPECT_EQ(proxy->onMessage("not delivered").getStatus(), STATUS_PERMISSION_DENIED);
  std::lock_guard<std::mutex> lock(fallback->mutex);
  // The size is still 1 from the first message, so the refused one was not handed to the default.
  EXPECT_EQ(fallback->messages.size(), 1u);
}

}  // namespace
