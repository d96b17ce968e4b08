// The frame codec on its own: which end reason a header gets, and how a frame is cut into sendmsg
// units. No socket.
#include "wire/frame_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/end_reason.h"

using binder_host::internal::checkFrameHeader;
using binder_host::internal::EndReason;
using binder_host::internal::endReasonName;
using binder_host::internal::FrameHeader;
using binder_host::internal::frameLength;
using binder_host::internal::FrameType;
using binder_host::internal::headerFaultText;
using binder_host::internal::kFrameHeaderSize;
using binder_host::internal::kMaxFdsPerMessage;
using binder_host::internal::kMaxFrameData;
using binder_host::internal::kMaxFrameFds;
using binder_host::internal::messageCount;
using binder_host::internal::MessageView;
using binder_host::internal::OutgoingFrame;

namespace {

// A row states just its departure from a passing header, so the fields it leaves alone cannot be
// what is refused. Rows that call bare() give up the call's values first.
struct HeaderCase {
  const char* name;
  std::function<void(FrameHeader*)> change;  // applied to a valid two-way call of 16 bytes
  EndReason expected;
};

// The 16 bytes of data matter to the rows below: a multiple of 4, with room for an object table of
// two entries (ReplyWithTable passes) but not three (TableLargerThanData is refused).
FrameHeader validCall() {
  FrameHeader header;
  header.type = FrameType::kTransaction;
  header.dataSize = 16;
  header.target = 1;
  header.arg = 7;
  return header;
}

class FrameCodecHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(FrameCodecHeader, GivesTheEndReason) {
  FrameHeader header = validCall();
  GetParam().change(&header);
  const EndReason reason = checkFrameHeader(header);
  // Names are compared rather than enum values, so a failure prints both reasons as words.
  EXPECT_STREQ(endReasonName(reason), endReasonName(GetParam().expected));
  if (reason != EndReason::kNone) {
    EXPECT_FALSE(headerFaultText(reason, header).empty());
  }
}

// Resets the whole header before setting the type. A release, batch, lane or ring frame built from
// validCall() would otherwise keep its 16 bytes of data, target 1 and arg 7, and ReleaseWithData
// and LaneOfferWithArg show that such leftovers are refused.
void bare(FrameHeader* h, FrameType type) {
  *h = FrameHeader();
  h->type = type;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCodecHeader,
    testing::Values(
        HeaderCase{"ValidCall", [](FrameHeader*) {}, EndReason::kNone},
        HeaderCase{"CallOfMaxData", [](FrameHeader* h) { h->dataSize = kMaxFrameData; },
                   EndReason::kNone},
        HeaderCase{"OtherMagic", [](FrameHeader* h) { h->magic = 0x32464842; },
                   EndReason::kBadMagic},
        HeaderCase{"Reserved0", [](FrameHeader* h) { h->reserved0 = 1; },
                   EndReason::kReservedFields},
        HeaderCase{"Reserved1", [](FrameHeader* h) { h->reserved1 = 1; },
                   EndReason::kReservedFields},
        HeaderCase{"DataOverLimit", [](FrameHeader* h) { h->dataSize = kMaxFrameData + 4; },
                   EndReason::kFrameTooLarge},
        HeaderCase{"DataNotMultipleOf4", [](FrameHeader* h) { h->dataSize = 18; },
                   EndReason::kBadDataSize},
        HeaderCase{"FdsOverLimit",
                   [](FrameHeader* h) {
                     // Enough data that the table is not the fault: kMaxFrameFds is 4096 (the
                     // AtTheLimit split adds up to it), and 4097 entries in 65536 bytes leave 15
                     // bytes for each, where ReplyWithTable passes with 8. With the default 16
                     // bytes the row would break the table rule as well.
                     h->dataSize = 64 * 1024;
                     // Raised together with fdCount, because more descriptors than table entries
                     // is a fault of its own (MoreFdsThanObjects).
                     h->objectCount = kMaxFrameFds + 1;
                     h->fdCount = kMaxFrameFds + 1;
                   },
                   EndReason::kTooManyFds},
        HeaderCase{"TableLargerThanData", [](FrameHeader* h) { h->objectCount = 3; },
                   EndReason::kObjectTableTooLarge},
        HeaderCase{"MoreFdsThanObjects",
                   [](FrameHeader* h) {
                     h->objectCount = 1;
                     h->fdCount = 2;
                   },
                   EndReason::kObjectTableTooLarge},
        HeaderCase{"ReplyWithTable",
                   [](FrameHeader* h) {
                     h->type = FrameType::kReply;
                     h->objectCount = 2;
                     h->fdCount = 2;
                   },
                   EndReason::kNone},
        HeaderCase{"Release",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRelease);
                     h->target = 3;
                     h->arg = 1;
                   },
                   EndReason::kNone},
        HeaderCase{"ReleaseOfNothing", [](FrameHeader* h) { bare(h, FrameType::kRelease); },
                   EndReason::kMalformedRelease},
        HeaderCase{"ReleaseWithData",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRelease);
                     h->arg = 1;
                     // A multiple of 4 within the limit, so the general data checks pass and the
                     // release's own rule has to catch it.
                     h->dataSize = 4;
                   },
                   EndReason::kMalformedRelease},
        HeaderCase{"OnewayReportOfNothing", [](FrameHeader* h) { bare(h, FrameType::kOnewayDone); },
                   EndReason::kMalformedOnewayReport},
        HeaderCase{"FdBatch",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kFdBatch);
                     // Three descriptors with no object table: the rule that refuses this in a
                     // call (MoreFdsThanObjects) does not apply to a batch, whose descriptors
                     // belong to a frame sent before it.
                     h->fdCount = 3;
                   },
                   EndReason::kNone},
        HeaderCase{"FdBatchOfNothing", [](FrameHeader* h) { bare(h, FrameType::kFdBatch); },
                   EndReason::kMalformedFdBatch},
        HeaderCase{"LaneOffer",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kLane);
                     h->fdCount = 1;
                   },
                   EndReason::kNone},
        HeaderCase{"LaneOfferWithoutFd", [](FrameHeader* h) { bare(h, FrameType::kLane); },
                   EndReason::kMalformedLaneOffer},
        HeaderCase{"LaneOfferWithArg",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kLane);
                     h->fdCount = 1;
                     h->arg = 1;
                   },
                   EndReason::kMalformedLaneOffer},
        HeaderCase{"RingOffer",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRing);
                     // Of the ring codes, 1 comes with a descriptor and a nonzero arg; code 3
                     // below passes with neither, and code 2 is refused once it has a descriptor.
                     h->code = 1;
                     h->fdCount = 1;
                     h->arg = 4096;
                   },
                   EndReason::kNone},
        HeaderCase{"RingWake",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRing);
                     h->code = 3;
                   },
                   EndReason::kNone},
        HeaderCase{"RingAnswerWithFd",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRing);
                     h->code = 2;
                     h->fdCount = 1;
                   },
                   EndReason::kMalformedRingMessage},
        HeaderCase{"RingUnknownCode",
                   [](FrameHeader* h) {
                     bare(h, FrameType::kRing);
                     h->code = 4;
                   },
                   EndReason::kMalformedRingMessage},
        HeaderCase{"UnknownType", [](FrameHeader* h) { h->type = static_cast<FrameType>(99); },
                   EndReason::kUnknownFrameType},
        // The checks go in order: a bad magic is named whatever else is wrong.
        HeaderCase{"BadMagicBeforeEverything",
                   [](FrameHeader* h) {
                     // Three faults at once: the magic, a reserved field, and a data size that is
                     // not a multiple of 4. Each has its own reason when alone, so the expected
                     // one shows which check ran first.
                     h->magic = 0;
                     h->reserved0 = 1;
                     h->dataSize = 3;
                   },
                   EndReason::kBadMagic}),
    [](const testing::TestParamInfo<HeaderCase>& param) { return std::string(param.param.name); });

// A frame's sendmsg units: the frame with the first kMaxFdsPerMessage descriptors, then one
// header-only kFdBatch frame per further batch, and skip() dropping bytes already sent.
struct SplitCase {
  const char* name;
  uint32_t fdCount;
  std::vector<size_t> unitFds;  // descriptors of each unit
};

class FrameCodecSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(FrameCodecSplit, CutsIntoUnits) {
  std::vector<int> fds(GetParam().fdCount);
  // Plain numbers, not open descriptors, as nothing is sent. Each holds its index plus 1000, so
  // the first one in a view tells where in the array the unit begins.
  for (size_t i = 0; i < fds.size(); ++i) fds[i] = static_cast<int>(1000 + i);
  // Eight bytes for each descriptor's table entry and 8 more, so the data is not empty even with
  // no descriptors. For 254 descriptors that is 2040 bytes.
  std::vector<uint8_t> data(8 * fds.size() + 8);
  std::vector<binder_host::internal::WireObject> objects(fds.size());
  OutgoingFrame frame;
  frame.header.dataSize = static_cast<uint32_t>(data.size());
  frame.header.objectCount = GetParam().fdCount;
  frame.header.fdCount = GetParam().fdCount;
  // The frame points into these vectors and does not own them, so they have to outlive it and the
  // views made from it.
  frame.data = data.data();
  frame.objects = objects.data();
  frame.fds = fds.data();
  ASSERT_EQ(messageCount(frame.header), GetParam().unitFds.size());
  // Counts the descriptors carried by the units before this one. With 254 of them, unit 0 has to
  // begin at 1000 and unit 1 at 1253.
  size_t next = 0;
  for (size_t unit = 0; unit < GetParam().unitFds.size(); ++unit) {
    MessageView view(frame, unit);
    ASSERT_EQ(view.fdCount, GetParam().unitFds[unit]) << "unit " << unit;
    if (view.fdCount > 0) {
      EXPECT_EQ(view.fds[0], static_cast<int>(1000 + next)) << "unit " << unit;
    }
    next += view.fdCount;
    size_t bytes = 0;
    for (size_t i = 0; i < view.count; ++i) bytes += view.iov[i].iov_len;
    EXPECT_EQ(bytes, view.length);
    // The whole frame goes with unit 0, however many descriptors follow. Later units repeat none
    // of it.
    if (unit == 0) {
      EXPECT_EQ(view.length, frameLength(frame.header));
    } else {
      EXPECT_EQ(view.length, kFrameHeaderSize);
      EXPECT_EQ(view.batchHeader.type, FrameType::kFdBatch);
      EXPECT_EQ(view.batchHeader.fdCount, view.fdCount);
      // checkFrameHeader() must accept what the cutting makes, or a frame with more than 253
      // descriptors could not get across.
      EXPECT_EQ(checkFrameHeader(view.batchHeader), EndReason::kNone);
    }
  }
  EXPECT_EQ(next, fds.size());
}

// The rows stand on both sides of the limit of 253 for a unit. At the frame's own limit, 16 full
// units hold 4048 and the 17th takes the remaining 48, which makes 4096.
INSTANTIATE_TEST_SUITE_P(Cases, FrameCodecSplit,
                         testing::Values(SplitCase{"NoFds", 0, {0}},
                                         SplitCase{"OneUnitFull", 253, {253}},
                                         SplitCase{"OneOver", 254, {253, 1}},
                                         SplitCase{"AtTheLimit",
                                                   static_cast<uint32_t>(kMaxFrameFds),
                                                   {253, 253, 253, 253, 253, 253, 253, 253, 253,
                                                    253, 253, 253, 253, 253, 253, 253, 48}}),
                         [](const testing::TestParamInfo<SplitCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(FrameCodecSplit, SkipDropsSentBytesAndTheDescriptors) {
  std::vector<uint8_t> data(16, 0xab);
  int fd = 5;
  OutgoingFrame frame;
  frame.header.dataSize = 16;
  frame.header.objectCount = 0;
  frame.header.fdCount = 1;
  frame.data = data.data();
  frame.fds = &fd;
  // Partway into the header, at its end, and partway into the data.
  for (size_t sent : {size_t{10}, kFrameHeaderSize, kFrameHeaderSize + 4}) {
    MessageView view(frame, 0);
    view.skip(sent);
    // The kernel passes descriptors along with the first bytes of a message, so a resend of the
    // rest must not carry them, or the peer would get them twice.
    EXPECT_EQ(view.fdCount, 0u) << sent;
    EXPECT_EQ(view.length, frameLength(frame.header) - sent) << sent;
    size_t bytes = 0;
    for (size_t i = 0; i < view.count; ++i) bytes += view.iov[i].iov_len;
    EXPECT_EQ(bytes, view.length) << sent;
    // Entries sent in full have to be gone, not left with length 0: after exactly a header's
    // worth, the first entry is already the data.
    const auto* first = static_cast<const uint8_t*>(view.iov[0].iov_base);
    // Sent 10 gives byte 10 of the frame's own header; kFrameHeaderSize gives data + 0, and 4 more
    // give data + 4. Pointers are compared, so the view must refer to the caller's memory and not
    // to a copy.
    const auto* expected = sent < kFrameHeaderSize
                               ? reinterpret_cast<const uint8_t*>(&frame.header) + sent
                               : data.data() + (sent - kFrameHeaderSize);
    EXPECT_EQ(first, expected) << sent;
  }
}

}  // namespace

namespace {

using binder_host::internal::helloFrame;
using binder_host::internal::kFeatureLanes;
using binder_host::internal::kFeatureRings;
using binder_host::internal::WireAgreement;

// Starts from the real hello so that the fields not given here keep a shape the check accepts. The
// version range travels in flags and code, the feature bits in arg.
FrameHeader hello(uint32_t oldest, uint32_t newest, uint64_t features) {
  FrameHeader header = helloFrame().header;
  header.flags = oldest;
  header.code = newest;
  header.arg = features;
  return header;
}

FrameHeader ofType(FrameType type) {
  FrameHeader header;
  header.type = type;
  return header;
}

// The frames a peer sends in order, and the reason the last one gets (the ones before it pass).
struct AgreementCase {
  const char* name;
  // Must hold at least one frame, as the test takes back() of it.
  std::vector<FrameHeader> frames;
  EndReason last;
  uint64_t features;  // agreed once the frames passed (or before the refused one)
};

class WireAgreementOrder : public testing::TestWithParam<AgreementCase> {};

TEST_P(WireAgreementOrder, AdmitsWhatThePeerAnnounced) {
  WireAgreement agreement;
  const std::vector<FrameHeader>& frames = GetParam().frames;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    // Each earlier frame is well formed by itself, which leaves its place in the sequence as what
    // admit() judges.
    ASSERT_EQ(checkFrameHeader(frames[i]), EndReason::kNone) << "frame " << i;
    EXPECT_STREQ(endReasonName(agreement.admit(frames[i])), "none") << "frame " << i;
  }
  EXPECT_STREQ(endReasonName(agreement.admit(frames.back())), endReasonName(GetParam().last));
  // A refused frame must not alter the agreement: after SecondHello the features are still those
  // of the first hello.
  EXPECT_EQ(agreement.features(), GetParam().features);
}

FrameHeader ping() { return validCall(); }
FrameHeader laneOffer() {
  FrameHeader header = ofType(FrameType::kLane);
  header.fdCount = 1;
  return header;
}
FrameHeader ringWake() {
  FrameHeader header = ofType(FrameType::kRing);
  header.code = 3;
  return header;
}

// What is agreed is the overlap of both sides: kFeatureLanes with bit 40 gives kFeatureLanes, and
// versions 1 to 5 include ours while 2 to 3 do not. A hello refused for its version leaves the
// features at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireAgreementOrder,
    testing::Values(
        AgreementCase{"NoHelloCallsPass", {ping(), ping()}, EndReason::kNone, 0},
        // A peer without a hello predates it: held to nothing, offered nothing.
        AgreementCase{"NoHelloLaneAsBefore", {ping(), laneOffer()}, EndReason::kNone, 0},
        AgreementCase{"NoHelloRingAsBefore", {ringWake()}, EndReason::kNone, 0},
        AgreementCase{
            "NoFeaturesNoLane", {hello(1, 1, 0), laneOffer()}, EndReason::kFeatureNotAgreed, 0},
        AgreementCase{"OurOwnHello",
                      {helloFrame().header, laneOffer(), ringWake()},
                      EndReason::kNone,
                      kFeatureLanes | kFeatureRings},
        AgreementCase{"LanesOnlyNoRing",
                      {hello(1, 1, kFeatureLanes), laneOffer(), ringWake()},
                      EndReason::kFeatureNotAgreed,
                      kFeatureLanes},
        AgreementCase{"RingsOnlyNoLane",
                      {hello(1, 1, kFeatureRings), laneOffer()},
                      EndReason::kFeatureNotAgreed,
                      kFeatureRings},
        // Bits this side does not know are a newer peer's: ignored, not agreed.
        AgreementCase{"UnknownFeatureBitsIgnored",
                      {hello(1, 1, kFeatureLanes | (uint64_t{1} << 40)), laneOffer()},
                      EndReason::kNone,
                      kFeatureLanes},
        // A newer peer that still speaks version 1 is spoken to in version 1.
        AgreementCase{"NewerPeerThatStillSpeaksOurs",
                      {hello(1, 5, kFeatureRings), ringWake()},
                      EndReason::kNone,
                      kFeatureRings},
        AgreementCase{
            "NewerPeerOnly", {hello(2, 3, kFeatureRings)}, EndReason::kWireVersionUnknown, 0},
        AgreementCase{
            "HelloAfterACall", {ping(), hello(1, 1, kFeatureLanes)}, EndReason::kHelloNotFirst, 0},
        AgreementCase{"SecondHello",
                      {hello(1, 1, kFeatureLanes), hello(1, 1, kFeatureRings)},
                      EndReason::kHelloNotFirst,
                      kFeatureLanes}),
    [](const testing::TestParamInfo<AgreementCase>& param) {
      return std::string(param.param.name);
    });

TEST(WireAgreement, AHelloOutOfShapeIsMalformed) {
  // The unchanged hello passes, so each refusal below is due to its one change.
  EXPECT_EQ(checkFrameHeader(helloFrame().header), EndReason::kNone);
  const std::vector<std::function<void(FrameHeader*)>> changes = {
      [](FrameHeader* h) { h->flags = 0; },            // no oldest version
      [](FrameHeader* h) { h->flags = h->code + 1; },  // oldest above newest
      [](FrameHeader* h) { h->dataSize = 4; },         // not header only
      [](FrameHeader* h) { h->fdCount = 1; },          // a descriptor
      [](FrameHeader* h) { h->target = 1; },           // a field that is 0
      [](FrameHeader* h) { h->targetThread = 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    FrameHeader header = helloFrame().header;
    changes[i](&header);
    EXPECT_EQ(checkFrameHeader(header), EndReason::kMalformedHello) << "change " << i;
  }
}

}  // namespace
