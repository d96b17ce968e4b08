// conformance_faulty_service: the reference service behind a dispatcher of this file's own, with
// one deliberate fault, so that the conformance kit's tests can show that the right check reports
// it. Never use it otherwise.
//
//   conformance_faulty_service --fault FAULT [--instance NAME]
//
// Faults:
//   none                 no fault: the dispatcher as the interface fixes it
//   leak-fd              keeps a duplicate of every descriptor that loadModel and run requests
//                        carry
//   allocate-keeps-dup   allocateBuffer keeps a duplicate of the buffer's descriptor beside the
//                        service's own, which releaseBuffer never closes
//   wrong-hash           answers the hash query with another interface's hash
//   crash-on-truncated   aborts when a request ends before its arguments do
//   keep-dead-listener   keeps listeners itself and never notices their client die
//   wrong-null-status    refuses a null record marker with STATUS_BAD_VALUE instead of
//                        STATUS_UNEXPECTED_NULL
//   accept-malformed     answers a request it cannot read (truncated, a bad marker or count)
//                        with an ok status header instead of refusing it
//   keep-removed-listener
//                        holds the listener that unregisterListener removed (answering ok) until
//                        the next unregisterListener: the service still holds it after the answer
//
// The dispatcher reads the arguments in the interface's order with the library's records, calls
// the ReferenceService, and writes the status header and, when ok, the result.
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "reference_service.h"

namespace {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;

std::string fault = "none";

std::mutex faultMutex;
std::vector<int> leaked;                                          // leak-fd, allocate-keeps-dup
std::map<int32_t, std::shared_ptr<ai::IAiServiceListener>> kept;  // keep-dead-listener
// keep-removed-listener: the listeners registered, and the one last removed.
std::map<int32_t, std::shared_ptr<ai::IAiServiceListener>> registered;
std::shared_ptr<ai::IAiServiceListener> removed;

struct Holder {
  std::shared_ptr<ai::IAiService> service;
};

void leakDescriptors(const ai::AiBuffer& buffer) {
  if (fault != "leak-fd") return;
  std::lock_guard<std::mutex> lock(faultMutex);
  for (const auto& fd : buffer.nativeHandle.fds) leaked.push_back(dup(fd.get()));
}

template <typename T>
binder_status_t readRecord(const AParcel* in, T* record) {
  int32_t marker = 0;
  binder_status_t status = AParcel_readInt32(in, &marker);
  if (status != STATUS_OK) return status;
  if (marker == 0) return STATUS_UNEXPECTED_NULL;
  return record->readFromParcel(in);
}

binder_status_t readTensors(const AParcel* in, std::vector<ai::AiTensor>* tensors) {
  return AParcel_readParcelableArray(in, tensors,
                                     ndk::AParcel_stdVectorExternalAllocator<ai::AiTensor>,
                                     ndk::AParcel_readStdVectorParcelableElement<ai::AiTensor>);
}

binder_status_t writeInfos(AParcel* out, const std::vector<ai::AiTensorInfo>& infos) {
  return AParcel_writeParcelableArray(
      out, &infos, static_cast<int32_t>(infos.size()),
      ndk::AParcel_writeStdVectorParcelableElement<ai::AiTensorInfo>);
}

binder_status_t writeString(AParcel* out, const std::string& text) {
  return AParcel_writeString(out, text.c_str(), static_cast<int32_t>(text.size()));
}

binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
  auto* holder = static_cast<Holder*>(AIBinder_getUserData(binder));
  ai::IAiService& service = *holder->service;
  int32_t clientId = 0, number = 0;
  int64_t handle = 0;
  binder_status_t read = STATUS_OK;
  ndk::ScopedAStatus status;
  // What to write after an ok status header.
  std::function<binder_status_t()> result = [] { return STATUS_OK; };
  ai::AiBuffer buffer;
  std::vector<ai::AiTensorInfo> infos;
  std::string text;
  auto readInt64 = [&] { return AParcel_readInt64(in, &handle); };
  auto writeNumber = [&] { return AParcel_writeInt32(out, number); };
  switch (code) {
    case 1: {
      ai::AiAllocateInfo info;
      read = AParcel_readInt32(in, &clientId);
      if (read == STATUS_OK) read = readRecord(in, &info);
      if (read == STATUS_OK) status = service.allocateBuffer(clientId, info, &buffer);
      if (read == STATUS_OK && status.isOk() && fault == "allocate-keeps-dup") {
        std::lock_guard<std::mutex> lock(faultMutex);
        for (const auto& fd : buffer.nativeHandle.fds) leaked.push_back(dup(fd.get()));
      }
      result = [&] {
        binder_status_t s = AParcel_writeInt32(out, 1);
        return s != STATUS_OK ? s : buffer.writeToParcel(out);
      };
      break;
    }
    case 2: {
      ai::AiContext context;
      read = AParcel_readInt32(in, &clientId);
      if (read == STATUS_OK) read = readRecord(in, &context);
      if (read == STATUS_OK) status = service.create(clientId, context, &handle);
      result = [&] { return AParcel_writeInt64(out, handle); };
      break;
    }
    case 3:
    case 4:
      read = readInt64();
      if (read == STATUS_OK) {
        status = code == 3 ? service.getInputTensorsInfo(handle, &infos)
                           : service.getOutputTensorsInfo(handle, &infos);
      }
      result = [&] { return writeInfos(out, infos); };
      break;
    case 5:
      status = service.getVersion(&text);
      result = [&] { return writeString(out, text); };
      break;
    case 6: {
      ai::AiModel model;
      read = readInt64();
      if (read == STATUS_OK) read = readRecord(in, &model);
      if (read == STATUS_OK) {
        leakDescriptors(model.buffer);
        status = service.loadModel(handle, model, &number);
      }
      result = writeNumber;
      break;
    }
    case 7: {
      std::shared_ptr<ai::IAiServiceListener> listener;
      read = AParcel_readInt32(in, &clientId);
      if (read == STATUS_OK) read = ai::IAiServiceListener::readFromParcel(in, &listener);
      if (read == STATUS_OK && fault == "keep-dead-listener") {
        if (listener == nullptr) {
          status = ndk::ScopedAStatus::fromServiceSpecificError(9);
        } else {
          std::lock_guard<std::mutex> lock(faultMutex);
          kept[clientId] = listener;
        }
      } else if (read == STATUS_OK) {
        status = service.registerListener(clientId, listener);
        if (fault == "keep-removed-listener" && status.isOk()) {
          std::lock_guard<std::mutex> lock(faultMutex);
          registered[clientId] = listener;
        }
      }
      break;
    }
    case 8:
    case 11:
      read = readInt64();
      if (read == STATUS_OK) {
        status =
            code == 8 ? service.release(handle, &number) : service.unloadModel(handle, &number);
      }
      result = writeNumber;
      break;
    case 9:
      read = AParcel_readInt32(in, &clientId);
      if (read == STATUS_OK) read = readRecord(in, &buffer);
      if (read == STATUS_OK) status = service.releaseBuffer(clientId, buffer, &number);
      result = writeNumber;
      break;
    case 10: {
      std::vector<ai::AiTensor> inputs, outputs;
      read = readInt64();
      if (read == STATUS_OK) read = readTensors(in, &inputs);
      if (read == STATUS_OK) read = readTensors(in, &outputs);
      if (read == STATUS_OK) {
        for (const ai::AiTensor& tensor : inputs) leakDescriptors(tensor.buffer);
        for (const ai::AiTensor& tensor : outputs) leakDescriptors(tensor.buffer);
        status = service.run(handle, inputs, outputs, &number);
      }
      result = writeNumber;
      break;
    }
    case 12:
      read = AParcel_readInt32(in, &clientId);
      if (read == STATUS_OK && fault == "keep-dead-listener") {
        std::lock_guard<std::mutex> lock(faultMutex);
        if (kept.erase(clientId) == 0) status = ndk::ScopedAStatus::fromServiceSpecificError(12);
      } else if (read == STATUS_OK) {
        status = service.unregisterListener(clientId);
        if (fault == "keep-removed-listener") {
          std::lock_guard<std::mutex> lock(faultMutex);
          removed = status.isOk() ? registered[clientId] : nullptr;
          registered.erase(clientId);
        }
      }
      break;
    case 16777215:
      number = 1;
      result = writeNumber;
      break;
    case 16777214:
      text =
          fault == "wrong-hash" ? "0123456789abcdef0123456789abcdef01234567" : ai::IAiService::hash;
      result = [&] { return writeString(out, text); };
      break;
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
  if (read != STATUS_OK) {
    // The fault: this dispatcher takes a short request for a crash.
    if (fault == "crash-on-truncated" && read == STATUS_NOT_ENOUGH_DATA) abort();
    if (fault == "wrong-null-status" && read == STATUS_UNEXPECTED_NULL) return STATUS_BAD_VALUE;
    if (fault == "accept-malformed") {
      return AParcel_writeStatusHeader(out, ndk::ScopedAStatus::ok().get());
    }
    return read;
  }
  ndk::ScopedAStatus header =
      status.get() != nullptr ? std::move(status) : ndk::ScopedAStatus::ok();
  const bool ok = header.isOk();
  binder_status_t written = AParcel_writeStatusHeader(out, header.get());
  if (written != STATUS_OK || !ok) return written;
  return result();
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance = "default";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--fault") == 0) fault = argv[i + 1];
    if (std::strcmp(argv[i], "--instance") == 0) instance = argv[i + 1];
  }
  if (fault != "none" && fault != "leak-fd" && fault != "allocate-keeps-dup" &&
      fault != "wrong-hash" && fault != "crash-on-truncated" && fault != "keep-dead-listener" &&
      fault != "wrong-null-status" && fault != "accept-malformed" &&
      fault != "keep-removed-listener") {
    std::fprintf(stderr, "conformance_faulty_service: unknown fault %s\n", fault.c_str());
    return 2;
  }
  // The crash is the fault under test; it needs no core file.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  signal(SIGPIPE, SIG_IGN);
  static AIBinder_Class* clazz = AIBinder_Class_define(
      ai::IAiService::descriptor,
      [](void* args) -> void* {
        return new Holder{*static_cast<std::shared_ptr<ai::IAiService>*>(args)};
      },
      [](void* data) { delete static_cast<Holder*>(data); }, onTransact);
  std::shared_ptr<ai::IAiService> service =
      ndk::SharedRefBase::make<aiservice_example::ReferenceService>();
  ndk::SpAIBinder binder(AIBinder_new(clazz, &service));
  ABinderProcess_setThreadPoolMaxThreadCount(4);
  const std::string name = std::string(ai::IAiService::descriptor) + "/" + instance;
  if (AServiceManager_addService(binder.get(), name.c_str()) != EX_NONE) {
    std::fprintf(stderr, "conformance_faulty_service: cannot register %s\n", name.c_str());
    return 1;
  }
  std::printf("serving %s with fault %s, pid %d\n", name.c_str(), fault.c_str(),
              static_cast<int>(getpid()));
  std::fflush(stdout);
  ABinderProcess_joinThreadPool();
  return 0;
}
