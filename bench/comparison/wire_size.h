// How many bytes our transport puts on the socket for one call, so that the floor
// (compare_support.h) ping-pongs the same number of bytes and descriptors.
//
// A frame is the transport's 64-byte header, the parcel's bytes and a 16-byte object-table entry
// per descriptor or binder (platform/binder_ndk/src/frame.h). The parcels are built here the way
// the proxy and the dispatcher build them: the request through AIBinder_prepareTransaction (which
// writes the interface header) and the arguments, the reply as an ok status header and the
// result.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <string>
#include <vector>

namespace compare {

constexpr uint32_t kFrameHeaderBytes = 64;
constexpr uint32_t kFrameObjectBytes = 16;

struct WireBytes {
  uint32_t request = 0;  // the request frame
  uint32_t reply = 0;    // the reply frame
  uint32_t fds = 0;      // descriptors that travel with the request
};

// AParcel_writeParcelableArray of `tensors`, as the proxy writes an AiTensor array.
binder_status_t writeTensorArray(
    AParcel* parcel,
    const std::vector<::aidl::vendor::velra::hardware::aiservice::AiTensor>& tensors);
// AParcel_readParcelableArray into `tensors`, as the dispatcher reads one.
binder_status_t readTensorArray(
    const AParcel* parcel,
    std::vector<::aidl::vendor::velra::hardware::aiservice::AiTensor>* tensors);

// The frames of getVersion answered with kVersionText, on `service` (a proxy). Dies on failure.
WireBytes getVersionWireBytes(::aidl::vendor::velra::hardware::aiservice::IAiService& service);
// The frames of run(handle, inputs, outputs) answered with an int32, on `service`.
WireBytes runWireBytes(
    ::aidl::vendor::velra::hardware::aiservice::IAiService& service,
    const std::vector<::aidl::vendor::velra::hardware::aiservice::AiTensor>& inputs,
    const std::vector<::aidl::vendor::velra::hardware::aiservice::AiTensor>& outputs);

}  // namespace compare
