/*
 * Measures frame sizes by building real parcels and asking each for its data size, so the figures
 * follow the parcel encoding instead of hand-kept sums. The two public size functions pass a
 * lambda that writes only the arguments or the result; the request and reply helpers add what
 * precedes it, read the size and delete the parcel. Nothing is sent: the service is used only to
 * prepare request parcels.
 */
#include "wire_size.h"

#include <android/binder_parcel_utils.h>

#include "compare_support.h"

namespace compare {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;

binder_status_t writeTensorArray(AParcel* parcel, const std::vector<ai::AiTensor>& tensors) {
  return AParcel_writeParcelableArray(parcel, &tensors, static_cast<int32_t>(tensors.size()),
                                      ndk::AParcel_writeStdVectorParcelableElement<ai::AiTensor>);
}

// The allocator callback sizes the vector from the length in the parcel before the element
// callback fills it by index.
binder_status_t readTensorArray(const AParcel* parcel, std::vector<ai::AiTensor>* tensors) {
  return AParcel_readParcelableArray(parcel, tensors,
                                     ndk::AParcel_stdVectorExternalAllocator<ai::AiTensor>,
                                     ndk::AParcel_readStdVectorParcelableElement<ai::AiTensor>);
}

namespace {

// The request parcel's size with the interface header that the platform writes for `service`,
// plus what `writeArguments` adds.
template <typename Write>
uint32_t requestParcelBytes(ai::IAiService& service, Write writeArguments) {
  ndk::SpAIBinder binder = service.asBinder();
  AParcel* parcel = nullptr;
  // No transact call follows to take ownership of this parcel, so it has to be deleted here once
  // its size is read.
  if (AIBinder_prepareTransaction(binder.get(), &parcel) != STATUS_OK) {
    die("prepareTransaction failed", false);
  }
  if (writeArguments(parcel) != STATUS_OK) die("writing the request failed", false);
  int32_t size = AParcel_getDataSize(parcel);
  AParcel_delete(parcel);
  return static_cast<uint32_t>(size);
}

template <typename Write>
uint32_t replyParcelBytes(Write writeResult) {
  AParcel* parcel = AParcel_create();
  ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
  if (AParcel_writeStatusHeader(parcel, ok.get()) != STATUS_OK ||
      writeResult(parcel) != STATUS_OK) {
    die("writing the reply failed", false);
  }
  int32_t size = AParcel_getDataSize(parcel);
  AParcel_delete(parcel);
  return static_cast<uint32_t>(size);
}

// Tensors without descriptors add nothing; the ints of a native handle are already part of the
// parcel's data.
uint32_t descriptorCount(const std::vector<ai::AiTensor>& tensors) {
  uint32_t count = 0;
  for (const ai::AiTensor& tensor : tensors) {
    count += static_cast<uint32_t>(tensor.buffer.nativeHandle.fds.size());
  }
  return count;
}

}  // namespace

WireBytes getVersionWireBytes(ai::IAiService& service) {
  WireBytes bytes;
  // getVersion takes no arguments, so the lambda writes nothing and fds stays 0.
  bytes.request =
      kFrameHeaderBytes + requestParcelBytes(service, [](AParcel*) { return STATUS_OK; });
  bytes.reply = kFrameHeaderBytes + replyParcelBytes([](AParcel* parcel) {
                  return AParcel_writeString(
                      parcel, kVersionText, static_cast<int32_t>(std::string(kVersionText).size()));
                });
  return bytes;
}

WireBytes runWireBytes(ai::IAiService& service, const std::vector<ai::AiTensor>& inputs,
                       const std::vector<ai::AiTensor>& outputs) {
  WireBytes bytes;
  bytes.fds = descriptorCount(inputs) + descriptorCount(outputs);
  // With two inputs and one output of one descriptor each, fds is 3 and the frame adds 64 + 16 * 3
  // = 112 bytes to the parcel's data.
  bytes.request = kFrameHeaderBytes + kFrameObjectBytes * bytes.fds +
                  requestParcelBytes(service, [&](AParcel* parcel) {
                    // Stands for the handle; an int64 has a fixed width, so its value doesn't
                    // change the size.
                    binder_status_t status = AParcel_writeInt64(parcel, 42);
                    if (status == STATUS_OK) status = writeTensorArray(parcel, inputs);
                    if (status == STATUS_OK) status = writeTensorArray(parcel, outputs);
                    return status;
                  });
  bytes.reply = kFrameHeaderBytes +
                replyParcelBytes([](AParcel* parcel) { return AParcel_writeInt32(parcel, 0); });
  return bytes;
}

}  // namespace compare
