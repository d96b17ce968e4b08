// Cross-process round trips: getVersion, and run with two input and two output tensors each
// carrying one descriptor, against the raw socket ping-pong of the same bytes and descriptors
// (the floor) and against gRPC's synchronous unary call over a Unix socket.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench_service.h"
#include "compare_support.h"
#include "cpu_meter.h"
#include "environment.h"
#include "groups.h"
#include "wire_size.h"
#if BINDER_HOST_COMPARE_GRPC
#include "grpc_reference.h"
#endif

namespace compare {

namespace {

// The four tensors of a run, each buffer a 4 KiB memfd of its own.
struct RunTensors {
  RunTensors() {
    TensorContent content;
    for (int i = 0; i < 4; ++i) {
      // Indices 0 and 1 become inputs, 2 and 3 outputs. The local descriptor is closed in each
      // round, so later users must take theirs from the tensor, as floorRun does.
      int fd = makeMemfd(4096);
      (i < 2 ? inputs : outputs).push_back(makeTensor(content, {fd}));
      close(fd);
    }
  }
  std::vector<aidl_ai::AiTensor> inputs;
  std::vector<aidl_ai::AiTensor> outputs;
};

// The figures describe a single call and are set as plain counters, so the report does not divide
// them by time or iterations.
void setWireCounters(benchmark::State& state, const WireBytes& bytes) {
  state.counters["request_bytes"] = bytes.request;
  state.counters["reply_bytes"] = bytes.reply;
  state.counters["fds"] = bytes.fds;
}

void oursGetVersion(benchmark::State& state) {
  auto service = remoteService();
  std::string version;
  // Created right before the loop and reported right after it, so that neither the setup nor the
  // wire size work below falls between the two.
  CpuMeter cpu(peerPid("compare_service_peer"));
  for (auto _ : state) {
    if (!service->getVersion(&version).isOk()) {
      state.SkipWithError("getVersion failed");
      break;
    }
  }
  cpu.report(state);
  // Checks only the text left by the last call, which keeps the comparison out of the timed loop.
  if (version != kVersionText) state.SkipWithError("wrong version text");
  setWireCounters(state, getVersionWireBytes(*service));
}

void floorGetVersion(benchmark::State& state, FloorWait serverWait) {
  // The sizes come from the real getVersion call and must be known before the floor client is
  // built, since it exchanges exactly that many bytes each way.
  WireBytes bytes = getVersionWireBytes(*remoteService());
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply, {}, serverWait);
  CpuMeter cpu(peerPid("compare_floor_peer"));
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  cpu.report(state);
  setWireCounters(state, bytes);
}

void oursRun(benchmark::State& state) {
  auto service = remoteService();
  RunTensors tensors;
  // Starts at a value other than the expected 0, so a result that was never written fails the
  // check after the loop.
  int32_t result = -1;
  CpuMeter cpu(peerPid("compare_service_peer"));
  for (auto _ : state) {
    if (!service->run(42, tensors.inputs, tensors.outputs, &result).isOk()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  cpu.report(state);
  if (result != 0) state.SkipWithError("wrong run result");
  setWireCounters(state, runWireBytes(*service, tensors.inputs, tensors.outputs));
}

// withFds: the floor passes the same four descriptors; without, only the bytes.
void floorRun(benchmark::State& state, bool withFds) {
  RunTensors tensors;
  WireBytes bytes = runWireBytes(*remoteService(), tensors.inputs, tensors.outputs);
  std::vector<int> fds;
  if (withFds) {
    for (const auto* list : {&tensors.inputs, &tensors.outputs}) {
      // Relies on each tensor holding one descriptor, as RunTensors gives it. get() leaves
      // ownership with the tensors, so they have to outlive the floor client; being declared
      // first, they are destroyed after it.
      for (const auto& tensor : *list) fds.push_back(tensor.buffer.nativeHandle.fds[0].get());
    }
  } else {
    // The sizes were worked out for a call with descriptors, so the count is cleared to keep the
    // reported "fds" true to what this variant sends.
    bytes.fds = 0;
  }
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply, fds);
  CpuMeter cpu(peerPid("compare_floor_peer"));
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  cpu.report(state);
  setWireCounters(state, bytes);
}

#if BINDER_HOST_COMPARE_GRPC
void grpcGetVersion(benchmark::State& state) {
  GrpcChannel channel(grpcSocketPath());
  GrpcClient client(channel);
  CpuMeter cpu(peerPid("compare_grpc_peer"));
  for (auto _ : state) {
    if (!client.getVersion()) {
      state.SkipWithError("gRPC GetVersion failed");
      break;
    }
  }
  cpu.report(state);
}

void grpcRun(benchmark::State& state) {
  GrpcChannel channel(grpcSocketPath());
  GrpcClient client(channel);
  // The request is prepared once, outside the timing, with the two inputs and two outputs of
  // RunTensors; the loop then sends it repeatedly.
  client.prepareRun(2, 2, 1);
  CpuMeter cpu(peerPid("compare_grpc_peer"));
  for (auto _ : state) {
    if (!client.run()) {
      state.SkipWithError("gRPC Run failed");
      break;
    }
  }
  cpu.report(state);
}
#endif

}  // namespace

void registerRoundTripBenchmarks() {
  // Wall time is used throughout because most of a round trip is spent waiting for another
  // process, which the CPU time of this thread would not show.
  benchmark::RegisterBenchmark("roundtrip/getVersion/ours", oursGetVersion)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/getVersion/floor", floorGetVersion, kFloorBlocking)
      ->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/getVersion/floor_epoll", floorGetVersion, kFloorEpoll)
      ->UseRealTime();
#if BINDER_HOST_COMPARE_GRPC
  benchmark::RegisterBenchmark("roundtrip/getVersion/grpc", grpcGetVersion)->UseRealTime();
#endif
  benchmark::RegisterBenchmark("roundtrip/run/ours", oursRun)->UseRealTime();
  // The two floor variants send the same bytes, so the difference between them is the cost of
  // passing four descriptors.
  benchmark::RegisterBenchmark("roundtrip/run/floor", floorRun, true)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/run/floor_bytes_only", floorRun, false)->UseRealTime();
#if BINDER_HOST_COMPARE_GRPC
  benchmark::RegisterBenchmark("roundtrip/run/grpc", grpcRun)->UseRealTime();
#endif
}

}  // namespace compare
