// Marshalling without a transport: writing and reading AiTensor arrays of 1, 16, 256 and 4,096
// elements and one AiModel, against protobuf encoding and decoding of the same content and
// against memcpy of as many bytes as the parcel holds.
//
// Both encoders write into a container whose capacity is reused from call to call (the parcel is
// reset, the protobuf string is cleared), and both decoders build fresh objects, as a receiver
// does. The records carry no descriptors here: a descriptor costs a dup on writing and on
// reading, which protobuf cannot do at all; the descriptor cost is measured with calls
// (scaling.cpp).
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_service.h"
#include "compare_support.h"
#include "groups.h"
#include "wire_size.h"
#if BINDER_HOST_COMPARE_PROTOBUF
#include "proto_reference.h"
#endif

namespace compare {

namespace {

// Zero must stay out of this list, because the functions below take a count of 0 to mean the
// single model.
constexpr size_t kArrayLengths[] = {1, 16, 256, 4096};

// Owns one parcel for the length of a scope. It must not be copied, since both destructors would
// delete the same parcel.
struct ParcelHolder {
  ParcelHolder() : parcel(AParcel_create()) {}
  ~ParcelHolder() { AParcel_delete(parcel); }
  AParcel* parcel;
};

// Writes a non-null marker of 1 ahead of the fields, the form AIDL gives a parcelable argument;
// readModel expects the same marker.
binder_status_t writeModel(AParcel* parcel, const aidl_ai::AiModel& model) {
  binder_status_t status = AParcel_writeInt32(parcel, 1);
  return status == STATUS_OK ? model.writeToParcel(parcel) : status;
}

// Mirrors writeModel: a marker of 0 stands for a null record and is refused before any field is
// read.
binder_status_t readModel(const AParcel* parcel, aidl_ai::AiModel* model) {
  int32_t marker = 0;
  binder_status_t status = AParcel_readInt32(parcel, &marker);
  if (status != STATUS_OK) return status;
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  return model->readFromParcel(parcel);
}

// The parcel size of `count` tensors (count 0: the model).
size_t parcelBytes(size_t count) {
  ParcelHolder holder;
  binder_status_t status =
      count == 0 ? writeModel(holder.parcel, makeModel(ModelContent{}))
                 : writeTensorArray(holder.parcel, makeTensors(count, TensorContent{}));
  if (status != STATUS_OK) die("writing records failed", false);
  return static_cast<size_t>(AParcel_getDataSize(holder.parcel));
}

// The records are built before the loop, so only the encoding is timed.
void oursWrite(benchmark::State& state, size_t count) {
  std::vector<aidl_ai::AiTensor> tensors = makeTensors(count, TensorContent{});
  aidl_ai::AiModel model = makeModel(ModelContent{});
  ParcelHolder holder;
  for (auto _ : state) {
    // Without the reset each pass would append to the last one, and the sizes reported after the
    // loop would cover all passes instead of one encoding.
    AParcel_reset(holder.parcel);
    binder_status_t status =
        count == 0 ? writeModel(holder.parcel, model) : writeTensorArray(holder.parcel, tensors);
    if (status != STATUS_OK) {
      state.SkipWithError("write failed");
      break;
    }
    // Makes the compiler treat the written memory as observed, so the stores are not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          AParcel_getDataSize(holder.parcel));
  state.counters["encoded_bytes"] = AParcel_getDataSize(holder.parcel);
}

// Encodes once outside the timing, then decodes the same parcel on every pass.
void oursRead(benchmark::State& state, size_t count) {
  ParcelHolder holder;
  binder_status_t written =
      count == 0 ? writeModel(holder.parcel, makeModel(ModelContent{}))
                 : writeTensorArray(holder.parcel, makeTensors(count, TensorContent{}));
  if (written != STATUS_OK) die("writing records failed", false);
  for (auto _ : state) {
    // Reading moves the parcel's position, so each pass rewinds; otherwise the second would start
    // at the end of the data.
    AParcel_setDataPosition(holder.parcel, 0);
    binder_status_t status;
    if (count == 0) {
      aidl_ai::AiModel model;
      status = readModel(holder.parcel, &model);
      benchmark::DoNotOptimize(model.value3);
    } else {
      // Declared inside the loop, so its allocation and destruction are part of the measured cost.
      std::vector<aidl_ai::AiTensor> tensors;
      status = readTensorArray(holder.parcel, &tensors);
      // A successful read of the wrong number of elements counts as a failure too.
      if (status == STATUS_OK && tensors.size() != count) status = STATUS_BAD_VALUE;
      benchmark::DoNotOptimize(tensors.data());
    }
    if (status != STATUS_OK) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          AParcel_getDataSize(holder.parcel));
  state.counters["encoded_bytes"] = AParcel_getDataSize(holder.parcel);
}

// memcpy of the parcel's byte count: the least any encoding of that size costs.
void copyBytes(benchmark::State& state, size_t count) {
  // Sized by really writing the records once, so the copy follows the parcel format if that
  // changes.
  size_t bytes = parcelBytes(count);
  std::vector<uint8_t> source(bytes, 0x11);
  std::vector<uint8_t> target(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

#if BINDER_HOST_COMPARE_PROTOBUF
// Follows the same convention as the parcel functions, so both encoders get equal content for a
// given count.
std::unique_ptr<ProtoRecords> protoRecords(size_t count) {
  return count == 0 ? ProtoRecords::model(ModelContent{})
                    : ProtoRecords::tensorArray(count, TensorContent{});
}

void protobufWrite(benchmark::State& state, size_t count) {
  std::unique_ptr<ProtoRecords> records = protoRecords(count);
  std::string out;
  for (auto _ : state) {
    if (!records->encode(out)) {
      state.SkipWithError("protobuf encode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop the string holds the last encoding, so its size is the bytes of one pass and is
  // multiplied by the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["encoded_bytes"] = static_cast<double>(out.size());
}

void protobufRead(benchmark::State& state, size_t count) {
  std::unique_ptr<ProtoRecords> records = protoRecords(count);
  std::string bytes;
  // Encoded once before the loop, so only decoding is timed.
  if (!records->encode(bytes)) die("protobuf encode failed", false);
  for (auto _ : state) {
    if (!records->decode(bytes)) {
      state.SkipWithError("protobuf decode failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["encoded_bytes"] = static_cast<double>(bytes.size());
}
#endif

// The cost of the parcel's per-value calls, which every record field pays once: 64 appends of an
// int32 to a reset parcel, and 64 reads back, against the same through an inline vector.
constexpr int kValuesPerRound = 64;

void parcelInt32Writes(benchmark::State& state) {
  ParcelHolder holder;
  for (auto _ : state) {
    AParcel_reset(holder.parcel);
    for (int i = 0; i < kValuesPerRound; ++i) {
      if (AParcel_writeInt32(holder.parcel, i) != STATUS_OK) state.SkipWithError("write failed");
    }
    benchmark::ClobberMemory();
  }
  // Counts values rather than rounds: 1,000 iterations report 64,000 items, which makes the rate
  // comparable with the inline vector's.
  state.SetItemsProcessed(state.iterations() * kValuesPerRound);
}

void inlineInt32Writes(benchmark::State& state) {
  std::vector<int32_t> values;
  // Reserving up front keeps growth out of the loop; clear leaves the capacity in place.
  values.reserve(kValuesPerRound);
  for (auto _ : state) {
    values.clear();
    for (int i = 0; i < kValuesPerRound; ++i) values.push_back(i);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRound);
}

void parcelInt32Reads(benchmark::State& state) {
  ParcelHolder holder;
  // Fills the parcel once with 0 to 63; the loop only rewinds and reads it.
  for (int i = 0; i < kValuesPerRound; ++i) AParcel_writeInt32(holder.parcel, i);
  for (auto _ : state) {
    AParcel_setDataPosition(holder.parcel, 0);
    int32_t sum = 0;
    for (int i = 0; i < kValuesPerRound; ++i) {
      int32_t value = 0;
      if (AParcel_readInt32(holder.parcel, &value) != STATUS_OK) state.SkipWithError("read failed");
      sum += value;
    }
    // Using the sum, 2,016 for a full round, keeps the reads from being discarded as unused.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRound);
}

void inlineInt32Reads(benchmark::State& state) {
  std::vector<int32_t> values(kValuesPerRound);
  for (int i = 0; i < kValuesPerRound; ++i) values[i] = i;
  for (auto _ : state) {
    // Makes the compiler assume the values may have changed, so it cannot compute the sum once and
    // reuse it for every iteration.
    benchmark::DoNotOptimize(values.data());
    int32_t sum = 0;
    for (int i = 0; i < kValuesPerRound; ++i) sum += values[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerRound);
}

// Registers the write and read variants of one case under a shared prefix: "tensors16" with 16
// gives "marshal/tensors16_write/ours" and its references. The count is passed on to each
// benchmark function.
void registerCase(const std::string& name, size_t count) {
  for (const char* op : {"write", "read"}) {
    bool write = std::strcmp(op, "write") == 0;
    std::string prefix = "marshal/" + name + "_" + op + "/";
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), write ? oursWrite : oursRead, count);
#if BINDER_HOST_COMPARE_PROTOBUF
    benchmark::RegisterBenchmark((prefix + "protobuf").c_str(),
                                 write ? protobufWrite : protobufRead, count);
#endif
    // The same copy is registered under both operations, so each group has its own memcpy
    // reference beside it.
    benchmark::RegisterBenchmark((prefix + "memcpy").c_str(), copyBytes, count);
  }
}

}  // namespace

void registerMarshallingBenchmarks() {
  for (size_t count : kArrayLengths) registerCase("tensors" + std::to_string(count), count);
  // The count of 0 selects the model branch in every function registered for this case.
  registerCase("model", 0);
  benchmark::RegisterBenchmark("marshal/int32x64_write/ours", parcelInt32Writes);
  benchmark::RegisterBenchmark("marshal/int32x64_write/inline", inlineInt32Writes);
  benchmark::RegisterBenchmark("marshal/int32x64_read/ours", parcelInt32Reads);
  benchmark::RegisterBenchmark("marshal/int32x64_read/inline", inlineInt32Reads);
}

}  // namespace compare
