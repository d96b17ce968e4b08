// Call status objects: constructors, getters and descriptions.
//
// Every constructor returns a usable object: when memory runs out it returns one shared,
// immortal status (EX_TRANSACTION_FAILED carrying STATUS_NO_MEMORY) that AStatus_delete leaves
// alone, so an allocation failure can never turn into a null pointer that callers would take
// for an ok status.
#include <android/binder_status.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <new>
#include <string>

#include "status_internal.h"

namespace binder_host::internal {
namespace {

// Built on the first call, after which the same address comes back each time; AStatus_delete
// recognises the object by that address. Making it needs no heap, as its message is an empty
// string.
AStatus* outOfMemoryStatus() {
  static AStatus status{EX_TRANSACTION_FAILED, 0, STATUS_NO_MEMORY, false, std::string()};
  return &status;
}

// The fallback replaces what was asked for: when memory runs out, even a request for an ok status
// yields a failed one, so a caller must not assume that the result carries the exception it passed
// in.
AStatus* makeOrFallBack(binder_exception_t exception, int32_t serviceSpecific,
                        binder_status_t status, const char* message) {
  // strlen must not see a null pointer; a null message goes on as null with length 0, which
  // makeStatus keeps apart from an empty one.
  AStatus* made = makeStatus(exception, serviceSpecific, status, message,
                             message == nullptr ? 0 : strlen(message));
  return made != nullptr ? made : outOfMemoryStatus();
}

// An ok status carries nothing (the status header of EX_NONE has no room for a message), and
// EX_TRANSACTION_FAILED always carries a failing transport status.
AStatus* fromException(binder_exception_t exception, const char* message) {
  switch (exception) {
    case EX_NONE:
      // A message passed along with EX_NONE is dropped here.
      return makeOrFallBack(EX_NONE, 0, STATUS_OK, nullptr);
    case EX_TRANSACTION_FAILED:
      return makeOrFallBack(EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, message);
    default:
      // The code is not checked against the known ones. EX_SERVICE_SPECIFIC arriving this way gets
      // error 0, since only the service-specific constructors take an error number.
      return makeOrFallBack(exception, 0, STATUS_OK, message);
  }
}

const char* exceptionName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE:
      return "EX_NONE";
    case EX_SECURITY:
      return "EX_SECURITY";
    case EX_BAD_PARCELABLE:
      return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT:
      return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER:
      return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE:
      return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD:
      return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION:
      return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC:
      return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE:
      return "EX_PARCELABLE";
    case EX_TRANSACTION_FAILED:
      return "EX_TRANSACTION_FAILED";
    default:
      return "EX_UNKNOWN";
  }
}

// Statuses outside this list share one name; AStatus_getDescription prints the number beside it,
// so they can still be told apart.
const char* transportStatusName(binder_status_t status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_UNKNOWN_ERROR:
      return "STATUS_UNKNOWN_ERROR";
    case STATUS_NO_MEMORY:
      return "STATUS_NO_MEMORY";
    case STATUS_INVALID_OPERATION:
      return "STATUS_INVALID_OPERATION";
    case STATUS_BAD_VALUE:
      return "STATUS_BAD_VALUE";
    case STATUS_BAD_TYPE:
      return "STATUS_BAD_TYPE";
    case STATUS_NAME_NOT_FOUND:
      return "STATUS_NAME_NOT_FOUND";
    case STATUS_PERMISSION_DENIED:
      return "STATUS_PERMISSION_DENIED";
    case STATUS_NO_INIT:
      return "STATUS_NO_INIT";
    case STATUS_ALREADY_EXISTS:
      return "STATUS_ALREADY_EXISTS";
    case STATUS_DEAD_OBJECT:
      return "STATUS_DEAD_OBJECT";
    case STATUS_FAILED_TRANSACTION:
      return "STATUS_FAILED_TRANSACTION";
    case STATUS_BAD_INDEX:
      return "STATUS_BAD_INDEX";
    case STATUS_NOT_ENOUGH_DATA:
      return "STATUS_NOT_ENOUGH_DATA";
    case STATUS_WOULD_BLOCK:
      return "STATUS_WOULD_BLOCK";
    case STATUS_TIMED_OUT:
      return "STATUS_TIMED_OUT";
    case STATUS_UNKNOWN_TRANSACTION:
      return "STATUS_UNKNOWN_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED:
      return "STATUS_FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL:
      return "STATUS_UNEXPECTED_NULL";
    default:
      return "STATUS_UNKNOWN";
  }
}

}  // namespace

// Returns null when memory runs out, so a caller needs its own fallback, as makeOrFallBack has.
// The fields are stored as given, without making exception and status agree. The message is copied
// by length and needs no terminator, but AStatus_getMessage hands it out as a C string, so readers
// stop at the first zero byte.
AStatus* makeStatus(binder_exception_t exception, int32_t serviceSpecific, binder_status_t status,
                    const char* message, size_t messageLength) {
  try {
    AStatus* made = new AStatus;
    made->exception = exception;
    made->serviceSpecific = serviceSpecific;
    made->status = status;
    if (message != nullptr) {
      // `made` is a raw pointer that the outer handler cannot see, so a failed copy has to free it
      // here or it would leak.
      try {
        made->message.assign(message, messageLength);
      } catch (...) {
        delete made;
        return nullptr;
      }
      // Set for an empty message too: the flag tells "no message" from "empty message", which both
      // read as "" through AStatus_getMessage.
      made->hasMessage = true;
    }
    return made;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace binder_host::internal

using binder_host::internal::fromException;
using binder_host::internal::makeOrFallBack;

extern "C" {

AStatus* AStatus_newOk(void) { return makeOrFallBack(EX_NONE, 0, STATUS_OK, nullptr); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
  return fromException(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
  return fromException(exception, message);
}

// An error of 0 is still a failure, because AStatus_isOk looks only at the exception.
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
  return makeOrFallBack(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
  return makeOrFallBack(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
  // Without this case STATUS_OK would become an EX_TRANSACTION_FAILED status, which AStatus_isOk
  // reports as failed.
  if (status == STATUS_OK) return makeOrFallBack(EX_NONE, 0, STATUS_OK, nullptr);
  return makeOrFallBack(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

// The getters read a null status as an ok one, the same as the ndk::ScopedAStatus handle does.
bool AStatus_isOk(const AStatus* status) {
  return status == nullptr || status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
  return status == nullptr ? EX_NONE : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
  if (status == nullptr || status->exception != EX_SERVICE_SPECIFIC) return 0;
  return status->serviceSpecific;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
  // STATUS_OK here does not mean success: an EX_SECURITY status gives it too. AStatus_isOk is the
  // test for that.
  if (status == nullptr || status->exception != EX_TRANSACTION_FAILED) return STATUS_OK;
  return status->status;
}

const char* AStatus_getMessage(const AStatus* status) {
  // The result is never null. A stored message belongs to the status and must not be used after
  // AStatus_delete.
  if (status == nullptr || !status->hasMessage) return "";
  return status->message.c_str();
}

// Layout: "Status(<exception>, <exception name>): '<detail>'". The detail is the message, after
// "<error>: " for EX_SERVICE_SPECIFIC and after "<status name> (<status>): " for
// EX_TRANSACTION_FAILED (the ": " only when there is a message). An ok status reads
// "Status(0, EX_NONE)". Null when memory runs out.
const char* AStatus_getDescription(const AStatus* status) {
  using binder_host::internal::exceptionName;
  using binder_host::internal::transportStatusName;
  try {
    // The getter turns a null status into EX_NONE, so inside the block below `status` is known to
    // be non-null and is read directly.
    const binder_exception_t exception = AStatus_getExceptionCode(status);
    std::string text =
        "Status(" + std::to_string(exception) + ", " + exceptionName(exception) + ")";
    if (exception != EX_NONE) {
      std::string detail;
      // Error 7 with the message "busy" gives "Status(-8, EX_SERVICE_SPECIFIC): '7: busy'";
      // STATUS_DEAD_OBJECT without a message gives "Status(-129, EX_TRANSACTION_FAILED):
      // 'STATUS_DEAD_OBJECT (-32)'".
      if (exception == EX_SERVICE_SPECIFIC) {
        detail = std::to_string(status->serviceSpecific);
      } else if (exception == EX_TRANSACTION_FAILED) {
        detail = std::string(transportStatusName(status->status)) + " (" +
                 std::to_string(status->status) + ")";
      }
      const char* message = AStatus_getMessage(status);
      if (message[0] != '\0') {
        if (!detail.empty()) detail += ": ";
        detail += message;
      }
      // Other exceptions without a message keep the empty quotes: "Status(-1, EX_SECURITY): ''".
      text += ": '" + detail + "'";
    }
    // The text must outlive the local string, and comes from malloc because
    // AStatus_deleteDescription releases it with free. The extra byte holds the terminator.
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    // Building the strings can throw when memory runs out, and no exception may reach C callers.
    return nullptr;
  }
}

// Takes only what AStatus_getDescription returned, null included; a pointer from
// AStatus_getMessage is not the caller's to free.
void AStatus_deleteDescription(const char* description) { free(const_cast<char*>(description)); }

void AStatus_delete(AStatus* status) {
  // The shared status has static storage and may be held by several callers at once, so each of
  // them can delete "its" status without harm to the others.
  if (status == nullptr || status == binder_host::internal::outOfMemoryStatus()) return;
  delete status;
}

}  // extern "C"
