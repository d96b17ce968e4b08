// The inner shape of binder objects, shared by the local side (binder.cpp) and the transport
// (the remote binders of a session).
//
// Lifetime: a binder has a strong and a weak count. The weak count holds one extra reference for
// as long as any strong reference exists. When the strong count falls to 0, onLastStrongRef() runs
// once (a local binder calls its class's onDestroy, a remote binder tells its session) and that
// extra weak reference is dropped; the memory is freed when the weak count falls to 0. A strong
// count that has reached 0 never rises again: tryIncStrong() fails and weak promotion gives null.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct AIBinder_Class {
  std::string descriptor;
  AIBinder_Class_onCreate onCreate = nullptr;
  AIBinder_Class_onDestroy onDestroy = nullptr;
  AIBinder_Class_onTransact onTransact = nullptr;
  AIBinder_onDump onDump = nullptr;
  AIBinder_handleShellCommand handleShellCommand = nullptr;
};

namespace binder_host::internal {

// Codes the platform answers itself, above LAST_CALL_TRANSACTION. They carry no interface header.
//   kPingTransaction:      empty request, empty reply.
//   kInterfaceTransaction: empty request; reply: the class descriptor as a string.
//   kDumpTransaction:      request: descriptor, int32 count, count strings; empty reply.
//   kShellCommandTransaction: request: three descriptors, int32 count, count strings; empty reply.
constexpr transaction_code_t kPingTransaction = 0x5f504e47;          // "_PNG"
constexpr transaction_code_t kDumpTransaction = 0x5f444d50;          // "_DMP"
constexpr transaction_code_t kInterfaceTransaction = 0x5f4e5446;     // "_NTF"
constexpr transaction_code_t kShellCommandTransaction = 0x5f434d44;  // "_CMD"

// Who is calling: set by the transport for the duration of a served call on that thread.
struct CallingIdentity {
  uid_t uid;
  pid_t pid;
};
// The identity of the current served call on this thread, or null outside one.
const CallingIdentity* currentCallingIdentity();
// Installs `identity` for this thread and restores the previous one when destroyed.
class ScopedCallingIdentity {
 public:
  explicit ScopedCallingIdentity(const CallingIdentity& identity);
  ~ScopedCallingIdentity();
  ScopedCallingIdentity(const ScopedCallingIdentity&) = delete;
  ScopedCallingIdentity& operator=(const ScopedCallingIdentity&) = delete;

 private:
  CallingIdentity identity_;
  const CallingIdentity* previous_;
};

}  // namespace binder_host::internal

struct AIBinder {
 public:
  // Counted in binder_host::liveBinderCount.
  AIBinder();
  AIBinder(const AIBinder&) = delete;
  AIBinder& operator=(const AIBinder&) = delete;

  void incStrong();
  // Takes a strong reference unless the strong count has already reached 0.
  bool tryIncStrong();
  void decStrong();
  void incWeak();
  void decWeak();
  int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

  virtual bool isRemote() const = 0;
  virtual bool isAlive() const = 0;

  // Runs a transaction. `in` is positioned at 0 and, for codes up to LAST_CALL_TRANSACTION,
  // begins with the interface header. `out` is an empty parcel for a two-way call and null for a
  // one-way call (FLAG_ONEWAY). Returns the transport status; on failure whatever `out` holds is
  // dropped by the caller. Blocks until the reply for a remote two-way call.
  virtual binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                                   binder_flags_t flags) = 0;

  // The class this binder is associated with, or null.
  const AIBinder_Class* getClass() const { return class_.load(std::memory_order_acquire); }
  void setClass(const AIBinder_Class* clazz) { class_.store(clazz, std::memory_order_release); }

  // Set by AIBinder_markVintfStability.
  std::atomic<bool> vintfStable{false};

  // Runs every linked death recipient once and unlinks it. Called by the transport on a platform
  // thread when a remote binder's session has ended; never called for a local binder.
  void sendDeathNotifications();

  // The death links of this binder, under deathMutex. Maintained by binder.cpp.
  struct DeathLink {
    AIBinder_DeathRecipient* recipient;
    void* cookie;
  };
  std::mutex deathMutex;
  std::vector<DeathLink> deathLinks;
  bool deathNotified = false;  // under deathMutex

  // A remote binder's interface descriptor, asked of the peer once; under descriptorMutex.
  std::mutex descriptorMutex;
  bool descriptorKnown = false;
  std::string remoteDescriptor;

 protected:
  virtual ~AIBinder();
  // Runs once when the strong count falls to 0.
  virtual void onLastStrongRef() = 0;

 private:
  std::atomic<int32_t> strong_{1};
  std::atomic<int32_t> weak_{1};
  std::atomic<const AIBinder_Class*> class_{nullptr};
};
