// The call read from the peer, shared by the parts of a session: a transaction or a reply
// translated into this process's objects, on its way to the thread that runs or takes it. Only
// the session's own files include it.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace binder_host::internal {

struct Session::Incoming {
  FrameHeader header;
  AParcel parcel;              // transactions and replies with STATUS_OK
  AIBinder* target = nullptr;  // transactions: a strong reference to the served object
  int64_t received = 0;        // when it was read, while tracing (trace::now)
  ~Incoming() {
    if (target != nullptr) target->decStrong();
  }
  bool isOneway() const { return (header.flags & FLAG_ONEWAY) != 0; }
};

}  // namespace binder_host::internal
