#include "link.h"

#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <binder_host/status_text.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace aiservice_conformance::internal {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string statusName(binder_status_t status) {
  const char* name = binder_host::statusName(status);
  if (name == nullptr) return "status " + std::to_string(status);
  return std::string(name) + " (" + std::to_string(status) + ")";
}

std::string describe(const AStatus* status) {
  if (status == nullptr || AStatus_isOk(status)) return "ok";
  const binder_exception_t exception = AStatus_getExceptionCode(status);
  std::string text;
  if (exception == EX_SERVICE_SPECIFIC) {
    text = "service-specific error " + std::to_string(AStatus_getServiceSpecificError(status));
  } else if (exception == EX_TRANSACTION_FAILED) {
    text = "transaction failed with " + statusName(AStatus_getStatus(status));
  } else {
    text = "exception " + std::to_string(exception);
  }
  const char* message = AStatus_getMessage(status);
  if (message != nullptr && message[0] != '\0') text += " (\"" + std::string(message) + "\")";
  return text;
}

std::string methodName(uint32_t code) {
  static const char* const kNames[] = {
      "allocateBuffer", "create",    "getInputTensorsInfo", "getOutputTensorsInfo",
      "getVersion",     "loadModel", "registerListener",    "release",
      "releaseBuffer",  "run",       "unloadModel",         "unregisterListener"};
  if (code >= 1 && code <= 12) return kNames[code - 1];
  if (code == kVersionCode) return "getInterfaceVersion";
  if (code == kHashCode) return "getInterfaceHash";
  return "code " + std::to_string(code);
}

// ---------------------------------------------------------------------------------------------
// Images

Image Image::prefix(size_t count) const {
  Image cut;
  cut.code = code;
  cut.what = what;
  cut.words.assign(words.begin(), words.begin() + static_cast<long>(std::min(count, words.size())));
  for (const Object& object : objects) {
    if (object.beforeWord < count) cut.objects.push_back(object);
  }
  return cut;
}

void Builder::i32(int32_t value, const std::string& label) {
  if (!label.empty()) slot(Slot::Kind::kValue, label);
  image_.words.push_back(static_cast<uint32_t>(value));
}

void Builder::i64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  image_.words.push_back(static_cast<uint32_t>(bits));
  image_.words.push_back(static_cast<uint32_t>(bits >> 32));
}

void Builder::str(const std::string& text) {
  // The host string layout: int32 byte length, the bytes, a zero byte, zero padding to 4.
  image_.words.push_back(static_cast<uint32_t>(text.size()));
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    image_.words.push_back(word);
  }
}

void addAllocateInfo(Builder* b, int32_t value1, int32_t value2) {
  b->marker("AiAllocateInfo marker");
  b->record("AiAllocateInfo", [&] {
    b->i32(value1);
    b->i32(value2);
  });
}

void addNativeHandle(Builder* b, const std::string& owner, bool full) {
  b->marker(owner + ".nativeHandle marker");
  b->record(owner + ".nativeHandle", [&] {
    b->count(0, owner + ".nativeHandle.fds count");
    b->count(full ? 1 : 0, owner + ".nativeHandle.ints count");
    if (full) b->i32(4096);
  });
}

void addBuffer(Builder* b, const std::string& owner, bool full) {
  b->marker(owner + " marker");
  b->record(owner, [&] {
    addNativeHandle(b, owner, full);
    b->i32(full ? 1 : 0);
    b->i32(0);
  });
}

void addContext(Builder* b, bool full) {
  b->marker("AiContext marker");
  b->record("AiContext", [&] {
    b->count(full ? 1 : 0, "AiContext.list1 count");
    if (full) b->str("name");
    b->count(full ? 1 : 0, "AiContext.list2 count");
    if (full) b->str("conformance");
  });
}

void addModel(Builder* b, bool full) {
  b->marker("AiModel marker");
  b->record("AiModel", [&] {
    b->i32(full ? 2 : 0);
    b->i32(full ? 1 : 0);
    b->i32(full ? 1 : 0);
    b->marker("AiModel.config marker");
    b->record("AiModel.config", [&] { b->str(full ? "activation=none" : ""); });
    addBuffer(b, "AiModel.buffer", full);
  });
}

void addTensorInfo(Builder* b, const std::string& owner, bool full) {
  b->marker(owner + " marker");
  b->record(owner, [&] {
    b->i32(full ? 1 : 0);
    b->i32(full ? 8 : 0);
    b->count(full ? 1 : 0, owner + ".values count");
    if (full) b->i32(2);
  });
}

void addTensor(Builder* b, const std::string& owner, bool full) {
  b->marker(owner + " marker");
  b->record(owner, [&] {
    b->i32(0);
    addTensorInfo(b, owner + ".tensorInfo", full);
    addBuffer(b, owner + ".buffer", full);
  });
}

std::vector<uint32_t> interfaceCodes() {
  std::vector<uint32_t> codes;
  for (uint32_t code = 1; code <= 12; ++code) codes.push_back(code);
  codes.push_back(kVersionCode);
  codes.push_back(kHashCode);
  return codes;
}

// The client id and handle that the kit's well-formed requests carry: values that services do
// not hand out in practice, so that the requests touch no other client's state.
constexpr int32_t kClientId = 770017;
constexpr int64_t kHandle = -1;

Image wellFormedRequest(uint32_t code, bool full) {
  Builder b(code, methodName(code) + (full ? ", one element in every list" : ", defaults"));
  switch (code) {
    case 1:
      b.i32(kClientId, "clientId");
      addAllocateInfo(&b, full ? 4096 : 0, 0);
      break;
    case 2:
      b.i32(kClientId, "clientId");
      addContext(&b, full);
      break;
    case 3:
    case 4:
    case 8:
    case 11:
      b.i64(kHandle);
      break;
    case 6:
      b.i64(kHandle);
      addModel(&b, full);
      break;
    case 7:
      b.i32(kClientId, "clientId");
      b.nullBinder();
      break;
    case 9:
      b.i32(kClientId, "clientId");
      addBuffer(&b, "AiBuffer", full);
      break;
    case 10:
      b.i64(kHandle);
      b.count(full ? 1 : 0, "inputs count");
      if (full) addTensor(&b, "inputs[0]", true);
      b.count(full ? 1 : 0, "outputs count");
      if (full) addTensor(&b, "outputs[0]", true);
      break;
    case 12:
      b.i32(kClientId, "clientId");
      break;
    default:
      break;
  }
  return b.take();
}

binder_status_t writeImage(AParcel* parcel, const Image& image, int fd,
                           std::vector<int32_t>* wordStarts) {
  if (wordStarts != nullptr) wordStarts->clear();
  size_t nextObject = 0;
  auto writeObjects = [&](size_t before) -> binder_status_t {
    while (nextObject < image.objects.size() && image.objects[nextObject].beforeWord == before) {
      const Object& object = image.objects[nextObject++];
      binder_status_t status = STATUS_OK;
      switch (object.kind) {
        case Object::Kind::kFd:
          status = AParcel_writeParcelFileDescriptor(parcel, fd);
          break;
        case Object::Kind::kNullFd:
          status = AParcel_writeParcelFileDescriptor(parcel, -1);
          break;
        case Object::Kind::kNullBinder:
          status = AParcel_writeStrongBinder(parcel, nullptr);
          break;
        case Object::Kind::kBinder:
          status = AParcel_writeStrongBinder(parcel, object.binder);
          break;
      }
      if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
  };
  for (size_t i = 0; i < image.words.size(); ++i) {
    if (wordStarts != nullptr) wordStarts->push_back(AParcel_getDataPosition(parcel));
    if (binder_status_t status = writeObjects(i); status != STATUS_OK) return status;
    if (binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(image.words[i]));
        status != STATUS_OK) {
      return status;
    }
  }
  if (wordStarts != nullptr) wordStarts->push_back(AParcel_getDataPosition(parcel));
  return writeObjects(image.words.size());
}

namespace {

template <typename T>
binder_status_t readRecord(const AParcel* parcel) {
  int32_t marker = 0;
  if (binder_status_t status = AParcel_readInt32(parcel, &marker); status != STATUS_OK) {
    return status;
  }
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  T record;
  return record.readFromParcel(parcel);
}

binder_status_t readTensors(const AParcel* parcel) {
  std::vector<aidl_ai::AiTensor> tensors;
  return AParcel_readParcelableArray(
      parcel, &tensors, ndk::AParcel_stdVectorExternalAllocator<aidl_ai::AiTensor>,
      ndk::AParcel_readStdVectorParcelableElement<aidl_ai::AiTensor>);
}

// The argument reads of each code, in the dispatcher's order.
binder_status_t readRequest(uint32_t code, const AParcel* parcel) {
  int32_t i32 = 0;
  int64_t i64 = 0;
  binder_status_t status = STATUS_OK;
  switch (code) {
    case 1:
      status = AParcel_readInt32(parcel, &i32);
      return status != STATUS_OK ? status : readRecord<aidl_ai::AiAllocateInfo>(parcel);
    case 2:
      status = AParcel_readInt32(parcel, &i32);
      return status != STATUS_OK ? status : readRecord<aidl_ai::AiContext>(parcel);
    case 3:
    case 4:
    case 8:
    case 11:
      return AParcel_readInt64(parcel, &i64);
    case 5:
    case kVersionCode:
    case kHashCode:
      return STATUS_OK;
    case 6:
      status = AParcel_readInt64(parcel, &i64);
      return status != STATUS_OK ? status : readRecord<aidl_ai::AiModel>(parcel);
    case 7: {
      status = AParcel_readInt32(parcel, &i32);
      if (status != STATUS_OK) return status;
      std::shared_ptr<aidl_ai::IAiServiceListener> listener;
      return aidl_ai::IAiServiceListener::readFromParcel(parcel, &listener);
    }
    case 9:
      status = AParcel_readInt32(parcel, &i32);
      return status != STATUS_OK ? status : readRecord<aidl_ai::AiBuffer>(parcel);
    case 10:
      status = AParcel_readInt64(parcel, &i64);
      if (status == STATUS_OK) status = readTensors(parcel);
      if (status == STATUS_OK) status = readTensors(parcel);
      return status;
    case 12:
      return AParcel_readInt32(parcel, &i32);
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

}  // namespace

binder_status_t expectedStatus(AIBinder* associated, const Image& image, int fd) {
  AParcel* raw = nullptr;
  if (binder_status_t status = AIBinder_prepareTransaction(associated, &raw); status != STATUS_OK) {
    return status;
  }
  ndk::ScopedAParcel parcel(raw);
  const int32_t start = AParcel_getDataPosition(raw);
  if (binder_status_t status = writeImage(raw, image, fd); status != STATUS_OK) return status;
  if (binder_status_t status = AParcel_setDataPosition(raw, start); status != STATUS_OK) {
    return status;
  }
  return readRequest(image.code, raw);
}

namespace {

// One argument of a request as the dispatcher reads it: its name and a reader that gives its
// value as text, or the status of the read that fails.
struct Argument {
  const char* name;
  binder_status_t (*read)(const AParcel* parcel, std::string* text);
};

binder_status_t readInt32Text(const AParcel* parcel, std::string* text) {
  int32_t value = 0;
  const binder_status_t status = AParcel_readInt32(parcel, &value);
  *text = std::to_string(value);
  return status;
}

binder_status_t readInt64Text(const AParcel* parcel, std::string* text) {
  int64_t value = 0;
  const binder_status_t status = AParcel_readInt64(parcel, &value);
  *text = std::to_string(value);
  return status;
}

template <typename T>
binder_status_t readRecordText(const AParcel* parcel, std::string* text) {
  int32_t marker = 0;
  if (binder_status_t status = AParcel_readInt32(parcel, &marker); status != STATUS_OK) {
    return status;
  }
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  T record;
  const binder_status_t status = record.readFromParcel(parcel);
  if (status == STATUS_OK) *text = record.toString();
  return status;
}

binder_status_t readTensorsText(const AParcel* parcel, std::string* text) {
  std::vector<aidl_ai::AiTensor> tensors;
  const binder_status_t status = AParcel_readParcelableArray(
      parcel, &tensors, ndk::AParcel_stdVectorExternalAllocator<aidl_ai::AiTensor>,
      ndk::AParcel_readStdVectorParcelableElement<aidl_ai::AiTensor>);
  if (status != STATUS_OK) return status;
  *text = std::to_string(tensors.size()) + " tensors";
  for (size_t i = 0; i < tensors.size(); ++i) {
    *text += "\n  [" + std::to_string(i) + "] " + tensors[i].toString();
  }
  return status;
}

binder_status_t readListenerText(const AParcel* parcel, std::string* text) {
  std::shared_ptr<aidl_ai::IAiServiceListener> listener;
  const binder_status_t status = aidl_ai::IAiServiceListener::readFromParcel(parcel, &listener);
  *text = listener == nullptr ? "null" : "a listener";
  return status;
}

// The arguments of each code, in the dispatcher's order (the same as readRequest's).
std::vector<Argument> argumentsOf(uint32_t code) {
  switch (code) {
    case 1:
      return {{"clientId", readInt32Text},
              {"allocateInfo", readRecordText<aidl_ai::AiAllocateInfo>}};
    case 2:
      return {{"clientId", readInt32Text}, {"context", readRecordText<aidl_ai::AiContext>}};
    case 3:
    case 4:
    case 8:
    case 11:
      return {{"handle", readInt64Text}};
    case 6:
      return {{"handle", readInt64Text}, {"model", readRecordText<aidl_ai::AiModel>}};
    case 7:
      return {{"clientId", readInt32Text}, {"listener", readListenerText}};
    case 9:
      return {{"clientId", readInt32Text}, {"buffer", readRecordText<aidl_ai::AiBuffer>}};
    case 10:
      return {{"handle", readInt64Text}, {"inputs", readTensorsText}, {"outputs", readTensorsText}};
    case 12:
      return {{"clientId", readInt32Text}};
    default:
      return {};
  }
}

}  // namespace

std::vector<Annotation> describeRequest(AIBinder* associated, const Image& image, int fd) {
  std::vector<Annotation> notes;
  const bool known = image.code == 5 || image.code == kVersionCode || image.code == kHashCode ||
                     !argumentsOf(image.code).empty();
  if (!known) {
    notes.push_back({0, "code " + std::to_string(image.code) +
                            " is not a method of the interface: refused unread "
                            "(STATUS_UNKNOWN_TRANSACTION)"});
    return notes;
  }
  AParcel* raw = nullptr;
  if (AIBinder_prepareTransaction(associated, &raw) != STATUS_OK) return notes;
  ndk::ScopedAParcel parcel(raw);
  const int32_t start = AParcel_getDataPosition(raw);
  std::vector<int32_t> wordStarts;
  if (writeImage(raw, image, fd, &wordStarts) != STATUS_OK ||
      AParcel_setDataPosition(raw, start) != STATUS_OK) {
    return notes;
  }
  // The word at (or after) a parcel position.
  auto wordAt = [&](int32_t position) {
    size_t word = 0;
    while (word + 1 < wordStarts.size() && wordStarts[word] < position) ++word;
    return word;
  };
  notes.push_back({0, methodName(image.code) + ", as the interface's dispatcher reads it:"});
  for (const Argument& argument : argumentsOf(image.code)) {
    const int32_t at = AParcel_getDataPosition(raw);
    std::string text;
    const binder_status_t status = argument.read(raw, &text);
    if (status != STATUS_OK) {
      notes.push_back({wordAt(at), std::string(argument.name) + ": cannot be read (" +
                                       statusName(status) +
                                       "): the request is refused with that status"});
      return notes;
    }
    notes.push_back({wordAt(at), std::string(argument.name) + " = " + text});
  }
  const int32_t end = AParcel_getDataPosition(raw);
  const int32_t left = AParcel_getDataSize(raw) - end;
  if (left > 0) {
    notes.push_back({wordAt(end), std::to_string(left) +
                                      " more bytes after the last argument, which the method "
                                      "does not read"});
  }
  return notes;
}

std::string checkReply(uint32_t code, const AParcel* reply, ReplyValues* values) {
  AStatus* status = nullptr;
  if (binder_status_t read = AParcel_readStatusHeader(reply, &status); read != STATUS_OK) {
    AStatus_delete(status);
    return "the reply's status header cannot be read (" + statusName(read) + ")";
  }
  values->status = ndk::ScopedAStatus(status);
  binder_status_t read = STATUS_OK;
  if (values->status.isOk()) {
    switch (code) {
      case 1: {
        int32_t marker = 0;
        read = AParcel_readInt32(reply, &marker);
        if (read == STATUS_OK && marker == 0) read = STATUS_UNEXPECTED_NULL;
        if (read == STATUS_OK) read = values->buffer.readFromParcel(reply);
        break;
      }
      case 2:
        read = AParcel_readInt64(reply, &values->handle);
        break;
      case 3:
      case 4:
        read = AParcel_readParcelableArray(
            reply, &values->infos, ndk::AParcel_stdVectorExternalAllocator<aidl_ai::AiTensorInfo>,
            ndk::AParcel_readStdVectorParcelableElement<aidl_ai::AiTensorInfo>);
        break;
      case 5:
      case kHashCode:
        read = AParcel_readString(reply, &values->text, ndk::AParcel_stdStringAllocator);
        break;
      case 6:
      case 8:
      case 9:
      case 10:
      case 11:
      case kVersionCode:
        read = AParcel_readInt32(reply, &values->number);
        break;
      default:
        break;
    }
    if (read != STATUS_OK) {
      return "the reply has an ok status header but its " + methodName(code) +
             " result cannot be read (" + statusName(read) + ")";
    }
  }
  const int32_t left = AParcel_getDataSize(reply) - AParcel_getDataPosition(reply);
  if (left != 0) {
    return std::to_string(left) + " bytes follow the " +
           (values->status.isOk() ? std::string("result") : "failing status header") +
           " of the reply (" + describe(values->status.get()) + "); a reply is the status header" +
           (values->status.isOk() ? " and the result only" : " alone when the status is not ok");
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Watchdog and link

Watchdog::Watchdog() : thread_([this] { loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Watchdog::arm(AIBinder* binder, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = binder;
  fired_ = false;
  due_ = std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
  changed_.notify_all();
}

bool Watchdog::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = nullptr;
  return fired_;
}

void Watchdog::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (target_ == nullptr) {
      changed_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      changed_.wait_until(lock, due_);
      continue;
    }
    // Ending the session makes the waiting call return STATUS_DEAD_OBJECT.
    (void)binder_host::endSessionOf(target_);
    fired_ = true;
    target_ = nullptr;
  }
}

namespace {

// AServiceManager_checkService on a thread of its own, so that a service that accepts no
// connection cannot hang the kit. When the deadline passes first the thread is left to finish on
// its own (it releases what it finds) and `answered` is false.
AIBinder* lookUpWithDeadline(const std::string& name, bool ownConnection, double seconds,
                             bool* answered) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    AIBinder* binder = nullptr;
  };
  auto state = std::make_shared<Lookup>();
  std::thread([state, name, ownConnection] {
    std::string reason;
    AIBinder* binder = ownConnection
                           ? binder_host::connectToPath(
                                 binder_host::serviceSocketPath(name.c_str(), &reason).c_str())
                           : AServiceManager_checkService(name.c_str());
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->abandoned) {
      if (binder != nullptr) AIBinder_decStrong(binder);
    } else {
      state->binder = binder;
    }
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return state->finished; })) {
    state->abandoned = true;
    *answered = false;
    return nullptr;
  }
  *answered = true;
  return state->binder;
}

}  // namespace

Link::Link(const Options& options, bool ownConnection)
    : options_(options), ownConnection_(ownConnection) {
  memfd_ = memfd_create("aiservice-conformance", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd_ >= 0 && ftruncate(memfd_, 4096) == 0) {
    (void)fcntl(memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  }
}

Link::~Link() {
  proxy_.reset();
  binder_ = ndk::SpAIBinder();
  if (memfd_ >= 0) close(memfd_);
}

bool Link::connect(std::string* why) {
  proxy_.reset();
  binder_ = ndk::SpAIBinder();
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  if (binder_host::serviceSocketPath(options_.serviceName.c_str(), &reason).empty()) {
    *why = "the name " + options_.serviceName + " cannot be used: " + reason;
    return false;
  }
  for (;;) {
    bool answered = true;
    AIBinder* found =
        lookUpWithDeadline(options_.serviceName, ownConnection_, options_.answerSeconds, &answered);
    if (!answered) {
      *why = "looking up " + options_.serviceName + " did not return within " +
             std::to_string(static_cast<int>(options_.answerSeconds)) +
             " s (the service accepts no connection)";
      return false;
    }
    if (found != nullptr) {
      binder_ = ndk::SpAIBinder(found);
      break;
    }
    if (secondsSince(start) > options_.answerSeconds) {
      *why = "nothing serves " + options_.serviceName + " in the registry " +
             binder_host::registryDirectory() + " (waited " +
             std::to_string(static_cast<int>(options_.answerSeconds)) + " s)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // fromBinder asks the remote for its interface descriptor: a call like any other.
  watchdog_.arm(binder_.get(), options_.answerSeconds);
  proxy_ = aidl_ai::IAiService::fromBinder(binder_);
  if (watchdog_.disarm()) {
    *why = "the service did not answer the interface query within " +
           std::to_string(static_cast<int>(options_.answerSeconds)) + " s";
    proxy_.reset();
    binder_ = ndk::SpAIBinder();
    return false;
  }
  if (proxy_ == nullptr) {
    *why = "the binder registered as " + options_.serviceName + " is not an " +
           aidl_ai::IAiService::descriptor + " (its interface descriptor differs)";
    binder_ = ndk::SpAIBinder();
    return false;
  }
  pid_ = options_.servicePid != 0 ? options_.servicePid : servicePidByName(options_.serviceName);
  return true;
}

Answer Link::send(const Image& image, binder_flags_t flags) {
  Answer answer;
  if (binder_.get() == nullptr) {
    answer.transport = STATUS_DEAD_OBJECT;
    return answer;
  }
  AParcel* in = nullptr;
  answer.transport = AIBinder_prepareTransaction(binder_.get(), &in);
  if (answer.transport != STATUS_OK) return answer;
  answer.transport = writeImage(in, image, memfd_);
  if (answer.transport != STATUS_OK) {
    AParcel_delete(in);
    return answer;
  }
  AParcel* out = nullptr;
  watchdog_.arm(binder_.get(), options_.answerSeconds);
  answer.transport = AIBinder_transact(binder_.get(), image.code, &in, &out, flags);
  answer.timedOut = watchdog_.disarm();
  answer.reply = ndk::ScopedAParcel(out);
  return answer;
}

bool Link::answers(std::string* why) {
  Answer answer = send(wellFormedRequest(kVersionCode, false));
  if (answer.timedOut) {
    *why = "no answer to a version query within " +
           std::to_string(static_cast<int>(options_.answerSeconds)) + " s";
    return false;
  }
  if (answer.transport != STATUS_OK) {
    *why = "a version query failed with " + statusName(answer.transport) +
           (processAlive() ? "" : ": the service's process is gone");
    return false;
  }
  ReplyValues values;
  const std::string problem = checkReply(kVersionCode, answer.reply.get(), &values);
  if (!problem.empty()) {
    *why = "version query: " + problem;
    return false;
  }
  return true;
}

bool Link::processAlive() const {
  if (pid_ <= 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

int descriptorCount(pid_t pid) {
  if (pid <= 0) return -1;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // Our own descriptor for the directory shows only when the process is this one.
  return pid == getpid() ? count - 1 : count;
}

int settledDescriptorCount(pid_t pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  int last = descriptorCount(pid);
  int same = 0;
  while (last >= 0 && same < 3 && secondsSince(start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = descriptorCount(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

int waitForDescriptors(pid_t pid, int target, double seconds, double stillSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto changed = start;
  int now = descriptorCount(pid);
  while (now > target && secondsSince(start) < seconds &&
         (stillSeconds <= 0 || secondsSince(changed) < stillSeconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int next = descriptorCount(pid);
    if (next != now) changed = std::chrono::steady_clock::now();
    now = next;
  }
  return now;
}

int64_t residentKiB(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

pid_t servicePidByName(const std::string& name) {
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(name.c_str(), &reason);
  if (path.empty()) return 0;
  // Non-blocking: a full backlog fails at once instead of blocking.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      pid = credentials.pid;
    }
  }
  close(fd);
  return pid;
}

bool saveImage(const std::string& path, const Image& image, binder_status_t expect,
               const std::string& description, const std::vector<Annotation>& notes,
               std::string* why) {
  std::ofstream out(path);
  if (!out) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::istringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) out << "# " << line << "\n";
  out << "@target service " << image.code << "\n";
  out << "@expect " << static_cast<int32_t>(expect) << "\n";
  size_t nextObject = 0;
  size_t nextNote = 0;
  bool lineOpen = false;
  int wordsOnLine = 0;
  for (size_t i = 0; i <= image.words.size(); ++i) {
    // The decoded arguments, each as comment lines before its first word.
    for (; nextNote < notes.size() && notes[nextNote].beforeWord <= i; ++nextNote) {
      if (lineOpen) out << "\n";
      lineOpen = false;
      std::istringstream noteLines(notes[nextNote].text);
      while (std::getline(noteLines, line)) out << "# " << line << "\n";
    }
    while (nextObject < image.objects.size() && image.objects[nextObject].beforeWord == i) {
      if (lineOpen) out << "\n";
      lineOpen = false;
      switch (image.objects[nextObject++].kind) {
        case Object::Kind::kFd:
          out << "fd\n";
          break;
        case Object::Kind::kNullFd:
          out << "nullfd\n";
          break;
        case Object::Kind::kNullBinder:
        case Object::Kind::kBinder:
          out << "nullbinder\n";
          break;
      }
    }
    if (i == image.words.size()) break;
    char word[16];
    std::snprintf(word, sizeof(word), "0x%08x", image.words[i]);
    // At most 8 words a line.
    if (lineOpen && wordsOnLine == 8) {
      out << "\n";
      lineOpen = false;
    }
    wordsOnLine = lineOpen ? wordsOnLine + 1 : 1;
    out << (lineOpen ? " " : "") << word;
    lineOpen = true;
  }
  if (lineOpen) out << "\n";
  out.close();
  if (!out) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace aiservice_conformance::internal
