// The golden corpus of bad inputs (tests/data, format in tests/data/README.md), parcel layers:
// every record file read with its record's readFromParcel, every service and listener file sent
// to a served object's dispatcher, every reply file answered to a proxy, each giving exactly the
// status the file names, without reaching the implementation when the request cannot be read and
// without leaking a descriptor.
// The frame and session files are checked by tests/platform/golden_frames_test.cpp.
// The files are bytes in the host platform's layout, so this test is built for the host layout
// only, not for the second layout of tests/AltLayout.cmake.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../data/golden_corpus.h"
#include "test_support.h"

namespace {

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)

const std::string kCorpus = BINDER_HOST_TEST_DATA_DIR;

// Every file of the corpus, parsed; a file that does not parse fails the test that loads it.
std::vector<golden::Case> loadCorpus() {
  std::vector<golden::Case> cases;
  for (const std::string& file : golden::listFiles(kCorpus)) {
    golden::Case c;
    std::string error;
    EXPECT_TRUE(golden::load(kCorpus + "/" + file, &c, &error)) << file << ": " << error;
    c.file = file;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<golden::Case> casesOf(const std::string& layer) {
  std::vector<golden::Case> cases;
  for (golden::Case& c : loadCorpus()) {
    if (c.layer == layer) cases.push_back(std::move(c));
  }
  return cases;
}

// Counts the calls that reach it; answers ok with default results.
class CountingService : public BnAiService {
 public:
  std::atomic<int> calls{0};
  ndk::ScopedAStatus allocateBuffer(int32_t, const AiAllocateInfo&, AiBuffer*) override {
    return count();
  }
  ndk::ScopedAStatus create(int32_t, const AiContext&, int64_t*) override { return count(); }
  ndk::ScopedAStatus getInputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) override {
    return count();
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t, std::vector<AiTensorInfo>*) override {
    return count();
  }
  ndk::ScopedAStatus getVersion(std::string*) override { return count(); }
  ndk::ScopedAStatus loadModel(int64_t, const AiModel&, int32_t*) override { return count(); }
  ndk::ScopedAStatus registerListener(int32_t,
                                      const std::shared_ptr<IAiServiceListener>&) override {
    return count();
  }
  ndk::ScopedAStatus release(int64_t, int32_t*) override { return count(); }
  ndk::ScopedAStatus releaseBuffer(int32_t, const AiBuffer&, int32_t*) override { return count(); }
  ndk::ScopedAStatus run(int64_t, const std::vector<AiTensor>&, const std::vector<AiTensor>&,
                         int32_t*) override {
    return count();
  }
  ndk::ScopedAStatus unloadModel(int64_t, int32_t*) override { return count(); }
  ndk::ScopedAStatus unregisterListener(int32_t) override { return count(); }

 private:
  ndk::ScopedAStatus count() {
    ++calls;
    return ndk::ScopedAStatus::ok();
  }
};

class CountingListener : public BnAiServiceListener {
 public:
  std::atomic<int> calls{0};
  ndk::ScopedAStatus onMessage(const std::string&) override {
    ++calls;
    return ndk::ScopedAStatus::ok();
  }
};

const AIBinder_Class* otherClass() {
  static const AIBinder_Class* const clazz = AIBinder_Class_define(
      "golden.IOther", [](void*) -> void* { return nullptr; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_UNKNOWN_TRANSACTION;
      });
  return clazz;
}

// The objects a golden file may place in its parcel, and a memfd whose duplicates stand for
// descriptors.
class GoldenCorpus : public ::testing::Test {
 public:
  // Appends the file's data to `parcel`; the first failing write's status.
  binder_status_t buildInto(const golden::Case& c, AParcel* parcel) {
    return golden::buildParcel(c, parcel, memfd_,
                               [this](const std::string& name) { return binderFor(name); });
  }

 protected:
  void SetUp() override {
    memfd_ = memfd_create("golden", MFD_CLOEXEC);
    ASSERT_GE(memfd_, 0);
    service_ = ndk::SharedRefBase::make<CountingService>();
    listener_ = ndk::SharedRefBase::make<CountingListener>();
    serviceBinder_ = service_->asBinder();
    listenerBinder_ = listener_->asBinder();
    otherBinder_.set(AIBinder_new(otherClass(), nullptr));
  }
  void TearDown() override { close(memfd_); }

  AIBinder* binderFor(const std::string& name) {
    if (name == "listener") return listenerBinder_.get();
    if (name == "service") return serviceBinder_.get();
    return otherBinder_.get();
  }

  void build(const golden::Case& c, AParcel* parcel) { ASSERT_EQ(buildInto(c, parcel), STATUS_OK); }

  // Sends the file's request to `binder` with the header it names; the transport status.
  binder_status_t transact(const golden::Case& c, AIBinder* binder, const char* otherDescriptor) {
    AParcel* request = nullptr;
    if (c.header == "correct") {
      EXPECT_EQ(AIBinder_prepareTransaction(binder, &request), STATUS_OK);
    } else {
      request = AParcel_create();
      if (c.header == "other") {
        EXPECT_EQ(AParcel_writeString(request, otherDescriptor,
                                      static_cast<int32_t>(strlen(otherDescriptor))),
                  STATUS_OK);
      } else if (c.header == "null") {
        EXPECT_EQ(AParcel_writeString(request, nullptr, -1), STATUS_OK);
      }
    }
    build(c, request);
    ndk::ScopedAParcel reply;
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | (c.oneway ? FLAG_ONEWAY : 0);
    return AIBinder_transact(binder, c.code, &request, reply.getR(), flags);
  }

  // Calls the proxy method of `c.code` on a proxy whose binder answers with the file's reply.
  ndk::ScopedAStatus callWithReply(const golden::Case& c);

  int memfd_ = -1;
  std::shared_ptr<CountingService> service_;
  std::shared_ptr<CountingListener> listener_;
  ndk::SpAIBinder serviceBinder_;
  ndk::SpAIBinder listenerBinder_;
  ndk::SpAIBinder otherBinder_;
};

// A binder class that carries an interface's descriptor but answers every transaction with the
// reply of the current golden file, as a hostile service would.
const golden::Case* gReplyCase = nullptr;
GoldenCorpus* gReplyFixture = nullptr;

binder_status_t hostileTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
  if (gReplyCase == nullptr || gReplyFixture == nullptr) return STATUS_UNKNOWN_TRANSACTION;
  return gReplyFixture->buildInto(*gReplyCase, out);
}

const AIBinder_Class* hostileClass(const char* descriptor) {
  return AIBinder_Class_define(
      descriptor, [](void*) -> void* { return nullptr; }, [](void*) {}, hostileTransact);
}

ndk::ScopedAStatus GoldenCorpus::callWithReply(const golden::Case& c) {
  static const AIBinder_Class* const serviceClass = hostileClass(IAiService::descriptor);
  static const AIBinder_Class* const listenerClass = hostileClass(IAiServiceListener::descriptor);
  const bool listener = c.layer == "listener-reply";
  ndk::SpAIBinder binder(AIBinder_new(listener ? listenerClass : serviceClass, nullptr));
  gReplyCase = &c;
  gReplyFixture = this;
  ndk::ScopedAStatus status;
  int32_t number = 0;
  int64_t handle = 0;
  std::string text;
  std::vector<AiTensorInfo> infos;
  if (listener) {
    std::shared_ptr<IAiServiceListener> proxy = IAiServiceListener::fromBinder(binder);
    EXPECT_NE(proxy, nullptr);
    if (c.code == IAiServiceListener::TRANSACTION_getInterfaceVersion) {
      status = proxy->getInterfaceVersion(&number);
    } else if (c.code == IAiServiceListener::TRANSACTION_getInterfaceHash) {
      status = proxy->getInterfaceHash(&text);
    } else {
      ADD_FAILURE() << "no listener reply for code " << c.code;
    }
  } else {
    std::shared_ptr<IAiService> proxy = IAiService::fromBinder(binder);
    EXPECT_NE(proxy, nullptr);
    AiBuffer buffer;
    std::vector<AiTensor> tensors;
    switch (c.code) {
      case IAiService::TRANSACTION_allocateBuffer:
        status = proxy->allocateBuffer(1, AiAllocateInfo(), &buffer);
        break;
      case IAiService::TRANSACTION_create:
        status = proxy->create(1, AiContext(), &handle);
        break;
      case IAiService::TRANSACTION_getInputTensorsInfo:
        status = proxy->getInputTensorsInfo(1, &infos);
        break;
      case IAiService::TRANSACTION_getOutputTensorsInfo:
        status = proxy->getOutputTensorsInfo(1, &infos);
        break;
      case IAiService::TRANSACTION_getVersion:
        status = proxy->getVersion(&text);
        break;
      case IAiService::TRANSACTION_loadModel:
        status = proxy->loadModel(1, AiModel(), &number);
        break;
      case IAiService::TRANSACTION_registerListener:
        status = proxy->registerListener(1, nullptr);
        break;
      case IAiService::TRANSACTION_release:
        status = proxy->release(1, &number);
        break;
      case IAiService::TRANSACTION_releaseBuffer:
        status = proxy->releaseBuffer(1, AiBuffer(), &number);
        break;
      case IAiService::TRANSACTION_run:
        status = proxy->run(1, tensors, tensors, &number);
        break;
      case IAiService::TRANSACTION_unloadModel:
        status = proxy->unloadModel(1, &number);
        break;
      case IAiService::TRANSACTION_unregisterListener:
        status = proxy->unregisterListener(1);
        break;
      case IAiService::TRANSACTION_getInterfaceVersion:
        status = proxy->getInterfaceVersion(&number);
        break;
      case IAiService::TRANSACTION_getInterfaceHash:
        status = proxy->getInterfaceHash(&text);
        break;
      default:
        ADD_FAILURE() << "no method for code " << c.code;
    }
  }
  gReplyCase = nullptr;
  gReplyFixture = nullptr;
  return status;
}

template <typename T>
binder_status_t readFresh(const AParcel* parcel) {
  T value;
  return value.readFromParcel(parcel);
}
template <typename T>
binder_status_t readFreshArray(const AParcel* parcel) {
  std::vector<T> values;
  return ndk::AParcel_readData(parcel, &values);
}

const std::map<std::string, std::function<binder_status_t(const AParcel*)>>& recordReaders() {
  static const auto* readers =
      new std::map<std::string, std::function<binder_status_t(const AParcel*)>>{
          {"AiAllocateInfo", readFresh<AiAllocateInfo>},
          {"AiBuffer", readFresh<AiBuffer>},
          {"AiConfig", readFresh<AiConfig>},
          {"AiContext", readFresh<AiContext>},
          {"AiModel", readFresh<AiModel>},
          {"AiTensor", readFresh<AiTensor>},
          {"AiTensorInfo", readFresh<AiTensorInfo>},
          {"NativeHandle", readFresh<NativeHandle>},
          {"AiTensor[]", readFreshArray<AiTensor>},
          {"AiTensorInfo[]", readFreshArray<AiTensorInfo>},
      };
  return *readers;
}

}  // namespace

TEST(GoldenCorpusFiles, EveryFileParsesAndEveryLayerHasFiles) {
  std::map<std::string, int> layers;
  for (const golden::Case& c : loadCorpus()) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(c.description.empty()) << "each file says why its input is bad";
    ++layers[c.layer];
  }
  for (const char* layer :
       {"record", "service", "listener", "service-reply", "listener-reply", "frame", "session"}) {
    EXPECT_GT(layers[layer], 0) << "no files for " << layer;
  }
}

TEST(GoldenCorpusFiles, ReaderRefusesMalformedFiles) {
  struct Bad {
    const char* why;
    const char* text;
  };
  const Bad bad[] = {
      {"no target", "@expect STATUS_OK\n1\n"},
      {"no expectation", "@target record AiConfig\n1\n"},
      {"unknown layer", "@target wire\n@expect STATUS_OK\n"},
      {"unknown directive", "@target record AiConfig\n@expect STATUS_OK\n@repeat 2\n"},
      {"bad word", "@target record AiConfig\n@expect STATUS_OK\n12z\n"},
      {"word too large", "@target record AiConfig\n@expect STATUS_OK\n4294967296\n"},
      {"unaligned data", "@target record AiConfig\n@expect STATUS_OK\nx\"0102\"\n"},
      {"unaligned object", "@target record AiConfig\n@expect STATUS_OK\nx\"01\" fd x\"020304\"\n"},
      {"objects in a frame", "@target frame\n@expect malformed \"x\"\nfd\n"},
      {"status for a frame", "@target frame\n@expect STATUS_OK\n"},
      {"unterminated string", "@target listener 1\n@expect STATUS_OK\ns\"abc\n"},
      {"bad escape", "@target listener 1\n@expect STATUS_OK\ns\"\\xZZ\"\n"},
      {"too many descriptors", "@target frame\n@expect malformed \"x\"\n@chunk fds=4\n1\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    golden::Case c;
    std::string error;
    EXPECT_FALSE(golden::parse(b.text, &c, &error));
    EXPECT_FALSE(error.empty());
  }
  golden::Case c;
  std::string error;
  ASSERT_TRUE(
      golden::parse("# why\n@target service 10\n@header other\n@oneway\n@expect STATUS_BAD_TYPE\n"
                    "i64:-2 0x7fffffff -1 s\"a\\x00\" x\"0a0b0c0d\" fd nullfd binder:listener "
                    "nullbinder TAG_FD\n",
                    &c, &error))
      << error;
  EXPECT_EQ(c.description, "why");
  EXPECT_EQ(c.code, 10u);
  EXPECT_EQ(c.header, "other");
  EXPECT_TRUE(c.oneway);
  EXPECT_EQ(c.status, STATUS_BAD_TYPE);
  ASSERT_EQ(c.chunks.size(), 1u);
  const std::vector<golden::Item>& items = c.chunks[0].items;
  ASSERT_EQ(items.size(), 6u);
  const std::vector<uint8_t> words = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // i64 -2
                                      0xff, 0xff, 0xff, 0x7f,                          // INT32_MAX
                                      0xff, 0xff, 0xff, 0xff,                          // -1
                                      2,    0,    0,    0,    'a',  0,    0,    0,     // s"a\0"
                                      0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_EQ(items[0].bytes, words);
  EXPECT_EQ(items[1].kind, golden::Item::Kind::kFd);
  EXPECT_EQ(items[2].kind, golden::Item::Kind::kNullFd);
  EXPECT_EQ(items[3].kind, golden::Item::Kind::kBinder);
  EXPECT_EQ(items[3].binder, "listener");
  EXPECT_EQ(items[4].kind, golden::Item::Kind::kNullBinder);
  EXPECT_EQ(items[5].bytes, (std::vector<uint8_t>{0x46, 0x44, 0x46, 0x44}));
}

TEST_F(GoldenCorpus, RecordsGiveTheStatusOfEachFile) {
  const std::vector<golden::Case> cases = casesOf("record");
  ASSERT_FALSE(cases.empty());
  for (const golden::Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.description);
    auto reader = recordReaders().find(c.record);
    ASSERT_NE(reader, recordReaders().end()) << "unknown record " << c.record;
    const int before = test_support::openDescriptorCount();
    {
      ndk::ScopedAParcel parcel(AParcel_create());
      build(c, parcel.get());
      ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
      EXPECT_EQ(reader->second(parcel.get()), c.status);
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}

TEST_F(GoldenCorpus, ServiceDispatcherGivesTheStatusOfEachFile) {
  const std::vector<golden::Case> cases = casesOf("service");
  ASSERT_FALSE(cases.empty());
  for (const golden::Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.description);
    const int before = test_support::openDescriptorCount();
    const int callsBefore = service_->calls.load();
    EXPECT_EQ(transact(c, serviceBinder_.get(), IAiServiceListener::descriptor), c.status);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(service_->calls.load(), callsBefore) << "a refused request reached the service";
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}

TEST_F(GoldenCorpus, ListenerDispatcherGivesTheStatusOfEachFile) {
  const std::vector<golden::Case> cases = casesOf("listener");
  ASSERT_FALSE(cases.empty());
  for (const golden::Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.description);
    const int before = test_support::openDescriptorCount();
    const int callsBefore = listener_->calls.load();
    EXPECT_EQ(transact(c, listenerBinder_.get(), IAiService::descriptor), c.status);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(listener_->calls.load(), callsBefore) << "a refused request reached the listener";
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}

TEST_F(GoldenCorpus, ProxiesRefuseEachBadReply) {
  std::vector<golden::Case> cases = casesOf("service-reply");
  for (golden::Case& c : casesOf("listener-reply")) cases.push_back(std::move(c));
  ASSERT_FALSE(cases.empty());
  for (const golden::Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.description);
    const int before = test_support::openDescriptorCount();
    {
      const ndk::ScopedAStatus status = callWithReply(c);
      // A reply that cannot be read fails the call with the read's status.
      EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED) << status.getDescription();
      EXPECT_EQ(status.getStatus(), c.status) << status.getDescription();
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}
