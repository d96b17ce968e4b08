// Fuzzes the client side: BpAiService and BpAiServiceListener reading replies that a hostile
// service writes. The proxies stand on local binders of a class that carries the interfaces'
// descriptors but answers every transaction with a reply built from the input (fuzz_input.h,
// parcel input; selector: the method, kProxyMethods; flags: the transport status the binder
// returns). Results are read into objects that already hold values and descriptors, as a
// caller's objects may.
//
// Invariants checked on every input:
//   - nothing crashes;
//   - when the transaction fails or the reply's status header is not an ok one, the caller's
//     result is untouched (the same values, the same descriptors);
//   - a result that was read with an ok call status writes again;
//   - no descriptor stays open once the results are gone.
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
#include "parcel/parcel_internal.h"

namespace {

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)
using fuzz_input::ObjectChoice;
using fuzz_support::fail;

// What the selector picks: the twelve methods of IAiService and its two queries, then the two
// queries of IAiServiceListener.
constexpr size_t kProxyMethods = 16;
// flags % 4: the transport status that the hostile binder returns.
constexpr binder_status_t kTransportStatuses[] = {STATUS_OK, STATUS_OK, STATUS_UNKNOWN_TRANSACTION,
                                                  STATUS_DEAD_OBJECT};

// The reply that the hostile binder writes for the current input.
const fuzz_input::ParcelInput* gReply = nullptr;
binder_status_t gTransportStatus = STATUS_OK;

struct Fixture;
Fixture& fixture();
fuzz_support::ObjectSlots slots();

binder_status_t hostileTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
  if (gReply == nullptr) return STATUS_UNKNOWN_TRANSACTION;
  if (fuzz_input::buildParcel(*gReply, out, [&](ObjectChoice choice) {
        return fuzz_support::writeObject(out, choice, slots());
      }) != STATUS_OK) {
    return STATUS_NO_MEMORY;
  }
  return gTransportStatus;
}

const AIBinder_Class* hostileClass(const char* descriptor) {
  return AIBinder_Class_define(
      descriptor, [](void*) -> void* { return nullptr; }, [](void*) {}, hostileTransact);
}

struct Fixture {
  Fixture() {
    // Calls that fail with STATUS_UNKNOWN_TRANSACTION fall back to these.
    IAiService::setDefaultImpl(ndk::SharedRefBase::make<IAiServiceDefault>());
    IAiServiceListener::setDefaultImpl(ndk::SharedRefBase::make<IAiServiceListenerDefault>());
  }
  ndk::SpAIBinder service{AIBinder_new(hostileClass(IAiService::descriptor), nullptr)};
  ndk::SpAIBinder listener{AIBinder_new(hostileClass(IAiServiceListener::descriptor), nullptr)};
  fuzz_service::ServedObjects served;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The slots name the served listener (A), the unrelated object (B) and the hostile service (C).
fuzz_support::ObjectSlots slots() {
  const Fixture& f = fixture();
  return {f.served.memfd, f.served.listenerBinder.get(), f.served.otherBinder.get(),
          f.service.get()};
}

// A caller's buffer that already owns two descriptors.
AiBuffer heldBuffer() {
  AiBuffer buffer;
  buffer.nativeHandle.fds.emplace_back(fuzz_support::makeMemfd());
  buffer.nativeHandle.fds.emplace_back(fuzz_support::makeMemfd());
  buffer.nativeHandle.ints = {11, 12};
  buffer.value1 = 13;
  buffer.value2 = 14;
  return buffer;
}

std::vector<AiTensorInfo> heldInfos() {
  std::vector<AiTensorInfo> infos(3);
  for (size_t i = 0; i < infos.size(); ++i) {
    infos[i].value1 = static_cast<int32_t>(i);
    infos[i].value2 = 21;
    infos[i].values = {1, 2, 3};
  }
  return infos;
}

// A comparable picture of a value: its encoding, and the descriptor numbers it holds.
template <typename T>
std::vector<uint8_t> pictureOf(const T& value) {
  ndk::ScopedAParcel parcel(AParcel_create());
  if (ndk::AParcel_writeData(parcel.get(), value) != STATUS_OK) fail("a held value does not write");
  return parcel.get()->data;
}
std::vector<uint8_t> pictureOf(const AiBuffer& buffer) {
  std::vector<uint8_t> picture = pictureOf<AiBuffer>(buffer);
  for (const ndk::ScopedFileDescriptor& fd : buffer.nativeHandle.fds) {
    const int number = fd.get();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&number);
    picture.insert(picture.end(), bytes, bytes + sizeof(number));
  }
  return picture;
}

template <typename T>
void checkWrites(const T& value, const char* what) {
  ndk::ScopedAParcel parcel(AParcel_create());
  const binder_status_t status = ndk::AParcel_writeData(parcel.get(), value);
  if (status != STATUS_OK) fail("%s read with an ok status does not write again: %d", what, status);
}

// Calls method `index` on fresh proxies with held results; `untouched` tells whether the result
// must come back as it went in.
void call(size_t index, bool untouched) {
  Fixture& f = fixture();
  std::shared_ptr<IAiService> service = IAiService::fromBinder(f.service);
  std::shared_ptr<IAiServiceListener> listener = IAiServiceListener::fromBinder(f.listener);
  if (service == nullptr || listener == nullptr) fail("no proxy on the hostile binders");

  AiAllocateInfo info;
  AiContext context;
  AiModel model;
  const AiBuffer released = heldBuffer();
  std::vector<AiTensor> tensors(1);
  ndk::ScopedAStatus status;

  auto checkInt = [&](int32_t value, int32_t held) {
    if (untouched && value != held) fail("method %zu: the result changed on a failed call", index);
  };
  switch (index) {
    case 0: {
      AiBuffer result = heldBuffer();
      const std::vector<uint8_t> before = pictureOf(result);
      status = service->allocateBuffer(1, info, &result);
      if (untouched && pictureOf(result) != before) fail("allocateBuffer changed its result");
      if (status.isOk()) checkWrites(result, "AiBuffer");
      break;
    }
    case 1: {
      int64_t result = 77;
      status = service->create(1, context, &result);
      if (untouched && result != 77) fail("create changed its result");
      break;
    }
    case 2:
    case 3: {
      std::vector<AiTensorInfo> result = heldInfos();
      const std::vector<uint8_t> before = pictureOf(result);
      status = index == 2 ? service->getInputTensorsInfo(1, &result)
                          : service->getOutputTensorsInfo(1, &result);
      if (untouched && pictureOf(result) != before) fail("a tensor info array changed");
      if (status.isOk()) checkWrites(result, "AiTensorInfo[]");
      break;
    }
    case 4: {
      std::string result = "held";
      status = service->getVersion(&result);
      if (untouched && result != "held") fail("getVersion changed its result");
      break;
    }
    case 5: {
      int32_t result = 55;
      status = service->loadModel(1, model, &result);
      checkInt(result, 55);
      break;
    }
    case 6:
      status = service->registerListener(1, f.served.listener);
      break;
    case 7: {
      int32_t result = 55;
      status = service->release(1, &result);
      checkInt(result, 55);
      break;
    }
    case 8: {
      int32_t result = 55;
      status = service->releaseBuffer(1, released, &result);
      checkInt(result, 55);
      break;
    }
    case 9: {
      int32_t result = 55;
      status = service->run(1, tensors, tensors, &result);
      checkInt(result, 55);
      break;
    }
    case 10: {
      int32_t result = 55;
      status = service->unloadModel(1, &result);
      checkInt(result, 55);
      break;
    }
    case 11:
      status = service->unregisterListener(1);
      break;
    case 12: {
      int32_t result = 55;
      status = service->getInterfaceVersion(&result);
      checkInt(result, 55);
      break;
    }
    case 13: {
      std::string result = "held";
      status = service->getInterfaceHash(&result);
      if (untouched && result != "held") fail("getInterfaceHash changed its result");
      break;
    }
    case 14: {
      int32_t result = 55;
      status = listener->getInterfaceVersion(&result);
      checkInt(result, 55);
      break;
    }
    case 15: {
      std::string result = "held";
      status = listener->getInterfaceHash(&result);
      if (untouched && result != "held") fail("the listener's getInterfaceHash changed its result");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture();
  const int before = fuzz_support::openDescriptorCount();
  const fuzz_input::ParcelInput input = fuzz_input::decodeParcelInput(data, size);
  gReply = &input;
  gTransportStatus = kTransportStatuses[input.flags % 4];
  // The result must stay as it was when the transaction fails with anything but the status that
  // hands the call to the default implementation, or when the reply does not begin with the ok
  // status header (exception code 0) in its first word; an object placed there is not a word.
  const bool replyNotOk = input.words.empty() || input.words[0] != 0 ||
                          (!input.objects.empty() && input.objects[0].wordIndex == 0);
  const bool untouched =
      (gTransportStatus != STATUS_OK && gTransportStatus != STATUS_UNKNOWN_TRANSACTION) ||
      (gTransportStatus == STATUS_OK && replyNotOk);
  call(input.selector % kProxyMethods, untouched);
  gReply = nullptr;
  const int after = fuzz_support::openDescriptorCount();
  if (after != before) fail("%d descriptors open before the input, %d after", before, after);
  return 0;
}
