// A small client function of the kind an application has: runs one input vector through a dense
// layer, y = act(W x + b), on any IAiService that speaks the reference service's model format
// (examples/reference-service/README.md), and gives back everything it asked the service for on
// every path, also when a call fails.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dense_client {

struct DenseLayer {
  int32_t inputs = 0;          // N
  int32_t outputs = 0;         // M
  std::vector<float> weights;  // M x N, row-major
  std::vector<float> bias;     // M
  bool relu = true;
};

struct Outcome {
  bool ok = false;
  std::string error;  // when not ok: the call that failed and the service's answer
  std::vector<float> output;
};

// Three buffers (model, input, output), a handle, loadModel, run; then the handle and the buffers
// are released, whatever happened before.
Outcome runDenseLayer(::aidl::vendor::velra::hardware::aiservice::IAiService& service,
                      int32_t clientId, const DenseLayer& layer, const std::vector<float>& input);

}  // namespace dense_client
