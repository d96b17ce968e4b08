// Many short-lived clients against one service process: client processes hold 50 sessions each at
// once, drop them, then keep opening, calling and dropping sessions on five threads each (four
// processes for 30 s, sixteen for 15 s, and four for 10 s while the service's platform thread
// gets next to no CPU). Throughout, the service's descriptors must stay under a
// bound well below its limit (platform/README.md, "Limits"); afterwards they must be back at
// exactly their starting count, its heap in use at its level after the first clients, and its
// resident memory near its starting level (the slacks are said below).
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/registry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../peers/fault_support.h"
#include "../peers/transport_service.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionsPerClient = 50;
constexpr int kThreadsPerClient = 5;
// The most descriptors the service may hold during the churn, over its own at the start: twice
// the sessions the clients hold at once (a session a client has dropped stays open in the service
// until a pool thread reads its end), plus 512 for the sessions that wait for the service's
// platform thread (it stops accepting past 256 of them) and those a pool thread is ending now.
constexpr int kDescriptorSpare = 512;
// What the service may keep once every client has gone:
// - heap in use (its allocator's own count of bytes handed out and not freed), over its level after
//   the first clients: 512 KiB, for the tables that grew to the most sessions it held at once
//   (a hash table keeps its buckets) and never shrink. Hundreds of thousands of sessions are made,
//   so a leak of even a byte or two per session exceeds it;
// - resident memory, over its level before the first client: 4 MiB. It is read after the service
//   has handed its allocator's free pages back (malloc_trim), so what stays is memory in use, the
//   per-thread arenas of its pool threads with their bookkeeping, and pages that still hold a live
//   block among freed ones. Without the trim, the pages touched at the busiest moment (the clients
//   outpace the service, which then holds a thousand or more ended sessions with a 64 KiB read
//   buffer each before it has read their end) would stay resident in part for a long time.
// Under a sanitizer the resident memory is not bounded: its allocator holds freed blocks in a
// quarantine of up to 256 MiB (AddressSanitizer) and keeps shadow memory, so only its count of
// bytes in use says whether memory came back.
constexpr long long kHeapSlack = 512ll << 10;
constexpr long long kResidentSlack = 4ll << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct ChurnCase {
  const char* name;
  int clients;       // processes
  int milliseconds;  // of churn
  // The service's platform thread gets next to no CPU: it runs at the lowest priority (nice 19),
  // and the service and its clients share one CPU. So the test does not depend on how loaded or
  // fast the machine is to see whether the service keeps up with its clients when that one
  // thread falls behind the pool (only slower clients are allowed).
  bool starvedPlatformThread;
};
const ChurnCase kChurnCases[] = {
    {"FourProcesses", 4, 30000, false},
    {"SixteenProcesses", 16, 15000, false},
    {"FourProcessesStarvedPlatformThread", 4, 10000, true},
};

// Applies `change` to every thread of process `pid` (the entries of /proc/PID/task); true when it
// succeeded for each.
template <typename Change>
bool forEachThreadOf(pid_t pid, Change change) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  bool all = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    std::ifstream comm(path + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    all = change(tid, name) && all;
  }
  closedir(dir);
  return all;
}

// Puts the service and its clients on one CPU (of those this process may use) and the service's
// platform thread at nice 19. False when that cannot be done.
bool starvePlatformThread(pid_t service, const std::vector<pid_t>& clients) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (cpu == CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  bool platformFound = false;
  auto pin = [&](pid_t tid, const std::string&) {
    return sched_setaffinity(tid, sizeof(one), &one) == 0;
  };
  bool done = forEachThreadOf(service, [&](pid_t tid, const std::string& name) {
    if (name == "binder:platform") {
      platformFound = true;
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) return false;
    }
    return pin(tid, name);
  });
  for (pid_t client : clients) done = forEachThreadOf(client, pin) && done;
  return done && platformFound;
}

struct Client {
  pid_t pid = -1;
  fault_test::Pipe ready;  // 'R', then the summary line
  fault_test::Pipe go;
};

class FaultChurn : public testing::TestWithParam<ChurnCase> {};

TEST_P(FaultChurn, ServiceReturnsToItsStartingDescriptorsAndMemory) {
  const int processes = GetParam().clients;
  const int churnFor = GetParam().milliseconds;
  const int liveAtOnce = processes * kSessionsPerClient;
  fault_test::TemporaryRegistry registry;
  const char* name = "binder_host.test.ITransportTest/churn";
  const pid_t service = transport_test::startPeer({"serve", name});
  ASSERT_GT(service, 0);
  // This session stays up throughout: through it the service reports its heap.
  AIBinder* probe = nullptr;
  const bool published = transport_test::eventually([&] {
    probe = AServiceManager_checkService(name);
    return probe != nullptr;
  });
  if (!published) {
    kill(service, SIGKILL);
    transport_test::waitPeer(service);
    FAIL() << "the service did not publish " << name;
  }
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name, &reason);
  ASSERT_FALSE(path.empty()) << reason;
  auto descriptors = [&] { return fault_test::descriptorCountOf(service); };
  auto heap = [&] {
    int64_t bytes = -1;
    EXPECT_EQ(transport_test::call(probe, transport_test::kHeapInUse, nullptr,
                                   [&](const AParcel* p) { return AParcel_readInt64(p, &bytes); }),
              STATUS_OK);
    return static_cast<long long>(bytes);
  };
  const int descriptorsAtStart = fault_test::settled(descriptors, 20);
  const long long heapAtStart = heap();
  const long long residentAtStart = fault_test::residentBytesOf(service);

  // Each client holds its sessions ('R'), drops them ('D'), then churns; 'G' moves it on.
  std::vector<Client> clients(processes);
  for (Client& client : clients) {
    client.pid = transport_test::startPeerProgram(
        "fault_client",
        {"churn", path, std::to_string(churnFor), std::to_string(kSessionsPerClient),
         std::to_string(kThreadsPerClient), std::to_string(client.ready.write),
         std::to_string(client.go.read)},
        {client.ready.write, client.go.read});
    client.ready.closeWrite();
    client.go.closeRead();
  }
  bool allReady = true;
  for (Client& client : clients) {
    allReady = allReady && client.pid > 0 && fault_test::awaitByte(client.ready.read, 60000) == 'R';
  }
  // Every client holds its sessions now: one socket each in the service.
  const int descriptorsAllLive = descriptors();
  const long long residentAllLive = fault_test::residentBytesOf(service);
  for (Client& client : clients) fault_test::signalByte(client.go.write, 'G');
  for (Client& client : clients) {
    allReady = allReady && fault_test::awaitByte(client.ready.read, 60000) == 'D';
  }
  // The first sessions are dropped: the level that the churn must come back to.
  const int descriptorsWarm = fault_test::settled(descriptors, 20);
  const long long heapWarm = heap();
  const long long residentWarm = fault_test::residentBytesOf(service);
  if (GetParam().starvedPlatformThread) {
    // The platform thread exists now: it ran the ends of the first sessions.
    std::vector<pid_t> pids;
    for (const Client& client : clients) pids.push_back(client.pid);
    EXPECT_TRUE(starvePlatformThread(service, pids))
        << "cannot pin the processes to one CPU or lower the priority of the platform thread";
  }
  for (Client& client : clients) fault_test::signalByte(client.go.write, 'G');

  int mostDescriptors = descriptorsAllLive;
  long long mostResident = residentAllLive;
  const Clock::time_point churnStart = Clock::now();
  // A line every 5 s, so that a person watching the run (ctest -V) sees it move.
  double nextProgressMs = 5000;
  std::vector<int> exits;
  for (Client& client : clients) {
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(client.pid, &status, WNOHANG);
      if (done == client.pid) {
        exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        break;
      }
      if (fault_test::millisecondsSince(churnStart) > churnFor + 60000) {
        kill(client.pid, SIGKILL);
        waitpid(client.pid, nullptr, 0);
        exits.push_back(-1);
        break;
      }
      mostDescriptors = std::max(mostDescriptors, descriptors());
      mostResident = std::max(mostResident, fault_test::residentBytesOf(service));
      if (fault_test::millisecondsSince(churnStart) >= nextProgressMs) {
        std::printf("progress: %.0f of %d s of churn; service descriptors %d (most %d)\n",
                    nextProgressMs / 1000, churnFor / 1000, descriptors(), mostDescriptors);
        std::fflush(stdout);
        nextProgressMs += 5000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const double churnMs = fault_test::millisecondsSince(churnStart);
  long long sessions = 0, calls = 0, failures = 0;
  for (Client& client : clients) {
    char line[128] = {};
    const ssize_t n = read(client.ready.read, line, sizeof(line) - 1);
    long long s = 0, c = 0, f = 0;
    if (n > 0 && std::sscanf(line, "%lld %lld %lld", &s, &c, &f) == 3) {
      sessions += s;
      calls += c;
      failures += f;
    } else {
      ADD_FAILURE() << "a client gave no summary";
    }
  }
  const int descriptorsAtEnd = fault_test::settled(descriptors, 20);
  // The last ended sessions are let go on the service's platform thread (in the starved case a
  // thread that gets next to no CPU): their memory comes back once it has run.
  long long heapAtEnd = heap();
  (void)transport_test::eventually(
      [&] {
        heapAtEnd = heap();
        return heapAtEnd <= heapWarm + kHeapSlack;
      },
      20000);
  const long long residentAtEnd = fault_test::residentBytesOf(service);
  AIBinder_decStrong(probe);
  kill(service, SIGKILL);
  transport_test::waitPeer(service);

  EXPECT_TRUE(allReady) << "not every client opened its sessions";
  EXPECT_GE(descriptorsAllLive, descriptorsAtStart + liveAtOnce)
      << "the service never had every client live at once";
  for (int exit : exits) EXPECT_EQ(exit, 0) << "a client failed (its calls or its sessions)";
  EXPECT_EQ(failures, 0);
  const int descriptorsAllowed = descriptorsAtStart + 2 * liveAtOnce + kDescriptorSpare;
  EXPECT_LE(mostDescriptors, descriptorsAllowed)
      << "ended sessions held the service's descriptors faster than it closed them";
  EXPECT_EQ(descriptorsWarm, descriptorsAtStart);
  EXPECT_EQ(descriptorsAtEnd, descriptorsAtStart) << "the service kept descriptors of old clients";
  EXPECT_LE(heapAtEnd, heapWarm + kHeapSlack)
      << "the service's heap grew with the number of clients it has served";
  const long long residentAllowed = residentAtStart + kResidentSlack;
  if (!kSanitized) {
    EXPECT_LE(residentAtEnd, residentAllowed) << "the service's resident memory stayed up";
  }
  fault_test::figure(
      "%d client processes, %lld sessions and %lld calls in %.1f s, %lld failed; service "
      "descriptors %d at start, %d with %d live clients, %d most (allowed: %d), %d at the end",
      processes, sessions, calls, churnMs / 1000, failures, descriptorsAtStart, descriptorsAllLive,
      liveAtOnce, mostDescriptors, descriptorsAllowed, descriptorsAtEnd);
  fault_test::figure(
      "service heap in use: %.1f KiB at start, %.1f KiB after the first %d clients, %.1f KiB at "
      "the end (allowed: %.1f KiB)",
      heapAtStart / 1024.0, heapWarm / 1024.0, liveAtOnce, heapAtEnd / 1024.0,
      (heapWarm + kHeapSlack) / 1024.0);
  fault_test::figure(
      "service resident memory: %.1f MiB at start, %.1f MiB with %d live clients, %.1f MiB after "
      "them, %.1f MiB most, %.1f MiB at the end (allowed: %.1f MiB%s)",
      residentAtStart / 1048576.0, residentAllLive / 1048576.0, liveAtOnce,
      residentWarm / 1048576.0, mostResident / 1048576.0, residentAtEnd / 1048576.0,
      residentAllowed / 1048576.0, kSanitized ? ", not checked under a sanitizer" : "");
}

INSTANTIATE_TEST_SUITE_P(Clients, FaultChurn, testing::ValuesIn(kChurnCases),
                         [](const testing::TestParamInfo<ChurnCase>& each) {
                           return std::string(each.param.name);
                         });

}  // namespace
