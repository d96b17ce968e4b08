/*
 * Runs a background thread that sleeps in poll() until a signal, a call to finish() or the next
 * due time wakes it. start() copies its arguments into fields before creating the thread, so
 * loop() reads them without a lock. From there loop() either ends the process through endProcess()
 * or records a stop status that the command sees by polling. outputMutex_ guards the two flags
 * that decide which side may write to stdout. blockSignals() must have run before start().
 */
#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client_support.h"
#include "json.h"
#include "log_line.h"

namespace aiservice_client {

namespace {

using Clock = std::chrono::steady_clock;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Rounds up, because the cast truncates: 1.5 ms left gives 2, so poll() does not wake just short
// of the time. The cap keeps the value within int; with 90 s left the loop wakes after 60 s, finds
// nothing due and waits again.
int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
}

}  // namespace

bool Supervisor::blockSignals(std::string* error) {
  const sigset_t set = stopSignals();
  const int failed = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (failed != 0) {
    *error = std::string("cannot block SIGINT and SIGTERM: ") + strerror(failed);
    return false;
  }
  return true;
}

Supervisor::~Supervisor() {
  // Join before closing, since loop() still polls these descriptors.
  finish();
  for (int fd : {signalFd_, wakePipe_[0], wakePipe_[1], stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Supervisor::start(const std::string& command, double timeoutSeconds, OnSignal onSignal,
                       bool json, std::string* error) {
  command_ = command;
  timeoutSeconds_ = timeoutSeconds;
  onSignal_ = onSignal;
  json_ = json;
  const sigset_t set = stopSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  // On failure, descriptors already opened stay in their fields for the destructor to close.
  // stopPipe_ is non-blocking so that a write to it cannot stall the supervisor thread.
  if (signalFd_ < 0 || pipe2(wakePipe_, O_CLOEXEC) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot wait for signals: ") + strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

bool Supervisor::beginOutput() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (ending_) return false;
  outputBegun_ = true;
  return true;
}

void Supervisor::finish() {
  // True if start() failed or finish() already ran, so the destructor may call it again.
  if (!thread_.joinable()) return;
  const char byte = 'f';
  (void)!::write(wakePipe_[1], &byte, 1);
  thread_.join();
}

std::string Supervisor::stopCause() const {
  const int status = stopStatus();
  if (status == kExitTimeout) {
    char text[96];
    snprintf(text, sizeof(text), "the deadline of %g s (--timeout) passed", timeoutSeconds_);
    return text;
  }
  return status == 128 + SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM";
}

void Supervisor::endProcess(int status, const std::string& message, bool deadline) {
  bool writeDocument = false;
  {
    // The lock settles the race with beginOutput(): whichever comes first wins, so stdout gets the
    // command's document or this one, not both.
    std::lock_guard<std::mutex> lock(outputMutex_);
    ending_ = true;
    writeDocument = deadline && json_ && !outputBegun_;
  }
  error(message);  // clears a progress line on the terminal first
  if (writeDocument) {
    Json document = Json::object();
    document["command"] = command_;
    document["ok"] = false;
    document["exitStatus"] = status;
    document["error"] = message;
    aiservice_example::writeAll(STDOUT_FILENO, document.dump() + "\n");
  }
  // Skips exit handlers and stdio flushing, which could block on a lock the main thread holds.
  _exit(status);
}

void Supervisor::loop() {
  const Clock::time_point started = Clock::now();
  bool haveDeadline = timeoutSeconds_ > 0;
  const Clock::time_point deadline =
      started + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(haveDeadline ? timeoutSeconds_ : 0.0));
  bool stopping = false;
  Clock::time_point graceEnd{};
  int firstStatus = 0;
  char timeoutText[64];
  snprintf(timeoutText, sizeof(timeoutText), "%g", timeoutSeconds_);
  // Asks the command to stop; it has the grace time to finish.
  auto requestStop = [&](int status) {
    stopping = true;
    firstStatus = status;
    graceEnd =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           status == kExitTimeout ? kDeadlineGraceSeconds : kStopGraceSeconds));
    // Stored before the byte is written, so a command woken by stopFd() already finds
    // stopRequested() true.
    stopStatus_.store(status, std::memory_order_release);
    const char byte = 's';
    (void)!::write(stopPipe_[1], &byte, 1);
  };
  for (;;) {
    int timeoutMs = -1;
    if (haveDeadline) timeoutMs = millisecondsUntil(deadline);
    if (stopping) {
      const int grace = millisecondsUntil(graceEnd);
      // Here -1 means no deadline and must not reach std::min, which would pick it and wait
      // without limit.
      timeoutMs = timeoutMs < 0 ? grace : std::min(timeoutMs, grace);
    }
    pollfd wake[2] = {{signalFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = poll(wake, 2, timeoutMs);
    // After EINTR both revents are still 0, so control falls through to the time checks.
    if (ready < 0 && errno != EINTR) {
      endProcess(kExitFailed, std::string("poll: ") + strerror(errno), false);
    }
    // Tested first, so finish() wins over a signal or deadline that falls due in the same wake-up.
    if (wake[1].revents != 0) return;
    if (wake[0].revents != 0) {
      signalfd_siginfo received{};
      if (read(signalFd_, &received, sizeof(received)) != static_cast<ssize_t>(sizeof(received))) {
        continue;
      }
      const int signal = static_cast<int>(received.ssi_signo);
      const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
      if (onSignal_ == OnSignal::kExit) {
        endProcess(128 + signal, command_ + ": interrupted (" + name + ")", false);
      }
      if (stopping) {
        // The first cause sets the status: SIGINT followed by SIGTERM exits with 130.
        endProcess(firstStatus, command_ + ": interrupted again (" + name + "); exiting now",
                   false);
      }
      requestStop(128 + signal);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (haveDeadline && now >= deadline) {
      const std::string passed = command_ + ": the deadline of " + timeoutText +
                                 " s (--timeout) passed before the command finished";
      if (onSignal_ == OnSignal::kExit || stopping) {
        endProcess(kExitTimeout, passed + "; the service may be stopped or overloaded", true);
      }
      // Said now, whether or not the command manages to stop in order.
      error(passed + "; stopping");
      // Otherwise the next pass would find the deadline passed while stopping and end the process
      // without any grace time.
      haveDeadline = false;
      requestStop(kExitTimeout);
      continue;
    }
    if (stopping && now >= graceEnd) {
      char grace[32];
      snprintf(grace, sizeof(grace), "%g",
               firstStatus == kExitTimeout ? kDeadlineGraceSeconds : kStopGraceSeconds);
      endProcess(
          firstStatus,
          command_ + ": " + (firstStatus == kExitTimeout ? "stopped by --timeout" : "interrupted") +
              ", and the call in progress did not return within " + grace + " s; exiting now",
          firstStatus == kExitTimeout);
    }
  }
}

}  // namespace aiservice_client
