// The shared-memory rings beside the session's socket, measured against the same calls without
// them in one run: getVersion round trips, run with four descriptors (which still go by the
// socket), the latency distribution, and the system calls per call of each process, counted by
// `perf stat -e raw_syscalls:sys_enter` attached to the client and to the service while a fixed
// number of calls runs (skipped where perf cannot count).
#include <android/binder_ibinder.h>
#include <benchmark/benchmark.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_service.h"
#include "compare_support.h"
#include "cpu_meter.h"
#include "environment.h"
#include "groups.h"

namespace compare {
namespace {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;

// A session of its own to the benchmark service, with the rings on (the service takes them when
// offered: it runs with BINDER_HOST_RING=1, see registerRingBenchmarks).
std::shared_ptr<aidl_ai::IAiService> ringService() {
  static std::shared_ptr<aidl_ai::IAiService> service = [] {
    (void)remoteService();  // the service process
    std::string reason;
    const std::string path = binder_host::serviceSocketPath(kServiceInstance, &reason);
    binder_host::setSharedMemoryRings(1);
    AIBinder* root = binder_host::connectToPath(path.c_str());
    binder_host::setSharedMemoryRings(-1);
    if (root == nullptr) return std::shared_ptr<aidl_ai::IAiService>();
    ndk::SpAIBinder binder(root);
    return aidl_ai::IAiService::fromBinder(binder);
  }();
  return service;
}

void ringGetVersion(benchmark::State& state) {
  auto service = ringService();
  if (!service) {
    state.SkipWithError("no session with rings");
    return;
  }
  std::string version;
  if (!service->getVersion(&version).isOk() ||
      !binder_host::usesSharedMemoryRings(service->asBinder().get())) {
    state.SkipWithError("the session did not take the rings");
    return;
  }
  CpuMeter cpu(peerPid("compare_service_peer"));
  for (auto _ : state) {
    if (!service->getVersion(&version).isOk()) {
      state.SkipWithError("getVersion failed");
      break;
    }
  }
  cpu.report(state);
}

// run with two input and two output tensors, each buffer a 4 KiB memfd (as roundtrip/run/ours):
// the bytes go by the rings, the four descriptors still by the socket.
void ringRun(benchmark::State& state) {
  auto service = ringService();
  if (!service) {
    state.SkipWithError("no session with rings");
    return;
  }
  std::vector<aidl_ai::AiTensor> inputs;
  std::vector<aidl_ai::AiTensor> outputs;
  for (int i = 0; i < 4; ++i) {
    const int fd = makeMemfd(4096);
    (i < 2 ? inputs : outputs).push_back(makeTensor(TensorContent{}, {fd}));
    close(fd);
  }
  int32_t result = -1;
  if (!service->run(42, inputs, outputs, &result).isOk() ||
      !binder_host::usesSharedMemoryRings(service->asBinder().get())) {
    state.SkipWithError("the session did not take the rings");
    return;
  }
  CpuMeter cpu(peerPid("compare_service_peer"));
  for (auto _ : state) {
    if (!service->run(42, inputs, outputs, &result).isOk()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  cpu.report(state);
  if (result != 0) state.SkipWithError("wrong run result");
}

void ringLatency(benchmark::State& state) {
  auto service = ringService();
  if (!service) {
    state.SkipWithError("no session with rings");
    return;
  }
  constexpr int kCalls = 20000;
  std::vector<double> micros;
  micros.reserve(kCalls);
  std::string version;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!service->getVersion(&version).isOk()) {
        state.SkipWithError("getVersion failed");
        return;
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(micros.begin(), micros.end());
  for (double q : {0.10, 0.25, 0.50, 0.75, 0.90, 0.99, 0.999}) {
    char name[32];
    std::snprintf(name, sizeof name, "p%g_us", q * 100);
    state.counters[name] =
        micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  }
}

// `perf stat` counting the system calls of one process while it runs.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid) {
    output_ = scratchDirectory() + "/perf-" + std::to_string(pid) + ".txt";
    child_ = fork();
    if (child_ == 0) {
      const std::string target = std::to_string(pid);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", target.c_str(),
             "-o", output_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Stops counting; the count, or -1 when perf could not count.
  long long stop() {
    if (child_ <= 0) return -1;
    kill(child_, SIGINT);
    int status = 0;
    waitpid(child_, &status, 0);
    std::ifstream file(output_);
    std::string line;
    while (std::getline(file, line)) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      try {
        return std::stoll(line.substr(0, line.find(',')));
      } catch (...) {
        return -1;
      }
    }
    return -1;
  }

 private:
  pid_t child_ = -1;
  std::string output_;
};

void syscallsGetVersion(benchmark::State& state, bool ring) {
  auto service = ring ? ringService() : remoteService();
  if (!service) {
    state.SkipWithError("no session");
    return;
  }
  constexpr int kCalls = 50000;
  std::string version;
  for (auto _ : state) {
    // Warm: the polling windows open as they would in a busy pair.
    for (int i = 0; i < 2000; ++i) (void)service->getVersion(&version);
    SyscallCounter client(getpid());
    SyscallCounter server(peerPid("compare_service_peer"));
    // perf needs a moment to attach; nothing of ours runs meanwhile but this sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!service->getVersion(&version).isOk()) {
        state.SkipWithError("getVersion failed");
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const long long clientCalls = client.stop();
    const long long serverCalls = server.stop();
    if (clientCalls < 0 || serverCalls < 0) {
      state.SkipWithError("perf stat could not count system calls here");
      return;
    }
    state.counters["client_syscalls_per_call"] = static_cast<double>(clientCalls) / kCalls;
    state.counters["service_syscalls_per_call"] = static_cast<double>(serverCalls) / kCalls;
  }
}

}  // namespace

void registerRingBenchmarks() {
  benchmark::RegisterBenchmark("roundtrip/getVersion/ours_ring", ringGetVersion)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/run/ours_ring", ringRun)->UseRealTime();
  benchmark::RegisterBenchmark("latency/getVersion/ours_ring", ringLatency)->Iterations(1);
  benchmark::RegisterBenchmark("syscalls/getVersion/ours", syscallsGetVersion, false)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("syscalls/getVersion/ours_ring", syscallsGetVersion, true)
      ->UseManualTime()
      ->Iterations(1);
}

}  // namespace compare
