// The layouts of the fuzz inputs, shared by the targets (which decode them) and the seed generator
// (which encodes real encodings and the golden corpus into them).
//
// Parcel input: records_fuzzer, service_dispatcher_fuzzer, listener_dispatcher_fuzzer.
//
//   byte 0          selector: what is read (the target's table: a record type, a transaction code)
//   byte 1          flags: the target's own (the interface header of a request, a second read)
//   byte 2          K: object slots to place, modulo kMaxPlacedObjects + 1
//   3 bytes each    K placements: uint16 little-endian word index, uint8 ObjectChoice (modulo
//                   kObjectChoices)
//   the rest        the parcel's data as int32 words, little-endian; a short last word is padded
//                   with zeros
//
// Bytes missing at the end read as 0. The parcel is built through the parcel API, never by
// copying bytes into it: the words one by one with AParcel_writeInt32 and, before word i, every
// slot placed at index i, in input order (a slot placed past the last word follows the data). So
// a fuzzed parcel always has a consistent object table; what is fuzzed is where the objects lie
// and what the plain words around them say (including words that look like object slots but have
// no table entry).
//
// Frame input: frame_fuzzer, session_fuzzer.
//
//   a sequence of chunks: uint8 control, uint16 little-endian length L, then L bytes (fewer if
//   the input ends first). control % 4 is the number of descriptors (fresh memfds) sent with the
//   chunk's first byte. Each chunk is one sendmsg; a chunk of length 0 sends nothing (a stream
//   socket cannot carry descriptors without a byte).
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_input {

constexpr size_t kMaxPlacedObjects = 16;

// What a placed object slot holds.
enum class ObjectChoice : uint8_t {
  kFd = 0,          // a descriptor (a duplicate of a memfd)
  kNullFd = 1,      // the null descriptor slot
  kBinderA = 2,     // the target's first binder (a served listener)
  kBinderB = 3,     // the target's second binder (an object of an unrelated class)
  kNullBinder = 4,  // the null binder slot
  kBinderC = 5,     // the target's third binder (the served service itself)
};
constexpr uint8_t kObjectChoices = 6;

struct Placement {
  uint16_t wordIndex = 0;
  ObjectChoice choice = ObjectChoice::kFd;
};

struct ParcelInput {
  uint8_t selector = 0;
  uint8_t flags = 0;
  std::vector<Placement> objects;  // in input order
  std::vector<int32_t> words;
};

// Reads input bytes; past the end, zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t u16() {
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
  }
  size_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
  const uint8_t* here() const { return data_ + position_; }
  void skip(size_t count) { position_ += count < remaining() ? count : remaining(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

inline ParcelInput decodeParcelInput(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  ParcelInput input;
  input.selector = reader.u8();
  input.flags = reader.u8();
  const size_t count = reader.u8() % (kMaxPlacedObjects + 1);
  for (size_t i = 0; i < count; ++i) {
    Placement placement;
    placement.wordIndex = reader.u16();
    placement.choice = static_cast<ObjectChoice>(reader.u8() % kObjectChoices);
    input.objects.push_back(placement);
  }
  const size_t bytes = reader.remaining();
  input.words.resize((bytes + 3) / 4, 0);
  if (bytes > 0) std::memcpy(input.words.data(), reader.here(), bytes);
  return input;
}

inline std::vector<uint8_t> encodeParcelInput(const ParcelInput& input) {
  std::vector<uint8_t> out;
  out.push_back(input.selector);
  out.push_back(input.flags);
  out.push_back(static_cast<uint8_t>(input.objects.size()));
  for (const Placement& placement : input.objects) {
    out.push_back(static_cast<uint8_t>(placement.wordIndex & 0xff));
    out.push_back(static_cast<uint8_t>(placement.wordIndex >> 8));
    out.push_back(static_cast<uint8_t>(placement.choice));
  }
  const size_t start = out.size();
  out.resize(start + input.words.size() * 4);
  if (!input.words.empty()) std::memcpy(out.data() + start, input.words.data(), out.size() - start);
  return out;
}

// Builds the parcel of `input` after whatever `parcel` already holds. `writeObject(choice)` writes
// one object slot through the parcel API and returns its status. Returns the first failing
// write's status (a fuzzed parcel larger than the parcel limit, for instance).
template <typename WriteObject>
binder_status_t buildParcel(const ParcelInput& input, AParcel* parcel, WriteObject&& writeObject) {
  const size_t wordCount = input.words.size();
  for (size_t i = 0; i <= wordCount; ++i) {
    for (const Placement& placement : input.objects) {
      const bool here = placement.wordIndex == i || (i == wordCount && placement.wordIndex > i);
      if (!here) continue;
      const binder_status_t status = writeObject(placement.choice);
      if (status != STATUS_OK) return status;
    }
    if (i == wordCount) break;
    const binder_status_t status = AParcel_writeInt32(parcel, input.words[i]);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

struct Chunk {
  uint8_t fdCount = 0;  // 0 to 3
  std::vector<uint8_t> bytes;
};

inline std::vector<Chunk> decodeChunks(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  std::vector<Chunk> chunks;
  while (reader.remaining() > 0) {
    Chunk chunk;
    chunk.fdCount = reader.u8() % 4;
    const size_t length = reader.u16();
    const size_t taken = length < reader.remaining() ? length : reader.remaining();
    chunk.bytes.assign(reader.here(), reader.here() + taken);
    reader.skip(taken);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Chunks longer than 65535 bytes are split; the descriptors go with the first part.
inline std::vector<uint8_t> encodeChunks(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out;
  for (const Chunk& chunk : chunks) {
    size_t offset = 0;
    uint8_t fds = chunk.fdCount;
    do {
      const size_t length =
          chunk.bytes.size() - offset < 65535 ? chunk.bytes.size() - offset : 65535;
      out.push_back(fds);
      out.push_back(static_cast<uint8_t>(length & 0xff));
      out.push_back(static_cast<uint8_t>(length >> 8));
      out.insert(out.end(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 chunk.bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
      offset += length;
      fds = 0;
    } while (offset < chunk.bytes.size());
  }
  return out;
}

}  // namespace fuzz_input
