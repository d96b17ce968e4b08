// The service dispatcher, driven with hand-built request parcels sent through AIBinder_transact
// on the local binder of a service object: code selection, read order, marker rules, reply
// layout, and the fate of received descriptors on every path.
#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aiservice_test_helpers.h"
#include "test_support.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using ::testing::_;
using ::testing::ByMove;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

// Mocks the twelve service methods. The interface version and hash methods are left alone, so
// BnAiService's own answers to them are what the tests see.
class MockService : public BnAiService {
 public:
  MOCK_METHOD(ndk::ScopedAStatus, allocateBuffer, (int32_t, const AiAllocateInfo&, AiBuffer*),
              (override));
  MOCK_METHOD(ndk::ScopedAStatus, create, (int32_t, const AiContext&, int64_t*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getInputTensorsInfo, (int64_t, std::vector<AiTensorInfo>*),
              (override));
  MOCK_METHOD(ndk::ScopedAStatus, getOutputTensorsInfo, (int64_t, std::vector<AiTensorInfo>*),
              (override));
  MOCK_METHOD(ndk::ScopedAStatus, getVersion, (std::string*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, loadModel, (int64_t, const AiModel&, int32_t*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, registerListener,
              (int32_t, const std::shared_ptr<IAiServiceListener>&), (override));
  MOCK_METHOD(ndk::ScopedAStatus, release, (int64_t, int32_t*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, releaseBuffer, (int32_t, const AiBuffer&, int32_t*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, run,
              (int64_t, const std::vector<AiTensor>&, const std::vector<AiTensor>&, int32_t*),
              (override));
  MOCK_METHOD(ndk::ScopedAStatus, unloadModel, (int64_t, int32_t*), (override));
  MOCK_METHOD(ndk::ScopedAStatus, unregisterListener, (int32_t), (override));
};

// ScopedAStatus can be moved but not copied. Actions that return a ready-made status therefore
// need ByMove and can run once, while the Invoke lambdas call this function for a new status each
// time.
ndk::ScopedAStatus ok() { return ndk::ScopedAStatus::ok(); }

// Every call on a StrictMock without an expectation fails the test: "not called" is checked by
// setting no expectation.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher()
      : service_(ndk::SharedRefBase::make<StrictMock<MockService>>()),
        binder_(service_->asBinder()) {}

  // Sends a request whose body `fill` writes after the interface header. Returns the transport
  // status; the reply (null when the transaction failed) goes to *reply.
  binder_status_t send(transaction_code_t code, const std::function<void(AParcel*)>& fill,
                       ndk::ScopedAParcel* reply) {
    ndk::ScopedAParcel request;
    // Writes the interface header for binder_, so that fill has to supply only the arguments.
    binder_status_t status = AIBinder_prepareTransaction(binder_.get(), request.getR());
    // On this path fill is not run and *reply keeps what it held before.
    if (status != STATUS_OK) return status;
    fill(request.get());
    ndk::ScopedAParcel out;
    // The transaction takes over the request parcel. The binder is local, so the dispatcher and
    // the service method run inside this call, and the mock's lambdas may refer to the test's
    // local variables.
    status =
        AIBinder_transact(binder_.get(), code, request.getR(), out.getR(), FLAG_PRIVATE_VENDOR);
    *reply = std::move(out);
    return status;
  }

  // The reply's plain bytes as int32 words (the reply must hold no objects).
  static std::vector<int32_t> words(const ndk::ScopedAParcel& reply) {
    const int32_t size = AParcel_getDataSize(reply.get());
    // Parcel data is padded to 4 bytes, so the division is exact and the memcpy below fills the
    // vector completely: 24 bytes give 6 words.
    std::vector<int32_t> result(static_cast<size_t>(size) / 4);
    if (size > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      // Copies from offset 0 whatever the read position is. A parcel with binders or descriptors
      // cannot be marshalled, so such a reply fails this check.
      EXPECT_EQ(AParcel_marshal(reply.get(), bytes.data(), 0, bytes.size()), STATUS_OK);
      std::memcpy(result.data(), bytes.data(), bytes.size());
    }
    return result;
  }

  // Declared before binder_, whose initializer calls service_->asBinder(); members are initialized
  // in declaration order.
  std::shared_ptr<StrictMock<MockService>> service_;
  ndk::SpAIBinder binder_;
};

// Writes the arguments of allocateBuffer: client id 7, the presence marker, then the record. The
// record follows even when the marker is 0, so a refusal in that case is due to the marker and not
// to missing data.
void writeAllocateInfo(AParcel* p, int32_t marker) {
  AParcel_writeInt32(p, 7);
  AParcel_writeInt32(p, marker);
  AiAllocateInfo info;
  info.value1 = 64;
  info.value2 = 9;
  info.writeToParcel(p);
}

TEST_F(Dispatcher, RefusesUnknownCodesWithoutCallingTheService) {
  // FIRST_CALL_TRANSACTION is 1, so the last entry is 13 again, the code just after the twelve
  // methods. 0 lies just below the first one.
  const transaction_code_t codes[] = {0, 13, 14, 1000, 16777213, FIRST_CALL_TRANSACTION + 12};
  for (transaction_code_t code : codes) {
    SCOPED_TRACE(code);
    ndk::ScopedAParcel reply;
    // The body is a complete allocateBuffer request, so the refusal depends on the code alone and
    // not on arguments that cannot be read.
    EXPECT_EQ(send(
                  code, [](AParcel* p) { writeAllocateInfo(p, 1); }, &reply),
              STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply.get(), nullptr);
  }
}

TEST_F(Dispatcher, AnswersVersionAndHashItself) {
  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                IAiService::TRANSACTION_getInterfaceVersion, [](AParcel*) {}, &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 1})) << "ok header, then int32 1";

  ASSERT_EQ(send(
                IAiService::TRANSACTION_getInterfaceHash, [](AParcel*) {}, &reply),
            STATUS_OK);
  std::vector<int32_t> hashWords = words(reply);
  ASSERT_GE(hashWords.size(), 2u);
  EXPECT_EQ(hashWords[0], 0);
  // The string's length word counts its characters without the terminator.
  EXPECT_EQ(hashWords[1], 40);
  // Skips the one-word ok header, so that the next read starts at the string's length.
  ASSERT_EQ(AParcel_setDataPosition(reply.get(), 4), STATUS_OK);
  std::string hash;
  ASSERT_EQ(AParcel_readString(reply.get(), &hash, ndk::AParcel_stdStringAllocator), STATUS_OK);
  EXPECT_EQ(hash, IAiService::hash);
  // Position and size are equal, so nothing follows the hash in the reply.
  EXPECT_EQ(AParcel_getDataPosition(reply.get()), AParcel_getDataSize(reply.get()));
}

TEST_F(Dispatcher, MarkerZeroIsRefusedAnyOtherValueIsPresent) {
  ndk::ScopedAParcel reply;
  EXPECT_EQ(send(
                IAiService::TRANSACTION_allocateBuffer, [](AParcel* p) { writeAllocateInfo(p, 0); },
                &reply),
            STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(reply.get(), nullptr);

  // 2 and -1 show that the marker is compared with zero only; neither the value 1 nor the sign
  // matters.
  for (int32_t marker : {1, 2, -1}) {
    SCOPED_TRACE(marker);
    // The expectation set in this round takes precedence over those used up earlier, so each
    // marker must lead to exactly one call of its own.
    EXPECT_CALL(*service_, allocateBuffer(7, _, _))
        .WillOnce(Invoke([](int32_t, const AiAllocateInfo& info, AiBuffer* result) {
          EXPECT_EQ(info.value1, 64);
          EXPECT_EQ(info.value2, 9);
          result->value1 = 5;
          return ok();
        }));
    ASSERT_EQ(send(
                  IAiService::TRANSACTION_allocateBuffer,
                  [&](AParcel* p) { writeAllocateInfo(p, marker); }, &reply),
              STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(reply.get(), 0), STATUS_OK);
    ndk::ScopedAStatus status;
    ASSERT_EQ(AParcel_readStatusHeader(reply.get(), status.getR()), STATUS_OK);
    EXPECT_TRUE(status.isOk());
    AiBuffer buffer;
    EXPECT_EQ(ndk::AParcel_readData(reply.get(), &buffer), STATUS_OK);
    EXPECT_EQ(buffer.value1, 5);
  }
}

// Each row: a request that cannot be read whole, and the status the dispatcher must return
// without calling the service (the StrictMock fails on any call).
TEST_F(Dispatcher, UnreadableRequestsFailWithTheReadStatusAndNoCall) {
  struct Case {
    const char* why;
    transaction_code_t code;
    std::function<void(AParcel*)> fill;
    binder_status_t expected;
  };
  // Writes an array as the dispatcher reads it: the count, then marker 1 and a record for each
  // element. A count of 0 writes the count word alone.
  auto tensorArray = [](AParcel* p, int32_t count) {
    AParcel_writeInt32(p, count);
    for (int32_t i = 0; i < count; ++i) {
      AParcel_writeInt32(p, 1);
      AiTensor().writeToParcel(p);
    }
  };
  const Case cases[] = {
      {"allocateBuffer: empty body", IAiService::TRANSACTION_allocateBuffer, [](AParcel*) {},
       STATUS_NOT_ENOUGH_DATA},
      {"create: ends after clientId", IAiService::TRANSACTION_create,
       [](AParcel* p) { AParcel_writeInt32(p, 3); }, STATUS_NOT_ENOUGH_DATA},
      {"create: marker 0", IAiService::TRANSACTION_create,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"create: record size prefix 3", IAiService::TRANSACTION_create,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 1);
         // A record's size includes its own 4-byte prefix, so 3 is too small for any record and is
         // refused before a field is read.
         AParcel_writeInt32(p, 3);
       },
       STATUS_BAD_VALUE},
      {"create: null string array", IAiService::TRANSACTION_create,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 1);
         // The 8 bytes cover the size prefix and the count that follows. The count of -1 marks a
         // null array, which this field does not accept.
         AParcel_writeInt32(p, 8);
         AParcel_writeInt32(p, -1);
       },
       STATUS_UNEXPECTED_NULL},
      {"getInputTensorsInfo: handle cut short", IAiService::TRANSACTION_getInputTensorsInfo,
       [](AParcel* p) { AParcel_writeInt32(p, 3); }, STATUS_NOT_ENOUGH_DATA},
      {"getOutputTensorsInfo: no handle", IAiService::TRANSACTION_getOutputTensorsInfo,
       [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
      {"loadModel: marker 0", IAiService::TRANSACTION_loadModel,
       [](AParcel* p) {
         AParcel_writeInt64(p, 3);
         AParcel_writeInt32(p, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"loadModel: record runs out", IAiService::TRANSACTION_loadModel,
       [](AParcel* p) {
         AParcel_writeInt64(p, 3);
         AParcel_writeInt32(p, 1);
         // The record announces 40 bytes, but only the prefix and one further word are there, so
         // reading runs out of data and not into the record's announced end.
         AParcel_writeInt32(p, 40);
         AParcel_writeInt32(p, 1);
       },
       STATUS_NOT_ENOUGH_DATA},
      {"registerListener: plain bytes in the binder slot", IAiService::TRANSACTION_registerListener,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 0x42444e42);
         AParcel_writeInt32(p, 0);
       },
       STATUS_BAD_VALUE},
      {"registerListener: no binder slot", IAiService::TRANSACTION_registerListener,
       [](AParcel* p) { AParcel_writeInt32(p, 3); }, STATUS_NOT_ENOUGH_DATA},
      {"registerListener: a descriptor in the binder slot",
       IAiService::TRANSACTION_registerListener,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         // A real object of the wrong kind. It is refused like plain bytes, and the descriptor
         // count after the call shows that the parcel's duplicate was closed.
         AParcel_writeParcelFileDescriptor(p, 0);
       },
       STATUS_BAD_VALUE},
      {"release: empty body", IAiService::TRANSACTION_release, [](AParcel*) {},
       STATUS_NOT_ENOUGH_DATA},
      {"releaseBuffer: marker 0", IAiService::TRANSACTION_releaseBuffer,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"run: inputs count -1 before a valid outputs array", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 3);
         AParcel_writeInt32(p, -1);
         // The outputs are valid on purpose. Reading must stop at the null inputs, because a
         // dispatcher that went on and kept only the last status would report success.
         tensorArray(p, 1);
       },
       STATUS_UNEXPECTED_NULL},
      {"run: inputs count larger than the data", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 3);
         // A count of 1000 with a single word left cannot be right. It is refused as
         // STATUS_BAD_VALUE and not as STATUS_NOT_ENOUGH_DATA, so the count itself is judged
         // against the data that is left.
         AParcel_writeInt32(p, 1000);
         tensorArray(p, 0);
       },
       STATUS_BAD_VALUE},
      {"run: second input with marker 0", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 3);
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 1);
         AiTensor().writeToParcel(p);
         // The null element stands between two valid ones, so its error must end the array and not
         // be covered by the third element reading well.
         AParcel_writeInt32(p, 0);
         AParcel_writeInt32(p, 1);
         AiTensor().writeToParcel(p);
         tensorArray(p, 0);
       },
       STATUS_UNEXPECTED_NULL},
      {"run: outputs missing", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 3);
         // Two complete inputs and then the end of the data: the failure comes from the count of
         // the outputs, after the inputs were read in full.
         tensorArray(p, 2);
       },
       STATUS_NOT_ENOUGH_DATA},
      {"run: outputs count -1", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 3);
         tensorArray(p, 1);
         AParcel_writeInt32(p, -1);
       },
       STATUS_UNEXPECTED_NULL},
      {"unloadModel: empty body", IAiService::TRANSACTION_unloadModel, [](AParcel*) {},
       STATUS_NOT_ENOUGH_DATA},
      {"unregisterListener: empty body", IAiService::TRANSACTION_unregisterListener,
       [](AParcel*) {}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Taken before the request is built, so it covers the request, the dispatcher's arguments and
    // the reply. All of them must be gone when the count is taken again.
    const int before = test_support::openDescriptorCount();
    ndk::ScopedAParcel reply;
    EXPECT_EQ(send(c.code, c.fill, &reply), c.expected);
    EXPECT_EQ(reply.get(), nullptr);
    EXPECT_EQ(test_support::openDescriptorCount(), before);
  }
}

// Every proper prefix of a valid request (cut at each 4-byte boundary after the interface header)
// fails without calling the service, for every method with arguments; the whole request
// succeeds.
TEST_F(Dispatcher, EveryTruncationOfAValidRequestIsRefused) {
  struct Request {
    const char* method;
    transaction_code_t code;
    // Run twice for each row: once to build the bytes that are cut, and once more for the whole
    // request at the end.
    std::function<void(AParcel*)> fill;
  };
  const Request requests[] = {
      {"allocateBuffer", IAiService::TRANSACTION_allocateBuffer,
       [](AParcel* p) { writeAllocateInfo(p, 1); }},
      {"create", IAiService::TRANSACTION_create,
       [](AParcel* p) {
         AiContext context;
         // An empty string in the middle puts cuts around an element that has a length but no
         // characters.
         context.list1 = {"a", "", "ccc"};
         context.list2 = {"dddd"};
         AParcel_writeInt32(p, 2);
         ndk::AParcel_writeData(p, context);
       }},
      {"getInputTensorsInfo", IAiService::TRANSACTION_getInputTensorsInfo,
       [](AParcel* p) { AParcel_writeInt64(p, 3); }},
      {"loadModel", IAiService::TRANSACTION_loadModel,
       [](AParcel* p) {
         AiModel model;
         model.value3 = 3;
         model.config.text = "config";
         // Only ints and no descriptors, since a parcel that holds objects could not be marshalled
         // into bytes below.
         model.buffer.nativeHandle.ints = {1, 2};
         AParcel_writeInt64(p, 4);
         ndk::AParcel_writeData(p, model);
       }},
      {"releaseBuffer", IAiService::TRANSACTION_releaseBuffer,
       [](AParcel* p) {
         AiBuffer buffer;
         buffer.nativeHandle.ints = {7};
         buffer.value2 = 8;
         AParcel_writeInt32(p, 5);
         ndk::AParcel_writeData(p, buffer);
       }},
      {"run", IAiService::TRANSACTION_run,
       [](AParcel* p) {
         std::vector<AiTensor> inputs(2), outputs(1);
         inputs[1].tensorInfo.values = {1, 2, 3};
         outputs[0].value1 = 9;
         AParcel_writeInt64(p, 6);
         ndk::AParcel_writeData(p, inputs);
         ndk::AParcel_writeData(p, outputs);
       }},
      {"unregisterListener", IAiService::TRANSACTION_unregisterListener,
       [](AParcel* p) { AParcel_writeInt32(p, 7); }},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.method);
    ndk::ScopedAParcel full;
    ASSERT_EQ(AIBinder_prepareTransaction(binder_.get(), full.getR()), STATUS_OK);
    // Measured before fill adds the arguments, so cutting can start right after the interface
    // header. A cut inside that header would test the platform's check instead of the dispatcher.
    const int32_t headerSize = AParcel_getDataSize(full.get());
    r.fill(full.get());
    const int32_t fullSize = AParcel_getDataSize(full.get());
    std::vector<uint8_t> bytes(static_cast<size_t>(fullSize));
    ASSERT_EQ(AParcel_marshal(full.get(), bytes.data(), 0, bytes.size()), STATUS_OK);

    // The first cut leaves an empty body and the last drops one word. The int64 of
    // getInputTensorsInfo gives two cuts, at 0 and 4 bytes of body; the int32 of
    // unregisterListener gives only the empty one.
    for (int32_t cut = headerSize; cut < fullSize; cut += 4) {
      SCOPED_TRACE(cut);
      ndk::ScopedAParcel request(AParcel_create());
      ASSERT_EQ(AParcel_unmarshal(request.get(), bytes.data(), static_cast<size_t>(cut)),
                STATUS_OK);
      ndk::ScopedAParcel reply;
      // Only failure is required, since the status depends on where the cut falls: a missing word
      // and a size or count that exceeds the data are reported differently.
      EXPECT_NE(AIBinder_transact(binder_.get(), r.code, request.getR(), reply.getR(),
                                  FLAG_PRIVATE_VENDOR),
                STATUS_OK);
      EXPECT_EQ(reply.get(), nullptr);
    }
  }
  ::testing::Mock::VerifyAndClearExpectations(service_.get());

  // The whole requests do reach the service.
  EXPECT_CALL(*service_, allocateBuffer(7, _, _)).WillOnce(Return(ByMove(ok())));
  // Each first argument is the one its row wrote, so a request that reaches the wrong method or is
  // read out of order matches no expectation.
  EXPECT_CALL(*service_, create(2, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, getInputTensorsInfo(3, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, loadModel(4, _, _))
      .WillOnce(Invoke([](int64_t, const AiModel& model, int32_t*) {
        EXPECT_EQ(model.config.text, "config");
        EXPECT_EQ(model.buffer.nativeHandle.ints, (std::vector<int32_t>{1, 2}));
        return ok();
      }));
  EXPECT_CALL(*service_, releaseBuffer(5, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, run(6, _, _, _))
      .WillOnce(Invoke([](int64_t, const std::vector<AiTensor>& inputs,
                          const std::vector<AiTensor>& outputs, int32_t*) {
        EXPECT_EQ(inputs.size(), 2u);
        // at() throws if the outputs are empty, where an index would read past the end.
        EXPECT_EQ(outputs.at(0).value1, 9);
        return ok();
      }));
  EXPECT_CALL(*service_, unregisterListener(7)).WillOnce(Return(ByMove(ok())));
  for (const Request& r : requests) {
    SCOPED_TRACE(r.method);
    ndk::ScopedAParcel reply;
    // Success here shows that the failures above came from the cuts and not from rows that were
    // unreadable to begin with.
    EXPECT_EQ(send(r.code, r.fill, &reply), STATUS_OK);
  }
}

TEST_F(Dispatcher, WrongInterfaceDescriptorNeverReachesTheService) {
  ndk::ScopedAParcel request(AParcel_create());
  // The header is written by hand with the listener's descriptor. The code and the int64 argument
  // suit release, so the name is the only thing wrong with the request.
  const std::string wrong = IAiServiceListener::descriptor;
  AParcel_writeString(request.get(), wrong.data(), static_cast<int32_t>(wrong.size()));
  AParcel_writeInt64(request.get(), 3);
  ndk::ScopedAParcel reply;
  EXPECT_EQ(AIBinder_transact(binder_.get(), IAiService::TRANSACTION_release, request.getR(),
                              reply.getR(), FLAG_PRIVATE_VENDOR),
            STATUS_BAD_TYPE);
  EXPECT_EQ(reply.get(), nullptr);
}

TEST_F(Dispatcher, ReplyLayoutForOkAndFailingStatuses) {
  // ok: the header (EX_NONE) then the result.
  EXPECT_CALL(*service_, release(3, _)).WillOnce(Invoke([](int64_t, int32_t* result) {
    *result = 77;
    return ok();
  }));
  ndk::ScopedAParcel reply;
  ASSERT_EQ(
      send(
          IAiService::TRANSACTION_release, [](AParcel* p) { AParcel_writeInt64(p, 3); }, &reply),
      STATUS_OK);
  // One word for the ok header and one for the int32 result, with no marker between them because
  // the result is not a record.
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 77}));

  // a service-specific error: the header alone, no result, and STATUS_OK to the platform.
  EXPECT_CALL(*service_, loadModel(4, _, _))
      .WillOnce(Invoke([](int64_t, const AiModel&, int32_t* r) {
        *r = 99;  // must not travel
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(42, "boom");
      }));
  ASSERT_EQ(send(
                IAiService::TRANSACTION_loadModel,
                [](AParcel* p) {
                  AParcel_writeInt64(p, 4);
                  AParcel_writeInt32(p, 1);
                  AiModel().writeToParcel(p);
                },
                &reply),
            STATUS_OK);
  // EX_SERVICE_SPECIFIC, the message "boom" (length 4, bytes, terminator, padding), the reserved
  // header length 0, the error 42.
  std::vector<int32_t> expected = {EX_SERVICE_SPECIFIC, 4, 0, 0, 0, 42};
  // Fills word 2 with the four characters. Word 3 stays 0 and holds the terminator and its
  // padding, word 4 is the reserved length and word 5 the error.
  std::memcpy(&expected[2], "boom", 4);
  EXPECT_EQ(words(reply), expected);

  // an exception without message on a method without result.
  EXPECT_CALL(*service_, unregisterListener(5))
      .WillOnce(Return(ByMove(ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE))));
  ASSERT_EQ(send(
                IAiService::TRANSACTION_unregisterListener,
                [](AParcel* p) { AParcel_writeInt32(p, 5); }, &reply),
            STATUS_OK);
  // -1 as the length stands for a null message and takes no further bytes. The 0 is the reserved
  // header length, and no error number follows because the exception is not service-specific.
  EXPECT_EQ(words(reply), (std::vector<int32_t>{EX_ILLEGAL_STATE, -1, 0}));

  // a method without result that succeeds: the ok header alone.
  EXPECT_CALL(*service_, unregisterListener(6)).WillOnce(Return(ByMove(ok())));
  ASSERT_EQ(send(
                IAiService::TRANSACTION_unregisterListener,
                [](AParcel* p) { AParcel_writeInt32(p, 6); }, &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0}));

  // an empty status handle means ok.
  EXPECT_CALL(*service_, unregisterListener(7)).WillOnce(Return(ByMove(ndk::ScopedAStatus())));
  // A default-constructed ScopedAStatus holds a null pointer, so the dispatcher has to handle null
  // before it writes the header.
  ASSERT_EQ(send(
                IAiService::TRANSACTION_unregisterListener,
                [](AParcel* p) { AParcel_writeInt32(p, 7); }, &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0}));

  // a transport status from the service fails the whole transaction with that status.
  EXPECT_CALL(*service_, unregisterListener(8))
      .WillOnce(Return(ByMove(ndk::ScopedAStatus::fromStatus(STATUS_PERMISSION_DENIED))));
  // Unlike the exceptions above, which travel inside a reply under STATUS_OK, this status becomes
  // the result of the transaction itself.
  EXPECT_EQ(send(
                IAiService::TRANSACTION_unregisterListener,
                [](AParcel* p) { AParcel_writeInt32(p, 8); }, &reply),
            STATUS_PERMISSION_DENIED);
}

TEST_F(Dispatcher, ResultDefaultsAreSentWhenTheServiceFillsNothing) {
  // The actions report ok without touching the result, so what the reply holds is the dispatcher's
  // own initial value.
  EXPECT_CALL(*service_, getInputTensorsInfo(1, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, create(2, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, getVersion(_)).WillOnce(Return(ByMove(ok())));
  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                IAiService::TRANSACTION_getInputTensorsInfo,
                [](AParcel* p) { AParcel_writeInt64(p, 1); }, &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0})) << "ok header, array count 0";
  ASSERT_EQ(send(
                IAiService::TRANSACTION_create,
                [](AParcel* p) {
                  AParcel_writeInt32(p, 2);
                  AParcel_writeInt32(p, 1);
                  AiContext().writeToParcel(p);
                },
                &reply),
            STATUS_OK);
  // The int64 takes two words, which is why a single zero result gives three words with the
  // header.
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0, 0})) << "ok header, int64 0";
  ASSERT_EQ(send(
                IAiService::TRANSACTION_getVersion, [](AParcel*) {}, &reply),
            STATUS_OK);
  // The first zero after the header is the length, the second the terminator padded to a full
  // word.
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0, 0, 0})) << "ok header, empty string";
}

// The int32 results and allocateBuffer's AiBuffer of a service that reports ok without filling
// them in travel as their defaults (0, and an empty buffer), read back through the parcel.
TEST_F(Dispatcher, UnfilledInt32ResultsAndBufferTravelAsDefaults) {
  // The handles and client ids 1 to 5 and 7 match the requests below one to one, so every request
  // must reach its own method.
  EXPECT_CALL(*service_, loadModel(1, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, release(2, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, releaseBuffer(3, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, run(4, _, _, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, unloadModel(5, _)).WillOnce(Return(ByMove(ok())));
  EXPECT_CALL(*service_, allocateBuffer(7, _, _)).WillOnce(Return(ByMove(ok())));

  // Reads the status header and checks that it is ok.
  const auto expectOkHeader = [](const AParcel* reply) {
    AStatus* status = nullptr;
    // ASSERT_EQ leaves only this lambda when it fails; the test itself goes on with its next line.
    ASSERT_EQ(AParcel_readStatusHeader(reply, &status), STATUS_OK);
    EXPECT_TRUE(AStatus_isOk(status));
    // Reading the header hands the status over to the caller. It is held by a raw pointer here and
    // has to be deleted by hand.
    AStatus_delete(status);
  };
  struct Case {
    const char* name;
    transaction_code_t code;
    std::function<void(AParcel*)> fill;
  };
  const Case int32Cases[] = {
      {"loadModel", IAiService::TRANSACTION_loadModel,
       [](AParcel* p) {
         AParcel_writeInt64(p, 1);
         AParcel_writeInt32(p, 1);
         AiModel().writeToParcel(p);
       }},
      {"release", IAiService::TRANSACTION_release, [](AParcel* p) { AParcel_writeInt64(p, 2); }},
      {"releaseBuffer", IAiService::TRANSACTION_releaseBuffer,
       [](AParcel* p) {
         AParcel_writeInt32(p, 3);
         AParcel_writeInt32(p, 1);
         AiBuffer().writeToParcel(p);
       }},
      {"run with no tensors", IAiService::TRANSACTION_run,
       [](AParcel* p) {
         AParcel_writeInt64(p, 4);
         // The two zeros are the counts of inputs and outputs. Empty arrays are valid, unlike the
         // count -1, which means null.
         AParcel_writeInt32(p, 0);
         AParcel_writeInt32(p, 0);
       }},
      {"unloadModel", IAiService::TRANSACTION_unloadModel,
       [](AParcel* p) { AParcel_writeInt64(p, 5); }},
  };
  for (const Case& c : int32Cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel reply;
    ASSERT_EQ(send(c.code, c.fill, &reply), STATUS_OK);
    expectOkHeader(reply.get());
    // Starting from -1 shows that the 0 was read from the reply.
    int32_t result = -1;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &result), STATUS_OK);
    EXPECT_EQ(result, 0);
    // The result is the last thing in the reply; a surplus word would leave the position short of
    // the size.
    EXPECT_EQ(AParcel_getDataPosition(reply.get()), AParcel_getDataSize(reply.get()));
  }

  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                IAiService::TRANSACTION_allocateBuffer, [](AParcel* p) { writeAllocateInfo(p, 1); },
                &reply),
            STATUS_OK);
  expectOkHeader(reply.get());
  // The marker is read by hand because readFromParcel starts at the record's size prefix. Generic
  // reading with AParcel_readData would take both.
  int32_t marker = 0;
  ASSERT_EQ(AParcel_readInt32(reply.get(), &marker), STATUS_OK);
  EXPECT_EQ(marker, 1);
  AiBuffer buffer;
  // The fields are filled beforehand, so the empty lists and zeros checked below must come from
  // the parcel and not from a new object's defaults.
  buffer.nativeHandle.ints = {9};
  buffer.value1 = 9;
  buffer.value2 = 9;
  ASSERT_EQ(buffer.readFromParcel(reply.get()), STATUS_OK);
  EXPECT_TRUE(buffer.nativeHandle.fds.empty());
  EXPECT_TRUE(buffer.nativeHandle.ints.empty());
  EXPECT_EQ(buffer.value1, 0);
  EXPECT_EQ(buffer.value2, 0);
  EXPECT_EQ(AParcel_getDataPosition(reply.get()), AParcel_getDataSize(reply.get()));
}

TEST_F(Dispatcher, ResultThatCannotBeWrittenFailsTheTransaction) {
  // The service reports ok, but the bytes 0xff and 0xfe do not occur in UTF-8 and the string
  // cannot be written. The failure comes after the method has run, and the caller must get no
  // half-written reply.
  EXPECT_CALL(*service_, getVersion(_)).WillOnce(Invoke([](std::string* result) {
    *result = "\xff\xfe not UTF-8";
    return ok();
  }));
  ndk::ScopedAParcel reply;
  EXPECT_EQ(send(
                IAiService::TRANSACTION_getVersion, [](AParcel*) {}, &reply),
            STATUS_BAD_VALUE);
  EXPECT_EQ(reply.get(), nullptr);
}

TEST_F(Dispatcher, RegisterListenerPassesANullBinderOnAsAnEmptyListener) {
  EXPECT_CALL(*service_, registerListener(3, _))
      .WillOnce(Invoke([](int32_t, const std::shared_ptr<IAiServiceListener>& listener) {
        // A null binder in the slot is a valid value. It is told apart from a slot that is missing
        // or holds something else, which fails the request before the service is called.
        EXPECT_EQ(listener, nullptr);
        return ok();
      }));
  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                IAiService::TRANSACTION_registerListener,
                [](AParcel* p) {
                  AParcel_writeInt32(p, 3);
                  AParcel_writeStrongBinder(p, nullptr);
                },
                &reply),
            STATUS_OK);
  EXPECT_EQ(words(reply), (std::vector<int32_t>{0}));

  // A binder of another interface (here the service itself) reaches the service as empty too.
  EXPECT_CALL(*service_, registerListener(4, _))
      .WillOnce(Invoke([](int32_t, const std::shared_ptr<IAiServiceListener>& listener) {
        EXPECT_EQ(listener, nullptr);
        return ok();
      }));
  ASSERT_EQ(send(
                IAiService::TRANSACTION_registerListener,
                [&](AParcel* p) {
                  AParcel_writeInt32(p, 4);
                  // The slot holds a real binder, so reading it succeeds. Only the conversion to a
                  // listener yields nothing, because the binder's descriptor is not the
                  // listener's.
                  AParcel_writeStrongBinder(p, binder_.get());
                },
                &reply),
            STATUS_OK);
}

// Records with descriptors: whatever the outcome, every descriptor that the dispatcher received
// is closed when the transaction is over (the test's own originals stay open).
TEST_F(Dispatcher, ClosesReceivedDescriptorsOnEveryPath) {
  using aiservice_test::makeBuffer;
  struct Case {
    const char* what;
    transaction_code_t code;
    std::function<void(AParcel*)> fill;
    binder_status_t expected;
    bool called;
  };
  // Kept open by the test for the whole case; the request holds duplicates.
  ndk::ScopedFileDescriptor a = aiservice_test::makeMemfd("alpha");
  ndk::ScopedFileDescriptor b = aiservice_test::makeMemfd("beta");
  // The handle owns the duplicates and closes them when the lambda returns. The parcel keeps
  // descriptors of its own, so a and b are not used up and several cases can share them.
  auto writeHandle = [&](AParcel* p) {
    // A NativeHandle with both descriptors and one int.
    aidl::android::hardware::common::NativeHandle handle;
    handle.fds.push_back(a.dup());
    handle.fds.push_back(b.dup());
    handle.ints = {1};
    handle.writeToParcel(p);
  };
  auto writeModel = [&](AParcel* p) {
    AiModel model;
    model.buffer.nativeHandle.fds.push_back(a.dup());
    model.buffer.nativeHandle.fds.push_back(b.dup());
    model.writeToParcel(p);
  };
  const Case cases[] = {
      {"loadModel succeeds", IAiService::TRANSACTION_loadModel,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 1);
         AParcel_writeInt32(p, 1);
         writeModel(p);
       },
       STATUS_OK, true},
      {"loadModel fails in the service", IAiService::TRANSACTION_loadModel,
       [&](AParcel* p) {
         // The handle selects the outcome: the loadModel action below answers ok for 1 and a
         // service-specific error for 2. In both cases the transaction itself returns STATUS_OK.
         AParcel_writeInt64(p, 2);
         AParcel_writeInt32(p, 1);
         writeModel(p);
       },
       STATUS_OK, true},
      {"releaseBuffer: buffer ends after its handle", IAiService::TRANSACTION_releaseBuffer,
       [&](AParcel* p) {
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 1);
         // AiBuffer announcing 100 bytes: marker, the handle, then nothing.
         AParcel_writeInt32(p, 100);
         AParcel_writeInt32(p, 1);
         writeHandle(p);
       },
       STATUS_NOT_ENOUGH_DATA, false},
      {"releaseBuffer: handle announces a third descriptor that is plain bytes",
       IAiService::TRANSACTION_releaseBuffer,
       [&](AParcel* p) {
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 60);
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 48);  // the handle's size prefix
         AParcel_writeInt32(p, 3);   // three descriptors...
         AParcel_writeParcelFileDescriptor(p, a.get());
         AParcel_writeParcelFileDescriptor(p, b.get());
         // Reading fails here, after two real descriptors have already been received. Those two
         // must be closed although the handle was never completed.
         AParcel_writeInt32(p, 0x44464446);
         AParcel_writeInt32(p, 0);  // ...the third forged
         AParcel_writeInt32(p, 0);
         AParcel_writeInt32(p, 0);
         AParcel_writeInt32(p, 0);
       },
       STATUS_BAD_VALUE, false},
      {"run: second input cut short after its buffer's descriptors", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 1);
         AParcel_writeInt32(p, 2);
         AParcel_writeInt32(p, 1);
         AiTensor first;
         // The first tensor is read in full with its one descriptor, and the second fails after
         // two more have arrived. All three must be closed, those of the finished element too.
         first.buffer = makeBuffer({"one"}, {}, 0, 0);
         first.writeToParcel(p);
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 200);  // tensor size prefix, then value1, tensorInfo, buffer...
         AParcel_writeInt32(p, 0);
         AParcel_writeInt32(p, 1);
         AiTensorInfo().writeToParcel(p);
         AParcel_writeInt32(p, 1);
         AParcel_writeInt32(p, 100);
         AParcel_writeInt32(p, 1);
         writeHandle(p);  // ...cut here
       },
       STATUS_NOT_ENOUGH_DATA, false},
      {"run succeeds with descriptors in both arrays", IAiService::TRANSACTION_run,
       [&](AParcel* p) {
         AParcel_writeInt64(p, 1);
         std::vector<AiTensor> inputs(2), outputs(1);
         // Four descriptors travel in two arrays. The action for run reads the second one of the
         // first input and the one of the output, so a shift in order or between the arrays shows
         // up in the contents.
         inputs[0].buffer = makeBuffer({"in0", "in0b"}, {3}, 1, 2);
         inputs[1].buffer = makeBuffer({"in1"}, {}, 0, 0);
         outputs[0].buffer = makeBuffer({"out0"}, {}, 0, 0);
         ndk::AParcel_writeData(p, inputs);
         ndk::AParcel_writeData(p, outputs);
       },
       STATUS_OK, true},
  };

  // Holds plain descriptor numbers for counting. The model that owns them is gone after the call,
  // so they must not be read from later.
  std::vector<int> seen;
  EXPECT_CALL(*service_, loadModel(_, _, _))
      .WillRepeatedly(Invoke([&](int64_t handle, const AiModel& model, int32_t* result) {
        for (const auto& fd : model.buffer.nativeHandle.fds) {
          // The first descriptor of a case must read "alpha" and the second "beta". The choice
          // depends on seen being empty, so it has to be cleared before each case.
          EXPECT_EQ(aiservice_test::readAll(fd.get()), seen.empty() ? "alpha" : "beta");
          seen.push_back(fd.get());
        }
        *result = 1;
        return handle == 1 ? ok() : ndk::ScopedAStatus::fromServiceSpecificError(1);
      }));
  // WillOnce allows one call for the two run cases. The request that is cut short must therefore
  // not reach the service.
  EXPECT_CALL(*service_, run(_, _, _, _))
      .WillOnce(Invoke([&](int64_t, const std::vector<AiTensor>& inputs,
                           const std::vector<AiTensor>& outputs, int32_t* result) {
        EXPECT_EQ(aiservice_test::readAll(inputs[0].buffer.nativeHandle.fds[1].get()), "in0b");
        EXPECT_EQ(aiservice_test::readAll(outputs[0].buffer.nativeHandle.fds[0].get()), "out0");
        *result = 2;
        return ok();
      }));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    // Counted while a and b are already open, so they are on both sides of the comparison and only
    // descriptors from the transaction can make a difference.
    const int before = test_support::openDescriptorCount();
    ndk::ScopedAParcel reply;
    EXPECT_EQ(send(c.code, c.fill, &reply), c.expected);
    // The reply is released first, so that nothing it may still hold is counted.
    reply.reset();
    EXPECT_EQ(test_support::openDescriptorCount(), before);
    if (c.code == IAiService::TRANSACTION_loadModel) {
      // Two are expected in both loadModel cases, since the service receives the whole model
      // before it decides to fail.
      EXPECT_EQ(seen.size(), 2u);
    }
  }
  EXPECT_TRUE(test_support::isOpenDescriptor(a.get()));
  EXPECT_TRUE(test_support::isOpenDescriptor(b.get()));
}

// The result buffer's descriptors are in the reply (as its own duplicates) and the dispatcher's
// copy is closed once the reply has been written.
TEST_F(Dispatcher, ResultBufferIsWrittenThenItsDescriptorsClosed) {
  int made = -1;
  EXPECT_CALL(*service_, allocateBuffer(7, _, _))
      .WillOnce(Invoke([&](int32_t, const AiAllocateInfo&, AiBuffer* result) {
        *result = aiservice_test::makeBuffer({"payload"}, {5, 6}, 1, 2);
        // Only the number is kept; the result buffer owns the descriptor. The number lets the test
        // ask later whether this very descriptor was closed.
        made = result->nativeHandle.fds[0].get();
        return ok();
      }));
  const int before = test_support::openDescriptorCount();
  ndk::ScopedAParcel reply;
  ASSERT_EQ(send(
                IAiService::TRANSACTION_allocateBuffer, [](AParcel* p) { writeAllocateInfo(p, 1); },
                &reply),
            STATUS_OK);
  // The reply's duplicate was made while the original was open and so has a different number.
  // Finding this number closed therefore says that the original itself is gone.
  EXPECT_FALSE(test_support::isOpenDescriptor(made)) << "the dispatcher's result was destroyed";
  // The original is closed and one duplicate is left inside the reply parcel, hence exactly one
  // more than before.
  EXPECT_EQ(test_support::openDescriptorCount(), before + 1) << "the reply's duplicate";
  ndk::ScopedAStatus status;
  ASSERT_EQ(AParcel_readStatusHeader(reply.get(), status.getR()), STATUS_OK);
  AiBuffer buffer;
  ASSERT_EQ(ndk::AParcel_readData(reply.get(), &buffer), STATUS_OK);
  ASSERT_EQ(buffer.nativeHandle.fds.size(), 1u);
  EXPECT_EQ(aiservice_test::readAll(buffer.nativeHandle.fds[0].get()), "payload");
  EXPECT_EQ(buffer.nativeHandle.ints, (std::vector<int32_t>{5, 6}));
  // The parcel and the buffer read from it own separate descriptors. Both have to be released
  // before the count can return to its start value.
  reply.reset();
  buffer = AiBuffer();
  EXPECT_EQ(test_support::openDescriptorCount(), before);
}

}  // namespace
