// The settings table, the store of the values in force and the binder_host/limits.h API.
#include "base/settings.h"

#include <binder_host/log.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace binder_host::internal {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kNoMaximum = INT64_MAX;  // the transport limits are stored in int64_t fields

// In enum order (checked below and at first use).
constexpr SettingInfo kTable[] = {
    {Setting::kMaxIncompleteFrameBytes, "BINDER_HOST_MAX_INCOMPLETE_FRAME_BYTES",
     SettingKind::kNumber, 64 * kMiB, 1, kNoMaximum, "bytes", nullptr,
     "memory for frames still arriving, all sessions together"},
    {Setting::kFrameDeadlineMs, "BINDER_HOST_FRAME_DEADLINE_MS", SettingKind::kNumber, 10 * 1000, 1,
     kNoMaximum, "ms", nullptr, "time a frame may take to arrive once its first byte has"},
    {Setting::kMaxPendingFds, "BINDER_HOST_MAX_PENDING_FDS", SettingKind::kNumber, 8192, 1,
     kNoMaximum, "descriptors", nullptr, "descriptors of frames still arriving, all sessions"},
    {Setting::kQueueHighBytes, "BINDER_HOST_QUEUE_HIGH_BYTES", SettingKind::kNumber, 16 * kMiB, 1,
     kNoMaximum, "bytes", nullptr, "outgoing queue of a session: reading pauses past it"},
    {Setting::kQueueHardBytes, "BINDER_HOST_QUEUE_HARD_BYTES", SettingKind::kNumber, 64 * kMiB, 1,
     kNoMaximum, "bytes", nullptr, "outgoing queue of a session: the session ends past it"},
    {Setting::kQueueHighFds, "BINDER_HOST_QUEUE_HIGH_FDS", SettingKind::kNumber, 4096, 1,
     kNoMaximum, "descriptors", nullptr, "outgoing queue of a session: reading pauses past it"},
    {Setting::kQueueHardFds, "BINDER_HOST_QUEUE_HARD_FDS", SettingKind::kNumber, 8192, 1,
     kNoMaximum, "descriptors", nullptr, "outgoing queue of a session: the session ends past it"},
    {Setting::kPeerQueueBytes, "BINDER_HOST_PEER_QUEUE_BYTES", SettingKind::kNumber, 64 * kMiB, 1,
     kNoMaximum, "bytes", nullptr,
     "outgoing queues of one peer process, all its sessions: the session that passes it ends"},
    {Setting::kMaxUnansweredCalls, "BINDER_HOST_MAX_UNANSWERED_CALLS", SettingKind::kNumber, 1024,
     1, kNoMaximum, "calls", nullptr, "a peer's calls read and not answered: reading pauses"},
    {Setting::kMaxUnansweredBytes, "BINDER_HOST_MAX_UNANSWERED_BYTES", SettingKind::kNumber,
     16 * kMiB, 1, kNoMaximum, "bytes", nullptr,
     "frames of a peer's calls read and not answered: reading pauses"},
    {Setting::kMaxSessionsPerPeer, "BINDER_HOST_MAX_SESSIONS_PER_PEER", SettingKind::kNumber, 0, 1,
     kNoMaximum, "sessions", "half the descriptor limit, at least 64",
     "sessions accepted and live per peer process"},
    {Setting::kIdleTimeoutMs, "BINDER_HOST_IDLE_TIMEOUT_MS", SettingKind::kNumber, 5 * 60 * 1000, 1,
     kNoMaximum, "ms", nullptr, "a served session holding nothing ends after this long idle"},
    {Setting::kMaxNesting, "BINDER_HOST_MAX_NESTING", SettingKind::kNumber, 64, 1, UINT32_MAX,
     "calls", nullptr, "served calls nested on one thread"},
    {Setting::kMaxWaitingCalls, "BINDER_HOST_MAX_WAITING_CALLS", SettingKind::kNumber, 1024, 1,
     UINT32_MAX, "calls", nullptr, "two-way calls of one session waiting to be run"},
    {Setting::kCallbackTimeoutMs, "BINDER_HOST_CALLBACK_TIMEOUT_MS", SettingKind::kNumber, 5000, 0,
     UINT32_MAX, "ms", nullptr, "wait for the answer of a client's object (0: none)"},
    {Setting::kDumpTimeoutMs, "BINDER_HOST_DUMP_TIMEOUT_MS", SettingKind::kNumber, 10000, 1,
     UINT32_MAX, "ms", nullptr, "time for dump output to reach the peer's descriptor"},
    {Setting::kDumpMaxBytes, "BINDER_HOST_DUMP_MAX_BYTES", SettingKind::kNumber, 4 * kMiB, 4096,
     UINT32_MAX, "bytes", nullptr, "output of one dump or shell command, per stream"},
    {Setting::kDumpMaxPending, "BINDER_HOST_DUMP_MAX_PENDING", SettingKind::kNumber, 8, 1,
     UINT32_MAX, "outputs", nullptr, "dump outputs waiting for their peers' descriptors"},
    {Setting::kRing, "BINDER_HOST_RING", SettingKind::kSwitch, 0, 0, 1, "0 or 1", nullptr,
     "shared-memory rings for the sessions this process makes"},
    {Setting::kRingKb, "BINDER_HOST_RING_KB", SettingKind::kNumber, 256, 4, 4096, "KiB", nullptr,
     "size of each ring (rounded down to a power of two)"},
    {Setting::kPollUs, "BINDER_HOST_POLL_US", SettingKind::kNumber, 50, 0, 1000, "us", nullptr,
     "polling before a wait for a reply or work sleeps (0: none)"},
    {Setting::kConnections, "BINDER_HOST_CONNECTIONS", SettingKind::kNumber, 8, 1, 8, "connections",
     nullptr, "connections this process opens per session at most"},
    {Setting::kTracePayload, "BINDER_HOST_TRACE_PAYLOAD", SettingKind::kNumber, 0, 0, kMiB, "bytes",
     nullptr, "payload bytes per event of the trace (0: none, 1: 4096)"},
    {Setting::kTraceLimitMb, "BINDER_HOST_TRACE_LIMIT_MB", SettingKind::kNumber, 64, 1, 4096, "MiB",
     nullptr, "size the trace file is kept under"},
    {Setting::kLog, "BINDER_HOST_LOG", SettingKind::kText, 0, 0, 0, "error, warn, info or debug",
     "warn", "the least severe log level written"},
    {Setting::kDir, "BINDER_HOST_DIR", SettingKind::kText, 0, 0, 0, "a directory",
     "$XDG_RUNTIME_DIR/binder_host or a private one", "the registry directory (read at each use)"},
    {Setting::kTrace, "BINDER_HOST_TRACE", SettingKind::kText, 0, 0, 0, "a file (%p: the pid)",
     "off", "trace file started when the process makes its first session"},
};
// The array takes its size from its rows, so a setting added to the enum without a row stops the
// build here.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == kSettingCount, "a row per setting");

// Compares each row's id with its position. settingInfo indexes the table by enum value, so two
// swapped rows would give a setting the name, range and default of another.
constexpr bool inEnumOrder() {
  for (size_t i = 0; i < kSettingCount; ++i) {
    if (static_cast<size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(inEnumOrder(), "the table is in enum order");

// What the environment (or the default) gave, for resetSetting and the report.
struct Initial {
  // Written once by makeStore and read by resetSetting. Text settings have a slot too, which stays
  // at the row's default of 0.
  uint64_t values[kSettingCount];
  SettingSource sources[kSettingCount];
};

// The default of a row, except for kMaxSessionsPerPeer, whose row holds 0 because its default
// depends on the process's descriptor limit. A soft limit of 1024 gives 512 and one of 100 gives
// 64, since 50 is below the floor. With no limit, or when getrlimit fails, it is 1024.
uint64_t computedDefault(const SettingInfo& info) {
  if (info.id != Setting::kMaxSessionsPerPeer) return info.defaultValue;
  rlimit descriptors{};
  uint64_t perPeer = 1024;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    perPeer = static_cast<uint64_t>(descriptors.rlim_cur / 2);
  }
  return std::max<uint64_t>(perPeer, 64);
}

// Starts as all zeros and means something only once makeStore has filled it, so callers go through
// settingStore() first.
Initial& initial() {
  static Initial* made = new Initial();
  return *made;
}

// The words for the accepted values, used in the warning of makeStore and in the report.
// BINDER_HOST_RING_KB gives "4 to 4096 KiB", while a row whose maximum is kNoMaximum gives "1 or
// more bytes" rather than a huge number. For a text setting the unit itself is the description.
std::string rangeText(const SettingInfo& info) {
  switch (info.kind) {
    case SettingKind::kSwitch:
      return "0 or 1";
    case SettingKind::kText:
      return info.unit;
    case SettingKind::kNumber:
      break;
  }
  if (info.maximum == kNoMaximum) return std::to_string(info.minimum) + " or more " + info.unit;
  return std::to_string(info.minimum) + " to " + std::to_string(info.maximum) + " " + info.unit;
}

// Builds the store from defaults and environment, and fills initial() with the same values on the
// way. It runs once, as the initialiser of the static in settingStore.
SettingStore* makeStore() {
  auto* store = new SettingStore();
  Initial& first = initial();
  for (const SettingInfo& info : kTable) {
    const size_t i = static_cast<size_t>(info.id);
    uint64_t value = computedDefault(info);
    SettingSource source = SettingSource::kDefault;
    // Text settings are not read here, because the store holds only numbers; settingsInForce reads
    // their variables when it makes a report.
    const char* text = info.kind == SettingKind::kText ? nullptr : std::getenv(info.name);
    // A variable set to nothing counts as unset: the default applies without a warning.
    if (text != nullptr && *text != '\0') {
      uint64_t parsed = 0;
      if (parseSetting(info, text, &parsed)) {
        value = parsed;
        source = SettingSource::kEnvironment;
      } else {
        // An unusable value leaves the default in place and does not stop the process:
        // BINDER_HOST_RING_KB=5000 is reported as not "4 to 4096 KiB" and 256 is used. The
        // temporary strings behind c_str() live until this call ends, which is long enough for the
        // log to format them.
        binder_host::log(
            binder_host::LogLevel::kWarn, "ignoring %s=\"%s\" (not %s): using %s", info.name, text,
            rangeText(info).c_str(),
            info.defaultText != nullptr ? info.defaultText : std::to_string(value).c_str());
      }
    }
    // A second copy that setSetting does not touch, so that resetSetting can return to it without
    // reading the environment again.
    first.values[i] = value;
    first.sources[i] = source;
    // Relaxed order is enough: the end of the static's initialisation in settingStore makes these
    // values visible to other threads.
    store->values[i].store(value, std::memory_order_relaxed);
    store->sources[i].store(static_cast<uint8_t>(source), std::memory_order_relaxed);
  }
  return store;
}

// Brings a program's value to the nearest bound, where parseSetting refuses one that is out of
// range. For kRingKb, 0 becomes 4 and 5000 becomes 4096.
uint64_t clampTo(const SettingInfo& info, uint64_t value) {
  return std::min(std::max(value, info.minimum), info.maximum);
}

// Whether `text` is a valid value of the text setting `info` (only the log level has a form).
bool validText(const SettingInfo& info, const char* text) {
  // Needed only as a place for parseLogLevel to write; the parsed level is dropped. Directories
  // and trace files pass with whatever text they have.
  LogLevel level;
  return info.id != Setting::kLog || parseLogLevel(text, &level);
}

}  // namespace

// There is no range check, so `id` must be a real setting and not the enum's count.
const SettingInfo& settingInfo(Setting id) { return kTable[static_cast<size_t>(id)]; }

// The first call reads the environment for the numbers and switches; later changes to those
// variables do not alter the stored values. The store is never destroyed, so static destructors
// may still use it.
SettingStore& settingStore() {
  static SettingStore* store = makeStore();
  return *store;
}

// Parses a whole decimal number within the row's range. On failure `value` is left as it was, so
// callers can keep their default.
bool parseSetting(const SettingInfo& info, const char* text, uint64_t* value) {
  // strtoull would skip leading spaces and accept "-1", turning it into a huge unsigned number;
  // asking for a digit first rules out both.
  if (text == nullptr || *text < '0' || *text > '9') return false;  // no sign, no space
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise make a good number fail.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // The end pointer must reach the end of the text: "64k" stops at the k and "0x10" at the x, and
  // both are refused. Overflow shows up in errno.
  if (errno != 0 || *end != '\0' || parsed < info.minimum || parsed > info.maximum) return false;
  *value = parsed;
  return true;
}

// Stores the clamped value and marks it as the program's choice, even if it equals the value
// already in force.
void setSetting(Setting id, uint64_t value) {
  const size_t i = static_cast<size_t>(id);
  // Getting the store first makes sure the environment has been read, so that reading it later
  // cannot overwrite the program's value.
  SettingStore& store = settingStore();
  store.values[i].store(clampTo(settingInfo(id), value), std::memory_order_relaxed);
  store.sources[i].store(static_cast<uint8_t>(SettingSource::kProgram), std::memory_order_relaxed);
}

// Goes back to what the process started with, the environment's value if a usable one was given
// and else the default, and restores the source to match.
void resetSetting(Setting id) {
  const size_t i = static_cast<size_t>(id);
  // This must come before the use of initial(): on a first call it runs makeStore, without which
  // the zeros of an unfilled Initial would be stored.
  SettingStore& store = settingStore();
  store.values[i].store(initial().values[i], std::memory_order_relaxed);
  store.sources[i].store(static_cast<uint8_t>(initial().sources[i]), std::memory_order_relaxed);
}

SettingSource settingSource(Setting id) {
  return static_cast<SettingSource>(
      settingStore().sources[static_cast<size_t>(id)].load(std::memory_order_relaxed));
}

namespace {

// Which setting each field of the binder_host/limits.h structs is: one list serves the getters
// and the setters.
template <typename Struct, typename Value>
struct Field {
  // The setting behind the field; its row supplies the range that store() clamps to.
  Setting id;
  // The field's type is part of the template, so one array can hold only fields of one type. That
  // is why some structs need two lists.
  Value Struct::*member;
};

// A field missing from these lists is neither read by load nor written by store, so a new limit
// needs an entry here as well as a row in kTable.
constexpr Field<TransportLimits, size_t> kTransportCounts[] = {
    {Setting::kMaxIncompleteFrameBytes, &TransportLimits::maxIncompleteFrameBytes},
    {Setting::kMaxPendingFds, &TransportLimits::maxPendingFds},
    {Setting::kQueueHighBytes, &TransportLimits::queueHighBytes},
    {Setting::kQueueHardBytes, &TransportLimits::queueHardBytes},
    {Setting::kQueueHighFds, &TransportLimits::queueHighFds},
    {Setting::kQueueHardFds, &TransportLimits::queueHardFds},
    {Setting::kPeerQueueBytes, &TransportLimits::peerQueueBytes},
    {Setting::kMaxUnansweredCalls, &TransportLimits::maxUnansweredCalls},
    {Setting::kMaxUnansweredBytes, &TransportLimits::maxUnansweredBytes},
    {Setting::kMaxSessionsPerPeer, &TransportLimits::maxSessionsPerPeer},
};
// Apart from the counts because these fields are signed: a caller can pass a negative time, which
// store() has to catch before its cast.
constexpr Field<TransportLimits, int64_t> kTransportTimes[] = {
    {Setting::kFrameDeadlineMs, &TransportLimits::frameDeadlineMs},
    {Setting::kIdleTimeoutMs, &TransportLimits::idleTimeoutMs},
};
constexpr Field<DispatchLimits, uint32_t> kDispatch[] = {
    {Setting::kMaxNesting, &DispatchLimits::maxNestingDepth},
    {Setting::kMaxWaitingCalls, &DispatchLimits::maxWaitingCalls},
    {Setting::kCallbackTimeoutMs, &DispatchLimits::callbackTimeoutMs},
    {Setting::kDumpTimeoutMs, &DispatchLimits::dumpTimeoutMs},
    {Setting::kDumpMaxBytes, &DispatchLimits::maxDumpBytes},
    {Setting::kDumpMaxPending, &DispatchLimits::maxPendingDumps},
};
// The one bool field: load turns 0 or 1 into false or true, and store does the reverse.
constexpr Field<ChannelSettings, bool> kChannelSwitches[] = {
    {Setting::kRing, &ChannelSettings::rings},
};
constexpr Field<ChannelSettings, uint32_t> kChannel[] = {
    {Setting::kRingKb, &ChannelSettings::ringKb},
    {Setting::kPollUs, &ChannelSettings::pollUs},
    {Setting::kConnections, &ChannelSettings::connections},
};
constexpr Field<TraceSettings, uint32_t> kTrace[] = {
    {Setting::kTracePayload, &TraceSettings::payloadBytes},
    {Setting::kTraceLimitMb, &TraceSettings::limitMb},
};

template <typename Struct, typename Value, size_t N>
void load(Struct* into, const Field<Struct, Value> (&fields)[N]) {
  // The cast keeps the number because rows behind uint32_t fields have maxima of UINT32_MAX or
  // less, and those behind int64_t fields INT64_MAX. Raising a maximum past its field's type would
  // cut values here.
  for (const auto& field : fields) into->*field.member = static_cast<Value>(setting(field.id));
}

// `keepOnZero`: a value of 0 (or below) keeps the one in force, as for the transport limits,
// whose 0 is maxSessionsPerPeer's computed default.
template <typename Struct, typename Value, size_t N>
void store(const Struct& from, const Field<Struct, Value> (&fields)[N], bool keepOnZero) {
  for (const auto& field : fields) {
    const Value value = from.*field.member;
    // Must come before the cast to unsigned. A frameDeadlineMs of -5 would otherwise become a huge
    // number, be clamped to INT64_MAX and in effect remove the deadline.
    if (keepOnZero && !(value > 0)) continue;
    // Without keepOnZero a 0 arrives here and the row decides: pollUs stays 0, which means no
    // polling, while connections becomes 1.
    setSetting(field.id, static_cast<uint64_t>(value));
  }
}

}  // namespace

TransportLimits transportLimits() {
  TransportLimits limits;
  load(&limits, kTransportCounts);
  load(&limits, kTransportTimes);
  return limits;
}

// Shared by the whole process and never destroyed, so threads still running at exit can go on
// counting.
DispatchState& dispatchState() {
  static DispatchState* state = new DispatchState();
  return *state;
}

}  // namespace binder_host::internal

namespace binder_host {

// Collects the values in force through the same field lists that setLimits writes with, so a
// caller can take the result, change one field and hand it back.
Limits limits() {
  Limits limits;
  limits.transport = internal::transportLimits();
  limits.dispatch = dispatchLimits();
  internal::load(&limits.channel, internal::kChannelSwitches);
  internal::load(&limits.channel, internal::kChannel);
  internal::load(&limits.trace, internal::kTrace);
  return limits;
}

// Writes the whole struct, not just what changed: each setting stored is then reported as coming
// from the program, even where its value stayed the same.
void setLimits(const Limits& limits) {
  // For the transport limits 0 means "keep the one in force", so a caller can fill in only the
  // fields it wants to change.
  internal::store(limits.transport, internal::kTransportCounts, true);
  internal::store(limits.transport, internal::kTransportTimes, true);
  setDispatchLimits(limits.dispatch);
  // In the channel and trace groups 0 is a real choice, such as rings off or no payload in the
  // trace, so it is passed on and not skipped.
  internal::store(limits.channel, internal::kChannelSwitches, false);
  internal::store(limits.channel, internal::kChannel, false);
  internal::store(limits.trace, internal::kTrace, false);
}

DispatchLimits dispatchLimits() {
  DispatchLimits limits;
  internal::load(&limits, internal::kDispatch);
  return limits;
}

// A 0 is not skipped here: callbackTimeoutMs accepts it, while maxNestingDepth is raised to 1 and
// maxDumpBytes to 4096, their rows' minima.
void setDispatchLimits(const DispatchLimits& limits) {
  internal::store(limits, internal::kDispatch, false);
}

// Copies the running totals one by one; nothing is reset, so a caller who wants a rate has to
// compare two calls.
DispatchCounters dispatchCounters() {
  const internal::DispatchState& state = internal::dispatchState();
  DispatchCounters counters;
  counters.nestedCallsRefused = state.nestedCallsRefused.load(std::memory_order_relaxed);
  counters.callbacksTimedOut = state.callbacksTimedOut.load(std::memory_order_relaxed);
  counters.queuedCallsDropped = state.queuedCallsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsDropped = state.dumpOutputsDropped.load(std::memory_order_relaxed);
  counters.dumpOutputsCut = state.dumpOutputsCut.load(std::memory_order_relaxed);
  return counters;
}

// One report per row, in table order. Numbers and switches come from the store, text settings from
// the environment as it is now, and both kinds show a variable's text as ignored when it cannot be
// used.
std::vector<SettingReport> settingsInForce() {
  // Indexed by the value of SettingSource, so the order must follow that enum.
  static const char* const kSourceNames[] = {"default", "environment", "program"};
  std::vector<SettingReport> reports;
  for (size_t i = 0; i < internal::kSettingCount; ++i) {
    const internal::SettingInfo& info = internal::kTable[i];
    SettingReport report;
    report.name = info.name;
    report.range = internal::rangeText(info);
    report.meaning = info.meaning;
    const char* text = std::getenv(info.name);
    const bool set = text != nullptr && *text != '\0';
    if (info.kind == internal::SettingKind::kText) {
      const bool valid = set && internal::validText(info, text);
      // With BINDER_HOST_LOG=verbose the report shows "warn" from the default and lists "verbose"
      // as ignored. A default may be a description, as for the registry directory, and not a value
      // one could set.
      report.value = valid ? text : info.defaultText;
      report.source = valid ? "environment" : "default";
      if (set && !valid) report.ignored = text;
    } else {
      report.value = std::to_string(internal::setting(info.id));
      report.source = kSourceNames[static_cast<size_t>(internal::settingSource(info.id))];
      uint64_t parsed = 0;
      // Parsed again only to learn whether the text is usable; the result is not stored. A usable
      // variable that the program has since overridden is not listed as ignored: its source just
      // reads "program".
      if (set && !internal::parseSetting(info, text, &parsed)) report.ignored = text;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace binder_host
