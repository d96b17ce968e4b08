// NativeHandle: its framed wire image, forward and backward compatible reading, refusal of bad
// input, and ownership of its descriptors.
#include <aidl/android/hardware/common/NativeHandle.h>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "syslog_capture.h"
#include "test_support.h"
#include "wire_image.h"

namespace {

using aidl::android::hardware::common::NativeHandle;
using wire::Image;

constexpr int32_t kSentinel = 0x5e5e5e5e;

std::vector<int> numbersOf(const NativeHandle& handle) {
  std::vector<int> numbers;
  for (const auto& fd : handle.fds) numbers.push_back(fd.get());
  return numbers;
}

TEST(NativeHandle, DescriptorIsThePlatformName) {
  EXPECT_STREQ("android.hardware.common.NativeHandle", NativeHandle::descriptor);
}

TEST(NativeHandle, WritesFramedImageOfItsInts) {
  struct Case {
    const char* name;
    std::vector<int32_t> ints;
    Image expected;
  };
  const Case cases[] = {
      {"empty", {}, Image().i32s({12, 0, 0})},
      {"two values", {5, -6}, Image().i32s({20, 0, 2, 5, -6})},
      {"extremes", {INT32_MIN, INT32_MAX, 0}, Image().i32s({24, 0, 3, INT32_MIN, INT32_MAX, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeHandle handle;
    handle.ints = c.ints;
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(STATUS_OK, handle.writeToParcel(parcel.get()));
    EXPECT_EQ(c.expected.bytes(), wire::dataOf(parcel.get()))
        << wire::words(wire::dataOf(parcel.get()));
    EXPECT_EQ(static_cast<int32_t>(c.expected.size()), AParcel_getDataPosition(parcel.get()));
  }
}

// With descriptors the image holds objects and cannot be copied out, so walk it with the
// platform's own reads instead.
TEST(NativeHandle, WritesDescriptorsAsRequiredObjectsBeforeTheInts) {
  NativeHandle handle;
  handle.fds.push_back(wire::makeMemfd());
  handle.fds.push_back(wire::makeMemfd());
  handle.ints = {7};
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));
  ASSERT_EQ(STATUS_OK, handle.writeToParcel(parcel.get()));
  const int32_t end = AParcel_getDataPosition(parcel.get());

  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 4));
  int32_t size = 0;
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &size));
  EXPECT_EQ(end - 4, size);
  int32_t count = 0;
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &count));
  ASSERT_EQ(2, count);
  for (int i = 0; i < 2; ++i) {
    int fd = -1;
    ASSERT_EQ(STATUS_OK, AParcel_readParcelFileDescriptor(parcel.get(), &fd));
    ndk::ScopedFileDescriptor received(fd);
    EXPECT_TRUE(wire::sameFile(handle.fds[i].get(), received.get())) << "descriptor " << i;
    EXPECT_NE(handle.fds[i].get(), received.get());
  }
  int32_t value = 0;
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &count));
  EXPECT_EQ(1, count);
  ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &value));
  EXPECT_EQ(7, value);
  EXPECT_EQ(end, AParcel_getDataPosition(parcel.get()));
}

TEST(NativeHandle, RoundTripGivesOwnDuplicatesAndLeaksNothing) {
  const int baseline = test_support::openDescriptorCount();
  std::vector<int> sent;
  std::vector<int> received;
  {
    NativeHandle original;
    for (int i = 0; i < 3; ++i) original.fds.push_back(wire::makeMemfd());
    original.ints = {1, 2, 3, 4};
    sent = numbersOf(original);

    NativeHandle copy;
    {
      ndk::ScopedAParcel parcel(AParcel_create());
      ASSERT_EQ(STATUS_OK, original.writeToParcel(parcel.get()));
      ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), kSentinel));
      ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
      ASSERT_EQ(STATUS_OK, copy.readFromParcel(parcel.get()));
      int32_t next = 0;
      ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &next));
      EXPECT_EQ(kSentinel, next);
    }
    EXPECT_EQ(original.ints, copy.ints);
    ASSERT_EQ(original.fds.size(), copy.fds.size());
    for (size_t i = 0; i < copy.fds.size(); ++i) {
      EXPECT_TRUE(wire::sameFile(original.fds[i].get(), copy.fds[i].get())) << i;
      EXPECT_NE(original.fds[i].get(), copy.fds[i].get()) << i;
    }
    received = numbersOf(copy);
    // The parcel is gone; the original kept its own descriptors and the copy owns new ones.
    EXPECT_EQ(baseline + 6, test_support::openDescriptorCount());
  }
  for (int fd : sent) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
  for (int fd : received) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  EXPECT_TRUE(syslog_capture::take().empty()) << "a descriptor was closed twice";
}

TEST(NativeHandle, RefusesToWriteAnEmptyDescriptor) {
  NativeHandle handle;
  handle.fds.push_back(wire::makeMemfd());
  handle.fds.emplace_back(-1);
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(STATUS_UNEXPECTED_NULL, handle.writeToParcel(parcel.get()));
}

// A write that runs into the parcel's size limit fails with STATUS_NO_MEMORY and leaves, with or
// without descriptors, the placeholder 0 where the size prefix goes, the fields written before
// the failure, and the position after them.
TEST(NativeHandle, WriteStoppedByTheSizeLimitLeavesThePlaceholder) {
  struct Case {
    const char* name;
    bool withDescriptor;
    size_t room;                 // bytes left below the limit where the record starts
    std::vector<int32_t> words;  // at the start afterwards
  };
  const Case cases[] = {
      {"no room for the prefix", false, 0, {}},
      {"room for the prefix only", false, 4, {0}},
      {"room for the prefix and the descriptor count", false, 8, {0, 0}},
      {"room for all but the last value: no value is written", false, 20, {0, 0}},
      {"descriptor: room for the prefix only", true, 4, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeHandle handle;
    if (c.withDescriptor) handle.fds.push_back(wire::makeMemfd());
    handle.ints = {5, 6, 7};
    ndk::ScopedAParcel parcel(AParcel_create());
    const int32_t start = static_cast<int32_t>(binder_host::internal::kMaxParcelSize - c.room);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));
    EXPECT_EQ(STATUS_NO_MEMORY, handle.writeToParcel(parcel.get()));
    EXPECT_EQ(start + static_cast<int32_t>(4 * c.words.size()),
              AParcel_getDataPosition(parcel.get()));
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));
    for (int32_t expected : c.words) {
      int32_t word = -1;
      ASSERT_EQ(STATUS_OK, AParcel_readInt32(parcel.get(), &word));
      EXPECT_EQ(expected, word);
    }
  }
}

// Reading images whose framing is unusual, into a handle that already holds ints {9} so that a
// field left alone shows.
TEST(NativeHandle, ReadsOnlyWhatTheSizePrefixCovers) {
  struct Case {
    const char* name;
    Image image;
    int32_t start;  // where the record begins
    binder_status_t status;
    std::vector<int32_t> ints;  // afterwards
    int32_t position;           // afterwards
  };
  const Case cases[] = {
      {"size 4: no field read", Image().i32s({4, kSentinel}), 0, STATUS_OK, {9}, 4},
      {"older peer: only fds", Image().i32s({8, 0, kSentinel}), 0, STATUS_OK, {9}, 8},
      {"newer peer: trailing field skipped",
       Image().i32s({20, 0, 1, 3, 77, kSentinel}),
       0,
       STATUS_OK,
       {3},
       20},
      {"size ends inside ints: read whole, position set back",
       Image().i32s({12, 0, 2, 5, 6, kSentinel}),
       0,
       STATUS_OK,
       {5, 6},
       12},
      {"size beyond the data", Image().i32s({400, 0, 1, 8}), 0, STATUS_OK, {8}, 400},
      {"size 0", Image().i32s({0, 0, 0}), 0, STATUS_BAD_VALUE, {9}, 4},
      {"size 3", Image().i32s({3, 0, 0}), 0, STATUS_BAD_VALUE, {9}, 4},
      {"size -1", Image().i32s({-1, 0, 0}), 0, STATUS_BAD_VALUE, {9}, 4},
      {"size INT32_MIN", Image().i32s({INT32_MIN, 0, 0}), 0, STATUS_BAD_VALUE, {9}, 4},
      {"end past INT32_MAX",
       Image().i32s({0, INT32_MAX - 3, 0, 1, 1}),
       4,
       STATUS_BAD_VALUE,
       {9},
       8},
      {"end exactly INT32_MAX",
       Image().i32s({0, INT32_MAX - 4, 0, 1, 1}),
       4,
       STATUS_OK,
       {1},
       INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = wire::parcelOf(c.image);
    ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), c.start));
    NativeHandle handle;
    handle.ints = {9};
    EXPECT_EQ(c.status, handle.readFromParcel(parcel.get()));
    EXPECT_EQ(c.ints, handle.ints);
    EXPECT_TRUE(handle.fds.empty());
    EXPECT_EQ(c.position, AParcel_getDataPosition(parcel.get()));
  }
}

TEST(NativeHandle, DataEndingBeforeTheDeclaredSizeShowsAtTheNextRead) {
  ndk::ScopedAParcel parcel = wire::parcelOf(Image().i32s({400, 0, 0}));
  NativeHandle handle;
  ASSERT_EQ(STATUS_OK, handle.readFromParcel(parcel.get()));
  int32_t next = 0;
  EXPECT_EQ(STATUS_NOT_ENOUGH_DATA, AParcel_readInt32(parcel.get(), &next));
}

// Each bad input, and why it is bad.
TEST(NativeHandle, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Image image;
    binder_status_t status;
  };
  const Case cases[] = {
      // Nothing at all where the size prefix should be.
      {"empty parcel", Image(), STATUS_NOT_ENOUGH_DATA},
      // The prefix promises fields, but the data stops before the descriptor count.
      {"ends after the prefix", Image().i32(12), STATUS_NOT_ENOUGH_DATA},
      // The ints count is there, its elements are not.
      {"ends inside ints", Image().i32s({20, 0, 2, 5}), STATUS_BAD_VALUE},
      // A count that the remaining bytes cannot hold must fail before anything is allocated.
      {"descriptor count INT32_MAX", Image().i32s({12, INT32_MAX, 0}), STATUS_BAD_VALUE},
      {"ints count INT32_MAX", Image().i32s({12, 0, INT32_MAX}), STATUS_BAD_VALUE},
      // Plain bytes can never be read back as a descriptor.
      {"descriptor where plain data was written", Image().i32s({24, 1, 0, 0, 0, 0}),
       STATUS_BAD_VALUE},
      // The null form of an array: no field is nullable.
      {"null descriptor array", Image().i32s({12, -1, 0}), STATUS_UNEXPECTED_NULL},
      {"null ints array", Image().i32s({12, 0, -1}), STATUS_UNEXPECTED_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = wire::parcelOf(c.image);
    NativeHandle handle;
    EXPECT_EQ(c.status, handle.readFromParcel(parcel.get()));
    // The descriptor list may already have been resized to the announced count, but it holds
    // nothing that was not read.
    for (const auto& fd : handle.fds) EXPECT_EQ(-1, fd.get());
  }
}

TEST(NativeHandle, RefusesTheNullDescriptor) {
  ndk::ScopedAParcel parcel(AParcel_create());
  const int32_t start = AParcel_getDataPosition(parcel.get());
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 0));
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 1));
  ASSERT_EQ(STATUS_OK, AParcel_writeParcelFileDescriptor(parcel.get(), -1));
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), 0));
  const int32_t end = AParcel_getDataPosition(parcel.get());
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));
  ASSERT_EQ(STATUS_OK, AParcel_writeInt32(parcel.get(), end - start));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), start));

  NativeHandle handle;
  EXPECT_EQ(STATUS_UNEXPECTED_NULL, handle.readFromParcel(parcel.get()));
}

TEST(NativeHandle, ReadingFewerDescriptorsClosesTheSurplus) {
  const int baseline = test_support::openDescriptorCount();
  NativeHandle source;
  source.fds.push_back(wire::makeMemfd());
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, source.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

  NativeHandle target;
  for (int i = 0; i < 3; ++i) target.fds.push_back(wire::makeMemfd());
  const std::vector<int> before = numbersOf(target);
  ASSERT_EQ(STATUS_OK, target.readFromParcel(parcel.get()));
  ASSERT_EQ(1u, target.fds.size());
  EXPECT_TRUE(wire::sameFile(source.fds[0].get(), target.fds[0].get()));
  // The element read in place replaced its descriptor; the surplus ones were destroyed.
  for (int fd : before) {
    if (fd != target.fds[0].get()) {
      EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
    }
  }
  parcel.reset();
  source = NativeHandle();
  target = NativeHandle();
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  EXPECT_TRUE(syslog_capture::take().empty());
}

// Closed descriptor numbers make every close fail and log, which shows the order of the closes.
TEST(NativeHandle, ClosesDescriptorsFromTheLastToTheFirst) {
  syslog_capture::take();
  std::vector<int> numbers;
  {
    NativeHandle handle;
    for (int i = 0; i < 3; ++i) {
      ndk::ScopedFileDescriptor fd = wire::makeMemfd();
      numbers.push_back(fd.get());
      handle.fds.push_back(std::move(fd));
    }
    for (int fd : numbers) ASSERT_EQ(0, ::close(fd));
    handle.ints = {1};
  }
  const std::vector<syslog_capture::Entry> logged = syslog_capture::take();
  ASSERT_EQ(3u, logged.size());
  for (size_t i = 0; i < 3; ++i) {
    const int fd = numbers[2 - i];
    EXPECT_EQ(LOG_ERR, logged[i].priority);
    EXPECT_EQ("Could not close FD " + std::to_string(fd) + ": " + strerror(EBADF), logged[i].text);
  }
}

TEST(NativeHandle, AFailedCloseDoesNotStopTheOthers) {
  syslog_capture::take();
  const int baseline = test_support::openDescriptorCount();
  std::vector<int> numbers;
  {
    NativeHandle handle;
    for (int i = 0; i < 3; ++i) handle.fds.push_back(wire::makeMemfd());
    numbers = numbersOf(handle);
    ASSERT_EQ(0, ::close(numbers[1]));
  }
  EXPECT_FALSE(test_support::isOpenDescriptor(numbers[0]));
  EXPECT_FALSE(test_support::isOpenDescriptor(numbers[2]));
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  const std::vector<syslog_capture::Entry> logged = syslog_capture::take();
  ASSERT_EQ(1u, logged.size());
  EXPECT_EQ(LOG_ERR, logged[0].priority);
  EXPECT_EQ("Could not close FD " + std::to_string(numbers[1]) + ": " + strerror(EBADF),
            logged[0].text);
}

TEST(NativeHandle, MovingHandsOverTheDescriptors) {
  const int baseline = test_support::openDescriptorCount();
  NativeHandle first;
  first.fds.push_back(wire::makeMemfd());
  first.ints = {4};
  const int fd = first.fds[0].get();

  NativeHandle second(std::move(first));
  ASSERT_EQ(1u, second.fds.size());
  EXPECT_EQ(fd, second.fds[0].get());
  EXPECT_EQ(std::vector<int32_t>{4}, second.ints);

  NativeHandle third;
  third.fds.push_back(wire::makeMemfd());
  const int replaced = third.fds[0].get();
  third = std::move(second);
  EXPECT_FALSE(test_support::isOpenDescriptor(replaced));
  EXPECT_TRUE(test_support::isOpenDescriptor(fd));
  ASSERT_EQ(1u, third.fds.size());
  EXPECT_EQ(fd, third.fds[0].get());
  third = NativeHandle();
  EXPECT_FALSE(test_support::isOpenDescriptor(fd));
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  EXPECT_TRUE(syslog_capture::take().empty());
}

}  // namespace
