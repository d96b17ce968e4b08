// The parts of aiservice-client that its commands share: messages, finding the service, turning a
// failed call into a message and an exit status, service-allocated buffers mapped into this
// process, and a generated dense model run end to end and checked against the same arithmetic
// done here.
//
// Everything here runs on the main thread of the client. Functions that can fail print their own
// message to stderr and return an exit status (kExitOk when they did not fail).
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aiservice_client {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;

inline constexpr const char* kProgram = "aiservice-client";

// --verbose: every record sent to and received from the service, as text (toString), one
// "debug" log line each on stderr. Off by default.
void setVerbose(bool on);
bool verbose();
// Prints `text` as a debug line when --verbose is on.
void verboseLine(const std::string& text);
// "[AiTensor{...}, AiTensor{...}]".
template <typename Record>
std::string recordsText(const std::vector<Record>& records) {
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) text += (i == 0 ? "" : ", ") + records[i].toString();
  return text + "]";
}

// Exit statuses of the client.
enum ExitStatus : int {
  kExitOk = 0,
  // The service refused a call, or its results differ from the local computation.
  kExitFailed = 1,
  // The command line is wrong.
  kExitUsage = 2,
  // The service is not in the registry.
  kExitNotFound = 3,
  // The service died, or the transport failed, during a call.
  kExitServiceDied = 4,
  // The registry directory cannot be used (not a directory, another user's, open to others).
  kExitRegistry = 5,
  // The deadline of --timeout passed before the command finished.
  kExitTimeout = 124,
  // Interrupted (SIGINT; SIGTERM gives 143).
  kExitInterrupted = 130,
};

// A message on stderr in the log-line shape (time, level, program, text). error() also keeps the
// text as the command's first error, for --json output.
void error(const std::string& text);
void warn(const std::string& text);
void info(const std::string& text);
// Set while a progress line is drawn on the terminal: the next message clears it first (and the
// progress is drawn again after).
void setProgressShown(bool shown);
bool progressShown();
// The first error() of this process, or "".
std::string firstError();
// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...);

// Where the service is looked for, and for how long.
struct Target {
  std::string instance = "default";
  double waitSeconds = 2.0;
  // The default is this process's id, so that two clients started without --client-id never
  // share a listener, handles or limits.
  int32_t clientId = 1;

  std::string name() const;
};

// Checks an instance name as the registry will (the full name, interface/instance). "" when it is
// acceptable, else the reason.
std::string checkInstance(const std::string& instance);

// The registry directory that the platform searches (BINDER_HOST_DIR or its default), for
// messages.
std::string registryDirectory();

// A connected service.
struct Connection {
  ndk::SpAIBinder binder;
  std::shared_ptr<aidl_ai::IAiService> service;
};

// Looks the service up with AServiceManager_checkService, retrying every 50 ms for up to
// target.waitSeconds. The registry directory is examined first (and before each retry): one that
// cannot be used is reported once, with what to do, as kExitRegistry. kExitNotFound (naming the
// registry directory) when the service does not appear; kExitServiceDied when it refuses or
// closes the connection before answering (its descriptor limit, its sessions per process);
// kExitFailed when the name is served by something that is not an IAiService.
int connect(const Target& target, Connection* connection);

// Whether the service's socket is still in the registry: a service that stopped in order
// withdrew it, one that died left it behind. False also when it cannot be known.
bool socketStillRegistered(const Target& target);

// Prints why `call` failed and gives the exit status: kExitServiceDied for a dead service or a
// transport failure, kExitFailed for a call that the service refused.
int reportFailure(const std::string& call, const ndk::ScopedAStatus& status);

// A buffer that the service allocated, mapped read-write into this process. Releases itself at the
// service when destroyed, unless the service is gone. Move-only.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;

  // Allocates `bytes` with `usage` and maps it. The returned buffer is checked before it is
  // mapped: one descriptor, its size declared, the memfd that large and sealed against shrinking.
  int allocate(const Connection& connection, int32_t clientId, int32_t bytes, int32_t usage,
               const std::string& what);
  // Releases it at the service now (the local mapping stays until destruction). A failure is
  // printed unless `quiet`.
  int release(bool quiet = false);

  float* floats() const { return static_cast<float*>(address_); }
  int32_t bytes() const { return bytes_; }
  // A copy of the buffer record with its own duplicate of the descriptor, for a request.
  int duplicate(aidl_ai::AiBuffer* copy) const;

 private:
  void reset();

  std::shared_ptr<aidl_ai::IAiService> service_;
  ndk::SpAIBinder binder_;
  int32_t clientId_ = 0;
  std::string what_;
  aidl_ai::AiBuffer buffer_;
  void* address_ = nullptr;
  int32_t bytes_ = 0;
};

// The shape of a generated model and its batch.
struct DenseShape {
  int32_t inputs = 16;
  int32_t outputs = 8;
  int32_t batch = 2;
  bool relu = true;
  uint64_t seed = 1;
};

// "" when the model and each batch fit in one buffer of the service, else the reason.
std::string checkDenseShape(const DenseShape& shape);

// What verify found.
struct Verification {
  size_t values = 0;
  size_t mismatches = 0;
  double maxError = 0.0;
  // The first outputs of each tensor (at most 8 values each), as the service wrote them.
  std::vector<std::vector<float>> preview;
  // The first 10 mismatches: tensor, index, the service's value, the expected one.
  struct Mismatch {
    size_t tensor;
    size_t index;
    double got;
    double expected;
  };
  std::vector<Mismatch> firstMismatches;
};

// One handle with a generated model loaded, its input and output buffers, and the tensors of a
// batched run. Releases what it holds at the service when destroyed, unless the service is gone.
class DenseSession {
 public:
  DenseSession(const Connection& connection, int32_t clientId, const DenseShape& shape);
  ~DenseSession();
  DenseSession(const DenseSession&) = delete;
  DenseSession& operator=(const DenseSession&) = delete;

  // Creates the handle, writes and loads the model, checks the tensor descriptions the service
  // gives and writes the inputs.
  int prepare(const std::string& sessionName);
  // Fills every output with NaN, so that a value the service does not write cannot pass.
  void poisonOutputs();
  // One run call; `call` names it in a failure message.
  int run(const std::string& call);
  // Compares every output value with the local computation (double accumulation) within
  // tolerance + tolerance * |expected|. kExitFailed (with an error message) on any difference.
  int verify(double tolerance, Verification* verification);
  // Unloads the model and releases the buffers and the handle, checking each result.
  int finish();

  int64_t handle() const { return handle_; }

 private:
  int fillTensors(std::vector<aidl_ai::AiTensor>* tensors, const MappedBuffer& buffer,
                  const aidl_ai::AiTensorInfo& info, int32_t length);

  Connection connection_;
  int32_t clientId_;
  DenseShape shape_;
  int64_t handle_ = 0;
  bool haveHandle_ = false;
  bool modelLoaded_ = false;
  MappedBuffer modelBuffer_;
  MappedBuffer inputBuffer_;
  MappedBuffer outputBuffer_;
  std::vector<float> weights_;
  std::vector<float> bias_;
  std::vector<float> inputValues_;
  std::vector<aidl_ai::AiTensor> inputs_;
  std::vector<aidl_ai::AiTensor> outputs_;
};

}  // namespace aiservice_client
