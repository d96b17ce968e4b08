/*
 * Supplies the parts of the interface tables that need no templates: the readers that turn parsed
 * JSON into strings, file descriptors and listeners, the listener that gathers messages, and the
 * two method lists. A reader returns an empty string on success or a message that starts with the
 * JSON path, and the record, array and call readers in the header stop at the first message that
 * is not empty. Reading a listener has a second effect: it is also recorded in CallInputs, so that
 * its messages can be awaited after the call. The method lists are built once, and the record list
 * is derived from them by following the argument and result types.
 */
#include "interface_table.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace aiservice_client {

using aidl_ai::IAiService;
using aidl_ai::IAiServiceListener;

// ---- CollectingListener -------------------------------------------------------------------------

ndk::ScopedAStatus CollectingListener::onMessage(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
  // this thread.
  changed_.notify_all();
  return ndk::ScopedAStatus::ok();
}

std::vector<std::string> CollectingListener::await(size_t count, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping and again at each wake-up, so a count of 0 returns at
  // once and a spurious wake-up does not end the wait. stopped_ is never cleared: after
  // stopWaiting(), later calls return at once too.
  const auto enough = [&] { return stopped_ || messages_.size() >= count; };
  // ListenerRequest starts with seconds at -1, which lands here. Passed to wait_for, a negative
  // time would expire immediately instead of meaning no limit.
  if (seconds < 0) {
    changed_.wait(lock, enough);
  } else {
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), enough);
  }
  // The copy is made with the mutex still held, because onMessage may be appending on a binder
  // thread. It can hold fewer messages than count after a timeout or a stop, or more if extra ones
  // arrived.
  return messages_;
}

void CollectingListener::stopWaiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the change cannot fall between a waiter's test of the condition
    // and its going to sleep, which would lose the wake-up.
    stopped_ = true;
  }
  changed_.notify_all();
}

namespace table {

std::string shortName(const char* descriptor) {
  const std::string full = descriptor;
  const size_t dot = full.rfind('.');
  return dot == std::string::npos ? full : full.substr(dot + 1);
}

bool addRecord(std::vector<RecordDescription>* records, RecordDescription record) {
  for (const RecordDescription& known : *records) {
    // The result steers Type<R>::collect: on false it does not descend into the fields again, so a
    // record reached by several methods is listed once and its members are not walked twice.
    if (known.name == record.name) return false;
  }
  records->push_back(std::move(record));
  return true;
}

std::string readInt(const JsonValue& json, const std::string& path, int64_t low, int64_t high,
                    int64_t* out) {
  // An empty problem means success and is passed on as it is; the path is put in front only of a
  // real message, since callers test for emptiness.
  std::string problem = wholeNumber(json, low, high, out);
  return problem.empty() ? problem : path + ": " + problem;
}

std::string Type<std::string>::read(const JsonValue& json, const std::string& path,
                                    std::string* out, CallInputs*) {
  if (json.kind != JsonValue::Kind::kString) {
    return path + ": expected a string, not " + json.kindName();
  }
  *out = json.text;
  return std::string();
}

namespace {

// The largest memfd that {"size": N} makes.
constexpr int64_t kMaxMemfdBytes = int64_t{1} << 30;

std::string descriptorForms() {
  return "{\"file\": PATH}, {\"file\": PATH, \"writable\": true} or {\"size\": BYTES}";
}

}  // namespace

std::string Type<ndk::ScopedFileDescriptor>::read(const JsonValue& json, const std::string& path,
                                                  ndk::ScopedFileDescriptor* out, CallInputs*) {
  if (json.kind != JsonValue::Kind::kObject) {
    return path + ": expected a descriptor, " + descriptorForms() + ", not " + json.kindName();
  }
  // Field names are checked before anything is opened or created, so a misspelt "writable" is
  // reported rather than silently giving a read-only file.
  for (const auto& member : json.members) {
    if (member.first != "file" && member.first != "writable" && member.first != "size") {
      return path + "." + member.first + ": unknown field (a descriptor is " + descriptorForms() +
             ")";
    }
  }
  const JsonValue* file = json.find("file");
  const JsonValue* writable = json.find("writable");
  const JsonValue* size = json.find("size");
  // True when both are absent or both are present: {} compares true with true, and an object with
  // both compares false with false. Past this point exactly one of the two pointers is set.
  if ((file == nullptr) == (size == nullptr)) {
    return path + ": give either \"file\" or \"size\" (a descriptor is " + descriptorForms() + ")";
  }
  if (size != nullptr) {
    if (writable != nullptr) return path + ".writable: only for a file (a memfd is writable)";
    int64_t bytes = 0;
    if (std::string problem = readInt(*size, path + ".size", 0, kMaxMemfdBytes, &bytes);
        !problem.empty()) {
      return problem;
    }
    // The local owner closes the memfd on each early return below. MFD_ALLOW_SEALING is needed for
    // the F_ADD_SEALS step, which would otherwise fail with EPERM.
    ndk::ScopedFileDescriptor memory(
        memfd_create("aiservice-client-call", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.get() < 0) return path + ": memfd_create: " + strerror(errno);
    // Sizing has to come before sealing, because F_SEAL_GROW would make this ftruncate fail for
    // any size above 0. The contents stay writable, as no write seal is added.
    if (ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) {
      return path + ": ftruncate to " + std::to_string(bytes) + " bytes: " + strerror(errno);
    }
    // A fixed size: a service may map it without fear that it shrinks under the mapping.
    if (fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      return path + ": sealing the memfd: " + strerror(errno);
    }
    *out = std::move(memory);
    return std::string();
  }
  if (file->kind != JsonValue::Kind::kString) {
    return path + ".file: expected a string (a path), not " + file->kindName();
  }
  bool write = false;
  if (writable != nullptr) {
    if (writable->kind != JsonValue::Kind::kBool) {
      return path + ".writable: expected true or false, not " + writable->kindName();
    }
    write = writable->boolean;
  }
  // There is no O_CREAT, so a path that does not exist is an error even with "writable". O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  const int fd = open(file->text.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return path + ".file: cannot open '" + file->text + "'" + (write ? " for writing" : "") + ": " +
           strerror(errno);
  }
  out->set(fd);
  return std::string();
}

Json Type<ndk::ScopedFileDescriptor>::write(const ndk::ScopedFileDescriptor& fd) {
  Json out = Json::object();
  struct stat info {};
  // A descriptor that is unset or cannot be examined is printed with a null size instead of
  // failing the whole output.
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    out["size"] = Json();
  } else {
    out["size"] = static_cast<int64_t>(info.st_size);
  }
  return out;
}

std::string Type<std::shared_ptr<IAiServiceListener>>::read(
    const JsonValue& json, const std::string& path, std::shared_ptr<IAiServiceListener>* out,
    CallInputs* inputs) {
  if (json.kind == JsonValue::Kind::kNull) {
    out->reset();
    return std::string();
  }
  if (json.kind != JsonValue::Kind::kObject) {
    return path + ": expected null or an object {\"messages\": N, \"seconds\": S}, not " +
           json.kindName();
  }
  ListenerRequest request;
  for (const auto& member : json.members) {
    if (member.first == "messages") {
      if (std::string problem =
              readInt(member.second, path + ".messages", 0, 1000000, &request.messages);
          !problem.empty()) {
        return problem;
      }
    } else if (member.first == "seconds") {
      const JsonValue& seconds = member.second;
      // Anything but a number becomes -1, so the range test below rejects wrong types and negative
      // values alike.
      const double value = seconds.kind == JsonValue::Kind::kNumber
                               ? std::strtod(seconds.text.c_str(), nullptr)
                               : -1;
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // as well. It also keeps the "no limit" value -1 out of reach of the input; leaving the
      // field out is the way to get it.
      if (!(value >= 0 && value <= 86400)) {
        return path + ".seconds: expected a number of seconds from 0 to 86400, not " +
               (seconds.kind == JsonValue::Kind::kNumber ? seconds.text
                                                         : std::string(seconds.kindName()));
      }
      request.seconds = value;
    } else {
      return path + "." + member.first +
             ": unknown field (a listener is null or {\"messages\": N, \"seconds\": S})";
    }
  }
  // Binder objects have to be created through SharedRefBase::make, which sets up their reference
  // counting.
  request.listener = ndk::SharedRefBase::make<CollectingListener>();
  *out = request.listener;
  // The call argument and this entry share one listener; the entry keeps the concrete type, which
  // has await() and stopWaiting(). The move comes after the assignment to *out because it empties
  // request.listener.
  inputs->listeners.push_back(std::move(request));
  return std::string();
}

}  // namespace table

// ---- The tables ---------------------------------------------------------------------------------

const std::vector<table::MethodDescription<IAiService>>& serviceMethods() {
  using table::method;
  // Built on the first call and never destroyed, so the returned reference stays valid during
  // process exit. The number of names is checked against the method pointer at compile time, but
  // their order is not.
  static const auto* const methods = new std::vector<table::MethodDescription<IAiService>>{
      method("allocateBuffer", IAiService::TRANSACTION_allocateBuffer, &IAiService::allocateBuffer,
             {"clientId", "allocateInfo"}),
      method("create", IAiService::TRANSACTION_create, &IAiService::create,
             {"clientId", "context"}),
      method("getInputTensorsInfo", IAiService::TRANSACTION_getInputTensorsInfo,
             &IAiService::getInputTensorsInfo, {"handle"}),
      method("getOutputTensorsInfo", IAiService::TRANSACTION_getOutputTensorsInfo,
             &IAiService::getOutputTensorsInfo, {"handle"}),
      method("getVersion", IAiService::TRANSACTION_getVersion, &IAiService::getVersion),
      method("loadModel", IAiService::TRANSACTION_loadModel, &IAiService::loadModel,
             {"handle", "model"}),
      method("registerListener", IAiService::TRANSACTION_registerListener,
             &IAiService::registerListener, {"clientId", "listener"}),
      method("release", IAiService::TRANSACTION_release, &IAiService::release, {"handle"}),
      method("releaseBuffer", IAiService::TRANSACTION_releaseBuffer, &IAiService::releaseBuffer,
             {"clientId", "buffer"}),
      method("run", IAiService::TRANSACTION_run, &IAiService::run, {"handle", "inputs", "outputs"}),
      method("unloadModel", IAiService::TRANSACTION_unloadModel, &IAiService::unloadModel,
             {"handle"}),
      method("unregisterListener", IAiService::TRANSACTION_unregisterListener,
             &IAiService::unregisterListener, {"clientId"}),
      method("getInterfaceVersion", IAiService::TRANSACTION_getInterfaceVersion,
             &IAiService::getInterfaceVersion),
      method("getInterfaceHash", IAiService::TRANSACTION_getInterfaceHash,
             &IAiService::getInterfaceHash),
  };
  return *methods;
}

const std::vector<table::MethodDescription<IAiServiceListener>>& listenerMethods() {
  using table::method;
  // The oneway flag is given by hand because a method pointer's type does not show it.
  static const auto* const methods = new std::vector<table::MethodDescription<IAiServiceListener>>{
      method("onMessage", IAiServiceListener::TRANSACTION_onMessage, &IAiServiceListener::onMessage,
             {"message"}, /*oneway=*/true),
      method("getInterfaceVersion", IAiServiceListener::TRANSACTION_getInterfaceVersion,
             &IAiServiceListener::getInterfaceVersion),
      method("getInterfaceHash", IAiServiceListener::TRANSACTION_getInterfaceHash,
             &IAiServiceListener::getInterfaceHash),
  };
  return *methods;
}

std::vector<table::RecordDescription> interfaceRecords() {
  std::vector<table::RecordDescription> records;
  for (const auto& method : serviceMethods()) method.collectRecords(&records);
  for (const auto& method : listenerMethods()) method.collectRecords(&records);
  // Collection yields a record before the records inside it, in the order the methods reach them,
  // hence the sort. Names are unique after addRecord, so the resulting order is fully determined.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return records;
}

}  // namespace aiservice_client
