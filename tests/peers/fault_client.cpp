// The client processes of the fault tests. Modes:
//   listen NAME CLIENT_ID READY_FD
//       finds the IAiService NAME, registers a listener for CLIENT_ID, writes 'R' to READY_FD once
//       registered, and waits (up to 60 s) for the message "bye": exit 0 when it comes.
//   churn PATH MILLISECONDS SESSIONS THREADS READY_FD GO_FD
//       against the transport test object served at the socket PATH: opens SESSIONS sessions at
//       once and calls each, writes 'R' to READY_FD and waits for 'G' on GO_FD; then drops them,
//       writes 'D' and waits for 'G' again; then, on THREADS threads for MILLISECONDS, opens
//       SESSIONS / THREADS sessions at a time, calls each (a sum, a binder round trip, a
//       descriptor round trip) and drops them again.
//       At the end writes "SESSIONS CALLS FAILURES\n" to READY_FD; exit 0 when nothing failed.
//   first-use-at-limit NAME
//       takes every free descriptor, then uses the platform for the first time: starting the
//       thread pool, publishing an object under NAME and making a session pair must each fail
//       (and not crash); once the descriptors are free again, the same calls must work and a call
//       over the session pair must be answered. Exit 0 when all of that held.
// Exit status 2 for bad arguments; other non-zero values name the step that failed.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../library/aiservice_test_helpers.h"
#include "fault_support.h"
#include "transport_service.h"

namespace {

int listen(const char* name, int32_t clientId, int readyFd) {
  ABinderProcess_startThreadPool();  // to receive the listener's messages
  std::shared_ptr<aiservice_test::IAiService> service =
      aiservice_test::IAiService::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(name)));
  if (service == nullptr) return 3;
  auto listener = ndk::SharedRefBase::make<aiservice_test::RecordingListener>(EX_NONE);
  if (!service->registerListener(clientId, listener).isOk()) return 4;
  if (!fault_test::signalByte(readyFd, 'R')) return 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> messages =
        listener->waitForMessages(seen + 1, std::chrono::milliseconds(100));
    for (const std::string& message : messages) {
      if (message == "bye") return 0;
    }
    seen = messages.size();
  }
  return 6;
}

// Calls one session's root: a sum, our object there and back, one descriptor there and back.
// The number of calls that failed.
int exercise(AIBinder* root, int32_t round, AIBinder* local, int descriptor) {
  int failures = 0;
  int32_t sum = 0;
  if (transport_test::add(root, round, 1, &sum) != STATUS_OK || sum != round + 1) ++failures;
  AIBinder* back = nullptr;
  if (transport_test::sendBinder(root, transport_test::kEchoBinder, local, &back) != STATUS_OK ||
      back != local) {
    ++failures;
  }
  if (back != nullptr) AIBinder_decStrong(back);
  std::vector<int> fds;
  const binder_status_t echoed = transport_test::call(
      root, transport_test::kEchoFds,
      [&](AParcel* p) {
        binder_status_t s = AParcel_writeInt32(p, 1);
        return s == STATUS_OK ? AParcel_writeParcelFileDescriptor(p, descriptor) : s;
      },
      [&](const AParcel* p) { return transport_test::readFds(p, &fds); });
  if (echoed != STATUS_OK || fds.size() != 1) ++failures;
  for (int fd : fds) close(fd);
  return failures;
}

constexpr int kCallsPerSession = 3;

int churn(const char* path, int milliseconds, int sessions, int threads, int readyFd, int goFd) {
  if (sessions <= 0 || threads <= 0 || sessions < threads) return 2;
  ABinderProcess_startThreadPool();
  const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  AIBinder* local = transport_test::newObject();
  std::atomic<long long> opened{0}, calls{0}, failures{0};

  // All at once first, so that the service sees every client of every process together.
  std::vector<AIBinder*> held;
  for (int i = 0; i < sessions; ++i) {
    AIBinder* root = binder_host::connectToPath(path);
    if (root == nullptr) return 3;
    held.push_back(root);
    ++opened;
    calls += kCallsPerSession;
    failures += exercise(root, i, local, descriptor);
  }
  if (!fault_test::signalByte(readyFd, 'R')) return 4;
  if (fault_test::awaitByte(goFd, -1) != 'G') return 5;
  for (AIBinder* root : held) AIBinder_decStrong(root);
  held.clear();
  if (!fault_test::signalByte(readyFd, 'D')) return 4;
  if (fault_test::awaitByte(goFd, -1) != 'G') return 5;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int32_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        std::vector<AIBinder*> mine;
        for (int i = 0; i < sessions / threads; ++i) {
          AIBinder* root = binder_host::connectToPath(path);
          if (root == nullptr) {
            ++failures;
            continue;
          }
          ++opened;
          mine.push_back(root);
        }
        for (AIBinder* root : mine) {
          calls += kCallsPerSession;
          failures += exercise(root, round * 100 + t, local, descriptor);
        }
        for (AIBinder* root : mine) AIBinder_decStrong(root);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  AIBinder_decStrong(local);
  close(descriptor);
  const std::string summary = std::to_string(opened.load()) + " " + std::to_string(calls.load()) +
                              " " + std::to_string(failures.load()) + "\n";
  if (::write(readyFd, summary.data(), summary.size()) != static_cast<ssize_t>(summary.size())) {
    return 6;
  }
  return failures.load() == 0 ? 0 : 1;
}

int firstUseAtLimit(const char* name) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's vptr check needs a pipe; the platform needs three descriptors at first use.
  for (int i = 0; i < 2 && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
#endif
  // With no descriptor free, each use fails with its status and nothing is left behind.
  ABinderProcess_startThreadPool();
  if (ABinderProcess_isThreadPoolStarted()) return 4;
  AIBinder* object = transport_test::newObject();
  if (AServiceManager_addService(object, name) == EX_NONE) return 5;
  AIBinder* remote = binder_host::makeSessionPair(object);
  if (remote != nullptr) return 6;
  // Once descriptors are free, the same calls work.
  for (int fd : fillers) close(fd);
  ABinderProcess_startThreadPool();
  if (!ABinderProcess_isThreadPoolStarted()) return 7;
  if (AServiceManager_addService(object, name) != EX_NONE) return 8;
  remote = binder_host::makeSessionPair(object);
  if (remote == nullptr) return 9;
  int32_t sum = 0;
  const binder_status_t status = transport_test::add(remote, 20, 22, &sum);
  AIBinder_decStrong(remote);
  AIBinder_decStrong(object);
  return status == STATUS_OK && sum == 42 ? 0 : 10;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 5) {
    return listen(argv[2], static_cast<int32_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  }
  if (mode == "churn" && argc == 8) {
    return churn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                 std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (mode == "first-use-at-limit" && argc == 3) return firstUseAtLimit(argv[2]);
  std::fprintf(stderr,
               "usage: %s listen NAME CLIENT_ID READY_FD\n"
               "       %s churn PATH MILLISECONDS SESSIONS THREADS READY_FD GO_FD\n"
               "       %s first-use-at-limit NAME\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
