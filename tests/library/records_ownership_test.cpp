// Ownership of the descriptors that records carry in their AiBuffer: writing gives nothing away,
// reading hands the record new descriptors of its own, destroying a record closes each of them
// exactly once, from the last to the first, and a close that fails is logged without stopping
// the others.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../platform/syslog_capture.h"
#include "record_traits.h"
#include "test_support.h"

namespace {

using namespace records;  // NOLINT(google-build-using-namespace)

void addDescriptors(AiBuffer* buffer, size_t count) {
  for (size_t i = 0; i < count; ++i) buffer->nativeHandle.fds.push_back(wire::makeMemfd());
}

std::vector<int> numbersOf(const AiBuffer& buffer) {
  std::vector<int> numbers;
  for (const auto& fd : buffer.nativeHandle.fds) numbers.push_back(fd.get());
  return numbers;
}

std::string closeFailure(int fd) {
  return "Could not close FD " + std::to_string(fd) + ": " + strerror(EBADF);
}

// A record of each kind that owns descriptors, with `count` of them in its buffer, and access to
// that buffer.
template <typename T>
struct Owner;
template <>
struct Owner<AiBuffer> {
  static AiBuffer make(size_t count) {
    AiBuffer buffer = Traits<AiBuffer>::sample();
    addDescriptors(&buffer, count);
    return buffer;
  }
  static AiBuffer& buffer(AiBuffer& record) { return record; }
};
template <>
struct Owner<AiTensor> {
  static AiTensor make(size_t count) {
    AiTensor tensor = Traits<AiTensor>::sample();
    addDescriptors(&tensor.buffer, count);
    return tensor;
  }
  static AiBuffer& buffer(AiTensor& record) { return record.buffer; }
};
template <>
struct Owner<AiModel> {
  static AiModel make(size_t count) {
    AiModel model = Traits<AiModel>::sample();
    addDescriptors(&model.buffer, count);
    return model;
  }
  static AiBuffer& buffer(AiModel& record) { return record.buffer; }
};

template <typename T>
class DescriptorOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    syslog_capture::take();
    baseline_ = test_support::openDescriptorCount();
  }
  void TearDown() override { EXPECT_EQ(baseline_, test_support::openDescriptorCount()); }

  int baseline_ = 0;
};

using OwningRecords = ::testing::Types<AiBuffer, AiTensor, AiModel>;
TYPED_TEST_SUITE(DescriptorOwnership, OwningRecords);

// Writing keeps the record's descriptors; reading gives the reader duplicates of the same files;
// once record, copy and parcel are gone every descriptor is closed, each exactly once (a second
// close of a number would fail and be logged).
TYPED_TEST(DescriptorOwnership, RoundTripClosesEachDescriptorOnce) {
  std::vector<int> sent;
  std::vector<int> received;
  {
    TypeParam original = Owner<TypeParam>::make(3);
    sent = numbersOf(Owner<TypeParam>::buffer(original));
    TypeParam copy{};
    {
      ndk::ScopedAParcel parcel(AParcel_create());
      ASSERT_EQ(STATUS_OK, original.writeToParcel(parcel.get()));
      ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));
      ASSERT_EQ(STATUS_OK, copy.readFromParcel(parcel.get()));
    }
    EXPECT_TRUE(allFieldsEqual(copy, original)) << fieldReport(copy, original);
    received = numbersOf(Owner<TypeParam>::buffer(copy));
    ASSERT_EQ(sent.size(), received.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(test_support::isOpenDescriptor(sent[i])) << "writing gave away " << sent[i];
      EXPECT_NE(sent[i], received[i]);
      EXPECT_TRUE(wire::sameFile(sent[i], received[i])) << "descriptor " << i;
    }
    EXPECT_EQ(this->baseline_ + 6, test_support::openDescriptorCount());
  }
  for (int fd : sent) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
  for (int fd : received) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
  EXPECT_TRUE(syslog_capture::take().empty()) << "a descriptor was closed twice";
}

// Reading into a record that already holds descriptors (the client reading a result into its
// caller's object) closes the ones it held and keeps the received ones.
TYPED_TEST(DescriptorOwnership, ReadingReplacesTheDescriptorsHeld) {
  TypeParam source = Owner<TypeParam>::make(1);
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(STATUS_OK, source.writeToParcel(parcel.get()));
  ASSERT_EQ(STATUS_OK, AParcel_setDataPosition(parcel.get(), 0));

  TypeParam target = Owner<TypeParam>::make(2);
  const std::vector<int> held = numbersOf(Owner<TypeParam>::buffer(target));
  ASSERT_EQ(STATUS_OK, target.readFromParcel(parcel.get()));
  parcel.reset();
  const std::vector<int> now = numbersOf(Owner<TypeParam>::buffer(target));
  ASSERT_EQ(1u, now.size());
  EXPECT_TRUE(wire::sameFile(numbersOf(Owner<TypeParam>::buffer(source))[0], now[0]));
  // source 1, target 1.
  EXPECT_EQ(this->baseline_ + 2, test_support::openDescriptorCount());
  EXPECT_TRUE(syslog_capture::take().empty());
}

// Closed numbers make each close fail and log, which shows the order of the closes.
TYPED_TEST(DescriptorOwnership, ClosesFromTheLastDescriptorToTheFirst) {
  std::vector<int> numbers;
  {
    TypeParam record = Owner<TypeParam>::make(4);
    numbers = numbersOf(Owner<TypeParam>::buffer(record));
    for (int fd : numbers) ASSERT_EQ(0, ::close(fd));
  }
  const std::vector<syslog_capture::Entry> logged = syslog_capture::take();
  ASSERT_EQ(numbers.size(), logged.size());
  for (size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(LOG_ERR, logged[i].priority);
    EXPECT_EQ(closeFailure(numbers[numbers.size() - 1 - i]), logged[i].text);
  }
}

TYPED_TEST(DescriptorOwnership, AFailedCloseDoesNotStopTheOthers) {
  std::vector<int> numbers;
  {
    TypeParam record = Owner<TypeParam>::make(3);
    numbers = numbersOf(Owner<TypeParam>::buffer(record));
    ASSERT_EQ(0, ::close(numbers[1]));
    // An empty slot closes nothing and logs nothing.
    Owner<TypeParam>::buffer(record).nativeHandle.fds.emplace_back(-1);
  }
  EXPECT_FALSE(test_support::isOpenDescriptor(numbers[0]));
  EXPECT_FALSE(test_support::isOpenDescriptor(numbers[2]));
  const std::vector<syslog_capture::Entry> logged = syslog_capture::take();
  ASSERT_EQ(1u, logged.size());
  EXPECT_EQ(LOG_ERR, logged[0].priority);
  EXPECT_EQ(closeFailure(numbers[1]), logged[0].text);
}

TYPED_TEST(DescriptorOwnership, MovingHandsOverTheDescriptors) {
  TypeParam first = Owner<TypeParam>::make(2);
  const std::vector<int> numbers = numbersOf(Owner<TypeParam>::buffer(first));
  TypeParam second(std::move(first));
  EXPECT_EQ(numbers, numbersOf(Owner<TypeParam>::buffer(second)));

  TypeParam third = Owner<TypeParam>::make(1);
  const int replaced = numbersOf(Owner<TypeParam>::buffer(third))[0];
  third = std::move(second);
  EXPECT_FALSE(test_support::isOpenDescriptor(replaced));
  EXPECT_EQ(numbers, numbersOf(Owner<TypeParam>::buffer(third)));
  for (int fd : numbers) EXPECT_TRUE(test_support::isOpenDescriptor(fd));
  EXPECT_TRUE(syslog_capture::take().empty());
}

// A descriptor of -1 cannot travel as a required descriptor: the write fails and says why.
TYPED_TEST(DescriptorOwnership, RefusesToWriteAnEmptyDescriptor) {
  TypeParam record = Owner<TypeParam>::make(1);
  Owner<TypeParam>::buffer(record).nativeHandle.fds.emplace_back(-1);
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(STATUS_UNEXPECTED_NULL, record.writeToParcel(parcel.get()));
}

// Destroying a vector of tensors closes the descriptors of every element.
TEST(TensorVector, DestroyingItClosesEveryElementsDescriptors) {
  syslog_capture::take();
  const int baseline = test_support::openDescriptorCount();
  std::vector<int> numbers;
  {
    std::vector<AiTensor> tensors;
    for (int i = 0; i < 3; ++i) tensors.push_back(Owner<AiTensor>::make(2));
    for (const AiTensor& tensor : tensors) {
      for (int fd : numbersOf(tensor.buffer)) numbers.push_back(fd);
    }
    EXPECT_EQ(baseline + 6, test_support::openDescriptorCount());
  }
  for (int fd : numbers) EXPECT_FALSE(test_support::isOpenDescriptor(fd)) << fd;
  EXPECT_EQ(baseline, test_support::openDescriptorCount());
  EXPECT_TRUE(syslog_capture::take().empty());
}

}  // namespace
