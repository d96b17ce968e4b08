// Transaction traces of a real service process and this process as its client: the traces of
// both, merged by tools/aiservice-trace, name every call made here once on each side, linked, with
// its method and outcome; the summary counts the calls made; payloads decode into the records'
// fields; the service's calls back into a listener here nest inside the call that made them.
// The merged file is checked by tests/support/trace_check.py (a JSON parser, python3).
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/trace.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aiservice_test_helpers.h"
#include "test_support.h"

namespace {

using namespace aiservice_test;

// The source root, two levels above the test data directory; the checker script and the merging
// tool are both run from there.
const std::string kSourceDir = std::string(BINDER_HOST_TEST_DATA_DIR) + "/../..";

// peer_trace_service writing its trace to `trace`; SIGTERM completes the trace.
class TracedService {
 public:
  // Builds the argument and environment arrays before fork, because the child of a process with
  // several threads may only make async-signal-safe calls, and building strings or vectors
  // allocates. The child goes straight to execve.
  TracedService(const std::string& registry, const std::string& name, const std::string& trace) {
    const std::string program = std::string(BINDER_HOST_PEER_DIR) + "/peer_trace_service";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // Drops every inherited variable with this prefix, so the three added below are the only
      // ones the peer sees and no duplicate can shadow them.
      if (std::string(*entry).rfind("BINDER_HOST_", 0) != 0) environment.push_back(*entry);
    }
    environment.push_back("BINDER_HOST_DIR=" + registry);
    environment.push_back("BINDER_HOST_TRACE=" + trace);
    environment.push_back("BINDER_HOST_TRACE_PAYLOAD=1");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // execve takes non-const pointers and `name` is const, so argv points into this copy, which
    // must outlive the fork.
    std::string nameCopy = name;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nameCopy.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied
      // from the parent; stop() would then return 127.
      _exit(127);
    }
  }
  // Does nothing after a completed stop(). When an ASSERT leaves the test early, or stop() timed
  // out, the peer is still running and is killed and reaped here.
  ~TracedService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM and waits up to 20 s; the exit status, or -1.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the peer is still running. On timeout pid_ keeps its
    // value, so the destructor can still kill the peer.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A peer ended by a signal, SIGTERM included, gives -1; only a normal exit gives its own
    // status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The order matters: tracing starts before the first lookup, both processes finish their traces
// after the last call, and only then are the files merged and compared with the expected counts.
TEST(TraceEndToEnd, MergedTraceLinksEveryCallWithItsMethodAndOutcome) {
  const std::string dir = test_support::makeTempDirectory();
  const std::string registry = dir + "/registry";
  ASSERT_EQ(mkdir(registry.c_str(), 0700), 0);
  setenv("BINDER_HOST_DIR", registry.c_str(), 1);
  ABinderProcess_startThreadPool();  // the listener's calls
  const std::string name = std::string(IAiService::descriptor) + "/traced";
  TracedService peer(registry, name, dir + "/service.json");

  binder_host::TraceOptions options;
  options.payload = true;
  // The tracer puts the process id in place of %p, which is why clientTrace is built from
  // getpid().
  ASSERT_TRUE(binder_host::startTrace((dir + "/client-%p.json").c_str(), options));
  const std::string clientTrace = dir + "/client-" + std::to_string(getpid()) + ".json";
  {
    // The block ends the life of the binder, the proxy and the listener reference before the
    // client's trace is stopped.
    ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
    ASSERT_NE(binder.get(), nullptr);
    std::shared_ptr<IAiService> service = IAiService::fromBinder(binder);
    ASSERT_NE(service, nullptr);

    std::string version;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->getVersion(&version).isOk());
    AiContext context;
    context.list1 = {"a", "b"};
    int64_t handle = 0;
    ASSERT_TRUE(service->create(5, context, &handle).isOk());
    AiModel refused;
    // The service refuses a negative value1 with its own error 7, expected below as one
    // EX_SERVICE_SPECIFIC(7) failure on both sides.
    refused.value1 = -1;
    int32_t loaded = 0;
    EXPECT_EQ(service->loadModel(handle, refused, &loaded).getServiceSpecificError(), 7);
    AiAllocateInfo bad;
    // This refused call and the successful one after it make the expected count of 2 with one
    // failure.
    bad.value1 = -1;
    AiBuffer buffer;
    EXPECT_EQ(service->allocateBuffer(1, bad, &buffer).getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    AiAllocateInfo good;
    good.value1 = 64;
    good.value2 = 2;
    ASSERT_TRUE(service->allocateBuffer(1, good, &buffer).isOk());
    auto listener = ndk::SharedRefBase::make<RecordingListener>();
    ASSERT_TRUE(service->registerListener(9, listener).isOk());
    const size_t messages = listenerMessages().size();
    // onMessage is oneway, so registerListener can return before the messages have arrived.
    // Waiting for all of them keeps the onMessage counts exact.
    ASSERT_EQ(listener->waitForMessages(messages, std::chrono::seconds(20)).size(), messages);
    ASSERT_TRUE(service->unregisterListener(9).isOk());
  }
  ASSERT_TRUE(binder_host::stopTrace());
  // Status 0 means the peer handled SIGTERM and exited normally, so service.json is ready to be
  // read.
  ASSERT_EQ(peer.stop(), 0);

  const std::string count = std::to_string(listenerMessages().size());
  // Payloads decode into the records' fields. The tool reads the host layout of strings, so in
  // the build with the alternative layout (whose every request starts with a string) nothing is
  // asked of the decoding.
#ifdef BINDER_HOST_ALT_LAYOUT
  const std::string decoded = "[]";
#else
  const std::string decoded = R"json([
  {"method": "IAiService.create", "side": "server", "path": ["request", "clientId"], "equals": 5},
  {"method": "IAiService.create", "side": "server", "path": ["request", "context", "list1"],
   "equals": ["a", "b"]},
  {"method": "IAiService.getVersion", "side": "client", "path": ["reply", "result"],
   "equals": "echo service 1.0 \u00e9\u2713"},
  {"method": "IAiService.loadModel", "side": "client", "path": ["reply", "serviceError"],
   "equals": 7},
  {"method": "IAiService.allocateBuffer", "side": "client",
   "path": ["reply", "result", "nativeHandle", "fds"], "equals": ["<fd>"]},
  {"method": "IAiServiceListener.onMessage", "side": "server", "path": ["request", "message"],
   "equals": "first"}
 ]
)json";
#endif
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the checker opens it. The raw string is interrupted only to insert the message count
  // and the decoded list.
  std::ofstream(dir + "/expect.json") << R"json({
 "counts": [
  {"method": "IAiService.getVersion", "side": "client", "count": 3},
  {"method": "IAiService.getVersion", "side": "server", "count": 3},
  {"method": "IAiService.create", "side": "client", "count": 1},
  {"method": "IAiService.loadModel", "side": "client", "count": 1,
   "failures": {"EX_SERVICE_SPECIFIC(7)": 1}},
  {"method": "IAiService.loadModel", "side": "server", "count": 1,
   "failures": {"EX_SERVICE_SPECIFIC(7)": 1}},
  {"method": "IAiService.allocateBuffer", "side": "client", "count": 2,
   "failures": {"EX_ILLEGAL_ARGUMENT": 1}},
  {"method": "IAiService.registerListener", "side": "client", "count": 1},
  {"method": "IAiService.unregisterListener", "side": "client", "count": 1},
  {"method": "IAiServiceListener.getInterfaceVersion", "side": "client", "count": 1},
  {"method": "IAiServiceListener.getInterfaceHash", "side": "server", "count": 1},
  {"method": "IAiServiceListener.onMessage", "side": "client", "count": )json" +
                                             count + R"json(},
  {"method": "IAiServiceListener.onMessage", "side": "server", "count": )json" +
                                             count + R"json(}
 ],
 "decoded": )json" + decoded + R"json(,
 "nested": [
  {"outer": "IAiService.registerListener", "inner": "IAiServiceListener.getInterfaceVersion"},
  {"outer": "IAiService.registerListener", "inner": "IAiServiceListener.getInterfaceHash"}
 ],
 "oneway": ["IAiServiceListener.onMessage"]
})json";
  std::string output;
  const int status =
      test_support::runProgram({"python3", kSourceDir + "/tests/support/trace_check.py",
                                kSourceDir + "/tools/aiservice-trace/aiservice-trace", dir,
                                dir + "/expect.json", dir + "/service.json", clientTrace},
                               &output);
  EXPECT_EQ(status, 0) << output;
  std::error_code ignored;
  // After a failure the directory stays, so that the traces and expect.json can be examined.
  if (!HasFailure()) std::filesystem::remove_all(dir, ignored);
}

}  // namespace
