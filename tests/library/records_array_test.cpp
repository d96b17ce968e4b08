// Arrays of records as the interface carries them (AiTensorInfo results, AiTensor arguments):
// the count, then each element with its own marker and frame; reading resizes the caller's
// vector once to the announced count and reads each element in place.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "record_traits.h"
#include "test_support.h"

namespace {

using namespace records;  // NOLINT(google-build-using-namespace)

template <typename T>
binder_status_t writeArray(AParcel* parcel, const std::vector<T>& values) {
  return AParcel_writeParcelableArray(parcel, &values, static_cast<int32_t>(values.size()),
                                      ndk::AParcel_writeStdVectorParcelableElement<T>);
}

template <typename T>
binder_status_t readArray(const AParcel* parcel, std::vector<T>* values) {
  return AParcel_readParcelableArray(parcel, values, ndk::AParcel_stdVectorExternalAllocator<T>,
                                     ndk::AParcel_readStdVectorParcelableElement<T>);
}

AiTensorInfo info(int32_t n) { return AiTensorInfo{n, n * 10, {n, n + 1}}; }

std::vector<AiTensorInfo> infos(int32_t first, size_t count) {
  std::vector<AiTensorInfo> values;
  for (size_t i = 0; i < count; ++i) values.push_back(info(first + static_cast<int32_t>(i)));
  return values;
}

bool equal(const AiTensorInfo& a, const AiTensorInfo& b) {
  return a.value1 == b.value1 && a.value2 == b.value2 && a.values == b.values;
}

// An AiTensor whose buffer holds `count` descriptors of its own.
AiTensor tensorWithDescriptors(int32_t value, size_t count) {
  AiTensor tensor;
  tensor.value1 = value;
  tensor.tensorInfo = info(value);
  for (size_t i = 0; i < count; ++i) tensor.buffer.nativeHandle.fds.push_back(wire::makeMemfd());
  tensor.buffer.nativeHandle.ints = {value};
  return tensor;
}

std::vector<int> descriptorsOf(const std::vector<AiTensor>& tensors) {
  std::vector<int> fds;
  for (const AiTensor& tensor : tensors) {
    for (const auto& fd : tensor.buffer.nativeHandle.fds) fds.push_back(fd.get());
  }
  return fds;
}

TEST(RecordArray, WritesCountThenMarkedElements) {
  const std::vector<AiTensorInfo> values = infos(1, 2);
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, writeArray(parcel.get(), values));
  const Image expected =
      Image().i32(2).append(nestedImage(values[0])).append(nestedImage(values[1]));
  EXPECT_EQ(expected.bytes(), wire::dataOf(parcel.get()));

  ndk::ScopedAParcel empty(AParcel_create());
  ASSERT_EQ(STATUS_OK, writeArray(empty.get(), std::vector<AiTensorInfo>()));
  EXPECT_EQ(Image().i32(0).bytes(), wire::dataOf(empty.get()));
}

TEST(RecordArray, ResizesTheCallersVectorToTheAnnouncedCount) {
  struct Case {
    size_t sent;
    size_t held;
  };
  for (const Case& c : {Case{2, 3}, Case{1, 4}, Case{0, 2}, Case{3, 1}, Case{2, 0}}) {
    SCOPED_TRACE(std::to_string(c.sent) + " elements into a vector of " + std::to_string(c.held));
    const std::vector<AiTensorInfo> sent = infos(1, c.sent);
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, writeArray(parcel.get(), sent));
    const int32_t end = AParcel_getDataPosition(parcel.get());
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

    std::vector<AiTensorInfo> held = infos(100, c.held);
    ASSERT_EQ(STATUS_OK, readArray(parcel.get(), &held));
    ASSERT_EQ(c.sent, held.size());
    for (size_t i = 0; i < c.sent; ++i) EXPECT_TRUE(equal(sent[i], held[i])) << "element " << i;
    EXPECT_EQ(end, AParcel_getDataPosition(parcel.get()));
  }
}

// An element is read in place: a field that its frame does not reach keeps what the caller's
// element held.
TEST(RecordArray, ElementsAreReadInPlace) {
  const Image shortElement = wire::record(Image().i32s({7, 70}));  // no `values`
  ndk::ScopedAParcel parcel = wire::parcelOf(Image().i32(1).i32(1).append(shortElement));
  std::vector<AiTensorInfo> held = infos(100, 4);
  ASSERT_EQ(STATUS_OK, readArray(parcel.get(), &held));
  ASSERT_EQ(1u, held.size());
  EXPECT_EQ(7, held[0].value1);
  EXPECT_EQ(70, held[0].value2);
  EXPECT_EQ(info(100).values, held[0].values);
}

// The second of three elements is null: the read stops there. The vector already has the
// announced length, the first element is new, the third is untouched since the resize.
TEST(RecordArray, StopsAtANullElement) {
  const Image image = Image()
                          .i32(3)
                          .append(nestedImage(info(1)))
                          .i32(0)
                          .append(imageOf(info(2)))
                          .append(nestedImage(info(3)));
  ndk::ScopedAParcel parcel = wire::parcelOf(image);
  std::vector<AiTensorInfo> held = infos(100, 3);
  EXPECT_EQ(STATUS_UNEXPECTED_NULL, readArray(parcel.get(), &held));
  ASSERT_EQ(3u, held.size());
  EXPECT_TRUE(equal(info(1), held[0]));
  EXPECT_TRUE(equal(info(101), held[1]));
  EXPECT_TRUE(equal(info(102), held[2]));
}

TEST(RecordArray, RefusesBadCountsBeforeTouchingTheVector) {
  struct Case {
    const char* name;
    Image image;
    binder_status_t status;
  };
  const Case cases[] = {
      // Cannot fit in what remains: refused before anything is allocated.
      {"count INT32_MAX", Image().i32s({INT32_MAX, 1, 8, 0}), STATUS_BAD_VALUE},
      // The null array: no argument or result may be null.
      {"null array", Image().i32(-1), STATUS_UNEXPECTED_NULL},
      {"no count", Image(), STATUS_NOT_ENOUGH_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = wire::parcelOf(c.image);
    std::vector<AiTensorInfo> held = infos(100, 2);
    EXPECT_EQ(c.status, readArray(parcel.get(), &held));
    ASSERT_EQ(2u, held.size());
    EXPECT_TRUE(equal(info(100), held[0]));
  }
}

// Reading 2 tensors into a vector of 3: the surplus element is destroyed with its descriptors,
// the descriptors that the first two held are replaced by the received ones, and nothing leaks.
TEST(RecordArray, DiscardedTensorsCloseTheirDescriptors) {
  const int baseline = test_support::openDescriptorCount();
  {
    std::vector<AiTensor> sent;
    sent.push_back(tensorWithDescriptors(1, 2));
    sent.push_back(tensorWithDescriptors(2, 1));
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, writeArray(parcel.get(), sent));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

    std::vector<AiTensor> held;
    for (int32_t i = 0; i < 3; ++i) held.push_back(tensorWithDescriptors(100 + i, 2));
    const std::vector<int> before = descriptorsOf(held);
    ASSERT_EQ(STATUS_OK, readArray(parcel.get(), &held));
    parcel.reset();

    ASSERT_EQ(2u, held.size());
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("element " + std::to_string(i));
      EXPECT_EQ(sent[i].value1, held[i].value1);
      EXPECT_TRUE(equal(sent[i].tensorInfo, held[i].tensorInfo));
      EXPECT_EQ(sent[i].buffer.nativeHandle.ints, held[i].buffer.nativeHandle.ints);
      ASSERT_EQ(sent[i].buffer.nativeHandle.fds.size(), held[i].buffer.nativeHandle.fds.size());
      for (size_t j = 0; j < held[i].buffer.nativeHandle.fds.size(); ++j) {
        EXPECT_TRUE(wire::sameFile(sent[i].buffer.nativeHandle.fds[j].get(),
                                   held[i].buffer.nativeHandle.fds[j].get()));
      }
    }
    const std::vector<int> after = descriptorsOf(held);
    // 3 sent, 3 received; the 6 held before are closed (their numbers may have been reused by
    // the received ones).
    EXPECT_EQ(baseline + 6, test_support::openDescriptorCount());
    for (int fd : before) {
      bool reused = false;
      for (int received : after) reused = reused || received == fd;
      if (!reused) {
        EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
      }
    }
  }
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
}

// A write that fails on a descriptor of -1 leaves the sent descriptors with their owners and the
// parcel's duplicates with the parcel. A read that fails in the second tensor keeps what the
// first received, owned by the vector, and destroying the vector closes it. Nothing leaks on
// either failure path.
TEST(RecordArray, FailuresLeakNothing) {
  const int baseline = test_support::openDescriptorCount();
  {
    std::vector<AiTensor> sent;
    sent.push_back(tensorWithDescriptors(1, 2));
    sent.push_back(tensorWithDescriptors(2, 1));
    sent[1].buffer.nativeHandle.fds.emplace_back(-1);  // cannot be written
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(STATUS_UNEXPECTED_NULL, writeArray(parcel.get(), sent));
  }
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  {
    std::vector<AiTensor> sent;
    sent.push_back(tensorWithDescriptors(1, 2));
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 2));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 1));
    ASSERT_EQ(STATUS_OK, sent[0].writeToParcel(parcel.get()));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 1));
    ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 2));  // size below 4
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
    std::vector<AiTensor> held;
    EXPECT_EQ(STATUS_BAD_VALUE, readArray(parcel.get(), &held));
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ(2u, held[0].buffer.nativeHandle.fds.size());
    EXPECT_TRUE(held[1].buffer.nativeHandle.fds.empty());
  }
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
}

}  // namespace
