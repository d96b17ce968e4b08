// The groups of comparison benchmarks, registered by compare_main.cpp in this order. Every
// benchmark is named GROUP/CASE/SIDE: SIDE "ours" is this library on the host platform, the
// other sides are its references (floor, grpc, protobuf, memcpy, virtual, ...), which
// bench/compare pairs with it by GROUP/CASE.
#pragma once

namespace compare {

void registerRoundTripBenchmarks();
void registerMarshallingBenchmarks();
void registerInProcessBenchmarks();
void registerScalingBenchmarks();
void registerBulkBenchmarks();
void registerLimitBenchmarks();
void registerRingBenchmarks();

}  // namespace compare
