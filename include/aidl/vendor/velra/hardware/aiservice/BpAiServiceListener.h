// BpAiServiceListener: the proxy for a listener served in another process. Made only by
// IAiServiceListener::fromBinder; owned through std::shared_ptr.
//
// Threads: any number of threads may use one proxy at once. onMessage touches no proxy state;
// versionCache is a relaxed atomic; getInterfaceHash holds hashCacheMutex for its whole call.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_interface_utils.h>

#include <atomic>
#include <mutex>
#include <string>

namespace aidl::vendor::velra::hardware::aiservice {

class BpAiServiceListener : public ndk::BpCInterface<IAiServiceListener> {
 public:
  // Takes a reference of its own to `binder`.
  explicit BpAiServiceListener(const ndk::SpAIBinder& binder);
  ~BpAiServiceListener() override;

  // Sends `message` as a one-way transaction. OK means the platform accepted it; the listener's
  // own answer never comes back. On STATUS_UNKNOWN_TRANSACTION the installed default
  // implementation, if any, answers instead.
  ndk::ScopedAStatus onMessage(const std::string& message) override;
  // Answered from versionCache once the remote has reported a version other than -1.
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
