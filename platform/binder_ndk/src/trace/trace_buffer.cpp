// Recording: every thread that records a call gets a ring of kSlots events that only it writes
// (head) and only the writer reads (tail), registered once in the buffer list. A forked child
// leaves the parent's state behind and starts with none.
#include <binder_host/trace.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "parcel/parcel_internal.h"
#include "trace/trace_internal.h"

namespace binder_host::internal::trace {
namespace {

// Bumped in a forked child: the rings that its one thread had registered belong to the parent's
// state, which the child leaves behind.
std::atomic<uint64_t> gGeneration{1};

void onForkChild() {
  setCallIdPid();
  // The child has only the forking thread: the parent's rings, writer and file are not its own,
  // and their locks may have been held by threads that do not exist here. The old state is left
  // behind (the parent's file stays open in it, unused).
  gActive.store(false, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_relaxed);
  statePointer() = new State();
}

thread_local ThreadBuffer* tlsBuffer = nullptr;
thread_local uint64_t tlsGeneration = 0;
thread_local bool tlsEnded = false;

struct ThreadHolder {
  std::shared_ptr<ThreadBuffer> buffer;
  ~ThreadHolder() {
    tlsEnded = true;
    tlsBuffer = nullptr;
    if (buffer != nullptr) buffer->exited.store(true, std::memory_order_release);
  }
};

ThreadBuffer* threadBuffer() {
  State& s = state();
  const uint64_t generation = gGeneration.load(std::memory_order_relaxed);
  if (tlsBuffer != nullptr && tlsGeneration == generation) return tlsBuffer;
  if (tlsEnded) return nullptr;
  thread_local ThreadHolder holder;
  auto buffer = std::make_shared<ThreadBuffer>();
  buffer->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0) buffer->name = name;
  {
    std::lock_guard<std::mutex> lock(s.buffersMutex);
    s.buffers.push_back(buffer);
  }
  holder.buffer = buffer;
  tlsBuffer = buffer.get();
  tlsGeneration = generation;
  return tlsBuffer;
}

void countObjects(const AParcel* parcel, uint32_t* fds, uint32_t* binders) {
  for (const ParcelObject& object : parcel->objects) {
    if (object.kind == ObjectKind::kFd) {
      ++*fds;
    } else {
      ++*binders;
    }
  }
}

void copyPayload(const AParcel* parcel, size_t cap, std::vector<uint8_t>* out) {
  const size_t size = parcel->data.size() < cap ? parcel->data.size() : cap;
  out->assign(parcel->data.begin(), parcel->data.begin() + static_cast<ptrdiff_t>(size));
}

int32_t wordAt(const std::vector<uint8_t>& data, size_t offset) {
  int32_t value;
  std::memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

// The status header at the start of a reply of an interface method: the exception code and, for
// EX_SERVICE_SPECIFIC, the error. False when the bytes do not hold one.
bool readStatusHeader(const std::vector<uint8_t>& data, int32_t* exception, int32_t* error) {
  if (data.size() < 4) return false;
  *exception = wordAt(data, 0);
  *error = 0;
  if (*exception != EX_SERVICE_SPECIFIC) return true;
  size_t offset = 4;
  if (data.size() < offset + 4) return true;
  const int32_t length = wordAt(data, offset);
  offset += 4;
  if (length >= 0) offset += (static_cast<size_t>(length) + 1 + 3) & ~size_t{3};
  offset += 4;  // the reserved header length
  if (data.size() >= offset + 4) *error = wordAt(data, offset);
  return true;
}

}  // namespace

State*& statePointer() {
  static State* s = new State();
  return s;
}

void ensureForkHandler() {
  static const bool registered = [] {
    setCallIdPid();
    pthread_atfork(nullptr, nullptr, onForkChild);
    return true;
  }();
  (void)registered;
}

void record(bool server, const Call& call) {
  ThreadBuffer* buffer = threadBuffer();
  if (buffer == nullptr) return;
  const uint64_t head = buffer->head.load(std::memory_order_relaxed);
  const uint64_t used = head - buffer->tail.load(std::memory_order_acquire);
  if (used >= kSlots) {
    buffer->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Event& event = buffer->slots[head & (kSlots - 1)];
  event.server = server;
  event.clazz = call.clazz;
  event.code = call.code;
  event.flags = call.flags;
  event.callId = call.callId;
  event.peerPid = call.peerPid;
  event.start = call.start;
  event.end = call.end;
  event.received = call.received;
  event.status = call.status;
  event.requestBytes = event.requestFds = event.requestBinders = 0;
  event.replyBytes = event.replyFds = event.replyBinders = 0;
  event.hasException = false;
  State& s = state();
  bool payload = s.payload.load(std::memory_order_relaxed);
  const size_t cap = s.payloadCap.load(std::memory_order_relaxed);
  bool kickWriter = false;
  event.payloadDropped = false;
  if (payload) {
    const size_t need = std::min(cap, call.request != nullptr ? call.request->data.size() : 0) +
                        std::min(cap, call.reply != nullptr ? call.reply->data.size() : 0);
    const int64_t held =
        s.payloadBytes.fetch_add(static_cast<int64_t>(need), std::memory_order_relaxed);
    if (held + static_cast<int64_t>(need) > static_cast<int64_t>(kPayloadBudget)) {
      s.payloadBytes.fetch_sub(static_cast<int64_t>(need), std::memory_order_relaxed);
      payload = false;
      event.payloadDropped = true;
    } else if (held < static_cast<int64_t>(kPayloadBudget / 2) &&
               held + static_cast<int64_t>(need) >= static_cast<int64_t>(kPayloadBudget / 2)) {
      kickWriter = true;
    }
  }
  event.hasPayload = payload;
  event.requestData.clear();
  event.replyData.clear();
  if (call.request != nullptr) {
    event.requestBytes = static_cast<uint32_t>(call.request->data.size());
    countObjects(call.request, &event.requestFds, &event.requestBinders);
    if (payload) copyPayload(call.request, cap, &event.requestData);
  }
  if (call.reply != nullptr) {
    event.replyBytes = static_cast<uint32_t>(call.reply->data.size());
    countObjects(call.reply, &event.replyFds, &event.replyBinders);
    if (call.code >= FIRST_CALL_TRANSACTION && call.code <= LAST_CALL_TRANSACTION) {
      event.hasException =
          readStatusHeader(call.reply->data, &event.exception, &event.serviceError);
    }
    if (payload) copyPayload(call.reply, cap, &event.replyData);
  }
  buffer->head.store(head + 1, std::memory_order_release);
  if (used + 1 == kSlots / 2 || kickWriter) {
    // Half full (the ring or the payload budget): the writer comes before the next interval
    // would bring it.
    s.kicked.store(true, std::memory_order_relaxed);
    s.wake.notify_one();
  }
}

}  // namespace binder_host::internal::trace
