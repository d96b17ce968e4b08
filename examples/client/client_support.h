// The parts of aiservice-client that its commands share: command-line options, finding the
// service, turning a failed call into a message and an exit status, service-allocated buffers
// mapped into this process, and a generated dense model run end to end and checked against the
// same arithmetic done here.
//
// Everything here runs on the main thread of the client. Functions that can fail print their own
// message to stderr and return an exit status (kExitOk when they did not fail).
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_auto_utils.h>

#include <cstdint>
#include <map>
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
};

// The options of one command: "--name value" or "--name=value", plain flags, and positional
// arguments when the command accepts them. Parsing reports the first problem.
class Options {
 public:
  // `withValue` and `flags` are the option names the command accepts ("--seed").
  Options(std::vector<std::string> withValue, std::vector<std::string> flags, bool allowPositional);
  // Parses argv[first..argc). False with `error` set when an option is unknown or lacks a value.
  bool parse(int argc, char** argv, int first, std::string* error);

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  bool flag(const std::string& name) const;
  // The option's value parsed as a whole number in [low, high], or `fallback` when it was not
  // given. False with `error` set when the text is not such a number.
  bool integer(const std::string& name, int64_t low, int64_t high, int64_t fallback, int64_t* value,
               std::string* error) const;
  bool real(const std::string& name, double low, double high, double fallback, double* value,
            std::string* error) const;
  std::string text(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::vector<std::string> withValue_;
  std::vector<std::string> flags_;
  bool allowPositional_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Where the service is looked for, and for how long.
struct Target {
  std::string instance = "default";
  double waitSeconds = 2.0;
  int32_t clientId = 1;

  std::string name() const;
};

// The registry directory that the platform searches (BINDER_HOST_DIR or its default), for
// messages.
std::string registryDirectory();

// A connected service.
struct Connection {
  ndk::SpAIBinder binder;
  std::shared_ptr<aidl_ai::IAiService> service;
};

// Looks the service up with AServiceManager_checkService, retrying every 50 ms for up to
// target.waitSeconds. kExitNotFound (naming the registry directory) when it does not appear;
// kExitFailed when the name is served by something that is not an IAiService.
int connect(const Target& target, Connection* connection);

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

// Reads --inputs, --outputs, --batch, --activation and --seed into `shape`, keeping its values as
// defaults.
bool readDenseShape(const Options& options, DenseShape* shape, std::string* error);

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
  // tolerance + tolerance * |expected|. Prints the outputs and the verdict; kExitFailed on any
  // difference.
  int verify(double tolerance, bool printOutputs);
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
