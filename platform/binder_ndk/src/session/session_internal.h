// What the parts of a session share beyond session.h: the types of a read frame, a waiting
// thread, the wakes and leftovers of a reader, the serving scope of a thread and the per-object
// one-way queues. Only the session's own files include it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/session.h"

namespace binder_host::internal {

// The served calls running on this thread, innermost first: a two-way call this thread makes over
// the same session while serving is a nested call, tagged for the peer thread that waits.
struct ServingScope {
  const Session* session;
  uint64_t peerThread;
  ServingScope* previous;
  uint32_t depth;  // served calls on this thread's stack, this one included
};
inline thread_local ServingScope* tlsServing = nullptr;

inline void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct Session::Incoming {
  FrameHeader header;
  AParcel parcel;              // transactions and replies with STATUS_OK
  AIBinder* target = nullptr;  // transactions: a strong reference to the served object
  int64_t received = 0;        // when it was read, while tracing (trace::now)
  ~Incoming() {
    if (target != nullptr) target->decStrong();
  }
  bool isOneway() const { return (header.flags & FLAG_ONEWAY) != 0; }
};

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

// One-way calls to one object run one at a time in the order received: the object's entry here
// exists while one runs, holding those that arrived meanwhile. Keyed by the served object, which
// each queued call keeps alive.
//
// When a session ends, its calls still queued here stay and run (they were accepted, as a
// device delivers them after their sender has gone) while the queued calls of all ended sessions
// fit in kMaxOrphanedOnewayBytes and kMaxOrphanedOnewayFds; the calls of a session that would
// take them past either are dropped at its end, their descriptors closed. So a peer that queues
// calls behind a stalled object and reconnects cannot make the queues grow without bound.
struct OnewayWork {
  std::shared_ptr<Session> session;
  std::unique_ptr<Session::Incoming> incoming;
  bool orphaned = false;  // its session has ended; counted in OnewayQueues::orphaned*
};
struct OnewayQueues {
  std::mutex mutex;
  std::unordered_map<AIBinder*, std::deque<OnewayWork>> busy;
  size_t orphanedBytes = 0;  // frameLength of queued calls of ended sessions
  size_t orphanedFds = 0;    // their descriptors
};
constexpr size_t kMaxOrphanedOnewayBytes = 8 * 1024 * 1024;
constexpr size_t kMaxOrphanedOnewayFds = 1024;

inline OnewayQueues& onewayQueues() {
  static OnewayQueues* queues = new OnewayQueues();
  return *queues;
}

}  // namespace binder_host::internal
