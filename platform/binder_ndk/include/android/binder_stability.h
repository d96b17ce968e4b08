// Stability marks of binder objects.
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks a local binder as part of the vendor interface. Null is accepted and ignored. The mark is
// recorded; binder_host/stability.h lets tests query it.
void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}  // extern "C"
#endif
