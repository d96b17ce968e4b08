// A test seam: how many binder objects exist in this process, so that tests can show that an
// object is freed (every strong and weak reference given back) without a leak checker.
#pragma once

#include <cstddef>

namespace binder_host {

// The number of binder objects of this process that have not been freed: local binders made by
// AIBinder_new and remote binders standing for objects of peers, counted from construction until
// the last strong and weak reference has gone. Other threads may change it at any time (a
// release from a peer, a death notification), so tests poll it.
size_t liveBinderCount();

}  // namespace binder_host
