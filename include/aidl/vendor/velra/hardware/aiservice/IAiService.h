// IAiService: the interface through which clients reach the AI inference service.
//
// Version 1 of a frozen interface with vendor-interface stability. Every transaction is two-way
// and sent with FLAG_PRIVATE_VENDOR (0x10000000). The request carries the arguments in declaration
// order after the interface header that the platform writes; the reply carries the call status as
// a status header and, only when that status is ok, the result:
//
//   code      method                request body                       reply after an ok header
//   1         allocateBuffer        int32 clientId, marker, record     marker, AiBuffer
//   2         create                int32 clientId, marker, AiContext  int64
//   3         getInputTensorsInfo   int64 handle                       AiTensorInfo array
//   4         getOutputTensorsInfo  int64 handle                       AiTensorInfo array
//   5         getVersion            -                                  string
//   6         loadModel             int64 handle, marker, AiModel      int32
//   7         registerListener      int32 clientId, listener binder    -
//   8         release               int64 handle                       int32
//   9         releaseBuffer         int32 clientId, marker, AiBuffer   int32
//   10        run                   int64 handle, AiTensor array x2    int32
//   11        unloadModel           int64 handle                       int32
//   12        unregisterListener    int32 clientId                     -
//   16777215  getInterfaceVersion   -                                  int32
//   16777214  getInterfaceHash      -                                  string
//
// A marker is the int32 1 before a record; 0 there is refused with STATUS_UNEXPECTED_NULL, any
// other value counts as present. An array is an int32 count, then per element a marker and the
// record. A request that cannot be read fails the transaction with the read's status (no status
// header); a method's own failure travels in the status header alone.
//
// Interface objects are always owned through std::shared_ptr made by ndk::SharedRefBase::make.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aidl::vendor::velra::hardware::aiservice {

class IAiService : public ndk::ICInterface {
 public:
  // "vendor.velra.hardware.aiservice.IAiService".
  static const char* descriptor;
  static constexpr int32_t version = 1;
  // The interface hash, 40 lowercase hexadecimal characters; one object, never changed after
  // load.
  static const std::string hash;

  static constexpr transaction_code_t TRANSACTION_allocateBuffer = FIRST_CALL_TRANSACTION + 0;
  static constexpr transaction_code_t TRANSACTION_create = FIRST_CALL_TRANSACTION + 1;
  static constexpr transaction_code_t TRANSACTION_getInputTensorsInfo = FIRST_CALL_TRANSACTION + 2;
  static constexpr transaction_code_t TRANSACTION_getOutputTensorsInfo = FIRST_CALL_TRANSACTION + 3;
  static constexpr transaction_code_t TRANSACTION_getVersion = FIRST_CALL_TRANSACTION + 4;
  static constexpr transaction_code_t TRANSACTION_loadModel = FIRST_CALL_TRANSACTION + 5;
  static constexpr transaction_code_t TRANSACTION_registerListener = FIRST_CALL_TRANSACTION + 6;
  static constexpr transaction_code_t TRANSACTION_release = FIRST_CALL_TRANSACTION + 7;
  static constexpr transaction_code_t TRANSACTION_releaseBuffer = FIRST_CALL_TRANSACTION + 8;
  static constexpr transaction_code_t TRANSACTION_run = FIRST_CALL_TRANSACTION + 9;
  static constexpr transaction_code_t TRANSACTION_unloadModel = FIRST_CALL_TRANSACTION + 10;
  static constexpr transaction_code_t TRANSACTION_unregisterListener = FIRST_CALL_TRANSACTION + 11;
  static constexpr transaction_code_t TRANSACTION_getInterfaceVersion = 16777215;
  static constexpr transaction_code_t TRANSACTION_getInterfaceHash = 16777214;

  IAiService();
  ~IAiService() override;

  // The interface object for `binder`: the served object itself when this process serves it, a
  // new BpAiService on each call for a remote service binder, and an empty pointer for a null
  // binder or a binder of another interface. Never fails otherwise; takes no lock.
  static std::shared_ptr<IAiService> fromBinder(const ndk::SpAIBinder& binder);
  // Writes `service` as one strong-binder entry; an empty pointer, or an object without binder
  // (IAiServiceDefault), is written as a null binder. Returns the status of the binder write.
  static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<IAiService>& service);
  // Reads one strong-binder entry and stores fromBinder of it into *service (a null or foreign
  // binder gives an empty pointer and STATUS_OK). When the binder read fails, returns its status
  // and leaves *service unchanged.
  static binder_status_t readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IAiService>* service);

  // Installs the process's default implementation, to which a proxy hands a call whose
  // transaction the remote answers with STATUS_UNKNOWN_TRANSACTION. An empty pointer returns false
  // and keeps what was installed; another object replaces the earlier one. Not thread-safe:
  // install it before calls that may fall back to it and do not replace it while they can run.
  static bool setDefaultImpl(const std::shared_ptr<IAiService>& impl);
  // The slot itself (not a copy).
  static const std::shared_ptr<IAiService>& getDefaultImpl();
  // The process's default implementation, empty until setDefaultImpl installs one (getDefaultImpl
  // returns this slot). Public so that users can name it; writing it directly bypasses
  // setDefaultImpl's refusal of an empty pointer. No lock: see setDefaultImpl.
  static std::shared_ptr<IAiService> default_impl;

  // Every method returns the call status (an empty or ok status means success) and delivers its
  // result through the last parameter, which must point to a live object.
  virtual ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo& allocateInfo,
                                            AiBuffer* result) = 0;
  virtual ndk::ScopedAStatus create(int32_t clientId, const AiContext& context,
                                    int64_t* result) = 0;
  virtual ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                                 std::vector<AiTensorInfo>* result) = 0;
  virtual ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                                  std::vector<AiTensorInfo>* result) = 0;
  virtual ndk::ScopedAStatus getVersion(std::string* result) = 0;
  virtual ndk::ScopedAStatus loadModel(int64_t handle, const AiModel& model, int32_t* result) = 0;
  virtual ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) = 0;
  virtual ndk::ScopedAStatus release(int64_t handle, int32_t* result) = 0;
  virtual ndk::ScopedAStatus releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                           int32_t* result) = 0;
  virtual ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                                 const std::vector<AiTensor>& outputs, int32_t* result) = 0;
  virtual ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) = 0;
  virtual ndk::ScopedAStatus unregisterListener(int32_t clientId) = 0;
  virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* result) = 0;
  virtual ndk::ScopedAStatus getInterfaceHash(std::string* result) = 0;
};

// The fallback implementation: each of the twelve methods answers STATUS_UNKNOWN_TRANSACTION and
// leaves its result untouched; the version is 0 and the hash empty, both with an ok status; it
// has no binder.
class IAiServiceDefault : public IAiService {
 public:
  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo& allocateInfo,
                                    AiBuffer* result) override;
  ndk::ScopedAStatus create(int32_t clientId, const AiContext& context, int64_t* result) override;
  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<AiTensorInfo>* result) override;
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<AiTensorInfo>* result) override;
  ndk::ScopedAStatus getVersion(std::string* result) override;
  ndk::ScopedAStatus loadModel(int64_t handle, const AiModel& model, int32_t* result) override;
  ndk::ScopedAStatus registerListener(int32_t clientId,
                                      const std::shared_ptr<IAiServiceListener>& listener) override;
  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                   int32_t* result) override;
  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>& outputs, int32_t* result) override;
  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus unregisterListener(int32_t clientId) override;
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override;
  ndk::ScopedAStatus getInterfaceHash(std::string* result) override;
  ndk::SpAIBinder asBinder() override;
  bool isRemote() override;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
