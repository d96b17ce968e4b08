// Status objects when memory runs out: this binary replaces the global operator new so that a
// test can make the allocations of its own thread fail, and shows that every constructor then
// gives the one shared out-of-memory status, which AStatus_delete leaves alone.
#include <android/binder_auto_utils.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>

namespace {

thread_local bool failAllocations = false;

void* allocate(size_t size) {
  if (failAllocations) throw std::bad_alloc();
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Allocations of this thread fail while it lives.
class FailingAllocations {
 public:
  FailingAllocations() { failAllocations = true; }
  ~FailingAllocations() { failAllocations = false; }
};

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }

TEST(StatusOutOfMemory, EveryConstructorGivesTheSharedStatusThatDeleteLeavesAlone) {
  AStatus* made[5] = {};
  AStatus* ok = nullptr;
  {
    FailingAllocations failing;
    made[0] = AStatus_fromExceptionCode(EX_ILLEGAL_STATE);
    made[1] = AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied");
    made[2] = AStatus_fromServiceSpecificError(3);
    made[3] = AStatus_fromServiceSpecificErrorWithMessage(4, "four");
    made[4] = AStatus_fromStatus(STATUS_BAD_VALUE);
    // An ok status needs no memory of its own: it stays ok.
    ok = AStatus_newOk();
  }
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(AStatus_isOk(ok));
  EXPECT_NE(ok, made[0]);
  AStatus_delete(ok);
  for (AStatus* status : made) {
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status, made[0]);
    EXPECT_FALSE(AStatus_isOk(status));
    EXPECT_EQ(AStatus_getExceptionCode(status), EX_TRANSACTION_FAILED);
    EXPECT_EQ(AStatus_getStatus(status), STATUS_NO_MEMORY);
  }
  // Deleted once per handle, as every caller does: the shared object survives each deletion.
  for (AStatus* status : made) AStatus_delete(status);
  AStatus* again = nullptr;
  {
    FailingAllocations failing;
    again = AStatus_fromServiceSpecificError(5);
    // The same through the C++ handle, whose destructor deletes it.
    ndk::ScopedAStatus scoped = ndk::ScopedAStatus::fromServiceSpecificError(6);
  }
  EXPECT_EQ(again, made[0]);
  EXPECT_EQ(AStatus_getExceptionCode(again), EX_TRANSACTION_FAILED);
  EXPECT_EQ(AStatus_getStatus(again), STATUS_NO_MEMORY);
  AStatus_delete(again);
  // Once memory is back, statuses are made again.
  AStatus* fresh = AStatus_fromServiceSpecificError(7);
  EXPECT_NE(fresh, made[0]);
  EXPECT_EQ(AStatus_getServiceSpecificError(fresh), 7);
  AStatus_delete(fresh);
}
