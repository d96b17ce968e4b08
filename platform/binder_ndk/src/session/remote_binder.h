// A remote binder: this process's stand-in for an object that the peer of one session exports.
//
// One RemoteBinder exists per peer object per session while it lives (the session's import table
// finds it again); it holds its session alive. Calls on it go over the session; once the session
// has ended it is dead: isAlive() is false and every call returns STATUS_DEAD_OBJECT. When its
// last strong reference goes it tells the session, which gives the peer its references back.
// Any thread may use it.
#pragma once

#include <cstdint>
#include <memory>

#include "binder/binder_internal.h"

namespace binder_host::internal {

class Session;

class RemoteBinder final : public AIBinder {
 public:
  RemoteBinder(std::shared_ptr<Session> session, uint64_t remoteId);

  bool isRemote() const override { return true; }
  bool isAlive() const override;
  binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                           binder_flags_t flags) override;

  Session* session() const { return session_.get(); }
  // The object's id in the peer's export table.
  uint64_t remoteId() const { return remoteId_; }

  // References received from the peer for this binder and not yet given back; under the
  // session's mutex.
  uint64_t acquired = 0;

 protected:
  ~RemoteBinder() override;
  void onLastStrongRef() override;

 private:
  const std::shared_ptr<Session> session_;
  const uint64_t remoteId_;
};

// The RemoteBinder behind `binder`, or null for a local binder or null.
RemoteBinder* asRemote(AIBinder* binder);

}  // namespace binder_host::internal
