// The comparison benchmarks: this library on the host platform, side by side with its
// references (the raw socket floor, gRPC, protobuf, memcpy, a virtual call). bench/compare runs
// this program and turns its JSON output into a table of figures, goals and whether they are met.
//
// The run gets a scratch directory as its service registry (BINDER_HOST_DIR) and an idle timeout
// of a day (BINDER_HOST_IDLE_TIMEOUT_MS, so no session of the run ends mid-run), set before the
// platform is first used; the peer processes start on first use and end with the run.
#include <benchmark/benchmark.h>

#include "environment.h"
#include "groups.h"

int main(int argc, char** argv) {
  compare::setUpEnvironment();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  compare::registerRoundTripBenchmarks();
  compare::registerLimitBenchmarks();
  compare::registerRingBenchmarks();
  compare::registerMarshallingBenchmarks();
  compare::registerInProcessBenchmarks();
  compare::registerScalingBenchmarks();
  compare::registerBulkBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare::tearDownEnvironment();
  return 0;
}
