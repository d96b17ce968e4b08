// Parcels: byte images of every value kind, positions, strings and UTF-8, arrays and the checks
// made before an allocator runs, truncated input, object slots (descriptors and binders),
// marshalling, parcelAdopt validation, and the ndk helpers that interface code hands to the
// parcel reads.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "test_support.h"

namespace {

using binder_host::internal::kMaxParcelSize;
using binder_host::internal::kObjectSlotSize;
using binder_host::internal::kTagBinder;
using binder_host::internal::kTagFd;
using binder_host::internal::kTagNullBinder;
using binder_host::internal::kTagNullFd;
using binder_host::internal::ObjectKind;
using binder_host::internal::parcelAdopt;
using binder_host::internal::ParcelObject;
using Bytes = std::vector<uint8_t>;

// An expected wire image, built value by value.
class Image {
 public:
  // The setters return the image itself, so an expected layout reads as one chain in wire order.
  // Values are copied in the byte order of the host, so these images match the parcel on a
  // little-endian machine; the first test below spells its bytes out to check the order without
  // relying on this class.
  Image& i32(int32_t value) { return raw(&value, sizeof(value)); }
  Image& u32(uint32_t value) { return raw(&value, sizeof(value)); }
  Image& i64(int64_t value) { return raw(&value, sizeof(value)); }
  // Appends raw bytes without padding. A caller that wants the following value on a 4-byte
  // boundary supplies the padding itself, as in bytes({1, 0, 0, 0}).
  Image& bytes(std::initializer_list<uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  Image& zeros(size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
  }
  // length, bytes, one zero byte, zeros up to a multiple of 4
  Image& str(const std::string& text) {
    // The stored length leaves out the terminator. "abc" gives 4 + 3 + 1 = 8 bytes and "abcd"
    // gives 4 + 4 + 1 = 9, padded to 12. The padding counts from the start of the whole image, so
    // it is right for a string that starts at a multiple of 4.
    i32(static_cast<int32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  // An object slot is a 4-byte tag followed by a reserved word of zero, 8 bytes in all. The
  // descriptor or binder itself does not appear in the bytes; the parcel keeps it in its separate
  // objects table.
  Image& slot(uint32_t tag) { return u32(tag).u32(0); }
  // Returns a reference into the image. When the image is a temporary, the result must be copied
  // into a Bytes or used before the full expression ends, which is how the tests below use it.
  const Bytes& get() const { return bytes_; }

 private:
  // Appends the object representation of one value. It adds no alignment, so an int64 that follows
  // an int32 starts at offset 4, the same as in a parcel.
  Image& raw(const void* value, size_t size) {
    const uint8_t* begin = static_cast<const uint8_t*>(value);
    bytes_.insert(bytes_.end(), begin, begin + size);
    return *this;
  }
  Bytes bytes_;
};

// Reads the parcel's own storage instead of going through marshal, so it also works for parcels
// that hold objects. The reference follows later writes to the parcel; a test that needs a
// snapshot must copy it.
const Bytes& dataOf(const AParcel* parcel) { return parcel->data; }

// A parcel holding `bytes` (a multiple of 4) as plain data, position 0.
ndk::ScopedAParcel parcelOf(const Bytes& bytes) {
  // Unmarshalling puts the bytes in without the checks of the write functions and without creating
  // entries in the objects table. That is how the tests get malformed strings, impossible counts
  // and object tags with no object behind them.
  ndk::ScopedAParcel parcel(AParcel_create());
  // EXPECT is used because an ASSERT macro returns without a value, which does not compile in a
  // function that returns a parcel.
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()), STATUS_OK);
  return parcel;
}

ndk::ScopedAParcel emptyParcel() { return ndk::ScopedAParcel(AParcel_create()); }

// Records how the parcel code called an allocator and hands out its own storage.
struct Recorder {
  // With false the allocators refuse. The parcel turns a refusal into STATUS_UNEXPECTED_NULL for a
  // null value and into STATUS_NO_MEMORY for a value that is present.
  bool accept = true;
  // Stays 0 when the parcel rejects its input before asking for memory. Calls of the element
  // allocator are not counted here; they show up in elementLengths.
  int calls = 0;
  // The length exactly as passed in: -1 for a null value, the element count for arrays, and the
  // size including the terminator for strings.
  int32_t lastLength = 0;
  // One entry for each call of the element allocator, added before it decides whether to refuse,
  // so a refused null element still leaves its -1 here.
  std::vector<int32_t> elementLengths;
  // Backs the pointer handed to the parcel, so the recorder must outlive the read. Another
  // accepted allocation replaces the contents.
  Bytes storage;
  std::vector<std::string> strings;
};

template <typename T>
bool recordingArrayAllocator(void* data, int32_t length, T** out) {
  // Accepts a null array (length -1) and an empty one (length 0) by returning true without
  // touching *out. With accept set to false the call is still counted and its length recorded, so
  // tests can tell a refusal from a call that did not happen.
  Recorder* recorder = static_cast<Recorder*>(data);
  ++recorder->calls;
  recorder->lastLength = length;
  if (!recorder->accept) return false;
  if (length > 0) {
    // Fills the storage with 0xee rather than zero, so bytes that the parcel reports as read but
    // did not store differ from the zeros that the array tests put in their input.
    recorder->storage.assign(static_cast<size_t>(length) * sizeof(T), 0xee);
    *out = reinterpret_cast<T*>(recorder->storage.data());
  }
  return true;
}

// For the array reads that fetch their elements one by one. It has no buffer to hand out; it makes
// room in strings, which the element allocator then indexes. Reads of bools and parcelables use it
// just to record the count.
bool recordingCountAllocator(void* data, int32_t length) {
  Recorder* recorder = static_cast<Recorder*>(data);
  ++recorder->calls;
  recorder->lastLength = length;
  if (recorder->accept && length > 0) recorder->strings.resize(static_cast<size_t>(length));
  return recorder->accept;
}

// The length counts the terminator, so an empty string asks for 1 byte and a null string arrives
// as -1. For -1 the buffer pointer is left alone and the answer is just accept.
bool recordingStringAllocator(void* data, int32_t length, char** buffer) {
  Recorder* recorder = static_cast<Recorder*>(data);
  ++recorder->calls;
  recorder->lastLength = length;
  if (!recorder->accept) return false;
  if (length > 0) {
    recorder->storage.assign(static_cast<size_t>(length), 0xee);
    *buffer = reinterpret_cast<char*>(recorder->storage.data());
  }
  return true;
}

bool recordingElementAllocator(void* data, size_t index, int32_t length, char** buffer) {
  Recorder* recorder = static_cast<Recorder*>(data);
  recorder->elementLengths.push_back(length);
  // A null element arrives as -1 and is refused here whatever accept says. An empty string is not
  // refused, because its length is 1 for the terminator.
  if (length <= 0) return false;
  // The count allocator must have run first and made room for this index; otherwise at() throws.
  std::string& element = recorder->strings.at(index);
  // The element is sized to include the terminator, so its size() is one more than the text.
  // Reading "ab" leaves a std::string of 3 characters whose last one is zero.
  element.assign(static_cast<size_t>(length), '\xee');
  *buffer = element.data();
  return true;
}

// Discards the values; the tests that use it look at counts, statuses and positions.
void ignoreBool(void*, size_t, bool) {}

// Consumes one 4-byte word for each element, so the 16 zero bytes used by the array tests hold
// four such elements. The value is dropped and the status passed on.
binder_status_t readInt32Element(const AParcel* parcel, void*, size_t) {
  int32_t value;
  return AParcel_readInt32(parcel, &value);
}

// The string that a recording string allocator received, without its terminator.
std::string recordedString(const Recorder& recorder) {
  // Needs a recorder whose allocator accepted a length of at least 1. On an empty storage the size
  // minus 1 would wrap around to a huge length.
  return std::string(reinterpret_cast<const char*>(recorder.storage.data()),
                     recorder.storage.size() - 1);
}

// --- Plain values ------------------------------------------------------------------------------

TEST(ParcelValues, WritesEachKindLittleEndianAndReadsItBack) {
  // Every value takes at least a 4-byte word, and nothing is aligned to 8. The ten values add up
  // to 4 + 4 + 8 + 8 + 4 + 8 + 4 + 4 + 4 + 4 = 52 bytes.
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  ASSERT_EQ(AParcel_writeInt32(p, -2), STATUS_OK);
  ASSERT_EQ(AParcel_writeUint32(p, 0x01020304u), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt64(p, 0x0102030405060708), STATUS_OK);
  ASSERT_EQ(AParcel_writeUint64(p, UINT64_MAX), STATUS_OK);
  ASSERT_EQ(AParcel_writeFloat(p, 1.0f), STATUS_OK);
  ASSERT_EQ(AParcel_writeDouble(p, -2.0), STATUS_OK);
  ASSERT_EQ(AParcel_writeBool(p, true), STATUS_OK);
  ASSERT_EQ(AParcel_writeBool(p, false), STATUS_OK);
  ASSERT_EQ(AParcel_writeChar(p, u'\u20ac'), STATUS_OK);
  ASSERT_EQ(AParcel_writeByte(p, -1), STATUS_OK);

  // The bytes are literal so that the byte order is checked on its own. 1.0f is 0x3f800000 and
  // -2.0 is 0xc000000000000000. The char16_t is widened with zeros, while the byte -1 is
  // sign-extended and fills its whole word with ff.
  const Bytes expected = Image()
                             .bytes({0xfe, 0xff, 0xff, 0xff})
                             .bytes({0x04, 0x03, 0x02, 0x01})
                             .bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})
                             .bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
                             .bytes({0x00, 0x00, 0x80, 0x3f})
                             .bytes({0, 0, 0, 0, 0, 0, 0x00, 0xc0})
                             .bytes({1, 0, 0, 0})
                             .bytes({0, 0, 0, 0})
                             .bytes({0xac, 0x20, 0, 0})
                             .bytes({0xff, 0xff, 0xff, 0xff})
                             .get();
  EXPECT_EQ(dataOf(p), expected);
  EXPECT_EQ(AParcel_getDataSize(p), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(AParcel_getDataPosition(p), static_cast<int32_t>(expected.size()));

  // Writing left the position at the end of the data. Reads and writes share that one position, so
  // it has to go back to 0 before anything can be read.
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b1 = false;
  // Starts as the opposite of the value expected, as the other variables do, so a read that
  // returned STATUS_OK without storing anything would be noticed.
  bool b2 = true;
  char16_t c = 0;
  int8_t byte = 0;
  EXPECT_EQ(AParcel_readInt32(p, &i32), STATUS_OK);
  EXPECT_EQ(AParcel_readUint32(p, &u32), STATUS_OK);
  EXPECT_EQ(AParcel_readInt64(p, &i64), STATUS_OK);
  EXPECT_EQ(AParcel_readUint64(p, &u64), STATUS_OK);
  EXPECT_EQ(AParcel_readFloat(p, &f), STATUS_OK);
  EXPECT_EQ(AParcel_readDouble(p, &d), STATUS_OK);
  EXPECT_EQ(AParcel_readBool(p, &b1), STATUS_OK);
  EXPECT_EQ(AParcel_readBool(p, &b2), STATUS_OK);
  EXPECT_EQ(AParcel_readChar(p, &c), STATUS_OK);
  EXPECT_EQ(AParcel_readByte(p, &byte), STATUS_OK);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(i64, 0x0102030405060708);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(d, -2.0);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(b2);
  EXPECT_EQ(c, u'\u20ac');
  EXPECT_EQ(byte, -1);
  // The ten reads consumed exactly what the ten writes produced, so nothing is left for an
  // eleventh.
  EXPECT_EQ(AParcel_readInt32(p, &i32), STATUS_NOT_ENOUGH_DATA);
}

TEST(ParcelValues, AnyNonZeroWordReadsAsTrue) {
  // Neither word is the 1 that writeBool stores: 2 has its lowest bit clear and -1 has its highest
  // bit set. A reader that compared with 1 or looked at one bit would get at least one of them
  // wrong.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(2).i32(-1).get());
  bool value = false;
  EXPECT_EQ(AParcel_readBool(parcel.get(), &value), STATUS_OK);
  EXPECT_TRUE(value);
  value = false;
  EXPECT_EQ(AParcel_readBool(parcel.get(), &value), STATUS_OK);
  EXPECT_TRUE(value);
}

TEST(ParcelReader, RejectsTruncatedValuesWithoutMoving) {
  struct Case {
    const char* name;
    // Chosen just below what the read needs. One-word values get 0 bytes; 8-byte values and object
    // slots get 4, so that a check for one word alone would let them through.
    size_t available;  // bytes after the position
    std::function<binder_status_t(const AParcel*)> read;
  };
  // The reads share one signature so that the loop can run them alike. Strings and arrays fail
  // here on their missing length word; a length that is present but does not fit the data gives
  // STATUS_BAD_VALUE instead, as later tests show.
  const std::vector<Case> cases = {
      {"int32 from 0 bytes", 0,
       [](const AParcel* p) {
         int32_t v;
         return AParcel_readInt32(p, &v);
       }},
      {"uint32 from 0 bytes", 0,
       [](const AParcel* p) {
         uint32_t v;
         return AParcel_readUint32(p, &v);
       }},
      {"bool from 0 bytes", 0,
       [](const AParcel* p) {
         bool v;
         return AParcel_readBool(p, &v);
       }},
      {"char from 0 bytes", 0,
       [](const AParcel* p) {
         char16_t v;
         return AParcel_readChar(p, &v);
       }},
      {"byte from 0 bytes", 0,
       [](const AParcel* p) {
         int8_t v;
         return AParcel_readByte(p, &v);
       }},
      {"float from 0 bytes", 0,
       [](const AParcel* p) {
         float v;
         return AParcel_readFloat(p, &v);
       }},
      {"int64 from 4 bytes", 4,
       [](const AParcel* p) {
         int64_t v;
         return AParcel_readInt64(p, &v);
       }},
      {"uint64 from 4 bytes", 4,
       [](const AParcel* p) {
         uint64_t v;
         return AParcel_readUint64(p, &v);
       }},
      {"double from 4 bytes", 4,
       [](const AParcel* p) {
         double v;
         return AParcel_readDouble(p, &v);
       }},
      {"string length from 0 bytes", 0,
       [](const AParcel* p) {
         std::string s;
         return AParcel_readString(p, &s, ndk::AParcel_stdStringAllocator);
       }},
      {"array count from 0 bytes", 0,
       [](const AParcel* p) {
         std::vector<int32_t> v;
         return AParcel_readInt32Array(p, &v, ndk::AParcel_stdVectorAllocator<int32_t>);
       }},
      {"descriptor slot from 4 bytes", 4,
       [](const AParcel* p) {
         int fd;
         return AParcel_readParcelFileDescriptor(p, &fd);
       }},
      {"binder slot from 4 bytes", 4,
       [](const AParcel* p) {
         AIBinder* b;
         return AParcel_readStrongBinder(p, &b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight bytes of data; the read starts so that only `available` of them remain.
    ndk::ScopedAParcel parcel = parcelOf(Image().i32(0).i32(0).get());
    // For available = 4 the read starts at 4, and for available = 0 it starts at 8, right at the
    // end.
    const int32_t start = static_cast<int32_t>(8 - c.available);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), start), STATUS_OK);
    // For the two slot cases the remaining bytes are plain zeros, which would be STATUS_BAD_VALUE
    // if a whole slot were there. The size is therefore checked before the tag.
    EXPECT_EQ(c.read(parcel.get()), STATUS_NOT_ENOUGH_DATA);
    // A failed read must leave the position where it was, so the caller can go on to read the same
    // place as something else.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), start);
  }
}

// --- Positions ---------------------------------------------------------------------------------

TEST(ParcelPosition, NegativePositionIsRefusedAndDoesNotMove) {
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(1).i32(2).get());
  // The position starts out at neither 0 nor the end, so a refused call that reset it or moved it
  // to the end would show.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 4), STATUS_OK);
  EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MIN), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
}

TEST(ParcelPosition, PastTheEndReadsFailAndAWriteZeroFillsTheGap) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  ASSERT_EQ(AParcel_writeInt32(p, 0x11111111), STATUS_OK);
  // Setting the position beyond the data is allowed and adds no bytes by itself; the size stays 4
  // until something is written there.
  ASSERT_EQ(AParcel_setDataPosition(p, 16), STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(p), 4);
  int32_t value;
  EXPECT_EQ(AParcel_readInt32(p, &value), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(AParcel_getDataPosition(p), 16);

  ASSERT_EQ(AParcel_writeInt32(p, 0x22222222), STATUS_OK);
  // The write starts at 16, so bytes 4 to 15 become zeros and the data ends at 20. Zero filling
  // matters because parcels may reuse buffers, and old contents must not appear in the gap.
  EXPECT_EQ(dataOf(p), Image().i32(0x11111111).zeros(12).i32(0x22222222).get());
  EXPECT_EQ(AParcel_getDataPosition(p), 20);
}

TEST(ParcelPosition, WritingBeforeTheEndOverwritesInPlace) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  ASSERT_EQ(AParcel_writeInt32(p, 0), STATUS_OK);
  // The int64 lands at offset 4, directly after the int32, which makes the total 12 bytes.
  ASSERT_EQ(AParcel_writeInt64(p, 7), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  // This is how a size prefix gets written: a placeholder first, then the contents, then a step
  // back to fill in the real size, here 12. Moving back and overwriting must not cut off the data
  // that follows.
  ASSERT_EQ(AParcel_writeInt32(p, 12), STATUS_OK);
  // The position is now 4. It has to return to 12 by hand, or the next write would overwrite the
  // int64.
  ASSERT_EQ(AParcel_setDataPosition(p, 12), STATUS_OK);
  EXPECT_EQ(dataOf(p), Image().i32(12).i64(7).get());
  EXPECT_EQ(AParcel_getDataSize(p), 12);
}

TEST(ParcelPosition, DataSizeStaysAMultipleOfFourAfterAnOddPosition) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 2), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), -1), STATUS_OK);
  // The int32 covers bytes 2 to 5 and would end the data at 6. The size is rounded up to 8 with
  // zeros, while the position stays at 6, just behind the value.
  EXPECT_EQ(dataOf(parcel.get()), Image().bytes({0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}).get());
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 6);
}

TEST(ParcelPosition, ResetEmptiesDataAndPosition) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeInt64(parcel.get(), 1), STATUS_OK);
  EXPECT_EQ(AParcel_reset(parcel.get()), STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  // Shows that the parcel is usable after a reset and that the next write starts at offset 0
  // instead of continuing behind the old int64.
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
  EXPECT_EQ(dataOf(parcel.get()), Image().i32(5).get());
}

// --- Large buffers kept for the next parcel ---------------------------------------------------

// A parcel of 400 KB leaves its buffer to the next parcel on its thread that grows past 64 KiB:
// that one jumps to the kept capacity instead of doubling, keeps what it had written, and another
// thread's parcels do not get the buffer. (A thread that ends frees the buffer it kept, which the
// asan build's leak check sees.)
TEST(ParcelReuse, ALargeBufferServesTheNextLargeParcelOfItsThread) {
  constexpr int kLarge = 100000;  // int32 values: 400 KB
  constexpr int kSmall = 20000;   // 80 KB, which doubling alone would hold in 128 KiB
  const uint8_t* kept = nullptr;
  size_t keptCapacity = 0;
  {
    ndk::ScopedAParcel parcel = emptyParcel();
    for (int i = 0; i < kLarge; ++i) ASSERT_EQ(AParcel_writeInt32(parcel.get(), i), STATUS_OK);
    // The address is kept for comparison and is not dereferenced after the parcel has been deleted
    // at the end of this block.
    kept = parcel.get()->data.data();
    keptCapacity = parcel.get()->data.capacity();
  }
  ASSERT_GE(keptCapacity, 4u * kLarge);
  {
    ndk::ScopedAParcel next = emptyParcel();
    // 20000 values are 80000 bytes, more than 64 KiB (65536), so this parcel grows past the point
    // at which the kept buffer is taken over.
    for (int i = 0; i < kSmall; ++i) ASSERT_EQ(AParcel_writeInt32(next.get(), i), STATUS_OK);
    EXPECT_EQ(next.get()->data.data(), kept);
    // The whole capacity comes along with the buffer. Plain doubling would have stopped at 131072
    // bytes, well below the 400000 or more that were kept.
    EXPECT_EQ(next.get()->data.capacity(), keptCapacity);
    // The first values were written to a smaller buffer before the switch. Reading them all back
    // shows that they were copied over when the large buffer took its place.
    ASSERT_EQ(AParcel_setDataPosition(next.get(), 0), STATUS_OK);
    for (int i = 0; i < kSmall; ++i) {
      int32_t value = -1;
      ASSERT_EQ(AParcel_readInt32(next.get(), &value), STATUS_OK);
      ASSERT_EQ(value, i);
    }
  }
  size_t otherCapacity = 0;
  std::thread other([&] {
    ndk::ScopedAParcel parcel = emptyParcel();
    // The statuses are dropped here. The lower bound on the capacity, checked after the join,
    // shows that the writes took place.
    for (int i = 0; i < kSmall; ++i) (void)AParcel_writeInt32(parcel.get(), i);
    otherCapacity = parcel.get()->data.capacity();
  });
  // The join must come before otherCapacity is read, because the other thread writes that variable
  // without a lock.
  other.join();
  // Both sides matter: the capacity is smaller than the kept buffer, so this thread did not
  // receive it, and large enough for 80000 bytes, so the parcel did grow.
  EXPECT_LT(otherCapacity, keptCapacity);
  EXPECT_GE(otherCapacity, 4u * kSmall);
}

// --- Size limit --------------------------------------------------------------------------------

TEST(ParcelLimit, WritesPastTheMaximumFailWithNoMemoryAndChangeNothing) {
  const int32_t max = static_cast<int32_t>(kMaxParcelSize);
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // Four bytes before the limit, a 4-byte write still fits and brings the size to exactly the
  // maximum. The limit is inclusive, and the parcel is now full for the cases below.
  ASSERT_EQ(AParcel_setDataPosition(p, max - 4), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p, 1), STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(p), max);

  const int32_t one[1] = {1};
  // Opened before the baseline is counted, so the baseline includes it.
  ndk::ScopedFileDescriptor devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    int32_t position;
    std::function<binder_status_t(AParcel*)> write;
  };
  // An int64 at max - 4 would end at max + 4. For INT32_MAX - 3 the end would be 2147483648, one
  // more than int32 can hold. "abcd" takes 12 bytes, so from max - 8 it also ends at max + 4.
  // INT32_MAX elements of 8 bytes are about 17 GB, far beyond a 32-bit size.
  const std::vector<Case> cases = {
      {"int32 at the end", max, [](AParcel* q) { return AParcel_writeInt32(q, 1); }},
      {"int64 straddling the end", max - 4, [](AParcel* q) { return AParcel_writeInt64(q, 1); }},
      {"int32 far past the end", INT32_MAX - 3,
       [](AParcel* q) { return AParcel_writeInt32(q, 1); }},
      {"descriptor slot straddling the end", max - 4,
       [&devNull](AParcel* q) { return AParcel_writeParcelFileDescriptor(q, devNull.get()); }},
      {"string straddling the end", max - 8,
       [](AParcel* q) { return AParcel_writeString(q, "abcd", 4); }},
      // The array pointer covers one element: a size check made after copying would overrun it.
      {"int32 array longer than any parcel", 0,
       [&one](AParcel* q) { return AParcel_writeInt32Array(q, one, max / 4); }},
      {"int64 array of INT32_MAX elements", 0,
       [](AParcel* q) {
         const int64_t element = 1;
         return AParcel_writeInt64Array(q, &element, INT32_MAX);
       }},
  };
  const int baseline = test_support::openDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because dataOf returns the parcel's live storage and would compare equal to itself
    // after the write.
    const Bytes before = dataOf(p);
    ASSERT_EQ(AParcel_setDataPosition(p, c.position), STATUS_OK);
    EXPECT_EQ(c.write(p), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataPosition(p), c.position);
    EXPECT_TRUE(dataOf(p) == before);
    EXPECT_TRUE(p->objects.empty());
    // The descriptor case must not keep a duplicate open when its slot does not fit. The count
    // also catches a duplicate that was made and forgotten, which the empty objects table would
    // not show.
    EXPECT_EQ(test_support::openDescriptorCount(), baseline);
  }
}

TEST(ParcelLimit, StringOfTheMaximumSizeIsRefusedBeforeItsBytesAreRead) {
  ndk::ScopedAParcel parcel = emptyParcel();
  // The text alone is as large as a whole parcel, so no room remains for its length word and
  // terminator.
  const std::string big(kMaxParcelSize, 'a');
  EXPECT_EQ(AParcel_writeString(parcel.get(), big.data(), static_cast<int32_t>(big.size())),
            STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  // The largest string that fits: length word, bytes, terminator padded to 4.
  const std::string fits(kMaxParcelSize - 8, 'a');
  // The length word and the text make 4 + (max - 8) = max - 4 bytes. The terminator and three
  // bytes of padding fill the last word, so the size comes out at exactly the maximum.
  EXPECT_EQ(AParcel_writeString(parcel.get(), fits.data(), static_cast<int32_t>(fits.size())),
            STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), static_cast<int32_t>(kMaxParcelSize));
}

// --- Strings -----------------------------------------------------------------------------------

TEST(ParcelString, LayoutIsLengthBytesTerminatorAndPadding) {
  // The lengths cover the different amounts of padding. 0, 1 and 3 bytes of text give 8 bytes in
  // all, while 4, 6 and 7 bytes give 12. The accented letter counts as two bytes, since lengths
  // are in bytes and not in characters.
  const std::vector<std::string> texts = {"", "a", "abc", "abcd", "h\xc3\xa9llo", "1234567"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ndk::ScopedAParcel parcel = emptyParcel();
    ASSERT_EQ(AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())),
              STATUS_OK);
    EXPECT_EQ(dataOf(parcel.get()), Image().str(text).get());
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    Recorder recorder;
    ASSERT_EQ(AParcel_readString(parcel.get(), &recorder, recordingStringAllocator), STATUS_OK);
    EXPECT_EQ(recorder.calls, 1);
    // The allocator is asked for one byte more than the length stored in the parcel, to have room
    // for the terminator.
    EXPECT_EQ(recorder.lastLength, static_cast<int32_t>(text.size() + 1));
    EXPECT_EQ(recorder.storage.back(), 0);  // the terminator is written too
    EXPECT_EQ(recordedString(recorder), text);
    // The position ends behind the padding and not behind the terminator, so the next value is
    // read from a multiple of 4.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
  }
}

TEST(ParcelString, NullStringIsLengthMinusOne) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
  // A null string is its length word alone, without terminator or padding. That tells it apart
  // from an empty string, which takes 8 bytes.
  EXPECT_EQ(dataOf(parcel.get()), Image().i32(-1).get());

  // Whether null is acceptable is the allocator's decision: it is called with -1, and its answer
  // becomes the result of the read.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "allocator accepts null" : "allocator refuses null");
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    Recorder recorder;
    recorder.accept = accept;
    EXPECT_EQ(AParcel_readString(parcel.get(), &recorder, recordingStringAllocator),
              accept ? STATUS_OK : STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.lastLength, -1);
    // A refused null leaves even the length word unread. An accepted one consumes those 4 bytes.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), accept ? 4 : 0);
  }
}

TEST(ParcelString, EmptyStringFromANullPointerIsNotNull) {
  ndk::ScopedAParcel parcel = emptyParcel();
  // The length decides and not the pointer: -1 means null, and 0 means empty even without a
  // pointer. The result is a zero length word and one zero word for terminator and padding.
  ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, 0), STATUS_OK);
  EXPECT_EQ(dataOf(parcel.get()), Image().str("").get());
}

TEST(ParcelString, WriteRejectsInconsistentArguments) {
  struct Case {
    const char* name;
    const char* string;
    int32_t length;
  };
  // Length and pointer must agree. -1 goes with a null pointer, and a positive length needs a
  // string. The arguments are checked before writing, so not even a length word is left behind.
  const std::vector<Case> cases = {
      {"-1 with a string: ambiguous", "abc", -1},
      {"length below -1", "abc", -2},
      {"INT32_MIN", "abc", INT32_MIN},
      {"null pointer with bytes", nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = emptyParcel();
    EXPECT_EQ(AParcel_writeString(parcel.get(), c.string, c.length), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(ParcelString, AcceptsWellFormedUtf8) {
  // Most of these sit on the edges of the ranges UTF-8 allows, where an off-by-one in a validator
  // would show. The string with U+0000 is built with an explicit length of 3, because construction
  // from a plain literal would stop at the zero byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ASCII", "plain text"},
      {"U+0080, the first two-byte form", "\xc2\x80"},
      {"U+07FF, the last two-byte form", "\xdf\xbf"},
      {"U+0800, the first three-byte form", "\xe0\xa0\x80"},
      {"U+D7FF, just below the surrogates", "\xed\x9f\xbf"},
      {"U+E000, just above the surrogates", "\xee\x80\x80"},
      {"U+FFFF", "\xef\xbf\xbf"},
      {"U+10000, the first four-byte form", "\xf0\x90\x80\x80"},
      {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf"},
      {"U+0000 inside the string", std::string("a\0b", 3)},
      {"multi-byte after a run of ASCII", "abcdefghij\xe2\x82\xac"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ndk::ScopedAParcel parcel = emptyParcel();
    // The length is passed explicitly, so a zero byte inside the text is data and does not end the
    // string.
    ASSERT_EQ(AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())),
              STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::string read;
    ASSERT_EQ(AParcel_readString(parcel.get(), &read, ndk::AParcel_stdStringAllocator), STATUS_OK);
    EXPECT_EQ(read, text);
  }
}

// Ill-formed UTF-8, each with the reason it is ill-formed.
const std::vector<std::pair<const char*, std::string>>& illFormedUtf8() {
  // Built on the first call and shared by the write and the read test, so both directions refuse
  // the same inputs. The cases with long ASCII runs matter to a validator that skips ASCII several
  // bytes at a time: the bad byte sits right behind such a block or in the middle of one.
  static const std::vector<std::pair<const char*, std::string>> cases = {
      {"overlong U+0000 (C0 80)", "\xc0\x80"},
      {"overlong two-byte form (C1 BF)", "\xc1\xbf"},
      {"overlong three-byte form of U+0000", "\xe0\x80\x80"},
      {"overlong three-byte form of U+07FF", "\xe0\x9f\xbf"},
      {"overlong four-byte form of U+FFFF", "\xf0\x8f\xbf\xbf"},
      {"high surrogate U+D800", "\xed\xa0\x80"},
      {"low surrogate U+DFFF", "\xed\xbf\xbf"},
      {"above U+10FFFF (F4 90)", "\xf4\x90\x80\x80"},
      {"lead byte F5", "\xf5\x80\x80\x80"},
      {"byte FF", "\xff"},
      {"stray continuation byte", "a\x80"},
      {"two-byte form cut short", "ab\xc2"},
      {"three-byte form cut short", "\xe2\x82"},
      {"four-byte form cut short", "\xf0\x9f\x98"},
      {"continuation missing in the middle", "\xc2\x41"},
      {"bad byte right after an 8-byte ASCII run", "abcdefgh\x80"},
      {"bad byte inside a long ASCII run", "abcdefghijkl\xfemnopqrstu"},
  };
  return cases;
}

TEST(ParcelString, WriteRejectsIllFormedUtf8) {
  for (const auto& [name, text] : illFormedUtf8()) {
    SCOPED_TRACE(name);
    ndk::ScopedAParcel parcel = emptyParcel();
    EXPECT_EQ(AParcel_writeString(parcel.get(), text.data(), static_cast<int32_t>(text.size())),
              STATUS_BAD_VALUE);
    // The text is validated before the length word is written; otherwise a refused string would
    // leave part of itself in the parcel.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(ParcelString, ReadRejectsIllFormedUtf8BeforeAllocating) {
  for (const auto& [name, text] : illFormedUtf8()) {
    SCOPED_TRACE(name);
    // The image is built by hand because AParcel_writeString would refuse this text. The framing
    // is correct, so the encoding is the only reason to reject it.
    ndk::ScopedAParcel parcel = parcelOf(Image().str(text).get());
    Recorder recorder;
    EXPECT_EQ(AParcel_readString(parcel.get(), &recorder, recordingStringAllocator),
              STATUS_BAD_VALUE);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(ParcelString, ReadRejectsMalformedFramingBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The cases near INT32_MAX aim at overflow. For INT32_MAX, adding the terminator already passes
  // the int32 range; for INT32_MAX - 1 the terminator still fits, but rounding up to 4 does not.
  // In the last case the length is 3, but the fourth byte is 'd' where the terminator has to be.
  const std::vector<Case> cases = {
      {"length 4 needs 8 bytes, 4 follow", Image().i32(4).bytes({'a', 'b', 'c', 'd'}).get()},
      {"length 3 needs 4 bytes, none follow", Image().i32(3).get()},
      {"length INT32_MAX", Image().i32(INT32_MAX).zeros(8).get()},
      {"length INT32_MAX - 1", Image().i32(INT32_MAX - 1).zeros(8).get()},
      {"length -2", Image().i32(-2).zeros(4).get()},
      {"length INT32_MIN", Image().i32(INT32_MIN).zeros(4).get()},
      {"no terminating zero byte", Image().i32(3).bytes({'a', 'b', 'c', 'd'}).get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = parcelOf(c.bytes);
    Recorder recorder;
    // The length word itself was readable, so this is STATUS_BAD_VALUE for a wrong length and not
    // STATUS_NOT_ENOUGH_DATA.
    EXPECT_EQ(AParcel_readString(parcel.get(), &recorder, recordingStringAllocator),
              STATUS_BAD_VALUE);
    // The length comes from the input. It has to be checked against the bytes that are there
    // before it reaches an allocator, or a few bytes could demand two gigabytes.
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(ParcelString, RefusedAllocatorGivesNoMemoryWithoutMoving) {
  ndk::ScopedAParcel parcel = parcelOf(Image().str("abc").get());
  Recorder recorder;
  recorder.accept = false;
  // The string is present and valid, so a refusal means that no memory was given. The same refusal
  // for a null string is STATUS_UNEXPECTED_NULL.
  EXPECT_EQ(AParcel_readString(parcel.get(), &recorder, recordingStringAllocator),
            STATUS_NO_MEMORY);
  EXPECT_EQ(recorder.calls, 1);
  // Three characters and the terminator.
  EXPECT_EQ(recorder.lastLength, 4);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

// --- Arrays ------------------------------------------------------------------------------------

TEST(ParcelArray, PlainArrayLayouts) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  const int32_t ints[] = {1, -1};
  const int64_t longs[] = {INT64_MIN};
  // Negative zero has just its sign bit set, so its word is 00 00 00 80. Comparing bytes checks
  // that bit, which comparing floats would miss because -0.0f == 0.0f.
  const float floats[] = {1.0f, -0.0f};
  const double doubles[] = {1.0};
  const int8_t bytes[] = {1, -2, 3, 4, 5};
  // std::vector<bool> packs its elements and has no array of bool to point to, so bool arrays are
  // written through a getter that is called with an index.
  const std::vector<bool> bools = {true, false, true};
  ASSERT_EQ(AParcel_writeInt32Array(p, ints, 2), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt64Array(p, longs, 1), STATUS_OK);
  ASSERT_EQ(AParcel_writeFloatArray(p, floats, 2), STATUS_OK);
  ASSERT_EQ(AParcel_writeDoubleArray(p, doubles, 1), STATUS_OK);
  // Bytes are packed and then padded to a word: five take 8 bytes behind their count and four take
  // exactly 4. Bools are not packed; three of them take three words.
  ASSERT_EQ(AParcel_writeByteArray(p, bytes, 5), STATUS_OK);
  ASSERT_EQ(AParcel_writeByteArray(p, bytes, 4), STATUS_OK);
  ASSERT_EQ(AParcel_writeBoolArray(p, &bools, 3,
                                   [](const void* data, size_t i) {
                                     return (*static_cast<const std::vector<bool>*>(data))[i];
                                   }),
            STATUS_OK);
  // A null pointer with count 0 is an empty array and writes the count 0. With count -1 it is a
  // null array and writes -1. Neither is followed by elements.
  ASSERT_EQ(AParcel_writeInt32Array(p, nullptr, 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32Array(p, nullptr, -1), STATUS_OK);
  ASSERT_EQ(AParcel_writeByteArray(p, nullptr, -1), STATUS_OK);

  const Bytes expected = Image()
                             .i32(2)
                             .i32(1)
                             .i32(-1)
                             .i32(1)
                             .i64(INT64_MIN)
                             .i32(2)
                             .bytes({0, 0, 0x80, 0x3f, 0, 0, 0, 0x80})
                             .i32(1)
                             .bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f})
                             .i32(5)
                             .bytes({1, 0xfe, 3, 4, 5, 0, 0, 0})
                             .i32(4)
                             .bytes({1, 0xfe, 3, 4})
                             .i32(3)
                             .i32(1)
                             .i32(0)
                             .i32(1)
                             .i32(0)
                             .i32(-1)
                             .i32(-1)
                             .get();
  EXPECT_EQ(dataOf(p), expected);
}

TEST(ParcelArray, PaddingIsZeroAlsoWhenOverwriting) {
  // The parcel is filled with ff bytes first, so padding that was skipped instead of written as
  // zeros would be visible.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(-1).i32(-1).i32(-1).i32(-1).i32(-1).get());
  const int8_t bytes[] = {1};
  ASSERT_EQ(AParcel_writeByteArray(parcel.get(), bytes, 1), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(parcel.get(), "ab", 2), STATUS_OK);
  // The byte array takes bytes 0 to 7 and the string bytes 8 to 15. The fifth word is beyond both
  // and keeps its -1.
  EXPECT_EQ(dataOf(parcel.get()), Image().i32(1).bytes({1, 0, 0, 0}).str("ab").i32(-1).get());
}

TEST(ParcelArray, RoundTripsThroughTheNdkHelpers) {
  const std::vector<int32_t> ints = {0, INT32_MIN, INT32_MAX};
  const std::vector<uint32_t> uints = {0, UINT32_MAX};
  const std::vector<int64_t> longs = {INT64_MIN, 0, INT64_MAX};
  const std::vector<uint64_t> ulongs = {UINT64_MAX};
  const std::vector<float> floats = {1.5f, -2.25f};
  const std::vector<double> doubles = {1e300, -0.5};
  const std::vector<bool> bools = {false, true, true, false, true};
  // The third text mixes a three-byte character with ASCII. The space behind \xac ends the hex
  // escape; a letter e there would be read as another hex digit.
  const std::vector<std::string> strings = {"", "one", "\xe2\x82\xac uro"};
  const std::vector<int32_t> empty;

  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  ASSERT_EQ(ndk::AParcel_writeData(p, ints), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, uints), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, longs), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, ulongs), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, floats), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, doubles), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, bools), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, strings), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, empty), STATUS_OK);

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  // The targets start out longer than, shorter than or different from what is read, so the helpers
  // must resize them and replace the old elements rather than append to them.
  std::vector<int32_t> ints2 = {9, 9, 9, 9, 9};
  std::vector<uint32_t> uints2;
  std::vector<int64_t> longs2;
  std::vector<uint64_t> ulongs2;
  std::vector<float> floats2;
  std::vector<double> doubles2;
  std::vector<bool> bools2 = {true};
  std::vector<std::string> strings2 = {"x", "y", "z", "w"};
  std::vector<int32_t> empty2 = {1};
  ASSERT_EQ(ndk::AParcel_readData(p, &ints2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &uints2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &longs2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &ulongs2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &floats2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &doubles2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &bools2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &strings2), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &empty2), STATUS_OK);
  EXPECT_EQ(ints2, ints);
  EXPECT_EQ(uints2, uints);
  EXPECT_EQ(longs2, longs);
  EXPECT_EQ(ulongs2, ulongs);
  EXPECT_EQ(floats2, floats);
  EXPECT_EQ(doubles2, doubles);
  EXPECT_EQ(bools2, bools);
  EXPECT_EQ(strings2, strings);
  EXPECT_TRUE(empty2.empty());
  // Nothing is left over, so the reads took as many bytes as the writes produced.
  EXPECT_EQ(AParcel_getDataPosition(p), AParcel_getDataSize(p));

  // Bytes through the plain allocator.
  const int8_t bytes[] = {-128, 0, 127};
  ASSERT_EQ(AParcel_writeByteArray(p, bytes, 3), STATUS_OK);
  // The position is at the end, and the byte array takes 8 bytes: 4 for the count and 3 elements
  // padded to 4. Stepping back 8 finds its count word.
  ASSERT_EQ(AParcel_setDataPosition(p, AParcel_getDataPosition(p) - 8), STATUS_OK);
  std::vector<int8_t> bytes2;
  ASSERT_EQ(AParcel_readByteArray(p, &bytes2, ndk::AParcel_stdVectorAllocator<int8_t>), STATUS_OK);
  EXPECT_EQ(bytes2, (std::vector<int8_t>{-128, 0, 127}));
}

TEST(ParcelArray, WriteRejectsInconsistentArguments) {
  const int32_t ints[] = {1};
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // The calls share one parcel, which is checked at the end. A refused call that had written its
  // count before failing would show in the size.
  EXPECT_EQ(AParcel_writeInt32Array(p, ints, -2), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeInt32Array(p, ints, -1), STATUS_BAD_VALUE);  // -1 is for a null array
  EXPECT_EQ(AParcel_writeInt32Array(p, nullptr, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeDoubleArray(p, nullptr, 2), STATUS_BAD_VALUE);
  // Count 1 with neither data nor getter must fail by its arguments alone; calling the null getter
  // would crash. The string array below is the same case.
  EXPECT_EQ(AParcel_writeBoolArray(p, nullptr, 1, nullptr), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeStringArray(p, nullptr, 1, nullptr), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeParcelableArray(p, nullptr, -5, nullptr), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataSize(p), 0);
  EXPECT_EQ(AParcel_getDataPosition(p), 0);
}

// One array read per kind, with the largest count that 16 bytes of zeros can hold.
struct ArrayKind {
  const char* name;
  // 16 divided by the smallest size of one element: 4 for word-sized values, 8 for int64, double
  // and an empty string, and 1 for packed bytes. One element more must be refused.
  int32_t fitsIn16Zeros;
  std::function<binder_status_t(const AParcel*, Recorder*)> read;
};

// Shared by the tests that follow, so a kind added here is run through the checks of counts, null
// arrays and refusals. Its limit must match the size of one zero element, because those tests rely
// on both sides of it.
const std::vector<ArrayKind>& arrayKinds() {
  static const std::vector<ArrayKind> kinds = {
      {"int32", 4,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readInt32Array(p, r, recordingArrayAllocator<int32_t>);
       }},
      {"int64", 2,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readInt64Array(p, r, recordingArrayAllocator<int64_t>);
       }},
      {"float", 4,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readFloatArray(p, r, recordingArrayAllocator<float>);
       }},
      {"double", 2,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readDoubleArray(p, r, recordingArrayAllocator<double>);
       }},
      {"byte", 16,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readByteArray(p, r, recordingArrayAllocator<int8_t>);
       }},
      {"bool", 4,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readBoolArray(p, r, recordingCountAllocator, ignoreBool);
       }},
      // An empty string takes 8 bytes; every element is checked before the allocator runs.
      {"string", 2,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readStringArray(p, r, recordingCountAllocator, recordingElementAllocator);
       }},
      {"parcelable", 4,
       [](const AParcel* p, Recorder* r) {
         return AParcel_readParcelableArray(p, r, recordingCountAllocator, readInt32Element);
       }},
  };
  return kinds;
}

TEST(ParcelArray, CountsThatCannotFitAreRefusedBeforeTheAllocatorRuns) {
  for (const ArrayKind& kind : arrayKinds()) {
    // INT32_MAX / 4 + 1 is 536870912. Times 4 it is 2147483648, which does not fit an int32; times
    // 8 it is 4294967296, which wraps to 0 in 32 bits. A check that multiplies in 32 bits would
    // accept it. -2 and INT32_MIN lie below the -1 that stands for null.
    for (int32_t count :
         {kind.fitsIn16Zeros + 1, 1000, INT32_MAX, INT32_MAX / 4 + 1, -2, INT32_MIN}) {
      SCOPED_TRACE(std::string(kind.name) + " count " + std::to_string(count));
      // The same 16 zero bytes follow the count in each case, so the count alone decides the
      // outcome.
      ndk::ScopedAParcel parcel = parcelOf(Image().i32(count).zeros(16).get());
      Recorder recorder;
      EXPECT_EQ(kind.read(parcel.get(), &recorder), STATUS_BAD_VALUE);
      EXPECT_EQ(recorder.calls, 0);
      EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
  }
}

TEST(ParcelArray, CountThatFitsIsHandedToTheAllocatorOnce) {
  for (const ArrayKind& kind : arrayKinds()) {
    SCOPED_TRACE(kind.name);
    ndk::ScopedAParcel parcel = parcelOf(Image().i32(kind.fitsIn16Zeros).zeros(16).get());
    Recorder recorder;
    EXPECT_EQ(kind.read(parcel.get(), &recorder), STATUS_OK);
    EXPECT_EQ(recorder.calls, 1);
    // The exact limit must pass, which together with the test above shows that the check is
    // neither too strict nor too loose by one.
    EXPECT_EQ(recorder.lastLength, kind.fitsIn16Zeros);
    // The count word and the 16 bytes of elements, consumed to the end. For strings that is two
    // empty ones of 8 bytes each.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 20);
  }
}

TEST(ParcelArray, NullArrayGoesToTheAllocatorAsMinusOne) {
  for (const ArrayKind& kind : arrayKinds()) {
    for (bool accept : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (accept ? " accepted" : " refused"));
      ndk::ScopedAParcel parcel = parcelOf(Image().i32(-1).get());
      Recorder recorder;
      recorder.accept = accept;
      // The same rule as for strings: the allocator is called with -1 and decides whether null is
      // allowed, and a refusal has its own status.
      EXPECT_EQ(kind.read(parcel.get(), &recorder), accept ? STATUS_OK : STATUS_UNEXPECTED_NULL);
      EXPECT_EQ(recorder.calls, 1);
      EXPECT_EQ(recorder.lastLength, -1);
      EXPECT_EQ(AParcel_getDataPosition(parcel.get()), accept ? 4 : 0);
    }
  }
}

TEST(ParcelArray, RefusedAllocatorGivesNoMemoryWithoutMoving) {
  for (const ArrayKind& kind : arrayKinds()) {
    // Count 0 is included because an empty array is also announced to the allocator, which can
    // refuse it. STATUS_NO_MEMORY then keeps it apart from a refused null array.
    for (int32_t count : {0, 1}) {
      SCOPED_TRACE(std::string(kind.name) + " count " + std::to_string(count));
      ndk::ScopedAParcel parcel = parcelOf(Image().i32(count).zeros(16).get());
      Recorder recorder;
      recorder.accept = false;
      EXPECT_EQ(kind.read(parcel.get(), &recorder), STATUS_NO_MEMORY);
      EXPECT_EQ(recorder.calls, 1);
      EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
    }
  }
}

// The 5 elements would need 8 bytes with their padding, and a reader that forgot about padding
// must still see that 4 bytes cannot hold 5.
TEST(ParcelArray, ByteArrayNeedsItsPaddedLength) {
  // Five bytes occupy eight; four bytes after the count hold at most four elements.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(5).bytes({1, 2, 3, 4}).get());
  Recorder recorder;
  EXPECT_EQ(AParcel_readByteArray(parcel.get(), &recorder, recordingArrayAllocator<int8_t>),
            STATUS_BAD_VALUE);
  EXPECT_EQ(recorder.calls, 0);
}

TEST(ParcelStringArray, LayoutWithNullElementAndNullArray) {
  const std::vector<const char*> elements = {"ab", nullptr, ""};
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // The getter returns the text and reports its length through the pointer: -1 for a null element
  // and strlen for the others, without the terminator.
  ASSERT_EQ(AParcel_writeStringArray(p, &elements, 3,
                                     [](const void* data, size_t i, int32_t* length) {
                                       const char* s =
                                           (*static_cast<const std::vector<const char*>*>(data))[i];
                                       *length =
                                           s == nullptr ? -1 : static_cast<int32_t>(strlen(s));
                                       return s;
                                     }),
            STATUS_OK);
  ASSERT_EQ(AParcel_writeStringArray(p, nullptr, -1, nullptr), STATUS_OK);
  // 4 bytes of count, 8 for "ab", 4 for the null element, 8 for the empty string and 4 for the
  // null array that follows, 28 in all. A null element and a null array look the same on the wire;
  // their place in the layout tells them apart.
  EXPECT_EQ(dataOf(p), Image().i32(3).str("ab").i32(-1).str("").i32(-1).get());

  // The element allocator refuses the null element.
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  Recorder recorder;
  EXPECT_EQ(
      AParcel_readStringArray(p, &recorder, recordingCountAllocator, recordingElementAllocator),
      STATUS_UNEXPECTED_NULL);
  // "ab" asks for 3 bytes with its terminator, and then the null element asks for -1 and is
  // refused. The read stops there, so the empty string behind it does not reach the allocator.
  EXPECT_EQ(recorder.elementLengths, (std::vector<int32_t>{3, -1}));
  // Compared through c_str() because the stored string has size 3, terminator included.
  EXPECT_EQ(recorder.strings.at(0).c_str(), std::string("ab"));
  // The first element had already been delivered, yet the position goes back to the count.
  // Elements stored before a failure stay in the caller's storage.
  EXPECT_EQ(AParcel_getDataPosition(p), 0);
}

TEST(ParcelStringArray, IllFormedElementIsFoundBeforeAnythingIsAllocated) {
  // The bad element comes last, behind a good one. A reader that validated and stored in a single
  // pass would already have called the allocators by the time it got there.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(2).str("fine").str("\xc0\x80").get());
  Recorder recorder;
  EXPECT_EQ(AParcel_readStringArray(parcel.get(), &recorder, recordingCountAllocator,
                                    recordingElementAllocator),
            STATUS_BAD_VALUE);
  EXPECT_EQ(recorder.calls, 0);
  EXPECT_TRUE(recorder.elementLengths.empty());
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

TEST(ParcelStringArray, WriteStopsAtAnIllFormedElement) {
  const std::vector<std::string> strings = {"ok", "\xed\xa0\x80"};
  ndk::ScopedAParcel parcel = emptyParcel();
  EXPECT_EQ(ndk::AParcel_writeData(parcel.get(), strings), STATUS_BAD_VALUE);
}

TEST(ParcelableArray, WritesCountThenEachElementAndReadsEachIndex) {
  const std::vector<int32_t> values = {7, 8, 9};
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // The parcel writes the count and leaves the contents of each element to the callback, which has
  // to continue on the parcel it is given.
  ASSERT_EQ(
      AParcel_writeParcelableArray(p, &values, 3,
                                   [](AParcel* q, const void* data, size_t i) {
                                     return AParcel_writeInt32(
                                         q, (*static_cast<const std::vector<int32_t>*>(data))[i]);
                                   }),
      STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelableArray(p, nullptr, -1, nullptr), STATUS_OK);
  EXPECT_EQ(dataOf(p), Image().i32(3).i32(7).i32(8).i32(9).i32(-1).get());

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  std::vector<int32_t> read;
  ASSERT_EQ(AParcel_readParcelableArray(
                p, &read,
                [](void* data, int32_t count) {
                  // Runs once before the elements are read, so the element callback can index the
                  // vector. The array written above is not null, so count is 3 here.
                  static_cast<std::vector<int32_t>*>(data)->resize(static_cast<size_t>(count));
                  return true;
                },
                [](const AParcel* q, void* data, size_t i) {
                  return AParcel_readInt32(q, &(*static_cast<std::vector<int32_t>*>(data))[i]);
                }),
            STATUS_OK);
  EXPECT_EQ(read, values);
  // 4 bytes of count and three elements of 4. The null array behind them starts at 16 and has not
  // been read.
  EXPECT_EQ(AParcel_getDataPosition(p), 16);
}

TEST(ParcelableArray, FailingElementReaderEndsTheReadWithItsStatusWithoutMoving) {
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(2).i32(1).i32(2).get());
  Recorder recorder;
  EXPECT_EQ(AParcel_readParcelableArray(parcel.get(), &recorder, recordingCountAllocator,
                                        [](const AParcel* q, void*, size_t i) -> binder_status_t {
                                          int32_t v;
                                          // STATUS_BAD_TYPE is not a status that the array read
                                          // gives elsewhere in these tests, so finding it in the
                                          // result shows that the callback's own status was passed
                                          // on. Element 0 was read before that, and still the
                                          // position returns to 0.
                                          if (i == 1) return STATUS_BAD_TYPE;
                                          return AParcel_readInt32(q, &v);
                                        }),
            STATUS_BAD_TYPE);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

// --- Descriptors -------------------------------------------------------------------------------

class ParcelFd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    // Counted after the pipe has been opened, so both of its ends are part of the baseline. A test
    // that releases what it opened ends at this number again.
    baseline_ = test_support::openDescriptorCount();
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // The descriptor the parcel holds in its only table entry.
  static int heldFd(const AParcel* parcel) {
    // A failed EXPECT does not stop the function, so the line below still has to handle an empty
    // table instead of calling front() on it.
    EXPECT_EQ(parcel->objects.size(), 1u);
    return parcel->objects.empty() ? -1 : parcel->objects.front().fd;
  }
  static bool sameFile(int a, int b) {
    // Duplicates have different numbers, so they are compared by the device and inode of what they
    // refer to. A descriptor that cannot be examined, such as -1, compares as not the same.
    struct stat sa;
    struct stat sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }

  int pipe_[2] = {-1, -1};
  int baseline_ = 0;
};

TEST_F(ParcelFd, WriteKeepsAClosedOnExecDuplicateInAnObjectSlot) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 5), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), pipe_[0]), STATUS_OK);
  // The slot holds a tag and a zero, not the descriptor's number. The number is found just in the
  // objects table, so copying the bytes does not copy access to the file.
  EXPECT_EQ(dataOf(parcel.get()), Image().i32(5).slot(kTagFd).get());
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4 + static_cast<int32_t>(kObjectSlotSize));
  const int held = heldFd(parcel.get());
  // The parcel holds its own duplicate, so the writer keeps ownership of pipe_[0] and may close it
  // at any time.
  EXPECT_NE(held, pipe_[0]);
  EXPECT_TRUE(sameFile(held, pipe_[0]));
  // Without this flag a duplicate would stay open in a program started by another thread through
  // exec.
  EXPECT_EQ(fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The offset of the slot's tag, behind the int32. A read finds the entry by this number.
  EXPECT_EQ(parcel.get()->objects.front().offset, 4u);
  EXPECT_EQ(parcel.get()->objects.front().kind, ObjectKind::kFd);
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_ + 1);
}

TEST_F(ParcelFd, ReadHandsOutANewDuplicateEachTime) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), pipe_[1]), STATUS_OK);
  const int held = heldFd(parcel.get());
  int first = -1;
  int second = -1;
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &first), STATUS_OK);
  // Reading does not use up the object. Going back to the slot and reading again yields another
  // duplicate.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &second), STATUS_OK);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), static_cast<int32_t>(kObjectSlotSize));
  EXPECT_NE(first, second);
  EXPECT_NE(first, held);
  EXPECT_TRUE(sameFile(first, pipe_[1]));
  EXPECT_TRUE(sameFile(second, pipe_[1]));
  EXPECT_EQ(fcntl(first, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The caller owns what it read; the parcel keeps its own.
  close(first);
  close(second);
  // Closing what was read must not affect the parcel, which would not be true if a read handed out
  // the parcel's own descriptor.
  EXPECT_TRUE(test_support::isOpenDescriptor(held));
  parcel.reset();
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
}

TEST_F(ParcelFd, EachReleaseRouteClosesTheDescriptorExactlyOnce) {
  struct Route {
    const char* name;
    std::function<void(AParcel*, int pipeFd)> release;  // releases the slot at offset 4
    // The release functions receive a raw pointer, while the loop's ScopedAParcel owns the parcel.
    // Deletion is therefore left to the loop; deleting it inside the function would make the owner
    // delete it a second time.
    bool deletesParcel;
  };
  // The slot covers bytes 4 to 11. Overwriting part of it is enough to release the object: the
  // int32 at 4 hits the tag, the one at 8 the reserved word, and the int64 at 0 reaches into the
  // slot with its second half.
  const std::vector<Route> routes = {
      {"parcel deleted", [](AParcel*, int) {}, true},
      {"parcel reset", [](AParcel* p, int) { ASSERT_EQ(AParcel_reset(p), STATUS_OK); }, false},
      {"slot overwritten by an int32",
       [](AParcel* p, int) {
         ASSERT_EQ(AParcel_setDataPosition(p, 4), STATUS_OK);
         ASSERT_EQ(AParcel_writeInt32(p, 0), STATUS_OK);
       },
       false},
      {"reserved word of the slot overwritten",
       [](AParcel* p, int) {
         ASSERT_EQ(AParcel_setDataPosition(p, 8), STATUS_OK);
         ASSERT_EQ(AParcel_writeInt32(p, 0), STATUS_OK);
       },
       false},
      {"int64 across the slot's start",
       [](AParcel* p, int) {
         ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
         ASSERT_EQ(AParcel_writeInt64(p, 0), STATUS_OK);
       },
       false},
      {"slot overwritten by another descriptor",
       [](AParcel* p, int pipeFd) {
         ASSERT_EQ(AParcel_setDataPosition(p, 4), STATUS_OK);
         ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipeFd), STATUS_OK);
       },
       false},
      {"slot overwritten by the null descriptor",
       [](AParcel* p, int) {
         ASSERT_EQ(AParcel_setDataPosition(p, 4), STATUS_OK);
         ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, -1), STATUS_OK);
       },
       false},
      {"parcel unmarshalled over",
       [](AParcel* p, int) {
         const Bytes bytes = Image().i32(1).get();
         ASSERT_EQ(AParcel_unmarshal(p, bytes.data(), bytes.size()), STATUS_OK);
       },
       false},
      {"parcel adopted over",
       [](AParcel* p, int) {
         ASSERT_EQ(parcelAdopt(p, Bytes(Image().i32(1).get()), {}), STATUS_OK);
       },
       false},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    ndk::ScopedAParcel parcel = emptyParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), pipe_[0]), STATUS_OK);
    // The value behind the slot puts the slot in the middle of the data, so the overwriting routes
    // work inside the parcel rather than at its end.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
    const int held = heldFd(parcel.get());
    // Gets the other end of the pipe, for the route that replaces one descriptor with another. The
    // new duplicate goes away with the parcel further down.
    route.release(parcel.get(), pipe_[1]);
    if (route.deletesParcel) parcel.reset();
    EXPECT_FALSE(test_support::isOpenDescriptor(held));
    // A descriptor opened now most likely reuses the number: a second close would hit it.
    const int sentinel = fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0);
    // F_DUPFD_CLOEXEC with 0 picks the lowest free number. If the parcel still remembered the
    // number it has closed, deleting it below would close the sentinel.
    ASSERT_GE(sentinel, 0);
    // For the route that already deleted the parcel there is nothing left to do here; the others
    // delete it now, after the sentinel has been opened.
    parcel.reset();
    EXPECT_TRUE(test_support::isOpenDescriptor(sentinel));
    close(sentinel);
    EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
  }
}

TEST_F(ParcelFd, NullFormIsANullSlotWithoutTableEntry) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), -1), STATUS_OK);
  EXPECT_EQ(dataOf(parcel.get()), Image().slot(kTagNullFd).get());
  // With no object to own, the null form needs no entry in the table; its tag alone identifies it.
  EXPECT_TRUE(parcel.get()->objects.empty());
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Starts as 99, so the -1 that follows must have been stored by the read.
  int fd = 99;
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &fd), STATUS_OK);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8);
  // Without objects the parcel marshals.
  uint8_t buffer[8];
  EXPECT_EQ(AParcel_marshal(parcel.get(), buffer, 0, 8), STATUS_OK);
}

TEST_F(ParcelFd, ObjectReadsWhereNoSuchObjectWasWrittenAreBadValue) {
  struct Case {
    const char* name;
    std::function<void(AParcel*)> write;
    bool readBinder;  // else a descriptor is read
  };
  // An object read needs a table entry of the right kind at that offset; a matching tag in the
  // bytes is not enough. The null forms have no entry, so for them the tag must be the right one
  // of the two and the reserved word must be 0.
  const std::vector<Case> cases = {
      {"descriptor over plain zeros", [](AParcel* p) { ASSERT_EQ(AParcel_writeInt64(p, 0), 0); },
       false},
      {"descriptor over a forged descriptor tag",
       [](AParcel* p) {
         ASSERT_EQ(AParcel_writeUint32(p, kTagFd), STATUS_OK);
         ASSERT_EQ(AParcel_writeUint32(p, 0), STATUS_OK);
       },
       false},
      {"binder over a forged binder tag",
       [](AParcel* p) {
         ASSERT_EQ(AParcel_writeUint32(p, kTagBinder), STATUS_OK);
         ASSERT_EQ(AParcel_writeUint32(p, 0), STATUS_OK);
       },
       true},
      {"descriptor over a null tag with a non-zero reserved word",
       [](AParcel* p) {
         ASSERT_EQ(AParcel_writeUint32(p, kTagNullFd), STATUS_OK);
         ASSERT_EQ(AParcel_writeUint32(p, 1), STATUS_OK);
       },
       false},
      {"descriptor over a null binder slot",
       [](AParcel* p) { ASSERT_EQ(AParcel_writeStrongBinder(p, nullptr), STATUS_OK); }, false},
      {"binder over a null descriptor slot",
       [](AParcel* p) { ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, -1), STATUS_OK); }, true},
      {"binder over a descriptor slot",
       [this](AParcel* p) { ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipe_[0]), 0); }, true},
      {"descriptor over a slot whose tag was overwritten",
       [this](AParcel* p) {
         ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipe_[0]), STATUS_OK);
         ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
         // This writes back the tag that was already there, so the bytes are again those of a real
         // slot. The write has released the table entry, though, and the read must go by the
         // table.
         ASSERT_EQ(AParcel_writeUint32(p, kTagFd), STATUS_OK);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = emptyParcel();
    c.write(parcel.get());
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    if (c.readBinder) {
      // An address that is compared but not dereferenced. It must come back unchanged, which shows
      // that a failed read does not store null.
      AIBinder* binder = reinterpret_cast<AIBinder*>(0x1);
      EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &binder), STATUS_BAD_VALUE);
      EXPECT_EQ(binder, reinterpret_cast<AIBinder*>(0x1));
    } else {
      int fd = 77;
      EXPECT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &fd), STATUS_BAD_VALUE);
      EXPECT_EQ(fd, 77);
    }
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
}

TEST_F(ParcelFd, ObjectsAreRefusedAtOddPositionsAndForBadDescriptors) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 2), STATUS_OK);
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), pipe_[0]), STATUS_BAD_VALUE);
  // The null forms are slots as well and follow the same alignment rule, although they create no
  // table entry.
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), -1), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_BAD_VALUE);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Only -1 stands for the null descriptor. Other negative numbers are errors.
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), -2), STATUS_BAD_VALUE);
  // Duplicating and closing at once gives a number that is certainly not open, as long as nothing
  // else opens a descriptor in between.
  const int closed = fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0);
  close(closed);
  EXPECT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), closed), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
}

TEST_F(ParcelFd, SeveralObjectsStaySortedAndReadBackInPlace) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // The later slot is written first, so appending to the table would leave it out of order. The
  // slots cover bytes 0 to 7 and 16 to 23, with a zero-filled gap between them.
  ASSERT_EQ(AParcel_setDataPosition(p, 16), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipe_[1]), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(p, pipe_[0]), STATUS_OK);
  ASSERT_EQ(p->objects.size(), 2u);
  EXPECT_EQ(p->objects[0].offset, 0u);
  EXPECT_EQ(p->objects[1].offset, 16u);
  int fd = -1;
  ASSERT_EQ(AParcel_setDataPosition(p, 16), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(p, &fd), STATUS_OK);
  EXPECT_TRUE(sameFile(fd, pipe_[1]));
  close(fd);
  ASSERT_EQ(AParcel_setDataPosition(p, 8), STATUS_OK);
  // The failed read leaves fd alone. It still holds the number closed above and must not be closed
  // again.
  EXPECT_EQ(AParcel_readParcelFileDescriptor(p, &fd), STATUS_BAD_VALUE);  // zero-filled gap
}

// --- Binders -----------------------------------------------------------------------------------

struct TinyObject {
  // Points to a counter owned by the test. The counter and the object must outlive the last
  // reference to the binder, because the destroy callback writes through this pointer.
  int* destroyed;
};

AIBinder_Class* tinyClass() {
  // The argument of AIBinder_new becomes the user data unchanged, so the object can live on the
  // test's stack. The destroy callback counts and frees nothing. The class is static, so it is
  // defined once and shared by the tests that use it.
  static AIBinder_Class* clazz = AIBinder_Class_define(
      "parcel.test.Tiny", [](void* args) -> void* { return args; },
      [](void* userData) { ++*static_cast<TinyObject*>(userData)->destroyed; },
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_UNKNOWN_TRANSACTION;
      });
  return clazz;
}

TEST(ParcelBinder, ParcelHoldsAReferenceAndEachReadHandsOutAnother) {
  int destroyed = 0;
  TinyObject object{&destroyed};
  AIBinder* binder = AIBinder_new(tinyClass(), &object);
  ASSERT_NE(binder, nullptr);
  ASSERT_EQ(AIBinder_debugGetRefCount(binder), 1);
  {
    ndk::ScopedAParcel parcel = emptyParcel();
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    EXPECT_EQ(dataOf(parcel.get()), Image().slot(kTagBinder).get());
    // One reference belongs to the test and one to the parcel. The read below adds a third, which
    // the reader owns and has to give back.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    AIBinder* read = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    AIBinder_decStrong(read);
    // A descriptor read of a binder slot is refused.
    int fd = 5;
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    EXPECT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &fd), STATUS_BAD_VALUE);
    // Overwriting the slot drops the parcel's reference.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // Replacing the binder with itself takes a new reference and drops the old one, so the count
    // stays at 2.
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // The int32 covers just the tag, the first half of the slot, and that is enough to release the
    // binder.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder), STATUS_OK);
    // The request is for no bytes at all, so the refusal comes from the object in the parcel and
    // not from the range or the null buffer.
    EXPECT_EQ(AParcel_marshal(parcel.get(), nullptr, 0, 0), STATUS_INVALID_OPERATION);
  }
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);  // the parcel's delete dropped its own
  EXPECT_EQ(destroyed, 0);
  // The test's own reference is the last one, so the destroy callback runs now, and not earlier
  // when the parcel was deleted.
  AIBinder_decStrong(binder);
  EXPECT_EQ(destroyed, 1);
}

// Small parcels a thread deletes are kept for its next AParcel_create: what comes back must be
// as empty as a new parcel (no bytes, position 0, no objects), and the deleted one's binder
// reference and descriptor are given up at its delete, not when it is reused.
TEST(ParcelReuse, ADeletedParcelComesBackEmpty) {
  int destroyed = 0;
  TinyObject object{&destroyed};
  AIBinder* binder = AIBinder_new(tinyClass(), &object);
  ASSERT_NE(binder, nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Several rounds, because a kept parcel can come back from the second round on. Each round fills
  // it with a value, a binder and a descriptor, so leftovers would be seen at the start of the
  // next one.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    AParcel* parcel = AParcel_create();
    ASSERT_NE(parcel, nullptr);
    EXPECT_EQ(AParcel_getDataSize(parcel), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel), 0);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel, &value), STATUS_NOT_ENOUGH_DATA);
    ASSERT_EQ(AParcel_writeInt32(parcel, 7), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel, pipeFds[0]), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AParcel_delete(parcel);
    // The count is checked right after the delete and before another create, so a reference that
    // was held until reuse would be found here.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
  }
  // The parcel held a duplicate of the read end; with every duplicate closed at its delete, the
  // write end sees no reader once ours is closed too.
  ASSERT_EQ(close(pipeFds[0]), 0);
  // Writing to a pipe without readers raises SIGPIPE, which by default ends the process. With the
  // signal ignored the write fails with EPIPE, which is what the test looks for.
  signal(SIGPIPE, SIG_IGN);
  // The write would succeed if a duplicate of the read end were still open, even one held by a
  // parcel that is waiting to be reused.
  EXPECT_EQ(write(pipeFds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(pipeFds[1]);
  AIBinder_decStrong(binder);
  EXPECT_EQ(destroyed, 1);
}

// The last reference a parcel drops at its delete may run a class's onDestroy, which deletes
// parcels of its own while the outer delete is under way: every parcel must still come back
// whole, however many are kept.
TEST(ParcelReuse, AnOnDestroyThatDeletesParcelsDuringADelete) {
  // The binder carries no user data; its destroy callback creates and deletes parcels of its own.
  // It runs inside AParcel_delete(outer), so the thread's store of kept parcels changes while that
  // delete is still working.
  static AIBinder_Class* clazz = AIBinder_Class_define(
      "parcel.test.DeletesParcels", [](void* args) -> void* { return args; },
      [](void*) {
        // All made first, then all deleted: the thread's cache fills up meanwhile.
        AParcel* inner[6] = {};
        for (AParcel*& parcel : inner) {
          parcel = AParcel_create();
          if (parcel != nullptr) (void)AParcel_writeInt32(parcel, 1);
        }
        for (AParcel* parcel : inner) AParcel_delete(parcel);
      },
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_UNKNOWN_TRANSACTION;
      });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    AIBinder* binder = AIBinder_new(clazz, nullptr);
    ASSERT_NE(binder, nullptr);
    AParcel* outer = AParcel_create();
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(AParcel_writeStrongBinder(outer, binder), STATUS_OK);
    AIBinder_decStrong(binder);  // the parcel holds the last reference
    // Drops the last reference to the binder, so the destroy callback runs before this call
    // returns.
    AParcel_delete(outer);
  }
  // All twelve are held at the same time. If a parcel had been stored twice during the nested
  // deletes, it would come out twice here.
  std::vector<AParcel*> parcels;
  for (int i = 0; i < 12; ++i) {
    AParcel* parcel = AParcel_create();
    ASSERT_NE(parcel, nullptr);
    EXPECT_EQ(AParcel_getDataSize(parcel), 0);
    ASSERT_EQ(AParcel_writeInt32(parcel, 100 + i), STATUS_OK);
    for (AParcel* other : parcels) ASSERT_NE(other, parcel) << "one parcel handed out twice";
    parcels.push_back(parcel);
  }
  // Each parcel must still hold its own number. Two parcels that shared a buffer would have
  // overwritten each other's value even if their addresses differ.
  for (size_t i = 0; i < parcels.size(); ++i) {
    ASSERT_EQ(AParcel_setDataPosition(parcels[i], 0), STATUS_OK);
    int32_t value = 0;
    ASSERT_EQ(AParcel_readInt32(parcels[i], &value), STATUS_OK);
    EXPECT_EQ(value, static_cast<int32_t>(100 + i));
    AParcel_delete(parcels[i]);
  }
}

TEST(ParcelBinder, NullBinderRoundTripsAsNull) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
  EXPECT_EQ(dataOf(parcel.get()), Image().slot(kTagNullBinder).get());
  EXPECT_TRUE(parcel.get()->objects.empty());
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Not null to begin with, so the null below must come from the read.
  AIBinder* read = reinterpret_cast<AIBinder*>(0x1);
  ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_OK);
  EXPECT_EQ(read, nullptr);
}

TEST(ParcelBinder, NdkRequiredAndNullableHelpers) {
  int destroyed = 0;
  TinyObject object{&destroyed};
  // Takes over the reference that AIBinder_new returns. The object and its counter are declared
  // earlier, so they are destroyed after this pointer.
  ndk::SpAIBinder binder(AIBinder_new(tinyClass(), &object));
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // Writing a binder through the general helper means that it is required. A null one is refused
  // before a slot is written, which the size check below confirms.
  EXPECT_EQ(ndk::AParcel_writeData(p, ndk::SpAIBinder()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(ndk::AParcel_writeRequiredStrongBinder(p, ndk::SpAIBinder()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_getDataSize(p), 0);
  // The null slot takes bytes 0 to 7 and the real binder bytes 8 to 15, so the reads below meet
  // the null first.
  ASSERT_EQ(ndk::AParcel_writeNullableStrongBinder(p, ndk::SpAIBinder()), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, binder), STATUS_OK);

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  ndk::SpAIBinder kept = binder;
  // The low-level read would accept the null slot; it is the helper that refuses it, and it keeps
  // what the caller already had.
  EXPECT_EQ(ndk::AParcel_readData(p, &kept), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(kept.get(), binder.get());  // untouched
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readNullableStrongBinder(p, &kept), STATUS_OK);
  EXPECT_EQ(kept.get(), nullptr);
  ndk::SpAIBinder read;
  ASSERT_EQ(ndk::AParcel_readRequiredStrongBinder(p, &read), STATUS_OK);
  EXPECT_EQ(read.get(), binder.get());
  // kept held a fourth reference until the nullable read set it to null.
  EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 3);  // binder, parcel, read
}

// --- Marshalling -------------------------------------------------------------------------------

TEST(ParcelMarshal, PlainDataRoundTrips) {
  ndk::ScopedAParcel source = emptyParcel();
  ASSERT_EQ(AParcel_writeInt32(source.get(), 42), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(source.get(), "hello", 5), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt64(source.get(), -9), STATUS_OK);
  // 4 bytes for the int32, 12 for "hello" (length word, five characters, terminator and two bytes
  // of padding) and 8 for the int64 make 24.
  const size_t size = static_cast<size_t>(AParcel_getDataSize(source.get()));
  Bytes buffer(size);
  ASSERT_EQ(AParcel_marshal(source.get(), buffer.data(), 0, size), STATUS_OK);
  EXPECT_EQ(buffer, dataOf(source.get()));

  ndk::ScopedAParcel copy = emptyParcel();
  // Gives the target a value and a position of 4, both of which unmarshalling must replace.
  ASSERT_EQ(AParcel_writeInt32(copy.get(), 1), STATUS_OK);
  ASSERT_EQ(AParcel_unmarshal(copy.get(), buffer.data(), buffer.size()), STATUS_OK);
  EXPECT_EQ(AParcel_getDataPosition(copy.get()), 0);
  int32_t i = 0;
  std::string s;
  int64_t l = 0;
  ASSERT_EQ(AParcel_readInt32(copy.get(), &i), STATUS_OK);
  ASSERT_EQ(AParcel_readString(copy.get(), &s, ndk::AParcel_stdStringAllocator), STATUS_OK);
  ASSERT_EQ(AParcel_readInt64(copy.get(), &l), STATUS_OK);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(l, -9);

  // A part of the data, and ranges outside it.
  uint8_t word[4];
  // Offset 4 is the length word of "hello", which explains the 5 in the next line.
  ASSERT_EQ(AParcel_marshal(source.get(), word, 4, 4), STATUS_OK);
  EXPECT_EQ(Bytes(word, word + 4), Image().i32(5).get());
  // With a size of 24 this asks for bytes 22 to 25. The next call starts at 25, which is outside
  // the data even for a length of 0.
  EXPECT_EQ(AParcel_marshal(source.get(), word, size - 2, 4), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_marshal(source.get(), word, size + 1, 0), STATUS_BAD_VALUE);
  // 4 + SIZE_MAX wraps around to 3, which looks like a valid end. The range has to be compared
  // without forming that sum.
  EXPECT_EQ(AParcel_marshal(source.get(), word, 4, SIZE_MAX), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_marshal(source.get(), nullptr, 0, 4), STATUS_BAD_VALUE);
}

TEST(ParcelMarshal, ParcelWithADescriptorRefusesToMarshal) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ndk::ScopedFileDescriptor devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(AParcel_writeParcelFileDescriptor(parcel.get(), devNull.get()), STATUS_OK);
  uint8_t buffer[8];
  // The bytes could be copied, but the tag would mean nothing without the table entry, so a parcel
  // that holds objects is refused as a whole.
  EXPECT_EQ(AParcel_marshal(parcel.get(), buffer, 0, 8), STATUS_INVALID_OPERATION);
}

TEST(ParcelMarshal, UnmarshalRefusesBadLengthsAndKeepsTheParcel) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 3), STATUS_OK);
  // One word over the limit and still a multiple of 4, so its size is the only reason for the
  // refusal.
  const Bytes big(kMaxParcelSize + 4);
  const uint8_t odd[6] = {};
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), odd, sizeof(odd)), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), big.data(), big.size()), STATUS_BAD_VALUE);
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), nullptr, 4), STATUS_BAD_VALUE);
  // The arguments are checked before the old contents are given up, so the value and the position
  // are still as they were.
  EXPECT_EQ(dataOf(parcel.get()), Image().i32(3).get());
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
  // A null pointer is fine for a length of 0, and the call then replaces the contents with
  // nothing.
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), nullptr, 0), STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

// --- parcelAdopt -------------------------------------------------------------------------------

class ParcelAdopt : public ParcelFd {
 protected:
  // The caller owns the new descriptor until it passes it to parcelAdopt, which takes it over
  // whether it succeeds or fails.
  int dupPipe() { return fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0); }
  // Builds the table entry the way a valid one looks: offset, kind and descriptor, with the
  // remaining fields at their defaults. Tests that want a bad entry change a field afterwards.
  static ParcelObject fdAt(uint32_t offset, int fd) {
    ParcelObject object;
    object.offset = offset;
    object.kind = ObjectKind::kFd;
    object.fd = fd;
    return object;
  }
};

TEST_F(ParcelAdopt, TakesOverValidDataAndObjects) {
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 9), STATUS_OK);
  const int given = dupPipe();
  // The value is at 0, the descriptor slot at 4 and the null slot at 12. The table has just one
  // entry, because a null slot must not have one.
  ASSERT_EQ(parcelAdopt(parcel.get(), Bytes(Image().i32(7).slot(kTagFd).slot(kTagNullFd).get()),
                        {fdAt(4, given)}),
            STATUS_OK);
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  int32_t value = 0;
  int fd = -1;
  int nullFd = 0;
  ASSERT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &fd), STATUS_OK);
  ASSERT_EQ(AParcel_readParcelFileDescriptor(parcel.get(), &nullFd), STATUS_OK);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(sameFile(fd, pipe_[0]));
  EXPECT_EQ(nullFd, -1);
  close(fd);
  parcel.reset();
  // The descriptor passed in has now been closed with the parcel, so the parcel owned that very
  // number and not a duplicate of it.
  EXPECT_FALSE(test_support::isOpenDescriptor(given));
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
}

TEST_F(ParcelAdopt, RefusesMalformedContentAndClosesEveryDescriptorGiven) {
  const Bytes twoSlots = Image().slot(kTagFd).slot(kTagFd).get();  // slots at 0 and 8
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::pair<uint32_t, ObjectKind>> objects;  // each gets a fresh descriptor
  };
  // Many cases begin with a good entry at 0 and put the fault in a later one, so descriptors
  // already checked must be released too. 12 + 8 is 20, past the 16 bytes of data. 0xfffffff8 + 8
  // wraps to 0 in 32 bits, so an end computed that way would seem to be inside.
  const std::vector<Case> cases = {
      {"data not a multiple of 4", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{0, ObjectKind::kFd}}},
      {"data over the size limit", Bytes(kMaxParcelSize + 4), {{0, ObjectKind::kFd}}},
      {"unaligned offset", Image().zeros(2).slot(kTagFd).zeros(2).get(), {{2, ObjectKind::kFd}}},
      {"slot past the end", twoSlots, {{0, ObjectKind::kFd}, {12, ObjectKind::kFd}}},
      {"offset far out of range", twoSlots, {{0, ObjectKind::kFd}, {0xfffffff8, ObjectKind::kFd}}},
      {"overlapping slots",
       Image().slot(kTagFd).slot(kTagFd).get(),
       {{0, ObjectKind::kFd}, {4, ObjectKind::kFd}}},
      {"same offset twice", twoSlots, {{0, ObjectKind::kFd}, {0, ObjectKind::kFd}}},
      {"not in increasing order", twoSlots, {{8, ObjectKind::kFd}, {0, ObjectKind::kFd}}},
      {"tag of the other kind",
       Image().slot(kTagFd).slot(kTagBinder).get(),
       {{0, ObjectKind::kFd}, {8, ObjectKind::kFd}}},
      {"null tag for a table entry",
       Image().slot(kTagFd).slot(kTagNullFd).get(),
       {{0, ObjectKind::kFd}, {8, ObjectKind::kFd}}},
      {"plain data under an entry",
       Image().slot(kTagFd).i32(1).i32(0).get(),
       {{0, ObjectKind::kFd}, {8, ObjectKind::kFd}}},
      {"reserved word not zero",
       Image().slot(kTagFd).u32(kTagFd).u32(1).get(),
       {{0, ObjectKind::kFd}, {8, ObjectKind::kFd}}},
      {"unknown kind", twoSlots, {{0, ObjectKind::kFd}, {8, static_cast<ObjectKind>(7)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = emptyParcel();
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 9), STATUS_OK);
    std::vector<ParcelObject> objects;
    std::vector<int> given;
    for (const auto& [offset, kind] : c.objects) {
      objects.push_back(fdAt(offset, dupPipe()));
      // Set after the descriptor has been stored, so the entry with an unknown kind also holds an
      // open one. Cleaning up must close it without relying on the kind.
      objects.back().kind = kind;
      // The numbers are noted separately, because objects is moved into the call and cannot be
      // read afterwards.
      given.push_back(objects.back().fd);
    }
    // The case is const, so a copy is made that can be moved into the call.
    Bytes data = c.data;
    EXPECT_EQ(parcelAdopt(parcel.get(), std::move(data), std::move(objects)), STATUS_BAD_VALUE);
    for (int fd : given) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
    EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
    // The parcel keeps what it had.
    EXPECT_EQ(dataOf(parcel.get()), Image().i32(9).get());
    EXPECT_TRUE(parcel.get()->objects.empty());
  }
}

TEST_F(ParcelAdopt, RefusesEntriesThatHoldNothingOrBothKinds) {
  int destroyed = 0;
  TinyObject object{&destroyed};
  AIBinder* binder = AIBinder_new(tinyClass(), &object);
  // These bytes match both table entries, so the contents of the entries are the only fault.
  const Bytes data = Image().slot(kTagFd).slot(kTagBinder).get();
  struct Case {
    const char* name;
    // -1 goes into the entry as it is. -2 does not reach parcelAdopt; it is replaced by a
    // duplicate made during the test.
    int fd;  // the descriptor entry's fd (-2: a fresh duplicate)
    bool binderEntryHoldsFd;
  };
  for (const Case& c : {Case{"descriptor entry without descriptor", -1, false},
                        Case{"binder entry that also holds a descriptor", -2, true}}) {
    SCOPED_TRACE(c.name);
    // parcelAdopt receives this extra reference and must drop it on failure as well. That is why
    // the count is expected to be 1 again after each case, which leaves the test's own reference.
    AIBinder_incStrong(binder);  // handed over to parcelAdopt
    std::vector<ParcelObject> objects(2);
    objects[0] = fdAt(0, c.fd == -2 ? dupPipe() : c.fd);
    objects[1].offset = 8;
    objects[1].kind = ObjectKind::kBinder;
    objects[1].binder = binder;
    // An entry may hold one object that fits its kind. Here both have to be released, the binder
    // and the descriptor that should not be there.
    if (c.binderEntryHoldsFd) objects[1].fd = dupPipe();
    ndk::ScopedAParcel parcel = emptyParcel();
    Bytes copy = data;
    EXPECT_EQ(parcelAdopt(parcel.get(), std::move(copy), std::move(objects)), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
  }
  AIBinder_decStrong(binder);
  EXPECT_EQ(destroyed, 1);
}

// --- ndk helpers -------------------------------------------------------------------------------

TEST(NdkStringAllocator, RefusesLengthsBelowOneAndSizesForTheTerminator) {
  std::string text = "keep";
  char* buffer = nullptr;
  // -1 is what the parcel passes for a null string. By refusing it, this allocator turns a null
  // into an error for callers that read into a plain std::string, and the old text stays.
  EXPECT_FALSE(ndk::AParcel_stdStringAllocator(&text, -1, &buffer));
  EXPECT_FALSE(ndk::AParcel_stdStringAllocator(&text, 0, &buffer));
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(buffer, nullptr);
  // The 4 includes the terminator. The string gets 3 characters, and the terminator goes into the
  // place that std::string keeps for its own zero.
  ASSERT_TRUE(ndk::AParcel_stdStringAllocator(&text, 4, &buffer));
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(buffer, text.data());
  // The smallest valid length: a terminator alone, which makes the string empty.
  ASSERT_TRUE(ndk::AParcel_stdStringAllocator(&text, 1, &buffer));
  EXPECT_TRUE(text.empty());
}

// Counts its destructions, to see which elements a resize destroys.
struct Counted {
  // Also counts the moved-from elements that a vector destroys when it changes its buffer, so a
  // reallocation would show as extra destructions.
  static int destroyed;
  int value = 0;
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  // Declaring the moves removes the copies, so the vector helper must get by with a type that can
  // only be moved.
  Counted(Counted&& other) noexcept : value(other.value) {}
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;

TEST(NdkVectorAllocators, NegativeCountRefusesOtherwiseResizeInPlace) {
  std::vector<Counted> vector;
  // Room for 8 elements, so neither filling the vector nor growing it to 4 later changes the
  // buffer. The addresses compared below therefore stay valid.
  vector.reserve(8);
  vector.emplace_back(1);
  vector.emplace_back(2);
  vector.emplace_back(3);
  // Set to zero after the setup, so that what follows is counted alone.
  Counted::destroyed = 0;
  EXPECT_FALSE(ndk::AParcel_stdVectorExternalAllocator<Counted>(&vector, -1));
  EXPECT_EQ(vector.size(), 3u);
  const Counted* first = &vector[0];
  // Going from 3 to 2 elements. Clearing and rebuilding the vector would destroy three and lose
  // the values 1 and 2.
  ASSERT_TRUE(ndk::AParcel_stdVectorExternalAllocator<Counted>(&vector, 2));
  EXPECT_EQ(Counted::destroyed, 1);  // only the surplus element
  EXPECT_EQ(&vector[0], first);      // the others stayed in place
  EXPECT_EQ(vector[0].value, 1);
  EXPECT_EQ(vector[1].value, 2);
  ASSERT_TRUE(ndk::AParcel_stdVectorExternalAllocator<Counted>(&vector, 4));
  EXPECT_EQ(vector[1].value, 2);
  // Elements added by growing are default-constructed, so their value is 0 and not something left
  // from the element that was removed at that place.
  EXPECT_EQ(vector[3].value, 0);

  std::vector<int> ints = {5, 6};
  int* out = nullptr;
  EXPECT_FALSE(ndk::AParcel_stdVectorAllocator<int>(&ints, -1, &out));
  EXPECT_EQ(ints, (std::vector<int>{5, 6}));
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int>(&ints, 4, &out));
  // Elements that were there keep their values and just the new ones are zero. The parcel
  // overwrites them all afterwards.
  EXPECT_EQ(ints, (std::vector<int>{5, 6, 0, 0}));
  EXPECT_EQ(out, ints.data());

  // An empty vector: zeros of the exact count, in the buffer it already has when that is big
  // enough.
  std::vector<int> fresh;
  ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int>(&fresh, 3, &out));
  EXPECT_EQ(fresh, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(out, fresh.data());
  // Gives the vector a buffer for at least 4 elements; clear() removes the elements but keeps the
  // buffer. Two elements fit, so the pointer handed out must be the same one.
  fresh = {7, 8, 9, 10};
  fresh.clear();
  const int* kept = fresh.data();
  ASSERT_TRUE(ndk::AParcel_stdVectorAllocator<int>(&fresh, 2, &out));
  EXPECT_EQ(fresh, (std::vector<int>{0, 0}));
  EXPECT_EQ(out, kept);
}

TEST(NdkStringElementFunctions, BoundsTestedElementAccess) {
  std::vector<std::string> strings = {"abc", "keep"};
  char* buffer = nullptr;
  // As in the string allocator, the length of 3 includes the terminator, so the element gets 2
  // characters.
  ASSERT_TRUE(ndk::AParcel_stdVectorStringElementAllocator(&strings, 0, 3, &buffer));
  EXPECT_EQ(strings[0].size(), 2u);
  EXPECT_EQ(buffer, strings[0].data());
  // -1 marks a null element. It is refused and the existing string keeps its text.
  EXPECT_FALSE(ndk::AParcel_stdVectorStringElementAllocator(&strings, 1, -1, &buffer));
  EXPECT_EQ(strings[1], "keep");
  // The vector has elements 0 and 1. Index 2 throws instead of touching memory behind the vector.
  EXPECT_THROW(ndk::AParcel_stdVectorStringElementAllocator(&strings, 2, 3, &buffer),
               std::out_of_range);

  int32_t length = 0;
  // Both sides are char pointers, so this compares addresses: the getter returns the string's own
  // characters, not a copy. The length it reports leaves out the terminator, unlike the lengths
  // given to the allocators.
  EXPECT_EQ(ndk::AParcel_stdVectorStringElementGetter(&strings, 1, &length), strings[1].c_str());
  EXPECT_EQ(length, 4);
  EXPECT_THROW(ndk::AParcel_stdVectorStringElementGetter(&strings, 2, &length), std::out_of_range);
}

// A record as interface code writes one: size prefix, then an int32 field.
struct SmallRecord {
  int32_t value = 0;
  // A status other than STATUS_OK makes writeToParcel fail with it before it has written anything.
  binder_status_t failWith = STATUS_OK;
  // Mutable because writeToParcel is const and still has to count its calls.
  mutable int writes = 0;
  int reads = 0;
  binder_status_t writeToParcel(AParcel* parcel) const {
    ++writes;
    if (failWith != STATUS_OK) return failWith;
    // The size counts itself: 4 bytes for this word and 4 for the value.
    binder_status_t status = AParcel_writeInt32(parcel, 8);
    return status != STATUS_OK ? status : AParcel_writeInt32(parcel, value);
  }
  binder_status_t readFromParcel(const AParcel* parcel) {
    ++reads;
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    // The size is read to get past it and is not compared with anything. The value is left alone
    // if the first read fails.
    return status != STATUS_OK ? status : AParcel_readInt32(parcel, &value);
  }
};

TEST(NdkParcelableElements, MarkerThenTheRecord) {
  std::vector<SmallRecord> records(2);
  records[0].value = 11;
  records[1].failWith = STATUS_BAD_TYPE;
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  ASSERT_EQ(ndk::AParcel_writeStdVectorParcelableElement<SmallRecord>(p, &records, 0), STATUS_OK);
  // The helper adds the first word, 1 for a record that is present. The 8 and the 11 come from the
  // record's own writeToParcel.
  EXPECT_EQ(dataOf(p), Image().i32(1).i32(8).i32(11).get());
  // The record's own status comes back unchanged.
  EXPECT_EQ(ndk::AParcel_writeStdVectorParcelableElement<SmallRecord>(p, &records, 1),
            STATUS_BAD_TYPE);
  EXPECT_THROW(ndk::AParcel_writeStdVectorParcelableElement<SmallRecord>(p, &records, 2),
               std::out_of_range);
  // A marker that cannot be written: writeToParcel is not called.
  ASSERT_EQ(AParcel_setDataPosition(p, static_cast<int32_t>(kMaxParcelSize)), STATUS_OK);
  // Reset because the first write above already counted one. The position is now at the size
  // limit, so the marker is the first thing that cannot be written.
  records[0].writes = 0;
  EXPECT_EQ(ndk::AParcel_writeStdVectorParcelableElement<SmallRecord>(p, &records, 0),
            STATUS_NO_MEMORY);
  EXPECT_EQ(records[0].writes, 0);
}

TEST(NdkParcelableElements, ReadRefusesMarkerZeroAndCountsAnyOtherAsPresent) {
  struct Case {
    const char* name;
    Bytes bytes;
    binder_status_t expected;
    int reads;
  };
  // Just 0 means a missing record; 2 and -1 count as present. The last column says how often
  // readFromParcel may run, which is not at all for a missing record or a missing marker.
  const std::vector<Case> cases = {
      {"marker 1", Image().i32(1).i32(8).i32(5).get(), STATUS_OK, 1},
      {"marker 2", Image().i32(2).i32(8).i32(5).get(), STATUS_OK, 1},
      {"marker -1", Image().i32(-1).i32(8).i32(5).get(), STATUS_OK, 1},
      {"marker 0", Image().i32(0).i32(8).i32(5).get(), STATUS_UNEXPECTED_NULL, 0},
      {"no marker", Bytes(), STATUS_NOT_ENOUGH_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = parcelOf(c.bytes);
    std::vector<SmallRecord> records(1);
    EXPECT_EQ(ndk::AParcel_readStdVectorParcelableElement<SmallRecord>(parcel.get(), &records, 0),
              c.expected);
    EXPECT_EQ(records[0].reads, c.reads);
    if (c.expected == STATUS_OK) {
      EXPECT_EQ(records[0].value, 5);
    }
    SmallRecord single;
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // A single record is read by the same marker rules as a vector element, so the same table of
    // expectations applies to both.
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &single), c.expected);
    EXPECT_EQ(single.reads, c.reads);
  }
  std::vector<SmallRecord> none;
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(1).get());
  // The marker is valid, but the vector has no element 0 to read into.
  EXPECT_THROW(ndk::AParcel_readStdVectorParcelableElement<SmallRecord>(parcel.get(), &none, 0),
               std::out_of_range);
}

TEST(NdkRecordArrays, ElementWithMarkerZeroFailsAfterTheResize) {
  std::vector<SmallRecord> written(3);
  written[0].value = 1;
  written[1].value = 2;
  written[2].value = 3;
  ndk::ScopedAParcel parcel = emptyParcel();
  ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), written), STATUS_OK);
  // The count, then 12 bytes for each record: marker 1, size 8 and the value. The records start at
  // 4, 16 and 28.
  EXPECT_EQ(dataOf(parcel.get()),
            Image().i32(3).i32(1).i32(8).i32(1).i32(1).i32(8).i32(2).i32(1).i32(8).i32(3).get());
  // The whole array round trips, shrinking the vector it is read into.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  // Longer than the three records in the parcel, so the read must shrink it.
  std::vector<SmallRecord> read(5);
  ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_OK);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].value, 3);

  // The second element's marker becomes 0.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 16), STATUS_OK);
  // Offset 16 is the marker of the second record: 4 bytes of count and the 12 bytes of the first.
  ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  std::vector<SmallRecord> partial(1);
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &partial), STATUS_UNEXPECTED_NULL);
  // The vector is resized to the full count before the elements are read. After the failure it has
  // 3 elements: the first was read, the second was refused at its marker, and the third was not
  // reached.
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(partial[0].value, 1);
  EXPECT_EQ(partial[1].reads, 0);
  EXPECT_EQ(partial[2].reads, 0);
}

TEST(NdkWriteData, ValuesStringsAndRecordsUseNoNullForm) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  SmallRecord record;
  record.value = 4;
  // The braces give each argument its exact type, which selects the overload of AParcel_writeData
  // and with it the width on the wire.
  ASSERT_EQ(ndk::AParcel_writeData(p, int32_t{-1}), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, uint32_t{2}), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, int64_t{-3}), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, uint64_t{4}), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, 0.5f), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, 0.25), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, true), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_writeData(p, std::string()), STATUS_OK);
  // A record is written with a marker in front, as array elements are, so it takes three words
  // here: marker, size and value.
  ASSERT_EQ(ndk::AParcel_writeData(p, record), STATUS_OK);

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  // Not empty to begin with, so the empty string must really have been read into it.
  std::string s = "x";
  SmallRecord back;
  ASSERT_EQ(ndk::AParcel_readData(p, &i32), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &u32), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &i64), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &u64), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &f), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &d), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &b), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &s), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readData(p, &back), STATUS_OK);
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(u32, 2u);
  EXPECT_EQ(i64, -3);
  EXPECT_EQ(u64, 4u);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "");
  EXPECT_EQ(back.value, 4);
}

TEST(NdkReadData, NullFormsAreRefused) {
  // One word of -1 serves all the reads below. Each refusal must put the position back to 0, or
  // the next read would report STATUS_NOT_ENOUGH_DATA instead of the null.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(-1).get());
  std::string s = "keep";
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &s), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(s, "keep");
  std::vector<int32_t> ints = {1};
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &ints), STATUS_UNEXPECTED_NULL);
  // The old contents survive, because the null is refused before the vector is resized.
  EXPECT_EQ(ints, (std::vector<int32_t>{1}));
  std::vector<std::string> strings = {"a"};
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &strings), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(strings.size(), 1u);
  std::vector<SmallRecord> records(2);
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &records), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(records.size(), 2u);
  std::vector<ndk::ScopedFileDescriptor> fds;
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &fds), STATUS_UNEXPECTED_NULL);
}

TEST_F(ParcelFd, NdkDescriptorHelpers) {
  ndk::ScopedAParcel parcel = emptyParcel();
  AParcel* p = parcel.get();
  // A ScopedFileDescriptor without a descriptor holds -1. The general helper treats it as a
  // missing required value; the nullable helper below writes a null slot.
  EXPECT_EQ(ndk::AParcel_writeData(p, ndk::ScopedFileDescriptor()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_getDataSize(p), 0);
  ASSERT_EQ(ndk::AParcel_writeNullableParcelFileDescriptor(p, ndk::ScopedFileDescriptor()),
            STATUS_OK);
  {
    // Closed at the end of this block. The parcel has its own duplicate, so the slot can still be
    // read further down.
    ndk::ScopedFileDescriptor owned(fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(ndk::AParcel_writeData(p, owned), STATUS_OK);
  }
  std::vector<ndk::ScopedFileDescriptor> list;
  list.emplace_back(fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0));
  list.emplace_back(fcntl(pipe_[1], F_DUPFD_CLOEXEC, 0));
  ASSERT_EQ(ndk::AParcel_writeData(p, list), STATUS_OK);
  // An empty element makes the whole write fail. The reads below go through the earlier values and
  // stop before whatever this call wrote.
  list.emplace_back();
  EXPECT_EQ(ndk::AParcel_writeData(p, list), STATUS_UNEXPECTED_NULL);
  list.clear();

  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  // Holds an open descriptor, to see what happens to it when a read fails and when a read replaces
  // it.
  ndk::ScopedFileDescriptor target(fcntl(pipe_[1], F_DUPFD_CLOEXEC, 0));
  const int before = target.get();
  EXPECT_EQ(ndk::AParcel_readData(p, &target), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(target.get(), before);  // untouched
  ASSERT_EQ(AParcel_setDataPosition(p, 0), STATUS_OK);
  ASSERT_EQ(ndk::AParcel_readNullableParcelFileDescriptor(p, &target), STATUS_OK);
  EXPECT_EQ(target.get(), -1);
  EXPECT_FALSE(test_support::isOpenDescriptor(before));  // the old one was closed
  // Follows directly on the null slot, at offset 8, where the descriptor from the inner block was
  // written.
  ASSERT_EQ(ndk::AParcel_readRequiredParcelFileDescriptor(p, &target), STATUS_OK);
  EXPECT_TRUE(sameFile(target.get(), pipe_[0]));
  ASSERT_EQ(ndk::AParcel_readData(p, &list), STATUS_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(sameFile(list[0].get(), pipe_[0]));
  EXPECT_TRUE(sameFile(list[1].get(), pipe_[1]));
  // The list, the target and the parcel still hold descriptors. They must be released before the
  // count can match the baseline.
  list.clear();
  target.set(-1);
  parcel.reset();
  EXPECT_EQ(test_support::openDescriptorCount(), baseline_);
}

TEST(NdkReadData, DescriptorVectorCountIsCheckedBeforeResizing) {
  // The 8 bytes behind the count have room for one slot. 3 would need 24, INT32_MAX could exhaust
  // memory if the vector were resized first, and -2 lies below the -1 that stands for a null
  // array.
  for (int32_t count : {INT32_MAX, 3, -2}) {
    SCOPED_TRACE(count);
    ndk::ScopedAParcel parcel = parcelOf(Image().i32(count).slot(kTagNullFd).get());
    std::vector<ndk::ScopedFileDescriptor> fds;
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &fds), STATUS_BAD_VALUE);
    EXPECT_TRUE(fds.empty());
  }
  // A null element of a required list.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(1).slot(kTagNullFd).get());
  std::vector<ndk::ScopedFileDescriptor> fds;
  // The count of 1 fits, so the read gets as far as the element. Its null slot is well formed but
  // not allowed in a list of required descriptors, hence a different status from the bad counts
  // above.
  EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &fds), STATUS_UNEXPECTED_NULL);
}

}  // namespace
