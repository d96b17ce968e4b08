// The service registry: AServiceManager_* over a directory of listening sockets (see
// binder_host/registry.h).
//
// Publishing takes an flock on "<directory>/.lock" (no service name can start with a dot) around
// the check for a live owner, the removal of a stale socket and the bind, so that two processes
// racing for one name cannot both win. Nothing under that lock waits on another process: the
// liveness probe is one non-blocking connect (a listener whose backlog is full is busy, hence
// alive). A name served by this process is looked up in-process and gives the local binder, as a
// client in the service's own process expects. Look-ups connect without blocking too, outside the
// in-process lock, and give up on a busy listener after kLookUpDeadline. Where the directory is,
// whether it may be used, and what a name's socket is called: registry_directory.cpp.
#include <android/binder_manager.h>
#include <binder_host/log.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/strong_ref.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "binder/binder_internal.h"
#include "process/process.h"
#include "registry/registry_internal.h"
#include "session/session.h"

namespace binder_host {
namespace {

using internal::Process;
using internal::Session;
using internal::UniqueFd;

// The binder a listener serves, held while it listens.
using ServedBinder = internal::StrongRef;

struct Registry {
  std::mutex mutex;
  struct Published {
    uint64_t listener;
    std::shared_ptr<ServedBinder> served;
  };
  std::unordered_map<std::string, Published> published;             // by socket path
  std::unordered_map<std::string, std::weak_ptr<Session>> clients;  // by socket path
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

void logFailure(const char* function, const char* name, const std::string& reason) {
  binder_host::log(binder_host::LogLevel::kError, "%s(\"%s\"): %s", function,
                   name != nullptr ? name : "", reason.c_str());
}

bool makeAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  if (path.size() >= sizeof(address->sun_path)) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}
// The outcome of one connection attempt.
enum class Attempt {
  kConnected,  // *fd is a connected, blocking socket
  kBusy,       // a process listens but its backlog is full: alive, not accepting now
  kNobody,     // nothing listens there (a stale socket, or no file)
  kFailed,     // another error, in *error
};

// One non-blocking connect to `path`; never waits for the listener.
Attempt connectOnce(const std::string& path, int* fd, int* error) {
  *fd = -1;
  *error = 0;
  sockaddr_un address;
  if (!makeAddress(path, &address)) {
    *error = ENAMETOOLONG;
    return Attempt::kFailed;
  }
  UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socketFd.get() < 0) {
    *error = errno;
    return Attempt::kFailed;
  }
  const int result = internal::sys::connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address),
                                            sizeof(address));
  if (result != 0) {
    *error = errno;
    if (errno == EAGAIN || errno == EINPROGRESS) return Attempt::kBusy;
    if (errno == ECONNREFUSED || errno == ENOENT) return Attempt::kNobody;
    return Attempt::kFailed;
  }
  // Sessions read and write their socket blocking.
  const int flags = fcntl(socketFd.get(), F_GETFL);
  if (flags < 0 || fcntl(socketFd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    return Attempt::kFailed;
  }
  *fd = socketFd.release();
  return Attempt::kConnected;
}

// Connects to `path`, trying again every 5 ms while its listener is busy, until `deadline`.
Attempt connectBy(const std::string& path, std::chrono::steady_clock::time_point deadline, int* fd,
                  int* error) {
  for (;;) {
    const Attempt attempt = connectOnce(path, fd, error);
    if (attempt != Attempt::kBusy || std::chrono::steady_clock::now() >= deadline) return attempt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Publishes under the directory lock. "" on success, else the reason.
std::string publishLocked(Registry& state, AIBinder* binder, const std::string& path) {
  if (state.published.count(path) != 0) return "the name is already published by this process";
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return "a file that is not a socket is in the way: " + path + "; remove it";
    }
    // One attempt that does not wait: the directory lock is held.
    int probe = -1;
    int error = 0;
    switch (connectOnce(path, &probe, &error)) {
      case Attempt::kConnected:
        ::close(probe);
        return "the name is already served by a live process";
      case Attempt::kBusy:
        return "the name is already served by a live process (busy: its backlog is full)";
      case Attempt::kFailed:
        return "cannot tell whether " + path + " is served: " + std::strerror(error);
      case Attempt::kNobody:
        break;
    }
    // Nobody answers: a socket left behind by a process that is gone.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    }
  }
  std::string transport;
  if (!Process::get().ready(&transport)) return transport;
  sockaddr_un address;
  makeAddress(path, &address);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::string("socket: ") + std::strerror(errno);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return "cannot bind " + path + ": " + std::strerror(errno);
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    const std::string reason = std::string("listen: ") + std::strerror(errno);
    unlink(path.c_str());
    return reason;
  }
  auto served = std::make_shared<ServedBinder>(binder);
  const uint64_t listener = Process::get().addListener(
      fd.release(), [served](int accepted) { Session::create(accepted, served->get()); });
  state.published[path] = Registry::Published{listener, served};
  return std::string();
}

// The root of the live cached client session to `path`, or null. Registry mutex held.
AIBinder* cachedClientLocked(Registry& state, const std::string& path) {
  auto cached = state.clients.find(path);
  if (cached == state.clients.end()) return nullptr;
  if (std::shared_ptr<Session> session = cached->second.lock()) {
    if (AIBinder* root = session->remoteRoot()) return root;
  }
  state.clients.erase(cached);
  return nullptr;
}

// The published binder of this process or a new client root; `reason` set when something is
// wrong beyond the name not being served (a bad name or directory, a busy or failing socket).
AIBinder* lookUp(const char* name, std::string* reason) {
  if (!checkServiceName(name, reason)) return nullptr;
  const std::string directory = internal::resolveRegistryDirectory(/*create=*/false, reason);
  if (directory.empty()) return nullptr;
  std::string path = socketPathIn(directory, name, reason);
  if (path.empty()) return nullptr;
  bool missing = false;
  std::string problem = internal::checkRegistryDirectory(directory, false, &missing);
  if (!problem.empty()) {
    if (!missing) *reason = problem;
    return nullptr;
  }
  Registry& state = registry();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto published = state.published.find(path);
    if (published != state.published.end()) {
      AIBinder* binder = published->second.served->get();
      binder->incStrong();
      return binder;
    }
    if (AIBinder* root = cachedClientLocked(state, path)) return root;
  }
  // Connected without the lock: other look-ups of this process go on meanwhile.
  int fd = -1;
  int error = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLookUpDeadline;
  switch (connectBy(path, deadline, &fd, &error)) {
    case Attempt::kConnected:
      break;
    case Attempt::kBusy:
      *reason = "the service at " + path + " accepted no connection within " +
                std::to_string(kLookUpDeadline.count()) +
                " ms (its backlog is full: it is stopped or flooded); try again later";
      return nullptr;
    case Attempt::kNobody:
      return nullptr;
    case Attempt::kFailed:
      *reason = "cannot connect to " + path + ": " + std::strerror(error);
      return nullptr;
  }
  std::shared_ptr<Session> session = Session::create(fd, nullptr);
  if (session == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state.mutex);
  // Another thread may have connected meanwhile: one remote root per name while it is held.
  if (AIBinder* root = cachedClientLocked(state, path)) {
    session->end(internal::EndReason::kNotNeeded);
    return root;
  }
  state.clients[path] = session;
  return session->remoteRoot();
}

}  // namespace

bool removeService(const char* name) {
  std::string reason;
  std::string path = serviceSocketPath(name, &reason);
  if (path.empty()) return false;
  Registry& state = registry();
  std::shared_ptr<ServedBinder> served;  // released after the lock
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.published.find(path);
  if (it == state.published.end()) return false;
  Process::get().removeListener(it->second.listener);
  unlink(path.c_str());
  served = std::move(it->second.served);
  state.published.erase(it);
  return true;
}

}  // namespace binder_host

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
  using namespace binder_host;
  if (binder == nullptr) {
    logFailure("AServiceManager_addService", instance, "the binder is null");
    return EX_ILLEGAL_ARGUMENT;
  }
  std::string reason;
  if (!checkServiceName(instance, &reason)) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_ARGUMENT;
  }
  const std::string directory = internal::resolveRegistryDirectory(/*create=*/true, &reason);
  if (directory.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_STATE;
  }
  const std::string path = socketPathIn(directory, instance, &reason);
  if (path.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_ARGUMENT;
  }
  bool missing = false;
  reason = internal::checkRegistryDirectory(directory, true, &missing);
  if (!reason.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_STATE;
  }
  UniqueFd lockFile(open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFile.get() < 0) {
    logFailure("AServiceManager_addService", instance,
               "cannot open the registry lock " + directory + "/.lock: " + std::strerror(errno));
    return EX_ILLEGAL_STATE;
  }
  (void)internal::sys::flock(lockFile.get(), LOCK_EX);  // publication goes on unlocked if it fails
  Registry& state = registry();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    reason = publishLocked(state, binder, path);
  }
  if (!reason.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_STATE;
  }
  return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
  std::string reason;
  AIBinder* binder = binder_host::lookUp(instance, &reason);
  if (binder == nullptr && !reason.empty()) {
    binder_host::logFailure("AServiceManager_checkService", instance, reason);
  }
  return binder;
}

AIBinder* AServiceManager_waitForService(const char* instance) {
  std::string reason;
  if (binder_host::serviceSocketPath(instance, &reason).empty()) {
    binder_host::logFailure("AServiceManager_waitForService", instance, reason);
    return nullptr;
  }
  bool logged = false;
  for (;;) {
    reason.clear();
    AIBinder* binder = binder_host::lookUp(instance, &reason);
    if (binder != nullptr) return binder;
    if (!reason.empty() && !logged) {
      // A directory that cannot be used may be fixed meanwhile: say so once and keep waiting.
      binder_host::logFailure("AServiceManager_waitForService", instance, reason);
      logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // extern "C"
