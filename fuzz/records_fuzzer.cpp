// Fuzzes the records' readFromParcel (the seven records, NativeHandle, and the two record arrays)
// on parcels built from the input (fuzz_input.h, parcel input; selector: fuzz_tables.h
// kRecordTypes).
//
// Invariants checked on every input:
//   - reading never crashes, whatever the bytes and wherever descriptor and binder slots lie;
//   - what was read successfully can be written again (writeToParcel returns STATUS_OK);
//   - what was written reads back whole (STATUS_OK, ending exactly at the end of the data) and
//     writes again to the same bytes and the same object table;
//   - no descriptor stays open once the parcels and records are gone.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_service.h"
#include "fuzz_support.h"
#include "fuzz_tables.h"
#include "parcel/parcel_internal.h"

namespace {

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)
using fuzz_input::ObjectChoice;
using fuzz_support::fail;

struct Fixture {
  int memfd = fuzz_support::makeMemfd();
  AIBinder* binder = AIBinder_new(fuzz_service::otherClass(), nullptr);
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The one binder stands in every binder slot.
fuzz_support::ObjectSlots slots() {
  const Fixture& f = fixture();
  return {f.memfd, f.binder, f.binder, f.binder};
}

// Record types read directly; arrays through the array helpers. `withMarker` reads a record as
// a field does.
template <typename T>
binder_status_t readOne(const AParcel* parcel, T* value, bool withMarker) {
  if (withMarker) return ndk::AParcel_readData(parcel, value);
  return value->readFromParcel(parcel);
}
template <typename T>
binder_status_t readOne(const AParcel* parcel, std::vector<T>* value, bool /*withMarker*/) {
  return ndk::AParcel_readData(parcel, value);
}
template <typename T>
binder_status_t writeOne(AParcel* parcel, const T& value) {
  return value.writeToParcel(parcel);
}
template <typename T>
binder_status_t writeOne(AParcel* parcel, const std::vector<T>& value) {
  return ndk::AParcel_writeData(parcel, value);
}

bool sameTable(const AParcel& a, const AParcel& b) {
  if (a.objects.size() != b.objects.size()) return false;
  for (size_t i = 0; i < a.objects.size(); ++i) {
    if (a.objects[i].offset != b.objects[i].offset || a.objects[i].kind != b.objects[i].kind) {
      return false;
    }
  }
  return true;
}

template <typename T>
void fuzzType(const fuzz_input::ParcelInput& input) {
  ndk::ScopedAParcel parcel(AParcel_create());
  if (fuzz_input::buildParcel(input, parcel.get(), [&](ObjectChoice choice) {
        return fuzz_support::writeObject(parcel.get(), choice, slots());
      }) != STATUS_OK) {
    return;  // larger than a parcel may be: nothing to read
  }
  (void)AParcel_setDataPosition(parcel.get(), 0);

  const bool withMarker = (input.flags & fuzz_tables::kFlagWithMarker) != 0;
  const bool again = (input.flags & fuzz_tables::kFlagReadAgain) != 0;
  T value;
  binder_status_t status = readOne(parcel.get(), &value, withMarker);
  for (int reads = 1; again && status == STATUS_OK && reads < 4 &&
                      AParcel_getDataPosition(parcel.get()) < AParcel_getDataSize(parcel.get());
       ++reads) {
    status = readOne(parcel.get(), &value, withMarker);
  }
  if (status != STATUS_OK) return;

  ndk::ScopedAParcel written(AParcel_create());
  status = writeOne(written.get(), value);
  if (status != STATUS_OK) fail("what was read does not write again: status %d", status);

  (void)AParcel_setDataPosition(written.get(), 0);
  T copy;
  status = readOne(written.get(), &copy, false);
  if (status != STATUS_OK) fail("what was written does not read back: status %d", status);
  if (AParcel_getDataPosition(written.get()) != AParcel_getDataSize(written.get())) {
    fail("reading back stopped at %d of %d bytes", AParcel_getDataPosition(written.get()),
         AParcel_getDataSize(written.get()));
  }
  ndk::ScopedAParcel rewritten(AParcel_create());
  status = writeOne(rewritten.get(), copy);
  if (status != STATUS_OK) fail("the copy read back does not write: status %d", status);
  if (written.get()->data != rewritten.get()->data ||
      !sameTable(*written.get(), *rewritten.get())) {
    fail("a record read back writes other bytes than it was read from");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture();
  const int before = fuzz_support::openDescriptorCount();
  const fuzz_input::ParcelInput input = fuzz_input::decodeParcelInput(data, size);
  switch (input.selector % fuzz_tables::kRecordTypeCount) {
    case 0:
      fuzzType<AiAllocateInfo>(input);
      break;
    case 1:
      fuzzType<AiBuffer>(input);
      break;
    case 2:
      fuzzType<AiConfig>(input);
      break;
    case 3:
      fuzzType<AiContext>(input);
      break;
    case 4:
      fuzzType<AiModel>(input);
      break;
    case 5:
      fuzzType<AiTensor>(input);
      break;
    case 6:
      fuzzType<AiTensorInfo>(input);
      break;
    case 7:
      fuzzType<NativeHandle>(input);
      break;
    case 8:
      fuzzType<std::vector<AiTensor>>(input);
      break;
    case 9:
      fuzzType<std::vector<AiTensorInfo>>(input);
      break;
  }
  const int after = fuzz_support::openDescriptorCount();
  if (after != before) fail("%d descriptors open before the input, %d after", before, after);
  return 0;
}
