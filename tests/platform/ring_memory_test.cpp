// The checks on ring memory a peer offers, before anything of it is mapped or read, and the
// register that lets one memfd serve one connection only. No socket and no session: the offers are
// made here as a peer would make them (or get them wrong).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/base/unique_fd.h"
#include "../../platform/binder_ndk/src/wire/ring_memory.h"

using binder_host::internal::checkRingOffer;
using binder_host::internal::EndNote;
using binder_host::internal::EndReason;
using binder_host::internal::kDefaultRingSize;
using binder_host::internal::kMaxRingSize;
using binder_host::internal::kMinRingSize;
using binder_host::internal::makeRingMemory;
using binder_host::internal::RingMapping;
using binder_host::internal::ringMappingLength;
using binder_host::internal::RingMemoryUse;
using binder_host::internal::UniqueFd;

namespace {

// A memfd of `length` bytes with `seals` added (0: none, and sealing left allowed).
UniqueFd memfdOf(size_t length, int seals) {
  UniqueFd fd(memfd_create("ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_GE(fd.get(), 0);
  EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

struct OfferCase {
  const char* name;
  std::function<UniqueFd()> make;
  uint64_t size;  // the size the offer announces
  bool accepted;
};

TEST(RingMemory, AnOfferIsTakenOnlyAsASealedMemfdOfExactlyItsSize) {
  const size_t size = kDefaultRingSize;
  const size_t length = ringMappingLength(size);
  const std::vector<OfferCase> cases = {
      {"sealed against shrinking, its length", [&] { return memfdOf(length, F_SEAL_SHRINK); }, size,
       true},
      {"every seal, its length",
       [&] { return memfdOf(length, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, size, true},
      {"the smallest ring", [&] { return memfdOf(ringMappingLength(kMinRingSize), F_SEAL_SHRINK); },
       kMinRingSize, true},
      {"the largest ring", [&] { return memfdOf(ringMappingLength(kMaxRingSize), F_SEAL_SHRINK); },
       kMaxRingSize, true},
      {"not sealed (the peer could shrink it under our mapping)",
       [&] { return memfdOf(length, 0); }, size, false},
      {"sealed against growing only", [&] { return memfdOf(length, F_SEAL_GROW); }, size, false},
      {"one byte short", [&] { return memfdOf(length - 1, F_SEAL_SHRINK); }, size, false},
      {"one page long", [&] { return memfdOf(length + 4096, F_SEAL_SHRINK); }, size, false},
      {"a size that is no power of two",
       [&] { return memfdOf(ringMappingLength(size + 4096), F_SEAL_SHRINK); }, size + 4096, false},
      {"below the smallest ring", [&] { return memfdOf(ringMappingLength(2048), F_SEAL_SHRINK); },
       2048, false},
      {"above the largest ring", [&] { return memfdOf(length, F_SEAL_SHRINK); }, 2 * kMaxRingSize,
       false},
      {"a pipe",
       [] {
         int ends[2];
         EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
         close(ends[1]);
         return UniqueFd(ends[0]);
       },
       size, false},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = c.make();
    EndNote error;
    EXPECT_EQ(checkRingOffer(fd.get(), c.size, &error), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error.reason, EndReason::kBadRingOffer);
      EXPECT_FALSE(error.text.empty());
    }
  }
}

TEST(RingMemory, WhatThisProcessMakesPassesItsOwnCheck) {
  UniqueFd fd;
  RingMapping mapping;
  ASSERT_TRUE(makeRingMemory(kDefaultRingSize, &fd, &mapping));
  EndNote error;
  EXPECT_TRUE(checkRingOffer(fd.get(), kDefaultRingSize, &error)) << error.text;
  // Sealed against growing too: the memory cannot be made larger behind the mapping either.
  EXPECT_NE(fcntl(fd.get(), F_GET_SEALS) & F_SEAL_GROW, 0);
  munmap(mapping.map, mapping.length);
}

// One memfd, offered on two connections (or again by a duplicate descriptor), serves the first
// only; once that connection lets it go, it may serve another.
TEST(RingMemory, OneMemfdServesOneConnectionAtATime) {
  UniqueFd fd = memfdOf(ringMappingLength(kDefaultRingSize), F_SEAL_SHRINK);
  UniqueFd duplicate(dup(fd.get()));
  EndNote error;
  {
    RingMemoryUse first;
    ASSERT_TRUE(first.take(fd.get(), /*made=*/false, /*socket=*/-1, &error)) << error.text;
    RingMemoryUse second;
    EXPECT_FALSE(second.take(duplicate.get(), false, -1, &error));
    EXPECT_EQ(error.reason, EndReason::kRingMemoryShared);
    UniqueFd other = memfdOf(ringMappingLength(kDefaultRingSize), F_SEAL_SHRINK);
    RingMemoryUse third;
    EXPECT_TRUE(third.take(other.get(), false, -1, &error)) << "another memfd is free to use";
  }
  RingMemoryUse later;
  EXPECT_TRUE(later.take(duplicate.get(), false, -1, &error)) << error.text;
}

}  // namespace
