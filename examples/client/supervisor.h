// The client's watch over its own run: SIGINT and SIGTERM, and the --timeout deadline.
//
// Calls to a service have no timeout: a service that is stopped (SIGSTOP) or stuck leaves a call
// waiting for ever. The supervisor thread ends the process when the deadline passes, whatever the
// main thread is waiting for, with a message and kExitTimeout (and, with --json, one document
// saying so on stdout, unless the command's own document has begun). It writes with write(2)
// only, never through stdio, so that a main thread stuck inside stdio cannot hold it up.
//
// Signals: SIGINT and SIGTERM are blocked in every thread (blockSignals, before any other thread
// starts) and read here from a signalfd. Depending on the command, the first one either ends the
// process at once (status 128 + the signal) or asks the command to stop (stopRequested, stopFd);
// a command asked to stop has kStopGraceSeconds to finish before the process ends anyway, and a
// second signal ends it at once. For a command that is asked to stop (bench, watch), the deadline
// asks it to stop too, with kExitTimeout, so that it can print what it measured.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace aiservice_client {

class Supervisor {
 public:
  enum class OnSignal {
    kExit,         // end the process at once
    kRequestStop,  // ask the command to stop; end the process after the grace time or a second one
  };
  static constexpr double kStopGraceSeconds = 3.0;
  // After the deadline: --timeout bounds the command, so the call in progress has less time.
  static constexpr double kDeadlineGraceSeconds = 1.0;

  // Blocks SIGINT and SIGTERM in the calling thread, which every thread started later inherits.
  // Call before any other thread exists. False with `error` set when it fails.
  static bool blockSignals(std::string* error);

  Supervisor() = default;
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the thread. `timeoutSeconds` 0 means no deadline. `command` names the command in
  // messages; `json`: write a JSON document on stdout when the process ends on the deadline.
  bool start(const std::string& command, double timeoutSeconds, OnSignal onSignal, bool json,
             std::string* error);

  // For kRequestStop: true once a stop was asked for; stopFd becomes readable then.
  bool stopRequested() const { return stopStatus_.load(std::memory_order_acquire) != 0; }
  // The status to exit with after the stop: 128 + the signal, or kExitTimeout for the deadline.
  int stopStatus() const { return stopStatus_.load(std::memory_order_acquire); }
  // What asked for it: "interrupted by SIGINT", "the deadline of 2 s (--timeout) passed".
  std::string stopCause() const;
  int stopFd() const { return stopPipe_[0]; }

  // Called before the command writes its final output (the JSON document): after it returns true
  // the supervisor writes nothing to stdout. False when the supervisor is already ending the
  // process; the caller should then write nothing and wait (the process ends soon).
  bool beginOutput();
  // Stops the thread: no signal or deadline ends the process after this.
  void finish();

 private:
  void loop();
  [[noreturn]] void endProcess(int status, const std::string& message, bool deadline);

  std::string command_;
  double timeoutSeconds_ = 0;
  OnSignal onSignal_ = OnSignal::kExit;
  bool json_ = false;
  int signalFd_ = -1;
  int wakePipe_[2] = {-1, -1};  // finish() -> thread
  int stopPipe_[2] = {-1, -1};  // thread -> command
  std::atomic<int> stopStatus_{0};
  std::mutex outputMutex_;
  bool outputBegun_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace aiservice_client
