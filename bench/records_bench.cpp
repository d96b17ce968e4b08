// Cost of putting records into a parcel and taking them out: AiTensor arrays of 1, 16 and 256
// elements (the `run` arguments) and one AiModel (the `loadModel` argument), next to a memcpy of
// the same byte count as the floor that any encoding of those bytes pays.
//
// Every tensor carries one descriptor, as real buffers do, so the descriptor path is measured:
// writing duplicates each descriptor into the parcel's object table, and reading hands the reader
// a new duplicate of each (one dup() per descriptor), which the reader's records close when they
// are destroyed. Reads go into fresh vectors, as the service side does, and their destruction is
// inside the timed loop.
//
// Reported: time per iteration, items (records) per second, and bytes of parcel data per second.
// The tensor benchmarks also run with no descriptor per tensor (fds:0), which separates the cost
// of the encoding from that of the descriptor duplicates and closes.
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using aidl::vendor::velra::hardware::aiservice::AiModel;
using aidl::vendor::velra::hardware::aiservice::AiTensor;

// One memory file for the whole run; every record holds its own duplicate of it.
int sharedDescriptor() {
  static const int fd = [] {
    int made = memfd_create("records_bench", MFD_CLOEXEC);
    if (made < 0) made = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (made < 0) {
      perror("records_bench: no descriptor to share");
      abort();
    }
    return made;
  }();
  return fd;
}

ndk::ScopedFileDescriptor duplicate() {
  return ndk::ScopedFileDescriptor(fcntl(sharedDescriptor(), F_DUPFD_CLOEXEC, 0));
}

// A tensor shaped like an image input: a 4-dimensional shape and a buffer of one descriptor with
// offset and length.
AiTensor makeTensor(int32_t index, bool withDescriptor) {
  AiTensor tensor;
  tensor.value1 = index;
  tensor.tensorInfo.value1 = 1;
  tensor.tensorInfo.value2 = 3;
  tensor.tensorInfo.values = {1, 224, 224, 3};
  if (withDescriptor) tensor.buffer.nativeHandle.fds.push_back(duplicate());
  tensor.buffer.nativeHandle.ints = {0, 224 * 224 * 3};
  tensor.buffer.value1 = index;
  tensor.buffer.value2 = 224 * 224 * 3;
  return tensor;
}

// range(0) tensors, each with range(1) descriptors (0 or 1).
std::vector<AiTensor> makeTensors(const benchmark::State& state) {
  std::vector<AiTensor> tensors;
  for (int64_t i = 0; i < state.range(0); ++i) {
    tensors.push_back(makeTensor(static_cast<int32_t>(i), state.range(1) != 0));
  }
  return tensors;
}

AiModel makeModel() {
  AiModel model;
  model.value1 = 1;
  model.value2 = 2;
  model.value3 = 3;
  model.config.text = "threads=4;delegate=npu;precision=fp16;cache=/data/vendor/aiservice/cache";
  model.buffer.nativeHandle.fds.push_back(duplicate());
  model.buffer.nativeHandle.ints = {0, 16 << 20};
  model.buffer.value1 = 16 << 20;
  return model;
}

void check(benchmark::State& state, binder_status_t status, const char* what) {
  if (status != STATUS_OK) state.SkipWithError(what);
}

// The bytes of parcel data that writing `tensors` produces.
int64_t tensorArrayBytes(const std::vector<AiTensor>& tensors) {
  ndk::ScopedAParcel parcel(AParcel_create());
  if (ndk::AParcel_writeData(parcel.get(), tensors) != STATUS_OK) return 0;
  return AParcel_getDataSize(parcel.get());
}

void BM_WriteTensorArray(benchmark::State& state) {
  const std::vector<AiTensor> tensors = makeTensors(state);
  const int64_t bytes = tensorArrayBytes(tensors);
  ndk::ScopedAParcel parcel(AParcel_create());
  for (auto _ : state) {
    // Empties the parcel, closing the duplicates that the previous write put there.
    AParcel_reset(parcel.get());
    check(state, ndk::AParcel_writeData(parcel.get(), tensors), "write failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReadTensorArray(benchmark::State& state) {
  const std::vector<AiTensor> tensors = makeTensors(state);
  const int64_t bytes = tensorArrayBytes(tensors);
  ndk::ScopedAParcel parcel(AParcel_create());
  if (ndk::AParcel_writeData(parcel.get(), tensors) != STATUS_OK) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    (void)AParcel_setDataPosition(parcel.get(), 0);
    std::vector<AiTensor> read;
    check(state, ndk::AParcel_readData(parcel.get(), &read), "read failed");
    benchmark::DoNotOptimize(read.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The floor: copying the same number of bytes as the tensor array's parcel data.
void BM_MemcpyTensorArrayBytes(benchmark::State& state) {
  const int64_t bytes = tensorArrayBytes(makeTensors(state));
  std::vector<char> source(static_cast<size_t>(bytes), 'x');
  std::vector<char> target(static_cast<size_t>(bytes));
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

int64_t modelBytes(const AiModel& model) {
  ndk::ScopedAParcel parcel(AParcel_create());
  if (model.writeToParcel(parcel.get()) != STATUS_OK) return 0;
  return AParcel_getDataSize(parcel.get());
}

void BM_WriteModel(benchmark::State& state) {
  const AiModel model = makeModel();
  const int64_t bytes = modelBytes(model);
  ndk::ScopedAParcel parcel(AParcel_create());
  for (auto _ : state) {
    AParcel_reset(parcel.get());
    check(state, model.writeToParcel(parcel.get()), "write failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReadModel(benchmark::State& state) {
  const AiModel model = makeModel();
  const int64_t bytes = modelBytes(model);
  ndk::ScopedAParcel parcel(AParcel_create());
  if (model.writeToParcel(parcel.get()) != STATUS_OK) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    (void)AParcel_setDataPosition(parcel.get(), 0);
    AiModel read;
    check(state, read.readFromParcel(parcel.get()), "read failed");
    benchmark::DoNotOptimize(&read);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_MemcpyModelBytes(benchmark::State& state) {
  const int64_t bytes = modelBytes(makeModel());
  std::vector<char> source(static_cast<size_t>(bytes), 'x');
  std::vector<char> target(static_cast<size_t>(bytes));
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void tensorArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"tensors", "fds"});
  for (int64_t fds : {1, 0}) {
    for (int64_t count : {1, 16, 256}) benchmark->Args({count, fds});
  }
}

BENCHMARK(BM_WriteTensorArray)->Apply(tensorArgs);
BENCHMARK(BM_ReadTensorArray)->Apply(tensorArgs);
BENCHMARK(BM_MemcpyTensorArrayBytes)->Apply(tensorArgs);
BENCHMARK(BM_WriteModel);
BENCHMARK(BM_ReadModel);
BENCHMARK(BM_MemcpyModelBytes);

}  // namespace

BENCHMARK_MAIN();
