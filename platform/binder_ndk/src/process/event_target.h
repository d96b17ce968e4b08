// What the process's pool, writer thread and sweep call on a connection. The process knows its
// connections only through this interface (a session implements it), so the pool sits below the
// sessions and includes none of their headers.
//
// Every call may come from any pool thread, and several at once: the implementation sorts out who
// reads (its reader role) and locks what it needs. The process holds a shared_ptr to each
// registered target from registerSession to unregisterSession and calls nothing after that.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "base/end_reason.h"

namespace binder_host::internal {

class Process;

class EventTarget {
 public:
  EventTarget() = default;
  EventTarget(const EventTarget&) = delete;
  EventTarget& operator=(const EventTarget&) = delete;

  // The connection's id, unique in the process and never reused: its epoll key's low bits.
  virtual uint64_t id() const = 0;
  // The connection's socket.
  virtual int fd() const = 0;
  // The peer process (SO_PEERCRED, read once).
  virtual pid_t peerPid() const = 0;
  // Whether the connection counts towards its peer process's session bound (it serves a root to
  // the peer, or is a lane of one that does). Constant once registered.
  virtual bool servedForPeer() const = 0;
  // Whether this is an extra connection (a lane) of another session: not counted as a session.
  virtual bool isLane() const = 0;

  // A pool thread was woken for the socket. `hangup`: the event saw the peer's end (or an
  // error). May read and serve one call on this thread before it returns.
  virtual void onReadable(bool hangup) = 0;
  // The writer thread found room in the socket.
  virtual void onWritable() = 0;
  // The sweep, now and then, with monotonicMs(): ends the connection past its deadlines.
  virtual void checkDeadlines(int64_t now) = 0;
  // Whether the peer has closed its end and nothing it sent waits unread.
  virtual bool peerHasClosed() = 0;
  // Ends the connection (idempotent; the first reason counts).
  virtual void end(EndReason reason) = 0;
  // The pool has become active: the connection adds its socket to the pool's epoll sets
  // (Process::watchSocket) unless it did already.
  virtual void armIfIdle() = 0;

 protected:
  ~EventTarget() = default;

 private:
  friend class Process;
  // Which of the pool's epoll sets watches the socket, -1 before Process::watchSocket.
  std::atomic<int> pollSet_{-1};
};

}  // namespace binder_host::internal
