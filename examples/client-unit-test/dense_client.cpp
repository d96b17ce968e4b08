/*
 * Runs one input vector through a dense layer on a remote service and cleans up by scope. Three
 * shared-memory buffers are allocated and mapped, the model and input are written straight into
 * them, and a handle then ties loadModel and run together. The service receives duplicated
 * descriptors, so the mapped originals stay owned here until the function returns. A failing step
 * fills the error text and returns at once, leaving the release calls to destructors.
 */
#include "dense_client.h"

#include <sys/mman.h>

#include <cstring>
#include <tuple>

namespace dense_client {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;

namespace {

// The reference service's meanings of the interface's fields.
constexpr int32_t kUsageInput = 1;
constexpr int32_t kUsageOutput = 2;
constexpr int32_t kUsageModel = 4;
constexpr int32_t kFloat32 = 1;
constexpr int32_t kFormatVersion = 1;

// Puts the call's name before the status, as in "loadModel: ...", so the caller can tell which
// step failed.
std::string failure(const char* call, const ndk::ScopedAStatus& status) {
  return std::string(call) + ": " + status.getDescription();
}

// A buffer from the service, mapped here, released when it goes.
class Buffer {
 public:
  // Allocates nothing yet, so a Buffer that never reaches allocate() makes no call when destroyed.
  // The service is held by reference and must outlive the Buffer.
  Buffer(ai::IAiService& service, int32_t clientId) : service_(service), clientId_(clientId) {}
  ~Buffer() {
    // The mapping and the service's allocation are tracked apart: after a failed mmap, bytes_ is
    // null but allocated_ is true, so only releaseBuffer runs.
    if (bytes_ != nullptr) munmap(bytes_, size_);
    if (allocated_) {
      int32_t ignored = 0;
      (void)service_.releaseBuffer(clientId_, buffer_, &ignored);
    }
  }
  // A copy would unmap the same address and release the same buffer a second time.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Empty when the buffer is allocated and mapped, else what went wrong.
  std::string allocate(size_t size, int32_t usage) {
    ai::AiAllocateInfo info;
    info.value1 = static_cast<int32_t>(size);
    info.value2 = usage;
    ndk::ScopedAStatus status = service_.allocateBuffer(clientId_, info, &buffer_);
    if (!status.isOk()) return failure("allocateBuffer", status);
    // Set before the descriptor check and the mmap, so a buffer that fails either one is still
    // given back by the destructor.
    allocated_ = true;
    if (buffer_.nativeHandle.fds.size() != 1) return "allocateBuffer: not one descriptor";
    // MAP_SHARED makes writes here visible to the service through its own descriptor, and its
    // output visible here. A private mapping would keep the two apart.
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                         buffer_.nativeHandle.fds[0].get(), 0);
    if (address == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    bytes_ = address;
    size_ = size;
    return std::string();
  }
  float* floats() const { return static_cast<float*>(bytes_); }
  // A copy to put in a record: the descriptor duplicated, the rest as it came.
  ai::AiBuffer copy() const {
    ai::AiBuffer copy;
    // ScopedFileDescriptor cannot be copied, so a record needs its own duplicate. It closes with
    // the record, while buffer_ keeps the original for releaseBuffer.
    copy.nativeHandle.fds.push_back(buffer_.nativeHandle.fds[0].dup());
    copy.nativeHandle.ints = buffer_.nativeHandle.ints;
    copy.value1 = buffer_.value1;
    copy.value2 = buffer_.value2;
    return copy;
  }

 private:
  ai::IAiService& service_;
  const int32_t clientId_;
  ai::AiBuffer buffer_;
  bool allocated_ = false;
  void* bytes_ = nullptr;
  size_t size_ = 0;
};

// Describes a one-dimensional float tensor that fills the buffer: a count of 2 gives value2 = 8
// bytes and values = {2}.
ai::AiTensor tensorOf(const Buffer& buffer, int32_t count) {
  ai::AiTensor tensor;
  tensor.tensorInfo.value1 = kFloat32;
  tensor.tensorInfo.value2 = count * static_cast<int32_t>(sizeof(float));
  tensor.tensorInfo.values = {count};
  tensor.buffer = buffer.copy();
  return tensor;
}

}  // namespace

Outcome runDenseLayer(ai::IAiService& service, int32_t clientId, const DenseLayer& layer,
                      const std::vector<float>& input) {
  Outcome outcome;
  const size_t n = static_cast<size_t>(layer.inputs), m = static_cast<size_t>(layer.outputs);
  // The sign tests come first, so a negative size, turned into a huge size_t above, never reaches
  // the products. With 2 inputs and 2 outputs the layer needs 4 weights, 2 biases and 2 input
  // values.
  if (layer.inputs <= 0 || layer.outputs <= 0 || layer.weights.size() != m * n ||
      layer.bias.size() != m || input.size() != n) {
    outcome.error = "the layer's or the input's sizes do not agree";
    return outcome;
  }
  // Declared first, destroyed last: the handle is released before its buffers.
  Buffer model(service, clientId), in(service, clientId), out(service, clientId);
  // The tuples hold pointers, so the loop fills the three Buffers themselves. At the first failure
  // it returns, and the ones already allocated are released.
  for (auto [buffer, floats, usage] :
       {std::tuple{&model, m * n + m, kUsageModel}, std::tuple{&in, n, kUsageInput},
        std::tuple{&out, m, kUsageOutput}}) {
    outcome.error = buffer->allocate(floats * sizeof(float), usage);
    if (!outcome.error.empty()) return outcome;
  }
  std::memcpy(model.floats(), layer.weights.data(), m * n * sizeof(float));
  // The bias follows the weights directly: for a 2 x 2 layer the weights take floats 0 to 3 and
  // the bias floats 4 and 5.
  std::memcpy(model.floats() + m * n, layer.bias.data(), m * sizeof(float));
  std::memcpy(in.floats(), input.data(), n * sizeof(float));

  int64_t handle = 0;
  ndk::ScopedAStatus status = service.create(clientId, ai::AiContext(), &handle);
  if (!status.isOk()) {
    outcome.error = failure("create", status);
    return outcome;
  }
  // Built only after create succeeded, so a refused create leads to no release call. From here on,
  // each return releases the handle.
  struct ReleaseHandle {
    ai::IAiService& service;
    int64_t handle;
    ~ReleaseHandle() {
      int32_t ignored = 0;
      (void)service.release(handle, &ignored);
    }
  } releaseHandle{service, handle};

  ai::AiModel description;
  description.value1 = layer.inputs;
  description.value2 = layer.outputs;
  description.value3 = kFormatVersion;
  description.config.text = layer.relu ? "activation=relu" : "activation=none";
  description.buffer = model.copy();
  int32_t result = 0;
  status = service.loadModel(handle, description, &result);
  if (!status.isOk()) {
    outcome.error = failure("loadModel", status);
    return outcome;
  }
  std::vector<ai::AiTensor> inputs, outputs;
  inputs.push_back(tensorOf(in, layer.inputs));
  outputs.push_back(tensorOf(out, layer.outputs));
  status = service.run(handle, inputs, outputs, &result);
  if (!status.isOk()) {
    outcome.error = failure("run", status);
    return outcome;
  }
  // Copied out while the output buffer is still mapped; the mapping ends when the function
  // returns.
  outcome.output.assign(out.floats(), out.floats() + m);
  outcome.ok = true;
  return outcome;
}

}  // namespace dense_client
