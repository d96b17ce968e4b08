// Extra connections of a session (lanes): two-way calls of many threads of one process are spread
// over them, objects keep one identity and whole reference counts whatever connection they travel
// on, and a peer that misuses them loses its session.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/session/session.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../../platform/binder_ndk/src/wire/ring_channel.h"
#include "../peers/transport_service.h"
#include "../support/raw_stream.h"

using binder_host::internal::FrameHeader;
using binder_host::internal::FrameType;
using binder_host::internal::kMaxConnections;

namespace {

enum Code : transaction_code_t {
  kMeet = FIRST_CALL_TRANSACTION,  // int32 n: returns once n calls are inside at once (or 10 s)
  kStore,                          // binder: kept by the object
  kTake,                           // -> the kept binder, which the object no longer keeps
  kHoldOpen,                       // returns once kLetGo was called
  kLetGo,
};

// What the objects of the class share: the meeting point, the kept binder, the open hold.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool letGo = false;
  AIBinder* kept = nullptr;
  std::atomic<int> destroyed{0};
};
Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  Shared& s = shared();
  switch (code) {
    case kMeet: {
      int32_t n = 0;
      if (AParcel_readInt32(in, &n) != STATUS_OK) return STATUS_BAD_VALUE;
      std::unique_lock<std::mutex> lock(s.mutex);
      ++s.inside;
      s.changed.notify_all();
      const bool met =
          s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.inside >= n; });
      return AParcel_writeInt32(out, met ? 1 : 0);
    }
    case kStore: {
      AIBinder* binder = nullptr;
      binder_status_t status = AParcel_readStrongBinder(in, &binder);
      if (status != STATUS_OK) return status;
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.kept != nullptr) AIBinder_decStrong(s.kept);
      s.kept = binder;
      return STATUS_OK;
    }
    case kTake: {
      AIBinder* binder = nullptr;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        binder = s.kept;
        s.kept = nullptr;
      }
      // The reply holds the last reference here: it goes (and its release is sent) once the
      // reply is on its way.
      const binder_status_t status = AParcel_writeStrongBinder(out, binder);
      if (binder != nullptr) AIBinder_decStrong(binder);
      return status;
    }
    case kHoldOpen: {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait_for(lock, std::chrono::seconds(30), [&] { return s.letGo; });
      return STATUS_OK;
    }
    case kLetGo: {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.letGo = true;
      s.changed.notify_all();
      return STATUS_OK;
    }
  }
  return STATUS_UNKNOWN_TRANSACTION;
}

AIBinder_Class* laneClass() {
  static AIBinder_Class* cls = AIBinder_Class_define(
      "binder_host.test.ILanes", [](void*) -> void* { return nullptr; },
      [](void*) { shared().destroyed.fetch_add(1); }, onTransact);
  return cls;
}

AIBinder* newObject() { return AIBinder_new(laneClass(), nullptr); }

binder_status_t transact(AIBinder* binder, transaction_code_t code,
                         const std::function<binder_status_t(AParcel*)>& write,
                         const std::function<binder_status_t(const AParcel*)>& read) {
  AParcel* in = nullptr;
  binder_status_t status = AIBinder_prepareTransaction(binder, &in);
  if (status != STATUS_OK) return status;
  if (write) status = write(in);
  if (status != STATUS_OK) {
    AParcel_delete(in);
    return status;
  }
  AParcel* out = nullptr;
  status = AIBinder_transact(binder, code, &in, &out, 0);
  if (status == STATUS_OK && read) status = read(out);
  AParcel_delete(out);
  return status;
}

struct Pair {
  AIBinder* remote = nullptr;
  Pair() {
    AIBinder* object = newObject();
    remote = binder_host::makeSessionPair(object);
    AIBinder_decStrong(object);
    if (remote != nullptr) AIBinder_associateClass(remote, laneClass());
  }
  ~Pair() {
    if (remote != nullptr) AIBinder_decStrong(remote);
  }
};

}  // namespace

TEST(TransportLanes, ParallelCallsOfOneProcessOpenMoreConnections) {
  Pair pair;
  ASSERT_NE(pair.remote, nullptr);
  EXPECT_EQ(binder_host::connectionCountOf(pair.remote), 1u);
  constexpr int kThreads = 4;
  // Four calls meet inside the object at once, round after round: each caller that finds every
  // connection busy takes an idle lane or opens one, and callers choosing at the same moment never
  // take the same one (two calls on one connection would queue, and the meeting would time out).
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lock(shared().mutex);
      shared().inside = 0;
    }
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        int32_t result = 0;
        const binder_status_t status = transact(
            pair.remote, kMeet, [](AParcel* p) { return AParcel_writeInt32(p, kThreads); },
            [&](const AParcel* p) { return AParcel_readInt32(p, &result); });
        if (status == STATUS_OK && result == 1) met.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(met.load(), kThreads) << "met " << met.load() << " of " << kThreads;
    // One connection per call that was in flight at once, opened in the first round and reused.
    EXPECT_EQ(binder_host::connectionCountOf(pair.remote), static_cast<size_t>(kThreads));
  }
  // Still one session, and it answers.
  EXPECT_EQ(AIBinder_ping(pair.remote), STATUS_OK);
}

TEST(TransportLanes, AnObjectNamedInALaneReplyOutlivesItsRaceWithTheRelease) {
  Pair pair;
  ASSERT_NE(pair.remote, nullptr);
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    shared().letGo = false;
  }
  // A call held open on the first connection makes the later binder-free calls take a lane.
  std::thread holder([&] { EXPECT_EQ(transact(pair.remote, kHoldOpen, {}, {}), STATUS_OK); });
  ASSERT_TRUE(transport_test::eventually([&] {
    // The hold is in flight once a second call has opened a lane.
    (void)AIBinder_ping(pair.remote);
    return binder_host::connectionCountOf(pair.remote) >= 2;
  }));
  const int destroyedBefore = shared().destroyed.load();
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    AIBinder* local = newObject();
    // The store carries a binder, so it goes on the first connection; the take carries none and
    // goes on a lane. Its reply names our object, and the peer's release of it comes on the
    // first connection, possibly read before the reply.
    ASSERT_EQ(transact(pair.remote, kStore,
                       [&](AParcel* p) { return AParcel_writeStrongBinder(p, local); }, {}),
              STATUS_OK);
    AIBinder* back = nullptr;
    ASSERT_EQ(transact(pair.remote, kTake, {},
                       [&](const AParcel* p) { return AParcel_readStrongBinder(p, &back); }),
              STATUS_OK);
    EXPECT_EQ(back, local);
    if (back != nullptr) AIBinder_decStrong(back);
    AIBinder_decStrong(local);
  }
  EXPECT_TRUE(AIBinder_isAlive(pair.remote));
  EXPECT_EQ(transact(pair.remote, kLetGo, {}, {}), STATUS_OK);
  holder.join();
  // Nothing kept for ever: every object goes once no call waits on a lane any more.
  EXPECT_TRUE(transport_test::eventually(
      [&] { return shared().destroyed.load() - destroyedBefore == kRounds; }));
}

namespace {

// A peer speaking raw frames to a served session: `primary` is its end of the first connection.
struct RawPeer {
  int primary = -1;
  RawPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    ABinderProcess_startThreadPool();  // the served end is read by the pool
    AIBinder* object = newObject();
    if (binder_host::serveSocket(fds[0], object) == STATUS_OK) primary = fds[1];
    AIBinder_decStrong(object);
    // It announces lanes (a session refuses a lane offer from a peer that did not).
    if (primary >= 0 && !raw_stream::sendWithDescriptors(primary, raw_stream::helloBytes(), {})) {
      close(primary);
      primary = -1;
    }
  }
  ~RawPeer() {
    if (primary >= 0) close(primary);
  }
  // Offers a new lane; returns our end of it (or -1).
  int offerLane() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    const bool sent = offer(fds[1]);
    close(fds[1]);
    if (!sent) {
      close(fds[0]);
      return -1;
    }
    return fds[0];
  }
  bool offer(int fd) {
    FrameHeader header;
    header.type = FrameType::kLane;
    header.fdCount = 1;
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    return raw_stream::sendWithDescriptors(primary, bytes, {fd});
  }
};

std::vector<uint8_t> headerBytes(FrameType type, uint64_t target, uint64_t arg, uint32_t flags) {
  FrameHeader header;
  header.type = type;
  header.target = target;
  header.arg = arg;
  header.flags = flags;
  header.code = type == FrameType::kTransaction ? FIRST_CALL_TRANSACTION : 0;
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

}  // namespace

TEST(TransportLanes, APeerThatMisusesLanesLosesItsSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&, std::vector<int>* keep)> misuse;
  };
  const std::vector<Case> cases = {
      {"more lanes than a session may have",
       [](RawPeer& peer, std::vector<int>* keep) {
         for (size_t i = 0; i < kMaxConnections; ++i) keep->push_back(peer.offerLane());
       }},
      {"a lane offered without a socket",
       [](RawPeer& peer, std::vector<int>*) {
         int pipeFds[2];
         ASSERT_EQ(pipe(pipeFds), 0);
         EXPECT_TRUE(peer.offer(pipeFds[0]));
         close(pipeFds[0]);
         close(pipeFds[1]);
       }},
      {"a release on a lane",
       [](RawPeer& peer, std::vector<int>* keep) {
         const int lane = peer.offerLane();
         keep->push_back(lane);
         EXPECT_TRUE(
             raw_stream::sendWithDescriptors(lane, headerBytes(FrameType::kRelease, 1, 1, 0), {}));
       }},
      {"a one-way call on a lane",
       [](RawPeer& peer, std::vector<int>* keep) {
         const int lane = peer.offerLane();
         keep->push_back(lane);
         EXPECT_TRUE(raw_stream::sendWithDescriptors(
             lane, headerBytes(FrameType::kTransaction, 1, 0, FLAG_ONEWAY), {}));
       }},
      {"a lane offered on a lane",
       [](RawPeer& peer, std::vector<int>* keep) {
         const int lane = peer.offerLane();
         keep->push_back(lane);
         int fds[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         FrameHeader header;
         header.type = FrameType::kLane;
         header.fdCount = 1;
         std::vector<uint8_t> bytes(sizeof(header));
         std::memcpy(bytes.data(), &header, sizeof(header));
         EXPECT_TRUE(raw_stream::sendWithDescriptors(lane, bytes, {fds[1]}));
         // Our end stays open: the refusal alone must end the session.
         keep->push_back(fds[0]);
         close(fds[1]);
       }},
      {"a lane that breaks",
       [](RawPeer& peer, std::vector<int>*) {
         // Its end of the stream, read by the served lane, ends the whole session.
         close(peer.offerLane());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    ASSERT_GE(peer.primary, 0);
    std::vector<int> keep;
    c.misuse(peer, &keep);
    // The whole session ends: the first connection is closed too.
    EXPECT_TRUE(raw_stream::closedByPeer(peer.primary));
    for (int fd : keep) {
      if (fd >= 0) close(fd);
    }
  }
  // The process still serves others.
  Pair pair;
  EXPECT_EQ(AIBinder_ping(pair.remote), STATUS_OK);
}

namespace {

using binder_host::internal::Frame;
using binder_host::internal::FrameChannel;
using binder_host::internal::OutgoingFrame;
using binder_host::internal::ReadResult;
using binder_host::internal::WireKind;
using binder_host::internal::WireObject;

// A service speaking raw frames to a session of ours that connected to it, so that the test sees
// on which connection each call arrives and answers when and how it likes.
class RawService {
 public:
  // `hello`: it says first that it speaks lanes and rings, as a peer of ours does; without, it is
  // a peer that predates the hello (and knows neither). Our session reads the hello before the
  // reply to a first call, so once a ping has returned it knows.
  explicit RawService(bool hello = true) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    connections_.push_back(std::make_unique<FrameChannel>(fds[1]));
    if (hello) send(binder_host::internal::helloFrame(), 0);
    root_ = binder_host::connectSocket(fds[0]);
    if (root_ == nullptr) return;
    std::thread ping([this] { EXPECT_EQ(AIBinder_ping(root_), STATUS_OK); });
    Frame call;
    size_t connection = 0;
    if (nextCall(&call, &connection)) reply(call, connection);
    ping.join();
  }
  ~RawService() {
    if (root_ != nullptr) AIBinder_decStrong(root_);
  }
  AIBinder* root() const { return root_; }
  // Lane offers and ring messages our session sent, read so far.
  size_t offers() const { return offers_; }

  // The next call from our session and the connection it came on (0: the first, then lanes in
  // the order offered); false when none comes within 10 s. Lane offers are taken on the way.
  bool nextCall(Frame* call, size_t* connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (size_t i = 0; i < connections_.size(); ++i) {
        while (!pending_[i].empty()) {
          Frame frame = std::move(pending_[i].front());
          pending_[i].erase(pending_[i].begin());
          if (frame.header.type == FrameType::kLane || frame.header.type == FrameType::kRing) {
            ++offers_;
          }
          if (frame.header.type == FrameType::kLane && !frame.fds.empty()) {
            connections_.push_back(std::make_unique<FrameChannel>(frame.fds[0].release()));
            pending_.emplace_back();
          } else if (frame.header.type == FrameType::kTransaction) {
            *call = std::move(frame);
            *connection = i;
            return true;
          }
          // Anything else (ring offers, releases of the root) needs no answer here.
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> readable;
      for (const auto& channel : connections_) readable.push_back({channel->fd(), POLLIN, 0});
      if (poll(readable.data(), readable.size(), 100) <= 0) continue;
      for (size_t i = 0; i < readable.size(); ++i) {
        if ((readable[i].revents & POLLIN) == 0) continue;
        binder_host::internal::EndNote error;
        const ReadResult result = connections_[i]->read(false, &pending_[i], &error);
        if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) return false;
      }
    }
  }

  // Answers `call` on `connection`: no data, or one object of ours named by its id.
  void reply(const Frame& call, size_t connection, uint64_t returnedObject = 0) {
    uint32_t slot[2] = {binder_host::internal::kTagBinder, 0};
    const WireObject object{0, WireKind::kWireReceiverBinder, returnedObject};
    OutgoingFrame frame;
    frame.header.type = FrameType::kReply;
    frame.header.arg = call.header.arg;
    if (returnedObject != 0) {
      frame.header.dataSize = sizeof(slot);
      frame.header.objectCount = 1;
      frame.data = reinterpret_cast<const uint8_t*>(slot);
      frame.objects = &object;
    }
    send(frame, connection);
  }

  // Gives back one reference to our object `id`, on the first connection.
  void release(uint64_t id) {
    OutgoingFrame frame;
    frame.header.type = FrameType::kRelease;
    frame.header.target = id;
    frame.header.arg = 1;
    send(frame, 0);
  }

 private:
  void send(const OutgoingFrame& frame, size_t connection) {
    binder_host::internal::EndNote error;
    EXPECT_EQ(connections_[connection]->send(frame, false, &error),
              binder_host::internal::SendResult::kSent)
        << error.text;
  }

  AIBinder* root_ = nullptr;
  size_t offers_ = 0;
  std::vector<std::unique_ptr<FrameChannel>> connections_;
  std::vector<std::vector<Frame>> pending_ = std::vector<std::vector<Frame>>(1);
};

// A two-way call on `binder` with what `write` puts in the request, on a thread of its own.
std::thread callOnThread(AIBinder* binder, std::function<binder_status_t(AParcel*)> write,
                         std::function<void(binder_status_t, const AParcel*)> done) {
  return std::thread([binder, write, done] {
    AParcel* in = AParcel_create();
    binder_status_t status = write ? write(in) : STATUS_OK;
    AParcel* out = nullptr;
    if (status == STATUS_OK) {
      status = AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &in, &out, 0);
    } else {
      AParcel_delete(in);
    }
    if (done) done(status, out);
    AParcel_delete(out);
  });
}

}  // namespace

// A peer that sends no hello predates lanes and rings: our session offers it neither, however
// busy its first connection; a peer that says it speaks them gets both offers.
TEST(TransportLanes, LanesAndRingsAreOfferedOnlyToAPeerThatAnnouncedThem) {
  binder_host::internal::setRingOverride(1);
  for (const bool hello : {false, true}) {
    SCOPED_TRACE(hello ? "a peer that announced them" : "a peer that sent no hello");
    RawService service(hello);
    ASSERT_NE(service.root(), nullptr);
    std::thread hold = callOnThread(service.root(), {}, {});
    Frame held;
    size_t connection = 99;
    ASSERT_TRUE(service.nextCall(&held, &connection));
    std::thread second = callOnThread(service.root(), {}, {});
    Frame call;
    ASSERT_TRUE(service.nextCall(&call, &connection));
    EXPECT_EQ(connection != 0, hello) << "came on connection " << connection;
    EXPECT_EQ(service.offers() > 0, hello) << service.offers() << " offers";
    EXPECT_EQ(binder_host::connectionCountOf(service.root()), hello ? 2u : 1u);
    service.reply(call, connection);
    service.reply(held, 0);
    second.join();
    hold.join();
  }
  binder_host::internal::setRingOverride(-1);
}

TEST(TransportLanes, OnlyCallsWithoutBindersTakeALane) {
  RawService service;
  ASSERT_NE(service.root(), nullptr);
  // A call held open on the first connection: the next calls find it busy.
  std::thread hold = callOnThread(service.root(), {}, {});
  Frame held;
  size_t connection = 99;
  ASSERT_TRUE(service.nextCall(&held, &connection));
  EXPECT_EQ(connection, 0u);

  struct Case {
    const char* name;
    bool binder;
    bool descriptor;
    bool onALane;
  };
  const Case cases[] = {
      // A binder must reach the peer in order with the releases, which go on the first
      // connection.
      {"a binder", true, false, false},
      {"a binder and a descriptor", true, true, false},
      {"a descriptor", false, true, true},
      {"neither", false, false, true},
  };
  AIBinder* local = newObject();
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread caller = callOnThread(
        service.root(),
        [&](AParcel* p) {
          binder_status_t status = AParcel_writeInt32(p, 1);
          if (status == STATUS_OK && c.binder) status = AParcel_writeStrongBinder(p, local);
          if (status == STATUS_OK && c.descriptor) {
            status = AParcel_writeParcelFileDescriptor(p, file);
          }
          return status;
        },
        [](binder_status_t status, const AParcel*) { EXPECT_EQ(status, STATUS_OK); });
    Frame call;
    ASSERT_TRUE(service.nextCall(&call, &connection));
    EXPECT_EQ(connection != 0, c.onALane) << "came on connection " << connection;
    service.reply(call, connection);
    caller.join();
  }
  service.reply(held, 0);
  hold.join();
  close(file);
  AIBinder_decStrong(local);
}

TEST(TransportLanes, AnObjectReleasedWhileLaneCallsAreInFlightStaysUntilTheLastReturns) {
  // The peer releases our object on the first connection and then names it in the reply to a
  // call on a lane (as the receiver's object, which carries no reference): we keep it while any
  // call of ours waits on a lane, however many do and whichever return first.
  for (int inFlight : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(inFlight) + " lane calls in flight");
    RawService service;
    ASSERT_NE(service.root(), nullptr);
    std::thread hold = callOnThread(service.root(), {}, {});
    Frame held;
    size_t connection = 99;
    ASSERT_TRUE(service.nextCall(&held, &connection));

    // The peer takes one reference to our object.
    AIBinder* local = newObject();
    std::thread give = callOnThread(
        service.root(), [&](AParcel* p) { return AParcel_writeStrongBinder(p, local); }, {});
    Frame given;
    ASSERT_TRUE(service.nextCall(&given, &connection));
    ASSERT_EQ(connection, 0u);
    ASSERT_EQ(given.objects.size(), 1u);
    const uint64_t id = given.objects[0].id;
    service.reply(given, 0);
    give.join();

    // Binder-free calls, each on a lane.
    std::vector<std::thread> callers;
    std::vector<std::pair<Frame, size_t>> calls;
    std::atomic<int> failed{0};
    AIBinder* back = nullptr;
    for (int i = 0; i < inFlight; ++i) {
      const bool last = i == inFlight - 1;
      callers.push_back(
          callOnThread(service.root(), {}, [&, last](binder_status_t status, const AParcel* reply) {
            if (status != STATUS_OK) failed.fetch_add(1);
            if (last && status == STATUS_OK) {
              EXPECT_EQ(AParcel_readStrongBinder(reply, &back), STATUS_OK);
            }
          }));
      Frame call;
      ASSERT_TRUE(service.nextCall(&call, &connection));
      ASSERT_NE(connection, 0u);
      calls.emplace_back(std::move(call), connection);
    }
    // The release, and behind it the held call's reply: once that call returns, the release
    // has been read.
    service.release(id);
    service.reply(held, 0);
    hold.join();
    // The other lane calls return first, then the last names the object.
    for (int i = 0; i + 1 < inFlight; ++i) {
      service.reply(calls[i].first, calls[i].second);
      callers[i].join();
    }
    service.reply(calls.back().first, calls.back().second, id);
    callers.back().join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(back, local);
    EXPECT_TRUE(AIBinder_isAlive(service.root()));
    if (back != nullptr) AIBinder_decStrong(back);
    AIBinder_decStrong(local);
  }
}
