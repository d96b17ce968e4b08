// Remote binders: calls forwarded to the session, release on the last strong reference.
#include "remote_binder.h"

#include <utility>

#include "session.h"

namespace binder_host::internal {

RemoteBinder::RemoteBinder(std::shared_ptr<Session> session, uint64_t remoteId)
    : session_(std::move(session)), remoteId_(remoteId) {}

RemoteBinder::~RemoteBinder() = default;

// Liveness is the session's alone, so binders that share a session all turn dead together.
bool RemoteBinder::isAlive() const { return !session_->isDead(); }

binder_status_t RemoteBinder::transact(transaction_code_t code, const AParcel& in, AParcel* out,
                                       binder_flags_t flags) {
  // The id picks the target within the session; the session does the sending and its status is
  // returned unchanged.
  return session_->transact(remoteId_, code, in, out, flags);
}

void RemoteBinder::onLastStrongRef() { session_->onRemoteBinderReleased(this); }

RemoteBinder* asRemote(AIBinder* binder) {
  // Null and local binders both give null, so callers test one result.
  if (binder == nullptr || !binder->isRemote()) return nullptr;
  return dynamic_cast<RemoteBinder*>(binder);
}

}  // namespace binder_host::internal
