// The client proxy against a scripted service that misbehaves as each test needs: every row of
// the proxy's failure table, the request it sends, where results go, and the version and hash
// caches. No default implementation is ever installed in this process (see
// default_fallback_test.cpp for the fallback).
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aiservice_test_helpers.h"
#include "scripted_binder.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using aiservice_test::ScriptedRemote;
using aiservice_test::Transport;

// Every method of the interface, called with real arguments; results start at recognisable
// values so that "untouched" can be checked.
struct Results {
  // Starts as a default AiBuffer. The constructor marks value1, and an empty fds list counts as
  // untouched because no call here fills it beforehand.
  AiBuffer buffer;
  int64_t handle = -5;
  // Two elements, so a changed size shows up as well as a changed field; only element 0 carries a
  // marker value.
  std::vector<AiTensorInfo> infos = std::vector<AiTensorInfo>(2);
  std::string text = "untouched";
  int32_t number = -6;
  int32_t version = -7;

  Results() {
    buffer.value1 = -8;
    infos[0].value1 = -9;
  }
  // Checks the markers one by one. The size is an ASSERT because infos[0] is read next; if it
  // fails, only this function returns, so the checks on text, number and version are skipped while
  // the calling test goes on.
  void expectUntouched() const {
    EXPECT_EQ(buffer.value1, -8);
    EXPECT_TRUE(buffer.nativeHandle.fds.empty());
    EXPECT_EQ(handle, -5);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].value1, -9);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(number, -6);
    EXPECT_EQ(version, -7);
  }
};

// Pairs a callable with its transaction code, so a test can run the call on the client side and
// then ask the scripted remote how often that code arrived. The name only labels failures through
// SCOPED_TRACE.
struct Call {
  const char* name;
  transaction_code_t code;
  std::function<ndk::ScopedAStatus(IAiService&, Results&)> invoke;
};

// Builds a fresh table of 14 calls. The results of several calls share a field of Results
// (release, run and loadModel all write number; getVersion and getInterfaceHash both write text),
// so the loops over this table create a new Results per call. The two listener calls have no
// result and leave Results alone. A method added to the interface needs a row here, or the loops
// over this table will not cover it.
std::vector<Call> allCalls() {
  return {
      {"allocateBuffer", IAiService::TRANSACTION_allocateBuffer,
       [](IAiService& s, Results& r) {
         AiAllocateInfo info;
         info.value1 = 16;
         return s.allocateBuffer(1, info, &r.buffer);
       }},
      {"create", IAiService::TRANSACTION_create,
       [](IAiService& s, Results& r) {
         AiContext context;
         context.list1 = {"a"};
         return s.create(2, context, &r.handle);
       }},
      {"getInputTensorsInfo", IAiService::TRANSACTION_getInputTensorsInfo,
       [](IAiService& s, Results& r) { return s.getInputTensorsInfo(3, &r.infos); }},
      {"getOutputTensorsInfo", IAiService::TRANSACTION_getOutputTensorsInfo,
       [](IAiService& s, Results& r) { return s.getOutputTensorsInfo(4, &r.infos); }},
      {"getVersion", IAiService::TRANSACTION_getVersion,
       [](IAiService& s, Results& r) { return s.getVersion(&r.text); }},
      {"loadModel", IAiService::TRANSACTION_loadModel,
       [](IAiService& s, Results& r) {
         AiModel model;
         model.buffer = aiservice_test::makeBuffer({"weights"}, {1}, 2, 3);
         return s.loadModel(5, model, &r.number);
       }},
      {"registerListener", IAiService::TRANSACTION_registerListener,
       [](IAiService& s, Results&) { return s.registerListener(6, nullptr); }},
      {"release", IAiService::TRANSACTION_release,
       [](IAiService& s, Results& r) { return s.release(7, &r.number); }},
      {"releaseBuffer", IAiService::TRANSACTION_releaseBuffer,
       [](IAiService& s, Results& r) {
         return s.releaseBuffer(8, aiservice_test::makeBuffer({"b"}, {}, 0, 0), &r.number);
       }},
      {"run", IAiService::TRANSACTION_run,
       [](IAiService& s, Results& r) {
         std::vector<AiTensor> inputs(1);
         inputs[0].buffer = aiservice_test::makeBuffer({"in"}, {}, 0, 0);
         return s.run(9, inputs, {}, &r.number);
       }},
      {"unloadModel", IAiService::TRANSACTION_unloadModel,
       [](IAiService& s, Results& r) { return s.unloadModel(10, &r.number); }},
      {"unregisterListener", IAiService::TRANSACTION_unregisterListener,
       [](IAiService& s, Results&) { return s.unregisterListener(11); }},
      {"getInterfaceVersion", IAiService::TRANSACTION_getInterfaceVersion,
       [](IAiService& s, Results& r) { return s.getInterfaceVersion(&r.version); }},
      {"getInterfaceHash", IAiService::TRANSACTION_getInterfaceHash,
       [](IAiService& s, Results& r) { return s.getInterfaceHash(&r.text); }},
  };
}

// Tells a transport failure from an error the service itself sent: the exception code must be
// EX_TRANSACTION_FAILED, and the binder status underneath must be the expected one. A
// service-specific error carrying the same number fails the second check.
void expectTransportFailure(const ndk::ScopedAStatus& status, binder_status_t expected) {
  EXPECT_FALSE(status.isOk());
  EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(status.getStatus(), expected);
}

class ProxyFailure : public ::testing::TestWithParam<Transport> {
 protected:
  ProxyFailure() : remote_(std::make_shared<ScriptedRemote>()) {}

  // A proxy for the scripted service, as a client sees it over the chosen transport.
  std::shared_ptr<IAiService> proxy() {
    // Exposes the binder on first use and keeps it, so later calls to proxy() in one test wrap the
    // same binder and reach the same remote_. The cache tests depend on this: two proxies, one
    // shared transaction count.
    if (exposed_.get() == nullptr) {
      exposed_ = transport_.expose(
          aiservice_test::makeScriptedBinder(IAiService::descriptor, remote_), GetParam());
    }
    std::shared_ptr<IAiService> service = IAiService::fromBinder(exposed_);
    // The tests read versionCache through an unchecked static cast to BpAiService, which is only
    // valid if this holds. It is an EXPECT because ASSERT macros need a function returning void.
    EXPECT_NE(std::dynamic_pointer_cast<BpAiService>(service), nullptr);
    return service;
  }

  // Members are destroyed in reverse order: the exposed binder is released first, then the
  // transport, then this reference to the remote.
  std::shared_ptr<ScriptedRemote> remote_;
  aiservice_test::TransportHolder transport_;
  ndk::SpAIBinder exposed_;
};

// One proxy makes all 14 calls. The remote must have seen exactly one transaction per code, so an
// unknown transaction is neither retried nor swallowed.
TEST_P(ProxyFailure, UnknownTransactionWithoutDefaultIsReportedAndResultsStay) {
  // With a default implementation installed, an unknown transaction would be passed on to it and
  // the status checked below would not appear, so the test stops at once.
  ASSERT_EQ(IAiService::getDefaultImpl(), nullptr);
  remote_->setHandler(
      [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_UNKNOWN_TRANSACTION; });
  std::shared_ptr<IAiService> service = proxy();
  for (const Call& call : allCalls()) {
    SCOPED_TRACE(call.name);
    Results results;
    expectTransportFailure(call.invoke(*service, results), STATUS_UNKNOWN_TRANSACTION);
    results.expectUntouched();
    EXPECT_EQ(remote_->count(call.code), 1);
  }
  // -1 means the version is not yet known; the failed getInterfaceVersion above must have left it
  // that way.
  EXPECT_EQ(std::static_pointer_cast<BpAiService>(service)->versionCache.load(), -1);
}

// Repeats the whole call table for three statuses. Replacing the handler is enough to switch the
// failure, since the exposed binder stays the same between rounds.
TEST_P(ProxyFailure, OtherTransportStatusesAreReportedAsTheyAre) {
  for (binder_status_t failure : {STATUS_PERMISSION_DENIED, STATUS_BAD_VALUE, STATUS_NO_MEMORY}) {
    SCOPED_TRACE(failure);
    // The status is captured by value, as the loop variable ends with its round while the handler
    // stays installed.
    remote_->setHandler(
        [failure](transaction_code_t, const AParcel*, AParcel*) { return failure; });
    std::shared_ptr<IAiService> service = proxy();
    for (const Call& call : allCalls()) {
      SCOPED_TRACE(call.name);
      Results results;
      expectTransportFailure(call.invoke(*service, results), failure);
      results.expectUntouched();
    }
  }
}

TEST_P(ProxyFailure, ReplyWithoutStatusHeaderIsNotEnoughData) {
  // The transaction succeeds but the reply parcel is empty, so the read of the status header is
  // what fails. That is why even registerListener and unregisterListener, which have no result to
  // read, report STATUS_NOT_ENOUGH_DATA.
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel*) { return STATUS_OK; });
  std::shared_ptr<IAiService> service = proxy();
  for (const Call& call : allCalls()) {
    SCOPED_TRACE(call.name);
    Results results;
    expectTransportFailure(call.invoke(*service, results), STATUS_NOT_ENOUGH_DATA);
    results.expectUntouched();
  }
}

TEST_P(ProxyFailure, RemoteCallStatusIsReturnedAsSentAndResultsStay) {
  // The handler returns the outcome of writing the header, so the transport reports success and
  // the error travels inside the reply. The proxy must hand back code 42 and the message unchanged
  // and not go on to read a result.
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    return aiservice_test::writeHeader(
        out, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "model refused"));
  });
  std::shared_ptr<IAiService> service = proxy();
  for (const Call& call : allCalls()) {
    SCOPED_TRACE(call.name);
    Results results;
    ndk::ScopedAStatus status = call.invoke(*service, results);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), 42);
    EXPECT_STREQ(status.getMessage(), "model refused");
    results.expectUntouched();
  }

  // An exception, and a service-specific error whose code happens to be -74: neither is a
  // transport failure.
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    return aiservice_test::writeHeader(
        out, ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION));
  });
  // Shared by the two release calls below; the single check at the end covers both, since neither
  // may write number.
  Results results;
  EXPECT_EQ(proxy()->release(1, &results.number).getExceptionCode(), EX_UNSUPPORTED_OPERATION);
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    // As a transport status this number would mean that the remote lacks the method. Sent as a
    // service-specific error it must come back as EX_SERVICE_SPECIFIC, so the proxy has to decide
    // on the transaction's own status and not on the number in the reply.
    return aiservice_test::writeHeader(
        out, ndk::ScopedAStatus::fromServiceSpecificError(STATUS_UNKNOWN_TRANSACTION));
  });
  ndk::ScopedAStatus status = proxy()->release(1, &results.number);
  EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(status.getServiceSpecificError(), STATUS_UNKNOWN_TRANSACTION);
  results.expectUntouched();
}

// Replies whose status is ok but whose result cannot be read; each row says why.
TEST_P(ProxyFailure, ResultThatCannotBeReadFailsTheCall) {
  struct Case {
    const char* why;
    transaction_code_t code;
    // Writes what follows the ok header. It returns nothing, so the outcome of these writes is not
    // checked.
    std::function<void(AParcel*)> writeResult;
    binder_status_t expected;
  };
  // The expected status depends on how the reply is broken. A reply that simply ends gives
  // STATUS_NOT_ENOUGH_DATA; a null where the interface requires a value (marker 0, array length
  // -1, null string) gives STATUS_UNEXPECTED_NULL; an impossible size or count gives
  // STATUS_BAD_VALUE, for example 1 << 20 = 1048576 elements with no data behind the count.
  const Case cases[] = {
      {"allocateBuffer: marker 0 in place of the buffer", IAiService::TRANSACTION_allocateBuffer,
       [](AParcel* p) { AParcel_writeInt32(p, 0); }, STATUS_UNEXPECTED_NULL},
      {"allocateBuffer: nothing after the header", IAiService::TRANSACTION_allocateBuffer,
       [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
      {"allocateBuffer: size prefix 2", IAiService::TRANSACTION_allocateBuffer,
       [](AParcel* p) {
         // Marker 1 says that a buffer follows, which takes the read past the null check and on to
         // the size prefix.
         AParcel_writeInt32(p, 1);
         // The prefix counts its own 4 bytes, so no record can have a size of 2.
         AParcel_writeInt32(p, 2);
       },
       STATUS_BAD_VALUE},
      {"create: half an int64", IAiService::TRANSACTION_create,
       [](AParcel* p) { AParcel_writeInt32(p, 1); }, STATUS_NOT_ENOUGH_DATA},
      {"getInputTensorsInfo: second element marker 0", IAiService::TRANSACTION_getInputTensorsInfo,
       [](AParcel* p) {
         // The count promises two elements. The first is marked present and is complete, so the
         // read fails only at the marker of the second.
         AParcel_writeInt32(p, 2);
         AParcel_writeInt32(p, 1);
         AiTensorInfo().writeToParcel(p);
         AParcel_writeInt32(p, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"getOutputTensorsInfo: the null array", IAiService::TRANSACTION_getOutputTensorsInfo,
       [](AParcel* p) { AParcel_writeInt32(p, -1); }, STATUS_UNEXPECTED_NULL},
      {"getOutputTensorsInfo: count beyond the data", IAiService::TRANSACTION_getOutputTensorsInfo,
       [](AParcel* p) { AParcel_writeInt32(p, 1 << 20); }, STATUS_BAD_VALUE},
      {"getVersion: the null string", IAiService::TRANSACTION_getVersion,
       [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }, STATUS_UNEXPECTED_NULL},
      {"getVersion: nothing after the header", IAiService::TRANSACTION_getVersion, [](AParcel*) {},
       STATUS_NOT_ENOUGH_DATA},
      {"loadModel: no int32", IAiService::TRANSACTION_loadModel, [](AParcel*) {},
       STATUS_NOT_ENOUGH_DATA},
      {"getInterfaceVersion: no int32", IAiService::TRANSACTION_getInterfaceVersion,
       [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
      {"getInterfaceHash: the null string", IAiService::TRANSACTION_getInterfaceHash,
       [](AParcel* p) { AParcel_writeString(p, nullptr, -1); }, STATUS_UNEXPECTED_NULL},
      {"getInterfaceHash: nothing after the header", IAiService::TRANSACTION_getInterfaceHash,
       [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
  };
  const std::vector<Call> calls = allCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Capturing by reference is valid because the cases array outlives the loop, and the next
    // round replaces the handler before it makes a call.
    remote_->setHandler([&c](transaction_code_t, const AParcel*, AParcel* out) {
      // Only the header's status is returned, so the transaction itself succeeds and the failure
      // must come from the proxy reading the result.
      binder_status_t status = aiservice_test::writeOkHeader(out);
      c.writeResult(out);
      return status;
    });
    std::shared_ptr<IAiService> service = proxy();
    for (const Call& call : calls) {
      // Picks out the one call whose reply this row describes; the other calls would read a reply
      // meant for a different result type.
      if (call.code != c.code) continue;
      Results results;
      // expectUntouched is not used here: results are read directly into the caller's objects, so
      // a vector may already be resized, or its first element read, when a later part fails.
      expectTransportFailure(call.invoke(*service, results), c.expected);
      // A string result that could not be read leaves the caller's string as it was.
      EXPECT_EQ(results.text, "untouched");
    }
  }
}

// A failed read stores nothing: the same proxy asks the remote again, then caches the answer.
TEST_P(ProxyFailure, FailedVersionOrHashReadIsNotCached) {
  bool answer = false;  // read by the handler under remote_->mutex
  remote_->setHandler(
      [&answer](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
        binder_status_t status = aiservice_test::writeOkHeader(out);
        // Until answer is set the reply ends after the ok header, so both reads fail with
        // STATUS_NOT_ENOUGH_DATA.
        if (status != STATUS_OK || !answer) return status;
        if (code == IAiService::TRANSACTION_getInterfaceVersion) return AParcel_writeInt32(out, 1);
        return ndk::AParcel_writeData(out, IAiService::hash);
      });
  std::shared_ptr<IAiService> service = proxy();
  int32_t version = 0;
  std::string hash;
  expectTransportFailure(service->getInterfaceVersion(&version), STATUS_NOT_ENOUGH_DATA);
  expectTransportFailure(service->getInterfaceHash(&hash), STATUS_NOT_ENOUGH_DATA);
  {
    // The lock must be released before the next call, because the handler runs with the same mutex
    // held and the call would otherwise wait forever.
    std::lock_guard<std::mutex> lock(remote_->mutex);
    answer = true;
  }
  // The first round reaches the remote and fills the caches; the other two must be answered from
  // them.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    ASSERT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, IAiService::hash);
  }
  // Two transactions per code: the failed one and the first successful one. A count of 1 would
  // mean that the failure was cached, 4 that nothing was.
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceVersion), 2);
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceHash), 2);
}

// Results are read straight into the caller's objects: the vector is resized to the count and
// fields that the reply does not reach keep the caller's values.
TEST_P(ProxyFailure, ResultsAreReadIntoTheCallersObjects) {
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    AParcel_writeInt32(out, 1);  // one element
    AParcel_writeInt32(out, 1);  // its marker
    // The size includes the prefix: 4 bytes of prefix plus 4 for value1 make 8. The record
    // therefore ends before value2 and values, which the read must leave alone.
    AParcel_writeInt32(out, 8);  // an AiTensorInfo that holds value1 only
    AParcel_writeInt32(out, 31);
    return status;
  });
  // Starts with four elements so that the count of 1 has to shrink the vector. Element 0 survives
  // the resize, and with it the values set below.
  std::vector<AiTensorInfo> infos(4);
  infos[0].value2 = 55;
  infos[0].values = {1, 2};
  ASSERT_TRUE(proxy()->getInputTensorsInfo(1, &infos).isOk());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].value1, 31);
  EXPECT_EQ(infos[0].value2, 55);
  EXPECT_EQ(infos[0].values, (std::vector<int32_t>{1, 2}));
}

// What the remote receives: the arguments in order after the interface header, the null binder
// entry of an empty listener, and two empty arrays for run.
TEST_P(ProxyFailure, RequestBodiesCarryTheArgumentsInOrder) {
  // Filled by the handler, one line per request, in the form "code:arguments left N", where N is
  // the number of bytes not read.
  std::vector<std::string> seen;
  remote_->setHandler(
      [&seen](transaction_code_t code, const AParcel* in, AParcel* out) -> binder_status_t {
        std::string line = std::to_string(code) + ":";
        if (code == IAiService::TRANSACTION_run) {
          int64_t handle = 0;
          // The vectors start with three elements, so a size of 0 in the line proves that an empty
          // array was read and not that the read was skipped.
          std::vector<AiTensor> inputs(3), outputs(3);
          AParcel_readInt64(in, &handle);
          ndk::AParcel_readData(in, &inputs);
          ndk::AParcel_readData(in, &outputs);
          line += std::to_string(handle) + "," + std::to_string(inputs.size()) + "," +
                  std::to_string(outputs.size());
        } else if (code == IAiService::TRANSACTION_registerListener) {
          int32_t clientId = 0;
          AParcel_readInt32(in, &clientId);
          ndk::SpAIBinder listener;
          // Reading the null entry must itself succeed: the status in the line is expected to be
          // 0, together with "null". This separates a null listener from a missing one.
          binder_status_t status = AParcel_readStrongBinder(in, listener.getR());
          line += std::to_string(clientId) + "," + std::to_string(status) + "," +
                  (listener.get() == nullptr ? "null" : "binder");
        } else if (code == IAiService::TRANSACTION_create) {
          int32_t clientId = 0;
          AiContext context;
          AParcel_readInt32(in, &clientId);
          binder_status_t status = ndk::AParcel_readData(in, &context);
          line += std::to_string(clientId) + "," + std::to_string(status) + "," + context.list1[0] +
                  "," + std::to_string(context.list2.size());
        }
        // Anything other than 0 here would mean that the request holds more than the arguments
        // read above.
        line += " left " + std::to_string(AParcel_getDataSize(in) - AParcel_getDataPosition(in));
        seen.push_back(line);
        binder_status_t status = aiservice_test::writeOkHeader(out);
        // run and create need a result after the header, or the proxy would report
        // STATUS_NOT_ENOUGH_DATA. registerListener has none, so its reply is the header alone.
        if (code == IAiService::TRANSACTION_run) status = AParcel_writeInt32(out, 3);
        if (code == IAiService::TRANSACTION_create) status = AParcel_writeInt64(out, 4);
        return status;
      });
  std::shared_ptr<IAiService> service = proxy();
  int32_t number = 0;
  // A negative handle also shows that the sign survives the 64-bit write and read.
  EXPECT_TRUE(service->run(-12, {}, {}, &number).isOk());
  EXPECT_EQ(number, 3);
  EXPECT_TRUE(service->registerListener(6, nullptr).isOk());
  AiContext context;
  context.list1 = {"one"};
  int64_t handle = 0;
  EXPECT_TRUE(service->create(2, context, &handle).isOk());
  EXPECT_EQ(handle, 4);
  // The handler appends to seen under this mutex, so the comparison takes it too, and only after
  // the last call has returned.
  std::lock_guard<std::mutex> lock(remote_->mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"10:-12,0,0 left 0", "7:6,0,null left 0",
                                            "2:2,0,one,0 left 0"}));
}

// A failing argument write sends nothing; the write's status is the call status.
TEST_P(ProxyFailure, ArgumentThatCannotBeWrittenSendsNothing) {
  // The remote would accept any request, so the failures below can only arise on the client side.
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    return aiservice_test::writeOkHeader(out);
  });
  std::shared_ptr<IAiService> service = proxy();
  int32_t number = -6;
  int64_t handle = -5;

  AiModel badText;
  badText.config.text = "\xc3";  // a lone lead byte: not UTF-8
  expectTransportFailure(service->loadModel(1, badText, &number), STATUS_BAD_VALUE);

  AiContext badList;
  // The first string is valid, so the write fails part way through an array; the request must
  // still be dropped as a whole.
  badList.list2 = {"fine", "\xff"};
  expectTransportFailure(service->create(1, badList, &handle), STATUS_BAD_VALUE);

  AiBuffer missingFd;
  missingFd.nativeHandle.fds.emplace_back(-1);  // a required descriptor that is absent
  expectTransportFailure(service->releaseBuffer(1, missingFd, &number), STATUS_UNEXPECTED_NULL);

  std::vector<AiTensor> closedFd(1);
  closedFd[0].buffer.nativeHandle.fds.emplace_back(1 << 20);  // no such descriptor
  // The inputs are empty and valid, so the failure comes from the last argument, after the earlier
  // ones were already written.
  expectTransportFailure(service->run(1, {}, closedFd, &number), STATUS_BAD_VALUE);
  // Gives up the number without closing it. Otherwise the vector's destructor would call close on
  // a descriptor that this test never opened.
  closedFd[0].buffer.nativeHandle.fds[0].release();

  // Covers all four calls at once: nothing reached the remote, whichever argument was at fault.
  EXPECT_EQ(remote_->total(), 0);
  EXPECT_EQ(number, -6);
  EXPECT_EQ(handle, -5);
}

// A proxy whose binder is null or has no class cannot prepare a request.
TEST(ProxyPrepare, FailsForABinderWithoutClassAndSendsNothing) {
  // BpAiService is reference counted through SharedRefBase, whose objects have to be created with
  // make. There is no remote here, so the status can only come from the proxy itself.
  auto nullProxy = ndk::SharedRefBase::make<BpAiService>(ndk::SpAIBinder());
  for (const Call& call : allCalls()) {
    SCOPED_TRACE(call.name);
    Results results;
    expectTransportFailure(call.invoke(*nullProxy, results), STATUS_UNEXPECTED_NULL);
    results.expectUntouched();
  }
}

// Five calls on one proxy may cost one transaction. The cache belongs to the proxy object, so a
// second proxy on the same binder must ask for itself and raises the count to 2.
TEST_P(ProxyFailure, VersionIsCachedAfterTheFirstAnswerPerProxy) {
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status == STATUS_OK) status = AParcel_writeInt32(out, 7);
    return status;
  });
  std::shared_ptr<IAiService> first = proxy();
  for (int i = 0; i < 5; ++i) {
    // Reset in each round, so the check also proves that a cached answer is written to the
    // caller's variable.
    int32_t version = 0;
    ASSERT_TRUE(first->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 7);
  }
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceVersion), 1);
  EXPECT_EQ(std::static_pointer_cast<BpAiService>(first)->versionCache.load(), 7);

  std::shared_ptr<IAiService> second = proxy();
  int32_t version = 0;
  ASSERT_TRUE(second->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceVersion), 2)
      << "another proxy has caches of its own";
}

// The same rule for the hash: one transaction serves five calls, and a new proxy adds a second.
// The string is new and empty in each round, so a hit in the cache has to fill it.
TEST_P(ProxyFailure, HashIsCachedAfterTheFirstAnswerPerProxy) {
  remote_->setHandler([](transaction_code_t, const AParcel*, AParcel* out) {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status == STATUS_OK) status = ndk::AParcel_writeData(out, IAiService::hash);
    return status;
  });
  std::shared_ptr<IAiService> first = proxy();
  for (int i = 0; i < 5; ++i) {
    std::string hash;
    ASSERT_TRUE(first->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, IAiService::hash);
  }
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceHash), 1);
  std::string hash;
  ASSERT_TRUE(proxy()->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceHash), 2);
}

// -1 and "-1" are the marks of "not yet known", so a remote answering them is asked every time.
TEST_P(ProxyFailure, RemoteAnsweringTheUnknownMarkIsAskedAgain) {
  // The calls still succeed and deliver the mark as the answer. Once stored it looks the same as
  // an empty cache, so three rounds cost three transactions per code.
  remote_->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    if (code == IAiService::TRANSACTION_getInterfaceVersion) return AParcel_writeInt32(out, -1);
    return AParcel_writeString(out, "-1", 2);
  });
  std::shared_ptr<IAiService> service = proxy();
  for (int i = 0; i < 3; ++i) {
    int32_t version = 0;
    std::string hash;
    ASSERT_TRUE(service->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, -1);
    ASSERT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, "-1");
  }
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceVersion), 3);
  EXPECT_EQ(remote_->count(IAiService::TRANSACTION_getInterfaceHash), 3);
}

// Runs the TEST_P cases above once per transport. ProxyPrepare and ProxyDeath stand outside this,
// the first because it has no remote and the second because it needs a session.
INSTANTIATE_TEST_SUITE_P(Transports, ProxyFailure, aiservice_test::allTransports(),
                         aiservice_test::transportName);

// Only across a session can the remote die.
class ProxyDeath : public ::testing::Test {};

// Two proxies share one binder: one fills its caches while the remote is alive, the other makes no
// call until it is dead. Afterwards the first must still answer version and hash, while the second
// must fail on all 14 calls.
TEST_F(ProxyDeath, DeadRemoteIsReportedAndCachesSurviveIt) {
  auto remote = std::make_shared<ScriptedRemote>();
  remote->setHandler([](transaction_code_t code, const AParcel*, AParcel* out) -> binder_status_t {
    binder_status_t status = aiservice_test::writeOkHeader(out);
    if (status != STATUS_OK) return status;
    if (code == IAiService::TRANSACTION_getInterfaceVersion) return AParcel_writeInt32(out, 1);
    if (code == IAiService::TRANSACTION_getInterfaceHash) {
      return ndk::AParcel_writeData(out, IAiService::hash);
    }
    // Differs from the STATUS_DEAD_OBJECT expected below, so a call that still reached the handler
    // would be noticed.
    return STATUS_UNKNOWN_TRANSACTION;
  });
  aiservice_test::TransportHolder transport;
  ndk::SpAIBinder binder = transport.expose(
      aiservice_test::makeScriptedBinder(IAiService::descriptor, remote), Transport::kSession);
  std::shared_ptr<IAiService> cached = IAiService::fromBinder(binder);
  std::shared_ptr<IAiService> uncached = IAiService::fromBinder(binder);
  ASSERT_NE(cached, nullptr);
  int32_t version = 0;
  std::string hash;
  // Both caches have to be filled before the session ends, as there is no remote to ask
  // afterwards.
  ASSERT_TRUE(cached->getInterfaceVersion(&version).isOk());
  ASSERT_TRUE(cached->getInterfaceHash(&hash).isOk());

  transport.endSessions();
  // The rest of the test means nothing if the binder is still alive, hence the ASSERT.
  ASSERT_FALSE(AIBinder_isAlive(binder.get()));

  for (const Call& call : allCalls()) {
    SCOPED_TRACE(call.name);
    Results results;
    expectTransportFailure(call.invoke(*uncached, results), STATUS_DEAD_OBJECT);
    results.expectUntouched();
  }
  // Clears the values read while the remote was alive, so that leftovers cannot satisfy the checks
  // below.
  version = 0;
  hash.clear();
  EXPECT_TRUE(cached->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(cached->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(hash, IAiService::hash);
  // Still the single transaction made before the session ended: neither the uncached proxy's
  // attempt nor the cached answer reached the remote.
  EXPECT_EQ(remote->count(IAiService::TRANSACTION_getInterfaceVersion), 1);
}

}  // namespace
