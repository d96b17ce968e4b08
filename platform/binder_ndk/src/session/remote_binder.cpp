// Remote binders: calls forwarded to the session, release on the last strong reference.
#include "session/remote_binder.h"

#include <utility>

#include "session/session.h"
#include "trace/trace.h"

namespace binder_host::internal {

RemoteBinder::RemoteBinder(std::shared_ptr<Session> session, uint64_t remoteId)
    : session_(std::move(session)), remoteId_(remoteId) {}

RemoteBinder::~RemoteBinder() = default;

// Reads an atomic flag without a lock, so true can be stale at once: a following transact may
// still return STATUS_DEAD_OBJECT.
bool RemoteBinder::isAlive() const { return !session_->isDead(); }

binder_status_t RemoteBinder::transact(transaction_code_t code, const AParcel& in, AParcel* out,
                                       binder_flags_t flags) {
  if (!trace::active()) return session_->transact(remoteId_, code, in, out, flags);
  trace::Call call;
  call.clazz = getClass();
  call.code = code;
  call.flags = flags;
  call.peerPid = session_->peer().pid;
  call.request = &in;
  call.start = trace::begin();
  // Unlike the untraced path, this passes `callId`, which stays as it was when the session refuses
  // the call before giving it an id.
  call.status = session_->transact(remoteId_, code, in, out, flags, &call.callId);
  call.end = trace::now();
  // The session fills `out` only for a two-way call that returned STATUS_OK; otherwise it holds no
  // reply to record.
  if (call.status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) call.reply = out;
  trace::recordClient(call);
  return call.status;
}

// Passes the object as well as its id, because importLocked may already have listed a new
// RemoteBinder under the same id while this one was going.
void RemoteBinder::onLastStrongRef() { session_->onRemoteBinderReleased(this); }

RemoteBinder* asRemote(AIBinder* binder) {
  if (binder == nullptr || !binder->isRemote()) return nullptr;
  return dynamic_cast<RemoteBinder*>(binder);
}

}  // namespace binder_host::internal
