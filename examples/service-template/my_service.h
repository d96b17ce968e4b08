// MyAiService: the skeleton of a vendor's IAiService. It does what every service owes its clients
// and leaves the computation to you (MyAiService::run):
//
// - Descriptors: those that arrive in a request are closed by the dispatcher when the method
//   returns, so the service duplicates what it keeps (a model's buffer) and closes its duplicate
//   on unloadModel/release. A buffer it hands out is a sealed memfd; the reply closes the copy it
//   writes, and the service keeps its own descriptor until releaseBuffer.
// - Owners: every handle, buffer and listener belongs to the calling process (its pid, and a pidfd
//   opened at its first call, so that a later process with the same pid is a stranger). Only that
//   process may use, release or replace it. A watcher thread polls the owners' pidfds and frees
//   everything of a process as soon as it exits.
// - Listeners: each has a death recipient linked to its binder; it is dropped when its process
//   dies, when a message to it fails with STATUS_DEAD_OBJECT, and on unregisterListener. A null
//   listener is refused.
// - Limits per client process, so that one client cannot exhaust the service's descriptors.
//
// Threads: the methods run on any binder thread, concurrently. One mutex guards the tables; no
// call into a listener and no death link is made with it held.
//
// getInterfaceVersion and getInterfaceHash, the other two of the interface's fourteen methods, are
// answered by BnAiService itself (they are final there).
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <android/binder_auto_utils.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace my_vendor {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;

// The service-specific error codes (EX_SERVICE_SPECIFIC) and what they mean; the conformance
// profile (conformance-profile.txt) names the ones the kit checks.
enum Error : int32_t {
  kUnknownHandle = 1,  // no such handle, or not the caller's
  kBadArgument = 2,    // a value the service does not accept
  kNotOwner = 3,       // the buffer or listener belongs to another process
  kNoListener = 4,     // unregisterListener for a client id without a listener
  kLimit = 5,          // past a per-client limit
  kNoModel = 6,        // the handle has no model loaded
  kSystem = 7,         // the system refused (memfd, pidfd)
};

class MyAiService : public ai::BnAiService {
 public:
  static constexpr const char* kVersionText = "my-ai-service 0.1.0";
  // Per client process.
  static constexpr size_t kMaxHandles = 64;
  static constexpr size_t kMaxBuffers = 64;
  static constexpr size_t kMaxListeners = 16;
  static constexpr int32_t kMaxBufferBytes = 64 << 20;
  static constexpr size_t kMaxModelDescriptors = 4;
  // For the whole service: client processes holding something (each costs a pidfd).
  static constexpr size_t kMaxClients = 128;

  // Make with ndk::SharedRefBase::make.
  MyAiService();
  ~MyAiService() override;

  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const ai::AiAllocateInfo& allocateInfo,
                                    ai::AiBuffer* result) override;
  ndk::ScopedAStatus create(int32_t clientId, const ai::AiContext& context,
                            int64_t* result) override;
  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<ai::AiTensorInfo>* result) override;
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<ai::AiTensorInfo>* result) override;
  ndk::ScopedAStatus getVersion(std::string* result) override;
  ndk::ScopedAStatus loadModel(int64_t handle, const ai::AiModel& model, int32_t* result) override;
  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<ai::IAiServiceListener>& listener) override;
  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const ai::AiBuffer& buffer,
                                   int32_t* result) override;
  ndk::ScopedAStatus run(int64_t handle, const std::vector<ai::AiTensor>& inputs,
                         const std::vector<ai::AiTensor>& outputs, int32_t* result) override;
  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus unregisterListener(int32_t clientId) override;

  // `aiservice-client dump` / AIBinder_dump: the tables' sizes.
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

 private:
  struct Model {
    int32_t inputs = 0;
    int32_t outputs = 0;
    std::vector<ndk::ScopedFileDescriptor> fds;  // our duplicates of the model's buffer
  };
  struct Session {
    pid_t owner = 0;
    int32_t clientId = 0;
    std::unique_ptr<Model> model;
  };
  struct Buffer {
    pid_t owner = 0;
    int32_t size = 0;
    ndk::ScopedFileDescriptor fd;  // the service's own descriptor of the memfd
  };
  struct Listener {
    pid_t owner = 0;
    uint64_t serial = 0;
    std::shared_ptr<ai::IAiServiceListener> listener;
    void* cookie = nullptr;  // the death link's, freed by onUnlinked; null for a local listener
  };
  struct DeathCookie {
    std::weak_ptr<MyAiService> service;
    int32_t clientId = 0;
    uint64_t serial = 0;
  };
  // What a process's exit (or a replaced or removed listener) took out of the tables. Its
  // destructor ends the listeners' death links, then closes the descriptors and lets go of the
  // binders: declare it before the lock, so that this happens without the mutex.
  struct Dropped {
    explicit Dropped(AIBinder_DeathRecipient* recipient) : recipient(recipient) {}
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    ~Dropped();
    AIBinder_DeathRecipient* recipient;
    std::vector<Session> sessions;
    std::vector<Buffer> buffers;
    std::vector<Listener> listeners;
  };

  static void onListenerDied(void* cookie);
  static void onListenerUnlinked(void* cookie);

  // Makes sure the calling process has an owner record (with a pidfd watched by the watcher) and
  // gives its pid; an error status when its pidfd cannot be opened. Reclaims first what an exited
  // process of the same pid left. Mutex held.
  ndk::ScopedAStatus enterCallerLocked(const char* call, pid_t* pid, Dropped* dropped);
  // Whether `owner` is the calling process (and not an exited one whose pid it reuses). Mutex held.
  bool callerOwnsLocked(pid_t owner) const;
  // Forgets the owner record of `pid` (and closes its pidfd) once it holds nothing. Mutex held.
  void forgetIfIdleLocked(pid_t pid);
  // The calling process's session of `handle`, or null. Mutex held.
  Session* sessionLocked(int64_t handle);
  // Takes everything of `pid` out of the tables. Mutex held.
  void reclaimLocked(pid_t pid, Dropped* dropped);
  // Sends `message` to the listener of `clientId`, if any; drops it when its process is gone.
  void notify(int32_t clientId, const std::string& message);
  void watchOwners();

  std::mutex mutex_;
  std::map<int64_t, Session> sessions_;
  std::map<int32_t, Buffer> buffers_;
  std::map<int32_t, Listener> listeners_;
  std::map<pid_t, ndk::ScopedFileDescriptor> owners_;  // pid -> pidfd
  int64_t nextHandle_ = 1;
  int32_t nextBuffer_ = 1;
  uint64_t nextSerial_ = 1;
  ndk::ScopedAIBinder_DeathRecipient deathRecipient_;
  ndk::ScopedFileDescriptor wake_;  // eventfd: the owner set changed, or stop
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace my_vendor
