// Shared-memory rings beside a connection's socket: frames keep their order whichever way each
// goes, a sleeping reader is woken, and a peer that writes anything into its ring (indices,
// lengths, sequence numbers, bytes that change while they are read) ends only its own session.
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "../../platform/binder_ndk/src/session/remote_binder.h"
#include "../../platform/binder_ndk/src/wire/frame_channel.h"
#include "../../platform/binder_ndk/src/ring.h"
#include "../../platform/binder_ndk/src/session/session.h"
#include "../peers/transport_service.h"
#include "../support/raw_stream.h"
#include "test_support.h"

using namespace binder_host::internal;
using transport_test::add;
using transport_test::newObject;

namespace {

constexpr size_t kRing = kMinRingSize;  // small, so that wrapping and full rings are easy to reach

// The shared control words of ring `k` in a mapping (see ring.h).
struct Words {
  uint32_t* tail;
  uint32_t* socketSent;
  uint32_t* head;
  uint32_t* sleeping;
  uint8_t* data;
};
Words words(uint8_t* map, int k, size_t size) {
  uint8_t* control = map + 64 + 256 * k;
  return {reinterpret_cast<uint32_t*>(control), reinterpret_cast<uint32_t*>(control + 4),
          reinterpret_cast<uint32_t*>(control + 128), reinterpret_cast<uint32_t*>(control + 132),
          map + kRingControlSize + size * k};
}

void putBytes(const Words& ring, size_t size, uint32_t at, const void* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    ring.data[(at + i) & (size - 1)] = static_cast<const uint8_t*>(bytes)[i];
  }
}

// A record as the peer would write it: header words, then `frame` bytes, padded to 16.
uint32_t putRecord(const Words& ring, size_t size, uint32_t at, uint32_t length, uint32_t seq,
                   const std::vector<uint8_t>& frame, uint32_t reserved = 0) {
  const uint32_t header[4] = {length, seq, reserved, 0};
  putBytes(ring, size, at, header, sizeof(header));
  putBytes(ring, size, at + 16, frame.data(), frame.size());
  return at + 16 + static_cast<uint32_t>((frame.size() + 15) & ~size_t{15});
}

std::vector<uint8_t> frameBytes(FrameHeader header, std::vector<uint8_t> data = {},
                                std::vector<WireObject> objects = {}) {
  header.dataSize = static_cast<uint32_t>(data.size());
  if (header.objectCount == 0) header.objectCount = static_cast<uint32_t>(objects.size());
  std::vector<uint8_t> out(kFrameHeaderSize + data.size() + objects.size() * kWireObjectSize);
  std::memcpy(out.data(), &header, kFrameHeaderSize);
  if (!data.empty()) std::memcpy(out.data() + kFrameHeaderSize, data.data(), data.size());
  if (!objects.empty()) {
    std::memcpy(out.data() + kFrameHeaderSize + data.size(), objects.data(),
                objects.size() * kWireObjectSize);
  }
  return out;
}

FrameHeader release(uint64_t target, uint64_t count) {
  FrameHeader header;
  header.type = FrameType::kRelease;
  header.target = target;
  header.arg = count;
  return header;
}

// Two channels on a socket pair, the rings agreed: `a` offered, `b` answered.
struct ChannelPair {
  std::unique_ptr<RingChannel> a;
  std::unique_ptr<RingChannel> b;

  explicit ChannelPair(size_t size = kRing) {
    setRingOverride(1, size);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<RingChannel>(fds[0]);
    b = std::make_unique<RingChannel>(fds[1]);
    binder_host::internal::EndNote error;
    // Each side's first frame says that it speaks rings; the channel hands it on as a frame.
    EXPECT_EQ(a->send(binder_host::internal::helloFrame(), false, &error), SendResult::kSent);
    EXPECT_EQ(b->send(binder_host::internal::helloFrame(), false, &error), SendResult::kSent);
    std::vector<Frame> frames;
    EXPECT_EQ(a->read(false, &frames, &error), ReadResult::kFrames) << error.text;
    EXPECT_EQ(b->read(false, &frames, &error), ReadResult::kFrames) << error.text;
    EXPECT_EQ(frames.size(), 2u);
    for (const Frame& hello : frames) EXPECT_EQ(hello.header.type, FrameType::kHello);
    frames.clear();
    EXPECT_EQ(a->send(RingChannel::offerFrame(), false, &error), SendResult::kSent);
    EXPECT_EQ(b->read(false, &frames, &error), ReadResult::kWouldBlock) << error.text;
    EXPECT_TRUE(b->answerDue());
    EXPECT_EQ(b->send(RingChannel::answerFrame(), false, &error), SendResult::kSent);
    EXPECT_EQ(a->read(false, &frames, &error), ReadResult::kWouldBlock) << error.text;
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(a->outgoingActive() && a->incomingActive());
    EXPECT_TRUE(b->outgoingActive() && b->incomingActive());
  }
  ~ChannelPair() { setRingOverride(-1); }
  // The ring `a` writes and `b` reads.
  Words aToB() const { return words(b->sharedMemoryForTesting(), 0, b->ringSizeForTesting()); }

  // Reads from `b` until `count` frames came or the read fails.
  ReadResult readB(size_t count, std::vector<Frame>* frames,
                   binder_host::internal::EndNote* error) {
    for (int i = 0; i < 1000 && frames->size() < count; ++i) {
      const ReadResult result = b->read(true, frames, error);
      if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) return result;
    }
    return frames->size() >= count ? ReadResult::kFrames : ReadResult::kWouldBlock;
  }
};

// True once no more descriptors are open than `before` (sessions of earlier tests close theirs
// on the platform thread, so the count may still be falling when a test starts).
bool noDescriptorLeft(int before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test_support::openDescriptorCount() > before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

OutgoingFrame numbered(uint32_t code, const std::vector<uint8_t>& data) {
  OutgoingFrame frame;
  frame.header.type = FrameType::kTransaction;
  frame.header.code = code;
  frame.header.target = 1;
  frame.header.flags = FLAG_ONEWAY;
  frame.header.dataSize = static_cast<uint32_t>(data.size());
  frame.data = data.data();
  return frame;
}

// Alternates flushing `a` and reading `b` without blocking until `count` frames arrived.
bool pump(ChannelPair& pair, size_t count, std::vector<Frame>* received,
          binder_host::internal::EndNote* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received->size() < count && std::chrono::steady_clock::now() < deadline) {
    if (!pair.a->flush(error)) return false;
    const size_t before = received->size();
    const ReadResult result = pair.b->read(false, received, error);
    if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) return false;
    if (received->size() == before) {
      pollfd p = {pair.b->fd(), POLLIN, 0};
      (void)poll(&p, 1, 10);
    }
  }
  return received->size() >= count;
}

TEST(RingChannel, FramesKeepTheirOrderWhicheverWayEachGoes) {
  const int openBefore = test_support::openDescriptorCount();
  {
    ChannelPair pair;
    const std::vector<uint8_t> small(64, 7);
    const std::vector<uint8_t> large(2 * kRing, 9);  // larger than the ring: by the socket
    // A frame with a descriptor (by the socket): an 8-byte slot tagged as one, one table entry.
    std::vector<uint8_t> withFd(8, 0);
    const uint32_t tag = kTagFd;
    std::memcpy(withFd.data(), &tag, sizeof(tag));
    const WireObject fdEntry{0, WireKind::kWireFd, 0};
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);

    binder_host::internal::EndNote error;
    std::vector<Frame> received;
    constexpr uint32_t kFrames = 200;
    for (uint32_t code = 1; code <= kFrames; ++code) {
      OutgoingFrame frame = numbered(code, small);
      if (code % 7 == 0) frame = numbered(code, large);
      if (code % 5 == 0) {
        frame = numbered(code, withFd);
        frame.header.objectCount = 1;
        frame.header.fdCount = 1;
        frame.objects = &fdEntry;
        frame.fds = &devnull;
      }
      const SendResult result = pair.a->send(frame, false, &error);
      ASSERT_TRUE(result == SendResult::kSent || result == SendResult::kQueued) << error.text;
      // Now and then the reader catches up, so that the ring wraps, fills and empties.
      if (code % 9 == 0) {
        ASSERT_TRUE(pump(pair, code - 8, &received, &error)) << error.text;
      }
    }
    ASSERT_TRUE(pump(pair, kFrames, &received, &error)) << error.text;
    ::close(devnull);
    ASSERT_EQ(received.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      const uint32_t code = i + 1;
      EXPECT_EQ(received[i].header.code, code);
      EXPECT_EQ(received[i].fds.size(), code % 5 == 0 ? 1u : 0u);
      EXPECT_EQ(received[i].data.size(), code % 5 == 0 ? 8u : code % 7 == 0 ? 2 * kRing : 64u);
    }
    // The ring carried the small ones: its tail went round it several times.
    const Words ring = pair.aToB();
    const uint32_t tail = __atomic_load_n(ring.tail, __ATOMIC_ACQUIRE);
    EXPECT_GT(tail, 4 * kRing);
    EXPECT_EQ(__atomic_load_n(ring.head, __ATOMIC_ACQUIRE), tail);
  }
  EXPECT_TRUE(noDescriptorLeft(openBefore));
}

TEST(RingChannel, AReaderThatSaidItSleepsIsWokenByTheNextRecord) {
  ChannelPair pair;
  binder_host::internal::EndNote error;
  std::vector<Frame> frames;
  ReadResult result = ReadResult::kError;
  std::thread reader([&] {
    binder_host::internal::EndNote readError;
    result = pair.b->read(true, &frames, &readError);
  });
  // Once the reader has said it sleeps, a record must wake it (by a wake frame on the socket).
  const Words ring = pair.aToB();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (__atomic_load_n(ring.sleeping, __ATOMIC_ACQUIRE) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(__atomic_load_n(ring.sleeping, __ATOMIC_ACQUIRE), 1u);
  const std::vector<uint8_t> data(16, 1);
  ASSERT_EQ(pair.a->send(numbered(42, data), false, &error), SendResult::kSent) << error.text;
  // The writer took the flag and sent the wake (unless the woken reader has stored 0 itself).
  EXPECT_EQ(__atomic_load_n(ring.sleeping, __ATOMIC_ACQUIRE), 0u);
  reader.join();
  ASSERT_EQ(result, ReadResult::kFrames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.code, 42u);
}

// A writer racing a reader that is about to sleep, one record at a time: the writer waits for
// each record to be read before it writes the next, so a record that came just before the reader
// said it sleeps, and that the reader's last look misses, waits for ever (here: until the writer
// gives up on it). Returns how many records went, 0 when one was missed. `blockingRead`: the
// reader blocks in read; otherwise it reads without blocking, then says it sleeps and leaves the
// socket to poll (as a session leaves it to epoll), now and then a few microseconds later.
uint32_t raceReaderAndWriter(bool blockingRead, std::chrono::milliseconds raceFor) {
  constexpr auto kLost = std::chrono::seconds(2);  // a record unread this long was not noticed
  ChannelPair pair;
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t read = 0;  // records the reader has got
  binder_host::internal::EndNote readError;
  std::thread reader([&] {
    std::vector<Frame> frames;
    for (uint32_t round = 0;; ++round) {
      frames.clear();
      const ReadResult result = pair.b->read(blockingRead, &frames, &readError);
      if (result != ReadResult::kFrames && result != ReadResult::kWouldBlock) return;
      if (!frames.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        read += static_cast<uint32_t>(frames.size());
        changed.notify_all();
        if (frames.back().header.code == 0) return;  // the last
        continue;
      }
      if (blockingRead) continue;
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 32));
      if (!pair.b->prepareToSleep()) continue;
      pollfd readable = {pair.b->fd(), POLLIN, 0};
      (void)poll(&readable, 1, 3000);
      pair.b->noteSocketReadable();
    }
  });
  const std::vector<uint8_t> data(16, 1);
  binder_host::internal::EndNote error;
  uint32_t written = 0;
  bool lost = false;
  const auto begin = std::chrono::steady_clock::now();
  while (!lost && std::chrono::steady_clock::now() - begin < raceFor) {
    const SendResult sent = pair.a->send(numbered(++written, data), false, &error);
    EXPECT_TRUE(sent == SendResult::kSent || sent == SendResult::kQueued) << error.text;
    std::unique_lock<std::mutex> lock(mutex);
    lost = !changed.wait_for(lock, kLost, [&] { return read >= written; });
  }
  // The last record (code 0) ends the reader; if that one is missed too, the end of its socket
  // does.
  ++written;
  (void)pair.a->send(numbered(0, data), false, &error);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kLost, [&] { return read >= written; })) pair.b->shutdown();
  }
  reader.join();
  if (lost) return 0;
  EXPECT_TRUE(readError.text.empty()) << readError.text;
  return written;
}

TEST(RingChannel, NoRecordWaitsForAReaderThatSaidItSleeps) {
  // The window of a blocking read is a few instructions wide: eight pairs race at once.
  constexpr auto kRaceFor = std::chrono::milliseconds(1500);
  EXPECT_GT(raceReaderAndWriter(false, kRaceFor), 0u) << "a reader that polls the socket";
  constexpr int kPairs = 8;
  std::vector<uint32_t> records(kPairs);
  std::vector<std::thread> races;
  for (int i = 0; i < kPairs; ++i) {
    races.emplace_back(
        [&records, i, kRaceFor] { records[i] = raceReaderAndWriter(true, kRaceFor); });
  }
  for (std::thread& race : races) race.join();
  for (int i = 0; i < kPairs; ++i)
    EXPECT_GT(records[i], 0u) << "a reader blocking in read, pair " << i;
}

TEST(RingChannel, AReaderThatIsAwakeCostsTheWriterNoSystemCall) {
  ChannelPair pair;
  binder_host::internal::EndNote error;
  // Nobody said it sleeps: the record goes into the ring and nothing goes on the socket.
  const std::vector<uint8_t> data(16, 1);
  ASSERT_EQ(pair.a->send(numbered(1, data), false, &error), SendResult::kSent);
  pollfd p = {pair.b->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::vector<Frame> frames;
  EXPECT_EQ(pair.b->read(false, &frames, &error), ReadResult::kFrames);
  EXPECT_EQ(frames.size(), 1u);
}

// One malformed shape of the ring, written by the test as the peer.
struct Shape {
  const char* name;
  const char* reason;  // the end reason the read gives, by name
  // Writes into the ring `a` writes to (`ring`) and returns the tail to publish.
  std::function<uint32_t(const Words& ring, ChannelPair& pair)> write;
};

std::vector<uint8_t> validRelease() { return frameBytes(release(5, 1)); }

TEST(RingChannel, EachMalformedShapeFailsTheRead) {
  const std::vector<Shape> shapes = {
      {"tail past the ring's size", "ring-tail-out-of-range",
       [](const Words&, ChannelPair&) { return static_cast<uint32_t>(kRing + 16); }},
      {"tail not on a record boundary", "ring-tail-out-of-range",
       [](const Words&, ChannelPair&) { return 8u; }},
      {"index going backwards", "ring-tail-out-of-range",
       [](const Words& ring, ChannelPair& pair) {
         // One good record read first, then a tail behind the reader's head.
         const uint32_t end = putRecord(ring, kRing, 0, kFrameHeaderSize, 0, validRelease());
         __atomic_store_n(ring.tail, end, __ATOMIC_RELEASE);
         std::vector<Frame> frames;
         binder_host::internal::EndNote error;
         EXPECT_EQ(pair.b->read(false, &frames, &error), ReadResult::kFrames) << error.text;
         return end - 16;
       }},
      {"length overflowing", "ring-record-length",
       [](const Words& ring, ChannelPair&) {
         return putRecord(ring, kRing, 0, 0xFFFFFFF0u, 0, validRelease());
       }},
      {"length larger than the ring", "ring-record-length",
       [](const Words& ring, ChannelPair&) {
         putRecord(ring, kRing, 0, static_cast<uint32_t>(kRing), 0, validRelease());
         return static_cast<uint32_t>(kRing);
       }},
      {"length shorter than a header", "ring-record-length",
       [](const Words& ring, ChannelPair&) {
         return putRecord(ring, kRing, 0, 8, 0, validRelease());
       }},
      {"record running past the tail", "ring-record-length",
       [](const Words& ring, ChannelPair&) {
         putRecord(ring, kRing, 0, 256, 0, validRelease());
         return 96u;
       }},
      {"reserved record words set", "ring-record-reserved",
       [](const Words& ring, ChannelPair&) {
         return putRecord(ring, kRing, 0, kFrameHeaderSize, 0, validRelease(), 1);
       }},
      {"sequence number going backwards", "ring-record-out-of-sequence",
       [](const Words& ring, ChannelPair&) {
         return putRecord(ring, kRing, 0, kFrameHeaderSize, 0xFFFFFFFFu, validRelease());
       }},
      {"frame with a bad magic", "bad-magic",
       [](const Words& ring, ChannelPair&) {
         FrameHeader header = release(5, 1);
         header.magic = 0x12345678;
         return putRecord(ring, kRing, 0, kFrameHeaderSize, 0, frameBytes(header));
       }},
      {"length that is not the frame's", "ring-record-mismatch",
       [](const Words& ring, ChannelPair&) {
         std::vector<uint8_t> bytes = validRelease();
         bytes.resize(bytes.size() + 16);  // the record claims 16 bytes the frame does not have
         return putRecord(ring, kRing, 0, static_cast<uint32_t>(bytes.size()), 0, bytes);
       }},
      {"descriptors announced in the ring", "ring-record-fds",
       [](const Words& ring, ChannelPair&) {
         FrameHeader header;
         header.type = FrameType::kTransaction;
         header.target = 1;
         header.fdCount = 1;
         header.objectCount = 1;
         std::vector<uint8_t> data(8, 0);
         const uint32_t tag = kTagFd;
         std::memcpy(data.data(), &tag, 4);
         const auto bytes = frameBytes(header, data, {WireObject{0, WireKind::kWireFd, 0}});
         return putRecord(ring, kRing, 0, static_cast<uint32_t>(bytes.size()), 0, bytes);
       }},
      {"a descriptor entry without a descriptor", "ring-record-object-kind",
       [](const Words& ring, ChannelPair&) {
         FrameHeader header;
         header.type = FrameType::kTransaction;
         header.target = 1;
         std::vector<uint8_t> data(8, 0);
         const auto bytes = frameBytes(header, data, {WireObject{0, WireKind::kWireFd, 0}});
         return putRecord(ring, kRing, 0, static_cast<uint32_t>(bytes.size()), 0, bytes);
       }},
      {"a frame type that belongs on the socket", "ring-record-type",
       [](const Words& ring, ChannelPair&) {
         FrameHeader header;
         header.type = FrameType::kRing;
         header.code = kRingWake;
         return putRecord(ring, kRing, 0, kFrameHeaderSize, 0, frameBytes(header));
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ChannelPair pair;
    const Words ring = pair.aToB();
    const uint32_t tail = shape.write(ring, pair);
    __atomic_store_n(ring.tail, tail, __ATOMIC_RELEASE);
    std::vector<Frame> frames;
    binder_host::internal::EndNote error;
    EXPECT_EQ(pair.b->read(false, &frames, &error), ReadResult::kMalformed);
    EXPECT_STREQ(binder_host::internal::endReasonName(error.reason), shape.reason) << error.text;
    EXPECT_TRUE(frames.empty());
  }
}

TEST(RingChannel, APeerHeadOutOfRangeFailsTheWrite) {
  for (uint32_t head : {0x80000000u, 16u, 8u}) {
    SCOPED_TRACE(head);
    ChannelPair pair;
    // The reader of a's ring claims to have read what was never written.
    __atomic_store_n(pair.aToB().head, head, __ATOMIC_RELEASE);
    binder_host::internal::EndNote error;
    const std::vector<uint8_t> data(16, 1);
    EXPECT_EQ(pair.a->send(numbered(1, data), false, &error), SendResult::kError);
    EXPECT_EQ(error.reason, binder_host::internal::EndReason::kRingHeadOutOfRange) << error.text;
  }
}

TEST(RingChannel, BytesChangingWhileTheyAreReadNeverReachOutsideTheCopy) {
  // A peer thread keeps rewriting a record's length, sequence and frame while the reader reads
  // it again and again: every read either delivers a frame that passed its checks, finds
  // nothing, or fails; nothing is read out of bounds (the sanitizers watch) and nothing hangs.
#if defined(__SANITIZE_THREAD__)
  // The peer writing while we copy is the point of this test; in one process ThreadSanitizer
  // reports it (between processes it cannot see it). AddressSanitizer runs it.
  GTEST_SKIP() << "a deliberate race with the peer's writes";
#endif
  for (int round = 0; round < 50; ++round) {
    ChannelPair pair;
    const Words ring = pair.aToB();
    std::atomic<bool> stop{false};
    const auto good = validRelease();
    const uint32_t tail = putRecord(ring, kRing, 0, kFrameHeaderSize, 0, good);
    std::thread peer([&] {
      uint32_t value = static_cast<uint32_t>(round) * 2654435761u;
      while (!stop.load(std::memory_order_relaxed)) {
        value = value * 1664525u + 1013904223u;
        // Length, sequence, a header word of the frame and the data, byte by byte.
        __atomic_store_n(reinterpret_cast<uint32_t*>(ring.data) + (value % 24), value,
                         __ATOMIC_RELAXED);
        __atomic_store_n(ring.tail, (value & 1) != 0 ? tail : tail + ((value >> 8) % 64) * 16,
                         __ATOMIC_RELEASE);
      }
    });
    binder_host::internal::EndNote error;
    for (int i = 0; i < 200; ++i) {
      std::vector<Frame> frames;
      const ReadResult result = pair.b->read(false, &frames, &error);
      if (result == ReadResult::kMalformed) break;
      ASSERT_NE(result, ReadResult::kError) << error.text;
      for (const Frame& frame : frames) {
        EXPECT_EQ(frame.data.size(), frame.header.dataSize);
        EXPECT_EQ(frame.objects.size(), frame.header.objectCount);
        EXPECT_EQ(frame.header.fdCount, 0u);
      }
    }
    stop = true;
    peer.join();
  }
}

// ---- Sessions over the ring ----------------------------------------------------------------

struct RingOn {
  RingOn() { setRingOverride(1, kRing); }
  ~RingOn() { setRingOverride(-1); }
};

TEST(RingSession, CallsGoThroughTheRingBothWays) {
  RingOn ring;
  ABinderProcess_startThreadPool();
  AIBinder* object = newObject();
  AIBinder* remote = binder_host::makeSessionPair(object);
  AIBinder_decStrong(object);
  ASSERT_NE(remote, nullptr);
  Session* session = asRemote(remote)->session();
  for (int32_t i = 0; i < 2000; ++i) {
    int32_t sum = 0;
    ASSERT_EQ(add(remote, i, 1, &sum), STATUS_OK);
    ASSERT_EQ(sum, i + 1);
  }
  EXPECT_TRUE(session->ringActive());
  // Descriptors and large parcels go by the socket, in order with the ring's frames.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const int openBefore = test_support::openDescriptorCount();
  for (int i = 0; i < 50; ++i) {
    std::vector<int> back;
    ASSERT_EQ(transport_test::call(
                  remote, transport_test::kEchoFds,
                  [&](AParcel* p) {
                    binder_status_t s = AParcel_writeInt32(p, 2);
                    if (s == STATUS_OK) s = AParcel_writeParcelFileDescriptor(p, pipeFds[0]);
                    return s == STATUS_OK ? AParcel_writeParcelFileDescriptor(p, pipeFds[1]) : s;
                  },
                  [&](const AParcel* p) { return transport_test::readFds(p, &back); }),
              STATUS_OK);
    ASSERT_EQ(back.size(), 2u);
    for (int fd : back) ::close(fd);
    int32_t sum = 0;
    ASSERT_EQ(add(remote, i, 2, &sum), STATUS_OK);
    ASSERT_EQ(sum, i + 2);
  }
  EXPECT_TRUE(noDescriptorLeft(openBefore));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  AIBinder_decStrong(remote);
}

// A raw peer that connects to a served socket, offers rings of its own making and then writes
// into them as it likes.
struct RawRingPeer {
  int fd = -1;
  uint8_t* map = nullptr;
  size_t length = kRingControlSize + 2 * kRing;

  explicit RawRingPeer(AIBinder* root) {
    const int memory = memfd_create("test-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(memory, 0);
    EXPECT_EQ(ftruncate(memory, static_cast<off_t>(length)), 0);
    EXPECT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    map =
        static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0));
    connectAndOffer(root, memory);
    ::close(memory);
    // The answer comes on the socket, after the session's hello.
    EXPECT_TRUE(raw_stream::skipHello(fd, 20000));
    FrameHeader answer;
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_EQ(recv(fd, &answer, sizeof(answer), MSG_WAITALL), static_cast<ssize_t>(sizeof(answer)));
    EXPECT_EQ(answer.type, FrameType::kRing);
    EXPECT_EQ(answer.code, kRingAnswer);
  }
  // A second connection offered the memory of `first`.
  RawRingPeer(AIBinder* root, const RawRingPeer& first) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", first.memoryFd);
    const int again = open(path, O_RDWR | O_CLOEXEC);
    EXPECT_GE(again, 0);
    connectAndOffer(root, again);
    ::close(again);
  }
  void connectAndOffer(AIBinder* root, int memory) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(binder_host::serveSocket(fds[0], root), STATUS_OK);
    fd = fds[1];
    memoryFd = dup(memory);
    FrameHeader offer;
    offer.type = FrameType::kRing;
    offer.code = kRingOffer;
    offer.fdCount = 1;
    offer.arg = kRing;
    EXPECT_TRUE(raw_stream::sendWithDescriptors(fd, raw_stream::helloBytes(), {}));
    EXPECT_TRUE(raw_stream::sendWithDescriptors(fd, frameBytes(offer), {memory}));
  }
  ~RawRingPeer() {
    if (map != nullptr) munmap(map, length);
    if (fd >= 0) ::close(fd);
    if (memoryFd >= 0) ::close(memoryFd);
  }
  int memoryFd = -1;
  Words toService() const { return words(map, 0, kRing); }
  Words fromService() const { return words(map, 1, kRing); }
  // Calls kAdd(20, 22) on the root as a ring record and waits (at most 20 s) for the reply, a
  // record in the service's ring (sequence 0 after its answer). True when it came.
  bool callAddAndAwaitReply() {
    FrameHeader call;
    call.type = FrameType::kTransaction;
    call.code = transport_test::kAdd;
    call.target = kRootObjectId;
    call.arg = 1;
    call.senderThread = 1;
    std::vector<uint8_t> data(8);
    const int32_t args[2] = {20, 22};
    std::memcpy(data.data(), args, sizeof(args));
    const auto bytes = frameBytes(call, data);
    publish(putRecord(toService(), kRing, 0, static_cast<uint32_t>(bytes.size()), 0, bytes));
    const Words back = fromService();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(back.tail, __ATOMIC_ACQUIRE) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return __atomic_load_n(back.tail, __ATOMIC_ACQUIRE) != 0;
  }
  // Publishes `tail` and wakes the service (always allowed once the ring is on).
  void publish(uint32_t tail) {
    __atomic_store_n(toService().tail, tail, __ATOMIC_RELEASE);
    FrameHeader wake;
    wake.type = FrameType::kRing;
    wake.code = kRingWake;
    EXPECT_TRUE(raw_stream::sendWithDescriptors(fd, frameBytes(wake), {}));
  }
};

TEST(RingSession, ARawPeerCallsThroughItsRingAndGetsTheReplyInTheOther) {
  RingOn ring;
  ABinderProcess_startThreadPool();
  AIBinder* object = newObject();
  RawRingPeer peer(object);
  // A call on the root, as a ring record.
  const Words back = peer.fromService();
  ASSERT_TRUE(peer.callAddAndAwaitReply());
  uint32_t record[4];
  std::memcpy(record, back.data, sizeof(record));
  EXPECT_EQ(record[1], 0u);
  FrameHeader reply;
  std::memcpy(&reply, back.data + 16, sizeof(reply));
  // (The raw call carries no interface header, so the class refuses it: the refusal is the
  // reply that matters here.)
  EXPECT_EQ(reply.magic, kFrameMagic);
  EXPECT_EQ(reply.type, FrameType::kReply);
  EXPECT_EQ(reply.arg, 1u);
  EXPECT_EQ(record[0], frameLength(reply));
  // Nothing but the answer came on the socket.
  pollfd p = {peer.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  AIBinder_decStrong(object);
}

TEST(RingSession, APeerThatCorruptsItsRingEndsOnlyItsOwnSession) {
  RingOn ring;
  ABinderProcess_startThreadPool();
  AIBinder* object = newObject();
  AIBinder* other = binder_host::makeSessionPair(object);
  ASSERT_NE(other, nullptr);
  const int openBefore = test_support::openDescriptorCount();
  const std::vector<std::pair<const char*, std::function<uint32_t(const Words&)>>> shapes = {
      {"tail past the size", [](const Words&) { return static_cast<uint32_t>(3 * kRing); }},
      {"length overflowing",
       [](const Words& r) { return putRecord(r, kRing, 0, 0xFFFFFFF0u, 0, validRelease()); }},
      {"sequence far ahead of the socket",
       [](const Words& r) {
         return putRecord(r, kRing, 0, kFrameHeaderSize, 5000, validRelease());
       }},
      {"release of what the peer does not hold",
       [](const Words& r) { return putRecord(r, kRing, 0, kFrameHeaderSize, 0, validRelease()); }},
  };
  for (const auto& [name, write] : shapes) {
    SCOPED_TRACE(name);
    RawRingPeer peer(object);
    peer.publish(write(peer.toService()));
    EXPECT_TRUE(raw_stream::closedByPeer(peer.fd, 20000));
    // The other session goes on.
    int32_t sum = 0;
    EXPECT_EQ(add(other, 2, 3, &sum), STATUS_OK);
    EXPECT_EQ(sum, 5);
  }
  EXPECT_TRUE(noDescriptorLeft(openBefore));
  AIBinder_decStrong(other);
  AIBinder_decStrong(object);
}

// One memfd offered on two connections would have both sessions read the same records (one
// write, many calls): the second offer ends its session; the first goes on.
TEST(RingSession, MemoryOfferedOnASecondConnectionEndsThatSession) {
  RingOn ring;
  ABinderProcess_startThreadPool();
  AIBinder* object = newObject();
  RawRingPeer first(object);
  RawRingPeer second(object, first);
  EXPECT_TRUE(raw_stream::closedByPeer(second.fd, 20000));
  // The first still calls through its ring and is answered.
  EXPECT_TRUE(first.callAddAndAwaitReply());
  AIBinder_decStrong(object);
}

}  // namespace
