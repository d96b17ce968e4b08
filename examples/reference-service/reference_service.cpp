// ReferenceService: construction and destruction, the log and the refusals, the version, the
// counts, shutdown and dump; the texts its parts share. The methods live by group in owners.cpp,
// buffers.cpp, models.cpp and listeners.cpp (see reference_service_internal.h).
#include "reference_service.h"

#include <android/binder_ibinder.h>
#include <errno.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "reference_service_internal.h"

#ifndef AISERVICE_EXAMPLES_VERSION
// Used only when the build does not define the version itself.
#define AISERVICE_EXAMPLES_VERSION "0.0.0"
#endif

namespace aiservice_example {

using reference_internal::format;
using reference_internal::quoted;
using reference_internal::usageText;

namespace reference_internal {

// Tries a stack buffer first and formats a second time only for long texts. The arguments must
// match the format as for printf, so a std::string has to be passed through c_str().
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and `args` stays
  // fresh for the second.
  va_copy(copy, args);
  const int length = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  std::string text;
  if (length < 0) {
    // On a formatting error the raw format string is returned, so a message is never lost
    // altogether.
    text = fmt;
  } else if (static_cast<size_t>(length) < sizeof(small)) {
    // vsnprintf returns the length without the terminator: 255 characters just fit the 256 bytes,
    // while 256 take the branch below.
    text.assign(small, static_cast<size_t>(length));
  } else {
    // One extra byte makes room for the terminator that vsnprintf writes; the last resize cuts it
    // off again.
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

// Joins the names of the set bits with "+", so input and model together read "input+model". Other
// bits are ignored, and "none" is the answer when none of the three is set.
std::string usageText(int32_t usage) {
  std::string text;
  if (usage & kUsageInput) text += "input";
  if (usage & kUsageOutput) text += text.empty() ? "output" : "+output";
  if (usage & kUsageModel) text += text.empty() ? "model" : "+model";
  return text.empty() ? "none" : text;
}

// Refuses ASCII control characters, line breaks and tabs included. Bytes from 0x80 up pass, so
// UTF-8 text is accepted, and so is an empty string.
bool isPrintable(const std::string& text) {
  // Unsigned matters: where plain char is signed, bytes from 0x80 up would be negative and fail
  // the < 0x20 test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Adds the quotes only; a quote inside the text is not escaped.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string handleLabel(int64_t handle, const std::string& name) {
  return name.empty() ? format("handle %" PRId64, handle)
                      : format("handle %" PRId64 " %s", handle, quoted(name).c_str());
}

// `units` is the plural noun put into the sentence, and `held` is the caller's own amount, so a
// client can compare it with the starter amount that would have let it through.
std::string reservedRefusal(const char* call, const FairShare& policy, const char* units,
                            int64_t held) {
  return format("%s: the service keeps the last %" PRId64 " of its %" PRId64
                " %s for client processes that hold at most %" PRId64
                " (so that a new client can always run); this one holds %" PRId64
                "; try again later",
                call, policy.reserve(), policy.cap(), units, policy.starter(), held);
}

// `foreign` is the flag that findSessionLocked sets, which keeps the two reasons for its null
// result apart.
std::string unknownHandle(const char* call, int64_t handle, bool foreign) {
  return foreign ? format("%s: handle %" PRId64 " belongs to another process", call, handle)
                 : format("%s: no handle %" PRId64, call, handle);
}

}  // namespace reference_internal

namespace {

// Writes all of `text` to `fd`; 0, or -errno.
int writeAll(int fd, const std::string& text) {
  // write may take only a part: of 10 bytes it may accept 4, and the next round then offers the
  // remaining 6 from offset 4.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal that arrives before anything was written is no error; the same range is offered
      // again.
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string ReferenceService::versionText() {
  return format("aiservice-reference-service %s (dense float32 layer, model format %d)",
                AISERVICE_EXAMPLES_VERSION, kModelFormatVersion);
}

// Delegates with the default limits, so the set-up is written once.
ReferenceService::ReferenceService() : ReferenceService(Limits{}) {}

ReferenceService::ReferenceService(Limits limits)
    : limits_(limits),
      started_(std::chrono::steady_clock::now()),
      deathRecipient_(AIBinder_DeathRecipient_new(&ReferenceService::onListenerDied)) {
  // Set before any listener can be linked, so that the end of each link is reported and its cookie
  // freed.
  AIBinder_DeathRecipient_setOnUnlinked(deathRecipient_.get(),
                                        &ReferenceService::onListenerUnlinked);
}

// The watcher is stopped first. Then deathRecipient_ goes before the tables (it is declared after
// them): deleting it ends every death link, whose cookies are freed by onListenerUnlinked, before
// the listener table is destroyed.
ReferenceService::~ReferenceService() {
  // Not joinable means that no watcher was started, as when only this process made calls;
  // watchStop_ is then unset as well.
  if (watcher_.joinable()) {
    // An eventfd takes exactly eight bytes, and a value above zero makes it readable, which wakes
    // epoll_wait with id 0.
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(watchStop_.get(), &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // The thread uses the mutex, the tables and the epoll set, so it must end before those members
    // are destroyed. The mutex must not be held here, because the watcher takes it before it looks
    // at the id.
    watcher_.join();
  }
}

void ReferenceService::setLogger(void (*logger)(const std::string& line), bool verbose) {
  logger_ = logger;
  verbose_ = verbose;
}

// Without a logger the line is dropped. `verboseOnly` lines need verbose_ as well; the others go
// out either way.
void ReferenceService::log(const std::string& line, bool verboseOnly) const {
  if (logger_ != nullptr && (!verboseOnly || verbose_)) logger_(line);
}

ndk::ScopedAStatus ReferenceService::fail(int32_t code, const std::string& message) {
  // Relaxed order is enough for a plain count that no other data depends on, and being atomic it
  // needs no mutex.
  failedCalls_.fetch_add(1, std::memory_order_relaxed);
  if (verbose_) {
    const char* name = serviceErrorName(code);
    // The name can be null, which must not reach %s, so "?" stands in for it.
    log(format("refused: %s (%s)", message.c_str(), name != nullptr ? name : "?"));
  }
  return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(code, message.c_str());
}

ndk::ScopedAStatus ReferenceService::getVersion(std::string* result) {
  *result = versionText();
  return ndk::ScopedAStatus::ok();
}

// This and the next three counts take the mutex themselves, so calling one with it held would
// deadlock. The number may be out of date as soon as it is returned.
size_t ReferenceService::listenerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.size();
}

size_t ReferenceService::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owners_.size();
}

size_t ReferenceService::handleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

size_t ReferenceService::bufferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffers_.size();
}

void ReferenceService::shutdown() {
  std::map<int32_t, ListenerEntry> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the table in one short step, and the calls into listeners then run without
    // the mutex. A second shutdown finds nothing to send unless a listener was registered in
    // between.
    listeners.swap(listeners_);
  }
  // The result of onMessage is ignored, so one dead listener does not keep the others from getting
  // their message.
  for (auto& [clientId, entry] : listeners) {
    (void)entry.listener->onMessage("service stopping");
    // Only entries with a cookie have a death link to end. The listener references themselves go
    // with the local map when this function returns.
    if (entry.cookie != nullptr) {
      ndk::SpAIBinder binder = entry.listener->asBinder();
      (void)AIBinder_unlinkToDeath(binder.get(), deathRecipient_.get(), entry.cookie);
    }
  }
}

// Builds the whole text under one lock, so the counts and the lists below them agree with each
// other, and writes it only afterwards.
binder_status_t ReferenceService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    text += versionText() + "\n";
    text += format("interface: %s version %d, hash %s\n", aidl_ai::IAiService::descriptor,
                   aidl_ai::IAiService::version, aidl_ai::IAiService::hash.c_str());
    text += format("pid %d, up %.1f s; %" PRIu64 " runs, %" PRIu64 " refused calls, %" PRIu64
                   " listener messages, %" PRIu64 " dead listeners dropped\n",
                   static_cast<int>(getpid()), uptime, totalRuns_,
                   failedCalls_.load(std::memory_order_relaxed), messagesSent_, listenersDropped_);
    text += format("clients: %zu processes; %" PRIu64 " reclaimed after exiting\n", owners_.size(),
                   clientsReclaimed_);
    text += format("limits per client process: %d handles, %d buffers, %" PRId64
                   " buffer bytes, %" PRId64 " model bytes, %d listeners\n",
                   limits_.maxHandlesPerClient, limits_.maxBuffersPerClient,
                   limits_.maxBufferBytesPerClient, limits_.maxModelBytesPerClient,
                   limits_.maxListenersPerClient);
    text += format("limits in all: %d clients, %d handles, %d models, %" PRId64
                   " model bytes, %d buffers, %" PRId64 " buffer bytes, %d listeners\n",
                   limits_.maxClients, limits_.maxTotalHandles, limits_.maxTotalModels,
                   limits_.maxTotalModelBytes, limits_.maxTotalBuffers, limits_.maxTotalBufferBytes,
                   limits_.maxTotalListeners);
    // Builds the same FairShare policy from the limits and asks it for the reserve, instead of
    // repeating its arithmetic here. It takes cap, per-process share and starter amount, in that
    // order.
    const auto reserve = [this](int64_t cap, int64_t share, int64_t starter) {
      return FairShare(cap, share, starter, limits_.maxClients).reserve();
    };
    // Models have no per-process count limit, so their total is passed as both cap and share.
    text += format(
        "kept for processes within their starter amount: %" PRId64 " handles, %" PRId64
        " models, %" PRId64 " model bytes, %" PRId64 " buffers, %" PRId64 " buffer bytes, %" PRId64
        " listeners; at most %d processes hold only "
        "listeners\n",
        reserve(limits_.maxTotalHandles, limits_.maxHandlesPerClient, limits_.starterHandles),
        reserve(limits_.maxTotalModels, limits_.maxTotalModels, limits_.starterModels),
        reserve(limits_.maxTotalModelBytes, limits_.maxModelBytesPerClient,
                limits_.starterModelBytes),
        reserve(limits_.maxTotalBuffers, limits_.maxBuffersPerClient, limits_.starterBuffers),
        reserve(limits_.maxTotalBufferBytes, limits_.maxBufferBytesPerClient,
                limits_.starterBufferBytes),
        reserve(limits_.maxTotalListeners, limits_.maxListenersPerClient, limits_.starterListeners),
        limits_.maxListeningClients);
    text += format("handles: %zu\n", sessions_.size());
    for (const auto& [handle, session] : sessions_) {
      text += format("  handle %" PRId64 "  client %d  pid %d  %s  ", handle, session.clientId,
                     static_cast<int>(session.owner),
                     session.name.empty() ? "(unnamed)" : quoted(session.name).c_str());
      // A session exists from create on, but its model may be null before a load or after an
      // unload.
      if (session.model != nullptr) {
        const Model& model = *session.model;
        text += format("model %s %d->%d %s",
                       model.name.empty() ? "(unnamed)" : quoted(model.name).c_str(), model.inputs,
                       model.outputs, model.relu ? "relu" : "linear");
      } else {
        text += "no model";
      }
      text += format("  runs %" PRIu64 "%s\n", session.runs,
                     session.notifyRuns ? "" : "  (no run messages)");
    }
    // Summed in a pass of its own because the heading with the total comes before the list. 64
    // bits are needed, as many buffers together can pass what 32 bits hold.
    int64_t total = 0;
    for (const auto& [id, allocation] : buffers_) total += allocation.size;
    text += format("buffers: %zu (%" PRId64 " bytes)\n", buffers_.size(), total);
    for (const auto& [id, allocation] : buffers_) {
      text += format("  buffer %d  client %d  pid %d  %" PRId64 " bytes  usage %s\n", id,
                     allocation.clientId, static_cast<int>(allocation.owner), allocation.size,
                     usageText(allocation.usage).c_str());
    }
    text += format("listeners: %zu\n", listeners_.size());
    for (const auto& [clientId, entry] : listeners_) {
      text += format("  client %d  %s\n", clientId, entry.cookie != nullptr ? "remote" : "local");
    }
  }
  // The mutex is released by now, so a slow reader of `fd` holds up only this call and not the
  // whole service.
  return writeAll(fd, text);
}

}  // namespace aiservice_example
