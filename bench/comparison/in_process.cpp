// Calls inside one process. A call through IAiService::fromBinder on a local object must cost
// what a virtual call costs (fromBinder hands back the object itself: no parcel, no
// transaction); a call through an in-process session pays the whole transport and is paired
// with a raw ping-pong between two threads of this process.
#include <benchmark/benchmark.h>
#include <binder_host/session.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "bench_service.h"
#include "compare_support.h"
#include "groups.h"
#include "wire_size.h"

namespace compare {

namespace {

// The reference: the same method called directly through the interface's vtable.
void virtualGetVersion(benchmark::State& state) {
  std::shared_ptr<BenchService> service = ndk::SharedRefBase::make<BenchService>();
  aidl_ai::IAiService* target = service.get();
  std::string version;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    ndk::ScopedAStatus status = target->getVersion(&version);
    benchmark::DoNotOptimize(status);
  }
  if (version != kVersionText) state.SkipWithError("wrong version text");
}

// What a client in the service's own process gets: fromBinder of the service's binder.
void localGetVersion(benchmark::State& state) {
  std::shared_ptr<BenchService> service = ndk::SharedRefBase::make<BenchService>();
  std::shared_ptr<aidl_ai::IAiService> local = aidl_ai::IAiService::fromBinder(service->asBinder());
  if (local.get() != service.get()) {
    state.SkipWithError("fromBinder of a local binder did not give the object itself");
    return;
  }
  aidl_ai::IAiService* target = local.get();
  std::string version;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    ndk::ScopedAStatus status = target->getVersion(&version);
    benchmark::DoNotOptimize(status);
  }
  if (version != kVersionText) state.SkipWithError("wrong version text");
}

// fromBinder on every call, for a caller that keeps only the binder.
void localFromBinderEachCall(benchmark::State& state) {
  std::shared_ptr<BenchService> service = ndk::SharedRefBase::make<BenchService>();
  ndk::SpAIBinder binder = service->asBinder();
  std::string version;
  for (auto _ : state) {
    std::shared_ptr<aidl_ai::IAiService> local = aidl_ai::IAiService::fromBinder(binder);
    ndk::ScopedAStatus status = local->getVersion(&version);
    benchmark::DoNotOptimize(status);
  }
  if (version != kVersionText) state.SkipWithError("wrong version text");
}

// The same pair for run with two input and two output tensors (no descriptors).
void virtualRun(benchmark::State& state, bool throughFromBinder) {
  std::shared_ptr<BenchService> service = ndk::SharedRefBase::make<BenchService>();
  std::shared_ptr<aidl_ai::IAiService> local =
      throughFromBinder ? aidl_ai::IAiService::fromBinder(service->asBinder()) : service;
  if (local.get() != service.get()) {
    state.SkipWithError("fromBinder of a local binder did not give the object itself");
    return;
  }
  std::vector<aidl_ai::AiTensor> inputs = makeTensors(2, TensorContent{});
  std::vector<aidl_ai::AiTensor> outputs = makeTensors(2, TensorContent{});
  aidl_ai::IAiService* target = local.get();
  int32_t result = -1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    ndk::ScopedAStatus status = target->run(42, inputs, outputs, &result);
    benchmark::DoNotOptimize(status);
  }
  if (result != 0) state.SkipWithError("wrong run result");
}

// A proxy of a service served by this process through a session pair (a socket pair inside the
// process), so that the object is seen as remote.
struct SessionProxy {
  SessionProxy() : service(ndk::SharedRefBase::make<BenchService>()) {
    ndk::SpAIBinder remote(binder_host::makeSessionPair(service->asBinder().get()));
    proxy = aidl_ai::IAiService::fromBinder(remote);
    if (!proxy || !proxy->isRemote()) die("the session pair gave no remote proxy", false);
  }
  std::shared_ptr<BenchService> service;
  std::shared_ptr<aidl_ai::IAiService> proxy;
};

void sessionGetVersion(benchmark::State& state) {
  SessionProxy session;
  std::string version;
  for (auto _ : state) {
    if (!session.proxy->getVersion(&version).isOk()) {
      state.SkipWithError("getVersion failed");
      break;
    }
  }
  if (version != kVersionText) state.SkipWithError("wrong version text");
  WireBytes bytes = getVersionWireBytes(*session.proxy);
  state.counters["request_bytes"] = bytes.request;
  state.counters["reply_bytes"] = bytes.reply;
}

// The same bytes ping-ponged between two threads of this process over a socket pair.
void sessionFloor(benchmark::State& state) {
  WireBytes bytes;
  {
    SessionProxy session;
    bytes = getVersionWireBytes(*session.proxy);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  std::thread server([fd = pair[1]] { serveFloorConnection(fd); });
  {
    FloorClient floor(pair[0], bytes.request, bytes.reply);
    for (auto _ : state) {
      if (!floor.roundTrip()) {
        state.SkipWithError("floor round trip failed");
        break;
      }
    }
  }
  server.join();
  state.counters["request_bytes"] = bytes.request;
  state.counters["reply_bytes"] = bytes.reply;
}

}  // namespace

void registerInProcessBenchmarks() {
  benchmark::RegisterBenchmark("inprocess/getVersion_local/ours", localGetVersion);
  benchmark::RegisterBenchmark("inprocess/getVersion_local/virtual", virtualGetVersion);
  benchmark::RegisterBenchmark("inprocess/getVersion_fromBinder_each_call/ours",
                               localFromBinderEachCall);
  benchmark::RegisterBenchmark("inprocess/getVersion_fromBinder_each_call/virtual",
                               virtualGetVersion);
  benchmark::RegisterBenchmark("inprocess/run_local/ours", virtualRun, true);
  benchmark::RegisterBenchmark("inprocess/run_local/virtual", virtualRun, false);
  benchmark::RegisterBenchmark("inprocess/getVersion_session/ours", sessionGetVersion)
      ->UseRealTime();
  benchmark::RegisterBenchmark("inprocess/getVersion_session/floor", sessionFloor)->UseRealTime();
}

}  // namespace compare
