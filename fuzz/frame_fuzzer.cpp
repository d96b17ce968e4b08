// Fuzzes the frame decoder (FrameChannel::read) on byte streams and descriptors from the input
// (fuzz_input.h, frame input), and the parcels made from what it decodes (parcelAdopt and the
// object reads on the adopted parcel).
//
// Each chunk is written to one end of a socket pair and read at once from the other through the
// channel, without blocking, so the reads follow the chunks; at the end the writing end is shut
// down and the channel read until it reports the end.
//
// Invariants checked on every input:
//   - nothing crashes and the decoder ends with kClosed or kMalformed (never kError, never a hang);
//   - every frame it hands out keeps the limits: a known type other than a descriptor batch,
//     dataSize within kMaxFrameData and a multiple of 4, the data and table of the announced
//     sizes, exactly fdCount open descriptors and as many kWireFd entries;
//   - a parcel adopted from a frame holds exactly the objects it was given or, when refused,
//     nothing, and every object it lists reads back as its kind;
//   - no descriptor stays open once the channel and the frames are gone.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/raw_stream.h"
#include "binder/binder_internal.h"
#include "fuzz_input.h"
#include "fuzz_service.h"
#include "fuzz_support.h"
#include "parcel/parcel_internal.h"
#include "wire/frame_channel.h"

namespace {

using binder_host::internal::Frame;
using binder_host::internal::FrameChannel;
using binder_host::internal::FrameType;
using binder_host::internal::ObjectKind;
using binder_host::internal::ParcelObject;
using binder_host::internal::ReadResult;
using binder_host::internal::WireKind;
using fuzz_support::fail;

AIBinder* dummyBinder() {
  static AIBinder* const binder = AIBinder_new(fuzz_service::otherClass(), nullptr);
  return binder;
}

// Sends `bytes` with `fdCount` fresh memfds on the first byte; false once the peer is gone.
bool sendChunk(int fd, const std::vector<uint8_t>& bytes, size_t fdCount) {
  std::vector<int> fds;
  for (size_t i = 0; i < fdCount; ++i) fds.push_back(fuzz_support::makeMemfd());
  const bool ok = raw_stream::sendWithDescriptors(fd, bytes, fds);
  for (int f : fds) close(f);
  return ok;
}

void checkFrame(const Frame& frame) {
  const auto& header = frame.header;
  // A connection offer and a ring offer carry one descriptor without a table; ring answers,
  // wake-ups and the hello carry nothing.
  if (header.type == FrameType::kLane || header.type == FrameType::kRing ||
      header.type == FrameType::kHello) {
    const uint32_t fds =
        header.type == FrameType::kLane || (header.type == FrameType::kRing && header.code == 1)
            ? 1
            : 0;
    if (header.dataSize != 0 || header.objectCount != 0 || header.fdCount != fds ||
        frame.fds.size() != fds || !frame.data.empty() || !frame.objects.empty()) {
      fail("a malformed frame of type %u was handed out", static_cast<unsigned>(header.type));
    }
    for (const auto& fd : frame.fds) {
      if (!fuzz_support::isOpenDescriptor(fd.get())) fail("a frame holds a closed descriptor");
    }
    return;
  }
  if (header.type != FrameType::kTransaction && header.type != FrameType::kReply &&
      header.type != FrameType::kRelease && header.type != FrameType::kOnewayDone) {
    fail("a frame of type %u was handed out", static_cast<unsigned>(header.type));
  }
  if (header.dataSize > binder_host::internal::kMaxFrameData || header.dataSize % 4 != 0 ||
      frame.data.size() != header.dataSize) {
    fail("a frame with data size %u (%zu bytes) was handed out", header.dataSize,
         frame.data.size());
  }
  if (frame.objects.size() != header.objectCount || frame.fds.size() != header.fdCount) {
    fail("a frame announces %u objects and %u descriptors but holds %zu and %zu",
         header.objectCount, header.fdCount, frame.objects.size(), frame.fds.size());
  }
  size_t fdEntries = 0;
  for (const auto& object : frame.objects) fdEntries += object.kind == WireKind::kWireFd;
  if (fdEntries != header.fdCount)
    fail("%zu descriptor entries for %u descriptors", fdEntries, header.fdCount);
  for (const auto& fd : frame.fds) {
    if (!fuzz_support::isOpenDescriptor(fd.get())) fail("a frame holds a closed descriptor");
  }
}

// Makes a parcel of the frame as a session would (binders standing in for the objects), then
// reads every listed object back.
void adopt(Frame& frame) {
  std::vector<ParcelObject> objects;
  size_t nextFd = 0;
  for (const auto& wire : frame.objects) {
    ParcelObject object;
    object.offset = wire.offset;
    if (wire.kind == WireKind::kWireFd) {
      object.kind = ObjectKind::kFd;
      object.fd = frame.fds[nextFd++].release();
    } else {
      object.kind = ObjectKind::kBinder;
      object.binder = dummyBinder();
      AIBinder_incStrong(object.binder);
    }
    objects.push_back(object);
  }
  const int32_t strongBefore = AIBinder_debugGetRefCount(dummyBinder());
  const size_t given = objects.size();
  ndk::ScopedAParcel parcel(AParcel_create());
  const binder_status_t status =
      binder_host::internal::parcelAdopt(parcel.get(), std::move(frame.data), std::move(objects));
  if (status != STATUS_OK) {
    if (!parcel.get()->objects.empty() || AParcel_getDataSize(parcel.get()) != 0) {
      fail("a refused adoption left %zu objects in the parcel", parcel.get()->objects.size());
    }
    const size_t binders = given - nextFd;
    if (AIBinder_debugGetRefCount(dummyBinder()) != strongBefore - static_cast<int32_t>(binders)) {
      fail("a refused adoption kept binder references");
    }
    return;
  }
  if (parcel.get()->objects.size() != given) fail("an adopted parcel lost objects");
  for (const ParcelObject& object : parcel.get()->objects) {
    (void)AParcel_setDataPosition(parcel.get(), static_cast<int32_t>(object.offset));
    if (object.kind == ObjectKind::kFd) {
      int fd = -1;
      if (AParcel_readParcelFileDescriptor(parcel.get(), &fd) != STATUS_OK || fd < 0) {
        fail("a listed descriptor does not read at %u", object.offset);
      }
      close(fd);
    } else {
      AIBinder* binder = nullptr;
      if (AParcel_readStrongBinder(parcel.get(), &binder) != STATUS_OK || binder == nullptr) {
        fail("a listed binder does not read at %u", object.offset);
      }
      AIBinder_decStrong(binder);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dummyBinder();
  const int before = fuzz_support::openDescriptorCount();
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
    FrameChannel channel(fds[0]);
    const int writer = fds[1];
    std::vector<Frame> frames;
    binder_host::internal::EndNote error;
    ReadResult result = ReadResult::kWouldBlock;
    auto drain = [&](bool blocking) {
      do {
        result = channel.read(blocking, &frames, &error);
        for (Frame& frame : frames) {
          checkFrame(frame);
          if (frame.header.type != FrameType::kRelease &&
              frame.header.type != FrameType::kOnewayDone &&
              frame.header.type != FrameType::kLane && frame.header.type != FrameType::kRing) {
            adopt(frame);
          }
        }
        frames.clear();
      } while (result == ReadResult::kFrames);
    };
    for (const fuzz_input::Chunk& chunk : fuzz_input::decodeChunks(data, size)) {
      if (chunk.bytes.empty()) continue;
      if (!sendChunk(writer, chunk.bytes, chunk.fdCount)) fail("the reading end went away");
      drain(false);
      if (result != ReadResult::kWouldBlock) break;
    }
    if (result == ReadResult::kWouldBlock) {
      shutdown(writer, SHUT_WR);
      drain(true);
    }
    if (result != ReadResult::kClosed && result != ReadResult::kMalformed) {
      fail("the decoder ended with %d (%s)", static_cast<int>(result), error.text.c_str());
    }
    if (result == ReadResult::kMalformed &&
        (error.text.empty() || error.reason == binder_host::internal::EndReason::kNone))
      fail("a malformed stream with no reason");
    close(writer);
  }
  const int after = fuzz_support::openDescriptorCount();
  if (after != before) fail("%d descriptors open before the input, %d after", before, after);
  return 0;
}
