// Fuzzes the IAiServiceListener dispatcher: requests built from the input (fuzz_input.h, parcel
// input; selector: fuzz_tables.h kListenerCodes; flags: the interface header and one-way) are
// sent with AIBinder_transact to the local binder of a served listener (fuzz_service.h).
//
// Invariants checked on every input:
//   - nothing crashes;
//   - a request whose interface header names another interface, or is the null string, fails with
//     STATUS_BAD_TYPE before the dispatcher runs;
//   - a successful two-way onMessage leaves the reply empty; the version and hash replies read
//     whole as an ok status header and version 1 or the interface hash;
//   - a successful onMessage reached the listener exactly once;
//   - no descriptor stays open after the call.
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "fuzz_service.h"
#include "fuzz_support.h"
#include "fuzz_tables.h"

namespace {

using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)
using fuzz_input::ObjectChoice;
using fuzz_support::fail;

fuzz_service::ServedObjects& fixture() {
  static auto* objects = new fuzz_service::ServedObjects();
  return *objects;
}

void checkReply(const AParcel* reply, transaction_code_t code) {
  if (code == IAiServiceListener::TRANSACTION_onMessage) {
    if (AParcel_getDataSize(reply) != 0)
      fail("onMessage wrote %d reply bytes", AParcel_getDataSize(reply));
    return;
  }
  if (code != IAiServiceListener::TRANSACTION_getInterfaceVersion &&
      code != IAiServiceListener::TRANSACTION_getInterfaceHash) {
    return;  // the platform's own codes
  }
  ndk::ScopedAStatus callStatus;
  binder_status_t status = AParcel_readStatusHeader(reply, callStatus.getR());
  if (status != STATUS_OK || !callStatus.isOk()) fail("code %u: no ok status header", code);
  if (code == IAiServiceListener::TRANSACTION_getInterfaceVersion) {
    int32_t version = 0;
    status = AParcel_readInt32(reply, &version);
    if (status != STATUS_OK || version != IAiServiceListener::version) fail("version %d", version);
  } else {
    std::string hash;
    status = ndk::AParcel_readData(reply, &hash);
    if (status != STATUS_OK || hash != IAiServiceListener::hash) fail("hash %s", hash.c_str());
  }
  if (AParcel_getDataPosition(reply) != AParcel_getDataSize(reply)) {
    fail("code %u: bytes follow the reply", code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_service::ServedObjects& f = fixture();
  const int before = fuzz_support::openDescriptorCount();
  const fuzz_input::ParcelInput input = fuzz_input::decodeParcelInput(data, size);
  const transaction_code_t code =
      fuzz_tables::kListenerCodes[input.selector % fuzz_tables::kListenerCodeCount];
  const uint8_t header = input.flags & fuzz_tables::kHeaderMask;
  const bool oneway = (input.flags & fuzz_tables::kFlagOneway) != 0;
  {
    AParcel* request = nullptr;
    if (header == fuzz_tables::kHeaderNone || header == fuzz_tables::kHeaderOther ||
        header == fuzz_tables::kHeaderNull) {
      request = AParcel_create();
      if (header == fuzz_tables::kHeaderOther) {
        (void)AParcel_writeString(request, IAiService::descriptor,
                                  static_cast<int32_t>(strlen(IAiService::descriptor)));
      } else if (header == fuzz_tables::kHeaderNull) {
        (void)AParcel_writeString(request, nullptr, -1);
      }
    } else if (AIBinder_prepareTransaction(f.listenerBinder.get(), &request) != STATUS_OK) {
      fail("cannot prepare a transaction");
    }
    ndk::ScopedAParcel ownedRequest(request);
    if (fuzz_input::buildParcel(input, request, [&](ObjectChoice choice) {
          return fuzz_support::writeObject(request, choice, f.slots());
        }) != STATUS_OK) {
      return 0;  // larger than a parcel may be
    }
    const int messagesBefore = f.listener->messages.load();
    ndk::ScopedAParcel reply;
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | (oneway ? FLAG_ONEWAY : 0);
    const binder_status_t status =
        AIBinder_transact(f.listenerBinder.get(), code, ownedRequest.getR(), reply.getR(), flags);
    const bool wrongHeader =
        header == fuzz_tables::kHeaderOther || header == fuzz_tables::kHeaderNull;
    if (wrongHeader && code <= LAST_CALL_TRANSACTION && status != STATUS_BAD_TYPE) {
      fail("code %u with a foreign interface header gave %d, not STATUS_BAD_TYPE", code, status);
    }
    const int messages = f.listener->messages.load() - messagesBefore;
    if (code == IAiServiceListener::TRANSACTION_onMessage && status == STATUS_OK && messages != 1) {
      fail("a delivered onMessage reached the listener %d times", messages);
    }
    if (status != STATUS_OK && messages != 0) fail("a refused request reached the listener");
    if (status == STATUS_OK && !oneway) checkReply(reply.get(), code);
  }
  const int after = fuzz_support::openDescriptorCount();
  if (after != before) fail("%d descriptors open before the input, %d after", before, after);
  return 0;
}
