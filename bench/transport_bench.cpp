// The transport between two processes: an empty two-way transaction beside a raw Unix-socket
// ping-pong of the same bytes (measured in the same iterations, reported as the counter "ratio"),
// and one-way calls per second.
//
// BM_TracingCostPerCall measures the same empty call with transaction tracing on in both
// processes and off, in alternating blocks (/1 without payloads, /2 with them); cost_ns is what
// tracing adds to a call's time, cpu_cost_ns what it adds to the CPU time of both processes
// (their calling, serving and background writing threads).
//
// The program starts a second copy of itself (fork + exec of /proc/self/exe with --serve) that
// serves a tiny binder object on one socket and echoes raw bytes on another. The calling side
// starts no thread pool, like a plain client.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <binder_host/session.h>
#include <binder_host/trace.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr transaction_code_t kEmpty = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kCount = FIRST_CALL_TRANSACTION + 1;  // -> int64 one-way calls seen
constexpr transaction_code_t kOneway = FIRST_CALL_TRANSACTION + 2;
// int32 0 (stop), 1 (trace), 2 (trace with payloads) -> the serving process's trace.
constexpr transaction_code_t kTrace = FIRST_CALL_TRANSACTION + 3;
// -> int64 the serving process's CPU time in ns (all its threads, ended ones included).
constexpr transaction_code_t kCpu = FIRST_CALL_TRANSACTION + 4;

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Where each process writes its trace during BM_TwoWayEmptyTraced.
std::string tracePath() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/transport_bench-" +
         std::to_string(getpid()) + ".json";
}

// Starts (mode 1, 2) or stops (0) this process's trace; the file goes once stopped.
bool setTracing(int32_t mode) {
  if (mode == 0) {
    const bool stopped = binder_host::stopTrace();
    unlink(tracePath().c_str());
    return stopped;
  }
  binder_host::TraceOptions options;
  options.payload = mode == 2;
  return binder_host::startTrace(tracePath().c_str(), options);
}
// Size of a frame header on the wire (see platform/README.md).
constexpr size_t kFrameHeader = 64;

std::atomic<int64_t> onewaySeen{0};

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  switch (code) {
    case kCpu:
      return AParcel_writeInt64(out, processCpuNs());
    case kTrace: {
      int32_t mode = 0;
      if (AParcel_readInt32(in, &mode) != STATUS_OK) return STATUS_BAD_VALUE;
      return setTracing(mode) ? STATUS_OK : STATUS_INVALID_OPERATION;
    }
    case kEmpty:
      return STATUS_OK;
    case kCount:
      return AParcel_writeInt64(out, onewaySeen.load());
    case kOneway:
      onewaySeen.fetch_add(1);
      return STATUS_OK;
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

const AIBinder_Class* benchClass() {
  static const AIBinder_Class* clazz = AIBinder_Class_define(
      "binder_host.bench.IEmpty", [](void* args) { return args; }, [](void*) {}, onTransact);
  return clazz;
}

bool readFully(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const void* buffer, size_t size) {
  auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The serving process: the binder object on `binderFd`, a raw echo on `rawFd` that answers every
// `requestSize` bytes with `replySize` bytes.
int serve(int binderFd, int rawFd, size_t requestSize, size_t replySize) {
  std::thread([=] {
    std::vector<char> request(requestSize), reply(replySize, 0);
    while (readFully(rawFd, request.data(), request.size()) &&
           writeFully(rawFd, reply.data(), reply.size())) {
    }
    _exit(0);
  }).detach();
  AIBinder* object = AIBinder_new(benchClass(), nullptr);
  if (binder_host::serveSocket(binderFd, object) != STATUS_OK) return 1;
  AIBinder_decStrong(object);
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
  return 0;
}

struct Peer {
  pid_t pid = -1;
  AIBinder* binder = nullptr;
  int raw = -1;
  size_t requestSize = 0;
  size_t replySize = 0;
};
Peer peer;

size_t emptyRequestSize() {
  AIBinder* local = AIBinder_new(benchClass(), nullptr);
  AParcel* request = nullptr;
  AIBinder_prepareTransaction(local, &request);
  const size_t size = static_cast<size_t>(AParcel_getDataSize(request));
  AParcel_delete(request);
  AIBinder_decStrong(local);
  return size;
}

bool startPeer() {
  int binderPair[2], rawPair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, binderPair) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rawPair) != 0) {
    return false;
  }
  peer.requestSize = kFrameHeader + emptyRequestSize();
  peer.replySize = kFrameHeader;
  const std::string args[] = {"--serve", std::to_string(binderPair[1]), std::to_string(rawPair[1]),
                              std::to_string(peer.requestSize), std::to_string(peer.replySize)};
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return false;
  self[length] = '\0';
  std::vector<char*> argv = {self};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  peer.pid = fork();
  if (peer.pid == 0) {
    fcntl(binderPair[1], F_SETFD, 0);
    fcntl(rawPair[1], F_SETFD, 0);
    execv(self, argv.data());
    _exit(127);
  }
  close(binderPair[1]);
  close(rawPair[1]);
  peer.raw = rawPair[0];
  peer.binder = binder_host::connectSocket(binderPair[0]);
  return peer.binder != nullptr && AIBinder_associateClass(peer.binder, benchClass());
}

binder_status_t transactEmpty() {
  AParcel* request = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(peer.binder, &request);
  if (status != STATUS_OK) return status;
  AParcel* reply = nullptr;
  status = AIBinder_transact(peer.binder, kEmpty, &request, &reply, 0);
  AParcel_delete(reply);
  return status;
}

bool rawPingPong() {
  static std::vector<char> request(peer.requestSize, 1), reply(peer.replySize);
  return writeFully(peer.raw, request.data(), request.size()) &&
         readFully(peer.raw, reply.data(), reply.size());
}

void BM_TwoWayEmptyVsRawPingPong(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration binderTime{}, rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (transactEmpty() != STATUS_OK) {
      state.SkipWithError("transaction failed");
      break;
    }
    const auto t1 = Clock::now();
    if (!rawPingPong()) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
    const auto t2 = Clock::now();
    binderTime += t1 - t0;
    rawTime += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double binderNs = std::chrono::duration<double, std::nano>(binderTime).count() / iterations;
  const double rawNs = std::chrono::duration<double, std::nano>(rawTime).count() / iterations;
  state.counters["binder_ns"] = binderNs;
  state.counters["raw_ns"] = rawNs;
  state.counters["ratio"] = binderNs / rawNs;
  state.counters["request_bytes"] = static_cast<double>(peer.requestSize);
  state.counters["reply_bytes"] = static_cast<double>(peer.replySize);
}
BENCHMARK(BM_TwoWayEmptyVsRawPingPong)->UseRealTime();

// Several threads of this process calling over one session at once. Run it with
// BINDER_HOST_CONNECTIONS=1 to keep them on one connection, and under
// `perf stat -e raw_syscalls:sys_enter` (which counts the peer too) for the system calls per
// call: with rings the serving side keeps the ring polled or is woken by a frame, and a frame
// per call would show as a system call per call or more on each side.
void BM_ManyCallersOneSession(benchmark::State& state) {
  for (auto _ : state) {
    if (transactEmpty() != STATUS_OK) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  state.counters["calls"] = static_cast<double>(state.iterations());  // summed over the threads
}
BENCHMARK(BM_ManyCallersOneSession)->Threads(1)->Threads(4)->Iterations(20000)->UseRealTime();

// Tracing in both processes (the peer's through kTrace).
bool setBothTracing(int32_t mode) {
  AParcel* request = nullptr;
  if (AIBinder_prepareTransaction(peer.binder, &request) != STATUS_OK) return false;
  AParcel_writeInt32(request, mode);
  AParcel* reply = nullptr;
  const binder_status_t status = AIBinder_transact(peer.binder, kTrace, &request, &reply, 0);
  AParcel_delete(reply);
  return setTracing(mode) && status == STATUS_OK;
}

// Blocks of kTracedBlock calls alternate between tracing on in both processes and off, so that
// both see the same load; starting and stopping the traces is outside the timed blocks. /1 without
// payloads, /2 with them.
constexpr int kTracedBlock = 2000;

// The CPU time of both processes so far.
int64_t bothCpuNs() {
  AParcel* request = nullptr;
  AIBinder_prepareTransaction(peer.binder, &request);
  AParcel* reply = nullptr;
  int64_t peerNs = 0;
  if (AIBinder_transact(peer.binder, kCpu, &request, &reply, 0) == STATUS_OK) {
    AParcel_readInt64(reply, &peerNs);
  }
  AParcel_delete(reply);
  return processCpuNs() + peerNs;
}

void BM_TracingCostPerCall(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto mode = static_cast<int32_t>(state.range(0));
  Clock::duration onTime{}, offTime{};
  int64_t onCpu = 0, offCpu = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    Clock::duration iteration{};
    for (int traced = 0; traced < 2; ++traced) {
      // CPU time spans the start and the stop of the traces, so that it includes the background
      // writer's work for every event of the block.
      const int64_t cpu0 = bothCpuNs();
      if (traced == 1 && !setBothTracing(mode)) {
        state.SkipWithError("cannot start tracing");
        return;
      }
      const auto t0 = Clock::now();
      for (int i = 0; i < kTracedBlock; ++i) {
        if (transactEmpty() != STATUS_OK) {
          state.SkipWithError("transaction failed");
          return;
        }
      }
      const auto elapsed = Clock::now() - t0;
      iteration += elapsed;
      if (traced == 1) {
        onTime += elapsed;
        setBothTracing(0);
        onCpu += bothCpuNs() - cpu0;
      } else {
        offTime += elapsed;
        offCpu += bothCpuNs() - cpu0;
      }
    }
    calls += kTracedBlock;
    state.SetIterationTime(std::chrono::duration<double>(iteration).count());
  }
  const double onNs = std::chrono::duration<double, std::nano>(onTime).count() / calls;
  const double offNs = std::chrono::duration<double, std::nano>(offTime).count() / calls;
  state.counters["off_ns"] = offNs;
  state.counters["on_ns"] = onNs;
  state.counters["cost_ns"] = onNs - offNs;
  const double onCpuNs = static_cast<double>(onCpu) / static_cast<double>(calls);
  const double offCpuNs = static_cast<double>(offCpu) / static_cast<double>(calls);
  state.counters["cpu_off_ns"] = offCpuNs;
  state.counters["cpu_on_ns"] = onCpuNs;
  state.counters["cpu_cost_ns"] = onCpuNs - offCpuNs;
}
BENCHMARK(BM_TracingCostPerCall)->Arg(1)->Arg(2)->Iterations(10)->UseManualTime();

int64_t onewayCount() {
  AParcel* request = nullptr;
  AIBinder_prepareTransaction(peer.binder, &request);
  AParcel* reply = nullptr;
  int64_t count = -1;
  if (AIBinder_transact(peer.binder, kCount, &request, &reply, 0) == STATUS_OK) {
    AParcel_readInt64(reply, &count);
  }
  AParcel_delete(reply);
  return count;
}

void BM_OnewayCalls(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int64_t start = onewayCount();
  int64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      AParcel* request = nullptr;
      AIBinder_prepareTransaction(peer.binder, &request);
      AParcel* reply = nullptr;
      if (AIBinder_transact(peer.binder, kOneway, &request, &reply, FLAG_ONEWAY) != STATUS_OK) {
        state.SkipWithError("one-way call failed");
        return;
      }
    }
    sent += 1000;
    // Until the peer has run them all.
    while (onewayCount() < start + sent) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_OnewayCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--serve") == 0) {
    return serve(atoi(argv[2]), atoi(argv[3]), static_cast<size_t>(atol(argv[4])),
                 static_cast<size_t>(atol(argv[5])));
  }
  if (!startPeer()) {
    fprintf(stderr, "transport_bench: cannot start the serving process\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  AIBinder_decStrong(peer.binder);
  kill(peer.pid, SIGKILL);
  waitpid(peer.pid, nullptr, 0);
  return 0;
}
