// The descriptors, listeners and concurrency-and-death groups, and the client processes they
// start (childMain).
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "checks.h"

extern char** environ;

namespace aiservice_conformance {

using namespace internal;

namespace {

constexpr int32_t kClientId = 770017;
constexpr int32_t kListenerClientId = 770018;
constexpr int32_t kNeverClientId = 770019;  // never given a listener
constexpr int64_t kNoHandle = -1;

// A client process started from the helper program; its stdout is read line by line.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const Options& options, const std::vector<std::string>& arguments, std::string* why) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      *why = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> all = {options.helperProgram, kChildArgument};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : all) argv.push_back(text.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, options.helperProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      pid_ = 0;
      *why = "cannot start " + options.helperProgram + ": " + std::strerror(spawned);
      return false;
    }
    out_ = pipeFds[0];
    return true;
  }

  // The next line of its output, waiting up to `seconds`; false at the end or the deadline.
  bool readLine(double seconds, std::string* line) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        *line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return true;
      }
      const double left = seconds - secondsSince(start);
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits up to `seconds` for it to end; its wait status, or -1 (then it is killed).
  int wait(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        return status;
      }
      if (secondsSince(start) > seconds) {
        stop();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffered_;
};

aidl_ai::AiBuffer bufferOf(int memfd) {
  aidl_ai::AiBuffer buffer;
  buffer.nativeHandle.fds.emplace_back(fcntl(memfd, F_DUPFD_CLOEXEC, 0));
  buffer.nativeHandle.ints.push_back(4096);
  buffer.value1 = 1;
  return buffer;
}

aidl_ai::AiTensor tensorOf(int memfd) {
  aidl_ai::AiTensor tensor;
  tensor.tensorInfo.value1 = 1;
  tensor.tensorInfo.value2 = 4;
  tensor.tensorInfo.values = {1};
  tensor.buffer = bufferOf(memfd);
  return tensor;
}

std::string pidProblem(Context& ctx) {
  if (ctx.link.pid() <= 0) return "the service's pid is unknown (give --service-pid)";
  if (descriptorCount(ctx.link.pid()) < 0) {
    return "cannot read /proc/" + std::to_string(ctx.link.pid()) +
           "/fd (the service runs as another user?)";
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// descriptors

void checkRequestDescriptors(Context& ctx, Result& r) {
  if (std::string why = pidProblem(ctx); !why.empty()) return skip(r, why);
  const pid_t pid = ctx.link.pid();
  const auto& proxy = ctx.link.proxy();
  constexpr int kRounds = 20;
  // One method at a time, so that a leak names the method whose requests caused it.
  const struct {
    const char* method;
    int descriptors;  // in each request
  } kMethods[] = {{"releaseBuffer", 1}, {"loadModel", 1}, {"run", 2}};
  int before = settledDescriptorCount(pid, ctx.options.answerSeconds);
  const int first = before;
  int sent = 0;
  std::vector<std::string> leaks;
  for (const auto& method : kMethods) {
    const std::string name = method.method;
    for (int i = 0; i < kRounds; ++i) {
      int32_t result = 0;
      const bool answered = ctx.link.timed([&] {
        if (name == "releaseBuffer") {
          (void)proxy->releaseBuffer(kClientId, bufferOf(ctx.link.memfd()), &result);
        } else if (name == "loadModel") {
          aidl_ai::AiModel model;
          model.value1 = model.value2 = model.value3 = 1;
          model.buffer = bufferOf(ctx.link.memfd());
          (void)proxy->loadModel(kNoHandle, model, &result);
        } else {
          std::vector<aidl_ai::AiTensor> inputs, outputs;
          inputs.push_back(tensorOf(ctx.link.memfd()));
          outputs.push_back(tensorOf(ctx.link.memfd()));
          (void)proxy->run(kNoHandle, inputs, outputs, &result);
        }
      });
      if (!answered) return fail(r, "no answer to " + name + " with descriptors");
    }
    sent += kRounds * method.descriptors;
    // The dispatcher closes them when each call returns; the bound leaves room for a slow host,
    // and a count that stands still above the target is a leak that waiting does not mend.
    const int after = waitForDescriptors(pid, before, std::min(3.0, ctx.options.answerSeconds),
                                         kDescriptorsStillSeconds);
    if (after > before) {
      leaks.push_back(name + ": " + std::to_string(after - before) + " more after " +
                      std::to_string(kRounds) + " requests that carried " +
                      std::to_string(kRounds * method.descriptors) + " (" + std::to_string(before) +
                      " before, " + std::to_string(after) + " after)");
    }
    before = after;
  }
  if (!leaks.empty()) {
    std::string joined;
    for (const std::string& leak : leaks) joined += (joined.empty() ? "" : "; ") + leak;
    return fail(r, "the service holds more descriptors after requests that carried some, " +
                       joined +
                       ": the descriptors of request records belong to the dispatcher and "
                       "close when the call returns; a service duplicates what it keeps and "
                       "closes that itself");
  }
  pass(r, std::to_string(sent) + " descriptors sent in " + std::to_string(kRounds * 3) +
              " releaseBuffer, loadModel and run requests; the service's descriptors back to " +
              std::to_string(first));
}

void checkReturnedDescriptors(Context& ctx, Result& r) {
  aidl_ai::AiAllocateInfo info;
  info.value1 = ctx.options.profile.haveAllocate ? ctx.options.profile.allocateValue1 : 4096;
  info.value2 = ctx.options.profile.haveAllocate ? ctx.options.profile.allocateValue2 : 0;
  const pid_t pid = ctx.link.pid();
  const bool counting = pidProblem(ctx).empty();
  const int before = counting ? settledDescriptorCount(pid, ctx.options.answerSeconds) : -1;
  aidl_ai::AiBuffer buffer;
  ndk::ScopedAStatus status;
  if (!ctx.link.timed(
          [&] { status = ctx.link.proxy()->allocateBuffer(kClientId, info, &buffer); })) {
    return fail(r, "no answer to allocateBuffer");
  }
  if (!status.isOk()) {
    return skip(r, "allocateBuffer(value1 " + std::to_string(info.value1) + ", value2 " +
                       std::to_string(info.value2) + ") was refused (" + describe(status.get()) +
                       "); a profile's 'allocate' line gives a request the service accepts");
  }
  std::vector<int> fds;
  for (const auto& fd : buffer.nativeHandle.fds) fds.push_back(fd.get());
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0 || fcntl(fds[i], F_GETFD) < 0) {
      return fail(r,
                  "descriptor " + std::to_string(i) + " of the returned buffer is not open here");
    }
    for (size_t j = 0; j < i; ++j) {
      if (fds[j] == fds[i]) return fail(r, "the returned buffer holds one descriptor twice");
    }
  }
  const int held = counting ? settledDescriptorCount(pid, ctx.options.answerSeconds) : -1;
  int32_t result = 0;
  ndk::ScopedAStatus released;
  ctx.link.timed([&] { released = ctx.link.proxy()->releaseBuffer(kClientId, buffer, &result); });
  // The client's copies are its own: closing them leaves the service's alone.
  buffer = aidl_ai::AiBuffer();
  for (int fd : fds) {
    if (fcntl(fd, F_GETFD) >= 0) {
      return fail(r, "descriptor " + std::to_string(fd) +
                         " stayed open after its AiBuffer was "
                         "destroyed");
    }
  }
  std::string extra;
  if (counting && released.isOk()) {
    const int after = waitForDescriptors(pid, before, std::min(3.0, ctx.options.answerSeconds),
                                         kDescriptorsStillSeconds);
    if (after > before) {
      const int opened = held - before;
      return fail(r, "of the " + std::to_string(opened) +
                         " descriptors that allocateBuffer made the service open (for a buffer "
                         "of " +
                         std::to_string(fds.size()) + "), " + std::to_string(after - before) +
                         " still open after an ok releaseBuffer (expected " +
                         std::to_string(before) + ", got " + std::to_string(after) +
                         "): whatever allocateBuffer opens for a buffer (its descriptor, a "
                         "duplicate of it) must be closed by the time releaseBuffer answers");
    }
    extra = "; while allocated the service held " + std::to_string(held - before) +
            ", after releaseBuffer its descriptors are back to " + std::to_string(before);
  }
  pass(r, "allocateBuffer returned " + std::to_string(fds.size()) +
              " descriptors, open, distinct and owned by this client" + extra);
}

// ---------------------------------------------------------------------------------------------
// listeners

// The status of unregisterListener for a client id, as exception and service-specific code.
bool unregisterAnswer(Context& ctx, int32_t clientId, ndk::ScopedAStatus* status) {
  return ctx.link.timed([&] { *status = ctx.link.proxy()->unregisterListener(clientId); });
}

bool sameAnswer(const ndk::ScopedAStatus& a, const ndk::ScopedAStatus& b) {
  return a.isOk() == b.isOk() &&
         AStatus_getExceptionCode(a.get()) == AStatus_getExceptionCode(b.get()) &&
         AStatus_getServiceSpecificError(a.get()) == AStatus_getServiceSpecificError(b.get());
}

void checkRegisterUnregister(Context& ctx, Result& r) {
  std::weak_ptr<KitListener> watched;
  {
    auto listener = ndk::SharedRefBase::make<KitListener>();
    watched = listener;
    ndk::ScopedAStatus status;
    if (!ctx.link.timed(
            [&] { status = ctx.link.proxy()->registerListener(kListenerClientId, listener); })) {
      return fail(r, "no answer to registerListener");
    }
    ctx.noteSent(7, nullptr, STATUS_OK, status.isOk());
    if (!status.isOk()) {
      return fail(r, "registerListener of a live listener failed: " + describe(status.get()));
    }
    if (!unregisterAnswer(ctx, kListenerClientId, &status)) {
      return fail(r, "no answer to unregisterListener");
    }
    ctx.noteSent(12, nullptr, STATUS_OK, status.isOk());
    if (!status.isOk()) {
      return fail(r, "unregisterListener after registerListener failed: " + describe(status.get()));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  while (!watched.expired() && secondsSince(start) < ctx.options.answerSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!watched.expired()) {
    return fail(r, "the service still holds the listener " +
                       std::to_string(static_cast<int>(ctx.options.answerSeconds)) +
                       " s after unregisterListener answered ok: release it when it is removed");
  }
  pass(r, "registered, removed, and the service let go of the listener's binder");
}

void checkDeadClientListener(Context& ctx, Result& r) {
  if (ctx.options.helperProgram.empty()) return skip(r, "no helper program to run a client");
  if (std::string why = pidProblem(ctx); !why.empty()) return skip(r, why);
  const Profile& profile = ctx.options.profile;
  const auto noListener = profile.codes.find("no-listener");
  ndk::ScopedAStatus without;
  if (!unregisterAnswer(ctx, kNeverClientId, &without))
    return fail(r, "no answer to unregisterListener");
  if (without.isOk() && noListener == profile.codes.end()) {
    return skip(r,
                "unregisterListener answers ok for a client id without a listener, so the "
                "kit cannot tell whether a listener is kept; a profile's no-listener code "
                "decides");
  }
  const pid_t pid = ctx.link.pid();
  const int before = settledDescriptorCount(pid, ctx.options.answerSeconds);
  const int32_t childId = kListenerClientId + 10;
  Child child;
  std::string why;
  if (!child.start(ctx.options, {"listener", ctx.options.serviceName, std::to_string(childId)},
                   &why)) {
    return fail(r, why);
  }
  std::string line;
  if (!child.readLine(ctx.options.answerSeconds * 2, &line) || line != "registered") {
    return fail(r, "the client could not register its listener: " +
                       (line.empty() ? std::string("no answer") : line));
  }
  child.kill();
  child.wait(ctx.options.answerSeconds);
  // The platform closes the dead client's session after its death notifications ran.
  const int after = waitForDescriptors(pid, before, ctx.options.answerSeconds);
  if (after > before) {
    return fail(r, "the service did not close the killed client's connection (" +
                       std::to_string(before) + " descriptors before it, " + std::to_string(after) +
                       " after)");
  }
  if (!ctx.link.answers(&why)) return fail(r, "after the client was killed: " + why);
  // The answer for a client id without a listener: the profile's code, else what a client id
  // that never had one got.
  auto dropped = [&](const ndk::ScopedAStatus& answer) {
    if (noListener == profile.codes.end()) return sameAnswer(answer, without);
    return AStatus_getExceptionCode(answer.get()) == EX_SERVICE_SPECIFIC &&
           AStatus_getServiceSpecificError(answer.get()) == noListener->second;
  };
  const std::string expected =
      noListener != profile.codes.end()
          ? "the profile's no-listener code " + std::to_string(noListener->second)
          : "the answer for a client id without a listener (" + describe(without.get()) + ")";
  // An ok answer removed a listener that was still there: the service kept it. Another refusal
  // (for example: not the owner) changed nothing, so asking again while the service may still be
  // reclaiming is safe.
  ndk::ScopedAStatus now;
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (!unregisterAnswer(ctx, childId, &now)) return fail(r, "no answer to unregisterListener");
    if (dropped(now)) break;
    if (now.isOk() || secondsSince(asked) > ctx.options.answerSeconds) {
      return fail(r,
                  "after its client was killed, unregisterListener for its client id: expected " +
                      expected + ", got " + describe(now.get()) +
                      ": the listener of a dead client was kept; drop it when its binder dies "
                      "(AIBinder_linkToDeath) or its process ends");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pass(r, "a killed client's listener was dropped (unregisterListener then answers " +
              describe(now.get()) + ") and the service answers on");
}

// ---------------------------------------------------------------------------------------------
// concurrency-and-death

// The calls that concurrent clients make: only what any service answers, whatever it means.
std::vector<Image> concurrentRequests(int32_t clientId) {
  std::vector<Image> images;
  for (uint32_t code : {kVersionCode, kHashCode, 5u, 2u, 3u, 4u, 8u, 11u, 12u}) {
    Image image = wellFormedRequest(code, code == 2);
    if (code == 2 || code == 12) image.words[0] = static_cast<uint32_t>(clientId);
    images.push_back(std::move(image));
  }
  return images;
}

// The methods of concurrentRequests, for reports.
std::string concurrentMethods() {
  std::string names;
  for (const Image& image : concurrentRequests(0)) {
    names += (names.empty() ? "" : ", ") + methodName(image.code);
  }
  return names;
}

}  // namespace

namespace internal {

struct ConcurrencyState {
  int descriptors = -1;
  int64_t residentKiB = -1;
  std::vector<std::unique_ptr<Child>> callers;
  std::string startProblem;
};

}  // namespace internal

namespace {

// Starts --processes client processes, then calls from --threads threads while they call too.
void checkThreads(Context& ctx, Result& r) {
  ctx.concurrency = std::make_shared<ConcurrencyState>();
  ConcurrencyState& state = *ctx.concurrency;
  if (pidProblem(ctx).empty()) {
    state.descriptors = settledDescriptorCount(ctx.link.pid(), ctx.options.answerSeconds);
    state.residentKiB = residentKiB(ctx.link.pid());
  }
  if (!ctx.options.helperProgram.empty()) {
    for (int i = 0; i < std::max(1, ctx.options.processes) && state.startProblem.empty(); ++i) {
      state.callers.push_back(std::make_unique<Child>());
      if (!state.callers.back()->start(
              ctx.options,
              {"caller", ctx.options.serviceName, std::to_string(kClientId + 200 + i),
               std::to_string(ctx.options.concurrencySeconds)},
              &state.startProblem)) {
        state.callers.pop_back();
      }
    }
  }
  const int threads = std::max(1, ctx.options.threads);
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Context mine(ctx.options, /*ownConnection=*/true);
      std::string why;
      if (!mine.link.connect(&why)) {
        tallies[static_cast<size_t>(t)].add("thread " + std::to_string(t) + ": " + why);
        return;
      }
      const std::vector<Image> images = concurrentRequests(kClientId + 100 + t);
      for (size_t i = 0; secondsSince(start) < ctx.options.concurrencySeconds; ++i) {
        const Image& image = images[i % images.size()];
        tallies[static_cast<size_t>(t)].add(sendExpecting(mine, image, STATUS_OK));
        if (tallies[static_cast<size_t>(t)].failed > 0) return;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Tally all;
  for (const Tally& tally : tallies) {
    all.requests += tally.requests;
    if (tally.failed > 0 && all.failed++ == 0) all.first = tally.first;
  }
  if (all.failed > 0) {
    return fail(r, std::to_string(all.failed) + " of " + std::to_string(threads) +
                       " threads saw a wrong answer; the first: " + all.first);
  }
  pass(r, std::to_string(threads) + " threads, each on its own connection, made " +
              std::to_string(all.requests) + " calls in " +
              std::to_string(ctx.options.concurrencySeconds).substr(0, 4) + " s while " +
              std::to_string(state.callers.size()) +
              " client processes called too; every call answered well formed");
}

// The client processes that called at the same time as the threads.
void checkProcesses(Context& ctx, Result& r) {
  if (ctx.options.helperProgram.empty()) return skip(r, "no helper program to run clients");
  if (ctx.concurrency == nullptr) return skip(r, "the threads check did not run");
  ConcurrencyState& state = *ctx.concurrency;
  if (!state.startProblem.empty()) return fail(r, state.startProblem);
  long calls = 0;
  for (size_t i = 0; i < state.callers.size(); ++i) {
    std::string line, last;
    while (state.callers[i]->readLine(
        ctx.options.concurrencySeconds + ctx.options.answerSeconds * 2, &line)) {
      last = line;
    }
    const int status = state.callers[i]->wait(ctx.options.answerSeconds);
    if (status != 0) {
      return fail(r, "client process " + std::to_string(i) +
                         " failed: " + (last.empty() ? "status " + std::to_string(status) : last));
    }
    calls += std::strtol(last.c_str() + (last.rfind("calls ", 0) == 0 ? 6 : 0), nullptr, 10);
  }
  const size_t count = state.callers.size();
  state.callers.clear();
  pass(r, std::to_string(calls) + " calls from " + std::to_string(count) +
              " client processes at once, every one answered well formed");
}

void checkKilledMidCall(Context& ctx, Result& r) {
  if (ctx.options.helperProgram.empty()) return skip(r, "no helper program to run clients");
  const int count = std::max(2, ctx.options.processes);
  Random random(ctx.options.seed);
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < count; ++i) {
    children.push_back(std::make_unique<Child>());
    std::string why;
    if (!children.back()->start(
            ctx.options,
            {"caller", ctx.options.serviceName, std::to_string(kClientId + 300 + i), "3600"},
            &why)) {
      return fail(r, why);
    }
  }
  for (auto& child : children) {
    std::string line;
    if (!child->readLine(ctx.options.answerSeconds * 2, &line) || line != "calling") {
      return fail(r, "a client process did not start calling: " + line);
    }
  }
  // Killed one after another at seeded moments while they call.
  for (auto& child : children) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random.below(180)));
    child->kill();
    child->wait(ctx.options.answerSeconds);
  }
  Context fresh(ctx.options, /*ownConnection=*/true);
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  if (!fresh.link.connect(&why) || !fresh.link.answers(&why)) {
    return fail(r, "after " + std::to_string(count) +
                       " clients were killed in the middle of calls, a fresh client is not "
                       "answered: " +
                       why);
  }
  pass(r, std::to_string(count) +
              " clients killed in the middle of calls; a fresh client was "
              "answered after " +
              std::to_string(static_cast<int>(secondsSince(start) * 1000)) + " ms");
}

void checkRecovery(Context& ctx, Result& r) {
  if (ctx.concurrency == nullptr || ctx.concurrency->descriptors < 0) {
    return skip(
        r, pidProblem(ctx).empty() ? "no baseline (run the threads check first)" : pidProblem(ctx));
  }
  const ConcurrencyState& baseline = *ctx.concurrency;
  const pid_t pid = ctx.link.pid();
  const double bound = std::max(5.0, ctx.options.answerSeconds);
  const int descriptors = waitForDescriptors(pid, baseline.descriptors, bound);
  if (descriptors > baseline.descriptors) {
    return fail(r, "the service's descriptors did not return within " +
                       std::to_string(static_cast<int>(bound)) + " s: expected " +
                       std::to_string(baseline.descriptors) + ", got " +
                       std::to_string(descriptors) +
                       " (a closed or killed client's resources must be let go; the clients "
                       "called " +
                       concurrentMethods() + ")");
  }
  const int64_t resident = residentKiB(pid);
  const int64_t limit = baseline.residentKiB + ctx.options.memorySlackKiB;
  if (resident > limit) {
    return fail(r, "the service's resident memory grew from " +
                       std::to_string(baseline.residentKiB / 1024) + " MiB to " +
                       std::to_string(resident / 1024) + " MiB, more than the bound of " +
                       std::to_string(ctx.options.memorySlackKiB / 1024) + " MiB");
  }
  pass(r, "descriptors back to " + std::to_string(baseline.descriptors) + " within " +
              std::to_string(static_cast<int>(bound)) + " s; resident memory " +
              std::to_string(resident / 1024) + " MiB (before " +
              std::to_string(baseline.residentKiB / 1024) + " MiB, bound +" +
              std::to_string(ctx.options.memorySlackKiB / 1024) + " MiB)");
}

}  // namespace

namespace internal {

int groupStartDescriptors(Context& ctx) {
  if (!pidProblem(ctx).empty()) return -1;
  return settledDescriptorCount(ctx.link.pid(), std::min(2.0, ctx.options.answerSeconds));
}

namespace {

// After a group left descriptors open: sends the group's requests again, one method at a time,
// and names the methods after which the count grows, with one request that leaks on its own.
std::string leakingMethods(Context& ctx) {
  const pid_t pid = ctx.link.pid();
  const double bound = std::min(3.0, ctx.options.answerSeconds);
  std::vector<std::pair<uint32_t, const SentRequests*>> order;
  for (const auto& entry : ctx.groupSent) order.emplace_back(entry.first, &entry.second);
  // Accepted requests first: what a service keeps, it usually keeps for those.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second->accepted > b.second->accepted;
  });
  ctx.recording = false;
  std::vector<std::string> found;
  std::string sentText;
  // A shorter still time than the check's: here a slow close would only cost a wrong name.
  const double still = kDescriptorsStillSeconds / 2;
  int base = settledDescriptorCount(pid, bound);
  for (const auto& [code, sent] : order) {
    sentText += (sentText.empty() ? "" : ", ") + methodName(code) + " " +
                std::to_string(sent->sent) + " (" + std::to_string(sent->accepted) + " accepted)";
    std::vector<SentRequests::Sample> samples = sent->accepted_samples;
    samples.insert(samples.end(), sent->refused_samples.begin(), sent->refused_samples.end());
    // One request at a time, up to the first after which the count grows.
    for (const auto& sample : samples) {
      if (ctx.serviceLost) break;
      (void)sendExpecting(ctx, sample.image, sample.expected);
      const int after = waitForDescriptors(pid, base, bound, still);
      if (after > base) {
        found.push_back(methodName(code) + " leaks: its request \"" + sample.image.what +
                        "\", sent again alone, left " + std::to_string(after - base) +
                        " more open");
        base = after;
        break;
      }
      base = std::min(base, after);
    }
  }
  ctx.recording = true;
  const std::string sentList =
      " (the group sent " + (sentText.empty() ? std::string("nothing") : sentText) + ")";
  if (found.empty()) {
    return " Its requests sent again one at a time left none open: the leak came from a call "
           "made through the proxy, which the kit counts but does not send again" +
           sentList;
  }
  std::string out = " Sent again one at a time: ";
  for (size_t i = 0; i < found.size(); ++i) out += (i == 0 ? "" : "; ") + found[i];
  return out + sentList;
}

}  // namespace

void checkDescriptorsReturned(Context& ctx, Result& r) {
  if (ctx.groupDescriptors < 0) {
    const std::string why = pidProblem(ctx);
    return skip(r, why.empty() ? "the count at the group's start is unknown" : why);
  }
  const double bound = std::min(3.0, ctx.options.answerSeconds);
  const auto start = std::chrono::steady_clock::now();
  const int now =
      waitForDescriptors(ctx.link.pid(), ctx.groupDescriptors, bound, kDescriptorsStillSeconds);
  if (now > ctx.groupDescriptors) {
    char waited[32];
    std::snprintf(waited, sizeof(waited), "%.1f", secondsSince(start));
    return fail(r, "the service holds " + std::to_string(now - ctx.groupDescriptors) +
                       " more descriptors than when the group began (expected " +
                       std::to_string(ctx.groupDescriptors) + ", got " + std::to_string(now) +
                       " after " + waited +
                       " s): what the group's requests made the service open, it must close." +
                       leakingMethods(ctx));
  }
  pass(r, "the service's descriptors are back to " + std::to_string(ctx.groupDescriptors));
}

std::vector<GroupEntry> processGroups() {
  return {
      {"descriptors",
       "descriptors in requests are closed, descriptors in replies are the client's",
       {
           {"requests-closed",
            "the service's descriptors return to their count after requests that carry some",
            checkRequestDescriptors},
           {"returned-owned", "allocateBuffer's descriptors are open, distinct and the client's",
            checkReturnedDescriptors},
       }},
      {"listeners",
       "listeners are released when removed and when their client dies",
       {
           {"register-unregister",
            "a registered listener is removed by unregisterListener and released",
            checkRegisterUnregister},
           {"dead-client-dropped",
            "a killed client's listener is dropped and the service answers on",
            checkDeadClientListener},
       }},
      {"concurrency-and-death",
       "threads and processes calling at once, clients killed mid-call, and recovery",
       {
           {"threads", "threads on their own connections calling for a bounded time", checkThreads},
           {"processes", "client processes calling at once", checkProcesses},
           {"killed-mid-call", "clients killed in the middle of calls; a fresh client answered",
            checkKilledMidCall},
           {"recovery", "descriptors and memory return within the stated bounds", checkRecovery},
       }},
  };
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Client processes

int childMain(int argc, char** argv) {
  // argv: program kChildArgument MODE NAME CLIENTID [SECONDS]
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s %s listener|caller NAME CLIENTID [SECONDS]\n", argv[0],
                 kChildArgument);
    return 2;
  }
  // A client process of the kit ends with the kit, whatever ends the kit.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;
  const std::string mode = argv[2];
  Options options;
  options.serviceName = argv[3];
  const int32_t clientId = static_cast<int32_t>(std::strtol(argv[4], nullptr, 10));
  const double seconds = argc > 5 ? std::strtod(argv[5], nullptr) : 1;
  ABinderProcess_startThreadPool();
  Context ctx(options);
  std::string why;
  if (!ctx.link.connect(&why)) {
    std::printf("cannot connect: %s\n", why.c_str());
    return 1;
  }
  if (mode == "listener") {
    auto listener = ndk::SharedRefBase::make<KitListener>();
    ndk::ScopedAStatus status = ctx.link.proxy()->registerListener(clientId, listener);
    if (!status.isOk()) {
      std::printf("registerListener failed: %s\n", describe(status.get()).c_str());
      return 1;
    }
    std::printf("registered\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode == "caller") {
    std::printf("calling\n");
    std::fflush(stdout);
    const std::vector<Image> images = concurrentRequests(clientId);
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; secondsSince(start) < seconds && tally.failed == 0; ++i) {
      tally.add(sendExpecting(ctx, images[i % images.size()], STATUS_OK));
    }
    if (tally.failed > 0) {
      std::printf("failed after %d calls: %s\n", tally.requests, tally.first.c_str());
      return 1;
    }
    std::printf("calls %d\n", tally.requests);
    return 0;
  }
  std::fprintf(stderr, "unknown child mode %s\n", mode.c_str());
  return 2;
}

}  // namespace aiservice_conformance
