// What the selector byte of a parcel input (fuzz_input.h) picks in each target, and the meaning
// of its flags byte. Shared by the targets and the seed generator so that seeds select what they
// were made for.
#pragma once

#include <android/binder_ibinder.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_tables {

// records_fuzzer: selector % kRecordTypeCount picks the type read from the parcel; the names are
// those of the golden corpus ("record <name>").
constexpr const char* kRecordTypes[] = {
    "AiAllocateInfo", "AiBuffer",     "AiConfig",     "AiContext",  "AiModel",
    "AiTensor",       "AiTensorInfo", "NativeHandle", "AiTensor[]", "AiTensorInfo[]",
};
constexpr size_t kRecordTypeCount = sizeof(kRecordTypes) / sizeof(kRecordTypes[0]);
// records_fuzzer flags: keep reading records of the same type into the same object while the
// reads succeed (the way a client reads a result into its caller's object), at most 4 times.
constexpr uint8_t kFlagReadAgain = 0x01;
// records_fuzzer flags: read a record as a field (non-null marker, then the record).
constexpr uint8_t kFlagWithMarker = 0x02;

// The platform's own codes (above LAST_CALL_TRANSACTION; binder_internal.h), which it answers
// before any dispatcher runs.
constexpr transaction_code_t kPingCode = 0x5f504e47;
constexpr transaction_code_t kDumpCode = 0x5f444d50;
constexpr transaction_code_t kInterfaceCode = 0x5f4e5446;
constexpr transaction_code_t kShellCommandCode = 0x5f434d44;

// service_dispatcher_fuzzer: selector % kServiceCodeCount picks the code.
constexpr transaction_code_t kServiceCodes[] = {
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    16777215,
    16777214,
    0,
    13,
    16777213,
    kPingCode,
    kDumpCode,
    kInterfaceCode,
    kShellCommandCode,
};
constexpr size_t kServiceCodeCount = sizeof(kServiceCodes) / sizeof(kServiceCodes[0]);

// listener_dispatcher_fuzzer: selector % kListenerCodeCount picks the code.
constexpr transaction_code_t kListenerCodes[] = {
    1, 16777215, 16777214, 0, 2, 16777213, kPingCode, kDumpCode, kInterfaceCode, kShellCommandCode,
};
constexpr size_t kListenerCodeCount = sizeof(kListenerCodes) / sizeof(kListenerCodes[0]);

// Dispatcher flags: (flags & kHeaderMask) picks the request's interface header. Most values give
// the right one, as a real client would send.
constexpr uint8_t kHeaderMask = 0x0f;
constexpr uint8_t kHeaderNone = 13;   // no header: the body starts at once
constexpr uint8_t kHeaderOther = 14;  // the descriptor of the other interface of the library
constexpr uint8_t kHeaderNull = 15;   // the null string where the descriptor belongs
// Dispatcher flags: send the transaction one-way (no reply).
constexpr uint8_t kFlagOneway = 0x10;

template <size_t N>
int indexOf(const transaction_code_t (&codes)[N], transaction_code_t code) {
  for (size_t i = 0; i < N; ++i) {
    if (codes[i] == code) return static_cast<int>(i);
  }
  return -1;
}

inline int recordIndex(const std::string& name) {
  for (size_t i = 0; i < kRecordTypeCount; ++i) {
    if (name == kRecordTypes[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace fuzz_tables
