// What every check group uses: the connection to the service with a deadline on each answer,
// request images built word by word, the reading of a request as the interface's dispatcher
// reads it (which gives the status a refused request must get), and the service's descriptors
// and memory as /proc shows them.
//
// Request images hold 32-bit words in the host parcel layout plus object entries (descriptors,
// binders) placed between words; only the NDK's parcel calls put them into a parcel.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <sys/types.h>

#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiservice_conformance/conformance.h"

namespace aiservice_conformance::internal {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;

inline constexpr uint32_t kVersionCode = 16777215;
inline constexpr uint32_t kHashCode = 16777214;
inline constexpr binder_flags_t kFlagPrivateVendor = 0x10000000;

// A status by name and number: "STATUS_NOT_ENOUGH_DATA (-61)".
std::string statusName(binder_status_t status);
// An ndk status for people: "ok", "service-specific error 1 (message)", "EX_... ".
std::string describe(const AStatus* status);
std::string methodName(uint32_t code);

// An object between the words of a request image.
struct Object {
  enum class Kind { kFd, kNullFd, kNullBinder, kBinder };
  size_t beforeWord = 0;  // placed before words[beforeWord]
  Kind kind = Kind::kFd;
  AIBinder* binder = nullptr;  // kBinder: not owned, must outlive the send
};

// A place in a request image that a check changes.
struct Slot {
  enum class Kind { kMarker, kSize, kCount, kValue };
  Kind kind = Kind::kValue;
  size_t word = 0;
  std::string label;  // "AiModel.config marker"
};

struct Image {
  uint32_t code = 0;
  std::string what;  // "create, one option"
  std::vector<uint32_t> words;
  std::vector<Object> objects;
  std::vector<Slot> slots;

  // The first `words` words and the objects before them.
  Image prefix(size_t count) const;
};

// Builds request images; record sizes are filled in when a record ends.
class Builder {
 public:
  explicit Builder(uint32_t code, std::string what = std::string()) {
    image_.code = code;
    image_.what = std::move(what);
  }
  void i32(int32_t value, const std::string& label = std::string());
  void i64(int64_t value);
  void str(const std::string& text);
  void marker(const std::string& label) {
    slot(Slot::Kind::kMarker, label);
    i32(1);
  }
  void count(int32_t value, const std::string& label) {
    slot(Slot::Kind::kCount, label);
    i32(value);
  }
  void nullBinder() { object(Object::Kind::kNullBinder); }
  // A record: size prefix, what `body` writes, the size filled in.
  template <typename Body>
  void record(const std::string& label, Body body) {
    const size_t at = image_.words.size();
    slot(Slot::Kind::kSize, label + " size");
    i32(0);
    body();
    image_.words[at] = static_cast<uint32_t>((image_.words.size() - at) * 4);
  }
  Image take() { return std::move(image_); }

 private:
  void slot(Slot::Kind kind, const std::string& label) {
    image_.slots.push_back(Slot{kind, image_.words.size(), label});
  }
  void object(Object::Kind kind) {
    Object o;
    o.beforeWord = image_.words.size();
    o.kind = kind;
    image_.objects.push_back(o);
  }
  Image image_;
};

// The records of the interface, default or with one element in each list, marker included.
void addAllocateInfo(Builder* b, int32_t value1 = 0, int32_t value2 = 0);
void addNativeHandle(Builder* b, const std::string& owner, bool full);
void addBuffer(Builder* b, const std::string& owner, bool full);
void addContext(Builder* b, bool full);
void addModel(Builder* b, bool full);
void addTensorInfo(Builder* b, const std::string& owner, bool full);
void addTensor(Builder* b, const std::string& owner, bool full);

// A well-formed request for each code: minimal (defaults, empty lists) or full (one element in
// every list). The 14 codes of the interface.
std::vector<uint32_t> interfaceCodes();
Image wellFormedRequest(uint32_t code, bool full);

// The status with which the interface's dispatcher ends reading `image`: STATUS_OK when every
// argument is read (the implementation is called), else the status of the first read that
// fails; STATUS_UNKNOWN_TRANSACTION for a code that is not the interface's. Reads the request in
// this process with the interface library's own readers, after the same interface header.
binder_status_t expectedStatus(AIBinder* associated, const Image& image, int fd);

// Puts an image into a parcel made by AIBinder_prepareTransaction. Descriptors are duplicates of
// `fd`. `wordStarts`, when given, receives the parcel position of each word's objects and word,
// and of the end.
binder_status_t writeImage(AParcel* parcel, const Image& image, int fd,
                           std::vector<int32_t>* wordStarts = nullptr);

// A line (or lines) of text that belongs before a word of a request image.
struct Annotation {
  size_t beforeWord = 0;
  std::string text;
};
// What the dispatcher reads from `image`, argument by argument (records as they print
// themselves), up to the read that fails and what is left after the last argument: for the
// comments of a saved request.
std::vector<Annotation> describeRequest(AIBinder* associated, const Image& image, int fd);

// Ends the session of the armed binder when an answer takes longer than its deadline, so that a
// call to a service that stopped answering returns (with STATUS_DEAD_OBJECT) instead of hanging.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  void arm(AIBinder* binder, double seconds);
  // True when the deadline passed and the session was ended.
  bool disarm();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable changed_;
  AIBinder* target_ = nullptr;
  std::chrono::steady_clock::time_point due_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// What came back for one raw request.
struct Answer {
  binder_status_t transport = STATUS_OK;
  bool timedOut = false;
  ndk::ScopedAParcel reply;  // two-way calls with transport STATUS_OK
};

// One client connection to the service.
class Link {
 public:
  // `ownConnection`: a connection (session) of its own to the service's socket, as another
  // client would have, rather than the process's registry connection, which the registry shares
  // between all look-ups of a name while one is held.
  explicit Link(const Options& options, bool ownConnection = false);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects (again), waiting up to the answer deadline for the name to appear. False with the
  // reason when nothing is there or the binder is not an IAiService.
  bool connect(std::string* why);
  AIBinder* binder() const { return binder_.get(); }
  const ndk::SpAIBinder& held() const { return binder_; }
  const std::shared_ptr<aidl_ai::IAiService>& proxy() const { return proxy_; }
  pid_t pid() const { return pid_; }
  double answerSeconds() const { return options_.answerSeconds; }
  int memfd() const { return memfd_; }

  // Sends one request with the deadline.
  Answer send(const Image& image, binder_flags_t flags = kFlagPrivateVendor);
  // Runs `call` (a proxy call on this link) with the deadline; false when it timed out.
  template <typename Call>
  bool timed(Call call) {
    watchdog_.arm(binder_.get(), options_.answerSeconds);
    call();
    return !watchdog_.disarm();
  }

  // True when the service answers a version query on this link in time; when it does not, tries
  // a fresh connection. `why` says what failed.
  bool answers(std::string* why);
  // True while the service's process exists (not a zombie); unknown pid: true.
  bool processAlive() const;

 private:
  const Options& options_;
  const bool ownConnection_;
  ndk::SpAIBinder binder_;
  std::shared_ptr<aidl_ai::IAiService> proxy_;
  pid_t pid_ = 0;
  int memfd_ = -1;
  Watchdog watchdog_;
};

// What a well-formed reply carried.
struct ReplyValues {
  ndk::ScopedAStatus status;
  int32_t number = 0;  // int32 results
  int64_t handle = 0;  // create
  std::string text;    // getVersion, the hash
  aidl_ai::AiBuffer buffer;
  std::vector<aidl_ai::AiTensorInfo> infos;
};

// The reply of a call that reached the implementation: a status header, and after an ok one the
// result of `code` and nothing more. Empty when well formed, else what is wrong.
std::string checkReply(uint32_t code, const AParcel* reply, ReplyValues* values);

// /proc/PID/fd entries, or -1 when they cannot be read (another user's process).
int descriptorCount(pid_t pid);
// Waits until the count stops changing (the platform closes ended sessions after a moment).
int settledDescriptorCount(pid_t pid, double seconds);
// Polls until the count is at most `target`, for at most `seconds`; returns the last count. With
// `stillSeconds`, also stops once the count has stood still above the target that long: where
// nothing is closing asynchronously any more (no connection ending), a leak does not go away by
// waiting.
int waitForDescriptors(pid_t pid, int target, double seconds, double stillSeconds = 0);
// The still time of the checks that count a service's descriptors while only their own
// connection is open.
inline constexpr double kDescriptorsStillSeconds = 1.0;
// VmRSS in KiB, or -1.
int64_t residentKiB(pid_t pid);
// The pid of the process listening at `name`'s registry socket (SO_PEERCRED), or 0.
pid_t servicePidByName(const std::string& name);

// A deterministic generator, the same on every host for a seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed ^ 0x9e3779b97f4a7c15ull) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }

 private:
  uint64_t state_;
};

// Writes `image` as a golden-corpus file (@target service CODE, @expect STATUS) with the comment
// lines of `description` and, between the words, the comments of `notes`; false with errno's
// reason.
bool saveImage(const std::string& path, const Image& image, binder_status_t expect,
               const std::string& description, const std::vector<Annotation>& notes,
               std::string* why);

double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace aiservice_conformance::internal
