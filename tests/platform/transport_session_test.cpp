// The transport inside one process: a session pair over socketpair(), so the served object is
// remote to the caller while both ends are in this test.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/dispatch_limits.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../peers/transport_service.h"
#include "test_support.h"

using namespace transport_test;

namespace {

// A served object with a destruction counter and the remote binder of a session pair for it.
struct Pair {
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* remote = nullptr;

  Pair() {
    AIBinder* object = newObject(destroyed);
    remote = binder_host::makeSessionPair(object);
    AIBinder_decStrong(object);  // the serving session holds it now
  }
  ~Pair() {
    if (remote != nullptr) AIBinder_decStrong(remote);
  }
};

int32_t recordedCount(AIBinder* binder, std::vector<int32_t>* values) {
  values->clear();
  binder_status_t status = call(binder, kRecorded, nullptr, [&](const AParcel* p) {
    return AParcel_readInt32Array(p, values, [](void* data, int32_t length, int32_t** buffer) {
      auto* out = static_cast<std::vector<int32_t>*>(data);
      if (length < 0) return false;
      out->resize(static_cast<size_t>(length));
      *buffer = out->data();
      return true;
    });
  });
  return status == STATUS_OK ? static_cast<int32_t>(values->size()) : -1;
}

// Same file: same device and inode.
bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Waits until sessions of earlier tests have closed their sockets: the descriptor count is then
// steady.
int settledDescriptorCount() {
  eventually([] { return binder_host::liveSessionCount() <= 2; });
  int count = test_support::openDescriptorCount();
  for (int stable = 0; stable < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = test_support::openDescriptorCount();
    stable = now == count ? stable + 1 : 0;
    count = now;
  }
  return count;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 8192 && limit.rlim_max > limit.rlim_cur) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

TEST(TransportSession, ServedObjectIsRemoteAndAnswers) {
  Pair pair;
  ASSERT_NE(pair.remote, nullptr);
  EXPECT_TRUE(AIBinder_isRemote(pair.remote));
  EXPECT_TRUE(AIBinder_isAlive(pair.remote));
  EXPECT_EQ(AIBinder_ping(pair.remote), STATUS_OK);
  int32_t sum = 0;
  ASSERT_EQ(add(pair.remote, 2, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(AIBinder_getUserData(pair.remote), nullptr);
}

TEST(TransportSession, BindersKeepTheirIdentityBothWays) {
  Pair pair;
  // A local object goes out and comes back as itself.
  AIBinder* local = newObject();
  AIBinder* back = nullptr;
  ASSERT_EQ(sendBinder(pair.remote, kEchoBinder, local, &back), STATUS_OK);
  EXPECT_EQ(back, local);
  AIBinder_decStrong(back);
  AIBinder_decStrong(local);

  // The remote object sent to its owner comes back as the same remote binder, twice.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    back = nullptr;
    ASSERT_EQ(sendBinder(pair.remote, kEchoBinder, pair.remote, &back), STATUS_OK);
    EXPECT_EQ(back, pair.remote);
    AIBinder_decStrong(back);
  }

  // Null travels as null.
  back = pair.remote;
  ASSERT_EQ(sendBinder(pair.remote, kEchoBinder, nullptr, &back), STATUS_OK);
  EXPECT_EQ(back, nullptr);
}

TEST(TransportSession, RemoteBinderOfAnotherSessionIsServedOnwards) {
  Pair first;
  Pair second;
  // The second service calls the first one's object through us: we forward its calls.
  int32_t answer = 0;
  ASSERT_EQ(call(
                second.remote, kCallBack,
                [&](AParcel* p) {
                  binder_status_t s = AParcel_writeStrongBinder(p, first.remote);
                  return s == STATUS_OK ? AParcel_writeInt32(p, 41) : s;
                },
                [&](const AParcel* p) { return AParcel_readInt32(p, &answer); }),
            STATUS_OK);
  EXPECT_EQ(answer, 42);
}

TEST(TransportSession, NestedCallbackRunsOnTheWaitingThread) {
  Pair pair;
  AIBinder* local = newObject();
  int32_t answer = 0;
  ASSERT_EQ(call(
                pair.remote, kCallBack,
                [&](AParcel* p) {
                  binder_status_t s = AParcel_writeStrongBinder(p, local);
                  return s == STATUS_OK ? AParcel_writeInt32(p, 9) : s;
                },
                [&](const AParcel* p) { return AParcel_readInt32(p, &answer); }),
            STATUS_OK);
  EXPECT_EQ(answer, 10);
  AIBinder_decStrong(local);
}

TEST(TransportSession, ObjectLivesWhileThePeerHoldsIt) {
  Pair pair;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* local = newObject(destroyed);
  ASSERT_EQ(sendBinder(pair.remote, kHoldBinder, local), STATUS_OK);
  AIBinder_decStrong(local);
  // Still held by the peer: a round trip later it is alive.
  int32_t sum = 0;
  ASSERT_EQ(add(pair.remote, 1, 1, &sum), STATUS_OK);
  EXPECT_EQ(destroyed->load(), 0);
  ASSERT_EQ(call(pair.remote, kDropHeld, nullptr), STATUS_OK);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
}

TEST(TransportSession, ObjectReleasedByThePeerMayCallTheSessionWhenDestroyed) {
  // The release is read by a thread holding the session's reader role; the object's destruction
  // must not run before that thread gives the role up, or the call below could never be read.
  Pair pair;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<binder_status_t> fromDestructor{STATUS_UNKNOWN_ERROR};
  AIBinder* remote = pair.remote;
  AIBinder* local = newObject(destroyed, [&] {
    int32_t sum = 0;
    fromDestructor = add(remote, 2, 2, &sum);
  });
  ASSERT_EQ(sendBinder(pair.remote, kHoldBinder, local), STATUS_OK);
  AIBinder_decStrong(local);
  ASSERT_EQ(call(pair.remote, kDropHeld, nullptr), STATUS_OK);
  // Keep a call waiting so that this thread is likely the reader when the release arrives.
  ASSERT_EQ(call(pair.remote, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, 50); }),
            STATUS_OK);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
  EXPECT_EQ(fromDestructor.load(), STATUS_OK);
}

TEST(TransportSession, PeerReferencesGoWhenTheSessionEnds) {
  Pair pair;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* local = newObject(destroyed);
  ASSERT_EQ(sendBinder(pair.remote, kHoldBinder, local), STATUS_OK);
  AIBinder_decStrong(local);
  ASSERT_TRUE(binder_host::endSessionOf(pair.remote));
  // Our export goes with our end; the served root goes with the other end.
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
  EXPECT_TRUE(eventually([&] { return pair.destroyed->load() == 1; }));
}

TEST(TransportSession, ServedObjectGoesWithTheLastRemoteReference) {
  const size_t sessionsBefore = binder_host::liveSessionCount();
  auto pair = std::make_unique<Pair>();
  EXPECT_EQ(binder_host::liveSessionCount(), sessionsBefore + 2);
  AIBinder* extra = pair->remote;
  AIBinder_incStrong(extra);
  auto destroyed = pair->destroyed;
  pair.reset();
  int32_t sum = 0;
  ASSERT_EQ(add(extra, 1, 2, &sum), STATUS_OK);
  EXPECT_EQ(destroyed->load(), 0);
  AIBinder_decStrong(extra);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
  EXPECT_TRUE(eventually([&] { return binder_host::liveSessionCount() == sessionsBefore; }));
}

TEST(TransportSession, DescriptorsCrossAndStayOwnedOnce) {
  Pair pair;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Warm up the platform's own descriptors before counting.
  int32_t sum = 0;
  ASSERT_EQ(add(pair.remote, 0, 0, &sum), STATUS_OK);
  const int before = settledDescriptorCount();
  for (int i = 0; i < 10000; ++i) {
    std::vector<int> back;
    ASSERT_EQ(call(
                  pair.remote, kEchoFds,
                  [&](AParcel* p) {
                    binder_status_t s = AParcel_writeInt32(p, 2);
                    if (s == STATUS_OK) s = AParcel_writeParcelFileDescriptor(p, pipeFds[0]);
                    if (s == STATUS_OK) s = AParcel_writeParcelFileDescriptor(p, pipeFds[1]);
                    return s;
                  },
                  [&](const AParcel* p) { return readFds(p, &back); }),
              STATUS_OK);
    ASSERT_EQ(back.size(), 2u);
    if (i % 1000 == 0) {
      EXPECT_TRUE(sameFile(back[0], pipeFds[0]));
      EXPECT_TRUE(sameFile(back[1], pipeFds[1]));
      ASSERT_EQ(write(back[1], "x", 1), 1);
      char c = 0;
      ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
      EXPECT_EQ(c, 'x');
    }
    for (int fd : back) close(fd);
  }
  EXPECT_TRUE(eventually([&] { return test_support::openDescriptorCount() == before; }));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(TransportSession, CarriesThousandsOfDescriptorsInOneTransaction) {
  raiseDescriptorLimit();
  Pair pair;
  int32_t sum = 0;
  ASSERT_EQ(add(pair.remote, 0, 0, &sum), STATUS_OK);
  int original = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);
  const int before = settledDescriptorCount();
  for (int count : {253, 254, 1024}) {
    SCOPED_TRACE(count);
    std::vector<int> back;
    ASSERT_EQ(call(
                  pair.remote, kEchoFds,
                  [&](AParcel* p) {
                    binder_status_t s = AParcel_writeInt32(p, count);
                    for (int i = 0; i < count && s == STATUS_OK; ++i) {
                      s = AParcel_writeParcelFileDescriptor(p, original);
                    }
                    return s;
                  },
                  [&](const AParcel* p) { return readFds(p, &back); }),
              STATUS_OK);
    ASSERT_EQ(back.size(), static_cast<size_t>(count));
    for (int fd : back) {
      EXPECT_TRUE(sameFile(fd, original));
      close(fd);
    }
  }
  EXPECT_TRUE(eventually([&] { return test_support::openDescriptorCount() == before; }));
  close(original);
}

TEST(TransportSession, OnewayCallsArriveInTheOrderSent) {
  Pair pair;
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(call(
                  pair.remote, kRecordOneway, [&](AParcel* p) { return AParcel_writeInt32(p, i); },
                  nullptr, FLAG_ONEWAY),
              STATUS_OK);
  }
  std::vector<int32_t> values;
  ASSERT_TRUE(eventually([&] { return recordedCount(pair.remote, &values) == kCalls; }));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], i);
}

TEST(TransportSession, ServedStatusIsReturnedAndItsReplyDropped) {
  Pair pair;
  for (binder_status_t served :
       std::vector<binder_status_t>{STATUS_BAD_VALUE, STATUS_UNKNOWN_ERROR, -1234}) {
    SCOPED_TRACE(served);
    ASSERT_TRUE(AIBinder_associateClass(pair.remote, testClass()));
    AParcel* request = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(pair.remote, &request), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(request, served), STATUS_OK);
    AParcel* reply = nullptr;
    EXPECT_EQ(AIBinder_transact(pair.remote, kFailWith, &request, &reply, 0), served);
    EXPECT_EQ(reply, nullptr);
    AParcel_delete(reply);
  }
  int32_t sum = 0;
  EXPECT_EQ(add(pair.remote, 1, 2, &sum), STATUS_OK);
}

TEST(TransportSession, TransactionsOverOneMiBFailWithoutEndingTheSession) {
  Pair pair;
  // Exactly the limit goes through.
  ASSERT_TRUE(AIBinder_associateClass(pair.remote, testClass()));
  AParcel* request = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(pair.remote, &request), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(request, 20), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(request, 22), STATUS_OK);
  request->data.resize(binder_host::internal::kMaxTransactionSize);
  AParcel* reply = nullptr;
  ASSERT_EQ(AIBinder_transact(pair.remote, kAdd, &request, &reply, 0), STATUS_OK);
  int32_t sum = 0;
  EXPECT_EQ(AParcel_readInt32(reply, &sum), STATUS_OK);
  EXPECT_EQ(sum, 42);
  AParcel_delete(reply);

  // One word more fails on our side, two-way and one-way alike.
  for (binder_flags_t flags : {binder_flags_t{0}, binder_flags_t{FLAG_ONEWAY}}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(AIBinder_prepareTransaction(pair.remote, &request), STATUS_OK);
    request->data.resize(binder_host::internal::kMaxTransactionSize + 4);
    reply = nullptr;
    EXPECT_EQ(AIBinder_transact(pair.remote, kAdd, &request, &reply, flags),
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(reply, nullptr);
  }
  EXPECT_TRUE(AIBinder_isAlive(pair.remote));
  EXPECT_EQ(add(pair.remote, 1, 2, &sum), STATUS_OK);
  EXPECT_EQ(sum, 3);
}

TEST(TransportSession, ServedCallsSeeTheCallersCredentials) {
  Pair pair;
  int32_t uid = -1, pid = -1;
  ASSERT_EQ(call(pair.remote, kCallerIdentity, nullptr,
                 [&](const AParcel* p) {
                   binder_status_t s = AParcel_readInt32(p, &uid);
                   return s == STATUS_OK ? AParcel_readInt32(p, &pid) : s;
                 }),
            STATUS_OK);
  EXPECT_EQ(static_cast<uid_t>(uid), getuid());
  EXPECT_EQ(static_cast<pid_t>(pid), getpid());
  EXPECT_EQ(AIBinder_getCallingPid(), getpid());
  EXPECT_EQ(AIBinder_getCallingUid(), getuid());
}

TEST(TransportSession, EndedSessionFailsCallsAndRunsDeathRecipientsOnce) {
  Pair pair;
  static std::atomic<int> deaths{0};
  deaths = 0;
  AIBinder_DeathRecipient* recipient =
      AIBinder_DeathRecipient_new([](void*) { deaths.fetch_add(1); });
  ASSERT_EQ(AIBinder_linkToDeath(pair.remote, recipient, nullptr), STATUS_OK);

  // A call waiting in the peer when the session ends returns at once.
  std::atomic<binder_status_t> blocked{STATUS_OK};
  std::thread waiter([&] {
    blocked = call(pair.remote, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, 3000); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(binder_host::endSessionOf(pair.remote));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(blocked.load(), STATUS_DEAD_OBJECT);

  EXPECT_FALSE(AIBinder_isAlive(pair.remote));
  int32_t sum = 0;
  EXPECT_EQ(add(pair.remote, 1, 2, &sum), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_ping(pair.remote), STATUS_DEAD_OBJECT);
  EXPECT_TRUE(eventually([] { return deaths.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_FALSE(binder_host::endSessionOf(nullptr));
  AIBinder_DeathRecipient_delete(recipient);
}

// Calls of several threads waiting on one connection when its session ends all return at once:
// the one reading the socket and those asleep until their reply is routed to them. The peer is
// raw: it reads the calls and answers none. Each call carries a binder, so all take the first
// connection (a binder-free call would open a lane).
TEST(TransportSession, EveryCallWaitingWhenItsSessionEndsReturns) {
  constexpr int kWaiters = 3;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  AIBinder* root = binder_host::connectSocket(fds[0]);
  ASSERT_NE(root, nullptr);
  binder_host::internal::FrameChannel peer(fds[1]);
  struct Waiting {
    std::atomic<int> returned{0};
    std::atomic<int> deadObject{0};
  };
  auto waiting = std::make_shared<Waiting>();
  AIBinder* local = newObject();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([waiting, root, local] {
      AParcel* in = AParcel_create();
      AParcel* out = nullptr;
      binder_status_t status = AParcel_writeStrongBinder(in, local);
      if (status == STATUS_OK) {
        status = AIBinder_transact(root, FIRST_CALL_TRANSACTION, &in, &out, 0);
      } else {
        AParcel_delete(in);
      }
      AParcel_delete(out);
      if (status == STATUS_DEAD_OBJECT) waiting->deadObject.fetch_add(1);
      waiting->returned.fetch_add(1);
    });
  }
  // Every call has been sent: its thread waits.
  int calls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < kWaiters && std::chrono::steady_clock::now() < deadline) {
    pollfd readable = {peer.fd(), POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    std::vector<binder_host::internal::Frame> frames;
    binder_host::internal::EndNote error;
    const auto result = peer.read(false, &frames, &error);
    ASSERT_TRUE(result == binder_host::internal::ReadResult::kFrames ||
                result == binder_host::internal::ReadResult::kWouldBlock)
        << error.text;
    for (const auto& frame : frames) {
      calls += frame.header.type == binder_host::internal::FrameType::kTransaction;
    }
  }
  ASSERT_EQ(calls, kWaiters);
  EXPECT_EQ(binder_host::connectionCountOf(root), 1u);
  ASSERT_TRUE(binder_host::endSessionOf(root));
  const bool allReturned = eventually([&] { return waiting->returned.load() == kWaiters; }, 2000);
  EXPECT_TRUE(allReturned) << waiting->returned.load() << " of " << kWaiters
                           << " waiting calls returned";
  EXPECT_EQ(waiting->deadObject.load(), waiting->returned.load());
  if (allReturned) {
    for (std::thread& waiter : waiters) waiter.join();
    AIBinder_decStrong(local);
    AIBinder_decStrong(root);
  } else {
    // Left asleep for good: they keep what they use.
    for (std::thread& waiter : waiters) waiter.detach();
  }
}

// The callback deadline (lowered to 250 ms here) holds for calls into objects of a peer that
// connected to us, and for those alone: a client's call into its service may run longer, and a
// service's call into a client's object that answers too late returns STATUS_TIMED_OUT (the
// client's session ends with it).
TEST(TransportSession, OnlyCallsIntoAConnectedPeersObjectsHaveADeadline) {
  const binder_host::DispatchLimits saved = binder_host::dispatchLimits();
  binder_host::DispatchLimits limits = saved;
  limits.callbackTimeoutMs = 250;
  binder_host::setDispatchLimits(limits);
  constexpr int32_t kLongerMs = 1500;

  {
    Pair pair;
    ASSERT_NE(pair.remote, nullptr);
    EXPECT_EQ(
        call(pair.remote, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, kLongerMs); }),
        STATUS_OK);
    EXPECT_TRUE(AIBinder_isAlive(pair.remote));
  }

  // A served object that calls kBlock(kLongerMs) on the binder it is given and keeps the status.
  static std::atomic<binder_status_t> calledBack{STATUS_OK};
  static std::atomic<bool> returned{false};
  calledBack = STATUS_OK;
  returned = false;
  static const AIBinder_Class* callsBack = AIBinder_Class_define(
      "binder_host.test.ICallsBack", [](void*) -> void* { return nullptr; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel* in, AParcel*) -> binder_status_t {
        AIBinder* client = nullptr;
        const binder_status_t status = AParcel_readStrongBinder(in, &client);
        if (status != STATUS_OK) return status;
        calledBack =
            call(client, kBlock, [](AParcel* p) { return AParcel_writeInt32(p, kLongerMs); });
        returned = true;
        AIBinder_decStrong(client);
        return STATUS_OK;
      });
  AIBinder* service = AIBinder_new(callsBack, nullptr);
  AIBinder* remote = binder_host::makeSessionPair(service);
  AIBinder_decStrong(service);
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(remote, callsBack));
  AIBinder* local = newObject();
  AParcel* request = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(remote, &request), STATUS_OK);
  ASSERT_EQ(AParcel_writeStrongBinder(request, local), STATUS_OK);
  AParcel* reply = nullptr;
  // The call back runs on this thread while it waits, past the deadline: the session ends.
  EXPECT_EQ(AIBinder_transact(remote, FIRST_CALL_TRANSACTION, &request, &reply, 0),
            STATUS_DEAD_OBJECT);
  AParcel_delete(reply);
  EXPECT_TRUE(eventually([] { return returned.load(); }));
  EXPECT_EQ(calledBack.load(), STATUS_TIMED_OUT);
  EXPECT_FALSE(AIBinder_isAlive(remote));
  AIBinder_decStrong(remote);
  AIBinder_decStrong(local);
  binder_host::setDispatchLimits(saved);
}

TEST(TransportSession, ManyThreadsCallAtOnce) {
  Pair pair;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int32_t sum = 0;
        if (add(pair.remote, t, i, &sum) != STATUS_OK || sum != t + i) failures.fetch_add(1);
        if (i % 50 == 0) {
          AIBinder* local = newObject();
          AIBinder* back = nullptr;
          if (sendBinder(pair.remote, kEchoBinder, local, &back) != STATUS_OK || back != local) {
            failures.fetch_add(1);
          }
          if (back != nullptr) AIBinder_decStrong(back);
          AIBinder_decStrong(local);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TransportSession, CallsBothWaysFromManyThreadsKeepBeingServed) {
  // Threads of both ends call each other at once: each end's socket is read by waiting threads
  // and by the pool in turn, the reader role passes between them and epoll's mode flips with the
  // traffic; every call must still be read and answered, and calls after the storm too.
  AIBinder* object = newObject();
  auto* state = static_cast<ObjectState*>(AIBinder_getUserData(object));
  AIBinder* remote = binder_host::makeSessionPair(object);
  ASSERT_NE(remote, nullptr);
  AIBinder* listener = newObject();
  ASSERT_EQ(sendBinder(remote, kHoldBinder, listener), STATUS_OK);
  AIBinder* back = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->held.size(), 1u);
    back = state->held.front();  // the listener, as the serving end sees it
    AIBinder_incStrong(back);
  }
  std::atomic<int> failures{0};
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 8; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      AIBinder* target = t % 2 == 0 ? remote : back;
      for (int i = 0; i < 400; ++i) {
        int32_t sum = 0;
        if (add(target, t, i, &sum) != STATUS_OK || sum != t + i) failures.fetch_add(1);
        if (i % 8 == 0 &&
            call(
                target, kRecordOneway, [&](AParcel* p) { return AParcel_writeInt32(p, i); },
                nullptr, FLAG_ONEWAY) != STATUS_OK) {
          failures.fetch_add(1);
        }
      }
    }));
  }
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  }
  EXPECT_EQ(failures.load(), 0);
  int32_t sum = 0;
  EXPECT_EQ(add(remote, 40, 2, &sum), STATUS_OK);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(add(back, 40, 3, &sum), STATUS_OK);
  EXPECT_EQ(sum, 43);
  AIBinder_decStrong(back);
  AIBinder_decStrong(listener);
  AIBinder_decStrong(remote);
  AIBinder_decStrong(object);
}

TEST(TransportListener, ServesTheRootToEveryConnection) {
  const std::string directory = test_support::makeTempDirectory();
  const std::string path = directory + "/listener";
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  AIBinder* root = newObject(destroyed);
  ABinderProcess_startThreadPool();
  const uint64_t id = binder_host::listenOnPath(path.c_str(), root);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(binder_host::listenOnPath(path.c_str(), root), 0u);  // taken
  AIBinder* first = binder_host::connectToPath(path.c_str());
  AIBinder* second = binder_host::connectToPath(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // two sessions, one remote binder each
  int32_t sum = 0;
  EXPECT_EQ(add(first, 1, 2, &sum), STATUS_OK);
  EXPECT_EQ(add(second, 3, 4, &sum), STATUS_OK);
  EXPECT_EQ(sum, 7);

  EXPECT_TRUE(binder_host::stopListening(id));
  EXPECT_FALSE(binder_host::stopListening(id));
  EXPECT_EQ(binder_host::connectToPath(path.c_str()), nullptr);
  EXPECT_EQ(add(first, 5, 6, &sum), STATUS_OK);  // accepted sessions go on
  AIBinder_decStrong(first);
  AIBinder_decStrong(second);
  AIBinder_decStrong(root);
  EXPECT_TRUE(eventually([&] { return destroyed->load() == 1; }));
  EXPECT_EQ(binder_host::listenOnPath(nullptr, root), 0u);
  rmdir(directory.c_str());
}
