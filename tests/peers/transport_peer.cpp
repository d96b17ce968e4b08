// The second process of the transport tests. Modes:
//   serve NAME          publish a test object under NAME, then serve on the joined pool thread
//   serve-fd FD         serve a test object on the inherited connected socket FD
//   nested-client NAME  without any thread pool: find NAME, pass it an object of ours and have it
//                       call that object back while we wait (exit 0 when the answer is right)
//   register NAME       try to publish NAME: exit 3 when refused, else serve like "serve"
//   flood-server NAME   publish a test object served by exactly one binder thread
//   flood-client NAME   have NAME flood us with one-way calls while we flood it (exit 0 when both
//                       get through)
//   pool-check -        in this fresh process: no thread before it is needed, the pool's start and
//                       maximum (exit 0 when all holds, else a code naming the failed check)
//   idle-listener FD,PIPE  on the inherited connected socket FD, hand the served root an object
//                       of ours (kHoldBinder), then read nothing at all (no thread pool, no call)
//                       until a byte arrives on the inherited PIPE; then start the thread pool
//                       and serve until PIPE closes
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "transport_service.h"

using namespace transport_test;

namespace {

int nestedClient(const char* name) {
  AIBinder* service = AServiceManager_waitForService(name);
  if (service == nullptr) return 2;
  AIBinder* local = newObject();
  int32_t answer = 0;
  binder_status_t status = call(
      service, kCallBack,
      [&](AParcel* p) {
        binder_status_t s = AParcel_writeStrongBinder(p, local);
        return s == STATUS_OK ? AParcel_writeInt32(p, 41) : s;
      },
      [&](const AParcel* p) { return AParcel_readInt32(p, &answer); });
  AIBinder_decStrong(local);
  AIBinder_decStrong(service);
  if (status != STATUS_OK) {
    fprintf(stderr, "peer: callback call failed: %d\n", status);
    return 1;
  }
  if (ABinderProcess_isThreadPoolStarted()) return 4;
  return answer == 42 ? 0 : 1;
}

// Both sides write a lot to each other at the same time while neither has a thread free to
// read: the service (one pool thread) floods our listener while we flood the service.
int floodClient(const char* name) {
  constexpr int32_t kCalls = 16;
  constexpr int32_t kSize = 256 * 1024;
  AIBinder* service = AServiceManager_waitForService(name);
  if (service == nullptr) return 2;
  AIBinder* listener = newObject();
  // Handing the listener over is a two-way call, so its interface query is answered here.
  binder_status_t status = sendBinder(service, kHoldBinder, listener);
  if (status == STATUS_OK) {
    status = call(
        service, kFloodBack,
        [&](AParcel* p) {
          binder_status_t s = AParcel_writeInt32(p, kCalls);
          return s == STATUS_OK ? AParcel_writeInt32(p, kSize) : s;
        },
        nullptr, FLAG_ONEWAY);
  }
  const std::vector<int8_t> padding(kSize, 2);
  for (int32_t i = 0; status == STATUS_OK && i < kCalls; ++i) {
    status = call(
        service, kRecordOneway,
        [&](AParcel* p) {
          binder_status_t s = AParcel_writeInt32(p, i);
          return s == STATUS_OK ? AParcel_writeByteArray(p, padding.data(), kSize) : s;
        },
        nullptr, FLAG_ONEWAY);
  }
  int32_t pid = 0;
  if (status == STATUS_OK) {
    status =
        call(service, kPid, nullptr, [&](const AParcel* p) { return AParcel_readInt32(p, &pid); });
  }
  AIBinder_decStrong(listener);
  AIBinder_decStrong(service);
  return status == STATUS_OK && pid > 0 ? 0 : 1;
}

// Threads of this process named `name`.
int threadsNamed(const char* name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char comm[64] = {};
    if (fgets(comm, sizeof(comm), file) != nullptr &&
        std::string(comm) == std::string(name) + "\n") {
      ++count;
    }
    fclose(file);
  }
  closedir(tasks);
  return count;
}

int threadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Checks the pool's life in a fresh process; each failure has its own exit code.
int poolCheck() {
  AIBinder* object = newObject();
  if (threadCount() != 1) return 10;  // nothing started before it is needed
  if (ABinderProcess_isThreadPoolStarted()) return 11;
  if (!ABinderProcess_setThreadPoolMaxThreadCount(2)) return 12;
  ABinderProcess_startThreadPool();
  ABinderProcess_startThreadPool();
  if (!ABinderProcess_isThreadPoolStarted()) return 13;
  if (ABinderProcess_setThreadPoolMaxThreadCount(3)) return 14;
  if (!eventually([] { return threadsNamed("binder:pool") == 1; })) return 15;
  AIBinder* remote = binder_host::makeSessionPair(object);
  if (remote == nullptr) return 16;
  std::atomic<int> failures{0};
  std::atomic<int> most{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (call(remote, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, 100); }) !=
          STATUS_OK) {
        failures.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    int now = threadsNamed("binder:pool");
    if (now > most.load()) most = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& caller : callers) caller.join();
  AIBinder_decStrong(remote);
  AIBinder_decStrong(object);
  if (failures.load() != 0) return 17;
  if (most.load() != 2) return 18;  // grew to its maximum, not past it
  return 0;
}

// A client that hands the service a listener and then reads nothing until told to.
int idleListener(const char* fds) {
  int socketFd = -1, pipeFd = -1;
  if (sscanf(fds, "%d,%d", &socketFd, &pipeFd) != 2) return 2;
  AIBinder* service = binder_host::connectSocket(socketFd);
  if (service == nullptr) return 2;
  AIBinder* listener = newObject();
  if (sendBinder(service, kHoldBinder, listener) != STATUS_OK) return 1;
  char byte = 0;
  if (read(pipeFd, &byte, 1) != 1) return 1;
  ABinderProcess_startThreadPool();
  while (read(pipeFd, &byte, 1) > 0) {
  }
  AIBinder_decStrong(listener);
  AIBinder_decStrong(service);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s serve|serve-fd|nested-client|register ARG\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "nested-client") return nestedClient(argv[2]);
  if (mode == "pool-check") return poolCheck();
  if (mode == "flood-client") return floodClient(argv[2]);
  if (mode == "idle-listener") return idleListener(argv[2]);
  if (mode == "flood-server") {
    // Exactly one binder thread: while it writes, nothing else here reads.
    ABinderProcess_setThreadPoolMaxThreadCount(1);
    AIBinder* object = newObject();
    if (AServiceManager_addService(object, argv[2]) != EX_NONE) return 3;
    ABinderProcess_startThreadPool();
    for (;;) pause();
  }
  if (mode == "serve-fd") {
    ABinderProcess_startThreadPool();
    AIBinder* object = newObject();
    const binder_status_t status = binder_host::serveSocket(atoi(argv[2]), object);
    AIBinder_decStrong(object);  // the session holds it
    if (status != STATUS_OK) return 2;
    ABinderProcess_joinThreadPool();
  }
  if (mode == "serve" || mode == "register") {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    AIBinder* object = newObject();
    if (AServiceManager_addService(object, argv[2]) != EX_NONE) {
      AIBinder_decStrong(object);
      return 3;
    }
    ABinderProcess_startThreadPool();
    ABinderProcess_joinThreadPool();
  }
  return 2;
}
