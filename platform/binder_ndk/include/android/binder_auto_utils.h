// Owning handles for the binder API's objects: binders, weak binders, death recipients, parcels,
// statuses and file descriptors.
//
// Each handle owns one reference or object and releases it when destroyed. Handles are not
// thread-safe themselves; the objects they hold may be shared across threads as the C API allows.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace ndk {

// A strong reference to a binder, or null.
class SpAIBinder {
 public:
  SpAIBinder() = default;
  SpAIBinder(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes over one strong reference that the caller owns.
  explicit SpAIBinder(AIBinder* binder) : binder_(binder) {}
  SpAIBinder(const SpAIBinder& other) : binder_(other.binder_) {
    if (binder_ != nullptr) AIBinder_incStrong(binder_);
  }
  SpAIBinder(SpAIBinder&& other) noexcept : binder_(other.release()) {}
  ~SpAIBinder() { set(nullptr); }

  SpAIBinder& operator=(const SpAIBinder& other) {
    if (this != &other) {
      if (other.binder_ != nullptr) AIBinder_incStrong(other.binder_);
      set(other.binder_);
    }
    return *this;
  }
  SpAIBinder& operator=(SpAIBinder&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }

  AIBinder* get() const { return binder_; }
  // Gives up the reference without releasing it.
  AIBinder* release() {
    AIBinder* binder = binder_;
    binder_ = nullptr;
    return binder;
  }
  // Takes over `binder`'s reference and releases the one held before.
  void set(AIBinder* binder) {
    AIBinder* old = binder_;
    binder_ = binder;
    if (old != nullptr) AIBinder_decStrong(old);
  }
  // For C functions that return a new reference through an out-parameter. The handle must be
  // empty.
  AIBinder** getR() { return &binder_; }

  bool operator==(const SpAIBinder& rhs) const { return binder_ == rhs.binder_; }
  bool operator!=(const SpAIBinder& rhs) const { return binder_ != rhs.binder_; }
  bool operator<(const SpAIBinder& rhs) const { return binder_ < rhs.binder_; }

 private:
  AIBinder* binder_ = nullptr;
};

namespace impl {

// Owns one object of type T, released with Destroy; `Default` is the empty value.
template <typename T, void (*Destroy)(T), T Default>
class ScopedAResource {
 public:
  ScopedAResource() = default;
  explicit ScopedAResource(T value) : value_(value) {}
  ~ScopedAResource() { reset(); }
  ScopedAResource(const ScopedAResource&) = delete;
  ScopedAResource& operator=(const ScopedAResource&) = delete;
  ScopedAResource(ScopedAResource&& other) noexcept : value_(other.release()) {}
  ScopedAResource& operator=(ScopedAResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T get() const { return value_; }
  // For C functions that return a new object through an out-parameter.
  T* getR() { return &value_; }
  T release() {
    T value = value_;
    value_ = Default;
    return value;
  }
  void reset(T value = Default) {
    T old = value_;
    value_ = value;
    if (old != Default) Destroy(old);
  }

 private:
  T value_ = Default;
};

}  // namespace impl

// Owns a parcel.
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
 public:
  using ScopedAResource::ScopedAResource;
};

// Owns a call status. An empty handle means OK.
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
 public:
  using ScopedAResource::ScopedAResource;

  // True for an empty handle or an ok status.
  bool isOk() const { return get() == nullptr || AStatus_isOk(get()); }
  binder_exception_t getExceptionCode() const {
    return get() == nullptr ? EX_NONE : AStatus_getExceptionCode(get());
  }
  int32_t getServiceSpecificError() const {
    return get() == nullptr ? 0 : AStatus_getServiceSpecificError(get());
  }
  binder_status_t getStatus() const {
    return get() == nullptr ? STATUS_OK : AStatus_getStatus(get());
  }
  const char* getMessage() const { return get() == nullptr ? "" : AStatus_getMessage(get()); }
  std::string getDescription() const {
    if (get() == nullptr) return "No error";
    const char* description = AStatus_getDescription(get());
    std::string text = description == nullptr ? std::string() : std::string(description);
    AStatus_deleteDescription(description);
    return text;
  }

  // A new ok status.
  static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
  static ScopedAStatus fromStatus(binder_status_t status) {
    return ScopedAStatus(AStatus_fromStatus(status));
  }
  static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
    return ScopedAStatus(AStatus_fromExceptionCode(exception));
  }
  static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                    const char* message) {
    return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
  }
  static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
    return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
  }
  static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                           const char* message) {
    return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
  }
};

// Owns a weak binder reference.
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
 public:
  using ScopedAResource::ScopedAResource;
  // A strong reference, or null once the binder is gone.
  SpAIBinder promote() const {
    return get() == nullptr ? SpAIBinder() : SpAIBinder(AIBinder_Weak_promote(get()));
  }
};

// Owns a death recipient.
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
 public:
  using ScopedAResource::ScopedAResource;
};

namespace impl {
inline void closeFileDescriptor(int fd) {
  if (::close(fd) != 0) {
    const int error = errno;
    syslog(LOG_ERR, "Could not close FD %d: %s", fd, strerror(error));
  }
}
}  // namespace impl

// Owns a file descriptor (-1: none) and closes it when destroyed or reset. A close that fails is
// logged to syslog at LOG_ERR as "Could not close FD %d: %s" and the handle is left at -1.
class ScopedFileDescriptor {
 public:
  ScopedFileDescriptor() = default;
  explicit ScopedFileDescriptor(int fd) : fd_(fd) {}
  ~ScopedFileDescriptor() { set(-1); }
  ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor(ScopedFileDescriptor&& other) noexcept : fd_(other.release()) {}
  ScopedFileDescriptor& operator=(ScopedFileDescriptor&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Takes over `fd` and closes the descriptor held before.
  void set(int fd) {
    int old = fd_;
    fd_ = fd;
    if (old >= 0) impl::closeFileDescriptor(old);
  }
  // Same as set(fd).
  void reset(int fd = -1) { set(fd); }
  // A new handle on a duplicate (-1 when this one is empty or dup fails).
  ScopedFileDescriptor dup() const {
    return ScopedFileDescriptor(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  }

  bool operator==(const ScopedFileDescriptor& rhs) const { return fd_ == rhs.fd_; }
  bool operator!=(const ScopedFileDescriptor& rhs) const { return fd_ != rhs.fd_; }

 private:
  int fd_ = -1;
};

}  // namespace ndk
