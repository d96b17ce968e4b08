// ReferenceService: a working IAiService that runs one dense layer, y = act(W x + b), on float32
// tensors held in shared memory. The field meanings, the model format and the result codes are
// laid out in examples/common/dense_protocol.h.
//
// Buffers are memfds that the service makes, seals against shrinking and growing, and hands out
// as duplicates; run maps the descriptors that arrive with the tensors. Only sealed memfds are
// mapped: a descriptor whose file a client could shrink while the service reads it would fault
// the whole service.
//
// Threads: every method may run on any binder thread, concurrently with the others. One mutex
// guards the tables; the arithmetic of run and every call into a listener run without it.
// Descriptors that arrive in request records are only borrowed (the dispatcher closes them when
// the call returns): the service duplicates what it keeps.
//
// Owners: every handle, model, buffer and listener belongs to the process that made it (its pid,
// its uid, and a pidfd opened while its call was served, so that a later process with the same
// pid is a stranger). Only that process may use a handle, free a buffer, or replace or remove a
// listener; client ids are the owner's own labels. When the owner exits, a watcher thread sees its
// pidfd become readable and reclaims everything it held, at once. Calls made in this process
// (tests, shutdown) are owned by this process, which is never reclaimed.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <android/binder_auto_utils.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aiservice_example {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;

class ReferenceService : public aidl_ai::BnAiService {
 public:
  // Bounds that keep one client from exhausting the service, and the service within its means.
  // A "client" is one calling process, with all the client ids it uses. Past any of them a call
  // is refused with kErrorLimit and changes nothing.
  //
  // Each service-wide cap is shared by the rule of FairShare (fair_share.h): a process holds at
  // most its per-client limit, and the last maxClients x starter units of the cap go only to
  // processes that end within their starter amount. So however many processes hold what they
  // may, a new one (while there is a client slot) can always open a handle, load a model of up to
  // starterModelBytes and run it once with three buffers of starterBufferBytes in all.
  struct Limits {
    // Per client process.
    int32_t maxHandlesPerClient = 64;
    int32_t maxBuffersPerClient = 64;
    int64_t maxBufferBytesPerClient = int64_t{256} << 20;
    int64_t maxModelBytesPerClient = int64_t{256} << 20;  // weights and bias of loaded models
    int32_t maxListenersPerClient = 16;                   // client ids it listens to
    // For the whole service.
    int32_t maxClients = 128;  // processes holding something (each costs a pidfd)
    int32_t maxTotalHandles = 1024;
    int32_t maxTotalModels = 256;
    int64_t maxTotalModelBytes = int64_t{1} << 30;
    int32_t maxTotalBuffers = 512;  // each holds a memfd descriptor
    int64_t maxTotalBufferBytes = int64_t{1} << 30;
    int32_t maxTotalListeners = 256;
    // Processes that hold only listeners (a watch) may take this many of the maxClients slots;
    // the others stay open to processes that make a handle or a buffer.
    int32_t maxListeningClients = 96;
    // What every process may reach of each service-wide cap whatever the others hold; 0 makes
    // that cap a plain one, with no reserve.
    int32_t starterHandles = 1;
    int32_t starterModels = 1;
    int64_t starterModelBytes = int64_t{1} << 20;
    int32_t starterBuffers = 3;  // a model, an input and an output buffer
    int64_t starterBufferBytes = int64_t{1} << 20;
    int32_t starterListeners = 1;
  };

  // The text that getVersion answers.
  static std::string versionText();

  // Make with ndk::SharedRefBase::make.
  ReferenceService();
  explicit ReferenceService(Limits limits);
  ~ReferenceService() override;

  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const aidl_ai::AiAllocateInfo& allocateInfo,
                                    aidl_ai::AiBuffer* result) override;
  ndk::ScopedAStatus create(int32_t clientId, const aidl_ai::AiContext& context,
                            int64_t* result) override;
  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<aidl_ai::AiTensorInfo>* result) override;
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<aidl_ai::AiTensorInfo>* result) override;
  ndk::ScopedAStatus getVersion(std::string* result) override;
  ndk::ScopedAStatus loadModel(int64_t handle, const aidl_ai::AiModel& model,
                               int32_t* result) override;
  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<aidl_ai::IAiServiceListener>& listener) override;
  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const aidl_ai::AiBuffer& buffer,
                                   int32_t* result) override;
  ndk::ScopedAStatus run(int64_t handle, const std::vector<aidl_ai::AiTensor>& inputs,
                         const std::vector<aidl_ai::AiTensor>& outputs, int32_t* result) override;
  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override;
  ndk::ScopedAStatus unregisterListener(int32_t clientId) override;

  // Writes a readable account of the service's state to `fd` (handles, buffers, listeners,
  // counters). Arguments are ignored. Blocks until written; STATUS_OK, or the errno status of a
  // failed write as a negative value.
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

  // Sends a last message to every listener and forgets them; called when the process stops.
  void shutdown();

  // For the service's own log: called with each lifecycle event (create, load, unload, release,
  // listener changes) and, when `verbose`, with each run. Not called under the service's lock.
  // Set before the service is published.
  void setLogger(void (*logger)(const std::string& line), bool verbose);

  // For tests: deliberately perturbs the first value of every output so that a client's
  // verification can be shown to catch a wrong result.
  void setSkewOutputs(bool skew) { skewOutputs_ = skew; }

  // The number of listeners registered now.
  size_t listenerCount() const;

  // The number of client processes holding something now (this process included, when it does).
  size_t clientCount() const;

  // The handles (with or without a model) and the buffers that the service holds now.
  size_t handleCount() const;
  size_t bufferCount() const;

 private:
  // A buffer that the service allocated. The service keeps its own descriptor; clients hold
  // duplicates.
  struct Allocation {
    uint64_t ownerId = 0;
    int32_t clientId = 0;
    int64_t size = 0;
    int32_t usage = 0;
    pid_t owner = 0;
    dev_t device = 0;
    ino_t inode = 0;
    ndk::ScopedFileDescriptor fd;
  };
  // A loaded model, shared with the runs that use it so that an unload cannot pull it away.
  struct Model {
    int32_t inputs = 0;
    int32_t outputs = 0;
    bool relu = true;
    std::string name;
    std::vector<float> weights;  // outputs x inputs, row-major
    std::vector<float> bias;     // outputs
    int64_t bytes() const {
      return static_cast<int64_t>((weights.size() + bias.size()) * sizeof(float));
    }
  };
  struct Session {
    uint64_t ownerId = 0;
    int32_t clientId = 0;
    pid_t owner = 0;
    std::string name;
    bool notifyRuns = true;
    std::shared_ptr<const Model> model;
    uint64_t runs = 0;
  };
  struct ListenerEntry {
    uint64_t ownerId = 0;
    int32_t clientId = 0;
    std::shared_ptr<aidl_ai::IAiServiceListener> listener;
    uint64_t serial = 0;
    // The death link's cookie, owned by the link (freed when it ends); null for a local listener.
    void* cookie = nullptr;
  };
  // What a death notification needs to find its listener again.
  struct DeathCookie {
    std::weak_ptr<ReferenceService> service;
    int32_t clientId = 0;
    uint64_t serial = 0;
  };
  class Mapping;
  // A client process. `pidfd` is -1 for this process, which is never reclaimed.
  struct Owner {
    pid_t pid = 0;
    uid_t uid = 0;
    ndk::ScopedFileDescriptor pidfd;
  };
  // What reclaiming an owner took out of the tables, released without the lock.
  struct Reclaimed {
    pid_t pid = 0;
    std::vector<Session> sessions;
    std::vector<Allocation> buffers;
    std::vector<ListenerEntry> listeners;
  };

  static void onListenerDied(void* cookie);
  static void onListenerUnlinked(void* cookie);

  // The session of `handle` when the calling process owns it, with the mutex held; else null
  // with `*foreign` set when another process owns it.
  Session* findSessionLocked(int64_t handle, bool* foreign);
  // The id of the calling process's owner record, or 0 when it has none; `create`: make one
  // (0 then means refused, with `*refusal` set). Reclaims a record whose process has exited
  // first, so a new process with the same pid never inherits it. Mutex held.
  // `onlyListening`: a new record would hold only listeners, and is refused past
  // maxListeningClients such records.
  uint64_t callerLocked(bool create, ndk::ScopedAStatus* refusal, const char* call,
                        std::vector<Reclaimed>* reclaimed, bool onlyListening = false);
  // The owners that hold listeners and nothing else. Mutex held.
  int32_t listeningOnlyOwnersLocked() const;
  // True when the owner's process has exited (its pidfd is readable).
  bool ownerExitedLocked(uint64_t ownerId) const;
  // Takes everything of `ownerId` out of the tables and forgets it. Mutex held.
  Reclaimed reclaimLocked(uint64_t ownerId);
  // Forgets `ownerId` when it holds nothing any more. Mutex held.
  void forgetIfIdleLocked(uint64_t ownerId);
  // Ends the death links of reclaimed listeners and logs; without the mutex.
  void finishReclaim(std::vector<Reclaimed>* reclaimed);
  // The watcher thread: reclaims owners whose pidfd becomes readable.
  void watchOwners();
  void startWatcherLocked();
  // Maps the descriptor of `buffer` after checking its shape, seals and declared size, and that
  // it holds `needBytes` bytes from offset 0. `usage` is the kUsage* bit the buffer is used for.
  ndk::ScopedAStatus mapBuffer(const aidl_ai::AiBuffer& buffer, int32_t usage, uint64_t needBytes,
                               bool writable, const std::string& what, Mapping* mapping);
  // The one AiTensorInfo that describes each input (or output) tensor of the handle's model.
  ndk::ScopedAStatus describeTensors(const char* call, int64_t handle, bool inputs,
                                     std::vector<aidl_ai::AiTensorInfo>* result);
  // Sends `message` to the listener of `clientId`, if any; drops it when it is dead. Takes the
  // mutex itself: call without it.
  void notify(int32_t clientId, const std::string& message);
  // Removes the listener of `clientId` and forgets its owner when that held nothing else.
  void removeListenerLocked(int32_t clientId);
  // Whether the calling owner may register a listener for `clientId`: kErrorNotOwner when a live
  // process holds it, kErrorLimit past a listener limit. Reclaims a holder that has exited.
  ndk::ScopedAStatus checkListenerLocked(uint64_t ownerId, int32_t clientId,
                                         std::vector<Reclaimed>* reclaimed);
  // kErrorLimit when `bytes` more model bytes would take the owner or the service past a limit.
  ndk::ScopedAStatus checkModelLimitsLocked(uint64_t ownerId, uint64_t bytes);
  // An EX_SERVICE_SPECIFIC status with `code` and `message`, counted and logged when verbose.
  ndk::ScopedAStatus fail(int32_t code, const std::string& message);
  void log(const std::string& line, bool verboseOnly = false) const;

  const Limits limits_;
  const std::chrono::steady_clock::time_point started_;
  void (*logger_)(const std::string& line) = nullptr;
  bool verbose_ = false;
  bool skewOutputs_ = false;

  mutable std::mutex mutex_;
  std::map<int64_t, Session> sessions_;
  std::map<int32_t, Allocation> buffers_;
  std::map<int32_t, ListenerEntry> listeners_;
  std::map<uint64_t, Owner> owners_;
  uint64_t nextOwnerId_ = 1;
  uint64_t clientsReclaimed_ = 0;
  int64_t nextHandle_ = 1;
  int32_t nextBufferId_ = 1;
  uint64_t nextListenerSerial_ = 1;
  uint64_t totalRuns_ = 0;
  std::atomic<uint64_t> failedCalls_{0};
  uint64_t messagesSent_ = 0;
  uint64_t listenersDropped_ = 0;
  ndk::ScopedAIBinder_DeathRecipient deathRecipient_;
  // The watcher: an epoll set of the owners' pidfds (data: the owner id) and an eventfd that
  // stops it (data: 0). Started with the first owner of another process.
  ndk::ScopedFileDescriptor watchSet_;
  ndk::ScopedFileDescriptor watchStop_;
  std::thread watcher_;
};

}  // namespace aiservice_example
