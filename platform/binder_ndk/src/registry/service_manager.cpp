// The service registry: AServiceManager_* over a directory of listening sockets (see
// binder_host/registry.h).
//
// Publishing takes an flock on "<directory>/.lock" (no service name can start with a dot) around
// the check for a live owner, the removal of a stale socket and the bind, so that two processes
// racing for one name cannot both win. Nothing under that lock waits on another process: the
// liveness probe is one non-blocking connect (a listener whose backlog is full is busy, hence
// alive). A name served by this process is looked up in-process and gives the local binder, as a
// client in the service's own process expects. Look-ups connect without blocking too, outside the
// in-process lock, and give up on a busy listener after kLookUpDeadline.
#include <android/binder_manager.h>
#include <binder_host/log.h>
#include <binder_host/registry.h>
#include <binder_host/session.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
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
#include "registry_internal.h"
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

bool validPart(const std::string& part, const char* what, std::string* reason) {
  if (part.empty()) {
    *reason = std::string("the ") + what + " part is empty";
    return false;
  }
  if (part[0] == '.') {
    *reason = std::string("the ") + what + " part starts with a dot";
    return false;
  }
  for (char c : part) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) {
      *reason = std::string("the ") + what + " part has a character outside [A-Za-z0-9._-]";
      return false;
    }
  }
  return true;
}

bool makeAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  if (path.size() >= sizeof(address->sun_path)) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Checks that `directory` is ours alone. `create`: make it (mode 0700) when missing. "" when it
// is fine, else the reason, which says what to do; `missing` set when it does not exist (and was
// not created).
std::string checkDirectory(const std::string& directory, bool create, bool* missing) {
  *missing = false;
  if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create the registry directory " + directory + ": " + std::strerror(errno) +
           "; set BINDER_HOST_DIR to a directory of your own";
  }
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) *missing = true;
    return "cannot use the registry directory " + directory + ": " + std::strerror(errno) +
           "; set BINDER_HOST_DIR to a directory of your own";
  }
  if (!S_ISDIR(info.st_mode)) {
    return "the registry path " + directory +
           " is not a directory (a symbolic link or another file); remove it or set "
           "BINDER_HOST_DIR to a directory of your own";
  }
  if (info.st_uid != geteuid()) {
    return "the registry directory " + directory + " belongs to another user (uid " +
           std::to_string(info.st_uid) + "); set BINDER_HOST_DIR to a directory of your own";
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "the registry directory " + directory + " is open to its group or others (mode " + mode +
           "); chmod 700 it or set BINDER_HOST_DIR to a private directory";
  }
  return std::string();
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

// The home directory of this user: $HOME, else the password database's; "" when neither.
std::string homeDirectory() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return std::string();
}

// The directory named in the per-user record `record`: "" when there is none, or when the record
// is not a regular file of ours that only we can write (then `untrusted` is set).
std::string readRecord(const std::string& record, bool* untrusted) {
  *untrusted = false;
  UniqueFd fd(open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT) *untrusted = true;
    return std::string();
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 022) != 0 || info.st_size > 4096) {
    *untrusted = true;
    return std::string();
  }
  char text[4097];
  const ssize_t n = internal::sys::read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return std::string();
  std::string path(text, static_cast<size_t>(n));
  const size_t newline = path.find('\n');
  if (newline != std::string::npos) path.resize(newline);
  if (path.empty() || path[0] != '/') return std::string();
  return path;
}

// Writes `directory` as the content of the record: a new file renamed over the old one, so that a
// reader sees one record or the other, whole.
bool writeRecord(const std::string& record, const std::string& directory, std::string* reason) {
  std::string temporary = record + ".XXXXXX";
  UniqueFd fd(mkostemp(&temporary[0], O_CLOEXEC));
  if (fd.get() < 0) {
    *reason = "cannot write the record " + record + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = directory + "\n";
  if (!internal::sys::writeAll(fd.get(), text.data(), text.size()) ||
      rename(temporary.c_str(), record.c_str()) != 0) {
    *reason = "cannot write the record " + record + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The registry directory for the environment, with the fallback resolved (and, when `create`,
// made). "" with the reason when there is none to be had.
std::string resolveDirectory(bool create, std::string* reason) {
  const char* configured = getenv("BINDER_HOST_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/binder_host";
  return fallbackDirectory("/tmp", homeDirectory(), create, reason);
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
  const std::string directory = resolveDirectory(/*create=*/false, reason);
  if (directory.empty()) return nullptr;
  std::string path = socketPathIn(directory, name, reason);
  if (path.empty()) return nullptr;
  bool missing = false;
  std::string problem = checkDirectory(directory, false, &missing);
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

namespace internal {

std::string checkRegistryDirectory(const std::string& directory, bool create, bool* missing) {
  return checkDirectory(directory, create, missing);
}

}  // namespace internal

std::string registryDirectory() {
  std::string reason;
  std::string directory = resolveDirectory(/*create=*/false, &reason);
  return directory.empty() ? "/tmp/binder_host-" + std::to_string(geteuid()) : directory;
}

std::string fallbackDirectory(const std::string& tmp, const std::string& home, bool create,
                              std::string* reason) {
  const std::string shared = tmp + "/binder_host-" + std::to_string(geteuid());
  struct stat info {};
  if (lstat(shared.c_str(), &info) != 0) {
    if (errno == ENOENT) return shared;
  } else if (S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
    return shared;
  }
  // Taken, by another user or by something that is not a private directory: a private directory
  // of our own, named in a record in the home directory, which only we can write.
  if (home.empty()) {
    *reason = shared +
              " is not a private directory of this user and there is no home directory to "
              "record another in; set BINDER_HOST_DIR to a directory of your own";
    return std::string();
  }
  const std::string record = home + "/.binder_host_dir";
  bool untrusted = false;
  std::string recorded = readRecord(record, &untrusted);
  bool missing = false;
  if (!recorded.empty() && checkDirectory(recorded, false, &missing).empty()) return recorded;
  if (untrusted) {
    *reason = "the record " + record +
              " is not a file that only this user can write; remove it or set BINDER_HOST_DIR "
              "to a directory of your own";
    return std::string();
  }
  if (!create) return std::string();
  std::string made = shared + "-XXXXXX";
  if (mkdtemp(&made[0]) == nullptr) {
    *reason = "cannot make a private registry directory under " + tmp + ": " +
              std::strerror(errno) + "; set BINDER_HOST_DIR to a directory of your own";
    return std::string();
  }
  if (!writeRecord(record, made, reason)) {
    rmdir(made.c_str());
    *reason += "; set BINDER_HOST_DIR to a directory of your own";
    return std::string();
  }
  // Two processes may each have made one at once: the record says which one is used.
  recorded = readRecord(record, &untrusted);
  if (recorded != made) {
    rmdir(made.c_str());
    if (recorded.empty() || !checkDirectory(recorded, false, &missing).empty()) {
      *reason = "the record " + record + " changed while it was written; try again";
      return std::string();
    }
  }
  return recorded;
}

bool checkServiceName(const char* name, std::string* reason) {
  if (name == nullptr || name[0] == '\0') {
    *reason = "the name is empty";
    return false;
  }
  const std::string text(name);
  const size_t slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
    *reason = "the name must be <interface>/<instance>, with exactly one slash";
    return false;
  }
  if (text.find("..") != std::string::npos) {
    *reason = "the name contains \"..\"";
    return false;
  }
  return validPart(text.substr(0, slash), "interface", reason) &&
         validPart(text.substr(slash + 1), "instance", reason);
}

std::string serviceSocketPath(const char* name, std::string* reason) {
  return socketPathIn(registryDirectory(), name, reason);
}

std::string socketPathIn(const std::string& directory, const char* name, std::string* reason) {
  if (!checkServiceName(name, reason)) return std::string();
  std::string text(name);
  text[text.find('/')] = '@';
  std::string path = directory + "/" + text;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *reason = "the socket path " + path + " is too long (" + std::to_string(path.size()) +
              " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + ")";
    return std::string();
  }
  return path;
}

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
  const std::string directory = resolveDirectory(/*create=*/true, &reason);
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
  reason = checkDirectory(directory, true, &missing);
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
