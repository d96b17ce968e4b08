// Header checks, the sendmsg units of a frame and the version agreement; no I/O (the layout is in
// frame_format.h).
#include <algorithm>
#include <string>

#include "frame_channel.h"
#include "frame_format.h"

// Validates frame headers, splits a frame into the messages to send, and tracks what the peer has
// announced. A received header goes through checkFrameHeader first, whose limits the later steps
// rely on, and then through WireAgreement::admit, which depends on the order of frames;
// headerFaultText words a refusal from either. For sending, messageCount gives the number of
// units, and one MessageView per index points into the caller's frame without copying it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames are copied as host structs and the wire is little-endian");

namespace binder_host::internal {
namespace {

// A header-only frame: no data, no table.
bool bare(const FrameHeader& header) { return header.dataSize == 0 && header.objectCount == 0; }

// The checks of each type beyond the common ones.
EndReason checkType(const FrameHeader& header) {
  // There is no default label: a type read from the wire that matches no enumerator falls out of
  // the switch to kUnknownFrameType.
  switch (header.type) {
    case FrameType::kTransaction:
    case FrameType::kReply:
      // Each object needs an 8-byte slot and each descriptor an object, so 20 data bytes allow 2
      // objects and at most 2 descriptors. With dataSize already capped, this also bounds the
      // table.
      return header.objectCount > header.dataSize / 8 || header.fdCount > header.objectCount
                 ? EndReason::kObjectTableTooLarge
                 : EndReason::kNone;
    case FrameType::kRelease:
      return !bare(header) || header.fdCount != 0 || header.arg == 0 ? EndReason::kMalformedRelease
                                                                     : EndReason::kNone;
    case FrameType::kOnewayDone:
      return !bare(header) || header.fdCount != 0 || header.arg == 0
                 ? EndReason::kMalformedOnewayReport
                 : EndReason::kNone;
    case FrameType::kFdBatch:
      return !bare(header) || header.fdCount == 0 ? EndReason::kMalformedFdBatch : EndReason::kNone;
    case FrameType::kLane:
      return !bare(header) || header.fdCount != 1 || header.code != 0 || header.flags != 0 ||
                     header.target != 0 || header.arg != 0 || header.senderThread != 0 ||
                     header.targetThread != 0
                 ? EndReason::kMalformedLaneOffer
                 : EndReason::kNone;
    // Only code 1 carries a descriptor and may set arg; codes 2 and 3 must have neither.
    case FrameType::kRing:
      // Offer (the memfd; arg: the size of each ring), answer, wake.
      return !bare(header) || header.code < 1 || header.code > 3 ||
                     header.fdCount != (header.code == 1 ? 1u : 0u) || header.flags != 0 ||
                     header.target != 0 || (header.code != 1 && header.arg != 0) ||
                     header.senderThread != 0 || header.targetThread != 0
                 ? EndReason::kMalformedRingMessage
                 : EndReason::kNone;
    case FrameType::kHello:
      // Requires 1 <= flags <= code, so admit can treat the two as a non-empty range. arg is left
      // unchecked because admit masks off feature bits it does not know.
      return !bare(header) || header.fdCount != 0 || header.flags == 0 ||
                     header.flags > header.code || header.target != 0 || header.senderThread != 0 ||
                     header.targetThread != 0
                 ? EndReason::kMalformedHello
                 : EndReason::kNone;
  }
  return EndReason::kUnknownFrameType;
}

}  // namespace

EndReason checkFrameHeader(const FrameHeader& header) {
  // Comes first because the other fields mean nothing under a different layout.
  if (header.magic != kFrameMagic) return EndReason::kBadMagic;
  if (header.reserved0 != 0 || header.reserved1 != 0) return EndReason::kReservedFields;
  if (header.dataSize > kMaxFrameData) return EndReason::kFrameTooLarge;
  if (header.dataSize % 4 != 0) return EndReason::kBadDataSize;
  if (header.fdCount > kMaxFrameFds) return EndReason::kTooManyFds;
  // Must follow the size check: the object table limit is derived from dataSize.
  return checkType(header);
}

std::string headerFaultText(EndReason reason, const FrameHeader& header) {
  switch (reason) {
    case EndReason::kBadMagic:
      return "not a frame (bad magic)";
    case EndReason::kReservedFields:
      return "reserved header fields are not zero";
    case EndReason::kFrameTooLarge:
    case EndReason::kBadDataSize:
      return "bad data size " + std::to_string(header.dataSize);
    case EndReason::kTooManyFds:
      return "too many descriptors announced (" + std::to_string(header.fdCount) + ")";
    case EndReason::kObjectTableTooLarge:
      return "object table does not fit the data";
    case EndReason::kMalformedRelease:
      return "malformed release";
    case EndReason::kMalformedOnewayReport:
      return "malformed one-way report";
    case EndReason::kMalformedFdBatch:
      return "malformed descriptor batch";
    case EndReason::kMalformedLaneOffer:
      return "malformed connection offer";
    case EndReason::kMalformedRingMessage:
      return "malformed ring message";
    case EndReason::kMalformedHello:
      return "malformed hello";
    case EndReason::kUnknownFrameType:
      return "unknown frame type " + std::to_string(static_cast<unsigned>(header.type));
    case EndReason::kHelloNotFirst:
      return "hello after other frames";
    case EndReason::kWireVersionUnknown:
      // For a kHello, flags and code are the ends of the peer's range, so flags 2 and code 3 read
      // as "2 to 3".
      return "the peer speaks wire versions " + std::to_string(header.flags) + " to " +
             std::to_string(header.code) + ", this side " + std::to_string(kOldestWireVersion) +
             " to " + std::to_string(kWireVersion);
    case EndReason::kFeatureNotAgreed:
      // admit gives this reason only for kLane and kRing, so anything but a lane is a ring
      // message.
      return header.type == FrameType::kLane
                 ? "connection offered by a peer that did not announce lanes"
                 : "ring message from a peer that did not announce rings";
    default:
      return endReasonName(reason);
  }
}

// Writes *error only on refusal; a valid header leaves it untouched.
bool FrameChannel::checkHeader(const FrameHeader& header, EndNote* error) {
  const EndReason reason = checkFrameHeader(header);
  if (reason == EndReason::kNone) return true;
  *error = {reason, headerFaultText(reason, header)};
  return false;
}

size_t messageCount(const FrameHeader& header) {
  // Also keeps zero descriptors out of the division below, where the unsigned subtraction would
  // wrap.
  if (header.fdCount <= kMaxFdsPerMessage) return 1;
  // Rounds up the descriptors left after the first message: 506 give 1 + 505 / 253 = 2 units, 507
  // give 3.
  return 1 + (header.fdCount - kMaxFdsPerMessage + kMaxFdsPerMessage - 1) / kMaxFdsPerMessage;
}

// index must be below messageCount(frame.header); beyond that, the subtraction for the remaining
// descriptors would wrap. The frame and its arrays must outlive the view.
MessageView::MessageView(const OutgoingFrame& frame, size_t index) {
  const FrameHeader& header = frame.header;
  if (index == 0) {
    // iovec has only a non-const pointer, hence the casts; sending only reads through it.
    iov[count++] = {const_cast<FrameHeader*>(&header), kFrameHeaderSize};
    if (header.dataSize > 0) iov[count++] = {const_cast<uint8_t*>(frame.data), header.dataSize};
    if (header.objectCount > 0) {
      iov[count++] = {const_cast<WireObject*>(frame.objects),
                      size_t{header.objectCount} * kWireObjectSize};
    }
    length = frameLength(header);
    fds = frame.fds;
    fdCount = std::min<size_t>(header.fdCount, kMaxFdsPerMessage);
  } else {
    const size_t first = index * kMaxFdsPerMessage;
    // With 600 descriptors, unit 1 starts at 253 and takes 253, and unit 2 starts at 506 and takes
    // the last 94.
    fdCount = std::min<size_t>(header.fdCount - first, kMaxFdsPerMessage);
    batchHeader.type = FrameType::kFdBatch;
    batchHeader.fdCount = static_cast<uint32_t>(fdCount);
    // Points into this object, so a bytewise copy of the view would still refer to the original's
    // header.
    iov[count++] = {&batchHeader, kFrameHeaderSize};
    length = kFrameHeaderSize;
    fds = frame.fds + first;
  }
}

void MessageView::skip(size_t bytes) {
  // Nothing was sent, so the descriptors must stay attached for the next attempt.
  if (bytes == 0) return;
  // They went with the first byte; sending them again with the rest would give the peer
  // duplicates.
  fdCount = 0;
  // bytes must not exceed length, or this wraps and the loop below runs past the entries.
  length -= bytes;
  size_t first = 0;
  while (bytes > 0 && bytes >= iov[first].iov_len) bytes -= iov[first++].iov_len;
  // Part of an entry was consumed: skipping 80 of a 64-byte header and 100 data bytes drops the
  // header and leaves the data's last 84. When everything was skipped, bytes is 0 and no entry is
  // touched.
  if (bytes > 0) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + bytes;
    iov[first].iov_len -= bytes;
  }
  // Moves the remaining entries to the front, so iov and count can be used directly and skip can
  // be called again.
  for (size_t i = first; i < count; ++i) iov[i - first] = iov[i];
  count -= first;
}

OutgoingFrame helloFrame() {
  OutgoingFrame frame;
  frame.header.type = FrameType::kHello;
  frame.header.code = kWireVersion;
  frame.header.flags = kOldestWireVersion;
  frame.header.arg = kFeaturesSpoken;
  return frame;
}

EndReason WireAgreement::admit(const FrameHeader& header) {
  const bool first = first_;
  // Cleared by a frame of any type, even a refused one, so a later kHello can't pass as the first.
  first_ = false;
  switch (header.type) {
    case FrameType::kHello:
      if (!first) return EndReason::kHelloNotFirst;
      // Ranges [flags, code]: the newest version in both, if any.
      if (header.flags > kWireVersion || header.code < kOldestWireVersion) {
        return EndReason::kWireVersionUnknown;
      }
      // Since the ranges overlap, the smaller upper end lies in both: a peer speaking 1 to 3 and
      // this side speaking only 1 agree on 1.
      version_ = std::min(header.code, kWireVersion);
      // Keeps the bits both sides know: arg 5 masked with 3 leaves 1, lanes without rings.
      features_ = header.arg & kFeaturesSpoken;
      hello_ = true;
      return EndReason::kNone;
    // A peer without a kHello predates it, and builds that did knew lanes and rings: only one
    // that said what it speaks is held to it.
    case FrameType::kLane:
      return !hello_ || (features_ & kFeatureLanes) != 0 ? EndReason::kNone
                                                         : EndReason::kFeatureNotAgreed;
    case FrameType::kRing:
      return !hello_ || (features_ & kFeatureRings) != 0 ? EndReason::kNone
                                                         : EndReason::kFeatureNotAgreed;
    default:
      // The remaining types depend on no feature.
      return EndReason::kNone;
  }
}

}  // namespace binder_host::internal
