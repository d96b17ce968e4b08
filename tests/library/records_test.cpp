// The seven records as a peer sees them: their names, complete wire images written out by hand,
// and the malformed input that a reader must refuse.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "record_traits.h"

// The tests that spell out bytes of the host platform's layout are in the suite RecordsHostBytes:
// the build of the platform with another layout (BINDER_HOST_ALT_LAYOUT) does not register them
// (tests/AltLayout.cmake), and skips them when its executable is run by hand.
#if defined(BINDER_HOST_ALT_LAYOUT)
#define BINDER_HOST_SKIP_UNLESS_HOST_LAYOUT() GTEST_SKIP() << "bytes of the host layout"
#else
#define BINDER_HOST_SKIP_UNLESS_HOST_LAYOUT() (void)0
#endif

namespace {

using namespace records;  // NOLINT(google-build-using-namespace)

// Little-endian words of up to four bytes of text, as a string's bytes sit in a parcel.
constexpr int32_t text4(const char (&text)[4]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
                              static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
                              static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16);
}

TEST(Records, DescriptorsAreTheQualifiedNames) {
  struct Case {
    const char* actual;
    const char* expected;
  };
  const Case cases[] = {
      {AiAllocateInfo::descriptor, "vendor.velra.hardware.aiservice.AiAllocateInfo"},
      {AiBuffer::descriptor, "vendor.velra.hardware.aiservice.AiBuffer"},
      {AiConfig::descriptor, "vendor.velra.hardware.aiservice.AiConfig"},
      {AiContext::descriptor, "vendor.velra.hardware.aiservice.AiContext"},
      {AiModel::descriptor, "vendor.velra.hardware.aiservice.AiModel"},
      {AiTensor::descriptor, "vendor.velra.hardware.aiservice.AiTensor"},
      {AiTensorInfo::descriptor, "vendor.velra.hardware.aiservice.AiTensorInfo"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.expected, c.actual);
}

// Each image is written out word by word, independently of the field builders the other tests
// use, so that both cannot be wrong in the same way.
TEST(RecordsHostBytes, WriteTheExactWireImage) {
  BINDER_HOST_SKIP_UNLESS_HOST_LAYOUT();
  AiModel model;
  model.value1 = 1;
  model.value2 = 2;
  model.value3 = 3;
  model.config.text = "npu";
  model.buffer.nativeHandle.ints = {8};
  model.buffer.value1 = 5;
  model.buffer.value2 = 6;

  AiTensor tensor;
  tensor.value1 = 4;
  tensor.tensorInfo = AiTensorInfo{1, 2, {3}};

  struct Case {
    const char* name;
    std::function<binder_status_t(AParcel*)> write;
    std::vector<int32_t> words;
  };
  const Case cases[] = {
      {"AiAllocateInfo{7, 9}",
       [](AParcel* p) {
         return AiAllocateInfo{7, 9}.writeToParcel(p);
       },
       {12, 7, 9}},
      {"AiTensorInfo with three values",
       [](AParcel* p) {
         return AiTensorInfo{-1, 0, {2, 3, 4}}.writeToParcel(p);
       },
       {28, -1, 0, 3, 2, 3, 4}},
      {"AiConfig \"npu\"",
       [](AParcel* p) { return AiConfig{"npu"}.writeToParcel(p); },
       {12, 3, text4("npu")}},
      // Length 0, then the terminator padded to a word.
      {"AiConfig empty", [](AParcel* p) { return AiConfig{}.writeToParcel(p); }, {12, 0, 0}},
      {"AiContext {\"a\", \"\"} and {}",
       [](AParcel* p) {
         return AiContext{{"a", ""}, {}}.writeToParcel(p);
       },
       {28, 2, 1, text4("a\0\0"), 0, 0, 0}},
      // Marker, the NativeHandle's own frame (no descriptors, no ints), value1, value2.
      {"AiBuffer default",
       [](AParcel* p) { return AiBuffer{}.writeToParcel(p); },
       {28, 1, 12, 0, 0, 0, 0}},
      {"AiTensor",
       [&](AParcel* p) { return tensor.writeToParcel(p); },
       {64, 4, 1, 20, 1, 2, 1, 3, 1, 28, 1, 12, 0, 0, 0, 0}},
      {"AiModel",
       [&](AParcel* p) { return model.writeToParcel(p); },
       {68, 1, 2, 3, 1, 12, 3, text4("npu"), 1, 32, 1, 16, 0, 1, 8, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, c.write(parcel.get()));
    Image expected;
    for (int32_t word : c.words) expected.i32(word);
    EXPECT_EQ(expected.bytes(), wire::dataOf(parcel.get()))
        << "actual " << wire::words(wire::dataOf(parcel.get()));
  }
}

// A later version of AiAllocateInfo with two more int32 fields: size prefix 20. Both known
// fields are read, the two new ones skipped, and the next value is read from start + 20.
TEST(Records, AllocateInfoOfANewerPeerIsReadAndItsExtraFieldsSkipped) {
  const Image image = Image().i32s({20, 7, 9, 100, 200, 0x5e5e5e5e});
  ndk::ScopedAParcel parcel = wire::parcelOf(image);
  AiAllocateInfo info{-1, -1};
  ASSERT_EQ(STATUS_OK, info.readFromParcel(parcel.get()));
  EXPECT_EQ(7, info.value1);
  EXPECT_EQ(9, info.value2);
  EXPECT_EQ(20, AParcel_getDataPosition(parcel.get()));
  int32_t next = 0;
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &next));
  EXPECT_EQ(0x5e5e5e5e, next);
}

TEST(Records, EmptyStringsAndArraysReadBackEmpty) {
  AiContext context;
  context.list1 = {""};
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, context.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AiConfig{}.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AiTensorInfo{}.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

  AiContext readContext{{"x", "y"}, {"z"}};
  AiConfig readConfig{"text"};
  AiTensorInfo readInfo{1, 1, {1}};
  ASSERT_EQ(STATUS_OK, readContext.readFromParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, readConfig.readFromParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, readInfo.readFromParcel(parcel.get()));
  EXPECT_EQ(std::vector<std::string>{""}, readContext.list1);
  EXPECT_TRUE(readContext.list2.empty());
  EXPECT_EQ("", readConfig.text);
  EXPECT_TRUE(readInfo.values.empty());
}

// Every bad input, why it is bad, and what must be left unchanged.
TEST(RecordsHostBytes, RejectMalformedInput) {
  BINDER_HOST_SKIP_UNLESS_HOST_LAYOUT();
  struct Case {
    const char* name;
    Image image;
    std::function<binder_status_t(const AParcel*)> read;
    binder_status_t status;
  };
  // Targets that hold values beforehand, so that a refused read that touched them shows.
  AiTensorInfo info{5, 6, {9}};
  AiContext context{{"kept"}, {"kept"}};
  AiConfig config{"kept"};
  AiBuffer buffer;
  AiTensor tensor;
  const auto readInfo = [&](const AParcel* p) { return info.readFromParcel(p); };
  const auto readContext = [&](const AParcel* p) { return context.readFromParcel(p); };
  const auto readConfig = [&](const AParcel* p) { return config.readFromParcel(p); };
  const auto readBuffer = [&](const AParcel* p) { return buffer.readFromParcel(p); };
  const auto readTensor = [&](const AParcel* p) { return tensor.readFromParcel(p); };

  const Case cases[] = {
      // Nothing where the size prefix should be.
      {"empty parcel", Image(), readInfo, STATUS_NOT_ENOUGH_DATA},
      // The data stops between two int32 fields.
      {"ends before value2", Image().i32s({16, 1}), readInfo, STATUS_NOT_ENOUGH_DATA},
      // The data stops before the marker of tensorInfo.
      {"ends before a marker", Image().i32s({64, 4}), readTensor, STATUS_NOT_ENOUGH_DATA},
      // Counts and lengths that the remaining bytes cannot hold: refused before any allocation.
      {"int32 array count INT32_MAX", Image().i32s({16, 5, 6, INT32_MAX}), readInfo,
       STATUS_BAD_VALUE},
      {"string array count INT32_MAX", Image().i32s({8, INT32_MAX}), readContext, STATUS_BAD_VALUE},
      {"string length INT32_MAX", Image().i32s({8, INT32_MAX}), readConfig, STATUS_BAD_VALUE},
      {"string length past the data", Image().i32s({12, 64, text4("abc")}), readConfig,
       STATUS_BAD_VALUE},
      {"descriptor count INT32_MAX", Image().i32s({28, 1, 12, INT32_MAX, 0, 0, 0}), readBuffer,
       STATUS_BAD_VALUE},
      // Bytes that are not UTF-8: a lone continuation byte, a truncated sequence, an overlong
      // encoding of '/', and an encoded surrogate.
      {"lone continuation byte", Image().record(Image().i32(1).i32(0x80)), readConfig,
       STATUS_BAD_VALUE},
      {"truncated sequence", Image().record(Image().i32(1).i32(0xc3)), readConfig,
       STATUS_BAD_VALUE},
      {"overlong encoding", Image().record(Image().i32(2).i32(0xafc0)), readConfig,
       STATUS_BAD_VALUE},
      {"surrogate", Image().record(Image().i32(3).i32(0x80a0ed)), readConfig, STATUS_BAD_VALUE},
      {"element not UTF-8", Image().record(Image().i32(1).i32(1).i32(0xff)), readContext,
       STATUS_BAD_VALUE},
      // Plain bytes where a descriptor object should be: never read back as a descriptor.
      {"descriptor where none was written",
       Image().record(Image().i32(1).record(Image().i32s({1, 0, 0, 0})).i32s({0, 0})), readBuffer,
       STATUS_BAD_VALUE},
      // Null forms: no field may be null.
      {"null string", Image().i32s({8, -1}), readConfig, STATUS_UNEXPECTED_NULL},
      {"null string array", Image().i32s({8, -1}), readContext, STATUS_UNEXPECTED_NULL},
      {"null string element", Image().i32s({12, 1, -1}), readContext, STATUS_UNEXPECTED_NULL},
      {"null int32 array", Image().i32s({16, 5, 6, -1}), readInfo, STATUS_UNEXPECTED_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = wire::parcelOf(c.image);
    EXPECT_EQ(c.status, c.read(parcel.get()));
    EXPECT_EQ(std::vector<int32_t>{9}, info.values);
    EXPECT_EQ(std::vector<std::string>{"kept"}, context.list2);
    EXPECT_EQ("kept", config.text);
    for (const auto& fd : buffer.nativeHandle.fds) EXPECT_EQ(-1, fd.get());
  }
}

TEST(Records, RefuseToWriteTextThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::function<binder_status_t(AParcel*)> write;
  };
  const Case cases[] = {
      {"config text", [](AParcel* p) { return AiConfig{"ok\xff"}.writeToParcel(p); }},
      {"context element",
       [](AParcel* p) {
         return AiContext{{"ok"}, {"\xc3"}}.writeToParcel(p);
       }},
      {"model config",
       [](AParcel* p) {
         AiModel model;
         model.config.text = "\xed\xa0\x80";
         return model.writeToParcel(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_BAD_VALUE, c.write(parcel.get()));
  }
}

// A write that fails part way leaves the placeholder 0 in the size prefix of every record still
// open at the failure, the fields written before it with their real sizes, and the position
// after them; the caller abandons such a parcel, but what it holds is the same whether or not a
// writer put a provisional size in the prefix first (the records do, after one of their type was
// written: the tensor here is written once beforehand). Each write runs into the parcel's size
// limit at every word of a tensor.
TEST(RecordsHostBytes, AFailedWriteLeavesThePlaceholderInEveryOpenPrefix) {
  BINDER_HOST_SKIP_UNLESS_HOST_LAYOUT();
  AiTensor tensor;
  tensor.value1 = 7;
  tensor.tensorInfo = AiTensorInfo{1, 2, {3}};
  tensor.buffer.nativeHandle.ints = {4};
  tensor.buffer.value1 = 5;
  tensor.buffer.value2 = 6;
  {
    ndk::ScopedAParcel before(AParcel_create());
    ASSERT_EQ(STATUS_OK, tensor.writeToParcel(before.get()));
  }
  const std::vector<int32_t> full = {68, 7, 1, 20, 1, 2, 1, 3, 1, 32, 1, 16, 0, 1, 4, 5, 6};
  // The words of each record (tensor, tensorInfo, buffer, nativeHandle) and of each array,
  // which is written whole or not at all.
  struct Range {
    size_t begin;
    size_t end;
  };
  const Range records[] = {{0, 17}, {3, 8}, {9, 17}, {11, 15}};
  const Range arrays[] = {{6, 8}, {13, 15}};

  for (size_t room = 0; room < full.size(); ++room) {
    SCOPED_TRACE("room for " + std::to_string(room) + " words");
    size_t written = room;  // words that reach the parcel: an array cut by the limit is not
    for (const Range& array : arrays) {
      if (written > array.begin && written < array.end) written = array.begin;
    }
    std::vector<int32_t> expected(full.begin(), full.begin() + static_cast<ptrdiff_t>(written));
    for (const Range& record : records) {
      if (record.begin < written && record.end > written) expected[record.begin] = 0;
    }

    ndk::ScopedAParcel parcel(AParcel_create());
    const int32_t start = static_cast<int32_t>(binder_host::internal::kMaxParcelSize - 4 * room);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));
    EXPECT_EQ(STATUS_NO_MEMORY, tensor.writeToParcel(parcel.get()));
    EXPECT_EQ(start + static_cast<int32_t>(4 * written), AParcel_getDataPosition(parcel.get()));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));
    for (size_t i = 0; i < expected.size(); ++i) {
      int32_t word = -1;
      ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &word));
      EXPECT_EQ(expected[i], word) << "word " << i;
    }
  }
}

// The same for a model whose text is not UTF-8, after a model with valid text was written: the
// model's and the config's prefixes hold the placeholder, the three values and the config's
// marker precede them, and nothing of the text was written. Only int32 words: any layout.
TEST(Records, AModelStoppedAtItsTextLeavesThePlaceholders) {
  AiModel model;
  model.value1 = 1;
  model.value2 = 2;
  model.value3 = 3;
  model.config.text = "npu";
  {
    ndk::ScopedAParcel before(AParcel_create());
    ASSERT_EQ(STATUS_OK, model.writeToParcel(before.get()));
  }
  model.config.text = "np\xff";
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 99));
  EXPECT_EQ(STATUS_BAD_VALUE, model.writeToParcel(parcel.get()));
  EXPECT_EQ(28, AParcel_getDataPosition(parcel.get()));
  EXPECT_EQ(28, AParcel_getDataSize(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
  for (int32_t expected : {99, 0, 1, 2, 3, 1, 0}) {
    int32_t word = -1;
    ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &word));
    EXPECT_EQ(expected, word);
  }
}

}  // namespace
