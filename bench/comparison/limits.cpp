// What this machine allows a round trip to cost, beside ours: the raw socket ping-pong when both
// sides poll before they block, and a shared-memory slot that both sides poll and then wait on
// with a futex (no system call at all while both keep calling). Also: the CPU a call costs both
// processes, the CPU of a service that holds 100 idle sessions, and latency distributions.
//
// CPU per call (cpu_meter.h): the calling thread's CPU (CLOCK_THREAD_CPUTIME_ID) and the serving
// process's (utime + stime of /proc/PID/stat, all its threads), each over the timed loop divided
// by the calls made; counters "client_cpu_us_per_call", "service_cpu_us_per_call" and their sum
// "cpu_us_per_call".
#include <android/binder_ibinder.h>
#include <benchmark/benchmark.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "compare_support.h"
#include "cpu_meter.h"
#include "environment.h"
#include "groups.h"
#include "shm_pingpong.h"
#include "wire_size.h"
#if BINDER_HOST_COMPARE_GRPC
#include "grpc_reference.h"
#endif

namespace compare {

int64_t processCpuMicros(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long long utime = 0;
  long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

int64_t selfCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

int64_t threadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

CpuMeter::CpuMeter(pid_t peer) : peer_(peer) {
  thread_ = threadCpuMicros();
  self_ = selfCpuMicros();
  peerStart_ = processCpuMicros(peer_);
}

void CpuMeter::report(benchmark::State& state) const {
  const int64_t service = processCpuMicros(peer_) - peerStart_;
  const int64_t thread = threadCpuMicros() - thread_;
  const int64_t process = selfCpuMicros() - self_;
  if (state.iterations() > 0) {
    const double calls = static_cast<double>(state.iterations());
    state.counters["client_cpu_us_per_call"] = static_cast<double>(thread) / calls;
    state.counters["service_cpu_us_per_call"] = static_cast<double>(service) / calls;
    state.counters["cpu_us_per_call"] = static_cast<double>(thread + service) / calls;
    state.counters["client_process_cpu_us_per_call"] = static_cast<double>(process) / calls;
  }
}

namespace {

bool fewCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 3;
}

struct ShmPair {
  ShmSlot request;
  ShmSlot reply;
};
constexpr uint32_t kShmStop = 0xffffffffu;
// No wait of the ping-pong takes this long unless a wake-up was lost or the peer died.
constexpr std::chrono::seconds kShmWaitLimit{30};

// Polls for up to kFloorPollNs, then sleeps on the futex until `slot` moves past `seen`; ends the
// process (the child's or the benchmark's) rather than hang when nothing comes.
uint32_t waitPast(ShmSlot& slot, uint32_t seen, bool yield) {
  uint32_t now = seen;
  if (!shmWaitPast(slot, seen, kFloorPollNs, yield, kShmWaitLimit, &now)) {
    die("shared-memory ping-pong: no wake-up within 30 s (lost, or the peer ended)", false);
  }
  return now;
}

// A forked child that answers the shared-memory ping-pong until told to stop.
class ShmPeer {
 public:
  ShmPeer(uint32_t requestBytes, uint32_t replyBytes) {
    void* memory =
        mmap(nullptr, sizeof(ShmPair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) die("mmap");
    pair_ = new (memory) ShmPair();
    pair_->request.length = std::min<uint32_t>(requestBytes, sizeof pair_->request.bytes);
    pair_->reply.length = std::min<uint32_t>(replyBytes, sizeof pair_->reply.bytes);
    const bool yield = fewCpus();
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      uint8_t scratch[4096];
      uint32_t seen = 0;
      for (;;) {
        seen = waitPast(pair_->request, seen, yield);
        if (seen == kShmStop) _exit(0);
        std::memcpy(scratch, pair_->request.bytes, pair_->request.length);
        std::memset(pair_->reply.bytes, scratch[0], pair_->reply.length);
        shmPublish(pair_->reply, seen);
      }
    }
    yield_ = yield;
  }
  ~ShmPeer() {
    shmPublish(pair_->request, kShmStop);
    int status = 0;
    waitpid(pid_, &status, 0);
    munmap(pair_, sizeof(ShmPair));
  }
  ShmPeer(const ShmPeer&) = delete;
  ShmPeer& operator=(const ShmPeer&) = delete;

  void roundTrip() {
    std::memset(pair_->request.bytes, static_cast<int>(next_ & 0xff), pair_->request.length);
    shmPublish(pair_->request, next_);
    (void)waitPast(pair_->reply, next_ - 1, yield_);
    if (++next_ == kShmStop) next_ = 1;
  }
  pid_t pid() const { return pid_; }

 private:
  ShmPair* pair_ = nullptr;
  pid_t pid_ = -1;
  uint32_t next_ = 1;
  bool yield_ = false;
};

void shmGetVersion(benchmark::State& state) {
  WireBytes bytes = getVersionWireBytes(*remoteService());
  ShmPeer peer(bytes.request, bytes.reply);
  CpuMeter cpu(peer.pid());
  for (auto _ : state) peer.roundTrip();
  cpu.report(state);
}

void floorPollGetVersion(benchmark::State& state) {
  WireBytes bytes = getVersionWireBytes(*remoteService());
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply, {}, kFloorPoll);
  CpuMeter cpu(peerPid("compare_floor_peer"));
  for (auto _ : state) {
    if (!floor.roundTrip()) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  cpu.report(state);
}

// A service holding 100 sessions that nothing uses, watched for five seconds.
void idleSessions(benchmark::State& state) {
  (void)remoteService();
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(kServiceInstance, &reason);
  for (auto _ : state) {
    std::vector<AIBinder*> sessions;
    for (int i = 0; i < 100; ++i) {
      AIBinder* root = binder_host::connectToPath(path.c_str());
      if (root == nullptr) {
        state.SkipWithError("could not open 100 sessions");
        break;
      }
      sessions.push_back(root);
    }
    // Settle: the connections' first events are served, then nothing happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t service = peerPid("compare_service_peer");
    const int64_t before = processCpuMicros(service);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t used = processCpuMicros(service) - before;
    state.SetIterationTime(seconds);
    state.counters["sessions"] = static_cast<double>(sessions.size());
    state.counters["cpu_percent"] = static_cast<double>(used) / 1e6 / seconds * 100.0;
    for (AIBinder* root : sessions) AIBinder_decStrong(root);
  }
}

// Latency distribution of one kind of round trip: every call timed on its own.
template <typename Call>
void latencies(benchmark::State& state, Call&& call) {
  constexpr int kCalls = 20000;
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!call()) {
        state.SkipWithError("call failed");
        return;
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  };
  for (double q : {0.10, 0.25, 0.50, 0.75, 0.90, 0.99, 0.999}) {
    char name[32];
    std::snprintf(name, sizeof name, "p%g_us", q * 100);
    state.counters[name] = at(q);
  }
}

void oursLatency(benchmark::State& state) {
  auto service = remoteService();
  std::string version;
  latencies(state, [&] { return service->getVersion(&version).isOk(); });
}

void floorLatency(benchmark::State& state, FloorWait wait) {
  WireBytes bytes = getVersionWireBytes(*remoteService());
  FloorClient floor(floorSocketPath(), bytes.request, bytes.reply, {}, wait);
  latencies(state, [&] { return floor.roundTrip(); });
}

void shmLatency(benchmark::State& state) {
  WireBytes bytes = getVersionWireBytes(*remoteService());
  ShmPeer peer(bytes.request, bytes.reply);
  latencies(state, [&] {
    peer.roundTrip();
    return true;
  });
}

#if BINDER_HOST_COMPARE_GRPC
void grpcLatency(benchmark::State& state) {
  GrpcChannel channel(grpcSocketPath());
  GrpcClient client(channel);
  latencies(state, [&] { return client.getVersion(); });
}
#endif

}  // namespace

void registerLimitBenchmarks() {
  benchmark::RegisterBenchmark("roundtrip/getVersion/floor_poll", floorPollGetVersion)
      ->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/getVersion/shm", shmGetVersion)->UseRealTime();
  benchmark::RegisterBenchmark("idle/sessions100/ours", idleSessions)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("latency/getVersion/ours", oursLatency)->Iterations(1);
  benchmark::RegisterBenchmark("latency/getVersion/floor", floorLatency, kFloorBlocking)
      ->Iterations(1);
  benchmark::RegisterBenchmark("latency/getVersion/floor_poll", floorLatency, kFloorPoll)
      ->Iterations(1);
  benchmark::RegisterBenchmark("latency/getVersion/shm", shmLatency)->Iterations(1);
#if BINDER_HOST_COMPARE_GRPC
  benchmark::RegisterBenchmark("latency/getVersion/grpc", grpcLatency)->Iterations(1);
#endif
}

}  // namespace compare
