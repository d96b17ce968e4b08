// ReferenceService, handles and models: create and release handles, load and unload their dense
// layer, describe its tensors, and run it on mapped buffers.
#include "reference_service.h"

#include <android/binder_ibinder.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reference_service_internal.h"

namespace aiservice_example {

using aidl_ai::AiContext;
using aidl_ai::AiModel;
using aidl_ai::AiTensor;
using aidl_ai::AiTensorInfo;
using reference_internal::format;
using reference_internal::handleLabel;
using reference_internal::isPrintable;
using reference_internal::quoted;
using reference_internal::reservedRefusal;
using reference_internal::unknownHandle;

// Builds the session from the context's option pairs without the lock, then admits and stores it
// in one critical section, so two concurrent calls cannot both take the last free place. An option
// error returns before the caller is looked up or any service state changes. `result` is written
// only on success.
ndk::ScopedAStatus ReferenceService::create(int32_t clientId, const AiContext& context,
                                            int64_t* result) {
  if (context.list1.size() != context.list2.size()) {
    return fail(kErrorBadArgument,
                format("create: the context has %zu option keys (list1) but %zu values (list2)",
                       context.list1.size(), context.list2.size()));
  }
  Session session;
  // The client id is simply the number passed in the call. Quotas do not rest on it: they count
  // sessions by `ownerId`, which is filled in under the lock further down.
  session.clientId = clientId;
  session.owner = AIBinder_getCallingPid();
  // `list1[i]` is the key for `list2[i]`, which is why unequal sizes were refused first. Two empty
  // lists are fine and leave the session's defaults. A key given twice is accepted and the later
  // value wins, unlike the config options in loadModel().
  for (size_t i = 0; i < context.list1.size(); ++i) {
    const std::string& key = context.list1[i];
    const std::string& value = context.list2[i];
    if (key == "name") {
      if (value.empty() || value.size() > static_cast<size_t>(kMaxNameBytes) ||
          !isPrintable(value)) {
        return fail(kErrorBadArgument,
                    format("create: option name must be 1..%d printable bytes", kMaxNameBytes));
      }
      session.name = value;
    } else if (key == "notify") {
      if (value == "all") {
        session.notifyRuns = true;
      } else if (value == "lifecycle") {
        session.notifyRuns = false;
      } else {
        return fail(kErrorBadArgument, "create: option notify must be \"all\" or \"lifecycle\"");
      }
    } else {
      return fail(kErrorBadArgument,
                  format("create: unknown option %s (known: name, notify)",
                         isPrintable(key) ? quoted(key).c_str() : "with control characters"));
    }
  }

  int64_t handle = 0;
  std::vector<Reclaimed> reclaimed;
  {
    // A `unique_lock` rather than a `lock_guard`, because the refusal path has to unlock early:
    // finishReclaim() is called without `mutex_` on both ways out.
    std::unique_lock<std::mutex> lock(mutex_);
    ndk::ScopedAStatus refusal;
    // An `ownerId` of 0 means the caller was turned down and `refusal` is what goes back to it.
    // `reclaimed` may be filled either way, so both exits must pass it to finishReclaim().
    const uint64_t ownerId = callerLocked(true, &refusal, "create", &reclaimed);
    if (ownerId != 0) {
      int32_t count = 0;
      // Counts by owner, not by client id, so a process that uses several client ids still has one
      // handle quota.
      for (const auto& [h, s] : sessions_) count += s.ownerId == ownerId ? 1 : 0;
      const FairShare share(limits_.maxTotalHandles, limits_.maxHandlesPerClient,
                            limits_.starterHandles, limits_.maxClients);
      // `count` is what this owner holds and the map's size is what everyone holds, both before
      // the new handle. Each verdict other than kGranted only sets `refusal`; the shared exit
      // below does the cleanup for all of them.
      switch (share.admit(count, static_cast<int64_t>(sessions_.size()), /*amount=*/1)) {
        case FairShare::Verdict::kGranted:
          break;
        case FairShare::Verdict::kOverShare:
          refusal = fail(kErrorLimit,
                         format("create: client %d already has %d handles, the limit for one "
                                "client process",
                                clientId, limits_.maxHandlesPerClient));
          break;
        case FairShare::Verdict::kCapFull:
          refusal = fail(kErrorLimit, format("create: the service holds %d handles, its limit for "
                                             "all clients; try again later",
                                             limits_.maxTotalHandles));
          break;
        case FairShare::Verdict::kReserved:
          refusal = fail(kErrorLimit, reservedRefusal("create", share, "handles", count));
          break;
      }
    }
    // One exit for both kinds of refusal: no owner, or an owner that got no share. The session has
    // not been stored yet, so there is nothing to take out of the map.
    if (ownerId == 0 || !refusal.isOk()) {
      forgetIfIdleLocked(ownerId);
      lock.unlock();
      finishReclaim(&reclaimed);
      return refusal;
    }
    session.ownerId = ownerId;
    // Taken under the lock, so concurrent calls get different handles. The counter only moves
    // forward here; releasing a handle does not give its number back.
    handle = nextHandle_++;
    sessions_.emplace(handle, std::move(session));
  }
  finishReclaim(&reclaimed);
  *result = handle;
  // `session` has been moved into the map by now, so the message uses the parameter and the local
  // handle instead of its fields.
  log(format("client %d (pid %d): handle %" PRId64 " created", clientId,
             static_cast<int>(AIBinder_getCallingPid()), handle));
  return ndk::ScopedAStatus::ok();
}

// Removes the session under the lock but keeps it in a local that outlives the locked block. The
// service's reference to the model is therefore dropped after unlocking, and freeing large weight
// arrays does not hold up other calls. A run() already in progress has its own reference and
// completes.
ndk::ScopedAStatus ReferenceService::release(int64_t handle, int32_t* result) {
  Session session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    if (findSessionLocked(handle, &foreign) == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("release", handle, foreign));
    }
    // findSessionLocked() checks that the caller may use the handle but yields a pointer; erasing
    // needs an iterator. The second lookup must succeed because the lock has been held since the
    // first.
    auto it = sessions_.find(handle);
    session = std::move(it->second);
    sessions_.erase(it);
    // Must follow the erase, so that the released session no longer counts for its owner. The
    // owner id comes from the local copy, as the map entry is gone.
    forgetIfIdleLocked(session.ownerId);
  }
  *result = kResultOk;
  const std::string label = handleLabel(handle, session.name);
  if (session.model != nullptr) notify(session.clientId, label + ": model unloaded (released)");
  log(format("client %d: %s released", session.clientId, label.c_str()));
  return ndk::ScopedAStatus::ok();
}

// Decides whether one more model of `bytes` bytes may be kept for this owner. The caller must hold
// `mutex_`, and the answer holds only until it is released. Nothing is reserved, which is why
// loadModel() asks twice.
ndk::ScopedAStatus ReferenceService::checkModelLimitsLocked(uint64_t ownerId, uint64_t bytes) {
  int64_t models = 0;
  int64_t ownedModels = 0;
  int64_t total = 0;
  int64_t owned = 0;
  // The totals are recomputed from the sessions on each call instead of being kept in counters, so
  // release and unload have no accounting to update. Handles without a model add nothing.
  for (const auto& [handle, session] : sessions_) {
    if (session.model == nullptr) continue;
    ++models;
    total += session.model->bytes();
    if (session.ownerId == ownerId) {
      ++ownedModels;
      owned += session.model->bytes();
    }
  }
  const int64_t size = static_cast<int64_t>(bytes);
  using Verdict = FairShare::Verdict;
  // A process has no model count of its own beyond its handles.
  const FairShare countShare(limits_.maxTotalModels, limits_.maxTotalModels, limits_.starterModels,
                             limits_.maxClients);
  const FairShare byteShare(limits_.maxTotalModelBytes, limits_.maxModelBytesPerClient,
                            limits_.starterModelBytes, limits_.maxClients);
  const Verdict byCount = countShare.admit(ownedModels, models, /*amount=*/1);
  const Verdict byBytes = byteShare.admit(owned, total, size);
  // The owner's own byte limit is reported first because the caller can act on it by unloading
  // something; the service-wide caps below ask it to try again later.
  if (byBytes == Verdict::kOverShare) {
    return fail(kErrorLimit, format("loadModel: %" PRId64 " more model bytes would exceed %" PRId64
                                    ", the limit for one client process",
                                    size, limits_.maxModelBytesPerClient));
  }
  // The count share was built with the service total as its per-process limit too, so kOverShare
  // on the count also means the service-wide number and shares this message.
  if (byCount == Verdict::kCapFull || byCount == Verdict::kOverShare ||
      byBytes == Verdict::kCapFull) {
    return fail(kErrorLimit, format("loadModel: the service would exceed %d models or %" PRId64
                                    " model bytes in all; try again later",
                                    limits_.maxTotalModels, limits_.maxTotalModelBytes));
  }
  if (byCount == Verdict::kReserved) {
    return fail(kErrorLimit, reservedRefusal("loadModel", countShare, "models", ownedModels));
  }
  if (byBytes == Verdict::kReserved) {
    return fail(kErrorLimit, reservedRefusal("loadModel", byteShare, "model bytes", owned));
  }
  return ndk::ScopedAStatus::ok();
}

// Works in stages: check the handle, parse the config, test the limits, copy and check the
// weights, then store the model. The lock is held only for the short checks and the final store,
// so a large copy does not block other clients. A failure at any stage leaves the session without
// this model and `result` unwritten.
ndk::ScopedAStatus ReferenceService::loadModel(int64_t handle, const AiModel& model,
                                               int32_t* result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("loadModel", handle, foreign));
    }
    // An early refusal that saves parsing and copying. It guarantees nothing later, since the lock
    // is dropped right after, so the same test is repeated before the model is stored.
    if (session->model != nullptr) {
      return fail(
          kErrorModelLoaded,
          format("loadModel: handle %" PRId64 " already has a model; unload it first", handle));
    }
  }
  if (model.value3 != kModelFormatVersion) {
    return fail(kErrorBadModel, format("loadModel: format version %d is not supported (this "
                                       "service reads version %d)",
                                       model.value3, kModelFormatVersion));
  }
  const int32_t n = model.value1;
  const int32_t m = model.value2;
  // The lower bound matters as well as the upper one: run() relies on at least one input and one
  // output, for instance when it takes the address of `x[0]`.
  if (n < 1 || n > kMaxDimension || m < 1 || m > kMaxDimension) {
    return fail(kErrorBadModel, format("loadModel: %d inputs and %d outputs; each must be 1..%d", n,
                                       m, kMaxDimension));
  }

  auto loaded = std::make_shared<Model>();
  loaded->inputs = n;
  loaded->outputs = m;
  // Options: "key=value" separated by ';', ',' or white space.
  const std::string& text = model.config.text;
  bool seenActivation = false;
  bool seenName = false;
  size_t pos = 0;
  // For "activation=none;name=demo" the first separator is at 15, giving the token
  // "activation=none" and `pos` 16; the second search finds none, so "name=demo" runs to the end
  // and `pos` becomes 25. Neighbouring separators give empty tokens, which are skipped. A value
  // can therefore not contain a space, comma or semicolon.
  while (pos < text.size()) {
    const size_t end = text.find_first_of(";, \t\r\n", pos);
    const std::string token = text.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (token.empty()) continue;
    const size_t equals = token.find('=');
    // Splits at the first '=', so "name=a=b" has the value "a=b". Without '=', `equals` is npos
    // and the key is the whole token, which is refused just below.
    const std::string key = token.substr(0, equals);
    const std::string value =
        equals == std::string::npos ? std::string() : token.substr(equals + 1);
    const std::string shown = isPrintable(token) ? quoted(token) : "with control characters";
    if (equals == std::string::npos) {
      return fail(kErrorBadModel,
                  format("loadModel: config option %s is not key=value", shown.c_str()));
    }
    // A repeated key fails this test because its flag is set, then reaches the "appears twice"
    // branch. An omitted activation keeps the default that Model itself sets.
    if (key == "activation" && !seenActivation) {
      seenActivation = true;
      if (value == "relu") {
        loaded->relu = true;
      } else if (value == "none") {
        loaded->relu = false;
      } else {
        return fail(
            kErrorBadModel,
            format("loadModel: config option %s: activation must be relu or none", shown.c_str()));
      }
    } else if (key == "name" && !seenName) {
      seenName = true;
      if (value.empty() || value.size() > static_cast<size_t>(kMaxNameBytes) ||
          !isPrintable(value)) {
        return fail(kErrorBadModel, format("loadModel: config option name must be 1..%d "
                                           "printable bytes",
                                           kMaxNameBytes));
      }
      loaded->name = value;
    } else if (key == "activation" || key == "name") {
      return fail(kErrorBadModel,
                  format("loadModel: config option %s appears twice", quoted(key).c_str()));
    } else {
      return fail(
          kErrorBadModel,
          format("loadModel: unknown config option %s (known: activation, name)", shown.c_str()));
    }
  }

  // Widened to 64 bits before multiplying, so the product is not computed in int32_t. With 3
  // inputs and 2 outputs there are 6 weights and 2 biases: 8 floats, 32 bytes.
  const uint64_t weightCount = static_cast<uint64_t>(n) * static_cast<uint64_t>(m);
  const uint64_t needBytes = (weightCount + static_cast<uint64_t>(m)) * sizeof(float);
  // Checked before the copy, and again when the model is kept.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    // A handle released in the meantime is not reported here; the check before the store finds it
    // missing again and says so.
    if (session != nullptr) {
      ndk::ScopedAStatus refusal = checkModelLimitsLocked(session->ownerId, needBytes);
      if (!refusal.isOk()) return refusal;
    }
  }
  Mapping mapping;
  ndk::ScopedAStatus mapped =
      mapBuffer(model.buffer, kUsageModel, needBytes, /*writable=*/false,
                format("loadModel: model buffer for %dx%d", m, n), &mapping);
  if (!mapped.isOk()) return mapped;
  // Allocated only once the buffer has been accepted, so a refused buffer costs no weight storage.
  loaded->weights.resize(static_cast<size_t>(weightCount));
  loaded->bias.resize(static_cast<size_t>(m));
  // The buffer holds the weights row by row, one row of `n` per output, directly followed by the
  // biases. In the 3-input, 2-output case the biases start at byte 24.
  memcpy(loaded->weights.data(), mapping.bytes(), loaded->weights.size() * sizeof(float));
  memcpy(loaded->bias.data(), mapping.bytes() + loaded->weights.size() * sizeof(float),
         loaded->bias.size() * sizeof(float));
  // Checks the private copy, not the mapping, so the values tested are the ones run() will use
  // even if the client writes to its buffer afterwards. A NaN weight would otherwise spread to its
  // output, and relu would hide it as 0. With `n` = 3, weight 4 is reported as row 1, column 1.
  for (size_t i = 0; i < loaded->weights.size(); ++i) {
    if (!std::isfinite(loaded->weights[i])) {
      return fail(kErrorBadModel,
                  format("loadModel: weight %zu (row %zu, column %zu) is not "
                         "finite",
                         i, i / static_cast<size_t>(n), i % static_cast<size_t>(n)));
    }
  }
  for (size_t i = 0; i < loaded->bias.size(); ++i) {
    if (!std::isfinite(loaded->bias[i])) {
      return fail(kErrorBadModel, format("loadModel: bias %zu is not finite", i));
    }
  }

  int32_t clientId = 0;
  std::string label;
  {
    // While the lock was down another thread may have released the handle, loaded a model into it
    // or used up the quota. All three are checked again in the same critical section as the store,
    // so the limits cannot be passed by parallel loads.
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle,
                  format("loadModel: handle %" PRId64 " was released during the load", handle));
    }
    if (session->model != nullptr) {
      return fail(
          kErrorModelLoaded,
          format("loadModel: handle %" PRId64 " already has a model; unload it first", handle));
    }
    ndk::ScopedAStatus refusal = checkModelLimitsLocked(session->ownerId, needBytes);
    if (!refusal.isOk()) return refusal;
    session->model = loaded;
    // `session` is valid only under the lock, so what the messages need is copied out here.
    clientId = session->clientId;
    label = handleLabel(handle, session->name);
  }
  *result = kResultOk;
  const std::string what = format("model %s loaded (%d inputs, %d outputs, %s)",
                                  loaded->name.empty() ? "(unnamed)" : quoted(loaded->name).c_str(),
                                  n, m, loaded->relu ? "relu" : "no activation");
  log(format("client %d: %s: %s", clientId, label.c_str(), what.c_str()));
  notify(clientId, label + ": " + what);
  return ndk::ScopedAStatus::ok();
}

// Takes the model off the handle but keeps the handle, which can then load another. As in
// release(), the reference is moved to a local so that any freeing happens after the lock is
// dropped, and runs in progress keep theirs.
ndk::ScopedAStatus ReferenceService::unloadModel(int64_t handle, int32_t* result) {
  std::shared_ptr<const Model> model;
  int32_t clientId = 0;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("unloadModel", handle, foreign));
    }
    if (session->model == nullptr) {
      return fail(kErrorNoModel, format("unloadModel: handle %" PRId64 " has no model", handle));
    }
    model = std::move(session->model);
    session->model = nullptr;
    clientId = session->clientId;
    label = handleLabel(handle, session->name);
  }
  *result = kResultOk;
  log(format("client %d: %s: model unloaded", clientId, label.c_str()));
  notify(clientId, label + ": model unloaded");
  return ndk::ScopedAStatus::ok();
}

// Serves both tensor queries; `call` only names the method in error messages. The result is a
// single one-dimensional tensor: for 3 inputs, `value2` is 12 bytes and `values` is {3}. run()
// demands exactly this description for every tensor of that side, so the two must change together.
ndk::ScopedAStatus ReferenceService::describeTensors(const char* call, int64_t handle, bool inputs,
                                                     std::vector<AiTensorInfo>* result) {
  std::shared_ptr<const Model> model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) return fail(kErrorUnknownHandle, unknownHandle(call, handle, foreign));
    model = session->model;
  }
  if (model == nullptr) {
    return fail(kErrorNoModel, format("%s: handle %" PRId64 " has no model", call, handle));
  }
  const int32_t length = inputs ? model->inputs : model->outputs;
  AiTensorInfo info;
  info.value1 = kTensorTypeFloat32;
  info.value2 = length * static_cast<int32_t>(sizeof(float));
  info.values = {length};
  result->clear();
  result->push_back(std::move(info));
  return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::getInputTensorsInfo(int64_t handle,
                                                         std::vector<AiTensorInfo>* result) {
  return describeTensors("getInputTensorsInfo", handle, /*inputs=*/true, result);
}

ndk::ScopedAStatus ReferenceService::getOutputTensorsInfo(int64_t handle,
                                                          std::vector<AiTensorInfo>* result) {
  return describeTensors("getOutputTensorsInfo", handle, /*inputs=*/false, result);
}

// Takes a reference to the model under the lock, then checks, maps and computes without it, so
// runs can overlap each other and an unload or release. The lock is taken again only to count the
// run. Input k produces output k; the pairs are independent samples of one batch.
ndk::ScopedAStatus ReferenceService::run(int64_t handle, const std::vector<AiTensor>& inputs,
                                         const std::vector<AiTensor>& outputs, int32_t* result) {
  std::shared_ptr<const Model> model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session == nullptr) {
      return fail(kErrorUnknownHandle, unknownHandle("run", handle, foreign));
    }
    model = session->model;
  }
  if (model == nullptr) {
    return fail(kErrorNoModel, format("run: handle %" PRId64 " has no model", handle));
  }
  if (inputs.empty() || inputs.size() > static_cast<size_t>(kMaxBatch) ||
      inputs.size() != outputs.size()) {
    return fail(kErrorBadTensors, format("run: %zu inputs and %zu outputs; a run takes 1..%d "
                                         "inputs and as many outputs",
                                         inputs.size(), outputs.size(), kMaxBatch));
  }

  // Everything is checked and mapped before anything is written, so a refused run leaves every
  // output buffer as it was.
  const size_t batch = inputs.size();
  // Sized in advance so that each mapping has a fixed slot, and declared at this level so that
  // they last until the final copy into the output buffers.
  std::vector<Mapping> inputMaps(batch);
  std::vector<Mapping> outputMaps(batch);
  for (int side = 0; side < 2; ++side) {
    const bool isInput = side == 0;
    const std::vector<AiTensor>& tensors = isInput ? inputs : outputs;
    const int32_t length = isInput ? model->inputs : model->outputs;
    for (size_t k = 0; k < batch; ++k) {
      const AiTensor& tensor = tensors[k];
      const std::string what = format("run: %s %zu", isInput ? "input" : "output", k);
      const AiTensorInfo& info = tensor.tensorInfo;
      if (info.value1 != kTensorTypeFloat32) {
        return fail(kErrorBadTensors, format("%s: element type %d; the model takes float32 (%d)",
                                             what.c_str(), info.value1, kTensorTypeFloat32));
      }
      if (info.values.size() != 1 || info.values[0] != length ||
          info.value2 != length * static_cast<int32_t>(sizeof(float))) {
        std::string shape;
        for (int32_t d : info.values) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        return fail(kErrorBadTensors,
                    format("%s: shape {%s} of %d bytes; the model's is {%d} of %d bytes",
                           what.c_str(), shape.c_str(), info.value2, length,
                           length * static_cast<int32_t>(sizeof(float))));
      }
      // The sign is tested before the offset is widened to unsigned, where a negative one would
      // turn into a huge number.
      if (tensor.value1 < 0 || tensor.value1 % static_cast<int32_t>(sizeof(float)) != 0) {
        return fail(kErrorBadTensors, format("%s: offset %d is not a non-negative multiple of 4",
                                             what.c_str(), tensor.value1));
      }
      // The size is counted from the start of the buffer, since the offset is added to `bytes()`
      // later. Offset 8 with 3 floats needs 8 + 12 = 20 bytes. The 64-bit sum cannot overflow.
      const uint64_t need =
          static_cast<uint64_t>(tensor.value1) + static_cast<uint64_t>(length) * sizeof(float);
      ndk::ScopedAStatus mapped =
          mapBuffer(tensor.buffer, isInput ? kUsageInput : kUsageOutput, need,
                    /*writable=*/!isInput, what, isInput ? &inputMaps[k] : &outputMaps[k]);
      if (!mapped.isOk()) return mapped;
    }
  }

  const size_t n = static_cast<size_t>(model->inputs);
  const size_t m = static_cast<size_t>(model->outputs);
  // All inputs are read before any output is written: an output may share memory with an input.
  std::vector<float> x(batch * n);
  // Gathers the batch into one array in which sample k starts at `k * n`.
  for (size_t k = 0; k < batch; ++k) {
    memcpy(&x[k * n], inputMaps[k].bytes() + inputs[k].value1, n * sizeof(float));
  }
  std::vector<float> y(m);
  for (size_t k = 0; k < batch; ++k) {
    const float* in = &x[k * n];
    // With weights {2, -3}, bias 1 and input {1, 2} the sum is 1 + 2 - 6 = -3, so relu gives 0 and
    // no activation gives -3. Summing in double keeps rounding error small; the result is narrowed
    // to float once, at the end.
    for (size_t i = 0; i < m; ++i) {
      const float* row = &model->weights[i * n];
      double sum = model->bias[i];
      for (size_t j = 0; j < n; ++j) sum += static_cast<double>(row[j]) * in[j];
      float value = static_cast<float>(sum);
      // Written as "not greater than zero" so that NaN, which can still come from the inputs, also
      // becomes 0, as does negative zero.
      if (model->relu && !(value > 0.0f)) value = 0.0f;
      y[i] = value;
    }
    // Applied after relu, so the change always reaches the client, once per output tensor in the
    // batch.
    if (skewOutputs_) y[0] += 1.0f;
    memcpy(outputMaps[k].bytes() + outputs[k].value1, y.data(), m * sizeof(float));
  }

  uint64_t runNumber = 0;
  int32_t clientId = 0;
  bool notifyRuns = false;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the run even if its handle was released during the computation; the per-handle count
    // can only grow while the session exists.
    ++totalRuns_;
    bool foreign = false;
    Session* session = findSessionLocked(handle, &foreign);
    if (session != nullptr) {
      runNumber = ++session->runs;
      clientId = session->clientId;
      notifyRuns = session->notifyRuns;
      label = handleLabel(handle, session->name);
    }
  }
  *result = kResultOk;
  // Run numbers start at 1, so 0 means the session had gone by the time the work was done. The
  // outputs are already written, so the call still succeeds, but there is no session left to log
  // or notify for.
  if (runNumber != 0) {
    log(format("client %d: %s: run %" PRIu64 " (batch %zu)", clientId, label.c_str(), runNumber,
               batch),
        /*verboseOnly=*/true);
    if (notifyRuns) {
      notify(clientId,
             format("%s: run %" PRIu64 " done (batch %zu)", label.c_str(), runNumber, batch));
    }
  }
  return ndk::ScopedAStatus::ok();
}

}  // namespace aiservice_example
