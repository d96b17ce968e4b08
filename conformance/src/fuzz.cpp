// The robustness group (seeded fuzzing of raw requests against the live service), replay of a
// saved request, and the profile group (checks of the service's own meaning).
#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <android/binder_process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "golden_corpus.h"

namespace aiservice_conformance {

using namespace internal;

namespace {

// Values that make readers take the rare paths.
constexpr uint32_t kInteresting[] = {
    0,           1,       2,           3,           4,           8,
    12,          16,      0xffffffffu, 0xfffffffeu, 0x7fffffffu, 0x80000000u,
    0x7ffffff0u, 0xffffu, 4096,        65536,       0x01000000u};

// Request `index` of the run with `seed`: a well-formed request of a code of the interface (or
// an unknown code), changed one to four times. A pure function of (seed, index).
Image fuzzRequest(uint64_t seed, uint64_t index) {
  Random random(seed * 0x100000001b3ull + index);
  const std::vector<uint32_t> codes = interfaceCodes();
  const uint32_t pick = random.below(static_cast<uint32_t>(codes.size()) + 1);
  Image image = pick < codes.size() ? wellFormedRequest(codes[pick], random.below(2) == 1)
                                    : wellFormedRequest(13 + random.below(4), false);
  const uint32_t changes = 1 + random.below(4);
  for (uint32_t c = 0; c < changes; ++c) {
    const size_t size = image.words.size();
    switch (random.below(6)) {
      case 0:  // a marker, size or count to a rare value
        if (!image.slots.empty()) {
          const Slot& slot = image.slots[random.below(static_cast<uint32_t>(image.slots.size()))];
          if (slot.word < size) {
            image.words[slot.word] =
                kInteresting[random.below(sizeof(kInteresting) / sizeof(kInteresting[0]))];
          }
        }
        break;
      case 1:  // any word to a rare or random value
        if (size > 0) {
          image.words[random.below(static_cast<uint32_t>(size))] =
              random.below(2) == 0
                  ? kInteresting[random.below(sizeof(kInteresting) / sizeof(kInteresting[0]))]
                  : static_cast<uint32_t>(random.next());
        }
        break;
      case 2:  // cut
        image = image.prefix(random.below(static_cast<uint32_t>(size) + 1));
        break;
      case 3:  // extra words at the end
        for (uint32_t n = 1 + random.below(8); n > 0; --n) {
          image.words.push_back(static_cast<uint32_t>(random.next()));
        }
        break;
      case 4:  // a word inserted
        if (size > 0) {
          const size_t at = random.below(static_cast<uint32_t>(size));
          image.words.insert(
              image.words.begin() + static_cast<long>(at),
              kInteresting[random.below(sizeof(kInteresting) / sizeof(kInteresting[0]))]);
          for (Object& object : image.objects) {
            if (object.beforeWord > at) ++object.beforeWord;
          }
        }
        break;
      default:  // a word removed
        if (size > 0) {
          const size_t at = random.below(static_cast<uint32_t>(size));
          image.words.erase(image.words.begin() + static_cast<long>(at));
          for (Object& object : image.objects) {
            if (object.beforeWord > at) --object.beforeWord;
          }
        }
        break;
    }
  }
  image.what = methodName(image.code) + " request " + std::to_string(index) + " of seed " +
               std::to_string(seed);
  return image;
}

// The directory for saved requests: the one the options name, or else a fresh one made on first
// use under $TMPDIR (or /tmp), never the current directory. False (and `why`) when it cannot be
// made.
bool saveDirectoryOf(Context& ctx, std::string* why) {
  if (!ctx.saveDirectory.empty()) return true;
  if (!ctx.options.saveDirectory.empty()) {
    ctx.saveDirectory = ctx.options.saveDirectory;
    return true;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/aiservice-conformance-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "no directory for it: " + pattern + ": " + std::strerror(errno);
    return false;
  }
  ctx.saveDirectory = pattern;
  return true;
}

std::string save(Context& ctx, const Image& image, binder_status_t expected, uint64_t index,
                 const std::string& what, Result& r) {
  std::string why;
  if (!saveDirectoryOf(ctx, &why)) return " (not saved: " + why + ")";
  const std::string path = ctx.saveDirectory + "/aiservice-conformance-seed" +
                           std::to_string(ctx.options.seed) + "-request" + std::to_string(index) +
                           ".golden";
  if (!saveImage(path, image, expected,
                 "Saved by aiservice-conformance: request " + std::to_string(index) + " of seed " +
                     std::to_string(ctx.options.seed) + " (" + methodName(image.code) + ").\n" +
                     what + ".\nReplay: aiservice-conformance --replay " + path,
                 describeRequest(ctx.link.binder(), image, ctx.link.memfd()), &why)) {
    return " (not saved: " + why + ")";
  }
  r.savedRequest = path;
  return "; saved to " + path + ", replay with --replay " + path;
}

void checkFuzzSurvives(Context& ctx, Result& r) {
  ctx.fuzzed = true;
  ctx.fuzzStatuses = Result();
  const auto start = std::chrono::steady_clock::now();
  uint64_t index = 0;
  uint64_t mismatches = 0;
  std::string firstMismatch;
  for (;; ++index) {
    if (ctx.options.fuzzRequests > 0 ? index >= static_cast<uint64_t>(ctx.options.fuzzRequests)
                                     : secondsSince(start) >= ctx.options.fuzzSeconds) {
      break;
    }
    const Image image = fuzzRequest(ctx.options.seed, index);
    const binder_status_t expected = expectedStatus(ctx.link.binder(), image, ctx.link.memfd());
    Answer answer = ctx.link.send(image);
    std::string why;
    const bool died =
        answer.timedOut || answer.transport == STATUS_DEAD_OBJECT || !ctx.link.answers(&why);
    if (died) {
      const std::string what =
          answer.timedOut ? "The service did not answer it within " +
                                std::to_string(static_cast<int>(ctx.options.answerSeconds)) + " s"
          : !ctx.link.processAlive() ? "After it the service's process was gone"
                                     : "After it the service stopped answering (" + why + ")";
      fail(r, "after " + std::to_string(index) + " requests of seed " +
                  std::to_string(ctx.options.seed) + ", request " + std::to_string(index) + " (" +
                  methodName(image.code) + ", " + std::to_string(image.words.size() * 4) +
                  " bytes): " + what + save(ctx, image, expected, index, what, r));
      ctx.fuzzStatuses.outcome = Outcome::kSkip;
      ctx.fuzzStatuses.detail = "the fuzzing run ended when the service was lost";
      return;
    }
    std::string problem;
    if (expected != STATUS_OK && answer.transport != expected) {
      problem =
          "expected the transport status " + statusName(expected) + ", got " +
          (answer.transport == STATUS_OK ? std::string("a reply") : statusName(answer.transport));
    } else if (expected == STATUS_OK && answer.transport != STATUS_OK) {
      problem = "a request that reads correctly got the transport status " +
                statusName(answer.transport) + " instead of a reply";
    }
    ReplyValues values;
    if (expected == STATUS_OK && answer.transport == STATUS_OK) {
      if (problem.empty()) problem = checkReply(image.code, answer.reply.get(), &values);
      giveBack(ctx, image, values);
    }
    ctx.noteSent(image.code, &image, expected,
                 expected == STATUS_OK && answer.transport == STATUS_OK && values.status.isOk());
    if (!problem.empty() && mismatches++ == 0) {
      Result saved;
      firstMismatch = "request " + std::to_string(index) + " (" + methodName(image.code) +
                      "): " + problem + save(ctx, image, expected, index, problem, saved);
      ctx.fuzzStatuses.savedRequest = saved.savedRequest;
    }
  }
  const std::string run =
      std::to_string(index) + " requests of seed " + std::to_string(ctx.options.seed) + " in " +
      std::to_string(secondsSince(start)).substr(0, 4) + " s (reproduce with --seed " +
      std::to_string(ctx.options.seed) + " --fuzz-requests " + std::to_string(index) + ")";
  if (mismatches > 0) {
    ctx.fuzzStatuses.outcome = Outcome::kFail;
    ctx.fuzzStatuses.detail =
        std::to_string(mismatches) + " of " + run +
        " were answered otherwise than the interface fixes; the first: " + firstMismatch;
  } else {
    ctx.fuzzStatuses.outcome = Outcome::kPass;
    ctx.fuzzStatuses.detail =
        run + ": each refused with the status of its first failing read or answered well formed";
  }
  pass(r, run + ": the service answered after every one");
}

void checkFuzzStatuses(Context& ctx, Result& r) {
  if (!ctx.fuzzed) return skip(r, "the fuzzing run (robustness.survives) did not run");
  r.outcome = ctx.fuzzStatuses.outcome;
  r.detail = ctx.fuzzStatuses.detail;
  r.savedRequest = ctx.fuzzStatuses.savedRequest;
}

// ---------------------------------------------------------------------------------------------
// profile

bool profileCode(Context& ctx, Result& r, const char* name, int32_t* code) {
  if (ctx.options.profile.file.empty()) {
    skip(r, "no profile given (--profile FILE)");
    return false;
  }
  const auto found = ctx.options.profile.codes.find(name);
  if (found == ctx.options.profile.codes.end()) {
    skip(r, std::string("the profile names no '") + name + "' code");
    return false;
  }
  *code = found->second;
  return true;
}

std::string expectCode(Context& ctx, const Image& image, int32_t code) {
  ReplyValues values;
  std::string problem = sendExpecting(ctx, image, STATUS_OK, &values);
  if (!problem.empty()) return problem;
  if (AStatus_getExceptionCode(values.status.get()) != EX_SERVICE_SPECIFIC ||
      AStatus_getServiceSpecificError(values.status.get()) != code) {
    return image.what + ": expected the service-specific error " + std::to_string(code) + ", got " +
           describe(values.status.get());
  }
  return std::string();
}

void checkUnknownHandle(Context& ctx, Result& r) {
  int32_t code = 0;
  if (!profileCode(ctx, r, "unknown-handle", &code)) return;
  Tally tally;
  for (uint32_t method : {3u, 4u, 6u, 8u, 10u, 11u}) {
    Image image = wellFormedRequest(method, false);
    const int64_t handle = ctx.options.profile.unknownHandle;
    image.words[0] = static_cast<uint32_t>(handle);
    image.words[1] = static_cast<uint32_t>(static_cast<uint64_t>(handle) >> 32);
    image.what = methodName(method) + " with handle " + std::to_string(handle);
    tally.add(expectCode(ctx, image, code));
  }
  tally.finish(r, "calls on a handle never handed out answer the service-specific error " +
                      std::to_string(code));
}

void checkNoListener(Context& ctx, Result& r) {
  int32_t code = 0;
  if (!profileCode(ctx, r, "no-listener", &code)) return;
  Image image = wellFormedRequest(12, false);
  image.words[0] = 770019;
  image.what = "unregisterListener for a client id without a listener";
  const std::string problem = expectCode(ctx, image, code);
  if (!problem.empty()) return fail(r, problem);
  pass(r, "unregisterListener without a listener answers the service-specific error " +
              std::to_string(code));
}

void checkNullListener(Context& ctx, Result& r) {
  int32_t code = 0;
  if (!profileCode(ctx, r, "null-listener", &code)) return;
  Image image = wellFormedRequest(7, false);
  image.what = "registerListener with a null listener";
  const std::string problem = expectCode(ctx, image, code);
  if (!problem.empty()) return fail(r, problem);
  pass(r, "a null listener is refused with the service-specific error " + std::to_string(code));
}

void checkAllocate(Context& ctx, Result& r) {
  const Profile& profile = ctx.options.profile;
  if (profile.file.empty()) return skip(r, "no profile given (--profile FILE)");
  if (!profile.haveAllocate) return skip(r, "the profile has no 'allocate' line");
  aidl_ai::AiAllocateInfo info;
  info.value1 = profile.allocateValue1;
  info.value2 = profile.allocateValue2;
  aidl_ai::AiBuffer buffer;
  ndk::ScopedAStatus status;
  if (!ctx.link.timed([&] { status = ctx.link.proxy()->allocateBuffer(770017, info, &buffer); })) {
    return fail(r, "no answer to allocateBuffer");
  }
  {
    // The same request as an image, for naming the method if the group leaves descriptors open.
    Builder b(1, "allocateBuffer(" + std::to_string(info.value1) + ", " +
                     std::to_string(info.value2) + ") of the profile");
    b.i32(770017, "clientId");
    addAllocateInfo(&b, info.value1, info.value2);
    const Image image = b.take();
    ctx.noteSent(1, &image, STATUS_OK, status.isOk());
    if (status.isOk()) ctx.noteSent(9, nullptr, STATUS_OK, true);
  }
  if (!status.isOk()) {
    return fail(r, "allocateBuffer(" + std::to_string(info.value1) + ", " +
                       std::to_string(info.value2) + ") was refused: " + describe(status.get()));
  }
  const int fds = static_cast<int>(buffer.nativeHandle.fds.size());
  int32_t ignored = 0;
  ctx.link.timed([&] { (void)ctx.link.proxy()->releaseBuffer(770017, buffer, &ignored); });
  if (profile.allocateFds >= 0 && fds != profile.allocateFds) {
    return fail(r, "expected a buffer with " + std::to_string(profile.allocateFds) +
                       " descriptors, got " + std::to_string(fds));
  }
  pass(r, "allocateBuffer(" + std::to_string(info.value1) + ", " + std::to_string(info.value2) +
              ") answered a buffer with " + std::to_string(fds) + " descriptors");
}

void checkVersionText(Context& ctx, Result& r) {
  const Profile& profile = ctx.options.profile;
  if (profile.file.empty()) return skip(r, "no profile given (--profile FILE)");
  if (profile.versionPrefix.empty()) return skip(r, "the profile has no 'version-prefix' line");
  ReplyValues values;
  const std::string problem = sendExpecting(ctx, wellFormedRequest(5, false), STATUS_OK, &values);
  if (!problem.empty()) return fail(r, problem);
  if (!values.status.isOk() || values.text.rfind(profile.versionPrefix, 0) != 0) {
    return fail(
        r, "expected getVersion to start with \"" + profile.versionPrefix + "\", got " +
               (values.status.isOk() ? "\"" + values.text + "\"" : describe(values.status.get())));
  }
  pass(r, "getVersion answers \"" + values.text + "\"");
}

}  // namespace

namespace internal {

std::vector<GroupEntry> robustnessGroups() {
  return {
      {"robustness",
       "seeded, bounded fuzzing of raw requests of every code against the live service",
       {
           {"survives", "the service answers after every fuzzed request", checkFuzzSurvives},
           {"statuses", "fuzzed requests get the status of their first failing read",
            checkFuzzStatuses},
       }},
  };
}

std::vector<GroupEntry> profileGroups() {
  return {
      {"profile",
       "the service's own codes, from its profile file (--profile)",
       {
           {"unknown-handle", "calls on a handle never handed out", checkUnknownHandle},
           {"no-listener", "unregisterListener without a listener", checkNoListener},
           {"null-listener", "registerListener with a null listener", checkNullListener},
           {"allocate", "an allocateBuffer request the service accepts", checkAllocate},
           {"version-text", "getVersion's text", checkVersionText},
       }},
  };
}

}  // namespace internal

Result replay(const Options& options, const std::string& file) {
  Result r;
  r.group = "robustness";
  r.check = "replay";
  r.savedRequest = file;
  const auto start = std::chrono::steady_clock::now();
  golden::Case c;
  std::string error;
  if (!golden::load(file, &c, &error)) {
    fail(r, "cannot read " + file + ": " + error);
    return r;
  }
  if (c.layer != "service" || c.header != "correct" || c.oneway) {
    fail(r, file + " is not a request to the service (@target service CODE)");
    return r;
  }
  ABinderProcess_startThreadPool();
  Context ctx(options);
  ctx.listener = ndk::SharedRefBase::make<KitListener>();
  std::string why;
  if (!ctx.link.connect(&why)) {
    fail(r, why);
    return r;
  }
  ctx.unrelated = makeUnrelatedBinder();
  Image image = imageFromCase(ctx, c);
  image.what = "replayed " + file;
  const std::string problem = sendExpecting(ctx, image, c.status);
  if (problem.empty()) {
    pass(r, file + ": answered with " + statusName(c.status) + ", and the service answers on");
  } else {
    fail(r, problem);
  }
  r.seconds = secondsSince(start);
  return r;
}

}  // namespace aiservice_conformance
