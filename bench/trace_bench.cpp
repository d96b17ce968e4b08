// What a transaction trace costs, apart from the transport (whose timings the machine's load
// blurs): the check a call makes when tracing is off, the record a traced call leaves on its
// thread (two clock reads and a copy into the thread's ring), and the background writer's work
// per event (formatting and writing the JSON line). A traced call costs one record and one write
// in each of its two processes; transport_bench's BM_TracingCostPerCall measures it end to end.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <benchmark/benchmark.h>
#include <binder_host/trace.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../platform/binder_ndk/src/trace/trace.h"

namespace {

namespace trace = binder_host::internal::trace;

constexpr int kBatch = 2048;  // events per flush: half a thread's ring

std::string tracePath() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trace_bench-" +
         std::to_string(getpid()) + ".json";
}

const AIBinder_Class* benchClass() {
  static const AIBinder_Class* clazz = AIBinder_Class_define(
      "binder_host.bench.ITraced", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  return clazz;
}

// A request of the empty call's size (its interface header) and a 64-byte reply.
struct Parcels {
  AParcel* request = AParcel_create();
  AParcel* reply = AParcel_create();
  Parcels() {
    const char* descriptor = AIBinder_Class_getDescriptor(benchClass());
    AParcel_writeString(request, descriptor, static_cast<int32_t>(std::string(descriptor).size()));
    for (int i = 0; i < 16; ++i) AParcel_writeInt32(reply, i);
  }
  ~Parcels() {
    AParcel_delete(request);
    AParcel_delete(reply);
  }
};

void recordOne(const Parcels& parcels, uint64_t id) {
  trace::Call call;
  call.clazz = benchClass();
  call.code = FIRST_CALL_TRANSACTION;
  call.callId = id;
  call.peerPid = 1;
  call.request = parcels.request;
  call.reply = parcels.reply;
  call.start = trace::begin();
  call.end = trace::now();
  trace::recordClient(call);
}

// Tracing off: what every call pays.
void BM_TraceCheckOff(benchmark::State& state) {
  int64_t traced = 0;
  for (auto _ : state) {
    if (trace::active()) ++traced;
    benchmark::DoNotOptimize(traced);
  }
}
BENCHMARK(BM_TraceCheckOff);

// Tracing on: the record of one side of a call (/0 without payloads, /1 with them).
void BM_TraceRecord(benchmark::State& state) {
  binder_host::TraceOptions options;
  options.payload = state.range(0) == 1;
  if (!binder_host::startTrace(tracePath().c_str(), options)) {
    state.SkipWithError("cannot start tracing");
    return;
  }
  Parcels parcels;
  uint64_t id = 1;
  int inBatch = 0;
  for (auto _ : state) {
    recordOne(parcels, id++);
    if (++inBatch == kBatch) {
      state.PauseTiming();
      binder_host::flushTrace();
      state.ResumeTiming();
      inBatch = 0;
    }
  }
  binder_host::stopTrace();
  unlink(tracePath().c_str());
}
BENCHMARK(BM_TraceRecord)->Arg(0)->Arg(1);

// Tracing on: the background writer's work per event (formatting, appending to the file).
void BM_TraceWritePerEvent(benchmark::State& state) {
  binder_host::TraceOptions options;
  options.payload = state.range(0) == 1;
  if (!binder_host::startTrace(tracePath().c_str(), options)) {
    state.SkipWithError("cannot start tracing");
    return;
  }
  Parcels parcels;
  uint64_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) recordOne(parcels, id++);
    state.ResumeTiming();
    binder_host::flushTrace();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  binder_host::stopTrace();
  unlink(tracePath().c_str());
}
BENCHMARK(BM_TraceWritePerEvent)->Arg(0)->Arg(1)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
