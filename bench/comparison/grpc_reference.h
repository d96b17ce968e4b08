// A synchronous gRPC client of the reference service (grpc_peer.cpp), for the round-trip, scaling
// and bulk comparisons. The requests are built once by the prepare functions and sent as they are
// by each call, as the interface's proxy sends records that its caller built once.
//
// The gRPC types stay inside grpc_reference.cpp. A client is used by one thread at a time;
// clients made with the same channel share one connection, as threads of one process would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compare_support.h"

namespace compare {

class GrpcChannel {
 public:
  // A channel to "unix:" + socketPath with the message size limits lifted; waits up to five
  // seconds for the connection and dies when it does not come.
  explicit GrpcChannel(const std::string& socketPath);
  ~GrpcChannel();
  GrpcChannel(const GrpcChannel&) = delete;
  GrpcChannel& operator=(const GrpcChannel&) = delete;

 private:
  friend class GrpcClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class GrpcClient {
 public:
  explicit GrpcClient(const GrpcChannel& channel);
  ~GrpcClient();
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // GetVersion; false when the call fails or the text is not the service's.
  bool getVersion();

  // Builds the Run request: `inputs` and `outputs` tensors, each buffer carrying `fdsPerTensor`
  // numbers where the interface would carry descriptors.
  void prepareRun(size_t inputs, size_t outputs, size_t fdsPerTensor);
  bool run();

  // Builds the RunBulk request: one input tensor whose `bytes` bytes travel in the request, one
  // output tensor whose `bytes` bytes come back in the reply.
  void prepareBulk(size_t bytes);
  bool runBulk();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace compare
