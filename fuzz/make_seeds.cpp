// Writes the seed corpora of the fuzz targets: real encodings made by the library and the
// platform themselves, and every file of the golden corpus of bad inputs (tests/data), each in
// its target's input layout (fuzz_input.h).
//
//   fuzz_seeds OUT_DIR [GOLDEN_DIR]
//
// writes OUT_DIR/<target>/<seed> and prints how many seeds each target got. The committed
// corpora (fuzz/corpus/<target>/) are its output: after a change of an encoding, a layout or the
// golden corpus, run it again into fuzz/corpus and commit the result.
//
// Real encodings:
//   records_fuzzer              each record type written by its writeToParcel, alone, as a field
//                               (marker first) and two in a row;
//   service/listener dispatcher the request bodies that BpAiService and BpAiServiceListener send
//                               for every method, caught by a binder of the same interface name
//                               whose class records instead of serving, and the platform's own
//                               codes (ping, interface, dump, shell command);
//   session_fuzzer              the byte streams (with descriptors) that a client session writes
//                               for a few calls through a proxy, caught by a relay between a
//                               client and a session serving the fuzz service;
//   frame_fuzzer                the same streams, and the streams that the serving side writes
//                               back;
//   proxy_fuzzer                the replies that the fuzz service and listener write to those
//                               requests.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_service.h"
#include "fuzz_support.h"
#include "fuzz_tables.h"
#include "golden_corpus.h"
#include "parcel/parcel_internal.h"

namespace {

using aidl::android::hardware::common::NativeHandle;
using namespace aidl::vendor::velra::hardware::aiservice;  // NOLINT(google-build-using-namespace)
using fuzz_input::ObjectChoice;
using fuzz_input::ParcelInput;
using fuzz_support::fail;

// Joined with a target name by writeSeed to form each path, so main has to set it before it calls
// any of the seed makers.
std::string gOutDir;
std::map<std::string, int> gCounts;

// Seed names must be unique within a target. A second write of the same name truncates the first
// file but still raises the count, so the printed total would exceed the files on disk.
void writeSeed(const std::string& target, const std::string& name,
               const std::vector<uint8_t>& bytes) {
  const std::filesystem::path dir = std::filesystem::path(gOutDir) / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and turns the write above into a no-op, so
  // this one test covers both a file that cannot be opened and a write that fails.
  if (!out) fail("cannot write %s/%s", dir.c_str(), name.c_str());
  ++gCounts[target];
}

// --- Parcels to parcel inputs --------------------------------------------------------------------

// Binders of known roles, for naming the object slots of captured parcels.
struct Roles {
  const AIBinder* listener = nullptr;  // kBinderA
  const AIBinder* service = nullptr;   // kBinderC
};
// The pointers are borrowed and compared by address in inputOf, never dereferenced.
// makeServiceSeeds sets them while its binders are alive and clears them before those go away, so
// that a later binder at a reused address is not taken for one of these.
Roles gRoles;

// The parcel input that rebuilds `parcel` from byte offset `from` (a multiple of 4) to its end.
ParcelInput inputOf(const AParcel* parcel, size_t from, uint8_t selector, uint8_t flags) {
  ParcelInput input;
  input.selector = selector;
  input.flags = flags;
  auto object = parcel->objects.begin();
  // Walks the data one word at a time and steps over each object slot as a unit, so the flattened
  // bytes of an object do not end up among the words. The object iterator moves forward without
  // going back, which relies on the object list being ordered by offset. Fewer than 4 trailing
  // bytes are dropped.
  for (size_t offset = from; offset + 4 <= parcel->data.size();) {
    while (object != parcel->objects.end() && object->offset < offset) ++object;
    if (object != parcel->objects.end() && object->offset == offset) {
      fuzz_input::Placement placement;
      // An object is placed by the number of plain words before it, not by its byte offset. After
      // two words and a descriptor the index is 2, and a second object right behind the first gets
      // 2 as well, because slots add nothing to words; their order in the list then tells them
      // apart.
      placement.wordIndex = static_cast<uint16_t>(input.words.size());
      if (object->kind == binder_host::internal::ObjectKind::kFd) {
        placement.choice = ObjectChoice::kFd;
      } else if (object->binder == gRoles.listener) {
        placement.choice = ObjectChoice::kBinderA;
      } else if (object->binder == gRoles.service) {
        placement.choice = ObjectChoice::kBinderC;
      } else {
        // Any binder that matches neither role ends up here, which includes every non-null binder
        // captured while both roles are unset.
        placement.choice = ObjectChoice::kBinderB;
      }
      input.objects.push_back(placement);
      offset += binder_host::internal::kObjectSlotSize;
      continue;
    }
    int32_t word;
    std::memcpy(&word, parcel->data.data() + offset, sizeof(word));
    input.words.push_back(word);
    offset += 4;
  }
  return input;
}

// --- Records -------------------------------------------------------------------------------------

NativeHandle handleWith(size_t fds, std::vector<int32_t> ints) {
  NativeHandle handle;
  // Each descriptor is a fresh memfd owned by the handle, so it closes with the record and no two
  // records share one.
  for (size_t i = 0; i < fds; ++i) handle.fds.emplace_back(fuzz_support::makeMemfd());
  handle.ints = std::move(ints);
  return handle;
}

AiBuffer bufferWith(size_t fds) {
  AiBuffer buffer;
  buffer.nativeHandle = handleWith(fds, {4096, 0});
  buffer.value1 = 1;
  buffer.value2 = 2;
  return buffer;
}

// Consecutive numbers make swapped fields visible in a seed: tensorInfo(6) holds 6 and 7.
AiTensorInfo tensorInfo(int32_t first) {
  AiTensorInfo info;
  info.value1 = first;
  info.value2 = first + 1;
  info.values = {1, 224, 224, 3};
  return info;
}

// The numbered fields differ along the nesting: 5 in the tensor, 6 and 7 in its info, 1 and 2 in
// its buffer. The fds argument goes down to the native handle, so tensorWith(0) is a tensor
// without any descriptor.
AiTensor tensorWith(size_t fds) {
  AiTensor tensor;
  tensor.value1 = 5;
  tensor.tensorInfo = tensorInfo(6);
  tensor.buffer = bufferWith(fds);
  return tensor;
}

// AParcel_writeData puts the non-null marker in front of a parcelable, while writeToParcel writes
// the bare record. The choice has to agree with kFlagWithMarker in the seed's flags, or the reader
// would take the marker for the first word of the record.
template <typename T>
binder_status_t writeValue(AParcel* parcel, const T& value, bool withMarker) {
  if (withMarker) return ndk::AParcel_writeData(parcel, value);
  return value.writeToParcel(parcel);
}
// Overload resolution prefers this more specialised template for vectors, which have no
// writeToParcel of their own. The element count goes first and then the elements, whatever the
// flag says.
template <typename T>
binder_status_t writeValue(AParcel* parcel, const std::vector<T>& value, bool /*withMarker*/) {
  return ndk::AParcel_writeData(parcel, value);
}

// Seeds for one value: alone, as a field, and twice in a row (read again into the same object).
template <typename T>
void recordSeeds(const std::string& name, const T& value) {
  // "AiTensor[]-empty" is a seed of AiTensor[].
  const int index = fuzz_tables::recordIndex(name.substr(0, name.find('-')));
  // The type is the part of the name before the first dash. A name without a dash makes find
  // return npos, and substr then keeps it whole.
  if (index < 0) fail("no record type %s", name.c_str());
  const auto selector = static_cast<uint8_t>(index);
  // The flags tell the fuzz target how to read the parcel and copies says how many values are
  // written to match: kFlagReadAgain goes with two copies, so that the second read finds a
  // complete record too.
  struct Variant {
    const char* suffix;
    uint8_t flags;
    int copies;
  };
  const bool isArray = name.find("[]") != std::string::npos;
  for (const Variant& variant :
       {Variant{"", 0, 1}, Variant{"-field", fuzz_tables::kFlagWithMarker, 1},
        Variant{"-twice", fuzz_tables::kFlagReadAgain, 2}}) {
    // An array is always read through its count; the marker flag means nothing to it.
    if (isArray && (variant.flags & fuzz_tables::kFlagWithMarker) != 0) continue;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (int i = 0; i < variant.copies; ++i) {
      const bool marker = (variant.flags & fuzz_tables::kFlagWithMarker) != 0;
      if (writeValue(parcel.get(), value, marker) != STATUS_OK)
        fail("cannot write %s", name.c_str());
    }
    // Brackets are replaced to keep file names plain: the "-twice" variant of "AiTensor[]-empty"
    // becomes "real-AiTensor__-empty-twice".
    std::string file = "real-" + name + variant.suffix;
    std::replace(file.begin(), file.end(), '[', '_');
    std::replace(file.begin(), file.end(), ']', '_');
    writeSeed("records_fuzzer", file,
              fuzz_input::encodeParcelInput(inputOf(parcel.get(), 0, selector, variant.flags)));
  }
}

// Most types get a filled value and a default-constructed one, the latter giving the shortest
// encoding with empty lists, strings and handles. For the arrays an empty vector of tensors plays
// that part.
void makeRecordSeeds() {
  AiAllocateInfo info;
  info.value1 = 1;
  info.value2 = 4096;
  recordSeeds("AiAllocateInfo", info);
  recordSeeds("AiAllocateInfo-default", AiAllocateInfo());
  recordSeeds("AiBuffer", bufferWith(2));
  recordSeeds("AiBuffer-default", AiBuffer());
  AiConfig config;
  config.text = "threads=4 precision=fp16";
  recordSeeds("AiConfig", config);
  recordSeeds("AiConfig-default", AiConfig());
  AiContext context;
  // The list has an empty string between two others and one with a character outside ASCII. "gpu
  // \xc3\xa9" is 6 bytes of UTF-8 but 5 units of UTF-16, the form in which a parcel holds strings,
  // so its byte length and its encoded length differ.
  context.list1 = {"npu", "", "gpu \xc3\xa9"};
  context.list2 = {"low-latency"};
  recordSeeds("AiContext", context);
  recordSeeds("AiContext-default", AiContext());
  AiModel model;
  model.value1 = 1;
  model.value2 = 2;
  model.value3 = 3;
  model.config = config;
  model.buffer = bufferWith(1);
  recordSeeds("AiModel", model);
  recordSeeds("AiModel-default", AiModel());
  recordSeeds("AiTensor", tensorWith(1));
  recordSeeds("AiTensor-default", AiTensor());
  recordSeeds("AiTensorInfo", tensorInfo(1));
  recordSeeds("AiTensorInfo-default", AiTensorInfo());
  recordSeeds("NativeHandle", handleWith(3, {7, 8, 9}));
  recordSeeds("NativeHandle-default", NativeHandle());
  // The tensors are moved in one at a time because they own descriptors and cannot be copied,
  // which rules out an initializer list. AiTensorInfo holds no descriptors, so its vector below
  // can use one.
  std::vector<AiTensor> tensors;
  tensors.push_back(tensorWith(1));
  tensors.push_back(tensorWith(0));
  recordSeeds("AiTensor[]", tensors);
  recordSeeds("AiTensor[]-empty", std::vector<AiTensor>());
  recordSeeds("AiTensorInfo[]", std::vector<AiTensorInfo>{tensorInfo(1), tensorInfo(2)});
}

// --- Requests ------------------------------------------------------------------------------------

// Captured request bodies: the class records what its binders receive instead of serving it.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<transaction_code_t, ParcelInput>> requests;
};
// Allocated on first use and never deleted, so the mutex stays valid during static destruction at
// exit.
Recorder& recorder() {
  static Recorder* r = new Recorder();
  return *r;
}

// The platform has already checked the interface header and left the read position behind it, so
// copying from in->position captures the body alone. Selector and flags are stored as 0, and the
// callers of takeRequests fill them in. The status returned makes the proxy call fail, which its
// callers ignore because the request has been recorded by then.
binder_status_t recordTransaction(AIBinder*, transaction_code_t code, const AParcel* in, AParcel*) {
  std::lock_guard<std::mutex> lock(recorder().mutex);
  recorder().requests.emplace_back(code, inputOf(in, in->position, 0, 0));
  return STATUS_UNKNOWN_TRANSACTION;
}

// The descriptor has to be that of the real interface, or fromBinder would give no proxy for the
// binder. The binders carry no user data, so the create and destroy callbacks have nothing to do;
// all state is in recorder().
const AIBinder_Class* recordingClass(const char* descriptor) {
  return AIBinder_Class_define(
      descriptor, [](void*) -> void* { return nullptr; }, [](void*) {}, recordTransaction);
}

// Moving the vector out leaves the recorder empty, so the listener seeds that follow the service
// seeds do not see the service's requests again. The lock is held until the result has been built.
std::vector<std::pair<transaction_code_t, ParcelInput>> takeRequests() {
  std::lock_guard<std::mutex> lock(recorder().mutex);
  return std::move(recorder().requests);
}

// The bodies of the platform's own codes, as AIBinder_dump and a shell command send them.
void platformCodeSeeds(const std::string& target, const transaction_code_t* codes, size_t count) {
  // The same code has a different position in each table: ping is 17 in kServiceCodes and 6 in
  // kListenerCodes. The selector must therefore come from the table of the target being written.
  auto selectorOf = [&](transaction_code_t code) {
    for (size_t i = 0; i < count; ++i) {
      if (codes[i] == code) return static_cast<uint8_t>(i);
    }
    fail("code %u is not in the table", code);
  };
  // One memfd stands for all descriptors of all bodies. Writing it to a parcel stores a duplicate,
  // so this function still owns fd and closes it once at the end.
  const int fd = fuzz_support::makeMemfd();
  struct Body {
    const char* name;
    transaction_code_t code;
    int fds;
  };
  for (const Body& body :
       {Body{"ping", fuzz_tables::kPingCode, 0}, Body{"interface", fuzz_tables::kInterfaceCode, 0},
        Body{"dump", fuzz_tables::kDumpCode, 1},
        Body{"shell", fuzz_tables::kShellCommandCode, 3}}) {
    // Ping and interface have empty bodies. Dump and shell start with their descriptors, one and
    // three, followed by the argument count 2 and the two arguments; the count has to match the
    // strings written after it.
    ndk::ScopedAParcel parcel(AParcel_create());
    for (int i = 0; i < body.fds; ++i) (void)AParcel_writeParcelFileDescriptor(parcel.get(), fd);
    if (body.fds > 0) {
      (void)AParcel_writeInt32(parcel.get(), 2);
      (void)AParcel_writeString(parcel.get(), "--all", 5);
      (void)AParcel_writeString(parcel.get(), "-v", 2);
    }
    writeSeed(target, std::string("real-") + body.name,
              fuzz_input::encodeParcelInput(inputOf(parcel.get(), 0, selectorOf(body.code), 0)));
  }
  close(fd);
}

// The proxy target's selector for a code of IAiService or of IAiServiceListener.
uint8_t proxyIndex(bool listener, transaction_code_t code) {
  // Both interfaces use the same codes for version and hash, so the listener flag has to tell them
  // apart; it has no effect on other codes. Those map to code - 1, so codes 1 to 12 become
  // selectors 0 to 11, just below the four fixed values.
  if (code == IAiService::TRANSACTION_getInterfaceVersion) return listener ? 14 : 12;
  if (code == IAiService::TRANSACTION_getInterfaceHash) return listener ? 15 : 13;
  return static_cast<uint8_t>(code - 1);
}

// Serves `request` on `binder` and writes its reply as a seed of the proxy target.
void proxySeed(AIBinder* binder, transaction_code_t code, const ParcelInput& request,
               uint8_t selector, const std::string& name) {
  // AIBinder_prepareTransaction writes the interface header that was left out at capture, and
  // buildParcel appends the recorded body behind it. The transaction below then takes ownership of
  // the parcel and clears the pointer.
  AParcel* in = nullptr;
  if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) fail("cannot prepare");
  const int fd = fuzz_support::makeMemfd();
  const binder_status_t built = fuzz_input::buildParcel(request, in, [&](ObjectChoice choice) {
    return choice == ObjectChoice::kFd ? AParcel_writeParcelFileDescriptor(in, fd)
                                       : AParcel_writeStrongBinder(in, nullptr);
  });
  close(fd);
  if (built != STATUS_OK) fail("cannot rebuild request %s", name.c_str());
  ndk::ScopedAParcel reply;
  if (AIBinder_transact(binder, code, &in, reply.getR(), FLAG_PRIVATE_VENDOR) != STATUS_OK) {
    return;  // refused: no reply to learn from
  }
  // Copied from offset 0, because a reply has no interface header and its status header belongs to
  // what the proxy reads.
  writeSeed("proxy_fuzzer", name,
            fuzz_input::encodeParcelInput(inputOf(reply.get(), 0, selector, 0)));
}

// Works in two passes. The proxy first sends every method to the recording binder, where the calls
// fail and their results are ignored. The recorded requests are then written as dispatcher seeds
// and replayed on a real FuzzService, whose replies become proxy seeds.
void makeServiceSeeds() {
  ndk::SpAIBinder recording(AIBinder_new(recordingClass(IAiService::descriptor), nullptr));
  std::shared_ptr<IAiService> proxy = IAiService::fromBinder(recording);
  if (proxy == nullptr) fail("no proxy on the recording binder");
  auto listener = ndk::SharedRefBase::make<fuzz_service::FuzzListener>();
  ndk::SpAIBinder listenerBinder = listener->asBinder();
  // Has to be set before registerListener is called, since inputOf names the binders while the
  // request is being recorded, not when the seed is written.
  gRoles.listener = listenerBinder.get();

  AiAllocateInfo info;
  info.value1 = 2;
  info.value2 = 4096;
  AiBuffer buffer;
  AiContext context;
  context.list1 = {"npu"};
  context.list2 = {"fast", ""};
  int64_t handle = 0;
  int32_t result = 0;
  std::vector<AiTensorInfo> infos;
  std::string text;
  AiModel model;
  model.value1 = 1;
  model.config.text = "fp16";
  model.buffer = bufferWith(1);
  std::vector<AiTensor> inputs;
  inputs.push_back(tensorWith(1));
  inputs.push_back(tensorWith(1));
  std::vector<AiTensor> outputs;
  outputs.push_back(tensorWith(1));
  int32_t version = 0;
  (void)proxy->allocateBuffer(5, info, &buffer);
  (void)proxy->create(4, context, &handle);
  (void)proxy->getInputTensorsInfo(5, &infos);
  (void)proxy->getOutputTensorsInfo(6, &infos);
  (void)proxy->getVersion(&text);
  (void)proxy->loadModel(7, model, &result);
  (void)proxy->registerListener(8, listener);
  (void)proxy->registerListener(8, nullptr);
  (void)proxy->release(9, &result);
  // Holds two descriptors, so the recorded releaseBuffer request contains object placements and
  // not just words.
  AiBuffer released = bufferWith(2);
  (void)proxy->releaseBuffer(12, released, &result);
  (void)proxy->run(11, inputs, outputs, &result);
  (void)proxy->run(12, std::vector<AiTensor>(), std::vector<AiTensor>(), &result);
  (void)proxy->unloadModel(13, &result);
  (void)proxy->unregisterListener(14);
  (void)proxy->getInterfaceVersion(&version);
  (void)proxy->getInterfaceHash(&text);

  // Each request is also served by the fuzz service, and its reply becomes a seed of the proxy
  // target.
  auto served = ndk::SharedRefBase::make<fuzz_service::FuzzService>();
  ndk::SpAIBinder servedBinder = served->asBinder();
  // Set for the replay, so that a reply carrying the service's own binder is recorded as kBinderC
  // and not as an unknown binder.
  gRoles.service = servedBinder.get();
  // Numbers the requests of each code, because some methods are called more than once: the two run
  // requests get the suffixes -0 and -1 and do not overwrite each other.
  std::map<transaction_code_t, int> seen;
  for (auto& [code, input] : takeRequests()) {
    const int index = fuzz_tables::indexOf(fuzz_tables::kServiceCodes, code);
    if (index < 0) fail("the proxy sent code %u", code);
    // This selector indexes kServiceCodes and belongs to the request seed. The reply seed gets its
    // own from proxyIndex: version is position 12 in both, but code 16777213 or the platform's
    // codes have no such match.
    input.selector = static_cast<uint8_t>(index);
    const std::string name =
        "real-code" + std::to_string(code) + "-" + std::to_string(seen[code]++);
    writeSeed("service_dispatcher_fuzzer", name, fuzz_input::encodeParcelInput(input));
    proxySeed(servedBinder.get(), code, input, proxyIndex(false, code), name);
  }
  gRoles.service = nullptr;
  platformCodeSeeds("service_dispatcher_fuzzer", fuzz_tables::kServiceCodes,
                    fuzz_tables::kServiceCodeCount);
  gRoles.listener = nullptr;
}

void makeListenerSeeds() {
  ndk::SpAIBinder recording(AIBinder_new(recordingClass(IAiServiceListener::descriptor), nullptr));
  std::shared_ptr<IAiServiceListener> proxy = IAiServiceListener::fromBinder(recording);
  if (proxy == nullptr) fail("no proxy on the recording binder");
  (void)proxy->onMessage("model loaded");
  (void)proxy->onMessage("");
  (void)proxy->onMessage("temp\xc3\xa9rature");
  int32_t version = 0;
  std::string hash;
  (void)proxy->getInterfaceVersion(&version);
  (void)proxy->getInterfaceHash(&hash);
  auto served = ndk::SharedRefBase::make<fuzz_service::FuzzListener>();
  ndk::SpAIBinder servedBinder = served->asBinder();
  std::map<transaction_code_t, int> seen;
  for (auto& [code, input] : takeRequests()) {
    // A one-way onMessage has no reply to decode, so just the version and hash requests yield
    // proxy seeds. Their "real-listener-" prefix keeps them apart from the service's replies,
    // which have the same codes in the same target directory.
    if (code != IAiServiceListener::TRANSACTION_onMessage) {
      proxySeed(servedBinder.get(), code, input, proxyIndex(true, code),
                "real-listener-code" + std::to_string(code));
    }
    const int index = fuzz_tables::indexOf(fuzz_tables::kListenerCodes, code);
    if (index < 0) fail("the proxy sent code %u", code);
    input.selector = static_cast<uint8_t>(index);
    // The recorder sees the code and the body but not the transaction flags, so the one-way flag
    // that the proxy sends with onMessage is put back by hand.
    if (code == IAiServiceListener::TRANSACTION_onMessage) input.flags |= fuzz_tables::kFlagOneway;
    writeSeed("listener_dispatcher_fuzzer",
              "real-code" + std::to_string(code) + "-" + std::to_string(seen[code]++),
              fuzz_input::encodeParcelInput(input));
  }
  platformCodeSeeds("listener_dispatcher_fuzzer", fuzz_tables::kListenerCodes,
                    fuzz_tables::kListenerCodeCount);
}

// --- Session streams -----------------------------------------------------------------------------

// Copies bytes and descriptors both ways between a client's socket and a serving session's
// socket, recording each direction as the chunks it read.
class Relay {
 public:
  // Takes ownership of both sockets. The thread starts in the constructor body, when all members
  // have been initialised, because run() uses them at once.
  Relay(int client, int server) : client_(client), server_(server) {
    thread_ = std::thread([this] { run(); });
  }
  // The thread must have ended before the sockets are closed, or it could poll or read a
  // descriptor number that has been reused. The joinable test allows for an earlier join().
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    close(client_);
    close(server_);
  }
  // Call this before fromClient, fromServer or tooManyFds: the relay thread writes what they
  // return without a lock, and the join is what makes it visible to the caller.
  void join() { thread_.join(); }
  const std::vector<fuzz_input::Chunk>& fromClient() const { return fromClient_; }
  const std::vector<fuzz_input::Chunk>& fromServer() const { return fromServer_; }
  bool tooManyFds() const { return tooManyFds_; }

 private:
  // Moves one read from `from` to `to`; false at the end of `from`.
  bool forward(int from, int to, std::vector<fuzz_input::Chunk>* record) {
    uint8_t buffer[65535];
    // Has room for 253 descriptors, as has sendControl below, so whatever set arrives here also
    // fits when it is sent on.
    alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))];
    iovec iov = {buffer, sizeof(buffer)};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
      received = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    // A read error counts as the end of the stream, just like an orderly close.
    if (received <= 0) return false;
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The length includes the control header, so that is taken off first: two descriptors give
      // CMSG_LEN(8) - CMSG_LEN(0) = 8 bytes, hence a count of 2.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    }
    // The recorded count is capped at 3, but all descriptors are still forwarded so that the
    // session goes on. The flag lets streamSeed reject the recording afterwards, since such a
    // chunk no longer tells how many there were.
    if (fds.size() > 3) tooManyFds_ = true;
    fuzz_input::Chunk chunk;
    chunk.fdCount = static_cast<uint8_t>(fds.size() > 3 ? 3 : fds.size());
    chunk.bytes.assign(buffer, buffer + received);
    record->push_back(chunk);

    iovec out = {buffer, static_cast<size_t>(received)};
    msghdr send{};
    send.msg_iov = &out;
    send.msg_iovlen = 1;
    alignas(cmsghdr) char sendControl[CMSG_SPACE(253 * sizeof(int))] = {};
    if (!fds.empty()) {
      send.msg_control = sendControl;
      // The buffer length includes the padding after the data, while cmsg_len below does not. For
      // one descriptor on a 64-bit system that is 24 against 20.
      send.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
      cmsghdr* header = CMSG_FIRSTHDR(&send);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
    }
    // Blocking, whole: both sockets' buffers are far larger than one read.
    size_t done = 0;
    while (done < static_cast<size_t>(received)) {
      out.iov_base = buffer + done;
      out.iov_len = static_cast<size_t>(received) - done;
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the process. The loop then gives up on this chunk.
      const ssize_t sent = sendmsg(to, &send, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(sent);
      // The descriptors travel with the first part that is sent. Without this reset a partial send
      // would attach them again to the rest, and the receiver would get them twice.
      send.msg_control = nullptr;
      send.msg_controllen = 0;
    }
    // recvmsg installed these descriptors in this process and sendmsg passed on references of its
    // own, so the relay's copies have to be closed here.
    for (int fd : fds) close(fd);
    return true;
  }

  // Each direction ends on its own. When one side stops sending, the other socket is shut down for
  // writing only, so that the end is passed on while answers still flow back. The loop is over
  // when both sides have ended.
  void run() {
    bool clientOpen = true;
    bool serverOpen = true;
    while (clientOpen || serverOpen) {
      // poll ignores an entry whose descriptor is -1 and reports no events for it, so a side that
      // has ended no longer wakes the loop.
      pollfd p[2] = {{clientOpen ? client_ : -1, POLLIN, 0},
                     {serverOpen ? server_ : -1, POLLIN, 0}};
      int ready;
      do {
        ready = poll(p, 2, 10000);
      } while (ready < 0 && errno == EINTR);
      // Ten seconds without traffic while a side is still open, or a poll error, ends the run with
      // a failure instead of leaving join() waiting forever.
      if (ready <= 0) fail("the relayed session went quiet");
      // Hangup and error also lead to a read, so that bytes still queued are forwarded before
      // forward() sees the end.
      if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          !forward(client_, server_, &fromClient_)) {
        clientOpen = false;
        shutdown(server_, SHUT_WR);
      }
      if (serverOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          !forward(server_, client_, &fromServer_)) {
        serverOpen = false;
        shutdown(client_, SHUT_WR);
      }
    }
  }

  int client_;
  int server_;
  std::vector<fuzz_input::Chunk> fromClient_;
  std::vector<fuzz_input::Chunk> fromServer_;
  bool tooManyFds_ = false;
  std::thread thread_;
};

// Runs `calls` on a proxy of the fuzz service reached through a relay, and writes what each side
// sent as seeds.
void streamSeed(const std::string& name, const ndk::SpAIBinder& root,
                const std::function<void(const std::shared_ptr<IAiService>&)>& calls) {
  // The relay sits between the pairs: the client uses clientPair[0], the relay clientPair[1] and
  // serverPair[0], the serving session serverPair[1]. The relay closes its own two, and the outer
  // two are handed to the session functions and not closed here.
  int clientPair[2];
  int serverPair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientPair) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serverPair) != 0) {
    fail("socketpair failed");
  }
  if (binder_host::serveSocket(serverPair[1], root.get()) != STATUS_OK) fail("cannot serve");
  Relay relay(clientPair[1], serverPair[0]);
  {
    // The binder and the proxy live in this inner scope because the client session ends once they
    // are gone. Were they still held at relay.join(), the relay would never see the end of the
    // stream.
    ndk::SpAIBinder remote(binder_host::connectSocket(clientPair[0]));
    if (remote.get() == nullptr) fail("cannot connect");
    std::shared_ptr<IAiService> service = IAiService::fromBinder(remote);
    if (service == nullptr) fail("the relayed root is not the service");
    calls(service);
  }
  // The client session ends once it holds nothing of the peer's; the relay then passes the end
  // on to the serving side.
  relay.join();
  if (relay.tooManyFds()) fail("%s: a read carried more than 3 descriptors", name.c_str());
  // The client's bytes are input for the serving session and for the frame reader alike, so they
  // go to both targets. The server's bytes become a frame seed alone.
  const std::vector<uint8_t> client = fuzz_input::encodeChunks(relay.fromClient());
  writeSeed("session_fuzzer", "real-" + name, client);
  writeSeed("frame_fuzzer", "real-" + name + "-client", client);
  writeSeed("frame_fuzzer", "real-" + name + "-server",
            fuzz_input::encodeChunks(relay.fromServer()));
}

void makeStreamSeeds() {
  ABinderProcess_startThreadPool();
  auto service = ndk::SharedRefBase::make<fuzz_service::FuzzService>();
  ndk::SpAIBinder root = service->asBinder();
  using Service = std::shared_ptr<IAiService>;
  streamSeed("version-and-hash", root, [](const Service& s) {
    int32_t version = 0;
    std::string hash;
    (void)s->getInterfaceVersion(&version);
    (void)s->getInterfaceHash(&hash);
  });
  streamSeed("allocate-and-release", root, [](const Service& s) {
    AiAllocateInfo info;
    info.value1 = 2;
    info.value2 = 64;
    AiBuffer buffer;
    int32_t result = 0;
    (void)s->allocateBuffer(0, info, &buffer);
    (void)s->releaseBuffer(0, buffer, &result);
  });
  // Here the calls are really answered, so the handle filled in by create goes into the later
  // calls.
  streamSeed("create-load-run", root, [](const Service& s) {
    AiContext context;
    context.list1 = {"npu"};
    int64_t handle = 0;
    int32_t result = 0;
    (void)s->create(5, context, &handle);
    AiModel model;
    model.config.text = "fp16";
    model.buffer = bufferWith(1);
    (void)s->loadModel(handle, model, &result);
    std::vector<AiTensorInfo> infos;
    (void)s->getInputTensorsInfo(handle, &infos);
    std::vector<AiTensor> inputs;
    inputs.push_back(tensorWith(1));
    std::vector<AiTensor> outputs;
    outputs.push_back(tensorWith(1));
    (void)s->run(handle, inputs, outputs, &result);
    (void)s->unloadModel(handle, &result);
    (void)s->release(handle, &result);
  });
  // The listener belongs to the client, so registering it sends a client binder across the socket,
  // the opposite direction to the root.
  streamSeed("listener", root, [](const Service& s) {
    auto listener = ndk::SharedRefBase::make<fuzz_service::FuzzListener>();
    (void)s->registerListener(1, listener);
    (void)s->unregisterListener(1);
    std::string version;
    (void)s->getVersion(&version);
  });
  streamSeed("dump", root, [](const Service& s) {
    const int fd = fuzz_support::makeMemfd();
    const char* args[] = {"--all"};
    (void)AIBinder_dump(s->asBinder().get(), fd, args, 1);
    (void)AIBinder_ping(s->asBinder().get());
    close(fd);
  });
}

// --- The golden corpus ---------------------------------------------------------------------------

uint8_t dispatcherFlags(const golden::Case& c) {
  // Any other header value leaves 0, which selects the right interface header. The one-way bit
  // lies outside kHeaderMask, so both fit in one byte: "other" and one-way give 14 + 16 = 30.
  uint8_t flags = 0;
  if (c.header == "none") flags = fuzz_tables::kHeaderNone;
  if (c.header == "other") flags = fuzz_tables::kHeaderOther;
  if (c.header == "null") flags = fuzz_tables::kHeaderNull;
  if (c.oneway) flags |= fuzz_tables::kFlagOneway;
  return flags;
}

// Converts the first chunk alone; at(0) throws if the case has none.
ParcelInput parcelInputOf(const golden::Case& c) {
  ParcelInput input;
  for (const golden::Item& item : c.chunks.at(0).items) {
    if (item.kind == golden::Item::Kind::kBytes) {
      // Each bytes item is cut into words separately, and a remainder of fewer than 4 bytes is
      // left out: an item of 6 bytes gives one word.
      for (size_t i = 0; i + 4 <= item.bytes.size(); i += 4) {
        int32_t word;
        std::memcpy(&word, item.bytes.data() + i, sizeof(word));
        input.words.push_back(word);
      }
      continue;
    }
    fuzz_input::Placement placement;
    // Counts the words before the object, as in inputOf, so that buildParcel can put it back at
    // the same place.
    placement.wordIndex = static_cast<uint16_t>(input.words.size());
    switch (item.kind) {
      case golden::Item::Kind::kFd:
        placement.choice = ObjectChoice::kFd;
        break;
      case golden::Item::Kind::kNullFd:
        placement.choice = ObjectChoice::kNullFd;
        break;
      case golden::Item::Kind::kNullBinder:
        placement.choice = ObjectChoice::kNullBinder;
        break;
      default:
        placement.choice = item.binder == "listener"  ? ObjectChoice::kBinderA
                           : item.binder == "service" ? ObjectChoice::kBinderC
                                                      : ObjectChoice::kBinderB;
        break;
    }
    input.objects.push_back(placement);
  }
  if (input.objects.size() > fuzz_input::kMaxPlacedObjects) fail("too many objects");
  return input;
}

void makeGoldenSeeds(const std::string& directory) {
  const std::vector<std::string> files = golden::listFiles(directory);
  if (files.empty()) fail("no golden files in %s", directory.c_str());
  for (const std::string& file : files) {
    golden::Case c;
    std::string error;
    if (!golden::load(directory + "/" + file, &c, &error)) {
      fail("%s: %s", file.c_str(), error.c_str());
    }
    // The listed names must end in ".golden", since that many characters are cut off unchecked.
    // Slashes become dashes to keep all seeds of a target in one directory: "a/b.golden" gives
    // "golden-a-b".
    std::string name = "golden-" + file.substr(0, file.size() - std::strlen(".golden"));
    std::replace(name.begin(), name.end(), '/', '-');
    // These cases are raw streams, not single parcels, so they keep their chunks and descriptor
    // counts and need no selector.
    if (c.layer == "frame" || c.layer == "session") {
      std::vector<fuzz_input::Chunk> chunks;
      for (const golden::Chunk& chunk : c.chunks) {
        fuzz_input::Chunk out;
        out.fdCount = static_cast<uint8_t>(chunk.fds);
        out.bytes = golden::chunkBytes(chunk);
        chunks.push_back(out);
      }
      const std::vector<uint8_t> bytes = fuzz_input::encodeChunks(chunks);
      writeSeed("frame_fuzzer", name, bytes);
      writeSeed("session_fuzzer", name, bytes);
      continue;
    }
    ParcelInput input = parcelInputOf(c);
    std::string target;
    // Stays negative if a table lookup finds nothing, which the check below turns into a failure;
    // a cast to uint8_t would otherwise make it 255 and select an unrelated entry.
    int selector = -1;
    if (c.layer == "service-reply" || c.layer == "listener-reply") {
      target = "proxy_fuzzer";
      selector = proxyIndex(c.layer == "listener-reply", c.code);
    } else if (c.layer == "record") {
      target = "records_fuzzer";
      selector = fuzz_tables::recordIndex(c.record);
    } else if (c.layer == "service") {
      target = "service_dispatcher_fuzzer";
      selector = fuzz_tables::indexOf(fuzz_tables::kServiceCodes, c.code);
      input.flags = dispatcherFlags(c);
    } else {
      // Takes every layer not named above. Flags are set for the two dispatcher targets alone, so
      // record and reply seeds keep 0.
      target = "listener_dispatcher_fuzzer";
      selector = fuzz_tables::indexOf(fuzz_tables::kListenerCodes, c.code);
      input.flags = dispatcherFlags(c);
    }
    if (selector < 0) fail("%s: its target has no selector for it", file.c_str());
    input.selector = static_cast<uint8_t>(selector);
    writeSeed(target, name, fuzz_input::encodeParcelInput(input));
  }
}

}  // namespace

// Streams of peers that keep to the frame format but never read what they are sent: pipelined
// pings, and pings that each carry binders of the peer (whose releases the serving side owes).
void makeFloodSeeds() {
  // Builds one frame by hand: 16 header words, then 8 bytes of data and a 16-byte object entry for
  // each binder. That is 64 bytes without binders and 64 + 256 + 512 = 832 with 32.
  auto ping = [](uint64_t callId, uint32_t binders) {
    std::vector<uint8_t> bytes;
    auto word = [&](uint32_t value) {
      // Least significant byte first whatever the host, so 0x31464842 is written as 42 48 46 31.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    word(0x31464842);  // the frame magic
    word(1);           // a transaction
    // The size of the data part, two words per binder, followed by the number of object entries.
    // Both must agree with what the loops below append.
    word(binders * 8);
    word(binders);
    word(0);
    word(0x5f504e47);  // ping
    word(0);
    word(0);
    word(1);  // the root
    word(0);
    word(static_cast<uint32_t>(callId));
    word(0);
    word(1);  // the sending thread
    word(0);
    word(0);
    word(0);
    for (uint32_t i = 0; i < binders; ++i) {
      word(binder_host::internal::kTagBinder);
      word(0);
    }
    for (uint32_t i = 0; i < binders; ++i) {
      // The offset of the binder's slot in the data: entry 3 points at byte 24. The ids start at
      // 2, so 32 binders use 2 to 33, the same ones in every frame.
      word(i * 8);
      word(1);  // an object of the sender
      word(2 + i);
      word(0);
    }
    return bytes;
  };
  for (const auto& [name, binders] :
       {std::pair<const char*, uint32_t>{"hostile-pipelined-pings", 0},
        std::pair<const char*, uint32_t>{"hostile-pings-carrying-binders", 32}}) {
    // All 32 frames go into a single chunk without descriptors, so the requests are queued
    // together before any answer is read: 2048 bytes for the plain pings, 26624 for those with
    // binders.
    std::vector<fuzz_input::Chunk> chunks(1);
    for (uint64_t call = 1; call <= 32; ++call) {
      const std::vector<uint8_t> frame = ping(call, binders);
      chunks[0].bytes.insert(chunks[0].bytes.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> seed = fuzz_input::encodeChunks(chunks);
    writeSeed("session_fuzzer", name, seed);
    writeSeed("frame_fuzzer", name, seed);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR [GOLDEN_DIR]\n", argv[0]);
    return 2;
  }
  gOutDir = argv[1];
  makeRecordSeeds();
  makeServiceSeeds();
  makeListenerSeeds();
  makeStreamSeeds();
  makeFloodSeeds();
  // Without a second argument the directory fixed at build time is used. A directory without
  // golden files ends the run with a failure.
  makeGoldenSeeds(argc == 3 ? argv[2] : BINDER_HOST_TEST_DATA_DIR);
  for (const auto& [target, count] : gCounts)
    std::printf("%-28s %d seeds\n", target.c_str(), count);
  return 0;
}
