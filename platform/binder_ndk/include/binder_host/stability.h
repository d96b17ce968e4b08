// Host-only queries of the stability marks that binder_stability.h sets, for tests.
#pragma once

#include <android/binder_ibinder.h>

namespace binder_host {

// True when AIBinder_markVintfStability has marked `binder`; false for null.
bool isVintfStable(const AIBinder* binder);

}  // namespace binder_host
