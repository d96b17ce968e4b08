// Fuzzes the IAiService dispatcher: requests built from the input (fuzz_input.h, parcel input;
// selector: fuzz_tables.h kServiceCodes; flags: the interface header and one-way) are sent with
// AIBinder_transact to the local binder of a small service (fuzz_service.h). Object slots hold
// a memfd duplicate, the binder of a served listener, a binder of an unrelated class, the
// service's own binder, or the null forms.
//
// Invariants checked on every input:
//   - nothing crashes; the service sees only open descriptors in the records it receives;
//   - an accepted request reaches the service exactly once, a refused one never (unless the
//     service itself answered with a transport failure, which the dispatcher passes on);
//   - a request whose interface header names another interface, or is the null string, fails with
//     STATUS_BAD_TYPE before the dispatcher runs;
//   - a successful two-way call has a reply that reads whole: a status header and, for an ok
//     status, the result of the code's type and nothing after it; version 1 and the interface
//     hash for the two meta codes;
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
#include <vector>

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

// Reads what a successful reply to `code` must hold after its status header.
binder_status_t readResult(const AParcel* reply, transaction_code_t code) {
  switch (code) {
    case IAiService::TRANSACTION_allocateBuffer: {
      AiBuffer buffer;
      return ndk::AParcel_readData(reply, &buffer);
    }
    case IAiService::TRANSACTION_create: {
      int64_t value = 0;
      return AParcel_readInt64(reply, &value);
    }
    case IAiService::TRANSACTION_getInputTensorsInfo:
    case IAiService::TRANSACTION_getOutputTensorsInfo: {
      std::vector<AiTensorInfo> infos;
      return ndk::AParcel_readData(reply, &infos);
    }
    case IAiService::TRANSACTION_getVersion: {
      std::string text;
      return ndk::AParcel_readData(reply, &text);
    }
    case IAiService::TRANSACTION_registerListener:
    case IAiService::TRANSACTION_unregisterListener:
      return STATUS_OK;
    case IAiService::TRANSACTION_getInterfaceVersion: {
      int32_t version = 0;
      binder_status_t status = AParcel_readInt32(reply, &version);
      if (status == STATUS_OK && version != IAiService::version) fail("version %d", version);
      return status;
    }
    case IAiService::TRANSACTION_getInterfaceHash: {
      std::string hash;
      binder_status_t status = ndk::AParcel_readData(reply, &hash);
      if (status == STATUS_OK && hash != IAiService::hash) fail("hash %s", hash.c_str());
      return status;
    }
    default: {
      int32_t value = 0;
      return AParcel_readInt32(reply, &value);
    }
  }
}

void checkReply(const AParcel* reply, transaction_code_t code) {
  if (code > LAST_CALL_TRANSACTION) return;  // the platform's own codes
  ndk::ScopedAStatus callStatus;
  binder_status_t status = AParcel_readStatusHeader(reply, callStatus.getR());
  if (status != STATUS_OK) fail("code %u: the reply has no status header (%d)", code, status);
  if (callStatus.isOk()) {
    status = readResult(reply, code);
    if (status != STATUS_OK) fail("code %u: the result does not read (%d)", code, status);
  }
  if (AParcel_getDataPosition(reply) != AParcel_getDataSize(reply)) {
    fail("code %u: %d bytes follow the reply", code,
         AParcel_getDataSize(reply) - AParcel_getDataPosition(reply));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_service::ServedObjects& f = fixture();
  const int before = fuzz_support::openDescriptorCount();
  const fuzz_input::ParcelInput input = fuzz_input::decodeParcelInput(data, size);
  const transaction_code_t code =
      fuzz_tables::kServiceCodes[input.selector % fuzz_tables::kServiceCodeCount];
  const uint8_t header = input.flags & fuzz_tables::kHeaderMask;
  const bool oneway = (input.flags & fuzz_tables::kFlagOneway) != 0;
  {
    AParcel* request = nullptr;
    if (header == fuzz_tables::kHeaderNone || header == fuzz_tables::kHeaderOther ||
        header == fuzz_tables::kHeaderNull) {
      request = AParcel_create();
      if (header == fuzz_tables::kHeaderOther) {
        (void)AParcel_writeString(request, IAiServiceListener::descriptor,
                                  static_cast<int32_t>(strlen(IAiServiceListener::descriptor)));
      } else if (header == fuzz_tables::kHeaderNull) {
        (void)AParcel_writeString(request, nullptr, -1);
      }
    } else if (AIBinder_prepareTransaction(f.serviceBinder.get(), &request) != STATUS_OK) {
      fail("cannot prepare a transaction");
    }
    ndk::ScopedAParcel ownedRequest(request);
    if (fuzz_input::buildParcel(input, request, [&](ObjectChoice choice) {
          return fuzz_support::writeObject(request, choice, f.slots());
        }) != STATUS_OK) {
      return 0;  // larger than a parcel may be
    }
    const int callsBefore = f.service->calls.load();
    ndk::ScopedAParcel reply;
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | (oneway ? FLAG_ONEWAY : 0);
    const binder_status_t status =
        AIBinder_transact(f.serviceBinder.get(), code, ownedRequest.getR(), reply.getR(), flags);
    const bool wrongHeader =
        header == fuzz_tables::kHeaderOther || header == fuzz_tables::kHeaderNull;
    if (wrongHeader && code <= LAST_CALL_TRANSACTION && status != STATUS_BAD_TYPE) {
      fail("code %u with a foreign interface header gave %d, not STATUS_BAD_TYPE", code, status);
    }
    const int calls = f.service->calls.load() - callsBefore;
    const bool method = code >= IAiService::TRANSACTION_allocateBuffer &&
                        code <= IAiService::TRANSACTION_unregisterListener;
    if (status == STATUS_OK && method && calls != 1) {
      fail("code %u: an accepted request reached the service %d times", code, calls);
    }
    if (status != STATUS_OK && calls != 0 &&
        !(f.service->lastFailedTransport.load() &&
          status == fuzz_service::FuzzService::kTransportFailure)) {
      fail("code %u: a request failed with %d after the service answered it", code, status);
    }
    if (status == STATUS_OK && !oneway) checkReply(reply.get(), code);
  }
  const int after = fuzz_support::openDescriptorCount();
  if (after != before) fail("%d descriptors open before the input, %d after", before, after);
  return 0;
}
