// The IAiService implementation of the fault tests and of peer_fault_service: an EchoService (see
// aiservice_test_helpers.h) whose run can be made to block until the process is killed, and which
// keeps one listener per client and drops it when the client's process dies, as a real service
// must. It learns of the death in one of two ways, chosen when it is made: a death recipient linked
// to each listener's binder, or the STATUS_DEAD_OBJECT that onMessage returns for a dead listener
// (broadcast).
//
// Thread-safe. The death recipient's callbacks run on the platform thread; the object outlives
// them (its destructor deletes the recipient, which waits for callbacks still running).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aiservice_test_helpers.h"

namespace aiservice_test {

class FaultService : public EchoService {
 public:
  enum class DeathNotice {
    kDeathRecipient,  // a death recipient on each listener's binder drops it
    kDeadObject,      // broadcast drops a listener whose onMessage returns STATUS_DEAD_OBJECT
  };
  struct Options {
    // run never returns: it writes one byte to runStartedFd (when >= 0) and sleeps until the
    // process ends.
    bool blockRuns = false;
    int runStartedFd = -1;
    DeathNotice notice = DeathNotice::kDeathRecipient;
  };

  explicit FaultService(Options options)
      : options_(options), recipient_(AIBinder_DeathRecipient_new(&FaultService::onDied)) {
    AIBinder_DeathRecipient_setOnUnlinked(recipient_, &FaultService::onUnlinked);
  }
  // Deleting the recipient ends every link (their cookies go) and waits for running callbacks.
  ~FaultService() override { AIBinder_DeathRecipient_delete(recipient_); }
  FaultService(const FaultService&) = delete;
  FaultService& operator=(const FaultService&) = delete;

  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>& outputs, int32_t* result) override {
    if (!options_.blockRuns) return EchoService::run(handle, inputs, outputs, result);
    if (options_.runStartedFd >= 0) {
      const char started = 'R';
      (void)!::write(options_.runStartedFd, &started, 1);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // Keeps `listener` for `clientId` (replacing an earlier one) and sends it "registered".
  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) override {
    if (listener == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
    Entry entry;
    entry.listener = listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry.generation = ++generations_;
    }
    AIBinder* binder = listener->asBinder().get();
    if (options_.notice == DeathNotice::kDeathRecipient && AIBinder_isRemote(binder)) {
      auto* cookie = new Cookie{this, clientId, entry.generation};
      const binder_status_t linked = AIBinder_linkToDeath(binder, recipient_, cookie);
      if (linked != STATUS_OK) {
        delete cookie;  // not linked: no callback will see it
        return ndk::ScopedAStatus::fromStatus(linked);
      }
      entry.cookie = cookie;
    }
    Entry replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& slot = listeners_[clientId];
      replaced = std::move(slot);
      slot = entry;
    }
    unlink(&replaced);
    if (!listener->onMessage("registered").isOk()) {
      // Already dead: forget it now.
      dropIf(clientId, entry.generation);
    }
    return ndk::ScopedAStatus::ok();
  }

  ndk::ScopedAStatus unregisterListener(int32_t clientId) override {
    Entry removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = listeners_.find(clientId);
      if (it == listeners_.end()) return ndk::ScopedAStatus::fromServiceSpecificError(clientId);
      removed = std::move(it->second);
      listeners_.erase(it);
    }
    unlink(&removed);
    return ndk::ScopedAStatus::ok();
  }

  // Sends `message` to every listener; one whose onMessage returns STATUS_DEAD_OBJECT is dropped.
  // Returns how many took it.
  size_t broadcast(const std::string& message) {
    std::vector<std::pair<int32_t, Entry>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [clientId, entry] : listeners_) all.emplace_back(clientId, entry);
    }
    size_t delivered = 0;
    for (auto& [clientId, entry] : all) {
      const ndk::ScopedAStatus status = entry.listener->onMessage(message);
      if (status.isOk()) {
        ++delivered;
      } else if (status.getStatus() == STATUS_DEAD_OBJECT) {
        dropIf(clientId, entry.generation);
      }
    }
    return delivered;
  }

  size_t liveListenerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.size();
  }
  // The listener kept for `clientId`, or null.
  std::shared_ptr<IAiServiceListener> listenerOf(int32_t clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(clientId);
    return it != listeners_.end() ? it->second.listener : nullptr;
  }
  // Listeners dropped because their process died (by either notice).
  size_t droppedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  // Waits up to `timeout` until `count` listeners have been dropped; true when they have.
  bool waitForDropped(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return dropped_ >= count; });
  }

 private:
  struct Cookie {
    FaultService* service;
    int32_t clientId;
    uint64_t generation;
  };
  struct Entry {
    std::shared_ptr<IAiServiceListener> listener;
    uint64_t generation = 0;
    Cookie* cookie = nullptr;  // owned by the death link while it exists
  };

  static void onDied(void* cookie) {
    auto* link = static_cast<Cookie*>(cookie);
    link->service->dropIf(link->clientId, link->generation);
  }
  static void onUnlinked(void* cookie) { delete static_cast<Cookie*>(cookie); }

  // Drops the listener of `clientId` if it is still the one of `generation`. The reference goes
  // outside the lock: it may be the last one of the listener's binder.
  void dropIf(int32_t clientId, uint64_t generation) {
    Entry removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = listeners_.find(clientId);
      if (it == listeners_.end() || it->second.generation != generation) return;
      removed = std::move(it->second);
      listeners_.erase(it);
      ++dropped_;
    }
    changed_.notify_all();
    unlink(&removed);
  }

  // Ends the death link of an entry taken out of the table (its cookie goes with it).
  void unlink(Entry* entry) {
    if (entry->cookie != nullptr && entry->listener != nullptr) {
      (void)AIBinder_unlinkToDeath(entry->listener->asBinder().get(), recipient_, entry->cookie);
    }
    entry->cookie = nullptr;
    entry->listener.reset();
  }

  const Options options_;
  AIBinder_DeathRecipient* const recipient_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, Entry> listeners_;
  uint64_t generations_ = 0;
  size_t dropped_ = 0;
};

}  // namespace aiservice_test
