// The binder thread pool of a process.
//
// Incoming calls that are not nested in a call of this process run on binder threads. The pool
// starts no thread before ABinderProcess_startThreadPool; ABinderProcess_joinThreadPool makes the
// calling thread a binder thread too.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the pool (idempotent).
void ABinderProcess_startThreadPool(void);
// Sets the most threads the pool may start (default 15). False once the pool has started.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
bool ABinderProcess_isThreadPoolStarted(void);
// Serves incoming calls on the calling thread; does not return.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}  // extern "C"
#endif
