// Binder objects: reference counting, classes, local binders, transactions, weak references,
// death recipients and calling identity.
//
// Reference counting follows binder_internal.h: the weak count carries one extra reference while
// any strong reference exists, so the object outlives the last strong reference until the last
// weak one goes. A strong count that has reached 0 is final.
#include "binder_internal.h"

#include <android/binder_ibinder.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "binder_ndk: %s\n", message);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reference counts

void AIBinder::incStrong() {
  // The caller holds a strong reference, so the count cannot be 0 here unless it misuses the API.
  int32_t previous = strong_.fetch_add(1, std::memory_order_relaxed);
  if (previous <= 0) fatal("incStrong on a binder whose last strong reference has gone");
}

bool AIBinder::tryIncStrong() {
  int32_t current = strong_.load(std::memory_order_relaxed);
  while (current > 0) {
    if (strong_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void AIBinder::decStrong() {
  int32_t previous = strong_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous == 1) {
    onLastStrongRef();
    decWeak();  // the extra weak reference held on behalf of the strong ones
  } else if (previous <= 0) {
    fatal("decStrong on a binder without strong references");
  }
}

void AIBinder::incWeak() {
  int32_t previous = weak_.fetch_add(1, std::memory_order_relaxed);
  if (previous <= 0) fatal("incWeak on a freed binder");
}

void AIBinder::decWeak() {
  int32_t previous = weak_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous == 1) {
    delete this;
  } else if (previous <= 0) {
    fatal("decWeak on a binder without weak references");
  }
}

void AIBinder_incStrong(AIBinder* binder) {
  if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
  if (binder != nullptr) binder->decStrong();
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
  return binder == nullptr ? -1 : binder->strongCount();
}
