// What the parts of ReferenceService share and nothing else sees: the texts of its messages and
// the mapping of a buffer. The parts: reference_service.cpp (construction, the log, the counts,
// shutdown, dump, and the texts below), owners.cpp (owner records, the pidfd watch, reclaim),
// buffers.cpp (allocate, release, map), models.cpp (handles, models, tensors, run) and
// listeners.cpp (register, unregister, notify, deaths).
#pragma once

#include <sys/mman.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "dense_protocol.h"
#include "fair_share.h"
#include "reference_service.h"

namespace aiservice_example {
namespace reference_internal {

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The kUsage* bits as words: "input", "output+model", ..., "none".
std::string usageText(int32_t usage);

// A label is shown in logs, dump output and messages: no control characters.
bool isPrintable(const std::string& text);

// `text` between double quotes.
std::string quoted(const std::string& text);

// How messages and the log name a handle: its number and, when it has one, its name.
std::string handleLabel(int64_t handle, const std::string& name);

// The refusal for a request that only the reserve of a service-wide cap could hold: `policy`'s
// last units are kept for processes within their starter amount, and this one would end past it.
std::string reservedRefusal(const char* call, const FairShare& policy, const char* units,
                            int64_t held);

// The refusal for a handle that does not exist, or (`foreign`) belongs to another process.
std::string unknownHandle(const char* call, int64_t handle, bool foreign);

}  // namespace reference_internal

// A shared mapping of (a prefix of) a buffer's descriptor, unmapped when destroyed.
class ReferenceService::Mapping {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  void assign(void* address, size_t length) {
    reset();
    address_ = address;
    length_ = length;
  }
  unsigned char* bytes() const { return static_cast<unsigned char*>(address_); }

 private:
  void reset() {
    if (address_ != nullptr) munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
  }

  void* address_ = nullptr;
  size_t length_ = 0;
};

}  // namespace aiservice_example
