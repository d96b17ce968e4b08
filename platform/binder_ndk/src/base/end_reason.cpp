/*
 * Turns end reasons into stable names and back, and keeps a count of endings per reason for the
 * whole process. A reason's number indexes both the name table and the counters, and one macro
 * list gives the names and the enum, so they stay in step. The public functions at the end read
 * the counts through the internal ones.
 */
#include "base/end_reason.h"

#include <binder_host/limits.h>

#include <cstring>

namespace binder_host::internal {
namespace {

constexpr const char* kNames[] = {
#define BINDER_HOST_END_REASON_NAME(id, name) name,
    BINDER_HOST_END_REASONS(BINDER_HOST_END_REASON_NAME)
#undef BINDER_HOST_END_REASON_NAME
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kEndReasonCount, "a name per reason");

std::atomic<uint64_t>* counters() {
  // The empty parentheses start each count at zero. The array is never freed, so a session that
  // ends during process exit can still be counted.
  static auto* made = new std::atomic<uint64_t>[kEndReasonCount]();
  return made;
}

}  // namespace

const char* endReasonName(EndReason reason) {
  const size_t index = static_cast<size_t>(reason);
  return index < kEndReasonCount ? kNames[index] : "unknown";
}

bool endReasonFromName(const char* name, EndReason* reason) {
  if (name == nullptr) return false;
  for (size_t i = 0; i < kEndReasonCount; ++i) {
    if (std::strcmp(kNames[i], name) == 0) {
      *reason = static_cast<EndReason>(i);
      return true;
    }
  }
  return false;
}

void countEnd(EndReason reason) {
  const size_t index = static_cast<size_t>(reason);
  if (index < kEndReasonCount) counters()[index].fetch_add(1, std::memory_order_relaxed);
}

uint64_t endCount(EndReason reason) {
  const size_t index = static_cast<size_t>(reason);
  return index < kEndReasonCount ? counters()[index].load(std::memory_order_relaxed) : 0;
}

}  // namespace binder_host::internal

namespace binder_host {

std::vector<SessionEndCount> sessionEndCounts() {
  std::vector<SessionEndCount> counts;
  for (size_t i = 1; i < internal::kEndReasonCount; ++i) {  // kNone ends nothing
    const auto reason = static_cast<internal::EndReason>(i);
    counts.push_back(SessionEndCount{internal::endReasonName(reason), internal::endCount(reason)});
  }
  return counts;
}

uint64_t sessionEndCount(const char* name) {
  // Set only when the lookup succeeds; an unknown or null name gives 0.
  internal::EndReason reason;
  return internal::endReasonFromName(name, &reason) ? internal::endCount(reason) : 0;
}

}  // namespace binder_host
