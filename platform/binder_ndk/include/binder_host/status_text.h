// The names of the binder statuses and exceptions, in one table for the platform (status
// descriptions, traces), its tools and the conformance kit.
#pragma once

#include <android/binder_status.h>

namespace binder_host {

// "STATUS_BAD_VALUE" for a transport status of binder_status.h, or null for any other value.
const char* statusName(binder_status_t status);
// "EX_SECURITY" for an exception code of binder_status.h, or null for any other value.
const char* exceptionName(binder_exception_t exception);

}  // namespace binder_host
