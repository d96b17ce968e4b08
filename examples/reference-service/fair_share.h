// FairShare: how much of one service-wide cap (handles, models, bytes, buffers, listeners) one
// client process may take, so that many processes together cannot lock a new one out.
//
// Each process may hold at most its `share` of the cap. The last `reserve` units of the cap are
// kept back: a grant may reach into them only when it leaves the process holding no more than its
// `starter` amount, what a client needs to open a handle, load a model and run it once.
//
// Why that suffices: every grant either leaves the use within cap - reserve, or leaves the
// process within its starter amount, and releases only lower both sides; so the use past
// cap - reserve never exceeds the sum over processes of min(held, starter). With the reserve
// sized for `clients` processes (clients * starter, at most the cap) and at most that many
// processes holding anything, a process below its starter amount is always granted up to it,
// whatever the others hold.
//
// A value type with no state beyond its figures; pure, so any thread may use a const one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace aiservice_example {

class FairShare {
 public:
  enum class Verdict {
    kGranted,
    kOverShare,  // the process would hold more than its share
    kCapFull,    // the service would hold more than its cap
    kReserved,   // only the reserve is left, and the process would end past its starter amount
  };

  // `starter` is clamped to 0..share, the reserve to 0..cap. Negative figures count as 0.
  FairShare(int64_t cap, int64_t share, int64_t starter, int64_t clients)
      : cap_(std::max<int64_t>(cap, 0)),
        share_(std::max<int64_t>(share, 0)),
        starter_(std::clamp<int64_t>(starter, 0, share_)),
        reserve_(reserveFor(cap_, starter_, clients)) {}

  // Whether a process that holds `held` may take `amount` more while the service holds `inUse`
  // in all (its own holding included).
  Verdict admit(int64_t held, int64_t inUse, int64_t amount) const {
    if (held + amount > share_) return Verdict::kOverShare;
    if (inUse + amount > cap_) return Verdict::kCapFull;
    if (held + amount <= starter_) return Verdict::kGranted;
    if (inUse + amount > cap_ - reserve_) return Verdict::kReserved;
    return Verdict::kGranted;
  }

  int64_t cap() const { return cap_; }
  int64_t share() const { return share_; }
  int64_t starter() const { return starter_; }
  int64_t reserve() const { return reserve_; }

 private:
  static int64_t reserveFor(int64_t cap, int64_t starter, int64_t clients) {
    if (starter == 0 || clients <= 0) return 0;
    if (clients > std::numeric_limits<int64_t>::max() / starter) return cap;
    return std::min(cap, clients * starter);
  }

  int64_t cap_;
  int64_t share_;
  int64_t starter_;
  int64_t reserve_;
};

}  // namespace aiservice_example
