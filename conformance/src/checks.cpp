// The runner, and the identity and wire groups.
#include "checks.h"

#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <algorithm>
#include <cstring>

#include "golden_corpus.h"

namespace aiservice_conformance {

using namespace internal;

namespace internal {

ndk::ScopedAStatus KitListener::onMessage(const std::string&) {
  messages.fetch_add(1);
  return ndk::ScopedAStatus();
}

void Context::noteSent(uint32_t code, const Image* image, binder_status_t expected, bool accepted) {
  if (!recording) return;
  constexpr size_t kSamples = 4;
  SentRequests& sent = groupSent[code];
  ++sent.sent;
  if (accepted) ++sent.accepted;
  if (image == nullptr) return;
  for (const Object& object : image->objects) {
    if (object.kind == Object::Kind::kBinder) return;
  }
  auto& samples = accepted ? sent.accepted_samples : sent.refused_samples;
  if (samples.size() < kSamples) samples.push_back({*image, expected});
}

void pass(Result& r, const std::string& detail) {
  r.outcome = Outcome::kPass;
  r.detail = detail;
}
void fail(Result& r, const std::string& detail) {
  r.outcome = Outcome::kFail;
  r.detail = detail;
}
void skip(Result& r, const std::string& why) {
  r.outcome = Outcome::kSkip;
  r.detail = why;
}

void Tally::finish(Result& r, const std::string& passText) const {
  if (failed == 0) {
    pass(r, std::to_string(requests) + " requests: " + passText);
  } else {
    fail(r, std::to_string(failed) + " of " + std::to_string(requests) + " requests went wrong" +
                (notSent > 0 ? " (" + std::to_string(notSent) +
                                   " more not sent: the service no longer answered)"
                             : std::string()) +
                "; the first: " + first);
  }
}

void giveBack(Context& ctx, const Image& image, const ReplyValues& values) {
  if (!values.status.isOk() || ctx.link.proxy() == nullptr) return;
  int32_t ignored = 0;
  if (image.code == 2) {
    ctx.link.timed([&] { (void)ctx.link.proxy()->release(values.handle, &ignored); });
  } else if (image.code == 1 && !values.buffer.nativeHandle.fds.empty() && !image.words.empty()) {
    // The buffer belongs to the client id that asked for it.
    const int32_t clientId = static_cast<int32_t>(image.words[0]);
    ctx.link.timed(
        [&] { (void)ctx.link.proxy()->releaseBuffer(clientId, values.buffer, &ignored); });
  }
}

ndk::SpAIBinder makeUnrelatedBinder() {
  static AIBinder_Class* unrelatedClass = AIBinder_Class_define(
      "aiservice.conformance.IUnrelated", [](void*) -> void* { return nullptr; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_UNKNOWN_TRANSACTION;
      });
  return ndk::SpAIBinder(AIBinder_new(unrelatedClass, nullptr));
}

Image imageFromCase(Context& ctx, const golden::Case& c) {
  Image image;
  image.code = c.code;
  image.what = "corpus " + c.file;
  for (const golden::Item& item : c.chunks.at(0).items) {
    if (item.kind == golden::Item::Kind::kBytes) {
      for (size_t i = 0; i + 4 <= item.bytes.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, item.bytes.data() + i, 4);
        image.words.push_back(word);
      }
      continue;
    }
    Object object;
    object.beforeWord = image.words.size();
    switch (item.kind) {
      case golden::Item::Kind::kFd:
        object.kind = Object::Kind::kFd;
        break;
      case golden::Item::Kind::kNullFd:
        object.kind = Object::Kind::kNullFd;
        break;
      case golden::Item::Kind::kBinder:
        object.kind = Object::Kind::kBinder;
        object.binder = item.binder == "service"    ? ctx.link.binder()
                        : item.binder == "listener" ? ctx.listener->asBinder().get()
                                                    : ctx.unrelated.get();
        break;
      default:
        object.kind = Object::Kind::kNullBinder;
        break;
    }
    image.objects.push_back(object);
  }
  return image;
}

std::string sendExpecting(Context& ctx, const Image& image, binder_status_t expected,
                          ReplyValues* values) {
  if (ctx.serviceLost) return kNotSent;
  ReplyValues local;
  if (values == nullptr) values = &local;
  const std::string what = image.what.empty() ? methodName(image.code) : image.what;
  Answer answer = ctx.link.send(image);
  std::string problem;
  if (answer.timedOut) {
    problem = what + ": no answer within " +
              std::to_string(static_cast<int>(ctx.link.answerSeconds())) + " s";
  } else if (expected != STATUS_OK) {
    if (answer.transport != expected) {
      problem = what + ": expected the transport status " + statusName(expected) +
                " (the first argument read that fails), got " +
                (answer.transport == STATUS_OK ? std::string("a reply (the request was accepted)")
                                               : statusName(answer.transport));
    }
  } else if (answer.transport != STATUS_OK) {
    problem = what + ": a request that reads correctly must reach the implementation and be " +
              "answered with a status header, got the transport status " +
              statusName(answer.transport);
  } else {
    problem = checkReply(image.code, answer.reply.get(), values);
    if (!problem.empty()) problem = what + ": " + problem;
    giveBack(ctx, image, *values);
  }
  ctx.noteSent(image.code, &image, expected,
               expected == STATUS_OK && !answer.timedOut && answer.transport == STATUS_OK &&
                   values->status.isOk());
  if (answer.transport == STATUS_DEAD_OBJECT || answer.timedOut || !problem.empty()) {
    std::string why;
    if (!ctx.link.answers(&why)) {
      ctx.serviceLost = true;
      problem += (problem.empty() ? what + ": " : std::string("; ")) +
                 "afterwards the service does not answer on the same connection (" + why + ")";
      if (!ctx.link.processAlive()) {
        problem +=
            ": the service died on this request; whatever a peer sends, the service must "
            "answer or refuse it and go on";
      }
    }
  }
  return problem;
}

}  // namespace internal

namespace {

// ---------------------------------------------------------------------------------------------
// identity

void checkDescriptor(Context& ctx, Result& r) {
  // A second connection is associated with the interface only when the remote's descriptor is
  // the interface's (the platform asks the remote).
  Link other(ctx.options, /*ownConnection=*/true);
  std::string why;
  if (!other.connect(&why)) return fail(r, "a second connection failed: " + why);
  if (!ctx.link.proxy()->isRemote()) return fail(r, "the proxy is not remote");
  // The same binder must not pass for a listener too.
  if (aidl_ai::IAiServiceListener::fromBinder(other.held()) != nullptr) {
    return fail(r, "the binder also passes for an IAiServiceListener");
  }
  pass(r, std::string("the binder's interface descriptor is ") + aidl_ai::IAiService::descriptor);
}

void checkVersionProxy(Context& ctx, Result& r) {
  int32_t version = -1;
  ndk::ScopedAStatus status;
  ctx.noteSent(kVersionCode, nullptr, STATUS_OK, true);
  if (!ctx.link.timed([&] { status = ctx.link.proxy()->getInterfaceVersion(&version); })) {
    return fail(r, "no answer to getInterfaceVersion");
  }
  if (!status.isOk()) return fail(r, "getInterfaceVersion failed: " + describe(status.get()));
  if (version != aidl_ai::IAiService::version) {
    return fail(r, "expected interface version 1, got " + std::to_string(version));
  }
  pass(r, "getInterfaceVersion through the proxy answers 1");
}

void checkHashProxy(Context& ctx, Result& r) {
  std::string hash;
  ndk::ScopedAStatus status;
  ctx.noteSent(kHashCode, nullptr, STATUS_OK, true);
  if (!ctx.link.timed([&] { status = ctx.link.proxy()->getInterfaceHash(&hash); })) {
    return fail(r, "no answer to getInterfaceHash");
  }
  if (!status.isOk()) return fail(r, "getInterfaceHash failed: " + describe(status.get()));
  if (hash != aidl_ai::IAiService::hash) {
    return fail(r, "expected the interface hash \"" + aidl_ai::IAiService::hash + "\", got \"" +
                       hash + "\": the service was not built from version 1 of the interface");
  }
  pass(r, "getInterfaceHash through the proxy answers " + hash);
}

void checkMetaRaw(Context& ctx, Result& r, uint32_t code) {
  ReplyValues values;
  const std::string problem =
      sendExpecting(ctx, wellFormedRequest(code, false), STATUS_OK, &values);
  if (!problem.empty()) return fail(r, problem);
  if (!values.status.isOk()) {
    return fail(r, methodName(code) + " must answer ok, got " + describe(values.status.get()));
  }
  if (code == kVersionCode && values.number != 1) {
    return fail(r,
                "raw code 16777215: expected the version 1, got " + std::to_string(values.number));
  }
  if (code == kHashCode && values.text != aidl_ai::IAiService::hash) {
    return fail(r, "raw code 16777214: expected \"" + aidl_ai::IAiService::hash + "\", got \"" +
                       values.text +
                       "\": the service was not built from version 1 of the "
                       "interface");
  }
  pass(r, "raw code " + std::to_string(code) + ": ok status header, " +
              (code == kVersionCode ? std::string("1") : values.text) + ", nothing after it");
}

void checkVersionRaw(Context& ctx, Result& r) { checkMetaRaw(ctx, r, kVersionCode); }
void checkHashRaw(Context& ctx, Result& r) { checkMetaRaw(ctx, r, kHashCode); }

void checkReplies(Context& ctx, Result& r) {
  Tally tally;
  for (bool full : {false, true}) {
    for (uint32_t code : interfaceCodes()) {
      const Image image = wellFormedRequest(code, full);
      const binder_status_t local = expectedStatus(ctx.link.binder(), image, ctx.link.memfd());
      if (local != STATUS_OK) {
        tally.add("the kit's own request for " + image.what + " does not read (" +
                  statusName(local) +
                  "): the platform's parcel layout is not the one the kit "
                  "was built for");
        continue;
      }
      tally.add(sendExpecting(ctx, image, STATUS_OK));
    }
  }
  tally.finish(r,
               "every method answers a well-formed request with a status header and, only "
               "when ok, its result and nothing more");
}

// ---------------------------------------------------------------------------------------------
// wire

// Sends a changed request and expects the status that reading it in this process gives.
void sendAsRead(Context& ctx, Tally* tally, const Image& image) {
  const binder_status_t expected = expectedStatus(ctx.link.binder(), image, ctx.link.memfd());
  tally->add(sendExpecting(ctx, image, expected));
}

std::vector<Image> baseRequests() {
  std::vector<Image> images;
  for (bool full : {false, true}) {
    for (uint32_t code : interfaceCodes()) {
      Image image = wellFormedRequest(code, full);
      if (!image.words.empty()) images.push_back(std::move(image));
    }
  }
  return images;
}

Image withWord(const Image& base, size_t word, uint32_t value, const std::string& what) {
  Image image = base;
  image.words[word] = value;
  image.what = base.what + ": " + what;
  return image;
}

void checkUnknownCodes(Context& ctx, Result& r) {
  Tally tally;
  for (uint32_t code : {0u, 13u, 14u, 100u, 0x10000u, 16777212u, 16777213u}) {
    for (bool withBody : {false, true}) {
      Builder b(code, "code " + std::to_string(code) + (withBody ? " with a body" : ""));
      if (withBody) {
        b.i32(1);
        b.i32(2);
        b.i64(3);
      }
      tally.add(sendExpecting(ctx, b.take(), STATUS_UNKNOWN_TRANSACTION));
    }
  }
  tally.finish(r,
               "codes that are not the interface's are refused with "
               "STATUS_UNKNOWN_TRANSACTION (-74)");
}

void checkNullMarkers(Context& ctx, Result& r) {
  Tally tally;
  for (const Image& base : baseRequests()) {
    for (const Slot& slot : base.slots) {
      if (slot.kind != Slot::Kind::kMarker) continue;
      sendAsRead(ctx, &tally, withWord(base, slot.word, 0, slot.label + " 0 (null)"));
      // Any other value counts as present.
      sendAsRead(ctx, &tally, withWord(base, slot.word, 2, slot.label + " 2"));
      sendAsRead(ctx, &tally, withWord(base, slot.word, 0xffffffffu, slot.label + " -1"));
    }
  }
  tally.finish(r,
               "a marker 0 where a record stands is refused with STATUS_UNEXPECTED_NULL, "
               "2 and -1 count as present");
}

void checkTruncated(Context& ctx, Result& r) {
  Tally tally;
  for (const Image& base : baseRequests()) {
    for (size_t words = 0; words < base.words.size(); ++words) {
      Image image = base.prefix(words);
      image.what = base.what + ": cut to " + std::to_string(words * 4) + " of " +
                   std::to_string(base.words.size() * 4) + " bytes";
      sendAsRead(ctx, &tally, image);
    }
  }
  tally.finish(r,
               "every request cut at every 4-byte step is refused with the status of the "
               "read that runs out, and the service answers on");
}

void checkArrayCounts(Context& ctx, Result& r) {
  Tally tally;
  for (const Image& base : baseRequests()) {
    for (const Slot& slot : base.slots) {
      if (slot.kind != Slot::Kind::kCount) continue;
      const uint32_t past = static_cast<uint32_t>(base.words.size() - slot.word);
      for (uint32_t value : {0xffffffffu, 0xfffffffeu, past, past * 4, 0x7fffffffu}) {
        sendAsRead(ctx, &tally,
                   withWord(base, slot.word, value,
                            slot.label + " " + std::to_string(static_cast<int32_t>(value))));
      }
    }
  }
  tally.finish(r,
               "array counts of -1, -2 and past the data are refused with the status of the "
               "failing read");
}

void checkRecordSizes(Context& ctx, Result& r) {
  Tally tally;
  for (const Image& base : baseRequests()) {
    for (const Slot& slot : base.slots) {
      if (slot.kind != Slot::Kind::kSize) continue;
      const uint32_t size = base.words[slot.word];
      const uint32_t pastData = static_cast<uint32_t>((base.words.size() - slot.word) * 4 + 4);
      for (uint32_t value : {0u, 3u, 0xffffffffu, 0x80000000u, 0x7ffffff0u, pastData, size - 4}) {
        sendAsRead(ctx, &tally,
                   withWord(base, slot.word, value,
                            slot.label + " " + std::to_string(static_cast<int32_t>(value))));
      }
    }
  }
  tally.finish(r,
               "size prefixes below 4, past the end of the parcel or past the data are "
               "refused with the status of the failing read; a smaller size that leaves "
               "fields out is accepted");
}

void checkNewerRecords(Context& ctx, Result& r) {
  Tally tally;
  for (const Image& base : baseRequests()) {
    // Baseline answer of the request as a version-1 client sends it.
    ReplyValues plain;
    const std::string plainProblem = sendExpecting(ctx, base, STATUS_OK, &plain);
    if (!plainProblem.empty()) {
      tally.add(plainProblem);
      continue;
    }
    for (const Slot& slot : base.slots) {
      if (slot.kind != Slot::Kind::kSize) continue;
      // Two extra trailing fields at the end of this record; every record around it grows too.
      const size_t end = slot.word + base.words[slot.word] / 4;
      Image image = base;
      image.words.insert(image.words.begin() + static_cast<long>(end), {0x4e455731u, 7u});
      for (Object& object : image.objects) {
        if (object.beforeWord >= end) object.beforeWord += 2;
      }
      for (const Slot& outer : base.slots) {
        if (outer.kind != Slot::Kind::kSize) continue;
        const size_t outerEnd = outer.word + base.words[outer.word] / 4;
        if (outer.word <= slot.word && outerEnd >= end) image.words[outer.word] += 8;
      }
      image.what = base.what + ": " + slot.label.substr(0, slot.label.size() - 5) +
                   " with two extra trailing fields";
      ReplyValues values;
      std::string problem = sendExpecting(ctx, image, STATUS_OK, &values);
      if (problem.empty() && (AStatus_getExceptionCode(values.status.get()) !=
                                  AStatus_getExceptionCode(plain.status.get()) ||
                              AStatus_getServiceSpecificError(values.status.get()) !=
                                  AStatus_getServiceSpecificError(plain.status.get()))) {
        problem = image.what + ": answered " + describe(values.status.get()) +
                  ", but the same request without the extra fields " +
                  describe(plain.status.get()) + ": the extra fields were not skipped";
      }
      tally.add(problem);
    }
  }
  tally.finish(r,
               "records with fields of a newer version are accepted, the extra fields "
               "skipped, and answered as without them");
}

void checkCorpus(Context& ctx, Result& r) {
  Tally tally;
  int notSendable = 0;
  for (const CorpusFile& file : corpusFiles()) {
    golden::Case c;
    std::string error;
    if (!golden::parse(file.text, &c, &error)) {
      tally.add(std::string("corpus ") + file.name + " does not parse: " + error);
      continue;
    }
    c.file = file.name;
    if (c.layer != "service") continue;
    // The binder NDK always writes the right interface header; those cases are the platform's.
    if (c.header != "correct" || c.oneway) {
      ++notSendable;
      continue;
    }
    tally.add(sendExpecting(ctx, imageFromCase(ctx, c), c.status));
  }
  tally.finish(r, "the golden corpus's bad requests get their statuses" +
                      (notSendable > 0 ? " (" + std::to_string(notSendable) +
                                             " cases with another interface header or one-way "
                                             "are the platform's and not sent)"
                                       : std::string()));
}

}  // namespace

namespace internal {

std::vector<GroupEntry> identityAndWireGroups() {
  return {
      {"identity",
       "descriptor, version and hash, through the proxy and raw; well-formed replies",
       {
           // Made first in every run, whatever groups are chosen (run() does it itself).
           {"reachable",
            "the name answers and its binder is an IAiService (made first in every run)", nullptr},
           {"descriptor", "the binder is an IAiService and nothing else", checkDescriptor},
           {"version-proxy", "getInterfaceVersion through the proxy answers 1", checkVersionProxy},
           {"hash-proxy", "getInterfaceHash through the proxy answers the interface hash",
            checkHashProxy},
           {"version-raw", "raw code 16777215: ok status header, int32 1, nothing more",
            checkVersionRaw},
           {"hash-raw", "raw code 16777214: ok status header, the hash, nothing more",
            checkHashRaw},
           {"reply-headers",
            "every method's reply is a status header and, only when ok, its result", checkReplies},
       }},
      {"wire",
       "requests a correct client never sends are refused with the interface's status, and the "
       "service answers on",
       {
           {"unknown-codes", "codes outside the interface: STATUS_UNKNOWN_TRANSACTION",
            checkUnknownCodes},
           {"null-markers", "a null marker where a record stands: STATUS_UNEXPECTED_NULL",
            checkNullMarkers},
           {"truncated-requests", "every request cut at every 4-byte step", checkTruncated},
           {"array-counts", "array counts of -1 and past the data", checkArrayCounts},
           {"record-sizes", "record size prefixes too small or too large", checkRecordSizes},
           {"newer-client-records",
            "records with extra trailing fields are accepted and the fields skipped",
            checkNewerRecords},
           {"golden-corpus", "the golden corpus of bad requests", checkCorpus},
       }},
  };
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// The runner

namespace {

std::vector<GroupEntry> allGroups() {
  std::vector<GroupEntry> all = identityAndWireGroups();
  for (auto* more : {&processGroups, &robustnessGroups, &profileGroups}) {
    for (GroupEntry& group : more()) all.push_back(std::move(group));
  }
  // The groups that do not measure descriptors themselves end with their count.
  for (GroupEntry& group : all) {
    const std::string name = group.name;
    if (name == "descriptors" || name == "concurrency-and-death") continue;
    group.checks.push_back({"descriptors-returned",
                            "the service's descriptors are back to their count at the group's "
                            "start",
                            checkDescriptorsReturned});
  }
  return all;
}

// One round of the calls that make a service set up what it keeps for a client (a watcher, a
// table), before any descriptor count is taken: what it opens once is not a leak.
void warmUp(Context& ctx) {
  const auto& proxy = ctx.link.proxy();
  ctx.link.timed([&] {
    int64_t handle = 0;
    int32_t ignored = 0;
    if (proxy->create(770017, aidl_ai::AiContext(), &handle).isOk()) {
      (void)proxy->release(handle, &ignored);
    }
    aidl_ai::AiAllocateInfo info;
    info.value1 = ctx.options.profile.haveAllocate ? ctx.options.profile.allocateValue1 : 4096;
    info.value2 = ctx.options.profile.haveAllocate ? ctx.options.profile.allocateValue2 : 0;
    aidl_ai::AiBuffer buffer;
    if (proxy->allocateBuffer(770017, info, &buffer).isOk()) {
      (void)proxy->releaseBuffer(770017, buffer, &ignored);
    }
    if (proxy->registerListener(770018, ctx.listener).isOk()) {
      (void)proxy->unregisterListener(770018);
    }
  });
}

}  // namespace

const std::vector<GroupInfo>& groups() {
  static const std::vector<GroupInfo> kGroups = [] {
    std::vector<GroupInfo> list;
    for (const GroupEntry& entry : allGroups()) {
      GroupInfo info{entry.name, entry.description, {}};
      for (const CheckEntry& check : entry.checks) info.checks.emplace_back(check.name, check.what);
      list.push_back(std::move(info));
    }
    return list;
  }();
  return kGroups;
}

int Report::count(Outcome outcome) const {
  return static_cast<int>(std::count_if(results.begin(), results.end(),
                                        [&](const Result& r) { return r.outcome == outcome; }));
}

Report run(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  Report report;
  report.serviceName = options.serviceName;
  // Found once: every connection of the run (and of its threads) uses it.
  Options resolved = options;
  if (resolved.servicePid == 0) resolved.servicePid = servicePidByName(options.serviceName);
  report.seed = options.seed;
  report.allowSkips = options.allowSkips;
  auto emit = [&](Result result) {
    if (options.onResult) options.onResult(result);
    report.results.push_back(std::move(result));
  };
  // Listener checks and binders in requests need this process to serve calls.
  ABinderProcess_startThreadPool();
  Context ctx(resolved);
  ctx.listener = ndk::SharedRefBase::make<KitListener>();
  ctx.unrelated = makeUnrelatedBinder();

  std::string why;
  {
    Result reachable;
    reachable.group = "identity";
    reachable.check = "reachable";
    const auto checkStart = std::chrono::steady_clock::now();
    if (ctx.link.connect(&why)) {
      pass(reachable, "connected to " + options.serviceName +
                          (ctx.link.pid() > 0 ? ", pid " + std::to_string(ctx.link.pid())
                                              : std::string(", pid unknown")));
    } else {
      fail(reachable, why);
      ctx.lostIn = "identity.reachable";
    }
    reachable.seconds = secondsSince(checkStart);
    emit(reachable);
  }
  if (ctx.lostIn.empty()) warmUp(ctx);
  for (const GroupEntry& group : allGroups()) {
    // The checks of meaning run with a profile, or when asked for by name.
    const bool byDefault = std::string(group.name) != "profile" || !options.profile.file.empty();
    const bool chosen = (options.only.empty() ? byDefault : options.only.count(group.name) != 0) &&
                        options.skip.count(group.name) == 0;
    if (!chosen) continue;
    ctx.groupDescriptors = ctx.lostIn.empty() ? groupStartDescriptors(ctx) : -1;
    ctx.groupSent.clear();
    for (const CheckEntry& check : group.checks) {
      if (check.run == nullptr) continue;  // identity.reachable: made before the groups
      Result result;
      result.group = group.name;
      result.check = check.name;
      const auto checkStart = std::chrono::steady_clock::now();
      if (ctx.lostIn.empty() && !AIBinder_isAlive(ctx.link.binder())) {
        // The platform may end a connection that stayed idle while a check used others.
        std::string reconnect;
        if (!ctx.link.connect(&reconnect)) ctx.lostIn = "before " + result.id() + ": " + reconnect;
      }
      if (!ctx.lostIn.empty()) {
        skip(result, "the service is not answering since " + ctx.lostIn);
      } else {
        ctx.serviceLost = false;
        check.run(ctx, result);
        if (result.outcome == Outcome::kFail) {
          // A check that lost the service: later checks cannot run against it.
          std::string lost;
          if (!ctx.link.answers(&lost)) {
            std::string reconnect;
            if (!ctx.link.processAlive() || !ctx.link.connect(&reconnect) ||
                !ctx.link.answers(&reconnect)) {
              ctx.lostIn = result.id();
              result.detail += " [the service " +
                               std::string(ctx.link.processAlive() ? "stopped answering" : "died") +
                               "]";
            }
          }
        }
      }
      result.seconds = secondsSince(checkStart);
      emit(result);
    }
  }
  report.seconds = secondsSince(start);
  report.saveDirectory = ctx.saveDirectory;
  return report;
}

}  // namespace aiservice_conformance
