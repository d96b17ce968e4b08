// One owning strong reference to an AIBinder: taken when made, dropped when destroyed. For a
// binder held for as long as an owner lives (a listener's root, a published service); the object
// tables of a session count references of their own and do not use it.
#pragma once

#include <android/binder_ibinder.h>

namespace binder_host::internal {

// Holds one strong reference to a binder that is never null. Move-only; a moved-from StrongRef
// holds nothing. get() lends the binder: the caller takes a reference of its own to keep it past
// the StrongRef. Any thread may destroy it (the last reference may run the object's destructor
// on that thread).
class StrongRef {
 public:
  explicit StrongRef(AIBinder* binder) : binder_(binder) { AIBinder_incStrong(binder_); }
  ~StrongRef() {
    if (binder_ != nullptr) AIBinder_decStrong(binder_);
  }
  StrongRef(StrongRef&& other) noexcept : binder_(other.binder_) { other.binder_ = nullptr; }
  StrongRef& operator=(StrongRef&& other) noexcept {
    if (this != &other) {
      if (binder_ != nullptr) AIBinder_decStrong(binder_);
      binder_ = other.binder_;
      other.binder_ = nullptr;
    }
    return *this;
  }
  StrongRef(const StrongRef&) = delete;
  StrongRef& operator=(const StrongRef&) = delete;

  AIBinder* get() const { return binder_; }

 private:
  AIBinder* binder_;
};

}  // namespace binder_host::internal
