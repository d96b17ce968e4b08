#include "environment.h"

#include <android/binder_manager.h>
#include <binder_host/session.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "compare_support.h"

namespace compare {

namespace {

struct State {
  std::mutex mutex;
  std::unique_ptr<TempDirectory> scratch;
  std::vector<Child> peers;
  std::vector<std::string> peerNames;
  std::string floorPath;
  std::string grpcPath;
  std::shared_ptr<::aidl::vendor::velra::hardware::aiservice::IAiService> service;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Starts `program` and waits for its "ready" line.
void startPeer(const std::string& program, const std::vector<std::string>& args) {
  Child child(programPath(program), args);
  std::string line = child.readLine();
  if (line != "ready") die(program + " answered '" + line + "' instead of ready", false);
  state().peers.push_back(std::move(child));
  state().peerNames.push_back(program);
}

}  // namespace

void setUpEnvironment() {
  State& s = state();
  s.scratch = std::make_unique<TempDirectory>();
  std::string registry = s.scratch->path() + "/registry";
  if (mkdir(registry.c_str(), 0700) != 0) die("mkdir " + registry);
  setenv("BINDER_HOST_DIR", registry.c_str(), 1);
  // A served session that carries no call for this long ends (5 minutes by default). The run's
  // sessions sit idle while other groups run, and a session cut mid-run turns the next figure of
  // its group into an error; the service peer and the load clients inherit this (a day).
  setenv("BINDER_HOST_IDLE_TIMEOUT_MS", "86400000", 1);
}

void tearDownEnvironment() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.service.reset();
  s.peers.clear();
  s.peerNames.clear();
  s.scratch.reset();
}

pid_t peerPid(const std::string& program) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t i = 0; i < s.peers.size(); ++i) {
    if (s.peerNames[i] == program) return s.peers[i].pid();
  }
  return -1;
}

const std::string& scratchDirectory() { return state().scratch->path(); }

std::string programPath(const std::string& name) {
  return std::string(BINDER_HOST_COMPARE_PROGRAM_DIR) + "/" + name;
}

const std::string& floorSocketPath() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.floorPath.empty()) {
    std::string path = s.scratch->path() + "/floor.sock";
    startPeer("compare_floor_peer", {path});
    s.floorPath = path;
  }
  return s.floorPath;
}

#if BINDER_HOST_COMPARE_GRPC
const std::string& grpcSocketPath() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.grpcPath.empty()) {
    std::string path = s.scratch->path() + "/grpc.sock";
    startPeer("compare_grpc_peer", {path});
    s.grpcPath = path;
  }
  return s.grpcPath;
}
#endif

std::shared_ptr<::aidl::vendor::velra::hardware::aiservice::IAiService> remoteService() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.service) {
    // The service's thread pool size, 8 unless COMPARE_SERVICE_THREADS says otherwise (a knob
    // for finding out what the pool's size costs a single caller).
    const char* threads = getenv("COMPARE_SERVICE_THREADS");
    startPeer("compare_service_peer", {threads != nullptr && *threads != '\0' ? threads : "8"});
    // The session without the shared-memory rings (they are on by default): the rows "with
    // rings" use a session of their own (ring.cpp) and compare the two.
    binder_host::setSharedMemoryRings(0);
    ndk::SpAIBinder binder(AServiceManager_waitForService(kServiceInstance));
    binder_host::setSharedMemoryRings(-1);
    s.service = ::aidl::vendor::velra::hardware::aiservice::IAiService::fromBinder(binder);
    if (!s.service) die("the benchmark service could not be reached", false);
  }
  return s.service;
}

}  // namespace compare
