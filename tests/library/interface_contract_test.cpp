// The identity of both interfaces, their fallback classes, the served objects' binders and the
// conversions between binders and interface objects, all within one process.
#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/stability.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "aiservice_test_helpers.h"
#include "scripted_binder.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using aiservice_test::EchoService;
using aiservice_test::RecordingListener;

constexpr const char* kHash = "c83d3e14690c87bcd8924f6f34af62f97c2f1032";

void expectUnknownTransaction(const ndk::ScopedAStatus& status) {
  EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(status.getStatus(), STATUS_UNKNOWN_TRANSACTION);
}

TEST(InterfaceIdentity, DescriptorsVersionsHashesAndCodes) {
  EXPECT_STREQ(IAiService::descriptor, "vendor.velra.hardware.aiservice.IAiService");
  EXPECT_STREQ(IAiServiceListener::descriptor,
               "vendor.velra.hardware.aiservice.IAiServiceListener");
  EXPECT_EQ(IAiService::version, 1);
  EXPECT_EQ(IAiServiceListener::version, 1);
  EXPECT_EQ(IAiService::hash, kHash);
  EXPECT_EQ(IAiService::hash.size(), 40u);
  EXPECT_EQ(IAiServiceListener::hash, kHash);

  const transaction_code_t codes[] = {
      IAiService::TRANSACTION_allocateBuffer,      IAiService::TRANSACTION_create,
      IAiService::TRANSACTION_getInputTensorsInfo, IAiService::TRANSACTION_getOutputTensorsInfo,
      IAiService::TRANSACTION_getVersion,          IAiService::TRANSACTION_loadModel,
      IAiService::TRANSACTION_registerListener,    IAiService::TRANSACTION_release,
      IAiService::TRANSACTION_releaseBuffer,       IAiService::TRANSACTION_run,
      IAiService::TRANSACTION_unloadModel,         IAiService::TRANSACTION_unregisterListener};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) EXPECT_EQ(codes[i], i + 1);
  EXPECT_EQ(IAiService::TRANSACTION_getInterfaceVersion, 0xFFFFFFu);
  EXPECT_EQ(IAiService::TRANSACTION_getInterfaceHash, 0xFFFFFEu);
  EXPECT_EQ(IAiServiceListener::TRANSACTION_onMessage, 1u);
  EXPECT_EQ(IAiServiceListener::TRANSACTION_getInterfaceVersion, 0xFFFFFFu);
  EXPECT_EQ(IAiServiceListener::TRANSACTION_getInterfaceHash, 0xFFFFFEu);
}

TEST(IAiServiceDefault, AnswersUnknownTransactionAndLeavesEveryResultAlone) {
  auto fallback = ndk::SharedRefBase::make<IAiServiceDefault>();
  AiBuffer buffer;
  buffer.value1 = 11;
  int64_t handle = 12;
  std::vector<AiTensorInfo> infos(3);
  std::string text = "kept";
  int32_t number = 13;

  expectUnknownTransaction(fallback->allocateBuffer(1, AiAllocateInfo(), &buffer));
  EXPECT_EQ(buffer.value1, 11);
  expectUnknownTransaction(fallback->create(1, AiContext(), &handle));
  EXPECT_EQ(handle, 12);
  expectUnknownTransaction(fallback->getInputTensorsInfo(1, &infos));
  expectUnknownTransaction(fallback->getOutputTensorsInfo(1, &infos));
  EXPECT_EQ(infos.size(), 3u);
  expectUnknownTransaction(fallback->getVersion(&text));
  EXPECT_EQ(text, "kept");
  expectUnknownTransaction(fallback->loadModel(1, AiModel(), &number));
  expectUnknownTransaction(fallback->registerListener(1, nullptr));
  expectUnknownTransaction(fallback->release(1, &number));
  expectUnknownTransaction(fallback->releaseBuffer(1, AiBuffer(), &number));
  expectUnknownTransaction(fallback->run(1, {}, {}, &number));
  expectUnknownTransaction(fallback->unloadModel(1, &number));
  expectUnknownTransaction(fallback->unregisterListener(1));
  EXPECT_EQ(number, 13);

  int32_t version = 5;
  EXPECT_TRUE(fallback->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_TRUE(fallback->getInterfaceHash(&text).isOk());
  EXPECT_EQ(text, "");
  EXPECT_EQ(fallback->asBinder().get(), nullptr);
  EXPECT_FALSE(fallback->isRemote());
  EXPECT_EQ(fallback->dump(-1, nullptr, 0), STATUS_OK);
  EXPECT_EQ(fallback->handleShellCommand(-1, -1, -1, nullptr, 0), STATUS_OK);
}

TEST(IAiServiceListenerDefault, AnswersUnknownTransactionVersionZeroAndEmptyHash) {
  auto fallback = ndk::SharedRefBase::make<IAiServiceListenerDefault>();
  expectUnknownTransaction(fallback->onMessage("text"));
  int32_t version = 5;
  EXPECT_TRUE(fallback->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 0);
  std::string hash = "x";
  EXPECT_TRUE(fallback->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, "");
  EXPECT_EQ(fallback->asBinder().get(), nullptr);
  EXPECT_FALSE(fallback->isRemote());
}

TEST(ServedObjects, AnswerVersionOneAndTheHashThemselves) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  int32_t version = 0;
  std::string hash;
  EXPECT_TRUE(service->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, kHash);
  version = 0;
  hash.clear();
  EXPECT_TRUE(listener->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(listener->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, kHash);
  EXPECT_FALSE(service->isRemote());
  EXPECT_FALSE(listener->isRemote());
}

// Counts its own destruction, to show who keeps it alive.
class CountedService : public EchoService {
 public:
  explicit CountedService(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountedService() override { ++*destroyed_; }

 private:
  std::atomic<int>* destroyed_;
};

class CountedListener : public RecordingListener {
 public:
  explicit CountedListener(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountedListener() override { ++*destroyed_; }

 private:
  std::atomic<int>* destroyed_;
};

template <typename Object>
void checkBinderLifecycle(const char* descriptor) {
  std::atomic<int> destroyed{0};
  auto object = ndk::SharedRefBase::make<Object>(&destroyed);

  ndk::SpAIBinder first = object->asBinder();
  ASSERT_NE(first.get(), nullptr);
  EXPECT_EQ(object->asBinder().get(), first.get()) << "same binder while it lives";
  EXPECT_TRUE(binder_host::isVintfStable(first.get()));
  EXPECT_FALSE(AIBinder_isRemote(first.get()));
  EXPECT_STREQ(AIBinder_Class_getDescriptor(AIBinder_getClass(first.get())), descriptor);

  // The binder keeps the object alive; the object keeps only a weak reference to the binder.
  ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(first.get()));
  std::weak_ptr<Object> weakObject = object;
  object.reset();
  EXPECT_EQ(destroyed, 0);
  object = weakObject.lock();
  ASSERT_NE(object, nullptr);

  first = nullptr;
  EXPECT_EQ(weak.promote().get(), nullptr) << "the binder went with its last reference";
  ndk::SpAIBinder second = object->asBinder();
  ASSERT_NE(second.get(), nullptr) << "a new binder after the first has gone";
  EXPECT_TRUE(binder_host::isVintfStable(second.get()));

  object.reset();
  EXPECT_EQ(destroyed, 0);
  second = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(ServedObjects, BinderIsMarkedReusedKeepsTheObjectAndIsRemadeAfterItGoes) {
  {
    SCOPED_TRACE("service");
    checkBinderLifecycle<CountedService>(IAiService::descriptor);
  }
  {
    SCOPED_TRACE("listener");
    checkBinderLifecycle<CountedListener>(IAiServiceListener::descriptor);
  }
}

TEST(FromBinder, LocalObjectItselfNullAndForeignBindersEmpty) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  auto listener = ndk::SharedRefBase::make<RecordingListener>();

  EXPECT_EQ(IAiService::fromBinder(service->asBinder()).get(), service.get());
  EXPECT_EQ(IAiServiceListener::fromBinder(listener->asBinder()).get(), listener.get());

  EXPECT_EQ(IAiService::fromBinder(ndk::SpAIBinder()), nullptr);
  EXPECT_EQ(IAiServiceListener::fromBinder(ndk::SpAIBinder()), nullptr);
  EXPECT_EQ(IAiService::fromBinder(listener->asBinder()), nullptr);
  EXPECT_EQ(IAiServiceListener::fromBinder(service->asBinder()), nullptr);
}

// A service in another session: every fromBinder makes a new proxy for the same remote binder,
// and each of them reaches the service.
TEST(FromBinder, RemoteServiceGetsANewProxyPerCall) {
  ABinderProcess_startThreadPool();
  auto service = ndk::SharedRefBase::make<aiservice_test::EchoService>();
  aiservice_test::TransportHolder transport;
  ndk::SpAIBinder remote =
      transport.expose(service->asBinder(), aiservice_test::Transport::kSession);
  ASSERT_TRUE(AIBinder_isRemote(remote.get()));
  std::shared_ptr<IAiService> first = IAiService::fromBinder(remote);
  std::shared_ptr<IAiService> second = IAiService::fromBinder(remote);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiService>(first), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiService>(second), nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->asBinder().get(), remote.get());
  EXPECT_EQ(second->asBinder().get(), remote.get());
  for (const std::shared_ptr<IAiService>& proxy : {first, second}) {
    EXPECT_TRUE(proxy->isRemote());
    int32_t version = 0;
    EXPECT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
  }
}

// A local binder of some other class that carries the interface's descriptor is not ours: its
// user data is not an interface object, so it gets a proxy that talks to it by transactions.
TEST(FromBinder, LocalBinderOfAnotherClassWithTheDescriptorGetsAProxy) {
  auto remote = std::make_shared<aiservice_test::ScriptedRemote>();
  remote->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    if (code != IAiService::TRANSACTION_getVersion) return STATUS_UNKNOWN_TRANSACTION;
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    return AParcel_writeString(out, "scripted", 8);
  });
  ndk::SpAIBinder binder = aiservice_test::makeScriptedBinder(IAiService::descriptor, remote);
  std::shared_ptr<IAiService> service = IAiService::fromBinder(binder);
  ASSERT_NE(service, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiService>(service), nullptr);
  EXPECT_NE(IAiService::fromBinder(binder).get(), service.get()) << "a new proxy per call";
  std::string version;
  EXPECT_TRUE(service->getVersion(&version).isOk());
  EXPECT_EQ(version, "scripted");
  EXPECT_EQ(remote->count(IAiService::TRANSACTION_getVersion), 1);

  auto listenerRemote = std::make_shared<aiservice_test::ScriptedRemote>();
  listenerRemote->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_OK; });
  ndk::SpAIBinder listenerBinder =
      aiservice_test::makeScriptedBinder(IAiServiceListener::descriptor, listenerRemote);
  std::shared_ptr<IAiServiceListener> listener = IAiServiceListener::fromBinder(listenerBinder);
  ASSERT_NE(std::dynamic_pointer_cast<BpAiServiceListener>(listener), nullptr);
}

TEST(ParcelConversions, EmptyDefaultServedAndForeignObjects) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  ndk::ScopedAParcel parcel(AParcel_create());

  // Written in order: empty service, default service, served service, listener (as service
  // slot), then the same for the listener interface.
  ASSERT_EQ(IAiService::writeToParcel(parcel.get(), nullptr), STATUS_OK);
  ASSERT_EQ(IAiService::writeToParcel(parcel.get(), ndk::SharedRefBase::make<IAiServiceDefault>()),
            STATUS_OK);
  ASSERT_EQ(IAiService::writeToParcel(parcel.get(), service), STATUS_OK);
  ASSERT_EQ(IAiServiceListener::writeToParcel(parcel.get(), listener), STATUS_OK);
  ASSERT_EQ(IAiServiceListener::writeToParcel(parcel.get(), nullptr), STATUS_OK);
  ASSERT_EQ(IAiServiceListener::writeToParcel(
                parcel.get(), ndk::SharedRefBase::make<IAiServiceListenerDefault>()),
            STATUS_OK);
  ASSERT_EQ(IAiServiceListener::writeToParcel(parcel.get(), listener), STATUS_OK);
  ASSERT_EQ(IAiService::writeToParcel(parcel.get(), service), STATUS_OK);

  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  std::shared_ptr<IAiService> readService = service;
  EXPECT_EQ(IAiService::readFromParcel(parcel.get(), &readService), STATUS_OK);
  EXPECT_EQ(readService, nullptr);
  readService = service;
  EXPECT_EQ(IAiService::readFromParcel(parcel.get(), &readService), STATUS_OK);
  EXPECT_EQ(readService, nullptr) << "a default object has no binder: a null entry";
  EXPECT_EQ(IAiService::readFromParcel(parcel.get(), &readService), STATUS_OK);
  EXPECT_EQ(readService.get(), service.get());
  EXPECT_EQ(IAiService::readFromParcel(parcel.get(), &readService), STATUS_OK);
  EXPECT_EQ(readService, nullptr) << "a listener binder does not convert";

  std::shared_ptr<IAiServiceListener> readListener = listener;
  EXPECT_EQ(IAiServiceListener::readFromParcel(parcel.get(), &readListener), STATUS_OK);
  EXPECT_EQ(readListener, nullptr);
  readListener = listener;
  EXPECT_EQ(IAiServiceListener::readFromParcel(parcel.get(), &readListener), STATUS_OK);
  EXPECT_EQ(readListener, nullptr);
  EXPECT_EQ(IAiServiceListener::readFromParcel(parcel.get(), &readListener), STATUS_OK);
  EXPECT_EQ(readListener.get(), listener.get());
  EXPECT_EQ(IAiServiceListener::readFromParcel(parcel.get(), &readListener), STATUS_OK);
  EXPECT_EQ(readListener, nullptr) << "a service binder does not convert";
}

TEST(ParcelConversions, FailedBinderReadLeavesTheTargetAlone) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  auto listener = ndk::SharedRefBase::make<RecordingListener>();
  struct Case {
    const char* what;
    std::function<void(AParcel*)> fill;
  };
  const Case cases[] = {
      // Plain bytes are never an object, even when they look like a binder slot.
      {"plain int32 values",
       [](AParcel* p) {
         AParcel_writeInt32(p, 0x42444e42);
         AParcel_writeInt32(p, 0);
       }},
      {"nothing at all", [](AParcel*) {}},
      {"a descriptor slot", [](AParcel* p) { AParcel_writeParcelFileDescriptor(p, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ndk::ScopedAParcel parcel(AParcel_create());
    c.fill(parcel.get());
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::shared_ptr<IAiService> readService = service;
    EXPECT_NE(IAiService::readFromParcel(parcel.get(), &readService), STATUS_OK);
    EXPECT_EQ(readService.get(), service.get());
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::shared_ptr<IAiServiceListener> readListener = listener;
    EXPECT_NE(IAiServiceListener::readFromParcel(parcel.get(), &readListener), STATUS_OK);
    EXPECT_EQ(readListener.get(), listener.get());
  }
}

// dump reaches the served object through the class's dump function, also from a proxy.
class DumpingService : public EchoService {
 public:
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    std::string text = "dump";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? STATUS_OK
               : STATUS_UNKNOWN_ERROR;
  }
};

TEST(ServedObjects, DumpReachesTheObjectThroughItsBinder) {
  auto service = ndk::SharedRefBase::make<DumpingService>();
  auto proxy = ndk::SharedRefBase::make<BpAiService>(service->asBinder());
  ndk::ScopedFileDescriptor memfd = aiservice_test::makeMemfd("");
  const char* args[] = {"-a", "b"};
  EXPECT_EQ(proxy->dump(memfd.get(), args, 2), STATUS_OK);
  EXPECT_EQ(aiservice_test::readAll(memfd.get()), "dump -a b");
}

}  // namespace
