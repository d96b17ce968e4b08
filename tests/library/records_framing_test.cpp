// The framing that all seven records share, checked on each of them: the image a writer
// produces, what a reader takes from images of older and newer peers, the size tests, and the
// non-null markers before nested records.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <string>
#include <vector>

#include "record_traits.h"

namespace {

using namespace records;  // NOLINT(google-build-using-namespace)

constexpr int32_t kSentinel = 0x5e5e5e5e;

// The byte offsets at which each field begins inside the framed image (the prefix is at 0).
template <typename T>
std::vector<size_t> fieldOffsets(const T& value) {
  std::vector<size_t> offsets;
  size_t offset = 4;
  for (const Image& field : Traits<T>::fields(value)) {
    offsets.push_back(offset);
    offset += field.size();
  }
  return offsets;
}

// A framed image made of the first `count` fields of `value`, with the size prefix covering them.
template <typename T>
Image firstFields(const T& value, size_t count) {
  Image body;
  const std::vector<Image> fields = Traits<T>::fields(value);
  for (size_t i = 0; i < count; ++i) body.append(fields[i]);
  return wire::record(body);
}

// Expects fields below `from` to match `read` and the others to match `kept`.
template <typename T>
void expectFields(const T& actual, const T& read, const T& kept, size_t from) {
  const auto equals = Traits<T>::fieldEquals();
  for (size_t i = 0; i < equals.size(); ++i) {
    if (i < from) {
      EXPECT_TRUE(equals[i](actual, read)) << "field " << i << " should have been read";
    } else {
      EXPECT_TRUE(equals[i](actual, kept)) << "field " << i << " should have kept its value";
    }
  }
}

int32_t readSentinel(const AParcel* parcel) {
  int32_t value = 0;
  EXPECT_EQ(STATUS_OK, AParcel_readInt32(parcel, &value));
  return value;
}

template <typename T>
class RecordFraming : public ::testing::Test {};

using AllRecords = ::testing::Types<AiAllocateInfo, AiBuffer, AiTensorInfo, AiTensor, AiConfig,
                                    AiContext, AiModel>;
TYPED_TEST_SUITE(RecordFraming, AllRecords);

// The records that have a field longer than one int32.
template <typename T>
class RecordWithLongFields : public ::testing::Test {};
using LongFieldRecords =
    ::testing::Types<AiBuffer, AiTensorInfo, AiTensor, AiConfig, AiContext, AiModel>;
TYPED_TEST_SUITE(RecordWithLongFields, LongFieldRecords);

// The records whose last field is longer than one int32.
template <typename T>
class RecordWithLongLastField : public ::testing::Test {};
using LongLastFieldRecords = ::testing::Types<AiTensorInfo, AiTensor, AiConfig, AiContext, AiModel>;
TYPED_TEST_SUITE(RecordWithLongLastField, LongLastFieldRecords);

// The records that hold another record as a field.
template <typename T>
class RecordWithNestedRecords : public ::testing::Test {};
using NestingRecords = ::testing::Types<AiBuffer, AiTensor, AiModel>;
TYPED_TEST_SUITE(RecordWithNestedRecords, NestingRecords);

TYPED_TEST(RecordFraming, WritesSizePrefixAndFieldsInDeclaredOrder) {
  const TypeParam value = Traits<TypeParam>::sample();
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, value.writeToParcel(parcel.get()));
  const Image expected = imageOf(value);
  EXPECT_EQ(expected.bytes(), wire::dataOf(parcel.get()))
      << "expected " << wire::words(expected.bytes()) << "\nactual   "
      << wire::words(wire::dataOf(parcel.get()));
  EXPECT_EQ(static_cast<int32_t>(expected.size()), AParcel_getDataPosition(parcel.get()));
}

// A record written after other data: the prefix counts from the record's own start, and the
// writer leaves the position at the record's end so the next value follows it.
TYPED_TEST(RecordFraming, WritesAtTheCurrentPositionAndEndsBehindTheRecord) {
  const TypeParam value = Traits<TypeParam>::sample();
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));
  ASSERT_EQ(STATUS_OK, value.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));
  const Image expected = Image().i32(kSentinel).append(imageOf(value)).i32(kSentinel);
  EXPECT_EQ(expected.bytes(), wire::dataOf(parcel.get()));
}

// Records of one type but of different lengths, one after the other: each prefix spans its own
// record (a writer's first guess at its prefix, the last length written, must not stay).
TYPED_TEST(RecordFraming, ConsecutiveRecordsOfDifferentLengthsEachGetTheirOwnPrefix) {
  const TypeParam sample = Traits<TypeParam>::sample();
  const TypeParam other = Traits<TypeParam>::other();
  const TypeParam empty{};
  ndk::ScopedAParcel parcel(AParcel_create());
  for (const TypeParam* value : {&sample, &other, &empty, &sample, &sample, &empty}) {
    ASSERT_EQ(STATUS_OK, value->writeToParcel(parcel.get()));
  }
  Image expected;
  for (const TypeParam* value : {&sample, &other, &empty, &sample, &sample, &empty}) {
    expected.append(imageOf(*value));
  }
  EXPECT_EQ(expected.bytes(), wire::dataOf(parcel.get()))
      << "expected " << wire::words(expected.bytes()) << "\nactual   "
      << wire::words(wire::dataOf(parcel.get()));
}

TYPED_TEST(RecordFraming, DefaultRecordRoundTripsToDefaults) {
  const TypeParam empty{};
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, empty.writeToParcel(parcel.get()));
  EXPECT_EQ(imageOf(empty).bytes(), wire::dataOf(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
  TypeParam read = Traits<TypeParam>::other();
  ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
  EXPECT_TRUE(allFieldsEqual(read, empty)) << fieldReport(read, empty);
}

TYPED_TEST(RecordFraming, RoundTripKeepsEveryField) {
  const TypeParam value = Traits<TypeParam>::sample();
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, value.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
  TypeParam read{};
  ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
  EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
  EXPECT_EQ(kSentinel, readSentinel(parcel.get()));
}

// An older peer sends only the first `count` fields: those are read, the rest keep what the
// record held (a fresh record's defaults on the service side, the caller's values on the client
// side), and the next value is read from where the prefix says the record ends. count 0 is a
// size prefix of exactly 4.
TYPED_TEST(RecordFraming, ReadsOnlyTheFieldsThatTheSizeCovers) {
  const TypeParam value = Traits<TypeParam>::sample();
  const size_t fieldCount = Traits<TypeParam>::fields(value).size();
  for (size_t count = 0; count <= fieldCount; ++count) {
    SCOPED_TRACE("fields sent: " + std::to_string(count));
    const Image record = firstFields(value, count);
    ndk::ScopedAParcel parcel = wire::parcelOf(Image(record).i32(kSentinel));
    TypeParam read = Traits<TypeParam>::other();
    ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
    expectFields(read, value, Traits<TypeParam>::other(), count);
    EXPECT_EQ(static_cast<int32_t>(record.size()), AParcel_getDataPosition(parcel.get()));
    EXPECT_EQ(kSentinel, readSentinel(parcel.get()));

    ndk::ScopedAParcel again = wire::parcelOf(record);
    TypeParam fresh{};
    ASSERT_EQ(STATUS_OK, fresh.readFromParcel(again.get()));
    expectFields(fresh, value, TypeParam{}, count);
  }
}

// A newer peer appends fields that this version does not know; the reader skips them.
TYPED_TEST(RecordFraming, SkipsTrailingFieldsOfANewerPeer) {
  const TypeParam value = Traits<TypeParam>::sample();
  Image body;
  for (const Image& field : Traits<TypeParam>::fields(value)) body.append(field);
  body.i32(0x11111111)
      .append(stringImage("added in a later version"))
      .append(int32ArrayImage({1, 2, 3}));
  ndk::ScopedAParcel parcel = wire::parcelOf(wire::record(body).i32(kSentinel));
  TypeParam read{};
  ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
  EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
  EXPECT_EQ(static_cast<int32_t>(body.size() + 4), AParcel_getDataPosition(parcel.get()));
  EXPECT_EQ(kSentinel, readSentinel(parcel.get()));
}

// A size that ends inside a field: the field started inside the record, so it is read whole; the
// position then goes back to start + size, where the reader of the next value finds the field's
// bytes from that offset on.
TYPED_TEST(RecordWithLongFields, ReadsAFieldThatRunsPastTheSizeWhole) {
  const TypeParam value = Traits<TypeParam>::sample();
  const std::vector<Image> fields = Traits<TypeParam>::fields(value);
  const std::vector<size_t> offsets = fieldOffsets(value);
  const Image full = imageOf(value);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].size() <= 4) continue;
    SCOPED_TRACE("size ends 4 bytes into field " + std::to_string(i));
    const int32_t size = static_cast<int32_t>(offsets[i] + 4);
    ndk::ScopedAParcel parcel = wire::parcelOf(Image(full).patch(0, size));
    TypeParam read = Traits<TypeParam>::other();
    ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
    expectFields(read, value, Traits<TypeParam>::other(), i + 1);
    EXPECT_EQ(size, AParcel_getDataPosition(parcel.get()));
    EXPECT_EQ(full.wordAt(static_cast<size_t>(size)), readSentinel(parcel.get()));
  }
}

// Every size that ends inside the last field, down to one byte past its start and up to one byte
// before its end (end - 4, the last word of an array, among them): the last field is read whole,
// and the position is then start + size, not where the field ended.
TYPED_TEST(RecordWithLongLastField, ASizeEndingAnywhereInTheLastFieldLeavesThePositionThere) {
  const TypeParam value = Traits<TypeParam>::sample();
  const std::vector<Image> fields = Traits<TypeParam>::fields(value);
  const size_t last = fields.size() - 1;
  ASSERT_GT(fields[last].size(), 4u);
  const size_t begin = fieldOffsets(value)[last];
  const Image full = imageOf(value);
  ASSERT_EQ(begin + fields[last].size(), full.size());
  for (size_t cut = begin + 1; cut < full.size(); ++cut) {
    SCOPED_TRACE("size " + std::to_string(cut) + " of " + std::to_string(full.size()));
    const int32_t size = static_cast<int32_t>(cut);
    ndk::ScopedAParcel parcel = wire::parcelOf(Image(full).patch(0, size));
    TypeParam read = Traits<TypeParam>::other();
    ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
    EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
    EXPECT_EQ(size, AParcel_getDataPosition(parcel.get()));
  }
}

TYPED_TEST(RecordFraming, RejectsSizeBelowFour) {
  const TypeParam value = Traits<TypeParam>::sample();
  for (int32_t size : {0, 1, 3, -1, -4, INT32_MIN}) {
    SCOPED_TRACE("size " + std::to_string(size));
    ndk::ScopedAParcel parcel = wire::parcelOf(imageOf(value).patch(0, size));
    TypeParam read = Traits<TypeParam>::other();
    EXPECT_EQ(STATUS_BAD_VALUE, read.readFromParcel(parcel.get()));
    expectFields(read, value, Traits<TypeParam>::other(), 0);
    EXPECT_EQ(4, AParcel_getDataPosition(parcel.get())) << "nothing after the prefix is read";
  }
}

// start + size must fit in an int32. The record starts at 4 here, so INT32_MAX - 4 is the
// largest size accepted; a reader then reads every field and moves to INT32_MAX, past the data.
TYPED_TEST(RecordFraming, RejectsAnEndPastInt32Max) {
  const TypeParam value = Traits<TypeParam>::sample();
  struct Case {
    int32_t size;
    binder_status_t status;
  };
  for (const Case& c : {Case{INT32_MAX - 3, STATUS_BAD_VALUE}, Case{INT32_MAX, STATUS_BAD_VALUE},
                        Case{INT32_MAX - 4, STATUS_OK}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    ndk::ScopedAParcel parcel =
        wire::parcelOf(Image().i32(kSentinel).append(imageOf(value).patch(0, c.size)));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 4));
    TypeParam read = Traits<TypeParam>::other();
    EXPECT_EQ(c.status, read.readFromParcel(parcel.get()));
    if (c.status == STATUS_OK) {
      EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
      EXPECT_EQ(INT32_MAX, AParcel_getDataPosition(parcel.get()));
    } else {
      expectFields(read, value, Traits<TypeParam>::other(), 0);
      EXPECT_EQ(8, AParcel_getDataPosition(parcel.get()));
    }
  }
}

// More declared than sent: every field is there, so the read succeeds, and the shortage shows at
// the next read from the parcel.
TYPED_TEST(RecordFraming, ADeclaredSizeBeyondTheDataShowsAtTheNextRead) {
  const TypeParam value = Traits<TypeParam>::sample();
  const Image full = imageOf(value);
  const int32_t size = static_cast<int32_t>(full.size()) + 64;
  ndk::ScopedAParcel parcel = wire::parcelOf(Image(full).patch(0, size));
  TypeParam read{};
  ASSERT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
  EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
  EXPECT_EQ(size, AParcel_getDataPosition(parcel.get()));
  int32_t next = 0;
  EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(parcel.get(), &next));
}

// The prefix promises every field but the data stops before the last one: that field's first
// read runs out of data, and the fields before it hold what was read.
TYPED_TEST(RecordFraming, FailsWhenTheDataEndsBeforeAField) {
  const TypeParam value = Traits<TypeParam>::sample();
  const size_t fieldCount = Traits<TypeParam>::fields(value).size();
  const Image full = imageOf(value);
  const Image cut = firstFields(value, fieldCount - 1).patch(0, static_cast<int32_t>(full.size()));
  ndk::ScopedAParcel parcel = wire::parcelOf(cut);
  TypeParam read = Traits<TypeParam>::other();
  EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, read.readFromParcel(parcel.get()));
  expectFields(read, value, Traits<TypeParam>::other(), fieldCount - 1);
}

// Only a marker of 0 means null, which no field may be; any other value means present.
TYPED_TEST(RecordWithNestedRecords, RefusesOnlyAZeroMarkerBeforeANestedRecord) {
  const TypeParam value = Traits<TypeParam>::sample();
  const std::vector<size_t> nested = Traits<TypeParam>::nestedFields();
  ASSERT_FALSE(nested.empty());
  const std::vector<size_t> offsets = fieldOffsets(value);
  for (size_t field : nested) {
    for (int32_t marker : {0, 2, -1, INT32_MIN}) {
      SCOPED_TRACE("field " + std::to_string(field) + ", marker " + std::to_string(marker));
      ndk::ScopedAParcel parcel = wire::parcelOf(imageOf(value).patch(offsets[field], marker));
      TypeParam read = Traits<TypeParam>::other();
      if (marker == 0) {
        EXPECT_EQ(STATUS_UNEXPECTED_NULL, read.readFromParcel(parcel.get()));
        expectFields(read, value, Traits<TypeParam>::other(), field);
      } else {
        EXPECT_EQ(STATUS_OK, read.readFromParcel(parcel.get()));
        EXPECT_TRUE(allFieldsEqual(read, value)) << fieldReport(read, value);
      }
    }
  }
}

// The inner record's framing errors come back through the outer record unchanged.
TYPED_TEST(RecordWithNestedRecords, PassesOnTheFailureOfANestedRecord) {
  const TypeParam value = Traits<TypeParam>::sample();
  const std::vector<size_t> nested = Traits<TypeParam>::nestedFields();
  ASSERT_FALSE(nested.empty());
  const std::vector<size_t> offsets = fieldOffsets(value);
  for (size_t field : nested) {
    SCOPED_TRACE("field " + std::to_string(field));
    // The inner record's size prefix follows its marker.
    ndk::ScopedAParcel parcel = wire::parcelOf(imageOf(value).patch(offsets[field] + 4, 2));
    TypeParam read = Traits<TypeParam>::other();
    EXPECT_EQ(STATUS_BAD_VALUE, read.readFromParcel(parcel.get()));
    expectFields(read, value, Traits<TypeParam>::other(), field);
  }
}

}  // namespace
