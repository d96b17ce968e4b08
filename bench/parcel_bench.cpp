// Cost of the parcel's own operations, under the records: appending and reading int32 values,
// strings (ASCII and multi-byte, which differ in the UTF-8 check), int32 arrays, and a reset
// parcel reused for the next transaction. Each case reports bytes of parcel data per second.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 1024;

// kValues int32 appends into a fresh parcel (growth included).
void BM_WriteInt32Fresh(benchmark::State& state) {
  for (auto _ : state) {
    ndk::ScopedAParcel parcel(AParcel_create());
    for (int i = 0; i < kValues; ++i) benchmark::DoNotOptimize(AParcel_writeInt32(parcel.get(), i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kValues * 4);
}
BENCHMARK(BM_WriteInt32Fresh);

// kValues int32 appends into a parcel reset between iterations (its memory kept).
void BM_WriteInt32Reused(benchmark::State& state) {
  ndk::ScopedAParcel parcel(AParcel_create());
  for (auto _ : state) {
    (void)AParcel_reset(parcel.get());
    for (int i = 0; i < kValues; ++i) benchmark::DoNotOptimize(AParcel_writeInt32(parcel.get(), i));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kValues * 4);
}
BENCHMARK(BM_WriteInt32Reused);

void BM_ReadInt32(benchmark::State& state) {
  ndk::ScopedAParcel parcel(AParcel_create());
  for (int i = 0; i < kValues; ++i) (void)AParcel_writeInt32(parcel.get(), i);
  for (auto _ : state) {
    (void)AParcel_setDataPosition(parcel.get(), 0);
    int32_t value = 0;
    for (int i = 0; i < kValues; ++i) {
      benchmark::DoNotOptimize(AParcel_readInt32(parcel.get(), &value));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * kValues * 4);
}
BENCHMARK(BM_ReadInt32);

std::string textOf(int64_t length, bool multiByte) {
  std::string text;
  while (static_cast<int64_t>(text.size()) < length) text += multiByte ? "\xe2\x82\xac" : "a";
  return text;
}

// One string written and read back into a std::string; arg 0: length, arg 1: multi-byte.
void BM_StringRoundTrip(benchmark::State& state) {
  const std::string text = textOf(state.range(0), state.range(1) != 0);
  ndk::ScopedAParcel parcel(AParcel_create());
  std::string read;
  for (auto _ : state) {
    (void)AParcel_reset(parcel.get());
    benchmark::DoNotOptimize(ndk::AParcel_writeData(parcel.get(), text));
    (void)AParcel_setDataPosition(parcel.get(), 0);
    benchmark::DoNotOptimize(ndk::AParcel_readData(parcel.get(), &read));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StringRoundTrip)->Args({16, 0})->Args({1024, 0})->Args({1024, 1})->Args({65536, 0});

// One int32 array written and read back into a std::vector.
void BM_Int32ArrayRoundTrip(benchmark::State& state) {
  const std::vector<int32_t> values(static_cast<size_t>(state.range(0)), 7);
  ndk::ScopedAParcel parcel(AParcel_create());
  std::vector<int32_t> read;
  for (auto _ : state) {
    (void)AParcel_reset(parcel.get());
    benchmark::DoNotOptimize(ndk::AParcel_writeData(parcel.get(), values));
    (void)AParcel_setDataPosition(parcel.get(), 0);
    benchmark::DoNotOptimize(ndk::AParcel_readData(parcel.get(), &read));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_Int32ArrayRoundTrip)->Arg(16)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
