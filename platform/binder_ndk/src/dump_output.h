// The output of a dump or shell command served for a peer, written to the descriptor the peer
// chose without ever making a pool thread wait for that peer.
//
// The class's onDump (or handleShellCommand) does not write to the peer's descriptor: it writes
// to a buffer of the platform's, a memfd of fixed size (DispatchLimits::maxDumpBytes; writes past
// it fail with EPERM), which never blocks. Once the class returns, the serving thread writes what
// it wrote to the peer's descriptor as far as that takes it without waiting (a socket with
// MSG_DONTWAIT, a pipe through a non-blocking description of its own), and the call is answered.
// What the descriptor did not take is handed to the dump thread (one per process, started on
// first need), which writes it as the descriptor drains, until DispatchLimits::dumpTimeoutMs after
// the call began; then the rest is dropped and the descriptor closed. At most
// DispatchLimits::maxPendingDumps outputs wait so; a new one drops the oldest. A regular file is
// written directly: writing one never waits for a peer.
//
// So a peer whose descriptor is a pipe that nobody reads costs the service, for the deadline, one
// buffer (what was written, at most maxDumpBytes) and two descriptors, and never a thread; a
// one-way dump does not stall its object's one-way queue.
#pragma once

#include <android/binder_status.h>
#include <sys/types.h>

#include <chrono>

#include "frame.h"

namespace binder_host::internal {

// One output stream of a served dump or shell command. Used by the serving thread only.
class PeerOutput {
 public:
  // Takes over `peerFd` (the descriptor read from the request; -1 for none).
  explicit PeerOutput(int peerFd);
  // Finishes the output if finish() was not called.
  ~PeerOutput();
  PeerOutput(const PeerOutput&) = delete;
  PeerOutput& operator=(const PeerOutput&) = delete;

  // Makes the buffer the class writes to. STATUS_NO_MEMORY when it cannot be made (at the
  // descriptor limit); the peer's descriptor is then closed and nothing is written.
  binder_status_t prepare();
  // The descriptor to hand to the class: the buffer, the peer's own for a regular file, or -1
  // when the peer gave none. Valid until finish().
  int fd() const;
  // Writes what the class wrote without waiting, hands the rest to the dump thread, and closes
  // or hands over every descriptor. Never blocks on the peer.
  void finish();

 private:
  UniqueFd peer_;
  UniqueFd buffer_;
  bool direct_ = false;  // the peer's descriptor is handed to the class itself
  bool finished_ = false;
  pid_t peerPid_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace binder_host::internal
