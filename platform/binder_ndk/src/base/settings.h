// The one table of the platform's BINDER_HOST_ environment variables, and the values in force.
//
// Every variable has a row: its name, what it sets, its default, the range of values it takes
// and what a bad value does. One rule for every numeric or switch row: the environment is read
// once, at the first use of any setting; a value that is not a number (or 0/1) within the range
// is logged once ("ignoring NAME=...") and the default kept. The values in force are relaxed
// atomics, so the transport reads them per frame without a lock and the setters of
// binder_host/limits.h (and the test seams above them) change them for what starts afterwards.
//
// Three text rows are listed for completeness and read where they are used, by their own rules:
// BINDER_HOST_LOG (base/log.cpp: read once, a bad level is logged and warn kept), BINDER_HOST_DIR
// (registry/registry_directory.cpp: read at every publication and look-up, so a program may
// change it) and BINDER_HOST_TRACE (trace/trace.cpp: read once, when the process makes its first
// session).
#pragma once

#include <binder_host/limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace binder_host::internal {

enum class Setting : uint8_t {
  kMaxIncompleteFrameBytes,
  kFrameDeadlineMs,
  kMaxPendingFds,
  kQueueHighBytes,
  kQueueHardBytes,
  kQueueHighFds,
  kQueueHardFds,
  kPeerQueueBytes,
  kMaxUnansweredCalls,
  kMaxUnansweredBytes,
  kMaxSessionsPerPeer,
  kIdleTimeoutMs,
  kMaxNesting,
  kMaxWaitingCalls,
  kCallbackTimeoutMs,
  kDumpTimeoutMs,
  kDumpMaxBytes,
  kDumpMaxPending,
  kRing,
  kRingKb,
  kPollUs,
  kConnections,
  kTracePayload,
  kTraceLimitMb,
  kLog,    // text, read by base/log.cpp
  kDir,    // text, read by registry/registry_directory.cpp
  kTrace,  // text, read by trace/trace.cpp
  kCount,
};
constexpr size_t kSettingCount = static_cast<size_t>(Setting::kCount);

enum class SettingKind : uint8_t {
  kNumber,  // a decimal number in [minimum, maximum]
  kSwitch,  // 0 or 1
  kText,    // read where it is used (see above)
};

enum class SettingSource : uint8_t { kDefault, kEnvironment, kProgram };

// A row of the table.
struct SettingInfo {
  Setting id;
  const char* name;  // the environment variable
  SettingKind kind;
  uint64_t defaultValue;  // numbers and switches (see defaultText for the one computed)
  uint64_t minimum;
  uint64_t maximum;
  const char* unit;         // of the number ("bytes", "ms", ...), or the text's form
  const char* defaultText;  // how the default reads when it is not a plain number, else null
  const char* meaning;      // what it sets, in one line
};

// The row of `id`; every Setting has one, in enum order.
const SettingInfo& settingInfo(Setting id);

struct SettingStore {
  std::atomic<uint64_t> values[kSettingCount];
  std::atomic<uint8_t> sources[kSettingCount];
};
// Made on first use: the defaults, then the environment (bad values logged). Never destroyed.
SettingStore& settingStore();

// The value in force of a numeric or switch setting. Lock-free; any thread.
inline uint64_t setting(Setting id) {
  return settingStore().values[static_cast<size_t>(id)].load(std::memory_order_relaxed);
}
// Sets a numeric or switch setting for what starts afterwards, brought into its range; its source
// becomes kProgram.
void setSetting(Setting id, uint64_t value);
// Back to what the environment (or the default) gave.
void resetSetting(Setting id);
SettingSource settingSource(Setting id);

// Parses `text` as the value of row `info`: true with *value set when it is valid.
[[nodiscard]] bool parseSetting(const SettingInfo& info, const char* text, uint64_t* value);

// The transport's limits in force (relaxed loads; cheap enough per frame).
TransportLimits transportLimits();

// The counters of binder_host/limits.h's DispatchCounters as the transport bumps them (lock-free,
// from any thread).
struct DispatchState {
  std::atomic<uint64_t> nestedCallsRefused{0};
  std::atomic<uint64_t> callbacksTimedOut{0};
  std::atomic<uint64_t> queuedCallsDropped{0};
  std::atomic<uint64_t> dumpOutputsDropped{0};
  std::atomic<uint64_t> dumpOutputsCut{0};
};

// Made on first use; never destroyed.
DispatchState& dispatchState();

inline void count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace binder_host::internal
