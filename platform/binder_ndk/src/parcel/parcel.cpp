// Parcels: values, strings, arrays, object slots and status headers in the host wire format.
//
// Layout (all values little-endian, every value starting and ending on a 4-byte boundary):
//   int32, uint32, float, bool (0 or 1), char (zero-extended), byte (sign-extended): 4 bytes
//   int64, uint64, double: 8 bytes
//   string: int32 byte length n (-1: null), n UTF-8 bytes, one zero byte, zeros up to a multiple
//           of 4 (so n + 1 bytes rounded up to 4 follow the length)
//   arrays: int32 count (-1: null), then the elements: int32 and float 4 bytes each, int64 and
//           double 8 bytes each, bytes 1 byte each and zero padding to 4, bools an int32 each,
//           strings and parcelables each in their own encoding
//   With BINDER_HOST_ALT_LAYOUT (a second build of this library, for tests; both ends of a session
//   must use the same build) strings and arrays are laid out otherwise, so that code which
//   computes their sizes instead of asking the parcel for its position shows up:
//     string: int32 count n of UTF-16 code units (-1: null), n code units, one zero code unit,
//             zeros up to a multiple of 4 (the UTF-8 text is converted both ways)
//     int32, int64, float, double and byte arrays, string arrays: int32 count (-1: null, nothing
//             more), int32 byte length of the elements that follow, then the elements
//   The status header's message keeps the host string layout in both builds.
//   binder, descriptor: an object slot of kObjectSlotSize bytes (parcel_internal.h) with an entry
//           in the object table; the null forms are slots with a null tag and no entry
//   status header: int32 exception; for EX_NONE nothing more, otherwise the message string (null
//           when there is none), int32 0 (reserved header length) and, for EX_SERVICE_SPECIFIC,
//           the int32 error
//
// Limits and statuses:
//   - A parcel holds at most kMaxParcelSize bytes. A write that would take it past that limit
//     fails with STATUS_NO_MEMORY and changes nothing; so does one whose memory cannot be had.
//   - A plain value read that runs past the end fails with STATUS_NOT_ENOUGH_DATA.
//   - An announced length or count that the remaining bytes cannot hold (a string of length n
//     needs n + 1 bytes rounded up to 4; each array element at least its packed size, a string or
//     parcelable element at least 4 bytes) fails with STATUS_BAD_VALUE before any allocator runs.
//     So do negative lengths other than -1, strings that are not valid UTF-8 or lack their zero
//     byte, and object reads where no such object was written.
//   - An allocator that refuses the null form (-1) gives STATUS_UNEXPECTED_NULL; one that refuses
//     a real length or count gives STATUS_NO_MEMORY.
//   - Every read that fails leaves the position where it was. Writes of single values, strings,
//     plain arrays, objects and status headers change nothing when they fail; a string array or
//     parcelable array whose element fails to write leaves the elements before it in the parcel.
//   - Object slots are written only at 4-byte aligned positions (STATUS_BAD_VALUE otherwise), and
//     the data size is always a multiple of 4, also after writes at odd positions.
//
// Every record field is one call here, so the single-value writes and reads and the plain arrays
// have inline fast paths: an append within the capacity (or an overwrite of bytes already
// written, such as a size prefix filled in after its record) is a bounds check and a store, and
// a read is a bounds check and a load; everything else takes an out-of-line path. Data grows by
// doubling. A parcel is used by one thread at a time.
#include "parcel/parcel_internal.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "parcel/status_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the parcel code copies values in host order, which must be little-endian");

namespace binder_host::internal {
namespace {

constexpr size_t kInitialCapacity = 256;

constexpr size_t roundUp4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Releases what one table entry owns. A valid entry holds exactly one of the two.
void releaseObject(const ParcelObject& object) {
  AIBinder_decStrong(object.binder);
  if (object.fd >= 0) ::close(object.fd);
}

void releaseObjects(std::vector<ParcelObject>* objects) {
  for (const ParcelObject& object : *objects) releaseObject(object);
  objects->clear();
}

size_t remainingBytes(const AParcel* parcel) {
  const size_t size = parcel->data.size();
  return parcel->position >= size ? 0 : size - parcel->position;
}

// The `length` bytes at `position`, or null when the data ends before them.
const uint8_t* bytesAt(const AParcel* parcel, size_t position, size_t length) {
  const size_t size = parcel->data.size();
  if (position > size || size - position < length) return nullptr;
  return parcel->data.data() + position;
}

int32_t loadInt32(const uint8_t* source) {
  int32_t value;
  memcpy(&value, source, sizeof(value));
  return value;
}

void storeInt32(uint8_t* destination, int32_t value) { memcpy(destination, &value, sizeof(value)); }

// --- Large buffers kept for the next parcel ------------------------------------------------------
//
// A call that carries a few hundred KB builds its request in a fresh parcel each time. Grown by
// doubling from scratch, that parcel copies its data about once more and, past the allocator's
// mmap threshold, touches fresh pages on every call. So each thread keeps the largest data buffer
// (kSpareMinimum bytes or more) of the parcels it destroys, and the next parcel on that thread
// that grows to kSpareMinimum takes it over. A thread holds at most one such buffer, of at most
// kSpareMaximum bytes (a transaction's size, with room for doubling), until it ends.

constexpr size_t kSpareMinimum = 64 * 1024;
constexpr size_t kSpareMaximum = 2 * kMaxTransactionSize;

// Trivially destructible, so usable until the thread's storage goes, also from destructors that
// run after SpareRelease's (a static parcel destroyed at exit, say).
struct SpareData {
  std::vector<uint8_t>* buffer;  // null until a buffer is kept
  bool closed;                   // the thread is ending: nothing more is kept
};
thread_local SpareData spare = {nullptr, false};

struct SpareRelease {
  ~SpareRelease() {
    delete spare.buffer;
    spare.buffer = nullptr;
    spare.closed = true;
  }
};

// Keeps the buffer of `data` (about to be destroyed) when it is large and larger than the one
// kept; `data` is left with the smaller one, which it frees.
void keepSpare(std::vector<uint8_t>* data) {
  if (data->capacity() < kSpareMinimum || data->capacity() > kSpareMaximum || spare.closed) return;
  if (spare.buffer == nullptr) {
    thread_local SpareRelease release;  // its destructor frees the buffer when the thread ends
    (void)release;
    spare.buffer = new (std::nothrow) std::vector<uint8_t>();
    if (spare.buffer == nullptr) return;
  }
  if (data->capacity() <= spare.buffer->capacity()) return;
  data->clear();
  spare.buffer->swap(*data);
}

// Moves the data into the kept buffer when that holds at least `size` bytes; the parcel's old
// buffer is freed.
bool takeSpare(std::vector<uint8_t>* data, size_t size) {
  std::vector<uint8_t>* kept = spare.buffer;
  if (kept == nullptr || kept->capacity() < size) return false;
  kept->assign(data->begin(), data->end());  // within its capacity: cannot fail
  data->swap(*kept);
  std::vector<uint8_t>().swap(*kept);
  return true;
}

// Makes the capacity at least `size` (at most kMaxParcelSize), at least doubling it, or takes
// over the thread's kept buffer when growing to kSpareMinimum or more.
binder_status_t reserveData(AParcel* parcel, size_t size) {
  std::vector<uint8_t>& data = parcel->data;
  if (size <= data.capacity()) return STATUS_OK;
  if (std::max(size, data.capacity() * 2) >= kSpareMinimum && takeSpare(&data, size)) {
    return STATUS_OK;
  }
  try {
    const size_t capacity = std::max({size, data.capacity() * 2, kInitialCapacity});
    data.reserve(std::min(capacity, std::max(size, kMaxParcelSize)));
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}

// Grows the data to `size` bytes (zeros).
__attribute__((noinline)) binder_status_t growData(AParcel* parcel, size_t size) {
  const binder_status_t status = reserveData(parcel, size);
  if (status != STATUS_OK) return status;
  parcel->data.resize(size);  // within the capacity: cannot fail
  return STATUS_OK;
}

// Lengthens the data by `length` bytes, which the capacity must already hold, and returns where
// they begin. The new bytes are not initialised: the caller fills every one of them before it
// returns. Every record field is such an append, so this must compile to a few instructions in
// the caller. std::vector's own ways to lengthen it (resize, insert) are out-of-line calls with a
// zero-fill or a memmove behind them even when nothing is reallocated; with libstdc++ the end
// pointer is moved directly instead (std::vector derives from _Vector_base, whose _M_impl holds
// the three pointers; the C-style cast may name that protected base). uint8_t needs no
// construction, so the vector's state is what resize would have left, bar the zeros.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_SANITIZE_VECTOR) && !defined(_GLIBCXX_DEBUG)
inline uint8_t* extendWithinCapacity(std::vector<uint8_t>& data, size_t length) {
  using Base = std::_Vector_base<uint8_t, std::allocator<uint8_t>>;
  uint8_t*& finish = ((Base&)data)._M_impl._M_finish;  // NOLINT(google-readability-casting)
  uint8_t* const at = finish;
  finish = at + length;
  return at;
}
#else
inline uint8_t* extendWithinCapacity(std::vector<uint8_t>& data, size_t length) {
  const size_t size = data.size();
  data.resize(size + length);
  return data.data() + size;
}
#endif

// memcpy for the short runs that most arrays and strings of records are (a tensor's dimensions,
// a handle's values): up to 16 bytes with at most two fixed-size copies in place of a library
// call. The ranges must not overlap.
inline void copyBytes(uint8_t* destination, const void* source, size_t length) {
  const uint8_t* from = static_cast<const uint8_t*>(source);
  if (length >= 8 && length <= 16) {
    uint64_t head;
    uint64_t tail;
    memcpy(&head, from, 8);
    memcpy(&tail, from + length - 8, 8);
    memcpy(destination, &head, 8);
    memcpy(destination + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head;
    uint32_t tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + length - 4, 4);
    memcpy(destination, &head, 4);
    memcpy(destination + length - 4, &tail, 4);
  } else if (length > 0) {
    memcpy(destination, from, length);
  }
}

// Appends `total` bytes at the end of the data, where the position must be: an int32 `word`,
// `length` bytes, then zeros (total - 4 - length, fewer than 5). One copy per part, no zero-fill
// of the body first. The caller has checked the size limit (appendsWithinLimit). Nothing changes
// on failure.
__attribute__((always_inline)) inline binder_status_t appendBlock(AParcel* parcel, int32_t word,
                                                                  const void* bytes, size_t length,
                                                                  size_t total) {
  std::vector<uint8_t>& data = parcel->data;
  if (data.capacity() - data.size() < total) {
    const binder_status_t status = reserveData(parcel, data.size() + total);
    if (status != STATUS_OK) return status;
  }
  uint8_t* destination = extendWithinCapacity(data, total);
  // The zeros first, as one word over the last four bytes; the word and the bytes then cover
  // what is theirs of it.
  storeInt32(destination + total - 4, 0);
  storeInt32(destination, word);
  copyBytes(destination + 4, bytes, length);
  parcel->position += total;
  return STATUS_OK;
}

// True when `length` bytes can be appended at the position without passing the size limit.
bool appendsWithinLimit(const AParcel* parcel, size_t length) {
  return parcel->position == parcel->data.size() && length <= kMaxParcelSize &&
         parcel->position <= kMaxParcelSize - length;
}

// Removes the table entries whose slots overlap [begin, end), releasing what they own.
__attribute__((noinline)) void dropObjects(AParcel* parcel, size_t begin, size_t end) {
  std::vector<ParcelObject>& objects = parcel->objects;
  auto first = std::lower_bound(objects.begin(), objects.end(), begin,
                                [](const ParcelObject& object, size_t offset) {
                                  return object.offset + kObjectSlotSize <= offset;
                                });
  auto last = first;
  while (last != objects.end() && last->offset < end) ++last;
  if (first == last) return;
  for (auto it = first; it != last; ++it) releaseObject(*it);
  objects.erase(first, last);
}

// Makes `length` bytes at the position writable: checks the size limit, zero-fills any gap left
// by a position past the end, keeps the data size a multiple of 4 and removes the objects whose
// slots the write covers. Nothing changes on failure. The caller must fill the bytes and advance
// the position; nothing that follows a successful call may fail.
binder_status_t prepareWrite(AParcel* parcel, size_t length, uint8_t** out) {
  const size_t position = parcel->position;
  if (position > kMaxParcelSize || length > kMaxParcelSize - position) return STATUS_NO_MEMORY;
  const size_t end = position + length;
  if (end > parcel->data.size()) {
    const binder_status_t status = growData(parcel, roundUp4(end));
    if (status != STATUS_OK) return status;
  }
  if (!parcel->objects.empty() && parcel->objects.back().offset + kObjectSlotSize > position) {
    dropObjects(parcel, position, end);
  }
  *out = parcel->data.data() + position;
  return STATUS_OK;
}

// A value written where the fast paths of writeValue do not apply: past the end (a gap to
// zero-fill), over object slots, at the size limit or beyond the capacity.
template <typename T>
__attribute__((noinline)) binder_status_t writeValueElsewhere(AParcel* parcel, T value) {
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, sizeof(T), &destination);
  if (status != STATUS_OK) return status;
  memcpy(destination, &value, sizeof(T));
  parcel->position += sizeof(T);
  return STATUS_OK;
}

// Inlined into every AParcel_write* of a single value, so that each is one function.
template <typename T>
__attribute__((always_inline)) inline binder_status_t writeValue(AParcel* parcel, T value) {
  static_assert(sizeof(T) % 4 == 0, "values occupy whole 4-byte words");
  std::vector<uint8_t>& data = parcel->data;
  const size_t position = parcel->position;
  const size_t size = data.size();
  if (__builtin_expect(position == size, 1)) {
    // Appending within the capacity, the common case: no object slot lies at or past the end and
    // the data stays a multiple of 4.
    if (__builtin_expect(data.capacity() - size >= sizeof(T) && size <= kMaxParcelSize - sizeof(T),
                         1)) {
      memcpy(extendWithinCapacity(data, sizeof(T)), &value, sizeof(T));
      parcel->position = position + sizeof(T);
      return STATUS_OK;
    }
  } else if (position < size && size - position >= sizeof(T) &&
             (parcel->objects.empty() ||
              parcel->objects.back().offset + kObjectSlotSize <= position)) {
    // Over bytes already written that hold no object slot, such as a record's size prefix filled
    // in after its fields: the size stays as it is.
    memcpy(data.data() + position, &value, sizeof(T));
    parcel->position = position + sizeof(T);
    return STATUS_OK;
  }
  return writeValueElsewhere(parcel, value);
}

template <typename T>
__attribute__((always_inline)) inline binder_status_t readValue(const AParcel* parcel, T* value) {
  const size_t position = parcel->position;
  const size_t size = parcel->data.size();
  // The position never comes near SIZE_MAX (it is set from an int32 or moved within the data),
  // so one comparison covers both a position past the end and too few bytes after it.
  if (position + sizeof(T) > size) return STATUS_NOT_ENOUGH_DATA;
  memcpy(value, parcel->data.data() + position, sizeof(T));
  parcel->position = position + sizeof(T);
  return STATUS_OK;
}

// --- UTF-8 -------------------------------------------------------------------------------------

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

// --- Strings -----------------------------------------------------------------------------------
//
// The host string layout (hostString*): int32 byte length, the UTF-8 bytes, one zero byte, zeros
// up to a multiple of 4. The status header's message always uses it. AParcel_writeString,
// AParcel_readString and the elements of string arrays use the parcel's string layout, which is
// the host one, or with BINDER_HOST_ALT_LAYOUT the alternative one (see the top of this file).

size_t hostStringWireSize(size_t length) { return 4 + roundUp4(length + 1); }

// Writes the host encoding of `length` bytes into `destination` (hostStringWireSize bytes).
void storeHostString(uint8_t* destination, const char* bytes, size_t length) {
  storeInt32(destination, static_cast<int32_t>(length));
  if (length > 0) memcpy(destination + 4, bytes, length);
  memset(destination + 4 + length, 0, roundUp4(length + 1) - length);
}

// A string found in the data, not yet handed out.
struct StringSpan {
  bool isNull = false;
  const char* bytes = nullptr;  // where the encoded text starts (UTF-8, or UTF-16 code units)
  size_t length = 0;            // UTF-8 bytes of the text, without the terminator
  size_t units = 0;             // alternative layout: UTF-16 code units, without the terminator
  size_t wireSize = 0;          // bytes the encoding occupies, length word included
};

// Parses the host string encoding at `position` without moving. STATUS_NOT_ENOUGH_DATA when the
// length word is cut short; STATUS_BAD_VALUE for a length below -1, one that the remaining bytes
// cannot hold, a missing terminator or (when `checkUtf8`) bytes that are not UTF-8.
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

// --- Arrays ------------------------------------------------------------------------------------

// The header of a packed array (int32, int64, float, double, byte) and of a string array before
// its elements: the count, and in the alternative layout an int32 byte length of the elements
// after it. The null form (-1) is the count alone in both layouts.
#if defined(BINDER_HOST_ALT_LAYOUT)
constexpr size_t kArrayHeaderSize = 8;
#else
constexpr size_t kArrayHeaderSize = 4;
#endif

// Reads an array's count at the position. On STATUS_OK, *count is -1 (null) or the count, and
// `headerSize` header bytes and `elementSize * count` bytes (rounded up to 4) are known to follow.
__attribute__((always_inline)) inline binder_status_t readArrayCount(const AParcel* parcel,
                                                                     size_t headerSize,
                                                                     size_t elementSize,
                                                                     int32_t* count) {
  const uint8_t* source = bytesAt(parcel, parcel->position, 4);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  const int32_t value = loadInt32(source);
  if (value < -1) return STATUS_BAD_VALUE;
  if (value >= 0 && remainingBytes(parcel) < headerSize) return STATUS_NOT_ENOUGH_DATA;
  if (value > 0) {
    const size_t available = remainingBytes(parcel) - headerSize;
    const size_t needed = static_cast<size_t>(value);
    if (needed > available / elementSize || roundUp4(needed * elementSize) > available) {
      return STATUS_BAD_VALUE;
    }
  }
  *count = value;
  return STATUS_OK;
}

// Every case of a plain array write: the null form, refusals, writes at the size limit, past the
// end or over object slots.
template <typename T>
__attribute__((noinline)) binder_status_t writePackedArrayElsewhere(AParcel* parcel, const T* array,
                                                                    int32_t length) {
  if (length == -1) {
    if (array != nullptr) return STATUS_BAD_VALUE;
    return writeValue<int32_t>(parcel, -1);
  }
  if (length < -1 || (array == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t count = static_cast<size_t>(length);
  if (count > kMaxParcelSize / sizeof(T)) return STATUS_NO_MEMORY;
  const size_t bytes = count * sizeof(T);
  const size_t total = kArrayHeaderSize + roundUp4(bytes);
  if (kArrayHeaderSize == 4 && appendsWithinLimit(parcel, total)) {
    return appendBlock(parcel, length, array, bytes, total);
  }
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, total, &destination);
  if (status != STATUS_OK) return status;
  storeInt32(destination, length);
  if (kArrayHeaderSize == 8) storeInt32(destination + 4, static_cast<int32_t>(bytes));
  if (bytes > 0) memcpy(destination + kArrayHeaderSize, array, bytes);
  memset(destination + kArrayHeaderSize + bytes, 0, total - kArrayHeaderSize - bytes);
  parcel->position += total;
  return STATUS_OK;
}

// The common case inline: a real array appended at the end within the capacity and the limit.
template <typename T>
__attribute__((always_inline)) inline binder_status_t writePackedArray(AParcel* parcel,
                                                                       const T* array,
                                                                       int32_t length) {
  if (__builtin_expect(length >= 0 && static_cast<size_t>(length) <= kMaxParcelSize / sizeof(T) &&
                           (array != nullptr || length == 0),
                       1)) {
    std::vector<uint8_t>& data = parcel->data;
    const size_t bytes = static_cast<size_t>(length) * sizeof(T);
    const size_t total = kArrayHeaderSize + roundUp4(bytes);
    const size_t position = parcel->position;
    const size_t size = data.size();
    if (__builtin_expect(
            position == size && data.capacity() - size >= total && size <= kMaxParcelSize - total,
            1)) {
      uint8_t* destination = extendWithinCapacity(data, total);
      storeInt32(destination + total - 4, 0);  // the padding, if any; see appendBlock
      storeInt32(destination, length);
      if (kArrayHeaderSize == 8) storeInt32(destination + 4, static_cast<int32_t>(bytes));
      copyBytes(destination + kArrayHeaderSize, array, bytes);
      parcel->position = position + total;
      return STATUS_OK;
    }
  }
  return writePackedArrayElsewhere(parcel, array, length);
}

template <typename T>
binder_status_t readPackedArray(const AParcel* parcel, void* arrayData,
                                bool (*allocator)(void*, int32_t, T**)) {
  if (allocator == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  const binder_status_t status = readArrayCount(parcel, kArrayHeaderSize, sizeof(T), &count);
  if (status != STATUS_OK) return status;
  T* buffer = nullptr;
  if (count == -1) {
    if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  // The alternative layout's byte length must agree with the count.
  if (kArrayHeaderSize == 8 &&
      loadInt32(parcel->data.data() + parcel->position + 4) != static_cast<int32_t>(bytes)) {
    return STATUS_BAD_VALUE;
  }
  if (!allocator(arrayData, count, &buffer) || (count > 0 && buffer == nullptr)) {
    return STATUS_NO_MEMORY;
  }
  copyBytes(reinterpret_cast<uint8_t*>(buffer),
            parcel->data.data() + parcel->position + kArrayHeaderSize, bytes);
  parcel->position += kArrayHeaderSize + roundUp4(bytes);
  return STATUS_OK;
}

// --- Objects -----------------------------------------------------------------------------------

binder_status_t statusFromErrno(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EBADF:
    case EINVAL:
      return STATUS_BAD_VALUE;
    default:
      return STATUS_UNKNOWN_ERROR;
  }
}

// Writes an object slot with `tag` at the position and, for a non-null `object`, enters it in the
// table (taking over what it owns). On failure nothing changes and `object` is left with the
// caller.
binder_status_t writeObjectSlot(AParcel* parcel, uint32_t tag, const ParcelObject* object) {
  const size_t position = parcel->position;
  if (position % 4 != 0) return STATUS_BAD_VALUE;
  if (object != nullptr) {
    try {
      parcel->objects.reserve(parcel->objects.size() + 1);
    } catch (...) {
      return STATUS_NO_MEMORY;
    }
  }
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, kObjectSlotSize, &destination);
  if (status != STATUS_OK) return status;
  memcpy(destination, &tag, sizeof(tag));
  memset(destination + sizeof(tag), 0, kObjectSlotSize - sizeof(tag));
  if (object != nullptr) {
    ParcelObject entry = *object;
    entry.offset = static_cast<uint32_t>(position);
    std::vector<ParcelObject>& objects = parcel->objects;
    auto at = std::lower_bound(
        objects.begin(), objects.end(), entry.offset,
        [](const ParcelObject& existing, uint32_t offset) { return existing.offset < offset; });
    objects.insert(at, entry);  // capacity reserved above: cannot fail
  }
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

// Finds the object slot at the position. *found is the table entry, or null for a null slot of
// `nullTag`. STATUS_NOT_ENOUGH_DATA when the slot would run past the end; STATUS_BAD_VALUE when
// no object of `kind` was written there.
binder_status_t findObjectSlot(const AParcel* parcel, ObjectKind kind, uint32_t nullTag,
                               const ParcelObject** found) {
  const size_t position = parcel->position;
  const uint8_t* source = bytesAt(parcel, position, kObjectSlotSize);
  if (source == nullptr) return STATUS_NOT_ENOUGH_DATA;
  if (position % 4 != 0) return STATUS_BAD_VALUE;
  const std::vector<ParcelObject>& objects = parcel->objects;
  auto at = std::lower_bound(
      objects.begin(), objects.end(), position,
      [](const ParcelObject& existing, size_t offset) { return existing.offset < offset; });
  if (at != objects.end() && at->offset == position) {
    if (at->kind != kind) return STATUS_BAD_VALUE;
    *found = &*at;
    return STATUS_OK;
  }
  uint32_t tag;
  uint32_t reserved;
  memcpy(&tag, source, sizeof(tag));
  memcpy(&reserved, source + sizeof(tag), sizeof(reserved));
  if (tag != nullTag || reserved != 0) return STATUS_BAD_VALUE;
  *found = nullptr;
  return STATUS_OK;
}

}  // namespace

void parcelClear(AParcel* parcel) {
  releaseObjects(&parcel->objects);
  parcel->data.clear();
  parcel->position = 0;
}

binder_status_t parcelAdopt(AParcel* parcel, std::vector<uint8_t>&& data,
                            std::vector<ParcelObject>&& objects) {
  bool valid = data.size() <= kMaxParcelSize && data.size() % 4 == 0;
  size_t nextFree = 0;  // first offset that the next slot may use
  for (size_t i = 0; valid && i < objects.size(); ++i) {
    const ParcelObject& object = objects[i];
    const size_t offset = object.offset;
    uint32_t expectedTag = 0;
    if (object.kind == ObjectKind::kBinder) {
      valid = object.binder != nullptr && object.fd == -1;
      expectedTag = kTagBinder;
    } else if (object.kind == ObjectKind::kFd) {
      valid = object.fd >= 0 && object.binder == nullptr;
      expectedTag = kTagFd;
    } else {
      valid = false;
    }
    valid = valid && offset % 4 == 0 && offset >= nextFree && offset <= data.size() &&
            data.size() - offset >= kObjectSlotSize;
    if (valid) {
      uint32_t tag;
      uint32_t reserved;
      memcpy(&tag, data.data() + offset, sizeof(tag));
      memcpy(&reserved, data.data() + offset + sizeof(tag), sizeof(reserved));
      valid = tag == expectedTag && reserved == 0;
      nextFree = offset + kObjectSlotSize;
    }
  }
  if (!valid) {
    // Everything handed over is ours to release, whatever its entry looks like.
    releaseObjects(&objects);
    data.clear();
    return STATUS_BAD_VALUE;
  }
  releaseObjects(&parcel->objects);
  parcel->data = std::move(data);
  parcel->objects = std::move(objects);
  parcel->position = 0;
  return STATUS_OK;
}

}  // namespace binder_host::internal

// The C entry points below are thin wrappers over the helpers above.
using namespace binder_host::internal;  // NOLINT(google-build-using-namespace)

AParcel::~AParcel() {
  releaseObjects(&objects);
  keepSpare(&data);
}

extern "C" {

AParcel* AParcel_create(void) { return new (std::nothrow) AParcel(); }

void AParcel_delete(AParcel* parcel) { delete parcel; }

int32_t AParcel_getDataPosition(const AParcel* parcel) {
  return static_cast<int32_t>(parcel->position);
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
  if (position < 0) return STATUS_BAD_VALUE;
  parcel->position = static_cast<size_t>(position);
  return STATUS_OK;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
  return static_cast<int32_t>(parcel->data.size());
}

binder_status_t AParcel_reset(AParcel* parcel) {
  parcelClear(parcel);
  return STATUS_OK;
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
  if (!parcel->objects.empty()) return STATUS_INVALID_OPERATION;
  const size_t size = parcel->data.size();
  if (start > size || len > size - start || (buffer == nullptr && len > 0)) {
    return STATUS_BAD_VALUE;
  }
  if (len > 0) memcpy(buffer, parcel->data.data() + start, len);
  return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
  if (len % 4 != 0 || len > kMaxParcelSize || (buffer == nullptr && len > 0)) {
    return STATUS_BAD_VALUE;
  }
  if (len > parcel->data.capacity()) {
    std::vector<uint8_t> fresh;
    try {
      fresh.assign(buffer, buffer + len);
    } catch (...) {
      return STATUS_NO_MEMORY;
    }
    parcelClear(parcel);
    parcel->data.swap(fresh);
  } else {
    parcelClear(parcel);
    if (len > 0) parcel->data.assign(buffer, buffer + len);  // fits the capacity: no allocation
  }
  parcel->position = 0;
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
  return writeValue(parcel, value);
}
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
  return writeValue<int32_t>(parcel, value ? 1 : 0);
}
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value) {
  return writeValue<uint32_t>(parcel, value);
}
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
  return writeValue<int32_t>(parcel, value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
  return readValue(parcel, value);
}
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
  int32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = word != 0;
  return status;
}
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value) {
  uint32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = static_cast<char16_t>(word);
  return status;
}
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
  int32_t word;
  const binder_status_t status = readValue(parcel, &word);
  if (status == STATUS_OK) *value = static_cast<int8_t>(word);
  return status;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
  if (binder == nullptr) return writeObjectSlot(parcel, kTagNullBinder, nullptr);
  ParcelObject object;
  object.kind = ObjectKind::kBinder;
  object.binder = binder;
  // The new reference is taken before the slot is written, so overwriting a slot that holds the
  // same binder can never drop its last reference; it is given back if the write fails.
  AIBinder_incStrong(binder);
  const binder_status_t status = writeObjectSlot(parcel, kTagBinder, &object);
  if (status != STATUS_OK) AIBinder_decStrong(binder);
  return status;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
  const ParcelObject* object = nullptr;
  const binder_status_t status =
      findObjectSlot(parcel, ObjectKind::kBinder, kTagNullBinder, &object);
  if (status != STATUS_OK) return status;
  AIBinder* result = nullptr;
  if (object != nullptr) {
    result = object->binder;
    AIBinder_incStrong(result);
  }
  *binder = result;
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
  if (fd == -1) return writeObjectSlot(parcel, kTagNullFd, nullptr);
  if (fd < 0) return STATUS_BAD_VALUE;
  if (parcel->position % 4 != 0) return STATUS_BAD_VALUE;
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    const int error = errno;
    return error == EMFILE || error == ENFILE ? STATUS_NO_MEMORY : STATUS_BAD_VALUE;
  }
  ParcelObject object;
  object.kind = ObjectKind::kFd;
  object.fd = duplicate;
  const binder_status_t status = writeObjectSlot(parcel, kTagFd, &object);
  if (status != STATUS_OK) ::close(duplicate);
  return status;
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
  const ParcelObject* object = nullptr;
  const binder_status_t status = findObjectSlot(parcel, ObjectKind::kFd, kTagNullFd, &object);
  if (status != STATUS_OK) return status;
  int result = -1;
  if (object != nullptr) {
    result = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (result < 0) return statusFromErrno(errno);
  }
  *fd = result;
  parcel->position += kObjectSlotSize;
  return STATUS_OK;
}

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

binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData, int32_t length,
                                             AParcel_writeParcelableElement elementWriter) {
  if (length == -1) return writeValue<int32_t>(parcel, -1);
  if (length < -1 || (elementWriter == nullptr && length > 0)) return STATUS_BAD_VALUE;
  binder_status_t status = writeValue<int32_t>(parcel, length);
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
    status = elementWriter(parcel, arrayData, static_cast<size_t>(i));
  }
  return status;
}

binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader) {
  if (allocator == nullptr || elementReader == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  binder_status_t status = readArrayCount(parcel, 4, 4, &count);
  if (status != STATUS_OK) return status;
  if (count == -1) {
    if (!allocator(arrayData, -1)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  if (!allocator(arrayData, count)) return STATUS_NO_MEMORY;
  const size_t start = parcel->position;
  parcel->position += 4;
  for (int32_t i = 0; i < count; ++i) {
    status = elementReader(parcel, arrayData, static_cast<size_t>(i));
    if (status != STATUS_OK) {
      parcel->position = start;
      return status;
    }
  }
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeInt64Array(AParcel* parcel, const int64_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeFloatArray(AParcel* parcel, const float* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeDoubleArray(AParcel* parcel, const double* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* array, int32_t length) {
  return writePackedArray(parcel, array, length);
}

binder_status_t AParcel_writeBoolArray(AParcel* parcel, const void* arrayData, int32_t length,
                                       AParcel_boolArrayGetter getter) {
  if (length == -1) return writeValue<int32_t>(parcel, -1);
  if (length < -1 || (getter == nullptr && length > 0)) return STATUS_BAD_VALUE;
  const size_t count = static_cast<size_t>(length);
  if (count > kMaxParcelSize / 4) return STATUS_NO_MEMORY;
  const size_t total = 4 + 4 * count;
  uint8_t* destination;
  const binder_status_t status = prepareWrite(parcel, total, &destination);
  if (status != STATUS_OK) return status;
  storeInt32(destination, length);
  for (size_t i = 0; i < count; ++i) {
    storeInt32(destination + 4 + 4 * i, getter(arrayData, i) ? 1 : 0);
  }
  parcel->position += total;
  return STATUS_OK;
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readInt64Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int64ArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readFloatArray(const AParcel* parcel, void* arrayData,
                                       AParcel_floatArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readDoubleArray(const AParcel* parcel, void* arrayData,
                                        AParcel_doubleArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
  return readPackedArray(parcel, arrayData, allocator);
}

binder_status_t AParcel_readBoolArray(const AParcel* parcel, void* arrayData,
                                      AParcel_boolArrayAllocator allocator,
                                      AParcel_boolArraySetter setter) {
  if (allocator == nullptr || setter == nullptr) return STATUS_BAD_VALUE;
  int32_t count;
  const binder_status_t status = readArrayCount(parcel, 4, 4, &count);
  if (status != STATUS_OK) return status;
  if (count == -1) {
    if (!allocator(arrayData, -1)) return STATUS_UNEXPECTED_NULL;
    parcel->position += 4;
    return STATUS_OK;
  }
  if (!allocator(arrayData, count)) return STATUS_NO_MEMORY;
  const uint8_t* source = parcel->data.data() + parcel->position + 4;
  for (int32_t i = 0; i < count; ++i) {
    setter(arrayData, static_cast<size_t>(i), loadInt32(source + 4 * static_cast<size_t>(i)) != 0);
  }
  parcel->position += 4 + 4 * static_cast<size_t>(count);
  return STATUS_OK;
}

}  // extern "C"
