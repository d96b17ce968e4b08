// CPU accounting shared by the round-trip benchmarks (used by roundtrip.cpp, limits.cpp, ring.cpp
// and scaling.cpp).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>

namespace compare {

// CPU time, user and system, of all threads of `pid` (from /proc; 0 when it cannot be read), of
// all threads of this process, and of the calling thread alone, in microseconds.
int64_t processCpuMicros(pid_t pid);
int64_t selfCpuMicros();
int64_t threadCpuMicros();

// Measures, from construction to report(), the CPU of the thread that makes the calls (not the
// benchmark process's other threads: gRPC's, a pool's) and of the serving process (all its
// threads), and sets per iteration of `state`:
//   client_cpu_us_per_call           the calling thread
//   service_cpu_us_per_call          the serving process
//   cpu_us_per_call                  the two together
//   client_process_cpu_us_per_call   all threads of this process, for comparison
// Construct and report on the thread that makes the calls.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t peer);
  void report(benchmark::State& state) const;

 private:
  pid_t peer_;
  int64_t thread_ = 0;
  int64_t self_ = 0;
  int64_t peerStart_ = 0;
};

}  // namespace compare
