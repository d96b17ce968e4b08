// CPU accounting shared by the round-trip benchmarks (used by roundtrip.cpp and limits.cpp).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>

namespace compare {

// CPU time, user and system, of all threads of `pid` (from /proc; 0 when it cannot be read) and
// of this process, in microseconds.
int64_t processCpuMicros(pid_t pid);
int64_t selfCpuMicros();

// Measures this process's CPU and a peer's from construction to report(), which sets the
// counter "cpu_us_per_call" (both together, per iteration of `state`).
class CpuMeter {
 public:
  explicit CpuMeter(pid_t peer);
  void report(benchmark::State& state) const;

 private:
  pid_t peer_;
  int64_t self_ = 0;
  int64_t peerStart_ = 0;
};

}  // namespace compare
