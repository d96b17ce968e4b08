// Binder objects are freed once every reference is given back: the paths that take a reference
// and must return it on their own (a binder write that fails, a death link that is ended),
// checked with the count of live binder objects, so that a kept reference fails in every build,
// not only under a leak checker.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/live_objects.h>
#include <binder_host/session.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "../peers/transport_service.h"

using namespace transport_test;

namespace {

void onDied(void*) {}

// Waits until the process holds only the binders and sessions it held before.
void expectBackTo(size_t binders, size_t sessions) {
  EXPECT_TRUE(eventually([&] {
    return binder_host::liveBinderCount() == binders && binder_host::liveSessionCount() == sessions;
  })) << binder_host::liveBinderCount()
      << " binders (" << binders << " before), " << binder_host::liveSessionCount() << " sessions ("
      << sessions << " before)";
}

}  // namespace

TEST(BinderLifetime, CountsObjectsUntilTheirLastReference) {
  const size_t before = binder_host::liveBinderCount();
  AIBinder* object = newObject();
  EXPECT_EQ(binder_host::liveBinderCount(), before + 1);
  AIBinder_Weak* weak = AIBinder_Weak_new(object);
  AIBinder_decStrong(object);
  // The last strong reference has gone, but a weak one keeps the object itself.
  EXPECT_EQ(binder_host::liveBinderCount(), before + 1);
  EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
  AIBinder_Weak_delete(weak);
  EXPECT_EQ(binder_host::liveBinderCount(), before);
}

TEST(BinderLifetime, FailedBinderWriteKeepsNoReference) {
  // A binder's slot must be aligned: a write at an odd position fails, after the reference for
  // the slot has been taken.
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote binder" : "local binder");
    const size_t binders = binder_host::liveBinderCount();
    const size_t sessions = binder_host::liveSessionCount();
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    AIBinder* object = newObject(destroyed);
    AIBinder* written = object;
    if (remote) {
      written = binder_host::makeSessionPair(object);
      ASSERT_NE(written, nullptr);
      AIBinder_decStrong(object);  // the serving session holds it now
    }
    const int32_t count = AIBinder_debugGetRefCount(written);
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(AParcel_writeInt32(parcel, 1), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel, 2), STATUS_OK);
    EXPECT_EQ(AParcel_writeStrongBinder(parcel, written), STATUS_BAD_VALUE);
    EXPECT_EQ(AIBinder_debugGetRefCount(written), count);
    AParcel_delete(parcel);
    AIBinder_decStrong(written);
    // The object is freed; for a remote binder the peer's export is given back too, which ends
    // the idle sessions and frees the object they served.
    expectBackTo(binders, sessions);
    EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
  }
}

TEST(BinderLifetime, UnlinkedDeathRecipientKeepsNoReference) {
  const size_t binders = binder_host::liveBinderCount();
  const size_t sessions = binder_host::liveSessionCount();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* object = newObject(destroyed);
  AIBinder* remote = binder_host::makeSessionPair(object);
  ASSERT_NE(remote, nullptr);
  AIBinder_decStrong(object);
  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(onDied);
  int cookie = 0;
  ASSERT_EQ(AIBinder_linkToDeath(remote, recipient, &cookie), STATUS_OK);
  ASSERT_EQ(AIBinder_unlinkToDeath(remote, recipient, &cookie), STATUS_OK);
  AIBinder_DeathRecipient_delete(recipient);
  AIBinder_decStrong(remote);
  expectBackTo(binders, sessions);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
}
