// The inner shape of call status objects: status.cpp makes and reads them (constructors, getters
// and the status header of a reply).
//
// Invariants, kept by every constructor:
//   exception == EX_NONE               serviceSpecific 0, status STATUS_OK, no message
//   exception == EX_SERVICE_SPECIFIC   serviceSpecific is the service's error, status STATUS_OK
//   exception == EX_TRANSACTION_FAILED status is a transport status other than STATUS_OK,
//                                      serviceSpecific 0
//   any other exception                serviceSpecific 0, status STATUS_OK
// A status is immutable once made, so one may be read from several threads.
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string>

struct AStatus {
  binder_exception_t exception = EX_NONE;
  int32_t serviceSpecific = 0;
  binder_status_t status = STATUS_OK;
  // A message travels as a string that may be null; hasMessage keeps the null apart from "".
  bool hasMessage = false;
  std::string message;
};

namespace binder_host::internal {

// A new status with the given parts, or null when memory runs out. The parts must satisfy the
// invariants above; `message` may be null (no message).
AStatus* makeStatus(binder_exception_t exception, int32_t serviceSpecific, binder_status_t status,
                    const char* message, size_t messageLength);

}  // namespace binder_host::internal
