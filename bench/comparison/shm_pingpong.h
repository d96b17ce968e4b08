// The shared-memory ping-pong that bench/compare takes as the limit of a round trip on this
// machine: one slot per direction, a sequence number that the writer bumps after writing the
// bytes, and a flag by which the one reader of the slot says it may be asleep on that number.
// The reader polls for a while, then sleeps on the sequence word with a futex.
//
// Why no wake-up is lost. The reader sets its flag, then reads the sequence, and sleeps only on
// the value it read (FUTEX_WAIT compares the word under the futex's lock before it sleeps). The
// writer stores the sequence, then reads the flag, and wakes when it is set. All four accesses are
// sequentially consistent, so either the writer's flag read comes after the reader's flag store
// (it sees the flag and wakes; the wake either finds the reader queued or the reader's FUTEX_WAIT
// finds the new value and does not sleep), or it comes before, and then the reader's sequence read
// comes after the writer's store and sees the new value (it does not sleep at all). Only the
// reader ever writes its flag: it clears it once it has seen the new value. (The first version let
// the writer clear the flag with exchange(0); a writer delayed between its store and that exchange
// could clear the flag the reader had set for its next wait, just before that wait, and the next
// publish then saw no flag: both sides hung in FUTEX_WAIT.) A flag left set only costs a wake
// that finds nobody.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace compare {

struct alignas(64) ShmSlot {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> sleeping{0};  // written by the slot's reader only
  uint32_t length = 0;
  uint8_t bytes[4096];
};

// Sleeps while `word` holds `value`, for at most `timeout`. False when the time ran out.
inline bool shmFutexWait(std::atomic<uint32_t>* word, uint32_t value,
                         std::chrono::nanoseconds timeout) {
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
  relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, value,
                          &relative, nullptr, 0);
  return rc == 0 || errno != ETIMEDOUT;
}

inline void shmFutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits until `slot` moves past `seen`: polls for `pollNs` (yielding between probes when `yield`),
// then sleeps on the futex. Stores the new sequence in `*now` and returns true; returns false when
// nothing came within `limit` (a lost wake-up or a peer that died: the caller fails loudly rather
// than hang).
inline bool shmWaitPast(ShmSlot& slot, uint32_t seen, int64_t pollNs, bool yield,
                        std::chrono::nanoseconds limit, uint32_t* now) {
  const auto start = std::chrono::steady_clock::now();
  const auto pollEnd = start + std::chrono::nanoseconds(pollNs);
  for (;;) {
    *now = slot.sequence.load();
    if (*now != seen) return true;
    if (std::chrono::steady_clock::now() >= pollEnd) break;
    if (yield) sched_yield();
  }
  const auto deadline = start + limit;
  for (;;) {
    slot.sleeping.store(1);
    *now = slot.sequence.load();
    if (*now != seen) {
      slot.sleeping.store(0);
      return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0) ||
        !shmFutexWait(&slot.sequence, seen,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
      *now = slot.sequence.load();
      slot.sleeping.store(0);
      return *now != seen;
    }
  }
}

// Publishes `sequence` in `slot` and wakes its reader when it may be asleep. `between` runs
// between the store and the flag's read (nothing in the benchmark; a test widens the window).
template <typename Between>
void shmPublish(ShmSlot& slot, uint32_t sequence, Between&& between) {
  slot.sequence.store(sequence);
  between();
  if (slot.sleeping.load() != 0) shmFutexWake(&slot.sequence);
}

inline void shmPublish(ShmSlot& slot, uint32_t sequence) {
  shmPublish(slot, sequence, [] {});
}

}  // namespace compare
