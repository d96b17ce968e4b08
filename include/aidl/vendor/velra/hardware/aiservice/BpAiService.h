// BpAiService: the proxy for a service served in another process. Made only by
// IAiService::fromBinder (one new proxy per call); owned through std::shared_ptr.
//
// Each method sends one two-way transaction with FLAG_PRIVATE_VENDOR and blocks until the reply.
// Results are read straight into the caller's objects, only after the remote reported an ok
// status; after a failed result read they may hold part of what was read. When the transaction
// itself answers STATUS_UNKNOWN_TRANSACTION and a default implementation is installed
// (IAiService::setDefaultImpl), that implementation answers instead.
//
// Threads: any number of threads may use one proxy at once. The twelve methods touch no proxy
// state; versionCache is a relaxed atomic; getInterfaceHash holds hashCacheMutex for its whole
// call, its transaction and any fallback included.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_interface_utils.h>

#include <atomic>
#include <mutex>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

class BpAiService : public ndk::BpCInterface<IAiService> {
 public:
  // Takes a reference of its own to `binder`.
  explicit BpAiService(const ndk::SpAIBinder& binder);
  ~BpAiService() override;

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
  // Answered from versionCache once the remote has reported a version other than -1; the cache
  // survives the remote's death. An answer of the default implementation is not cached.
  ndk::ScopedAStatus getInterfaceVersion(int32_t* result) override;
  // Answered from hashCache once the remote has reported a hash other than "-1".
  ndk::ScopedAStatus getInterfaceHash(std::string* result) override;

  // -1: not yet known.
  std::atomic<int32_t> versionCache{-1};
  // "-1": not yet known. Guarded by hashCacheMutex.
  std::string hashCache = "-1";
  std::mutex hashCacheMutex;
};

}  // namespace aidl::vendor::velra::hardware::aiservice
