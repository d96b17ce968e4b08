// The service registry: AServiceManager_* over a directory of listening sockets (see
// binder_host/registry.h).
//
// Publishing takes an flock on "<directory>/.lock" (no service name can start with a dot) around
// the check for a live owner, the removal of a stale socket and the bind, so that two processes
// racing for one name cannot both win. A name served by this process is looked up in-process and
// gives the local binder, as a client in the service's own process expects.
#include <android/binder_manager.h>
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

#include "binder_internal.h"
#include "frame.h"
#include "process.h"
#include "session.h"

namespace binder_host {
namespace {

using internal::Process;
using internal::Session;
using internal::UniqueFd;

// The binder a listener serves, held while it listens.
struct ServedBinder {
  // The constructor takes a strong reference and the destructor gives it back, so copying is
  // deleted: a copy would give back a reference it never took. The registry entry and the listener
  // callback share one instance through shared_ptr, and the reference goes with the last of them.
  explicit ServedBinder(AIBinder* b) : binder(b) { binder->incStrong(); }
  ~ServedBinder() { binder->decStrong(); }
  ServedBinder(const ServedBinder&) = delete;
  ServedBinder& operator=(const ServedBinder&) = delete;
  AIBinder* binder;
};

// The mutex guards both maps. The keys are full socket paths, not service names, so the same name
// under another registry directory is a separate entry.
struct Registry {
  std::mutex mutex;
  struct Published {
    uint64_t listener;
    std::shared_ptr<ServedBinder> served;
  };
  std::unordered_map<std::string, Published> published;             // by socket path
  // Weak, so that remembering a session for reuse does not keep it alive.
  std::unordered_map<std::string, std::weak_ptr<Session>> clients;  // by socket path
};

// Allocated once and never deleted, so no destructor runs at process exit while another thread may
// still be using the maps.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

void logFailure(const char* function, const char* name, const std::string& reason) {
  std::fprintf(stderr, "binder_host: %s(\"%s\"): %s\n", function, name != nullptr ? name : "",
               reason.c_str());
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
  // Explicit ASCII ranges do not depend on the locale. '@' is not among them, so serviceSocketPath
  // can put it in place of the slash without two names ever sharing a path.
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
  // The comparison is >= because the terminating NUL needs a byte too: with the 108-byte sun_path
  // of Linux, a path of 107 characters still fits. The copy below includes that NUL.
  if (path.size() >= sizeof(address->sun_path)) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Checks that `directory` is ours alone. `create`: make it (mode 0700) when missing. "" when it
// is fine, else the reason; `missing` set when it does not exist (and was not created).
std::string checkDirectory(const std::string& directory, bool create, bool* missing) {
  *missing = false;
  // mkdir makes only the last component, so the parent must exist. EEXIST is no failure here: the
  // checks below decide whether what is there can be used.
  if (create && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create the registry directory " + directory + ": " + std::strerror(errno);
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path fails the directory check below
  // even when it points to a directory.
  if (lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) *missing = true;
    return "cannot use the registry directory " + directory + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "the registry path " + directory + " is not a directory";
  if (info.st_uid != geteuid()) {
    return "the registry directory " + directory + " belongs to another user";
  }
  // 077 selects the permission bits of group and others: mode 0700 leaves 0 and passes, while 0750
  // leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) {
    return "the registry directory " + directory + " is open to group or others";
  }
  return std::string();
}

// Connects to `path`: the connected socket, or -1 with errno set.
int connectTo(const std::string& path) {
  sockaddr_un address;
  if (!makeAddress(path, &address)) {
    // makeAddress does not set errno, and callers are promised a meaningful one with -1.
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  // Retried after a signal: otherwise an interrupted probe would make publishLocked take a live
  // owner's socket for a stale one and unlink it.
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // close may overwrite errno, so the error from connect is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Publishes under the directory lock. "" on success, else the reason.
std::string publishLocked(Registry& state, AIBinder* binder, const std::string& path) {
  // The caller holds state.mutex as well as the directory lock. A second publication of a name is
  // refused, not swapped in; removeService has to come first.
  if (state.published.count(path) != 0) return "the name is already published by this process";
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return "a file that is not a socket is in the way: " + path;
    // The probe is a real connection: a live owner sees a client that connects and closes at once.
    int probe = connectTo(path);
    if (probe >= 0) {
      ::close(probe);
      return "the name is already served by a live process";
    }
    // Nobody answers: a socket left behind by a process that is gone.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    }
  }
  std::string transport;
  // Asked before bind creates the socket file, so that a failure here leaves nothing on disk.
  if (!Process::get().ready(&transport)) return transport;
  sockaddr_un address;
  // The result needs no check: serviceSocketPath has already refused paths too long for sun_path.
  makeAddress(path, &address);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::string("socket: ") + std::strerror(errno);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return "cannot bind " + path + ": " + std::strerror(errno);
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    // The text is built before unlink, which could change errno. The unlink is needed because
    // closing a bound socket does not remove its file, and the name would look taken by a stale
    // socket.
    const std::string reason = std::string("listen: ") + std::strerror(errno);
    unlink(path.c_str());
    return reason;
  }
  auto served = std::make_shared<ServedBinder>(binder);
  // The listener takes over the descriptor. Its callback holds its own share of the binder and
  // opens one serving session, with that binder as root, for each accepted connection.
  const uint64_t listener = Process::get().addListener(
      fd.release(), [served](int accepted) { Session::create(accepted, served->binder); });
  state.published[path] = Registry::Published{listener, served};
  return std::string();
}

// The root of a live client session to `path`, connecting when there is none. Null when nothing
// answers.
AIBinder* connectClient(Registry& state, const std::string& path) {
  auto cached = state.clients.find(path);
  if (cached != state.clients.end()) {
    if (std::shared_ptr<Session> session = cached->second.lock()) {
      // A session that has ended but is still referenced gives a null root; its entry is then
      // dropped and a new connection is made.
      if (AIBinder* root = session->remoteRoot()) return root;
    }
    state.clients.erase(cached);
  }
  int fd = connectTo(path);
  if (fd < 0) return nullptr;
  // A null root marks the connecting side. Session::create closes the descriptor itself when it
  // fails, so there is no close here.
  std::shared_ptr<Session> session = Session::create(fd, nullptr);
  if (session == nullptr) return nullptr;
  state.clients[path] = session;
  return session->remoteRoot();
}

// The published binder of this process or a new client root; `reason` set for a bad name or
// directory.
AIBinder* lookUp(const char* name, std::string* reason) {
  std::string path = serviceSocketPath(name, reason);
  if (path.empty()) return nullptr;
  bool missing = false;
  std::string problem = checkDirectory(registryDirectory(), false, &missing);
  if (!problem.empty()) {
    // A missing directory only means that nothing has been published yet, so the reason stays
    // empty and callers log nothing.
    if (!missing) *reason = problem;
    return nullptr;
  }
  Registry& state = registry();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto published = state.published.find(path);
  if (published != state.published.end()) {
    // Taken while the mutex is held: once it is released, removeService could drop the registry's
    // reference. The caller owns this new reference.
    published->second.served->binder->incStrong();
    return published->second.served->binder;
  }
  return connectClient(state, path);
}

}  // namespace

// The environment is read on each call, and an empty variable counts as unset. Processes find each
// other only if they arrive at the same directory; with neither variable set, user 1000 gets
// /tmp/binder_host-1000.
std::string registryDirectory() {
  const char* configured = getenv("BINDER_HOST_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/binder_host";
  return "/tmp/binder_host-" + std::to_string(geteuid());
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
  // Needed besides validPart, which allows single dots inside a part and so would accept "a..b/x".
  if (text.find("..") != std::string::npos) {
    *reason = "the name contains \"..\"";
    return false;
  }
  return validPart(text.substr(0, slash), "interface", reason) &&
         validPart(text.substr(slash + 1), "instance", reason);
}

std::string serviceSocketPath(const char* name, std::string* reason) {
  if (!checkServiceName(name, reason)) return std::string();
  std::string text(name);
  // checkServiceName guarantees exactly one slash, so find cannot fail. For example,
  // "a.IFoo/default" becomes the file name "a.IFoo@default".
  text[text.find('/')] = '@';
  std::string path = registryDirectory() + "/" + text;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *reason = "the socket path " + path + " is too long (" + std::to_string(path.size()) +
              " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + ")";
    return std::string();
  }
  return path;
}

// Works only on names this process published; a bad name or one served elsewhere gives false. It
// stops the listener and removes the name, but does not itself end sessions already accepted.
bool removeService(const char* name) {
  std::string reason;
  std::string path = serviceSocketPath(name, &reason);
  if (path.empty()) return false;
  Registry& state = registry();
  // Locals are destroyed in reverse order, so declaring this before the lock guard makes it
  // outlive the guard. Dropping the last reference may run the binder's own cleanup, which must
  // not find the registry mutex held.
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
  const std::string path = serviceSocketPath(instance, &reason);
  if (path.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_ARGUMENT;
  }
  const std::string directory = registryDirectory();
  bool missing = false;
  reason = checkDirectory(directory, true, &missing);
  if (!reason.empty()) {
    logFailure("AServiceManager_addService", instance, reason);
    return EX_ILLEGAL_STATE;
  }
  // Closing the descriptor on return releases the lock. The file itself stays: if it were removed,
  // two processes could hold locks on two different files of the same name.
  UniqueFd lockFile(open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lockFile.get() < 0) {
    logFailure("AServiceManager_addService", instance,
               std::string("cannot open the registry lock: ") + std::strerror(errno));
    return EX_ILLEGAL_STATE;
  }
  int locked;
  do {
    // Taken before state.mutex, so that waiting for another process does not block lookups in this
    // one. Each call opens the file anew, so the lock also holds off other publishing threads of
    // this process.
    locked = flock(lockFile.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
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
  // An empty reason means the service is simply not there, which is an ordinary answer and is not
  // logged.
  if (binder == nullptr && !reason.empty()) {
    binder_host::logFailure("AServiceManager_checkService", instance, reason);
  }
  return binder;
}

AIBinder* AServiceManager_waitForService(const char* instance) {
  std::string reason;
  // Checked once up front: a malformed name can never appear, and the loop below has no time
  // limit.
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
    // Nothing signals a new service, so the lookup is repeated; no lock is held during the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // extern "C"
