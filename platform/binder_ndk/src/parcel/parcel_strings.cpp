// Strings: UTF-8 checks, UTF-16 conversion, the host and alternative layouts (see parcel.cpp), and
// the string and string-array entry points.
#include <android/binder_parcel.h>
#include <stdint.h>

#include "parcel/parcel_parts.h"

namespace binder_host::internal {
namespace {

// Checks a string write's arguments. STATUS_OK with *isNull for the null form (-1 with a null
// pointer); STATUS_BAD_VALUE for other negative lengths, a null pointer with a length, or bytes
// that are not UTF-8; STATUS_NO_MEMORY for a length that no parcel can hold.
binder_status_t checkStringWrite(const char* bytes, int32_t length, bool* isNull) {
  *isNull = length == -1;
  if (length == -1) return bytes == nullptr ? STATUS_OK : STATUS_BAD_VALUE;
  if (length < -1 || (bytes == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t size = static_cast<size_t>(length);
  if (size >= kMaxParcelSize) return STATUS_NO_MEMORY;
  if (!isValidUtf8(reinterpret_cast<const uint8_t*>(bytes), size)) return STATUS_BAD_VALUE;
  return STATUS_OK;
}

#if defined(BINDER_HOST_ALT_LAYOUT)

// The alternative layout: int32 count n of UTF-16 code units (-1: null), n code units
// (little-endian), one zero code unit, zeros up to a multiple of 4.

size_t altStringWireSize(size_t units) { return 4 + roundUp4(2 * (units + 1)); }

uint16_t loadUnit(const uint8_t* source, size_t index) {
  uint16_t unit;
  memcpy(&unit, source + 2 * index, sizeof(unit));
  return unit;
}

void storeUnit(uint8_t* destination, size_t index, uint32_t unit) {
  const uint16_t value = static_cast<uint16_t>(unit);
  memcpy(destination + 2 * index, &value, sizeof(value));
}

// The code units of well-formed UTF-8 `s` of `n` bytes.
size_t utf16Units(const uint8_t* s, size_t n) {
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t lead = s[i];
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// Stores well-formed UTF-8 `s` of `n` bytes as UTF-16 code units at `destination`.
void storeUtf16(uint8_t* destination, const uint8_t* s, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t lead = s[i];
    uint32_t code;
    if (lead < 0x80) {
      code = lead;
      i += 1;
    } else if (lead < 0xe0) {
      code = (lead & 0x1fu) << 6 | (s[i + 1] & 0x3fu);
      i += 2;
    } else if (lead < 0xf0) {
      code = (lead & 0x0fu) << 12 | (s[i + 1] & 0x3fu) << 6 | (s[i + 2] & 0x3fu);
      i += 3;
    } else {
      code = (lead & 0x07u) << 18 | (s[i + 1] & 0x3fu) << 12 | (s[i + 2] & 0x3fu) << 6 |
             (s[i + 3] & 0x3fu);
      i += 4;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      storeUnit(destination, out++, 0xd800 + (code >> 10));
      storeUnit(destination, out++, 0xdc00 + (code & 0x3ff));
    } else {
      storeUnit(destination, out++, code);
    }
  }
}

binder_status_t writeStringValue(AParcel* parcel, const char* bytes, int32_t length) {
  bool isNull = false;
  binder_status_t status = checkStringWrite(bytes, length, &isNull);
  if (status != STATUS_OK) return status;
  if (isNull) return writeValue<int32_t>(parcel, -1);
  const uint8_t* text = reinterpret_cast<const uint8_t*>(bytes);
  const size_t units = utf16Units(text, static_cast<size_t>(length));
  if (units >= kMaxParcelSize / 2) return STATUS_NO_MEMORY;
  const size_t total = altStringWireSize(units);
  uint8_t* destination;
  status = prepareWrite(parcel, total, &destination);
  if (status != STATUS_OK) return status;
  memset(destination, 0, total);
  storeInt32(destination, static_cast<int32_t>(units));
  storeUtf16(destination + 4, text, static_cast<size_t>(length));
  parcel->position += total;
  return STATUS_OK;
}

// Parses the alternative string encoding at `position` without moving. STATUS_NOT_ENOUGH_DATA
// when the count word is cut short; STATUS_BAD_VALUE for a count below -1, one that the
// remaining bytes cannot hold, a missing zero code unit or code units that are not UTF-16 (a
// lone surrogate). The text is always checked: its UTF-8 length follows from that pass.
binder_status_t parseString(const AParcel* parcel, size_t position, bool /*checkText*/,
                            StringSpan* span) {
  const uint8_t* source = bytesAt(parcel, position, 4);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  const int32_t count = loadInt32(source);
  if (count == -1) {
    *span = StringSpan();
    span->isNull = true;
    span->wireSize = 4;
    return STATUS_OK;
  }
  if (count < -1) return STATUS_BAD_VALUE;
  const size_t units = static_cast<size_t>(count);
  const size_t available = parcel->data.size() - position - 4;
  if (units >= available / 2 || roundUp4(2 * (units + 1)) > available) return STATUS_BAD_VALUE;
  const uint8_t* raw = source + 4;
  if (loadUnit(raw, units) != 0) return STATUS_BAD_VALUE;
  size_t utf8 = 0;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t unit = loadUnit(raw, i);
    if (unit < 0x80) {
      utf8 += 1;
    } else if (unit < 0x800) {
      utf8 += 2;
    } else if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 1 >= units) return STATUS_BAD_VALUE;
      const uint16_t low = loadUnit(raw, i + 1);
      if (low < 0xdc00 || low > 0xdfff) return STATUS_BAD_VALUE;
      utf8 += 4;
      ++i;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return STATUS_BAD_VALUE;
    } else {
      utf8 += 3;
    }
  }
  span->isNull = false;
  span->bytes = reinterpret_cast<const char*>(raw);
  span->length = utf8;
  span->units = units;
  span->wireSize = altStringWireSize(units);
  return STATUS_OK;
}

// Converts the parsed code units to UTF-8 into `buffer` (span.length bytes).
void copyText(const StringSpan& span, char* buffer) {
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(span.bytes);
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < span.units; ++i) {
    uint32_t code = loadUnit(raw, i);
    if (code >= 0xd800 && code <= 0xdbff) {
      code = 0x10000 + ((code - 0xd800) << 10) + (loadUnit(raw, i + 1) - 0xdc00u);
      ++i;
    }
    if (code < 0x80) {
      *out++ = static_cast<uint8_t>(code);
    } else if (code < 0x800) {
      *out++ = static_cast<uint8_t>(0xc0 | code >> 6);
      *out++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      *out++ = static_cast<uint8_t>(0xe0 | code >> 12);
      *out++ = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3f));
      *out++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
    } else {
      *out++ = static_cast<uint8_t>(0xf0 | code >> 18);
      *out++ = static_cast<uint8_t>(0x80 | (code >> 12 & 0x3f));
      *out++ = static_cast<uint8_t>(0x80 | (code >> 6 & 0x3f));
      *out++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
    }
  }
}

#else  // the host layout

binder_status_t writeStringValue(AParcel* parcel, const char* bytes, int32_t length) {
  bool isNull = false;
  const binder_status_t checked = checkStringWrite(bytes, length, &isNull);
  if (checked != STATUS_OK) return checked;
  if (isNull) return writeValue<int32_t>(parcel, -1);
  const size_t size = static_cast<size_t>(length);
  // The terminator is the first of the padding zeros.
  if (appendsWithinLimit(parcel, hostStringWireSize(size))) {
    return appendBlock(parcel, length, bytes, size, hostStringWireSize(size));
  }
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, hostStringWireSize(size), &destination);
  if (status != STATUS_OK) return status;
  storeHostString(destination, bytes, size);
  parcel->position += hostStringWireSize(size);
  return STATUS_OK;
}

binder_status_t parseString(const AParcel* parcel, size_t position, bool checkUtf8,
                            StringSpan* span) {
  return parseHostString(parcel, position, checkUtf8, span);
}

void copyText(const StringSpan& span, char* buffer) {
  if (span.length > 0) memcpy(buffer, span.bytes, span.length);
}

#endif

// Hands a parsed string to an allocator: `allocate(length, &buffer)` with the length counting
// the terminator, or -1 for the null string.
template <typename Allocate>
binder_status_t deliverString(const StringSpan& span, Allocate&& allocate) {
  char* buffer = nullptr;
  if (span.isNull) return allocate(-1, &buffer) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
  if (!allocate(static_cast<int32_t>(span.length + 1), &buffer) || buffer == nullptr) {
    return STATUS_NO_MEMORY;
  }
  copyText(span, buffer);
  buffer[span.length] = '\0';
  return STATUS_OK;
}

}  // namespace

// --- UTF-8 -------------------------------------------------------------------------------------

namespace {

bool isContinuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at s[0] (n >= 1 bytes available), or 0 for an
// ill-formed one: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short.
size_t utf8SequenceLength(const uint8_t* s, size_t n) {
  const uint8_t lead = s[0];
  if (lead < 0x80) return 1;
  if (lead < 0xc2) return 0;  // continuation byte, or an overlong two-byte form (C0, C1)
  if (lead < 0xe0) return n >= 2 && isContinuation(s[1]) ? 2 : 0;
  if (lead < 0xf0) {
    if (n < 3) return 0;
    const uint8_t low = lead == 0xe0 ? 0xa0 : 0x80;   // E0 80..9F would be overlong
    const uint8_t high = lead == 0xed ? 0x9f : 0xbf;  // ED A0..BF are the surrogates
    return s[1] >= low && s[1] <= high && isContinuation(s[2]) ? 3 : 0;
  }
  if (lead < 0xf5) {
    if (n < 4) return 0;
    const uint8_t low = lead == 0xf0 ? 0x90 : 0x80;   // F0 80..8F would be overlong
    const uint8_t high = lead == 0xf4 ? 0x8f : 0xbf;  // F4 90.. is above U+10FFFF
    return s[1] >= low && s[1] <= high && isContinuation(s[2]) && isContinuation(s[3]) ? 4 : 0;
  }
  return 0;  // F5..FF never occur
}

// True when all `n` bytes are below 0x80. Eight at a time, the last word overlapping the one
// before it, without a branch per word.
bool isAscii(const uint8_t* s, size_t n) {
  uint64_t any = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, s + i, sizeof(word));
      any |= word;
    }
    uint64_t last;
    memcpy(&last, s + n - 8, sizeof(last));
    any |= last;
  } else {
    for (size_t i = 0; i < n; ++i) any |= s[i];
  }
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

bool isValidUtf8(const uint8_t* s, size_t n) {
  if (isAscii(s, n)) return true;  // most text
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      memcpy(&word, s + i, sizeof(word));
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t length = utf8SequenceLength(s + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Replaces every byte that does not belong to a well-formed sequence with '?'.
void sanitizeUtf8(uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const size_t length = utf8SequenceLength(s + i, n - i);
    if (length == 0) {
      s[i] = '?';
      ++i;
    } else {
      i += length;
    }
  }
}

void storeHostString(uint8_t* destination, const char* bytes, size_t length) {
  storeInt32(destination, static_cast<int32_t>(length));
  if (length > 0) memcpy(destination + 4, bytes, length);
  memset(destination + 4 + length, 0, roundUp4(length + 1) - length);
}

binder_status_t parseHostString(const AParcel* parcel, size_t position, bool checkUtf8,
                                StringSpan* span) {
  const uint8_t* source = bytesAt(parcel, position, 4);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  const int32_t length = loadInt32(source);
  if (length == -1) {
    span->isNull = true;
    span->bytes = nullptr;
    span->length = 0;
    span->wireSize = 4;
    return STATUS_OK;
  }
  if (length < -1) return STATUS_BAD_VALUE;
  const size_t size = static_cast<size_t>(length);
  const size_t available = parcel->data.size() - position - 4;
  if (size >= available || roundUp4(size + 1) > available) return STATUS_BAD_VALUE;
  const uint8_t* bytes = source + 4;
  if (bytes[size] != 0) return STATUS_BAD_VALUE;
  if (checkUtf8 && !isValidUtf8(bytes, size)) return STATUS_BAD_VALUE;
  span->isNull = false;
  span->bytes = reinterpret_cast<const char*>(bytes);
  span->length = size;
  span->wireSize = hostStringWireSize(size);
  return STATUS_OK;
}

}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

extern "C" {

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
  return writeStringValue(parcel, string, length);
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
  if (allocator == nullptr) return STATUS_BAD_VALUE;
  StringSpan span;
  binder_status_t status = parseString(parcel, parcel->position, true, &span);
  if (status != STATUS_OK) return status;
  status = deliverString(
      span, [&](int32_t length, char** buffer) { return allocator(stringData, length, buffer); });
  if (status != STATUS_OK) return status;
  parcel->position += span.wireSize;
  return STATUS_OK;
}

binder_status_t AParcel_writeStringArray(AParcel* parcel, const void* arrayData, int32_t length,
                                         AParcel_stringArrayElementGetter getter) {
  if (length == -1) return writeValue<int32_t>(parcel, -1);
  if (length < -1 || (getter == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t header = parcel->position;
  binder_status_t status = writeValue<int32_t>(parcel, length);
  // The alternative layout's byte length of the elements, filled in after them.
  if (status == STATUS_OK && kArrayHeaderSize == 8) status = writeValue<int32_t>(parcel, 0);
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
    int32_t elementLength = 0;
    const char* element = getter(arrayData, static_cast<size_t>(i), &elementLength);
    status = writeStringValue(parcel, element, element == nullptr ? -1 : elementLength);
  }
  if (status == STATUS_OK && kArrayHeaderSize == 8) {
    const size_t elements = parcel->position - header - kArrayHeaderSize;
    if (elements > static_cast<size_t>(INT32_MAX)) return STATUS_NO_MEMORY;
    storeInt32(parcel->data.data() + header + 4, static_cast<int32_t>(elements));
  }
  return status;
}

binder_status_t AParcel_readStringArray(const AParcel* parcel, void* arrayData,
                                        AParcel_stringArrayAllocator allocator,
                                        AParcel_stringArrayElementAllocator elementAllocator) {
  if (allocator == nullptr || elementAllocator == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  binder_status_t status = readArrayCount(parcel, kArrayHeaderSize, 4, &count);
  if (status != STATUS_OK) return status;
  if (count == -1) {
    if (!allocator(arrayData, -1)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  // Every element is checked before anything is allocated; elements that run past the end mean
  // that the announced count cannot fit.
  const size_t start = parcel->position + kArrayHeaderSize;
  size_t cursor = start;
  for (int32_t i = 0; i < count; ++i) {
    StringSpan span;
    status = parseString(parcel, cursor, true, &span);
    if (status != STATUS_OK) return STATUS_BAD_VALUE;
    cursor += span.wireSize;
  }
  // The alternative layout's byte length must be that of the elements found.
  if (kArrayHeaderSize == 8 && loadInt32(parcel->data.data() + parcel->position + 4) !=
                                   static_cast<int32_t>(cursor - start)) {
    return STATUS_BAD_VALUE;
  }
  if (!allocator(arrayData, count)) return STATUS_NO_MEMORY;
  cursor = start;
  for (int32_t i = 0; i < count; ++i) {
    StringSpan span;
    status = parseString(parcel, cursor, false, &span);
    if (status == STATUS_OK) {
      status = deliverString(span, [&](int32_t length, char** buffer) {
        return elementAllocator(arrayData, static_cast<size_t>(i), length, buffer);
      });
    }
    if (status != STATUS_OK) return status;
    cursor += span.wireSize;
  }
  parcel->position = cursor;
  return STATUS_OK;
}

}  // extern "C"
