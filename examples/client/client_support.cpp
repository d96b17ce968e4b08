/*
 * Supplies the client's messages, its connection to the service, and a session that runs a
 * generated dense model and checks the answers. connect() polls for the service and yields the
 * binder and interface that MappedBuffer and DenseSession work with. A session is prepared, run as
 * often as wanted, verified against a local computation and finished; its destructor covers paths
 * that stop early. Steps report their own failure through error() and return an exit status, so
 * callers pass the status on without another message. The first error text and the progress flag
 * are shared by the whole process and guarded for use from several threads.
 */
#include "client_support.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "dense_protocol.h"
#include "log_line.h"
#include "registry_check.h"

// On the host the platform says where its registry is; a device build has no such directory.
#if __has_include(<binder_host/registry.h>)
#include <binder_host/registry.h>
// Chooses at compile time between asking the host platform about the registry and the simpler
// device paths; the value is 0 where the host header does not exist.
#define AISERVICE_EXAMPLES_HOST_REGISTRY 1
#else
#define AISERVICE_EXAMPLES_HOST_REGISTRY 0
#endif

namespace aiservice_client {

using aidl_ai::AiAllocateInfo;
using aidl_ai::AiBuffer;
using aidl_ai::AiContext;
using aidl_ai::AiModel;
using aidl_ai::AiTensor;
using aidl_ai::AiTensorInfo;
using aidl_ai::IAiService;
using aiservice_example::kUsageInput;
using aiservice_example::kUsageModel;
using aiservice_example::kUsageOutput;

namespace {

// Accepts an empty binder and answers false for it. The check makes no call, so it reports the
// last known state; a service can still die right after it.
bool alive(const ndk::SpAIBinder& binder) {
  return binder.get() != nullptr && AIBinder_isAlive(binder.get());
}

}  // namespace

// ---- Messages -----------------------------------------------------------------------------------

std::string format(const char* pattern, ...) {
  // Formats into a stack buffer first and uses the heap only for long text. A result of 511
  // characters still fits in small with its terminating zero; one of 512 takes the second pass.
  va_list arguments;
  va_start(arguments, pattern);
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves arguments
  // untouched for a second pass.
  va_copy(copy, arguments);
  const int length = vsnprintf(small, sizeof(small), pattern, copy);
  va_end(copy);
  std::string text;
  if (length >= 0 && static_cast<size_t>(length) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(length));
  } else if (length >= 0) {
    // One byte more than the text, for the zero that vsnprintf writes; the resize after it drops
    // that byte again. A negative length, an encoding error, matches neither branch and gives an
    // empty text.
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&text[0], text.size(), pattern, arguments);
    text.resize(static_cast<size_t>(length));
  }
  va_end(arguments);
  return text;
}

namespace {

// Guards gFirstError, which any thread that reports an error may set.
std::mutex gErrorMutex;
std::string gFirstError;
// A progress line is on the terminal (stderr) and must be cleared before a message.
std::atomic<bool> gProgressShown{false};

// `always`: printed whatever BINDER_HOST_LOG says (--verbose asked for it).
void message(aiservice_example::Level level, const std::string& text, bool always = false) {
  // Returns before the progress flag is touched, so a suppressed message leaves the progress line
  // on the terminal.
  if (!always && !aiservice_example::lineEnabled(level)) return;
  std::string line = aiservice_example::formatLine(level, kProgram, text) + "\n";
  // exchange lets exactly one thread see the flag as set, so the line is cleared once. The
  // sequence goes back to column one and erases to the end of the line.
  if (gProgressShown.exchange(false)) line = "\r\033[K" + line;
  // The clearing sequence, text and newline go out as one string, which keeps them together when
  // several threads report.
  aiservice_example::writeAll(STDERR_FILENO, line);
}

}  // namespace

void error(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    // Only the first text is kept, since later errors are often consequences of it. It is recorded
    // even when the log level suppresses the printed line.
    if (gFirstError.empty()) gFirstError = text;
  }
  message(aiservice_example::Level::kError, text);
}

void warn(const std::string& text) { message(aiservice_example::Level::kWarn, text); }

void info(const std::string& text) { message(aiservice_example::Level::kInfo, text); }

// Whoever draws a progress line must set this again after each message, because printing a message
// resets it.
void setProgressShown(bool shown) { gProgressShown.store(shown); }
bool progressShown() { return gProgressShown.load(); }

std::string firstError() {
  // The return value is copied while the lock is held, so the caller gets a text that no other
  // thread can change.
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return gFirstError;
}

// ---- Finding the service ------------------------------------------------------------------------

std::string Target::name() const {
  return std::string(aiservice_example::kServiceInterface) + "/" + instance;
}

// Gives the directory used in messages, and on the host also the one connect() inspects. Without
// the host header the result can be a phrase instead of a path, so it must not be opened as one
// there.
std::string registryDirectory() {
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  return binder_host::registryDirectory();
#else
  const char* directory = getenv("BINDER_HOST_DIR");
  if (directory != nullptr && *directory != '\0') return directory;
  return "the platform's default (BINDER_HOST_DIR is not set)";
#endif
}

// Returns an empty string when the instance name can be used, otherwise the reason it cannot.
std::string checkInstance(const std::string& instance) {
  if (instance.empty()) return "the instance name is empty";
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  const std::string name = std::string(aiservice_example::kServiceInterface) + "/" + instance;
  std::string reason;
  // Two separate conditions: the full name must be well formed, and a socket path must be
  // obtainable for it. Either check leaves its explanation in reason.
  if (!binder_host::checkServiceName(name.c_str(), &reason)) return reason;
  if (binder_host::serviceSocketPath(name.c_str(), &reason).empty()) return reason;
#else
  if (instance.find('/') != std::string::npos) return "the instance name contains a slash";
#endif
  return std::string();
}

#if AISERVICE_EXAMPLES_HOST_REGISTRY
namespace {

// Whether the environment names the registry directory (else the platform's fallback is used).
bool directoryConfigured() {
  for (const char* variable : {"BINDER_HOST_DIR", "XDG_RUNTIME_DIR"}) {
    const char* value = getenv(variable);
    // A variable that is set but empty counts as not set.
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace
#endif

// Looks the service up until it is found or waitSeconds have passed, then asks it for its
// interface. *connection is written only on success; a failure leaves it as it was and has already
// been reported.
int connect(const Target& target, Connection* connection) {
  const std::string name = target.name();
  // The steady clock keeps the wait right when the wall clock is changed. The cast is needed
  // because fractional seconds in double do not convert implicitly to the clock's integer ticks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(target.waitSeconds));
  ndk::SpAIBinder binder;
  bool missing = false;
  // The shared default directory, taken by something else: the first service to start makes a
  // private one and records it, which registryDirectory() then gives.
  std::string sharedTaken;
  for (;;) {
#if AISERVICE_EXAMPLES_HOST_REGISTRY
    // Examined here, once per attempt: a directory that cannot work is said once, and the
    // platform is not asked to fail the same way again and again.
    const aiservice_example::RegistryState registry =
        aiservice_example::inspectRegistryDirectory(registryDirectory(), /*forPublishing=*/false);
    // Cleared on each attempt, so a problem seen earlier does not outlive its cause once a service
    // has recorded a private directory.
    sharedTaken.clear();
    if (!registry.problem.empty()) {
      // A directory the user chose is not going to be replaced by another, so its problem ends the
      // wait at once. With the default directory a service may still provide a private one, and
      // polling goes on.
      if (directoryConfigured()) {
        error(registry.problem);
        return kExitRegistry;
      }
      sharedTaken = registry.problem;
    }
    // In both cases there is no place to look in yet, so the lookup is skipped for this attempt.
    // Without the host header, missing stays false and the lookup below runs unconditionally.
    missing = registry.missing || !sharedTaken.empty();
    if (!missing)
#endif
    {
      binder = ndk::SpAIBinder(AServiceManager_checkService(name.c_str()));
    }
    // The deadline is tested after the lookup, so a wait of 0 seconds still makes one full
    // attempt.
    if (binder.get() != nullptr || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The three messages tell apart a shared directory that cannot be used, a directory that does
  // not exist, and one that exists without this service in it, since the user has to do something
  // different for each.
  if (binder.get() == nullptr) {
    if (!sharedTaken.empty()) {
      error(
          format("service %s not found: no service has made its private registry directory "
                 "yet, and the shared one cannot be used (%s) (waited %.1f s); start "
                 "aiservice-reference-service, or set BINDER_HOST_DIR for both",
                 name.c_str(), sharedTaken.c_str(), target.waitSeconds));
    } else if (missing) {
      error(
          format("service %s not found: the registry directory %s does not exist, so no "
                 "service has registered there (waited %.1f s); start "
                 "aiservice-reference-service with the same BINDER_HOST_DIR",
                 name.c_str(), registryDirectory().c_str(), target.waitSeconds));
    } else {
      error(
          format("service %s not found in registry directory %s (waited %.1f s); is "
                 "aiservice-reference-service running with the same BINDER_HOST_DIR?",
                 name.c_str(), registryDirectory().c_str(), target.waitSeconds));
    }
    return kExitNotFound;
  }
  std::shared_ptr<IAiService> service = IAiService::fromBinder(binder);
  if (service == nullptr) {
    // fromBinder asks the service for its interface: a service that refuses or closes the
    // connection (at its descriptor limit, or past its sessions for this process) fails that
    // question too. A ping tells the two apart; a service that answers it is asked once more.
    const binder_status_t reached = AIBinder_ping(binder.get());
    // No answer to the ping is reported as a connection problem, with the transport status as
    // text, and not as a wrong interface.
    if (reached != STATUS_OK) {
      error(
          format("%s in %s did not answer: %s; it refused or closed the connection (it may "
                 "be out of descriptors or refusing this process's connections: its log says "
                 "which)",
                 name.c_str(), registryDirectory().c_str(),
                 ndk::ScopedAStatus::fromStatus(reached).getDescription().c_str()));
      return kExitServiceDied;
    }
    service = IAiService::fromBinder(binder);
  }
  // The service answered the ping but still did not give the interface, so something else is
  // registered under this name.
  if (service == nullptr) {
    error(format("%s in %s does not serve %s", name.c_str(), registryDirectory().c_str(),
                 IAiService::descriptor));
    return kExitFailed;
  }
  connection->binder = std::move(binder);
  connection->service = std::move(service);
  return kExitOk;
}

// Tells whether a socket file still stands at the service's registered path, without connecting to
// it. Builds without the host registry cannot know and answer false.
bool socketStillRegistered(const Target& target) {
#if AISERVICE_EXAMPLES_HOST_REGISTRY
  std::string reason;
  const std::string path = binder_host::serviceSocketPath(target.name().c_str(), &reason);
  struct stat info {};
  // lstat does not follow symbolic links, so a link at that path does not count as a socket, even
  // if it points to one.
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
#else
  (void)target;
  return false;
#endif
}

// Prints one message for a status that is not ok and returns the matching exit status. Transport
// failures give kExitServiceDied, and a refusal or any other exception gives kExitFailed, so
// scripts can tell a lost service from one that said no.
int reportFailure(const std::string& call, const ndk::ScopedAStatus& status) {
  const binder_exception_t exception = status.getExceptionCode();
  if (exception == EX_TRANSACTION_FAILED) {
    const binder_status_t transport = status.getStatus();
    if (transport == STATUS_DEAD_OBJECT) {
      error(format("the service died during %s (STATUS_DEAD_OBJECT)", call.c_str()));
    } else {
      error(format("%s failed in transport: %s (status %d)", call.c_str(),
                   status.getDescription().c_str(), static_cast<int>(transport)));
    }
    return kExitServiceDied;
  }
  if (exception == EX_SERVICE_SPECIFIC) {
    const int32_t code = status.getServiceSpecificError();
    const char* name = aiservice_example::serviceErrorName(code);
    // The name is added only if the code has one: code 5 prints as "(error 5 NAME)" when it is in
    // the table and as "(error 5)" when it is not.
    error(format("the service refused %s: %s (error %d%s%s)", call.c_str(), status.getMessage(),
                 static_cast<int>(code), name != nullptr ? " " : "", name != nullptr ? name : ""));
    return kExitFailed;
  }
  error(format("%s failed: %s", call.c_str(), status.getDescription().c_str()));
  return kExitFailed;
}

// ---- MappedBuffer -------------------------------------------------------------------------------

MappedBuffer::~MappedBuffer() {
  // Released before reset(), which clears the buffer_ that the call sends. A dead service is not
  // called, and quiet keeps a destructor from printing errors.
  if (service_ != nullptr && alive(binder_)) (void)release(/*quiet=*/true);
  reset();
}

// Takes over the mapping and the duty to release it. The exchanged address and size leave the
// source with nothing to unmap.
MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : service_(std::move(other.service_)),
      binder_(std::move(other.binder_)),
      clientId_(other.clientId_),
      what_(std::move(other.what_)),
      buffer_(std::move(other.buffer_)),
      address_(std::exchange(other.address_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {
  // A null service_ marks a buffer with nothing to give back, so the source's destructor makes no
  // releaseBuffer call.
  other.service_ = nullptr;
}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer held so far is given back and unmapped first; overwriting the members would lose
    // the only record of it. The self-assignment test above keeps this from destroying the very
    // buffer being moved.
    if (service_ != nullptr && alive(binder_)) (void)release(/*quiet=*/true);
    reset();
    service_ = std::move(other.service_);
    other.service_ = nullptr;
    binder_ = std::move(other.binder_);
    clientId_ = other.clientId_;
    what_ = std::move(other.what_);
    buffer_ = std::move(other.buffer_);
    address_ = std::exchange(other.address_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Drops this process's side only: the mapping, the descriptors in buffer_ and the reference to the
// service. It does not call the service, so a buffer that is still held there needs release()
// first.
void MappedBuffer::reset() {
  if (address_ != nullptr) munmap(address_, static_cast<size_t>(bytes_));
  address_ = nullptr;
  bytes_ = 0;
  buffer_ = AiBuffer();
  service_ = nullptr;
}

namespace {
bool gVerbose = false;
}  // namespace

void setVerbose(bool on) { gVerbose = on; }
bool verbose() { return gVerbose; }

void verboseLine(const std::string& text) {
  // Passes always, because --verbose should show these lines even when the log level would hide
  // debug output.
  if (gVerbose) message(aiservice_example::Level::kDebug, text, /*always=*/true);
}

// Asks the service for a buffer of the given size, checks what came back and maps it. Starts with
// reset(), so release an earlier buffer before allocating again. floats() may be used only after
// kExitOk.
int MappedBuffer::allocate(const Connection& connection, int32_t clientId, int32_t bytes,
                           int32_t usage, const std::string& what) {
  reset();
  AiAllocateInfo info;
  info.value1 = bytes;
  info.value2 = usage;
  AiBuffer buffer;
  ndk::ScopedAStatus status = connection.service->allocateBuffer(clientId, info, &buffer);
  if (!status.isOk()) return reportFailure("allocateBuffer (" + what + ")", status);
  // Tested here as well as in verboseLine, so the records are not turned into text when nobody
  // will read it.
  if (verbose()) {
    verboseLine("allocateBuffer(" + std::to_string(clientId) + ", " + info.toString() + ") -> " +
                buffer.toString());
  }
  // Ownership is recorded before the checks below, so a buffer that fails one of them is still
  // given back by release() or the destructor.
  service_ = connection.service;
  binder_ = connection.binder;
  clientId_ = clientId;
  what_ = what;
  buffer_ = std::move(buffer);

  // A buffer from the service is checked before it is mapped: a file that could shrink under the
  // mapping would fault this process on access.
  const auto& handle = buffer_.nativeHandle;
  struct stat info2 {};
  // The order matters: the sizes of fds and ints are tested before their first elements are read,
  // and fstat runs only on a descriptor that exists. A file larger than requested is accepted, a
  // smaller one is not.
  if (handle.fds.size() != 1 || handle.ints.empty() || handle.ints[0] != bytes ||
      fstat(handle.fds[0].get(), &info2) != 0 || info2.st_size < bytes) {
    error(format("the %s buffer from the service is malformed (want one memfd of %d bytes)",
                 what.c_str(), bytes));
    return kExitFailed;
  }
  const int seals = fcntl(handle.fds[0].get(), F_GET_SEALS);
  // A negative answer means that the descriptor does not support seals at all, so it is refused
  // just like a memfd without the shrink seal.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    error(format("the %s buffer from the service is not sealed against shrinking", what.c_str()));
    return kExitFailed;
  }
  // Shared, so that values written here reach the service and its results appear here without a
  // copy.
  void* address = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                       handle.fds[0].get(), 0);
  if (address == MAP_FAILED) {
    error(format("cannot map the %s buffer: %s", what.c_str(), strerror(errno)));
    return kExitFailed;
  }
  address_ = address;
  bytes_ = bytes;
  return kExitOk;
}

// Gives the buffer back to the service but leaves the local mapping in place until reset() or the
// destructor. Calling it again, or on a buffer never allocated, does nothing and returns kExitOk.
int MappedBuffer::release(bool quiet) {
  if (service_ == nullptr) return kExitOk;
  // Moved out before the call, so a release that fails is not tried a second time by the
  // destructor.
  std::shared_ptr<IAiService> service = std::move(service_);
  service_ = nullptr;
  int32_t result = -1;
  ndk::ScopedAStatus status = service->releaseBuffer(clientId_, buffer_, &result);
  if (quiet) return status.isOk() ? kExitOk : kExitFailed;
  if (!status.isOk()) return reportFailure("releaseBuffer (" + what_ + ")", status);
  if (result != aiservice_example::kResultOk) {
    error(format("releaseBuffer (%s) answered %d", what_.c_str(), static_cast<int>(result)));
    return kExitFailed;
  }
  return kExitOk;
}

// Fills a record with its own descriptors for the same memory, because descriptors have one owner
// and this buffer still needs its own for release(). After a failure the copy may hold some
// duplicates, which close with it.
int MappedBuffer::duplicate(AiBuffer* copy) const {
  *copy = AiBuffer();
  for (const auto& fd : buffer_.nativeHandle.fds) {
    ndk::ScopedFileDescriptor dup = fd.dup();
    // Checked before anything else is called, so errno still belongs to the failed dup.
    if (dup.get() < 0) {
      error(format("dup of the %s buffer's descriptor: %s", what_.c_str(), strerror(errno)));
      return kExitFailed;
    }
    copy->nativeHandle.fds.push_back(std::move(dup));
  }
  copy->nativeHandle.ints = buffer_.nativeHandle.ints;
  copy->value1 = buffer_.value1;
  copy->value2 = buffer_.value2;
  return kExitOk;
}

// ---- The generated model ------------------------------------------------------------------------

namespace {

// splitmix64: the same sequence for a seed on every machine and compiler, unlike the standard
// library's distributions.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state advances by a fixed step and the rest only mixes a copy of it. Unsigned arithmetic
    // wraps around by definition, so the sequence does not depend on the platform.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), exactly representable in float.
  float symmetric() {
    // The shift keeps the top 24 bits, 0 to 16777215, and the division by 2 to the 23rd maps them
    // to 0 up to just under 2. So 0 gives -1, 8388608 gives 0 and 16777215 gives about 0.99999988.
    return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0);
  }

 private:
  uint64_t state_;
};

}  // namespace

// Returns an empty string when the shape fits, otherwise the reason. It is to be asked before a
// DenseSession is prepared, whose own size arithmetic is in 32 bits.
std::string checkDenseShape(const DenseShape& shape) {
  // The model's weights and bias must fit in one buffer, and so must each batch.
  const int64_t inputs = shape.inputs;
  const int64_t outputs = shape.outputs;
  // Computed in 64 bits, so large dimensions do not wrap before the comparison. 1000 inputs and
  // 500 outputs need (500000 + 500) * 4 = 2002000 bytes; a batch of 8 then needs 8 * 1000 * 4 =
  // 32000 for its larger side.
  const int64_t modelBytes = (inputs * outputs + outputs) * static_cast<int64_t>(sizeof(float));
  if (modelBytes > aiservice_example::kMaxBufferBytes ||
      shape.batch * std::max(inputs, outputs) * static_cast<int64_t>(sizeof(float)) >
          aiservice_example::kMaxBufferBytes) {
    return "the model or its batch does not fit in one buffer of " +
           std::to_string(aiservice_example::kMaxBufferBytes) + " bytes";
  }
  return std::string();
}

DenseSession::DenseSession(const Connection& connection, int32_t clientId, const DenseShape& shape)
    : connection_(connection), clientId_(clientId), shape_(shape) {}

DenseSession::~DenseSession() {
  // Best effort on a path that failed; a dead service has dropped everything by itself.
  inputs_.clear();
  outputs_.clear();
  // The tensors above are cleared in either case, since their duplicated descriptors belong to
  // this process. The buffers release themselves after this body, as members.
  if (!alive(connection_.binder)) return;
  int32_t result = 0;
  // The flags tell how far prepare() got and are cleared by finish(), so nothing is undone twice.
  // The model goes before the handle it was loaded into.
  if (modelLoaded_) (void)connection_.service->unloadModel(handle_, &result);
  if (haveHandle_) (void)connection_.service->release(handle_, &result);
}

// Brings the session to the point where run() can be called: handle, generated model, tensor
// descriptions, then buffers and tensors. It stops at the first failure and leaves what was
// already made to the destructor.
int DenseSession::prepare(const std::string& sessionName) {
  const int32_t n = shape_.inputs;
  const int32_t m = shape_.outputs;
  IAiService& service = *connection_.service;

  AiContext context;
  // The lists go together by position: "name" with sessionName, "notify" with "all". An entry
  // added to one needs its partner in the other.
  context.list1 = {"name", "notify"};
  context.list2 = {sessionName, "all"};
  ndk::ScopedAStatus status = service.create(clientId_, context, &handle_);
  if (!status.isOk()) return reportFailure("create", status);
  if (verbose()) {
    verboseLine("create(" + std::to_string(clientId_) + ", " + context.toString() + ") -> " +
                std::to_string(handle_));
  }
  // Set only once create has succeeded, so a refused create is not followed by a release of a
  // handle that does not exist.
  haveHandle_ = true;

  // W (m x n, row-major) then b (m), scaled so that outputs stay near 1 whatever n is.
  Generator generator(shape_.seed);
  // With n = 4 the scale is 0.5, so weights lie in [-0.5, 0.5). Weights, bias and inputs are drawn
  // from one generator in this order; changing the order changes the model that a seed stands for.
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  weights_.resize(static_cast<size_t>(n) * static_cast<size_t>(m));
  for (float& w : weights_) w = generator.symmetric() * scale;
  bias_.resize(static_cast<size_t>(m));
  for (float& b : bias_) b = generator.symmetric() * 0.5f;
  inputValues_.resize(static_cast<size_t>(n) * static_cast<size_t>(shape_.batch));
  for (float& x : inputValues_) x = generator.symmetric();

  // For n = 3 and m = 2 this is (6 + 2) * 4 = 32 bytes: six weights followed by two biases, the
  // layout the two copies below write.
  const int32_t modelBytes = (n * m + m) * static_cast<int32_t>(sizeof(float));
  if (int rc = modelBuffer_.allocate(connection_, clientId_, modelBytes, kUsageModel, "model");
      rc != kExitOk) {
    return rc;
  }
  std::copy(weights_.begin(), weights_.end(), modelBuffer_.floats());
  std::copy(bias_.begin(), bias_.end(), modelBuffer_.floats() + weights_.size());

  AiModel model;
  model.value1 = n;
  model.value2 = m;
  model.value3 = aiservice_example::kModelFormatVersion;
  model.config.text = std::string("activation=") + (shape_.relu ? "relu" : "none") +
                      ";name=generated-seed-" + std::to_string(shape_.seed);
  // The model record gets duplicates, while modelBuffer_ keeps its own descriptor for the release
  // further down.
  if (int rc = modelBuffer_.duplicate(&model.buffer); rc != kExitOk) return rc;
  int32_t result = -1;
  status = service.loadModel(handle_, model, &result);
  if (!status.isOk()) return reportFailure("loadModel", status);
  if (verbose()) {
    verboseLine("loadModel(" + std::to_string(handle_) + ", " + model.toString() + ") -> " +
                std::to_string(result));
  }
  // Set as soon as the call went through, before its result is judged, so the cleanup also unloads
  // after an unexpected answer.
  modelLoaded_ = true;
  if (result != aiservice_example::kResultOk) {
    error(format("loadModel answered %d", static_cast<int>(result)));
    return kExitFailed;
  }
  // The model buffer is no longer needed: the service copied the model.
  if (int rc = modelBuffer_.release(); rc != kExitOk) return rc;

  std::vector<AiTensorInfo> inputInfo;
  std::vector<AiTensorInfo> outputInfo;
  status = service.getInputTensorsInfo(handle_, &inputInfo);
  if (!status.isOk()) return reportFailure("getInputTensorsInfo", status);
  status = service.getOutputTensorsInfo(handle_, &outputInfo);
  if (!status.isOk()) return reportFailure("getOutputTensorsInfo", status);
  if (verbose()) {
    verboseLine("getInputTensorsInfo(" + std::to_string(handle_) + ") -> " +
                recordsText(inputInfo));
    verboseLine("getOutputTensorsInfo(" + std::to_string(handle_) + ") -> " +
                recordsText(outputInfo));
  }
  // Accepts exactly one float tensor of one dimension: a length of 3 needs value2 = 12 and values
  // = {3}. The size test comes first, so info[0] exists when it is read.
  auto describes = [](const std::vector<AiTensorInfo>& info, int32_t length) {
    return info.size() == 1 && info[0].value1 == aiservice_example::kTensorTypeFloat32 &&
           info[0].value2 == length * static_cast<int32_t>(sizeof(float)) &&
           info[0].values == std::vector<int32_t>{length};
  };
  // Beyond comparing shapes, this guarantees the first element of both lists, which fillTensors is
  // given below.
  if (!describes(inputInfo, n) || !describes(outputInfo, m)) {
    error(
        format("the service describes the model's tensors differently from the model loaded "
               "(%zu input and %zu output descriptions)",
               inputInfo.size(), outputInfo.size()));
    return kExitFailed;
  }

  // One buffer for all inputs and one for all outputs; each tensor is a slice at its offset.
  const int32_t inputBytes = n * shape_.batch * static_cast<int32_t>(sizeof(float));
  const int32_t outputBytes = m * shape_.batch * static_cast<int32_t>(sizeof(float));
  if (int rc = inputBuffer_.allocate(connection_, clientId_, inputBytes, kUsageInput, "input");
      rc != kExitOk) {
    return rc;
  }
  if (int rc = outputBuffer_.allocate(connection_, clientId_, outputBytes, kUsageOutput, "output");
      rc != kExitOk) {
    return rc;
  }
  std::copy(inputValues_.begin(), inputValues_.end(), inputBuffer_.floats());
  if (int rc = fillTensors(&inputs_, inputBuffer_, inputInfo[0], n); rc != kExitOk) return rc;
  if (int rc = fillTensors(&outputs_, outputBuffer_, outputInfo[0], m); rc != kExitOk) return rc;
  return kExitOk;
}

// Makes one tensor per batch entry, each with its own duplicate of the buffer's descriptor, so a
// batch of 16 opens 16 descriptors for each side. These stay open until the tensors are cleared.
int DenseSession::fillTensors(std::vector<AiTensor>* tensors, const MappedBuffer& buffer,
                              const AiTensorInfo& info, int32_t length) {
  tensors->clear();
  for (int32_t k = 0; k < shape_.batch; ++k) {
    AiTensor tensor;
    // The slice's offset in bytes: with a length of 3, entry 2 starts at 2 * 3 * 4 = 24.
    tensor.value1 = k * length * static_cast<int32_t>(sizeof(float));
    tensor.tensorInfo = info;
    if (int rc = buffer.duplicate(&tensor.buffer); rc != kExitOk) return rc;
    tensors->push_back(std::move(tensor));
  }
  return kExitOk;
}

// Fills the output buffer with NaN, so a value the service does not write cannot pass for a result
// left by an earlier run. Call it before run() and after prepare(), which maps the buffer.
void DenseSession::poisonOutputs() {
  std::fill(outputBuffer_.floats(),
            outputBuffer_.floats() + static_cast<size_t>(shape_.outputs) * shape_.batch,
            std::numeric_limits<float>::quiet_NaN());
}

// Sends the tensors built by prepare(), so it can be repeated without any new setup. The call
// argument is only the label for error messages.
int DenseSession::run(const std::string& call) {
  int32_t result = -1;
  ndk::ScopedAStatus status = connection_.service->run(handle_, inputs_, outputs_, &result);
  if (!status.isOk()) return reportFailure(call, status);
  if (verbose()) {
    verboseLine("run(" + std::to_string(handle_) + ", " + recordsText(inputs_) + ", " +
                recordsText(outputs_) + ") -> " + std::to_string(result));
  }
  if (result != aiservice_example::kResultOk) {
    error(format("%s answered %d", call.c_str(), static_cast<int>(result)));
    return kExitFailed;
  }
  return kExitOk;
}

// Recomputes each output from the local weights, bias and inputs and compares it with the output
// buffer, so it has to come after run() and before finish(). The allowed difference has an
// absolute and a relative part: with a tolerance of 0.001 and an expected value of 4 it is 0.005.
int DenseSession::verify(double tolerance, Verification* verification) {
  const size_t n = static_cast<size_t>(shape_.inputs);
  const size_t m = static_cast<size_t>(shape_.outputs);
  const float* got = outputBuffer_.floats();
  *verification = Verification();
  double worst = 0.0;
  for (size_t k = 0; k < static_cast<size_t>(shape_.batch); ++k) {
    // Keeps at most the first 8 outputs of each batch entry; an entry with fewer outputs is copied
    // whole.
    verification->preview.emplace_back(got + k * m, got + k * m + std::min<size_t>(m, 8));
    for (size_t i = 0; i < m; ++i) {
      // Summed in double, so the reference value carries less rounding error than the float result
      // it is compared with.
      double expected = bias_[i];
      for (size_t j = 0; j < n; ++j) {
        expected += static_cast<double>(weights_[i * n + j]) * inputValues_[k * n + j];
      }
      if (shape_.relu && expected < 0.0) expected = 0.0;
      const double value = got[k * m + i];
      const double difference = std::fabs(value - expected);
      // NaN (a value never written) fails this test as well.
      if (!(difference <= tolerance + tolerance * std::fabs(expected))) {
        // Each mismatch is counted but only the first 10 are stored, which bounds the report
        // however bad the output is.
        if (++verification->mismatches <= 10) {
          verification->firstMismatches.push_back({k, i, value, expected});
        }
        // A comparison with NaN is false, so the line below would miss it; infinity makes an
        // unwritten value show up in maxError.
        if (std::isnan(value)) worst = std::numeric_limits<double>::infinity();
      }
      if (difference > worst) worst = difference;
    }
  }
  verification->values = m * static_cast<size_t>(shape_.batch);
  verification->maxError = worst;
  if (verification->mismatches != 0) {
    error(format("%zu of %zu output values differ from the local computation (tolerance %g)",
                 verification->mismatches, verification->values, tolerance));
    return kExitFailed;
  }
  return kExitOk;
}

// The orderly counterpart of the destructor: it reports failures and stops at the first one.
// Tensors go first, then the model, the buffers and finally the handle.
int DenseSession::finish() {
  inputs_.clear();
  outputs_.clear();
  int32_t result = -1;
  if (modelLoaded_) {
    ndk::ScopedAStatus status = connection_.service->unloadModel(handle_, &result);
    // Cleared before the status is looked at, so the destructor does not repeat an unload that
    // failed. The handle's flag below is treated the same way.
    modelLoaded_ = false;
    if (!status.isOk()) return reportFailure("unloadModel", status);
  }
  if (int rc = inputBuffer_.release(); rc != kExitOk) return rc;
  if (int rc = outputBuffer_.release(); rc != kExitOk) return rc;
  if (haveHandle_) {
    ndk::ScopedAStatus status = connection_.service->release(handle_, &result);
    haveHandle_ = false;
    if (!status.isOk()) return reportFailure("release", status);
  }
  return kExitOk;
}

}  // namespace aiservice_client
