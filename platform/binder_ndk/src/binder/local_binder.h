// The binder of an object served by this process (AIBinder_new).
//
// A local binder holds its class and the user data that the class's onCreate returned; both are
// fixed for its life. When its last strong reference goes it calls the class's onDestroy with that
// user data, once. Transactions are dispatched directly to the class: the platform answers its
// reserved codes itself and checks the interface header of every other code before onTransact.
// Any thread may use it; onTransact runs on the thread that delivers the transaction.
#pragma once

#include "binder/binder_internal.h"

namespace binder_host::internal {

class LocalBinder final : public AIBinder {
 public:
  // `clazz` must stay valid for the binder's life (classes are never freed).
  LocalBinder(const AIBinder_Class* clazz, void* userData);

  bool isRemote() const override { return false; }
  bool isAlive() const override { return true; }
  // Serves one transaction. `out` may be null for a one-way call: onTransact then writes into a
  // scratch parcel that is dropped. Returns what the platform or onTransact returned;
  // STATUS_BAD_TYPE when the interface header is missing or names another interface.
  binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                           binder_flags_t flags) override;

  const AIBinder_Class* localClass() const { return localClass_; }
  void* userData() const { return userData_; }

 protected:
  void onLastStrongRef() override;

 private:
  ~LocalBinder() override = default;

  binder_status_t serveDump(const AParcel& in);
  binder_status_t serveShellCommand(const AParcel& in);

  const AIBinder_Class* const localClass_;
  void* const userData_;
};

// The local binder behind `binder`, or null for a null or remote binder.
LocalBinder* asLocal(AIBinder* binder);
const LocalBinder* asLocal(const AIBinder* binder);

}  // namespace binder_host::internal
