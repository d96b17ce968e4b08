// Scaling: getVersion throughput with 1, 2, 4 and 8 client threads of one process and with 1,
// 2, 4 and 8 client processes against one service; the cost of run against the length of its
// tensor array (1 to 4,096) and against the number of descriptors it carries (0 to 256).
//
// Threads of one process share one proxy (one session), as they would in a real client; the floor
// gives each thread a connection of its own, since a raw ping-pong cannot share one, and the gRPC
// threads share one channel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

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

constexpr int kClientCounts[] = {1, 2, 4, 8};
// Each length is four times the one before, which lets the fixed cost of a call be told apart from
// the cost per tensor.
constexpr size_t kArrayLengths[] = {1, 4, 16, 64, 256, 1024, 4096};
// The entry 0 is the baseline: the same call with one tensor and no descriptor.
constexpr size_t kDescriptorCounts[] = {0, 1, 4, 16, 64, 256};
// Calls per client process per iteration of a process-scaling benchmark.
constexpr int kCallsPerProcess = 1000;

// Runs once in each benchmark thread. The version string is local because every call writes to it,
// and threads sharing one would race.
void threadsOurs(benchmark::State& state) {
  auto service = remoteService();
  std::string version;
  for (auto _ : state) {
    if (!service->getVersion(&version).isOk()) {
      state.SkipWithError("getVersion failed");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up: 4 threads of 1,000
  // iterations give 4,000 items, so the rate is that of the whole process.
  state.SetItemsProcessed(state.iterations());
}

void threadsFloor(benchmark::State& state) {
  WireBytes bytes = getVersionWireBytes(*remoteService());
  // Built before the loop, whose start is a barrier for all threads, so the setup is not timed.
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply);
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

#if BINDER_HOST_COMPARE_GRPC
void threadsGrpc(benchmark::State& state) {
  // These statics are shared by all threads and by later runs with other thread counts. One thread
  // creates the channel while the others wait in call_once; it is never deleted, so it stays valid
  // for every client until the process ends.
  static std::once_flag once;
  static GrpcChannel* channel = nullptr;
  std::call_once(once, [] { channel = new GrpcChannel(grpcSocketPath()); });
  GrpcClient client(*channel);
  for (auto _ : state) {
    if (!client.getVersion()) {
      state.SkipWithError("gRPC GetVersion failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// N client processes (load_client.cpp) started before the measurement; each iteration lets all
// of them make kCallsPerProcess calls at once and times the whole from this process. The serving
// process's CPU (all its threads) over the timed parts, per call: "service_cpu_us_per_call".
void processes(benchmark::State& state, int count, std::vector<std::string> args,
               const char* server) {
  std::vector<Child> clients;
  for (int i = 0; i < count; ++i) clients.emplace_back(programPath("compare_load_client"), args);
  // Waiting for every client here keeps process start and connection setup out of the first
  // iteration.
  for (Child& client : clients) {
    if (client.readLine() != "ready") die("load client not ready", false);
  }
  std::string go = "go " + std::to_string(kCallsPerProcess);
  const pid_t serverPid = peerPid(server);
  int64_t serverCpu = 0;
  for (auto _ : state) {
    // The CPU readings lie outside the two clock readings, so the time they take does not count as
    // call time.
    const int64_t cpuBefore = processCpuMicros(serverPid);
    auto start = std::chrono::steady_clock::now();
    // All clients are told to start before any answer is awaited; writing and reading in one loop
    // would run them one after another. The time therefore ends with the slowest client.
    for (Child& client : clients) client.writeLine(go);
    for (Child& client : clients) client.readLine();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    serverCpu += processCpuMicros(serverPid) - cpuBefore;
    state.SetIterationTime(elapsed.count());
  }
  // For example, 10 iterations with 4 clients make 10 * 4 * 1,000 = 40,000 calls; 300,000 us of
  // server CPU would then be 7.5 us per call.
  const int64_t calls = state.iterations() * count * kCallsPerProcess;
  state.SetItemsProcessed(calls);
  // Without a server pid or a finished iteration the counter is left out, which also avoids
  // dividing by zero.
  if (serverPid > 0 && calls > 0) {
    state.counters["service_cpu_us_per_call"] =
        static_cast<double>(serverCpu) / static_cast<double>(calls);
  }
  state.counters["calls_per_iteration"] = count * kCallsPerProcess;
}

void processesOurs(benchmark::State& state, int count) {
  // Called for its effect alone: the service has to be up before the load clients start and its
  // pid is looked up.
  remoteService();
  processes(state, count, {"ours"}, "compare_service_peer");
}

void processesFloor(benchmark::State& state, int count) {
  // The sizes are worked out once here and handed to each client as decimal text, since the
  // clients are separate programs.
  WireBytes bytes = getVersionWireBytes(*remoteService());
  processes(
      state, count,
      {"floor", floorSocketPath(), std::to_string(bytes.request), std::to_string(bytes.reply)},
      "compare_floor_peer");
}

#if BINDER_HOST_COMPARE_GRPC
void processesGrpc(benchmark::State& state, int count) {
  processes(state, count, {"grpc", grpcSocketPath()}, "compare_grpc_peer");
}
#endif

// run with `length` input tensors and no outputs, no descriptors.
void lengthOurs(benchmark::State& state, size_t length) {
  auto service = remoteService();
  std::vector<aidl_ai::AiTensor> inputs = makeTensors(length, TensorContent{});
  std::vector<aidl_ai::AiTensor> outputs;
  int32_t result = -1;
  for (auto _ : state) {
    if (!service->run(42, inputs, outputs, &result).isOk()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  if (result != 0) state.SkipWithError("wrong run result");
  WireBytes bytes = runWireBytes(*service, inputs, outputs);
  state.counters["request_bytes"] = bytes.request;
  // Items are tensors, not calls: 100 iterations at length 256 count as 25,600, so the rates of
  // different lengths compare the cost per tensor.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * length));
}

void lengthFloor(benchmark::State& state, size_t length) {
  std::vector<aidl_ai::AiTensor> inputs = makeTensors(length, TensorContent{});
  // Takes the size from a real run with the same inputs, so the floor moves the same number of
  // bytes as lengthOurs.
  WireBytes bytes = runWireBytes(*remoteService(), inputs, {});
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply);
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  state.counters["request_bytes"] = bytes.request;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * length));
}

// run with one input tensor whose buffer carries `count` descriptors.
void descriptorsOurs(benchmark::State& state, size_t count) {
  auto service = remoteService();
  int memfd = makeMemfd(4096);
  std::vector<aidl_ai::AiTensor> inputs;
  // The list repeats one memfd `count` times, so the number of descriptors grows while the file
  // behind them stays the same. A count of 0 gives an empty list.
  inputs.push_back(makeTensor(TensorContent{}, std::vector<int>(count, memfd)));
  close(memfd);
  std::vector<aidl_ai::AiTensor> outputs;
  int32_t result = -1;
  for (auto _ : state) {
    if (!service->run(42, inputs, outputs, &result).isOk()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  if (result != 0) state.SkipWithError("wrong run result");
  state.counters["request_bytes"] = runWireBytes(*service, inputs, outputs).request;
}

void descriptorsFloor(benchmark::State& state, size_t count) {
  int memfd = makeMemfd(4096);
  std::vector<aidl_ai::AiTensor> inputs;
  inputs.push_back(makeTensor(TensorContent{}, std::vector<int>(count, memfd)));
  close(memfd);
  WireBytes bytes = runWireBytes(*remoteService(), inputs, {});
  std::vector<int> fds;
  // The descriptors are only borrowed from the tensor, so `inputs` must live as long as the floor
  // client uses them.
  for (const auto& fd : inputs[0].buffer.nativeHandle.fds) fds.push_back(fd.get());
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply, fds);
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  state.counters["request_bytes"] = bytes.request;
}

#if BINDER_HOST_COMPARE_GRPC
void lengthGrpc(benchmark::State& state, size_t length) {
  GrpcChannel channel(grpcSocketPath());
  GrpcClient client(channel);
  // Only the inputs vary here, matching the empty outputs and missing descriptors of lengthOurs.
  client.prepareRun(length, 0, 0);
  for (auto _ : state) {
    if (!client.run()) {
      state.SkipWithError("gRPC Run failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * length));
}
#endif

}  // namespace

void registerScalingBenchmarks() {
  for (int n : kClientCounts) {
    std::string prefix = "scaling/threads" + std::to_string(n) + "/";
    // The name is a temporary string, which is fine because the library keeps its own copy.
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), threadsOurs)->Threads(n)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "floor").c_str(), threadsFloor)
        ->Threads(n)
        ->UseRealTime();
#if BINDER_HOST_COMPARE_GRPC
    benchmark::RegisterBenchmark((prefix + "grpc").c_str(), threadsGrpc)->Threads(n)->UseRealTime();
#endif
  }
  for (int n : kClientCounts) {
    std::string prefix = "scaling/processes" + std::to_string(n) + "/";
    // Manual time makes the library use the value given to SetIterationTime; the calls happen in
    // other processes, so only that span covers them.
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), processesOurs, n)->UseManualTime();
    benchmark::RegisterBenchmark((prefix + "floor").c_str(), processesFloor, n)->UseManualTime();
#if BINDER_HOST_COMPARE_GRPC
    benchmark::RegisterBenchmark((prefix + "grpc").c_str(), processesGrpc, n)->UseManualTime();
#endif
  }
  for (size_t length : kArrayLengths) {
    std::string prefix = "length/tensors" + std::to_string(length) + "/";
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), lengthOurs, length)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "floor").c_str(), lengthFloor, length)->UseRealTime();
#if BINDER_HOST_COMPARE_GRPC
    benchmark::RegisterBenchmark((prefix + "grpc").c_str(), lengthGrpc, length)->UseRealTime();
#endif
  }
  for (size_t count : kDescriptorCounts) {
    std::string prefix = "descriptors/fds" + std::to_string(count) + "/";
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), descriptorsOurs, count)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "floor").c_str(), descriptorsFloor, count)
        ->UseRealTime();
  }
}

}  // namespace compare
