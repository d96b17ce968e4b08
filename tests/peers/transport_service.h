// A small binder class for the transport tests, used by the tests and by peer_transport_peer.
//
// Every object of the class has its own state (held binders, the one-way calls received) and an
// optional counter of destructions, so tests can see when the platform destroys it.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transport_test {

constexpr const char* kDescriptor = "binder_host.test.ITransportTest";

enum Code : transaction_code_t {
  kAdd = FIRST_CALL_TRANSACTION,  // int32 a, int32 b -> int32 a + b
  kCallerIdentity,                // -> int32 uid, int32 pid (as the served call sees them)
  kEchoBinder,                    // binder -> the same binder
  kHoldBinder,                    // binder: kept by the object until kDropHeld (associated
                                  // with the test class first: a call back to a remote owner)
  kDropHeld,                      // drops every held binder
  kCallBack,                      // binder b, int32 x -> what b answers to kAdd(x, 1)
  kEchoFds,                       // int32 n, n descriptors -> n descriptors (the same files)
  kRecordOneway,                  // one-way; int32 sequence number: recorded in order
  kRecorded,                      // -> int32 count, the recorded numbers
  kBlock,                         // sleeps for the given int32 milliseconds
  kFailWith,                      // int32 status: writes a reply, then returns that status
  kReplyBytes,                    // int32 n -> n bytes as an int8 array
  kPid,                           // -> int32 the serving process's pid
  kFloodBack,                     // int32 n, int32 size: n one-way kRecordOneway calls to the
                                  // first held binder, each padded with `size` bytes
  kMakeFds,                       // int32 n -> int32 n, n new descriptors of /dev/null
  kHeapInUse,                     // -> int64 heap bytes allocated and not freed (heapInUse),
                                  // after the allocator's free pages went back to the system
  kStallOnDeath,                  // binder b, int32 ms: keeps b (as kHoldBinder, without a class)
                                  // with a death recipient that sleeps ms when b's owner goes (it
                                  // holds up the platform thread)
  kHold,                          // int32 ms: returns once kLetGo was called (or after ms)
  kLetGo,                         // ends every kHold of the object, and the later ones at once
};

// Under a sanitizer its allocator serves malloc and keeps this count; glibc's own counts do not
// see it then.
extern "C" __attribute__((weak)) size_t __sanitizer_get_current_allocated_bytes();

// The bytes this process has allocated from the heap and not freed (whatever the allocator keeps
// resident besides).
inline int64_t heapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

struct ObjectState {
  std::mutex mutex;
  std::vector<AIBinder*> held;
  std::vector<int32_t> recorded;
  std::condition_variable changed;  // letGo set
  bool letGo = false;
  std::shared_ptr<std::atomic<int>> destroyed;
  std::function<void()> onDestroyed;  // run when the object is destroyed, if set
};

inline binder_status_t readFds(const AParcel* in, std::vector<int>* fds) {
  int32_t count = 0;
  binder_status_t status = AParcel_readInt32(in, &count);
  for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
    int fd = -1;
    status = AParcel_readParcelFileDescriptor(in, &fd);
    if (status == STATUS_OK) fds->push_back(fd);
  }
  return status;
}

inline const AIBinder_Class* testClass();

inline binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
  auto* state = static_cast<ObjectState*>(AIBinder_getUserData(binder));
  int32_t a = 0, b = 0;
  switch (code) {
    case kAdd: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status == STATUS_OK) status = AParcel_readInt32(in, &b);
      if (status != STATUS_OK) return status;
      return AParcel_writeInt32(out, a + b);
    }
    case kCallerIdentity: {
      binder_status_t status =
          AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
      if (status != STATUS_OK) return status;
      return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
    }
    case kEchoBinder: {
      AIBinder* other = nullptr;
      binder_status_t status = AParcel_readStrongBinder(in, &other);
      if (status != STATUS_OK) return status;
      status = AParcel_writeStrongBinder(out, other);
      if (other != nullptr) AIBinder_decStrong(other);
      return status;
    }
    case kHoldBinder: {
      AIBinder* other = nullptr;
      binder_status_t status = AParcel_readStrongBinder(in, &other);
      if (status != STATUS_OK) return status;
      if (other != nullptr) AIBinder_associateClass(other, testClass());
      std::lock_guard<std::mutex> lock(state->mutex);
      state->held.push_back(other);
      return STATUS_OK;
    }
    case kDropHeld: {
      std::vector<AIBinder*> held;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        held.swap(state->held);
      }
      for (AIBinder* other : held) {
        if (other != nullptr) AIBinder_decStrong(other);
      }
      return STATUS_OK;
    }
    case kCallBack: {
      AIBinder* other = nullptr;
      binder_status_t status = AParcel_readStrongBinder(in, &other);
      if (status == STATUS_OK) status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK || other == nullptr) {
        if (other != nullptr) AIBinder_decStrong(other);
        return status != STATUS_OK ? status : STATUS_UNEXPECTED_NULL;
      }
      AParcel* request = nullptr;
      if (!AIBinder_associateClass(other, testClass())) status = STATUS_BAD_TYPE;
      if (status == STATUS_OK) status = AIBinder_prepareTransaction(other, &request);
      if (status == STATUS_OK) status = AParcel_writeInt32(request, a);
      if (status == STATUS_OK) status = AParcel_writeInt32(request, 1);
      AParcel* reply = nullptr;
      if (status == STATUS_OK) {
        status = AIBinder_transact(other, kAdd, &request, &reply, 0);
      } else {
        AParcel_delete(request);
      }
      if (status == STATUS_OK) status = AParcel_readInt32(reply, &b);
      AParcel_delete(reply);
      AIBinder_decStrong(other);
      if (status != STATUS_OK) return status;
      return AParcel_writeInt32(out, b);
    }
    case kEchoFds: {
      std::vector<int> fds;
      binder_status_t status = readFds(in, &fds);
      if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(fds.size()));
      for (int fd : fds) {
        if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(out, fd);
        close(fd);
      }
      return status;
    }
    case kRecordOneway: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK) return status;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->recorded.push_back(a);
      return STATUS_OK;
    }
    case kRecorded: {
      std::lock_guard<std::mutex> lock(state->mutex);
      return AParcel_writeInt32Array(out, state->recorded.data(),
                                     static_cast<int32_t>(state->recorded.size()));
    }
    case kBlock: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(a));
      return STATUS_OK;
    }
    case kHold: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK) return status;
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait_for(lock, std::chrono::milliseconds(a), [&] { return state->letGo; });
      return STATUS_OK;
    }
    case kLetGo: {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->letGo = true;
      state->changed.notify_all();
      return STATUS_OK;
    }
    case kFailWith: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK) return status;
      AParcel_writeInt32(out, 12345);
      return a;
    }
    case kReplyBytes: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status != STATUS_OK) return status;
      std::vector<int8_t> bytes(static_cast<size_t>(a), 7);
      return AParcel_writeByteArray(out, bytes.data(), a);
    }
    case kPid:
      return AParcel_writeInt32(out, static_cast<int32_t>(getpid()));
    case kFloodBack: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status == STATUS_OK) status = AParcel_readInt32(in, &b);
      if (status != STATUS_OK) return status;
      AIBinder* other = nullptr;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->held.empty()) other = state->held.front();
      }
      if (other == nullptr) return STATUS_UNEXPECTED_NULL;
      AIBinder_incStrong(other);
      const std::vector<int8_t> padding(static_cast<size_t>(b > 0 ? b : 0), 1);
      for (int32_t i = 0; status == STATUS_OK && i < a; ++i) {
        AParcel* request = nullptr;
        status = AIBinder_prepareTransaction(other, &request);
        if (status == STATUS_OK) status = AParcel_writeInt32(request, i);
        if (status == STATUS_OK) {
          status =
              AParcel_writeByteArray(request, padding.data(), static_cast<int32_t>(padding.size()));
        }
        AParcel* reply = nullptr;
        if (status == STATUS_OK) {
          status = AIBinder_transact(other, kRecordOneway, &request, &reply, FLAG_ONEWAY);
        } else {
          AParcel_delete(request);
        }
      }
      if (other != nullptr) AIBinder_decStrong(other);
      return status;
    }
    case kMakeFds: {
      binder_status_t status = AParcel_readInt32(in, &a);
      if (status == STATUS_OK) status = AParcel_writeInt32(out, a);
      for (int32_t i = 0; status == STATUS_OK && i < a; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return STATUS_NO_MEMORY;
        status = AParcel_writeParcelFileDescriptor(out, fd);  // the parcel keeps a duplicate
        close(fd);
      }
      return status;
    }
    case kStallOnDeath: {
      AIBinder* other = nullptr;
      binder_status_t status = AParcel_readStrongBinder(in, &other);
      if (status == STATUS_OK) status = AParcel_readInt32(in, &a);
      if (status == STATUS_OK && other == nullptr) status = STATUS_UNEXPECTED_NULL;
      static AIBinder_DeathRecipient* const recipient = AIBinder_DeathRecipient_new([](void* ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<intptr_t>(ms)));
      });
      if (status == STATUS_OK) {
        status = AIBinder_linkToDeath(other, recipient, reinterpret_cast<void*>(intptr_t{a}));
      }
      if (status != STATUS_OK) {
        if (other != nullptr) AIBinder_decStrong(other);
        return status;
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->held.push_back(other);
      return STATUS_OK;
    }
    case kHeapInUse:
      malloc_trim(0);  // so that resident memory is what is in use (plus the allocator's own)
      return AParcel_writeInt64(out, heapInUse());
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

inline void* onCreate(void* args) { return args; }

inline void onDestroy(void* userData) {
  auto* state = static_cast<ObjectState*>(userData);
  for (AIBinder* other : state->held) {
    if (other != nullptr) AIBinder_decStrong(other);
  }
  if (state->onDestroyed) state->onDestroyed();
  if (state->destroyed != nullptr) state->destroyed->fetch_add(1);
  delete state;
}

// Dump: writes as many bytes as its first argument says (6 without one) with plain blocking
// writes, as a service's own dump code does: each write asks for all that is left, or for at most
// as many bytes as the second argument says. A third argument keeps a copy of the descriptor for
// that many milliseconds after the dump returns, then writes to it once more and closes it.
inline binder_status_t onDump(AIBinder* /*binder*/, int fd, const char** args, uint32_t numArgs) {
  if (numArgs > 2) {
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const long milliseconds = std::strtol(args[2], nullptr, 10);
    std::thread([kept, milliseconds] {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      (void)!::write(kept, "late", 4);
      ::close(kept);
    }).detach();
  }
  const size_t size = numArgs > 0 ? std::strtoul(args[0], nullptr, 10) : 6;
  const size_t asked = numArgs > 1 ? std::strtoul(args[1], nullptr, 10) : 0;
  const size_t most = asked > 0 ? asked : size;
  const std::string text(size, 'd');
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, std::min(text.size() - done, most));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    done += static_cast<size_t>(n);
  }
  return STATUS_OK;
}

inline const AIBinder_Class* testClass() {
  static const AIBinder_Class* clazz = [] {
    AIBinder_Class* defined = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    AIBinder_Class_setOnDump(defined, onDump);
    return defined;
  }();
  return clazz;
}

// A new object of the test class (one strong reference); `destroyed` counts its destruction.
inline AIBinder* newObject(std::shared_ptr<std::atomic<int>> destroyed = nullptr,
                           std::function<void()> onDestroyed = nullptr) {
  auto* state = new ObjectState();
  state->destroyed = std::move(destroyed);
  state->onDestroyed = std::move(onDestroyed);
  return AIBinder_new(testClass(), state);
}

// Calls `code` on `binder` (associating the test class first). `write` fills the request after
// the interface header; `read` reads the reply when the call succeeded.
inline binder_status_t call(AIBinder* binder, transaction_code_t code,
                            const std::function<binder_status_t(AParcel*)>& write,
                            const std::function<binder_status_t(const AParcel*)>& read = nullptr,
                            binder_flags_t flags = 0) {
  if (!AIBinder_associateClass(binder, testClass())) return STATUS_BAD_TYPE;
  AParcel* request = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(binder, &request);
  if (status == STATUS_OK && write) status = write(request);
  if (status != STATUS_OK) {
    AParcel_delete(request);
    return status;
  }
  AParcel* reply = nullptr;
  status = AIBinder_transact(binder, code, &request, &reply, flags);
  if (status == STATUS_OK && read) status = read(reply);
  AParcel_delete(reply);
  return status;
}

inline binder_status_t add(AIBinder* binder, int32_t a, int32_t b, int32_t* sum) {
  return call(
      binder, kAdd,
      [&](AParcel* p) {
        binder_status_t status = AParcel_writeInt32(p, a);
        return status == STATUS_OK ? AParcel_writeInt32(p, b) : status;
      },
      [&](const AParcel* p) { return AParcel_readInt32(p, sum); });
}

// Sends `binder` as the only argument of `code`; `result` (may be null) receives the binder the
// reply carries.
inline binder_status_t sendBinder(AIBinder* target, transaction_code_t code, AIBinder* binder,
                                  AIBinder** result = nullptr) {
  return call(
      target, code, [&](AParcel* p) { return AParcel_writeStrongBinder(p, binder); },
      [&](const AParcel* p) {
        return result != nullptr ? AParcel_readStrongBinder(p, result) : STATUS_OK;
      });
}

// Starts the peer program tests/peers/NAME.cpp with `args` (fork + exec); the child's pid. The
// descriptors of `keepFds` are inherited (their close-on-exec flag is cleared in the child).
inline pid_t startPeerProgram(const std::string& name, const std::vector<std::string>& args,
                              const std::vector<int>& keepFds = {}) {
#ifdef BINDER_HOST_PEER_DIR
  const std::string program = std::string(BINDER_HOST_PEER_DIR) + "/peer_" + name;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : keepFds) {
      // Clear close-on-exec on the descriptors the peer is meant to inherit.
      int flags = fcntl(fd, F_GETFD);
      fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
#else
  (void)name;
  (void)args;
  (void)keepFds;
  return -1;
#endif
}

// Starts tests/peers/transport_peer.cpp with `args`; the child's pid.
inline pid_t startPeer(const std::vector<std::string>& args, const std::vector<int>& keepFds = {}) {
  return startPeerProgram("transport_peer", args, keepFds);
}

// Waits for a child; its exit status, or -1 when killed by a signal / not waited for in time.
inline int waitPeer(pid_t pid, int timeoutMs = 30000) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Polls `condition` for up to `timeoutMs`.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace transport_test
