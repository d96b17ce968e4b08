// The output of a dump or shell command served for a peer, written to the descriptor the peer
// chose without ever making a pool thread wait for that peer.
//
// The class's onDump (or handleShellCommand) does not write to the peer's descriptor: it writes
// to a pipe of the platform's. The dump thread (one per process, started on first need) reads
// that pipe as the class writes and keeps the first DispatchLimits::maxDumpBytes bytes in a memfd;
// what the class writes past that is read and dropped, and the output is cut there (one line),
// whatever the sizes of the class's writes: the platform counts and clamps the bytes itself
// instead of relying on how a kernel splits a write that crosses the size of a sealed file. So the
// class's writes block only while the dump thread catches up, never for the peer, and never fail.
//
// Once the class returns, the serving thread waits for the dump thread to read the pipe to its
// end (until DispatchLimits::dumpTimeoutMs after the call began, for a class that kept a copy of
// the descriptor), writes what was kept to the peer's descriptor as far as that takes it without
// waiting (a socket with MSG_DONTWAIT, a pipe through a non-blocking description of its own), and
// the call is answered. What the descriptor did not take goes back to the dump thread, which
// writes it as the descriptor drains, until the same deadline; then the rest is dropped and the
// descriptor closed. At most DispatchLimits::maxPendingDumps outputs wait so; a new one drops the
// oldest. A regular file is written directly: writing one never waits for a peer.
//
// So a peer whose descriptor is a pipe that nobody reads costs the service, for the deadline, one
// buffer (what was written, at most maxDumpBytes) and two descriptors, and never a thread; a
// one-way dump does not stall its object's one-way queue.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <chrono>
#include <memory>

#include "base/unique_fd.h"

namespace binder_host::internal {

struct Capture;

// One output stream of a served dump or shell command. Used by the serving thread only.
class PeerOutput {
 public:
  // Takes over `peerFd` (the descriptor read from the request; -1 for none).
  explicit PeerOutput(int peerFd);
  // Finishes the output if finish() was not called.
  ~PeerOutput();
  PeerOutput(const PeerOutput&) = delete;
  PeerOutput& operator=(const PeerOutput&) = delete;

  // Makes the pipe the class writes to, its buffer, and has the dump thread read it.
  // STATUS_NO_MEMORY when they cannot be made (at the descriptor limit); the peer's descriptor is
  // then closed and nothing is written.
  binder_status_t prepare();
  // The descriptor to hand to the class: the pipe's write end, the peer's own for a regular
  // file, or -1 when the peer gave none. Valid until finish().
  int fd() const;
  // Closes the class's descriptor, waits for the dump thread to have read what the class wrote,
  // writes it without waiting, hands the rest to the dump thread, and closes or hands over every
  // descriptor. Never blocks on the peer.
  void finish();

 private:
  UniqueFd peer_;
  UniqueFd classEnd_;                 // the pipe's write end, handed to the class
  std::shared_ptr<Capture> capture_;  // the pipe's read end and the buffer, with the dump thread
  bool direct_ = false;               // the peer's descriptor is handed to the class itself
  bool finished_ = false;
  pid_t peerPid_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace binder_host::internal
