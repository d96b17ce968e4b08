// Call status objects: constructors, getters and descriptions.
//
// Every constructor returns a usable object: when memory runs out it returns one shared,
// immortal status (EX_TRANSACTION_FAILED carrying STATUS_NO_MEMORY) that AStatus_delete leaves
// alone, so an allocation failure can never turn into a null pointer that callers would take
// for an ok status. An ok status without a message is one shared, immortal object too (nothing
// can change a status once made), so the ok status of every call allocates nothing.
#include <android/binder_status.h>
#include <binder_host/status_text.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <new>
#include <string>

#include "parcel/parcel_parts.h"
#include "parcel/status_internal.h"

namespace binder_host::internal {
namespace {

AStatus* outOfMemoryStatus() {
  static AStatus status{EX_TRANSACTION_FAILED, 0, STATUS_NO_MEMORY, false, std::string()};
  return &status;
}

AStatus* okStatus() {
  static AStatus status{EX_NONE, 0, STATUS_OK, false, std::string()};
  return &status;
}

AStatus* makeOrFallBack(binder_exception_t exception, int32_t serviceSpecific,
                        binder_status_t status, const char* message) {
  AStatus* made = makeStatus(exception, serviceSpecific, status, message,
                             message == nullptr ? 0 : strlen(message));
  return made != nullptr ? made : outOfMemoryStatus();
}

// An ok status carries nothing (the status header of EX_NONE has no room for a message), and
// EX_TRANSACTION_FAILED always carries a failing transport status.
AStatus* fromException(binder_exception_t exception, const char* message) {
  switch (exception) {
    case EX_NONE:
      return makeOrFallBack(EX_NONE, 0, STATUS_OK, nullptr);
    case EX_TRANSACTION_FAILED:
      return makeOrFallBack(EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, message);
    default:
      return makeOrFallBack(exception, 0, STATUS_OK, message);
  }
}

#define BINDER_HOST_NAMED(value) \
  { value, #value }

template <typename Code>
struct Named {
  Code code;
  const char* name;
};

constexpr Named<binder_exception_t> kExceptions[] = {
    BINDER_HOST_NAMED(EX_NONE),
    BINDER_HOST_NAMED(EX_SECURITY),
    BINDER_HOST_NAMED(EX_BAD_PARCELABLE),
    BINDER_HOST_NAMED(EX_ILLEGAL_ARGUMENT),
    BINDER_HOST_NAMED(EX_NULL_POINTER),
    BINDER_HOST_NAMED(EX_ILLEGAL_STATE),
    BINDER_HOST_NAMED(EX_NETWORK_MAIN_THREAD),
    BINDER_HOST_NAMED(EX_UNSUPPORTED_OPERATION),
    BINDER_HOST_NAMED(EX_SERVICE_SPECIFIC),
    BINDER_HOST_NAMED(EX_PARCELABLE),
    BINDER_HOST_NAMED(EX_TRANSACTION_FAILED),
};

constexpr Named<binder_status_t> kStatuses[] = {
    BINDER_HOST_NAMED(STATUS_OK),
    BINDER_HOST_NAMED(STATUS_UNKNOWN_ERROR),
    BINDER_HOST_NAMED(STATUS_NO_MEMORY),
    BINDER_HOST_NAMED(STATUS_INVALID_OPERATION),
    BINDER_HOST_NAMED(STATUS_BAD_VALUE),
    BINDER_HOST_NAMED(STATUS_BAD_TYPE),
    BINDER_HOST_NAMED(STATUS_NAME_NOT_FOUND),
    BINDER_HOST_NAMED(STATUS_PERMISSION_DENIED),
    BINDER_HOST_NAMED(STATUS_NO_INIT),
    BINDER_HOST_NAMED(STATUS_ALREADY_EXISTS),
    BINDER_HOST_NAMED(STATUS_DEAD_OBJECT),
    BINDER_HOST_NAMED(STATUS_FAILED_TRANSACTION),
    BINDER_HOST_NAMED(STATUS_BAD_INDEX),
    BINDER_HOST_NAMED(STATUS_NOT_ENOUGH_DATA),
    BINDER_HOST_NAMED(STATUS_WOULD_BLOCK),
    BINDER_HOST_NAMED(STATUS_TIMED_OUT),
    BINDER_HOST_NAMED(STATUS_UNKNOWN_TRANSACTION),
    BINDER_HOST_NAMED(STATUS_FDS_NOT_ALLOWED),
    BINDER_HOST_NAMED(STATUS_UNEXPECTED_NULL),
};

#undef BINDER_HOST_NAMED

template <typename Code, size_t N>
const char* nameIn(const Named<Code> (&table)[N], Code code) {
  for (const Named<Code>& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

AStatus* makeStatus(binder_exception_t exception, int32_t serviceSpecific, binder_status_t status,
                    const char* message, size_t messageLength) {
  if (exception == EX_NONE && serviceSpecific == 0 && status == STATUS_OK && message == nullptr) {
    return okStatus();
  }
  try {
    AStatus* made = new AStatus;
    made->exception = exception;
    made->serviceSpecific = serviceSpecific;
    made->status = status;
    if (message != nullptr) {
      try {
        made->message.assign(message, messageLength);
      } catch (...) {
        delete made;
        return nullptr;
      }
      made->hasMessage = true;
    }
    return made;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

extern "C" {

AStatus* AStatus_newOk(void) { return makeOrFallBack(EX_NONE, 0, STATUS_OK, nullptr); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
  return fromException(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
  return fromException(exception, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
  return makeOrFallBack(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
  return makeOrFallBack(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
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
  if (status == nullptr || status->exception != EX_TRANSACTION_FAILED) return STATUS_OK;
  return status->status;
}

const char* AStatus_getMessage(const AStatus* status) {
  if (status == nullptr || !status->hasMessage) return "";
  return status->message.c_str();
}

// Layout: "Status(<exception>, <exception name>): '<detail>'". The detail is the message, after
// "<error>: " for EX_SERVICE_SPECIFIC and after "<status name> (<status>): " for
// EX_TRANSACTION_FAILED (the ": " only when there is a message). An ok status reads
// "Status(0, EX_NONE)". Null when memory runs out.
const char* AStatus_getDescription(const AStatus* status) {
  try {
    const binder_exception_t exception = AStatus_getExceptionCode(status);
    const char* exceptionName = binder_host::exceptionName(exception);
    std::string text = "Status(" + std::to_string(exception) + ", " +
                       (exceptionName != nullptr ? exceptionName : "EX_UNKNOWN") + ")";
    if (exception != EX_NONE) {
      std::string detail;
      if (exception == EX_SERVICE_SPECIFIC) {
        detail = std::to_string(status->serviceSpecific);
      } else if (exception == EX_TRANSACTION_FAILED) {
        const char* statusName = binder_host::statusName(status->status);
        detail = std::string(statusName != nullptr ? statusName : "STATUS_UNKNOWN") + " (" +
                 std::to_string(status->status) + ")";
      }
      const char* message = AStatus_getMessage(status);
      if (message[0] != '\0') {
        if (!detail.empty()) detail += ": ";
        detail += message;
      }
      text += ": '" + detail + "'";
    }
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

void AStatus_deleteDescription(const char* description) { free(const_cast<char*>(description)); }

void AStatus_delete(AStatus* status) {
  if (status == nullptr || status == binder_host::internal::outOfMemoryStatus() ||
      status == binder_host::internal::okStatus()) {
    return;
  }
  delete status;
}

// The status header of a reply (its layout is told at the top of parcel.cpp).

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
  if (status == nullptr || status->exception == EX_NONE) {
    return writeValue<int32_t>(parcel, EX_NONE);
  }
  if (status->exception == EX_TRANSACTION_FAILED) {
    return status->status != STATUS_OK ? status->status : STATUS_FAILED_TRANSACTION;
  }
  const bool serviceSpecific = status->exception == EX_SERVICE_SPECIFIC;
  const size_t messageLength = status->message.size();
  if (status->hasMessage && messageLength >= kMaxParcelSize) return STATUS_NO_MEMORY;
  const size_t messageSize = status->hasMessage ? hostStringWireSize(messageLength) : 4;
  const size_t total = 4 + messageSize + 4 + (serviceSpecific ? 4 : 0);
  uint8_t* destination;
  const binder_status_t result = prepareWrite(parcel, total, &destination);
  if (result != STATUS_OK) return result;
  storeInt32(destination, status->exception);
  if (status->hasMessage) {
    storeHostString(destination + 4, status->message.data(), messageLength);
    // A message that is not UTF-8 must not cost the caller the exception itself: its stray
    // bytes travel as '?'.
    sanitizeUtf8(destination + 8, messageLength);
  } else {
    storeInt32(destination + 4, -1);
  }
  storeInt32(destination + 4 + messageSize, 0);
  if (serviceSpecific) {
    storeInt32(destination + 8 + messageSize, status->serviceSpecific);
  }
  parcel->position += total;
  return STATUS_OK;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
  size_t cursor = parcel->position;
  const uint8_t* source = bytesAt(parcel, cursor, 4);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  const binder_exception_t exception = loadInt32(source);
  cursor += 4;
  AStatus* made = nullptr;
  if (exception == EX_NONE) {
    made = makeStatus(EX_NONE, 0, STATUS_OK, nullptr, 0);
  } else {
    // A failed transaction is never written as a header: it cannot carry its transport status.
    if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
    StringSpan message;
    binder_status_t result = parseHostString(parcel, cursor, true, &message);
    if (result != STATUS_OK) return result;
    cursor += message.wireSize;
    source = bytesAt(parcel, cursor, 4);
    if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
    if (loadInt32(source) != 0) return STATUS_BAD_VALUE;  // no extra header is ever written
    cursor += 4;
    int32_t serviceSpecific = 0;
    if (exception == EX_SERVICE_SPECIFIC) {
      source = bytesAt(parcel, cursor, 4);
      if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
      serviceSpecific = loadInt32(source);
      cursor += 4;
    }
    made = makeStatus(exception, serviceSpecific, STATUS_OK,
                      message.isNull ? nullptr : message.bytes, message.length);
  }
  if (made == nullptr) return STATUS_NO_MEMORY;
  *status = made;
  parcel->position = cursor;
  return STATUS_OK;
}

}  // extern "C"

namespace binder_host {

const char* statusName(binder_status_t status) {
  return internal::nameIn(internal::kStatuses, status);
}

const char* exceptionName(binder_exception_t exception) {
  return internal::nameIn(internal::kExceptions, exception);
}

}  // namespace binder_host
