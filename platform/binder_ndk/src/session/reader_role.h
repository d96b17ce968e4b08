// The reader role of a session (see "Threads" in session.h): one thread at a time reads the
// connection, and the threads that wait in calls are Waiters, each asleep on a futex word of its
// own. Whoever has something for a waiter (a reply, a nested call, the role itself, the end of the
// session) lists it in a WakeList under the session's mutex and wakes it once the mutex is let go;
// what a reader may drop only after giving up the role waits in its Leftovers.
//
// The role's steps are Session functions in reader_role.cpp (taking and handing on the role,
// sleeping and waking, the epoll mode of the socket, reading for the pool), as they work on the
// session's state under its mutex.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "session/session.h"
#include "session/session_internal.h"

namespace binder_host::internal {

// Wakes one thread asleep on `word` (a Waiter's).
inline void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A thread waiting in a two-way call on this session: in waiters_ from its outermost call on the
// session to the end of it; nested calls of the same thread reuse it. Fields under mutex_ except
// `word`.
//
// Waking: a thread with something for the waiter (a reply, a nested call, the reader role, the
// end of the session) records it under mutex_ and marks the waiter (wakePending), then, after
// releasing mutex_, stores 1 into `word` and issues one futex wake. The waiter sleeps on `word`
// and takes the mark back (under mutex_) only once it has seen the 1, so it never leaves the
// session while a wake for it is still to be stored: only the futex wake itself may come late,
// which at worst makes some later sleeper on the same address look again.
struct Session::Waiter {
  struct Call {
    uint64_t id;
    bool answered;  // its reply has been routed here (a second one is a protocol error)
    // When the peer must have answered (a call into a client's object), else max(); past it the
    // session ends and this call returns STATUS_TIMED_OUT (timedOut).
    std::chrono::steady_clock::time_point deadline;
    bool timedOut;
  };
  uint64_t token = 0;
  int depth = 0;
  std::vector<Call> calls;                         // innermost last
  std::vector<std::unique_ptr<Incoming>> nested;   // calls this thread must run, in order
  std::vector<std::unique_ptr<Incoming>> replies;  // by header.arg
  bool wantsRole = false;                          // asleep until the reader role is free
  bool roleGiven = false;                          // the role was handed to it
  bool wakePending = false;
  std::atomic<uint32_t> word{0};
};

class Session::WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { wake(); }
  bool empty() const { return count_ == 0 && closing_ == nullptr; }
  void add(std::atomic<uint32_t>* word) {
    if (count_ < kInline) {
      inline_[count_++] = word;
    } else {
      more_.push_back(word);
    }
  }
  // A session whose reader role was given up after it ended: its socket is closed with the wakes.
  void closeSocketOf(std::shared_ptr<Session> session) { closing_ = std::move(session); }
  // Stores the wake of every waiter listed and wakes it, then closes the socket of the session
  // named by closeSocketOf. Only after mutex_ was released.
  void wake() {
    for (size_t i = 0; i < count_; ++i) wakeOne(inline_[i]);
    for (std::atomic<uint32_t>* word : more_) wakeOne(word);
    count_ = 0;
    more_.clear();
    if (closing_ != nullptr) {
      std::shared_ptr<Session> session = std::move(closing_);
      session->closeIfUnused();
    }
  }

 private:
  static void wakeOne(std::atomic<uint32_t>* word) {
    word->store(1, std::memory_order_release);
    futexWake(word);
  }
  static constexpr size_t kInline = 4;
  std::atomic<uint32_t>* inline_[kInline] = {};
  size_t count_ = 0;
  std::vector<std::atomic<uint32_t>*> more_;
  std::shared_ptr<Session> closing_;
};

struct Session::Leftovers {
  std::vector<AIBinder*> binders;  // strong references
  std::vector<std::unique_ptr<Incoming>> items;
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() { clear(); }
  void clear() {
    std::vector<AIBinder*> drop;
    drop.swap(binders);
    for (AIBinder* binder : drop) binder->decStrong();
    items.clear();
  }
};

}  // namespace binder_host::internal
