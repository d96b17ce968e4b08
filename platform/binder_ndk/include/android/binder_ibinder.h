// Binder objects, classes and transactions.
//
// A binder object (AIBinder) is either local, made in this process with AIBinder_new for a class
// defined with AIBinder_Class_define, or remote, standing for an object that another session
// serves. Both are reference counted (AIBinder_incStrong/decStrong); a weak reference
// (AIBinder_Weak) can be promoted while a strong one exists. Functions here may be called from
// any thread.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
  FIRST_CALL_TRANSACTION = 0x00000001,
  LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
  // The call returns once sent; there is no reply.
  FLAG_ONEWAY = 0x01,
  // Marks transactions between vendor processes.
  FLAG_PRIVATE_VENDOR = 0x10000000,
};

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

// Called inside AIBinder_new with its `args`; the result becomes the binder's user data.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// Called with the user data when the last strong reference to a local binder goes.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Serves a transaction. `in` is positioned after the interface header. What it returns is the
// transport status that the caller's AIBinder_transact returns; when it is not STATUS_OK the
// reply is dropped.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// Defines a class; the descriptor is copied. Null descriptor or functions: null. Classes are never
// freed.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// A new local binder with one strong reference, or null for a null class.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);
bool AIBinder_isRemote(const AIBinder* binder);
// False once the session of a remote binder has ended; a local binder is always alive.
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

// Runs `recipient` once with `cookie`, on a platform thread, when the remote binder dies. A local
// binder gives STATUS_INVALID_OPERATION, a dead one STATUS_DEAD_OBJECT.
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
// STATUS_NAME_NOT_FOUND when no such link exists.
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

// The peer's credentials during a served call; the process's own outside one.
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
// The strong count, or -1 for null. For tests only.
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// Associates a binder with a class: true when the binder's interface descriptor (asked of the
// peer once for a remote binder) equals the class's. Null binder, null class or a foreign
// descriptor: false.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The user data of a local binder; null for a remote one.
void* AIBinder_getUserData(AIBinder* binder);

// Makes a request parcel for `binder` and writes the interface header (the descriptor of its
// associated class). A binder without class: STATUS_INVALID_OPERATION.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Sends a transaction. Takes the request over and nulls *in on every path. A two-way call puts
// the reply in *out; a one-way call (FLAG_ONEWAY) leaves *out null. Blocks until the reply for a
// two-way call.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

// A weak reference; null binder gives null.
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null once the last strong reference has gone.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);
AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onDied);
// Called once per link when it ends: after the death callback, on unlink, or when the recipient
// is deleted.
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked);
// Unlinks the recipient from every binder and releases it; null is accepted.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

#ifdef __cplusplus
}  // extern "C"
#endif
