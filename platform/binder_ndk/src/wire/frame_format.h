// The wire format of a session: frames over one Unix-domain stream socket, with descriptors
// passed by SCM_RIGHTS. It knows nothing of parcels or binder objects; the session gives the
// fields their meaning. FrameChannel (frame_channel.h) reads and writes them.
//
// A frame is a fixed 64-byte header, then `dataSize` bytes of parcel data, then `objectCount`
// object-table entries of 16 bytes. All integers are little-endian.
//
//   header (FrameHeader)
//     offset  0  uint32 magic         kFrameMagic; anything else is not a frame of ours
//     offset  4  uint16 type          FrameType
//     offset  6  uint16 reserved0     0
//     offset  8  uint32 dataSize      parcel bytes after the header; a multiple of 4,
//                                     at most kMaxFrameData
//     offset 12  uint32 objectCount   object-table entries after the data; at most
//                                     dataSize / 8 (every object occupies an 8-byte slot)
//     offset 16  uint32 fdCount       descriptors the frame carries in total, counting those
//                                     that follow in kFdBatch frames; equals the number of
//                                     kWireFd entries of the table (kLane: exactly 1, the
//                                     new connection's socket, with no table; kRing: 1 for
//                                     an offer, the memfd, with no table, else 0)
//     offset 20  uint32 code          kTransaction: the transaction code; kReply: the
//                                     transport status of the served call; kHello: the
//                                     newest wire version the sender speaks; otherwise 0
//     offset 24  uint32 flags         kTransaction: the transaction flags (FLAG_ONEWAY...);
//                                     kHello: the oldest wire version the sender still
//                                     speaks (1 to code); otherwise 0
//     offset 28  uint32 reserved1     0
//     offset 32  uint64 target        kTransaction, kRelease: the receiver's object id (an id
//                                     of the receiver's export table); otherwise 0
//     offset 40  uint64 arg           kTransaction: the call id (the sender's pid in the high
//                                     32 bits); two-way: the reply carries it back, pairing
//                                     them; one-way: never routed by, it names the call in
//                                     traces (receivers that predate it ignore it); kRelease: how
//                                     many references the sender gives back (at least 1);
//                                     kOnewayDone: how many bytes of one-way calls the
//                                     sender has finished running (at least 1); kHello:
//                                     the sender's feature bits (kFeature*); otherwise 0
//     offset 48  uint64 senderThread  kTransaction (two-way): the token of the sending thread,
//                                     so that a call the receiver makes back while serving
//                                     this one can be handed to that thread; otherwise 0
//     offset 56  uint64 targetThread  kTransaction (two-way): the token of the receiver's
//                                     thread that must run this call because it waits in the
//                                     call being served (a nested call); 0 for any thread
//
//   object-table entry (WireObject)
//     offset  0  uint32 offset        the object's slot offset in the data
//     offset  4  uint32 kind          WireKind
//     offset  8  uint64 id            kWireSenderBinder, kWireReceiverBinder: the object id;
//                                     kWireFd: 0
//
// Descriptors: the descriptors of the kWireFd entries travel in table order. The first batch (at
// most kMaxFdsPerMessage) is attached to the frame's own first byte; further batches follow at
// once, each attached to the first byte of a kFdBatch frame (header only, `fdCount` = the batch)
// that the sender writes right behind the frame. The kernel delivers the descriptors of one
// message with the read that covers that message's first byte and never merges two messages'
// descriptors into one read, so the receiver assigns the descriptors of a read to the last
// frame start inside that read, and it checks that every frame carries exactly what it announces.
//
// Limits (a frame beyond them ends the session): dataSize at most kMaxFrameData; fdCount at most
// kMaxFrameFds; the fields marked 0 are 0; the type is known.
//
// Old and new peers. The magic names the header layout: a peer whose frames have another layout
// is refused on its first frame (bad-magic). Within it, peers agree on a wire version and
// features with a kHello frame (header only): `code` the newest wire version the sender speaks,
// `flags` the oldest it still speaks, `arg` its feature bits (kFeatureLanes, kFeatureRings; bits
// the receiver does not know it ignores). The connecting side sends its kHello as its first
// frame, and so do both ends of a lane; the serving side answers a kHello with its own, before
// anything else, and sends none to a peer that sent none. Both speak the newest version within
// both ranges; when the ranges do not meet the session ends (wire-version-unknown). A peer that
// sends no kHello predates it: version 1, offered no features (it may be older than lanes and
// rings), though it may open lanes and offer rings itself as the builds before the kHello did. A
// kLane or kRing frame from a peer whose kHello did not announce that feature ends the session
// (feature-not-agreed), and so does a kHello that is not the peer's first frame
// (hello-not-first); this side offers a lane or rings only to a peer that announced them. So a
// client that predates the kHello is served as before and never meets a frame it does not know
// (see platform/README.md, "Version agreement").
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/end_reason.h"
#include "base/unique_fd.h"

namespace binder_host::internal {

constexpr uint32_t kFrameMagic = 0x31464842;  // "BHF1"
constexpr size_t kFrameHeaderSize = 64;
constexpr size_t kWireObjectSize = 16;
// The largest parcel a frame carries (the transaction limit of a session).
constexpr size_t kMaxFrameData = 1024 * 1024;
// The most descriptors one transaction or reply may carry.
constexpr size_t kMaxFrameFds = 4096;
// The most descriptors the kernel passes in one message (SCM_MAX_FD).
constexpr size_t kMaxFdsPerMessage = 253;

enum class FrameType : uint16_t {
  kTransaction = 1,  // a call on one of the receiver's objects
  kReply = 2,        // the answer to a two-way kTransaction
  kRelease = 3,      // the sender drops references to one of the receiver's objects
  kFdBatch = 4,      // more descriptors of the frame just before
  kOnewayDone = 5,   // the sender has run one-way calls of the receiver's (flow control)
  kLane = 6,         // another connection of this session: one descriptor, a connected socket
  kRing = 7,         // shared-memory rings of this connection (ring.h): `code` says which message
  kHello = 8,        // the wire versions and features the sender speaks: its first frame
};

// The wire versions this side speaks, and its features (kHello `arg`).
constexpr uint32_t kWireVersion = 1;
constexpr uint32_t kOldestWireVersion = 1;
constexpr uint64_t kFeatureLanes = uint64_t{1} << 0;  // kLane frames (more connections)
constexpr uint64_t kFeatureRings = uint64_t{1} << 1;  // kRing frames (shared-memory rings)
constexpr uint64_t kFeaturesSpoken = kFeatureLanes | kFeatureRings;

enum class WireKind : uint32_t {
  kWireSenderBinder = 1,    // an object of the sender (an id of the sender's export table)
  kWireReceiverBinder = 2,  // an object of the receiver, coming back to its owner
  kWireFd = 3,              // a descriptor
};

struct FrameHeader {
  uint32_t magic = kFrameMagic;
  FrameType type = FrameType::kTransaction;
  uint16_t reserved0 = 0;
  uint32_t dataSize = 0;
  uint32_t objectCount = 0;
  uint32_t fdCount = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t reserved1 = 0;
  uint64_t target = 0;
  uint64_t arg = 0;
  uint64_t senderThread = 0;
  uint64_t targetThread = 0;
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize, "the header layout is the wire layout");

struct WireObject {
  uint32_t offset = 0;
  WireKind kind = WireKind::kWireFd;
  uint64_t id = 0;
};
static_assert(sizeof(WireObject) == kWireObjectSize, "the entry layout is the wire layout");

// A frame as received: the header, the parcel bytes, the object table and the descriptors of its
// kWireFd entries, in table order.
struct Frame {
  FrameHeader header;
  std::vector<uint8_t> data;
  std::vector<WireObject> objects;
  std::vector<UniqueFd> fds;
};

// What a frame to send points at. Nothing is taken over: the descriptors stay the caller's (the
// kernel gives the peer its own copies, and a frame that has to wait in the outgoing queue keeps
// duplicates of its own).
struct OutgoingFrame {
  FrameHeader header;
  const uint8_t* data = nullptr;        // header.dataSize bytes
  const WireObject* objects = nullptr;  // header.objectCount entries
  const int* fds = nullptr;             // header.fdCount descriptors
};

// The outgoing queue of a channel: what the socket did not take at once waits here, in order,
// until the socket drains. A frame that must not wait without bound (a one-way call) is refused
// once the queue holds this much.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
constexpr size_t kMaxQueuedFds = kMaxFrameFds;

// Flow control of one-way calls. A sender counts the bytes (frameLength) of the one-way calls it
// has sent on a session and the peer has not yet reported done with kOnewayDone frames; while
// that count is not 0, a one-way call that would take it over kMaxOnewayInFlight fails with
// STATUS_FAILED_TRANSACTION (nothing sent). So a peer holds at most this much of one session's
// one-way calls, queued or running; a peer that sends more has ignored the protocol and its
// session ends. The receiver reports what it has run in steps of at least kOnewayDoneStep bytes.
constexpr size_t kMaxOnewayInFlight = 8 * 1024 * 1024;
constexpr size_t kOnewayDoneStep = 128 * 1024;

// The bounds on what peers may make this process hold, beyond the per-frame limits above, are
// binder_host::TransportLimits (binder_host/limits.h), read with transportLimits()
// (base/settings.h); platform/README.md ("Limits") lists what a peer gets past each.

// The bytes a frame occupies in the stream (without its kFdBatch frames).
inline size_t frameLength(const FrameHeader& header) {
  return kFrameHeaderSize + header.dataSize + size_t{header.objectCount} * kWireObjectSize;
}

// ---- Codec (frame_codec.cpp): no I/O --------------------------------------------------------

// Checks a header found in the stream (or copied out of a ring) against the limits above:
// EndReason::kNone when it keeps them, else why the session ends.
EndReason checkFrameHeader(const FrameHeader& header);
// The words for the log line of a header that checkFrameHeader or WireAgreement::admit refused
// for `reason`.
std::string headerFaultText(EndReason reason, const FrameHeader& header);

// The sendmsg units of a frame: 0 is the frame itself with its first batch of descriptors
// (at most kMaxFdsPerMessage), 1.. are the kFdBatch frames carrying the rest.
size_t messageCount(const FrameHeader& header);

// The bytes and descriptors of unit `index` of a frame. Points into `frame` and into itself (the
// batch header), so it is used where it was made.
struct MessageView {
  MessageView(const OutgoingFrame& frame, size_t index);
  MessageView(const MessageView&) = delete;
  MessageView& operator=(const MessageView&) = delete;
  // Drops the first `bytes` bytes (and with them the descriptors, which go with the first byte).
  void skip(size_t bytes);

  FrameHeader batchHeader;
  iovec iov[3];
  size_t count = 0;
  size_t length = 0;
  const int* fds = nullptr;
  size_t fdCount = 0;
};

// ---- Version agreement (frame_codec.cpp): no I/O --------------------------------------------

// This side's kHello frame: the versions it speaks and kFeaturesSpoken.
OutgoingFrame helloFrame();

// What the peer of one connection has announced, checked frame by frame in the order received
// (after checkFrameHeader): the peer's kHello, if any, must come first, and after it a kLane or
// kRing frame needs its feature. Used by the connection's reader only.
class WireAgreement {
 public:
  // EndReason::kNone when the peer may send this frame now; else why the session ends.
  EndReason admit(const FrameHeader& header);
  // The features both sides speak: 0 before the peer's kHello, and for a peer that sends none
  // (it is offered nothing, though it may still open lanes and offer rings itself).
  uint64_t features() const { return features_; }
  // The wire version both speak (1 for a peer that sends no kHello).
  uint32_t version() const { return version_; }

 private:
  bool first_ = true;
  bool hello_ = false;
  uint64_t features_ = 0;
  uint32_t version_ = 1;
};

}  // namespace binder_host::internal
