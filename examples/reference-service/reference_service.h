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
#include <vector>

namespace aiservice_example {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;

class ReferenceService : public aidl_ai::BnAiService {
 public:
  // Bounds that keep one client from exhausting the service.
  struct Limits {
    int32_t maxHandlesPerClient = 64;
    int32_t maxBuffersPerClient = 64;
    int64_t maxTotalBufferBytes = int64_t{1} << 30;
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

 private:
  // A buffer that the service allocated. The service keeps its own descriptor; clients hold
  // duplicates.
  struct Allocation {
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
  };
  struct Session {
    int32_t clientId = 0;
    pid_t owner = 0;
    std::string name;
    bool notifyRuns = true;
    std::shared_ptr<const Model> model;
    uint64_t runs = 0;
  };
  struct ListenerEntry {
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

  static void onListenerDied(void* cookie);
  static void onListenerUnlinked(void* cookie);

  // The session of `handle` with the mutex held, or null.
  Session* findSessionLocked(int64_t handle);
  // Maps the descriptor of `buffer` after checking its shape, seals and declared size, and that
  // it holds `needBytes` bytes from offset 0. `usage` is the kUsage* bit the buffer is used for.
  ndk::ScopedAStatus mapBuffer(const aidl_ai::AiBuffer& buffer, int32_t usage, uint64_t needBytes,
                               bool writable, const std::string& what, Mapping* mapping);
  // The one AiTensorInfo that describes each input (or output) tensor of the handle's model.
  ndk::ScopedAStatus describeTensors(const char* call, int64_t handle, bool inputs,
                                     std::vector<aidl_ai::AiTensorInfo>* result);
  // Drops handles and buffers whose owning process is gone. Mutex held.
  void reapDeadOwnersLocked();
  // Sends `message` to the listener of `clientId`, if any; drops it when it is dead. Takes the
  // mutex itself: call without it.
  void notify(int32_t clientId, const std::string& message);
  void removeListenerLocked(int32_t clientId);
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
  int64_t nextHandle_ = 1;
  int32_t nextBufferId_ = 1;
  uint64_t nextListenerSerial_ = 1;
  uint64_t totalRuns_ = 0;
  std::atomic<uint64_t> failedCalls_{0};
  uint64_t messagesSent_ = 0;
  uint64_t listenersDropped_ = 0;
  ndk::ScopedAIBinder_DeathRecipient deathRecipient_;
};

}  // namespace aiservice_example
