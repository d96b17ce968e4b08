// Status values, exception codes and status objects of the binder API.
//
// A binder_status_t is a transport status: what happened to the transaction itself (0 is
// STATUS_OK). An AStatus is a call status: the outcome of a method call, carrying an exception
// code, a service-specific error code, a transport status and an optional message. A call status
// travels inside a reply as its status header (see binder_parcel.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transport statuses. Choose STATUS_BAD_VALUE for malformed input, STATUS_NOT_ENOUGH_DATA for input
// that ends early, STATUS_DEAD_OBJECT for a peer that is gone, STATUS_FAILED_TRANSACTION for a
// transaction that the transport could not carry (for example one over the size limit).
enum {
  STATUS_OK = 0,
  STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
  STATUS_NO_MEMORY = -12,
  STATUS_INVALID_OPERATION = -38,
  STATUS_BAD_VALUE = -22,
  STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
  STATUS_NAME_NOT_FOUND = -2,
  STATUS_PERMISSION_DENIED = -1,
  STATUS_NO_INIT = -19,
  STATUS_ALREADY_EXISTS = -17,
  STATUS_DEAD_OBJECT = -32,
  STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
  STATUS_BAD_INDEX = -75,
  STATUS_NOT_ENOUGH_DATA = -61,
  STATUS_WOULD_BLOCK = -11,
  STATUS_TIMED_OUT = -110,
  STATUS_UNKNOWN_TRANSACTION = -74,
  STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
  STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

typedef int32_t binder_status_t;

// Exception codes of a call status. EX_SERVICE_SPECIFIC carries an int32 error of the service's
// own; EX_TRANSACTION_FAILED carries a transport status.
enum {
  EX_NONE = 0,
  EX_SECURITY = -1,
  EX_BAD_PARCELABLE = -2,
  EX_ILLEGAL_ARGUMENT = -3,
  EX_NULL_POINTER = -4,
  EX_ILLEGAL_STATE = -5,
  EX_NETWORK_MAIN_THREAD = -6,
  EX_UNSUPPORTED_OPERATION = -7,
  EX_SERVICE_SPECIFIC = -8,
  EX_PARCELABLE = -9,
  EX_TRANSACTION_FAILED = -129,
};

typedef int32_t binder_exception_t;

// A call status object. Made by one of the constructors below, released with AStatus_delete.
struct AStatus;
typedef struct AStatus AStatus;

// An ok status.
AStatus* AStatus_newOk(void);
// A status with the exception `exception` (EX_NONE gives an ok status). EX_SERVICE_SPECIFIC made
// this way carries the error 0; EX_TRANSACTION_FAILED carries STATUS_FAILED_TRANSACTION.
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
// As above, with a message (null: none). The message is copied.
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
// EX_SERVICE_SPECIFIC with the given error.
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
// STATUS_OK gives an ok status; any other value gives EX_TRANSACTION_FAILED carrying that status.
AStatus* AStatus_fromStatus(binder_status_t status);

bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
// The service-specific error; 0 unless the exception is EX_SERVICE_SPECIFIC.
int32_t AStatus_getServiceSpecificError(const AStatus* status);
// The transport status; STATUS_OK unless the exception is EX_TRANSACTION_FAILED.
binder_status_t AStatus_getStatus(const AStatus* status);
// The message, or "" when there is none. Valid while the status lives.
const char* AStatus_getMessage(const AStatus* status);
// A readable description; release it with AStatus_deleteDescription.
const char* AStatus_getDescription(const AStatus* status);
void AStatus_deleteDescription(const char* description);
// Releases a status; null is accepted.
void AStatus_delete(AStatus* status);

#ifdef __cplusplus
}  // extern "C"
#endif
