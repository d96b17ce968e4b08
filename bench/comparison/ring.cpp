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
#include <poll.h>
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

// `perf stat` counting the system calls of one process, only between enable() and disable():
// perf starts with its counter off (--delay=-1) and switches it on and off on a command through a
// pipe, answering each once done (--control fd:CTL,ACK), so that neither perf's start nor a pause
// of the benchmark is counted.
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid) {
    output_ = scratchDirectory() + "/perf-" + std::to_string(pid) + ".txt";
    int control[2];
    int ack[2];
    if (pipe2(control, O_CLOEXEC) != 0) return;
    if (pipe2(ack, O_CLOEXEC) != 0) {
      ::close(control[0]);
      ::close(control[1]);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      const std::string target = std::to_string(pid);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      // The ends perf keeps, without close-on-exec.
      const int perfControl = dup(control[0]);
      const int perfAck = dup(ack[1]);
      const std::string fds = "fd:" + std::to_string(perfControl) + "," + std::to_string(perfAck);
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--delay=-1",
             "--control", fds.c_str(), "-p", target.c_str(), "-o", output_.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(control[0]);
    ::close(ack[1]);
    control_ = control[1];
    ack_ = ack[0];
  }
  ~SyscallCounter() {
    if (control_ >= 0) ::close(control_);
    if (ack_ >= 0) ::close(ack_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Switches counting on or off; false when perf did not answer within 10 s.
  bool enable() { return command("enable\n"); }
  bool disable() { return command("disable\n"); }

  // Stops perf; the count, or -1 when perf could not count.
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
  bool command(const std::string& text) {
    if (child_ <= 0 || control_ < 0) return false;
    if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    pollfd entry{ack_, POLLIN, 0};
    if (::poll(&entry, 1, 10000) != 1) return false;
    char answer[16];
    return ::read(ack_, answer, sizeof answer) > 0;
  }

  pid_t child_ = -1;
  int control_ = -1;
  int ack_ = -1;
  std::string output_;
};

void syscallsGetVersion(benchmark::State& state, bool ring) {
  auto service = ring ? ringService() : remoteService();
  if (!service) {
    state.SkipWithError("no session");
    return;
  }
  constexpr int kCalls = 200000;
  std::string version;
  auto calls = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (!service->getVersion(&version).isOk()) return false;
    }
    return true;
  };
  for (auto _ : state) {
    SyscallCounter client(getpid());
    SyscallCounter server(peerPid("compare_service_peer"));
    // Busy while perf starts, so that the polling windows are open as in a busy pair; then
    // counting on for exactly the timed calls.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) {
      if (!calls(1000)) {
        state.SkipWithError("getVersion failed");
        return;
      }
    }
    if (!server.enable() || !client.enable() || !calls(2000)) {
      state.SkipWithError("perf stat could not count system calls here");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!calls(kCalls)) {
      state.SkipWithError("getVersion failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const bool stopped = client.disable() && server.disable();
    const long long clientCalls = client.stop();
    const long long serverCalls = server.stop();
    if (!stopped || clientCalls < 0 || serverCalls < 0) {
      state.SkipWithError("perf stat could not count system calls here");
      return;
    }
    // The 2,000 calls after the switch (made while the other side's counter came on) count too.
    const double counted = kCalls + 2000.0;
    state.counters["client_syscalls_per_call"] = static_cast<double>(clientCalls) / counted;
    state.counters["service_syscalls_per_call"] = static_cast<double>(serverCalls) / counted;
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
