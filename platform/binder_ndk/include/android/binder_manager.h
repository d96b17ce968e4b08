// The service registry: publishing a binder under a name and finding it from another process.
//
// On this host the registry is a directory of listening sockets (see platform/README.md):
// BINDER_HOST_DIR, or a per-user default under the runtime directory.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Publishes `binder` under `instance` ("package.IName/instance"). EX_NONE on success;
// EX_ILLEGAL_ARGUMENT for a null binder or a name that is malformed, could leave the registry
// directory or is too long; EX_ILLEGAL_STATE when the name is already served by a live process or
// the directory cannot be used. Failures are logged with the reason.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);
// The service's binder (a new strong reference), or null when it is not there. Does not wait.
AIBinder* AServiceManager_checkService(const char* instance);
// As checkService, waiting until the name appears. Null only for an invalid name.
AIBinder* AServiceManager_waitForService(const char* instance);

#ifdef __cplusplus
}  // extern "C"
#endif
