// Why a session ends, as a name that stays the same from release to release: the log line of an
// ending carries it ("... ended: TEXT (reason: NAME)"), tests and the golden corpus expect it,
// and a counter per reason says how often sessions of this process ended for it
// (binder_host::sessionEndCounts, binder_host/limits.h). The text beside a name says the
// particulars (sizes, ids) and may change; a name is never reused for another reason.
//
// Three groups: endings that are part of the protocol or of this process's own decisions (the
// peer closed, an idle session closed, its owner ended it), bounds a peer went past, and a peer's
// malformed data (frame format, rings, objects and protocol order), which never aborts the
// process: it ends that session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace binder_host::internal {

// X(enumerator, name). Append new reasons anywhere: names, not positions, are stable.
#define BINDER_HOST_END_REASONS(X)                           \
  X(kNone, "none")                                           \
  /* endings of the protocol or of this process */           \
  X(kPeerClosed, "peer-closed")                              \
  X(kClosedIdle, "closed-idle")                              \
  X(kEndedByOwner, "ended-by-owner")                         \
  X(kNotNeeded, "not-needed")                                \
  X(kLaneNotOffered, "lane-not-offered")                     \
  X(kReadFailed, "read-failed")                              \
  X(kWriteFailed, "write-failed")                            \
  X(kFdsLost, "fds-lost")                                    \
  X(kClosedMidFrame, "closed-mid-frame")                     \
  /* bounds */                                               \
  X(kIncompleteFrameBytes, "incomplete-frame-bytes")         \
  X(kEvictedForNewerFrames, "evicted-for-newer-frames")      \
  X(kIncompleteFrameFds, "incomplete-frame-fds")             \
  X(kFrameDeadline, "frame-deadline")                        \
  X(kIdleTimeout, "idle-timeout")                            \
  X(kQueueHardBound, "queue-hard-bound")                     \
  X(kCallbackTimeout, "callback-timeout")                    \
  X(kTooManyWaitingCalls, "too-many-waiting-calls")          \
  X(kOnewayWindowExceeded, "oneway-window-exceeded")         \
  /* frame format */                                         \
  X(kBadMagic, "bad-magic")                                  \
  X(kReservedFields, "reserved-fields")                      \
  X(kFrameTooLarge, "frame-too-large")                       \
  X(kBadDataSize, "bad-data-size")                           \
  X(kTooManyFds, "too-many-fds")                             \
  X(kObjectTableTooLarge, "object-table-too-large")          \
  X(kMalformedRelease, "malformed-release")                  \
  X(kMalformedOnewayReport, "malformed-oneway-report")       \
  X(kMalformedFdBatch, "malformed-fd-batch")                 \
  X(kMalformedLaneOffer, "malformed-lane-offer")             \
  X(kMalformedRingMessage, "malformed-ring-message")         \
  X(kUnknownFrameType, "unknown-frame-type")                 \
  X(kUnknownObjectKind, "unknown-object-kind")               \
  X(kFdsInsideFrame, "fds-inside-frame")                     \
  X(kFdBatchTwice, "fd-batch-twice")                         \
  X(kFdBatchWithoutFrame, "fd-batch-without-frame")          \
  X(kFdBatchMismatch, "fd-batch-mismatch")                   \
  X(kFdsShort, "fds-short")                                  \
  X(kFdTableMismatch, "fd-table-mismatch")                   \
  X(kFdsUnannounced, "fds-unannounced")                      \
  X(kFdsNotCarried, "fds-not-carried")                       \
  X(kFdsWithoutFrame, "fds-without-frame")                   \
  X(kMalformedHello, "malformed-hello")                       \
  /* version agreement */                                    \
  X(kWireVersionUnknown, "wire-version-unknown")             \
  X(kFeatureNotAgreed, "feature-not-agreed")                 \
  X(kHelloNotFirst, "hello-not-first")                       \
  /* rings */                                                \
  X(kBadRingOffer, "bad-ring-offer")                         \
  X(kRingOfferedTwice, "ring-offered-twice")                 \
  X(kRingAnswerUnasked, "ring-answer-unasked")               \
  X(kRingWakeWithoutRing, "ring-wake-without-ring")          \
  X(kRingHeadOutOfRange, "ring-head-out-of-range")           \
  X(kRingTailOutOfRange, "ring-tail-out-of-range")           \
  X(kRingOrderOverflow, "ring-order-overflow")               \
  X(kRingRecordMismatch, "ring-record-mismatch")             \
  X(kRingRecordFds, "ring-record-fds")                       \
  X(kRingRecordType, "ring-record-type")                     \
  X(kRingRecordObjectKind, "ring-record-object-kind")        \
  X(kRingRecordReserved, "ring-record-reserved")             \
  X(kRingRecordLength, "ring-record-length")                 \
  X(kRingRecordOutOfSequence, "ring-record-out-of-sequence") \
  X(kClosedBeforeRingFrames, "closed-before-ring-frames")    \
  X(kRingMemoryShared, "ring-memory-shared")                 \
  X(kRingMemoryOurs, "ring-memory-ours")                     \
  /* objects and protocol order */                           \
  X(kBadObjectOffset, "bad-object-offset")                   \
  X(kBadObjectTag, "bad-object-tag")                         \
  X(kBinderIdZero, "binder-id-zero")                         \
  X(kUnknownObjectReference, "unknown-object-reference")     \
  X(kBadObjectTable, "bad-object-table")                     \
  X(kCallToUnknownObject, "call-to-unknown-object")          \
  X(kReleaseNotHeld, "release-not-held")                     \
  X(kReplyToNoCall, "reply-to-no-call")                      \
  X(kOnewayReportUnsent, "oneway-report-unsent")             \
  X(kReleaseOnLane, "release-on-lane")                       \
  X(kOnewayReportOnLane, "oneway-report-on-lane")            \
  X(kOnewayOnLane, "oneway-on-lane")                         \
  X(kUnexpectedFdBatch, "unexpected-fd-batch")               \
  X(kUnexpectedRingMessage, "unexpected-ring-message")       \
  X(kLaneNotStreamSocket, "lane-not-stream-socket")          \
  X(kLaneOfferOnLane, "lane-offer-on-lane")                  \
  X(kTooManyLanes, "too-many-lanes")                         \
  X(kLaneNotFromPeer, "lane-not-from-peer")                  \
  X(kPeerSessionBound, "peer-session-bound")                 \
  X(kPeerQueueBound, "peer-queue-bound")                     \
  X(kPeerOnewayBound, "peer-oneway-bound")                   \
  X(kPeerReleaseBound, "peer-release-bound")                 \
  X(kPeerIncompleteBound, "peer-incomplete-bound")           \
  X(kPeerCallsBound, "peer-calls-bound")

enum class EndReason : uint8_t {
#define BINDER_HOST_END_REASON_ENUM(id, name) id,
  BINDER_HOST_END_REASONS(BINDER_HOST_END_REASON_ENUM)
#undef BINDER_HOST_END_REASON_ENUM
      kCount
};
constexpr size_t kEndReasonCount = static_cast<size_t>(EndReason::kCount);

// The stable name of `reason` ("none" for kNone).
const char* endReasonName(EndReason reason);
// Whether `reason` is an ordinary end of a connection (the peer closed it, it was no longer
// needed, its owner ended it) rather than a bound or a fault: logged at debug, not as a warning.
bool endIsRoutine(EndReason reason);
// The reason named `name`; false when none has that name.
[[nodiscard]] bool endReasonFromName(const char* name, EndReason* reason);

// Why something failed in a way that ends a session: the reason, and the words for the log line.
struct EndNote {
  EndReason reason = EndReason::kNone;
  std::string text;
};

// Counts one ending for `reason`; lock-free, any thread.
void countEnd(EndReason reason);
// Sessions of this process that ended for `reason` so far.
uint64_t endCount(EndReason reason);

}  // namespace binder_host::internal
