// What the reference service and the client tool agree on beyond the interface itself: the
// meaning of the fields that the interface leaves to the service, the model format and the result
// codes. The interface library carries these values unchanged; only these two programs give them a
// meaning.
//
// Buffers (allocateBuffer, releaseBuffer, and the buffers inside AiModel and AiTensor):
//   AiAllocateInfo.value1   size in bytes, 1 .. kMaxBufferBytes
//   AiAllocateInfo.value2   usage bits (kUsage*); 0 means every use
//   AiBuffer.nativeHandle   fds: exactly one memfd, sealed against shrinking and growing;
//                           ints: {size in bytes}
//   AiBuffer.value1         the buffer's id, unique in the service while it lives
//   AiBuffer.value2         its usage bits
//
// Handles (create): AiContext.list1 holds option keys and AiContext.list2 their values, pairwise:
//   "name"     a label shown in dump and in listener messages (at most kMaxNameBytes bytes)
//   "notify"   "all" (load, run and unload messages; the default) or "lifecycle" (no run messages)
//
// Model (loadModel), format version 1, a dense layer y = act(W x + b):
//   AiModel.value1          N, the length of each input tensor, 1 .. kMaxDimension
//   AiModel.value2          M, the length of each output tensor, 1 .. kMaxDimension
//   AiModel.value3          the format version, kModelFormatVersion
//   AiModel.config.text     options "key=value", separated by ';', ',' or white space:
//                           "activation=relu" (the default) or "activation=none", "name=TEXT"
//   AiModel.buffer          W as M*N float32 in row-major order (W[i][j] at i*N + j), then b as M
//                           float32; all finite; the buffer may be larger than (M*N + M) * 4 bytes
//
// Tensors (getInputTensorsInfo, getOutputTensorsInfo, run):
//   AiTensorInfo.value1     element type, kTensorTypeFloat32
//   AiTensorInfo.value2     the tensor's size in bytes (N * 4 or M * 4)
//   AiTensorInfo.values     the shape, {N} for an input and {M} for an output
//   AiTensor.value1         the byte offset of the tensor's data in its buffer, a multiple of 4
//   run takes a batch: inputs[k] gives outputs[k]; both arrays hold 1 .. kMaxBatch tensors.
//
// Results: the int32 result of loadModel, release, releaseBuffer, run and unloadModel is kResultOk
// whenever the call status is ok. A call that the service refuses fails with EX_SERVICE_SPECIFIC
// carrying one of the kError* codes below and a message that says what was wrong.
#pragma once

#include <cstdint>

namespace aiservice_example {

// The registry name under which the reference service publishes itself, by default.
inline constexpr const char* kServiceInterface = "vendor.velra.hardware.aiservice.IAiService";
inline constexpr const char* kDefaultInstance = "default";

inline constexpr int32_t kResultOk = 0;

// Service-specific error codes. Choose the most specific one: a buffer whose size is wrong for
// what it must hold is kErrorBufferSize even when it could also be called a bad model.
enum ServiceError : int32_t {
  // No handle with this number exists (never created, or already released).
  kErrorUnknownHandle = 1,
  // The client has no buffer with this id, or the descriptor is not that buffer's.
  kErrorUnknownBuffer = 2,
  // A size is out of range, a buffer is smaller than its contents need, or the size that the
  // buffer declares differs from its descriptor's.
  kErrorBufferSize = 3,
  // A buffer's native handle has the wrong shape (not one descriptor, no size), its descriptor is
  // not a memfd sealed against shrinking, it cannot be mapped, or it was allocated for another use.
  kErrorBadBuffer = 4,
  // The model's format version, dimensions, configuration or values are not acceptable.
  kErrorBadModel = 5,
  // The handle has no model loaded.
  kErrorNoModel = 6,
  // The handle already has a model; unload it first.
  kErrorModelLoaded = 7,
  // The tensors of a run do not match the model: count, element type, shape or offset.
  kErrorBadTensors = 8,
  // An argument is malformed: handle options, usage bits, a null listener.
  kErrorBadArgument = 9,
  // A limit of the service is reached: per client process (handles, buffers, buffer and model
  // bytes, listeners) or for the whole service (clients, handles, models, model bytes, buffers,
  // buffer bytes, listeners).
  kErrorLimit = 10,
  // The operating system refused an operation (memfd_create, mmap); the message carries errno.
  kErrorSystem = 11,
  // unregisterListener for a client that has no listener.
  kErrorNoListener = 12,
  // registerListener or unregisterListener for a client id whose listener another (live) process
  // registered: only that process may replace or remove it.
  kErrorNotOwner = 13,
};

// Usage bits of a buffer (AiAllocateInfo.value2, AiBuffer.value2).
inline constexpr int32_t kUsageInput = 1;
inline constexpr int32_t kUsageOutput = 2;
inline constexpr int32_t kUsageModel = 4;
inline constexpr int32_t kUsageAll = kUsageInput | kUsageOutput | kUsageModel;

inline constexpr int32_t kTensorTypeFloat32 = 1;
inline constexpr int32_t kModelFormatVersion = 1;

inline constexpr int32_t kMaxBufferBytes = 64 * 1024 * 1024;
inline constexpr int32_t kMaxDimension = 4096;
inline constexpr int32_t kMaxBatch = 64;
inline constexpr int32_t kMaxNameBytes = 64;

// A short name for a kError* code ("UNKNOWN_HANDLE"), or nullptr for another value.
inline const char* serviceErrorName(int32_t code) {
  switch (code) {
    case kErrorUnknownHandle:
      return "UNKNOWN_HANDLE";
    case kErrorUnknownBuffer:
      return "UNKNOWN_BUFFER";
    case kErrorBufferSize:
      return "BUFFER_SIZE";
    case kErrorBadBuffer:
      return "BAD_BUFFER";
    case kErrorBadModel:
      return "BAD_MODEL";
    case kErrorNoModel:
      return "NO_MODEL";
    case kErrorModelLoaded:
      return "MODEL_LOADED";
    case kErrorBadTensors:
      return "BAD_TENSORS";
    case kErrorBadArgument:
      return "BAD_ARGUMENT";
    case kErrorLimit:
      return "LIMIT";
    case kErrorSystem:
      return "SYSTEM";
    case kErrorNoListener:
      return "NO_LISTENER";
    case kErrorNotOwner:
      return "NOT_OWNER";
    default:
      return nullptr;
  }
}

}  // namespace aiservice_example
