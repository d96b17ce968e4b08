// Binder objects: reference counting, classes, local binders and their dispatch, transactions,
// weak references, calling identity and stability marks. Death recipients live in death.cpp.
//
// Reference counting follows binder_internal.h: the weak count carries one extra reference while
// any strong reference exists, so the object outlives the last strong reference until the last
// weak one goes. A strong count that has reached 0 is final.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <binder_host/live_objects.h>
#include <binder_host/log.h>
#include <binder_host/stability.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binder/binder_internal.h"
#include "binder/dump_output.h"
#include "binder/local_binder.h"
#include "parcel/parcel_internal.h"

using binder_host::internal::asLocal;
using binder_host::internal::CallingIdentity;
using binder_host::internal::kDumpTransaction;
using binder_host::internal::kInterfaceTransaction;
using binder_host::internal::kPingTransaction;
using binder_host::internal::kShellCommandTransaction;
using binder_host::internal::LocalBinder;
using binder_host::internal::PeerOutput;
using binder_host::internal::ScopedCallingIdentity;
using binder_host::internal::UniqueFd;

namespace {

[[noreturn]] void fatal(const char* message) {
  binder_host::log(binder_host::LogLevel::kError, "%s", message);
  std::abort();
}

// Reads a string into a std::string; refuses the null string.
bool stringAllocator(void* data, int32_t length, char** buffer) {
  if (length <= 0) return false;
  auto* text = static_cast<std::string*>(data);
  text->resize(static_cast<size_t>(length));
  *buffer = &(*text)[0];
  return true;
}

binder_status_t readString(const AParcel& parcel, std::string* text) {
  binder_status_t status = AParcel_readString(&parcel, text, stringAllocator);
  if (status == STATUS_OK) text->resize(text->size() - 1);  // drop the terminator
  return status;
}

// Reads the argument list of a dump or shell-command request: int32 count, then count non-null
// strings. A negative count or one that cannot fit in the remaining bytes is STATUS_BAD_VALUE.
binder_status_t readArguments(const AParcel& parcel, std::vector<std::string>* arguments) {
  int32_t count = 0;
  binder_status_t status = AParcel_readInt32(&parcel, &count);
  if (status != STATUS_OK) return status;
  const size_t size = parcel.data.size();
  const size_t remaining = parcel.position < size ? size - parcel.position : 0;
  if (count < 0 || static_cast<size_t>(count) > remaining / 4) return STATUS_BAD_VALUE;
  arguments->resize(static_cast<size_t>(count));
  for (std::string& argument : *arguments) {
    status = readString(parcel, &argument);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

binder_status_t writeArguments(AParcel* parcel, const char** args, uint32_t numArgs) {
  binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(numArgs));
  for (uint32_t i = 0; i < numArgs && status == STATUS_OK; ++i) {
    status = AParcel_writeString(parcel, args[i], static_cast<int32_t>(std::strlen(args[i])));
  }
  return status;
}

// Null checks shared by the local and remote paths of AIBinder_dump.
binder_status_t checkArguments(const char** args, uint32_t numArgs) {
  if (numArgs > static_cast<uint32_t>(INT32_MAX)) return STATUS_BAD_VALUE;
  if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
  for (uint32_t i = 0; i < numArgs; ++i) {
    if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
  }
  return STATUS_OK;
}

std::vector<const char*> argumentPointers(const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return pointers;
}

struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

// Classes live for the whole process: binders and static objects of any library may refer to them
// until the very end, so the registry is allocated once and never destroyed. It keeps them
// reachable for leak checkers.
struct ClassRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<AIBinder_Class>> classes;
};

ClassRegistry& classRegistry() {
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

thread_local const CallingIdentity* currentIdentity = nullptr;

// Constant-initialised: binders made by static initialisers of any unit are counted.
std::atomic<size_t> liveBinders{0};

}  // namespace

size_t binder_host::liveBinderCount() { return liveBinders.load(std::memory_order_acquire); }

AIBinder::AIBinder() { liveBinders.fetch_add(1, std::memory_order_relaxed); }

AIBinder::~AIBinder() { liveBinders.fetch_sub(1, std::memory_order_release); }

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

// ---------------------------------------------------------------------------------------------
// Classes

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
  if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
      onTransact == nullptr) {
    return nullptr;
  }
  auto clazz = std::make_unique<AIBinder_Class>();
  clazz->descriptor = interfaceDescriptor;
  clazz->onCreate = onCreate;
  clazz->onDestroy = onDestroy;
  clazz->onTransact = onTransact;
  AIBinder_Class* result = clazz.get();
  ClassRegistry& registry = classRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.classes.push_back(std::move(clazz));
  return result;
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
  if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
  if (clazz != nullptr) clazz->handleShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
  return clazz == nullptr ? nullptr : clazz->descriptor.c_str();
}

// ---------------------------------------------------------------------------------------------
// Local binders

namespace binder_host::internal {

LocalBinder::LocalBinder(const AIBinder_Class* clazz, void* userData)
    : localClass_(clazz), userData_(userData) {
  setClass(clazz);
}

void LocalBinder::onLastStrongRef() { localClass_->onDestroy(userData_); }

binder_status_t LocalBinder::transact(transaction_code_t code, const AParcel& in, AParcel* out,
                                      binder_flags_t /*flags*/) {
  // A one-way call has no reply, but a class may write one regardless: give it somewhere to go.
  ParcelPtr scratch;
  if (out == nullptr) {
    scratch.reset(AParcel_create());
    out = scratch.get();
  }
  in.position = 0;
  switch (code) {
    case kPingTransaction:
      return STATUS_OK;
    case kInterfaceTransaction:
      return AParcel_writeString(out, localClass_->descriptor.c_str(),
                                 static_cast<int32_t>(localClass_->descriptor.size()));
    case kDumpTransaction:
      return serveDump(in);
    case kShellCommandTransaction:
      return serveShellCommand(in);
    default:
      break;
  }
  // Every call starts with the interface's descriptor: read into this thread's buffer, which
  // keeps its capacity from call to call.
  thread_local std::string descriptor;
  if (readString(in, &descriptor) != STATUS_OK || descriptor != localClass_->descriptor) {
    return STATUS_BAD_TYPE;
  }
  return localClass_->onTransact(this, code, &in, out);
}

// The class writes dump and shell-command output to a buffer of the platform's, which reaches
// the peer's descriptor without a pool thread ever waiting for the peer (dump_output.h).
binder_status_t LocalBinder::serveDump(const AParcel& in) {
  int fd = -1;
  binder_status_t status = AParcel_readParcelFileDescriptor(&in, &fd);
  if (status != STATUS_OK) return status;
  PeerOutput output(fd);
  std::vector<std::string> arguments;
  status = readArguments(in, &arguments);
  if (status == STATUS_OK && localClass_->onDump != nullptr) status = output.prepare();
  if (status == STATUS_OK && localClass_->onDump != nullptr) {
    std::vector<const char*> args = argumentPointers(arguments);
    status =
        localClass_->onDump(this, output.fd(), args.data(), static_cast<uint32_t>(args.size()));
  }
  output.finish();
  return status;
}

binder_status_t LocalBinder::serveShellCommand(const AParcel& in) {
  int fds[3] = {-1, -1, -1};
  binder_status_t status = STATUS_OK;
  for (int& fd : fds) {
    status = AParcel_readParcelFileDescriptor(&in, &fd);
    if (status != STATUS_OK) break;
  }
  UniqueFd input(fds[0]);
  PeerOutput out(fds[1]);
  PeerOutput err(fds[2]);
  std::vector<std::string> arguments;
  if (status == STATUS_OK) status = readArguments(in, &arguments);
  if (status == STATUS_OK && localClass_->handleShellCommand != nullptr) status = out.prepare();
  if (status == STATUS_OK && localClass_->handleShellCommand != nullptr) status = err.prepare();
  if (status == STATUS_OK && localClass_->handleShellCommand != nullptr) {
    std::vector<const char*> args = argumentPointers(arguments);
    status = localClass_->handleShellCommand(this, input.get(), out.fd(), err.fd(), args.data(),
                                             static_cast<uint32_t>(args.size()));
  }
  out.finish();
  err.finish();
  return status;
}

LocalBinder* asLocal(AIBinder* binder) {
  if (binder == nullptr || binder->isRemote()) return nullptr;
  return dynamic_cast<LocalBinder*>(binder);
}

const LocalBinder* asLocal(const AIBinder* binder) {
  if (binder == nullptr || binder->isRemote()) return nullptr;
  return dynamic_cast<const LocalBinder*>(binder);
}

}  // namespace binder_host::internal

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
  if (clazz == nullptr) return nullptr;
  void* userData = clazz->onCreate(args);
  return new LocalBinder(clazz, userData);
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->isAlive(); }

void* AIBinder_getUserData(AIBinder* binder) {
  LocalBinder* local = asLocal(binder);
  return local == nullptr ? nullptr : local->userData();
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
  return binder == nullptr ? nullptr : binder->getClass();
}

// ---------------------------------------------------------------------------------------------
// Classes of remote binders

namespace {

// The interface descriptor that the object behind `binder` reports, asked once and cached. The
// question is not asked under descriptorMutex, so a slow or reentrant peer blocks nobody else;
// callers racing on the first question may each ask, and the first answer is kept.
binder_status_t remoteDescriptor(AIBinder* binder, std::string* descriptor) {
  {
    std::lock_guard<std::mutex> lock(binder->descriptorMutex);
    if (binder->descriptorKnown) {
      *descriptor = binder->remoteDescriptor;
      return STATUS_OK;
    }
  }
  ParcelPtr request(AParcel_create());
  ParcelPtr reply(AParcel_create());
  binder_status_t status = binder->transact(kInterfaceTransaction, *request, reply.get(), 0);
  if (status != STATUS_OK) return status;
  reply->position = 0;
  std::string answer;
  status = readString(*reply, &answer);
  if (status != STATUS_OK) return status;
  std::lock_guard<std::mutex> lock(binder->descriptorMutex);
  if (!binder->descriptorKnown) {
    binder->remoteDescriptor = std::move(answer);
    binder->descriptorKnown = true;
  }
  *descriptor = binder->remoteDescriptor;
  return STATUS_OK;
}

}  // namespace

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
  if (binder == nullptr || clazz == nullptr) return false;
  if (const AIBinder_Class* current = binder->getClass(); current != nullptr) {
    return current->descriptor == clazz->descriptor;
  }
  if (!binder->isRemote()) return false;  // a local binder always has its class
  std::string descriptor;
  if (remoteDescriptor(binder, &descriptor) != STATUS_OK) return false;
  if (descriptor != clazz->descriptor) return false;
  binder->setClass(clazz);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Transactions

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
  if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
  const AIBinder_Class* clazz = binder->getClass();
  if (clazz == nullptr) return STATUS_INVALID_OPERATION;
  ParcelPtr parcel(AParcel_create());
  if (parcel == nullptr) return STATUS_NO_MEMORY;
  binder_status_t status = AParcel_writeString(parcel.get(), clazz->descriptor.c_str(),
                                               static_cast<int32_t>(clazz->descriptor.size()));
  if (status != STATUS_OK) return status;
  *in = parcel.release();
  return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
  if (in == nullptr) return STATUS_UNEXPECTED_NULL;
  ParcelPtr request(*in);
  *in = nullptr;
  const bool oneway = (flags & FLAG_ONEWAY) != 0;
  if (out != nullptr) *out = nullptr;
  if (binder == nullptr || request == nullptr) return STATUS_UNEXPECTED_NULL;
  if (out == nullptr && !oneway) return STATUS_UNEXPECTED_NULL;

  request->position = 0;
  ParcelPtr reply;
  if (!oneway) {
    reply.reset(AParcel_create());
    if (reply == nullptr) return STATUS_NO_MEMORY;
  }
  binder_status_t status;
  if (binder->isRemote()) {
    status = binder->transact(code, *request, reply.get(), flags);
  } else {
    // A direct call within the process: the caller is this process, whatever served call this
    // thread may be inside of.
    ScopedCallingIdentity self(CallingIdentity{::getuid(), ::getpid()});
    status = binder->transact(code, *request, reply.get(), flags);
  }
  if (status == STATUS_OK && !oneway) {
    reply->position = 0;
    *out = reply.release();
  }
  return status;
}

binder_status_t AIBinder_ping(AIBinder* binder) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (!binder->isRemote()) return STATUS_OK;
  ParcelPtr request(AParcel_create());
  ParcelPtr reply(AParcel_create());
  return binder->transact(kPingTransaction, *request, reply.get(), 0);
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_status_t status = checkArguments(args, numArgs);
  if (status != STATUS_OK) return status;
  if (LocalBinder* local = asLocal(binder); local != nullptr) {
    AIBinder_onDump onDump = local->localClass()->onDump;
    return onDump == nullptr ? STATUS_OK : onDump(binder, fd, args, numArgs);
  }
  if (!binder->isRemote()) return STATUS_INVALID_OPERATION;
  ParcelPtr request(AParcel_create());
  status = AParcel_writeParcelFileDescriptor(request.get(), fd);
  if (status == STATUS_OK) status = writeArguments(request.get(), args, numArgs);
  if (status != STATUS_OK) return status;
  request->position = 0;
  ParcelPtr reply(AParcel_create());
  return binder->transact(kDumpTransaction, *request, reply.get(), 0);
}

// ---------------------------------------------------------------------------------------------
// Weak references

struct AIBinder_Weak {
  AIBinder* binder;  // holds one weak reference
};

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  binder->incWeak();
  return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
  if (weakBinder == nullptr) return;
  weakBinder->binder->decWeak();
  delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
  if (weakBinder == nullptr) return nullptr;
  return weakBinder->binder->tryIncStrong() ? weakBinder->binder : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Calling identity

namespace binder_host::internal {

const CallingIdentity* currentCallingIdentity() { return currentIdentity; }

ScopedCallingIdentity::ScopedCallingIdentity(const CallingIdentity& identity)
    : identity_(identity), previous_(currentIdentity) {
  currentIdentity = &identity_;
}

ScopedCallingIdentity::~ScopedCallingIdentity() { currentIdentity = previous_; }

}  // namespace binder_host::internal

uid_t AIBinder_getCallingUid(void) {
  return currentIdentity != nullptr ? currentIdentity->uid : ::getuid();
}

pid_t AIBinder_getCallingPid(void) {
  return currentIdentity != nullptr ? currentIdentity->pid : ::getpid();
}

// ---------------------------------------------------------------------------------------------
// Stability

void AIBinder_markVintfStability(AIBinder* binder) {
  if (binder != nullptr) binder->vintfStable.store(true, std::memory_order_release);
}

namespace binder_host {

bool isVintfStable(const AIBinder* binder) {
  return binder != nullptr && binder->vintfStable.load(std::memory_order_acquire);
}

}  // namespace binder_host
