// Fuzzes a served session through its shared-memory ring: the target connects to a session (the
// small service of fuzz_service.h as root) over a socket pair, offers rings of its own making,
// takes the answer, and then plays the input as a peer that writes anything into the ring it
// shares: records, raw bytes, tails, the head of the service's own ring, wake-ups, and a thread
// that keeps changing the ring while the session reads it. Once the input is played the socket
// is shut down, so every session ends.
//
// Input: a sequence of operations, one byte each, followed by its operands (missing bytes read
// as 0):
//   op % 8 == 0  a record: uint16 L, L frame bytes; the record's length is L (or, when op & 0x10,
//                a uint32 that follows), its sequence number the next one (or, when op & 0x20, a
//                uint32 that follows); the tail is published past it and a wake sent
//   1            raw bytes into the ring: uint16 offset, uint8 n, n bytes
//   2            the tail set to a uint32
//   3            the tail moved by uint8 × 16 bytes
//   4            a wake frame on the socket
//   5            the head of the service's ring (which this peer reads) set to a uint32
//   6            the mutating thread started (seeded by a uint32) or stopped
//   7            what the service sent read: its socket drained, its ring consumed
//
// Invariants checked on every input: nothing crashes; the session ends within seconds of the
// socket's end; live sessions and open descriptors return to what they were.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_service.h"
#include "fuzz_support.h"
#include "ring.h"
#include "wire/frame_channel.h"

namespace {

using namespace binder_host::internal;
using fuzz_support::fail;

constexpr int kEndTimeoutMs = 10000;
constexpr size_t kRingBytes = kMinRingSize;

struct Fixture {
  Fixture() {
    fuzz_support::WatchedFiles::get().enable();
    setRingOverride(1, kRingBytes);
    ABinderProcess_startThreadPool();
  }
  std::shared_ptr<fuzz_service::FuzzService> service =
      ndk::SharedRefBase::make<fuzz_service::FuzzService>();
  ndk::SpAIBinder root = service->asBinder();
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
};

// The peer's view of the shared memory.
struct Rings {
  uint8_t* map = nullptr;
  size_t length = kRingControlSize + 2 * kRingBytes;
  uint32_t* word(int ring, size_t offset) const {
    return reinterpret_cast<uint32_t*>(map + 64 + 256 * ring + offset);
  }
  uint32_t* tail(int ring) const { return word(ring, 0); }
  uint32_t* head(int ring) const { return word(ring, 128); }
  uint8_t* data(int ring) const { return map + kRingControlSize + kRingBytes * ring; }
  void put(uint32_t at, const uint8_t* bytes, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      __atomic_store_n(data(0) + ((at + i) & (kRingBytes - 1)), bytes[i], __ATOMIC_RELAXED);
    }
  }
};

bool sendHeader(int fd, const FrameHeader& header, int passFd = -1) {
  iovec iov = {const_cast<FrameHeader*>(&header), sizeof(header)};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(sizeof(header))) return true;
    if (sent >= 0) fail("a header went out in part");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Full: what the session sent is read, then try again.
    if (fuzz_support::pollOne(fd, POLLIN | POLLOUT, kEndTimeoutMs) == 0) {
      fail("the session neither reads nor writes");
    }
    if (!fuzz_support::drainSocket(fd)) return false;
  }
}

bool sendWake(int fd) {
  FrameHeader wake;
  wake.type = FrameType::kRing;
  wake.code = kRingWake;
  return sendHeader(fd, wake);
}

// Keeps writing the first bytes of the ring and moving the tail while the session reads.
class Mutator {
 public:
  void start(const Rings& rings, uint32_t seed) {
    stop();
    running_ = true;
    thread_ = std::thread([this, rings, seed] {
      uint32_t value = seed | 1;
      const uint32_t tail = __atomic_load_n(rings.tail(0), __ATOMIC_RELAXED);
      while (running_.load(std::memory_order_relaxed)) {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        if ((value & 7) == 0) {
          __atomic_store_n(rings.tail(0), tail + (value >> 24) * 16, __ATOMIC_RELEASE);
        } else {
          const uint8_t byte = static_cast<uint8_t>(value >> 8);
          rings.put(tail - 256 + ((value >> 16) & 255), &byte, 1);
        }
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~Mutator() { stop(); }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const fuzz_support::StartState before = fuzz_support::startState();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  fuzz_support::WatchedFiles::get().watch(fds[0]);
  if (binder_host::serveSocket(fds[0], f.root.get()) != STATUS_OK) fail("cannot serve a socket");
  const int peer = fds[1];

  // The offer and its answer.
  Rings rings;
  const int memory = memfd_create("fuzz-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0 || ftruncate(memory, static_cast<off_t>(rings.length)) != 0 ||
      fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    fail("cannot make the ring's memory");
  }
  rings.map = static_cast<uint8_t*>(
      mmap(nullptr, rings.length, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0));
  if (rings.map == MAP_FAILED) fail("cannot map the ring's memory");
  FrameHeader offer;
  offer.type = FrameType::kRing;
  offer.code = kRingOffer;
  offer.fdCount = 1;
  offer.arg = kRingBytes;
  bool open = sendHeader(peer, offer, memory);
  close(memory);
  FrameHeader answer;
  if (open && fuzz_support::pollOne(peer, POLLIN, kEndTimeoutMs) == 0)
    fail("no answer to the offer");
  if (open && (recv(peer, &answer, sizeof(answer), MSG_WAITALL) != sizeof(answer) ||
               answer.type != FrameType::kRing || answer.code != kRingAnswer)) {
    fail("the offer was not answered");
  }

  Reader in{data, size};
  Mutator mutator;
  bool mutating = false;
  uint32_t tail = 0;
  uint32_t seq = 0;
  while (open && !in.done()) {
    const uint8_t op = in.u8();
    switch (op % 8) {
      case 0: {
        const uint16_t n = in.u16();
        std::vector<uint8_t> frame(n);
        for (uint16_t i = 0; i < n; ++i) frame[i] = in.u8();
        const uint32_t length = (op & 0x10) != 0 ? in.u32() : n;
        const uint32_t number = (op & 0x20) != 0 ? in.u32() : seq++;
        const uint32_t header[4] = {length, number, 0, 0};
        rings.put(tail, reinterpret_cast<const uint8_t*>(header), sizeof(header));
        rings.put(tail + 16, frame.data(), frame.size());
        tail += 16 + ((n + 15u) & ~15u);
        __atomic_store_n(rings.tail(0), tail, __ATOMIC_RELEASE);
        open = sendWake(peer);
        break;
      }
      case 1: {
        const uint16_t offset = in.u16();
        const uint8_t n = in.u8();
        std::vector<uint8_t> bytes(n);
        for (uint8_t i = 0; i < n; ++i) bytes[i] = in.u8();
        rings.put(offset, bytes.data(), bytes.size());
        break;
      }
      case 2:
        tail = in.u32();
        __atomic_store_n(rings.tail(0), tail, __ATOMIC_RELEASE);
        break;
      case 3:
        tail += static_cast<uint32_t>(in.u8()) * 16;
        __atomic_store_n(rings.tail(0), tail, __ATOMIC_RELEASE);
        break;
      case 4:
        open = sendWake(peer);
        break;
      case 5:
        __atomic_store_n(rings.head(1), in.u32(), __ATOMIC_RELEASE);
        break;
      case 6:
        if (mutating) {
          mutator.stop();
        } else {
          mutator.start(rings, in.u32());
        }
        mutating = !mutating;
        open = sendWake(peer);
        break;
      case 7:
        open = fuzz_support::drainSocket(peer);
        __atomic_store_n(rings.head(1), __atomic_load_n(rings.tail(1), __ATOMIC_ACQUIRE),
                         __ATOMIC_RELEASE);
        break;
    }
  }
  mutator.stop();
  shutdown(peer, SHUT_WR);
  // The session ends on the end of the stream at the latest; it then closes its socket.
  while (open) {
    // Its ring must not stay full either: the replies written there are consumed.
    __atomic_store_n(rings.head(1), __atomic_load_n(rings.tail(1), __ATOMIC_ACQUIRE),
                     __ATOMIC_RELEASE);
    if (fuzz_support::pollOne(peer, POLLIN, kEndTimeoutMs) == 0) {
      fail("the session did not end after the stream ended");
    }
    open = fuzz_support::drainSocket(peer);
  }
  close(peer);
  munmap(rings.map, rings.length);

  fuzz_support::checkEndState(before, kEndTimeoutMs);
  return 0;
}
