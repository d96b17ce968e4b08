// MockAiService: a GoogleMock of IAiService, for unit tests of code that calls the service.
//
//   auto service = ndk::SharedRefBase::make<testing::NiceMock<aiservice_testing::MockAiService>>();
//   EXPECT_CALL(*service, create(7, testing::_, testing::_))
//       .WillOnce(aiservice_testing::ReturnServiceError(10, "client 7 already has 64 handles"));
//   codeUnderTest(*service);   // or a std::shared_ptr<IAiService> of it
//
// A call nobody set up returns an ok status and leaves its result as it was, except the
// interface's own version and hash: getInterfaceVersion answers 1 and getInterfaceHash the
// interface hash, as a service of this version does. The mock has no binder (asBinder() is null,
// isRemote() false): code that links to the service's death needs a served object, for example
// FakeAiService.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aiservice_testing {

class MockAiService : public ::aidl::vendor::velra::hardware::aiservice::IAiService {
 public:
  using AiAllocateInfo = ::aidl::vendor::velra::hardware::aiservice::AiAllocateInfo;
  using AiBuffer = ::aidl::vendor::velra::hardware::aiservice::AiBuffer;
  using AiContext = ::aidl::vendor::velra::hardware::aiservice::AiContext;
  using AiModel = ::aidl::vendor::velra::hardware::aiservice::AiModel;
  using AiTensor = ::aidl::vendor::velra::hardware::aiservice::AiTensor;
  using AiTensorInfo = ::aidl::vendor::velra::hardware::aiservice::AiTensorInfo;
  using IAiServiceListener = ::aidl::vendor::velra::hardware::aiservice::IAiServiceListener;

  MockAiService() {
    ON_CALL(*this, getInterfaceVersion(::testing::_)).WillByDefault([](int32_t* result) {
      *result = IAiService::version;
      return ndk::ScopedAStatus::ok();
    });
    ON_CALL(*this, getInterfaceHash(::testing::_)).WillByDefault([](std::string* result) {
      *result = IAiService::hash;
      return ndk::ScopedAStatus::ok();
    });
  }

  MOCK_METHOD(ndk::ScopedAStatus, allocateBuffer,
              (int32_t clientId, const AiAllocateInfo& allocateInfo, AiBuffer* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, create,
              (int32_t clientId, const AiContext& context, int64_t* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getInputTensorsInfo,
              (int64_t handle, std::vector<AiTensorInfo>* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getOutputTensorsInfo,
              (int64_t handle, std::vector<AiTensorInfo>* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getVersion, (std::string * result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, loadModel,
              (int64_t handle, const AiModel& model, int32_t* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, registerListener,
              (int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener), (override));
  MOCK_METHOD(ndk::ScopedAStatus, release, (int64_t handle, int32_t* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, releaseBuffer,
              (int32_t clientId, const AiBuffer& buffer, int32_t* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, run,
              (int64_t handle, const std::vector<AiTensor>& inputs,
               const std::vector<AiTensor>& outputs, int32_t* result),
              (override));
  MOCK_METHOD(ndk::ScopedAStatus, unloadModel, (int64_t handle, int32_t* result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, unregisterListener, (int32_t clientId), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getInterfaceVersion, (int32_t * result), (override));
  MOCK_METHOD(ndk::ScopedAStatus, getInterfaceHash, (std::string * result), (override));

  ndk::SpAIBinder asBinder() override { return ndk::SpAIBinder(); }
  bool isRemote() override { return false; }
};

// An action for any method: the service's own error `code` with `message`, as a service that
// refuses the call answers (EX_SERVICE_SPECIFIC). Usable in WillOnce and WillRepeatedly.
inline auto ReturnServiceError(int32_t code, std::string message = std::string()) {
  return [code, message](auto&&...) {
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message.c_str());
  };
}

// An action for any method: the call did not get through (EX_TRANSACTION_FAILED with `status`),
// as a proxy answers when the service died (STATUS_DEAD_OBJECT) or refused the request.
inline auto ReturnTransportError(binder_status_t status) {
  return [status](auto&&...) { return ndk::ScopedAStatus::fromStatus(status); };
}

}  // namespace aiservice_testing
