// The binder_host/session.h functions: session pairs, serving and connecting sockets, listening on
// and connecting to a path, and what a program may ask of the session behind a remote binder.
#include <android/binder_process.h>
#include <binder_host/log.h>
#include <binder_host/session.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/end_reason.h"
#include "base/strong_ref.h"
#include "base/sys.h"
#include "base/unique_fd.h"
#include "process/process.h"
#include "ring.h"
#include "session/remote_binder.h"
#include "session/session.h"

namespace binder_host {

using internal::Process;
using internal::Session;

AIBinder* makeSessionPair(AIBinder* root) {
  if (root == nullptr) return nullptr;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "socketpair: %s", std::strerror(errno));
    return nullptr;
  }
  // The serving end is read by the pool.
  ABinderProcess_startThreadPool();
  std::shared_ptr<Session> server = Session::create(fds[0], root);
  std::shared_ptr<Session> client = Session::create(fds[1], nullptr);
  if (server == nullptr || client == nullptr) {
    if (server != nullptr) server->end(internal::EndReason::kNotNeeded);
    if (client != nullptr) client->end(internal::EndReason::kNotNeeded);
    return nullptr;
  }
  return client->remoteRoot();
}

binder_status_t serveSocket(int fd, AIBinder* root) {
  if (fd < 0 || root == nullptr) {
    if (fd >= 0) ::close(fd);
    return STATUS_BAD_VALUE;
  }
  return Session::create(fd, root) != nullptr ? STATUS_OK : STATUS_BAD_VALUE;
}

AIBinder* connectSocket(int fd) {
  if (fd < 0) return nullptr;
  std::shared_ptr<Session> session = Session::create(fd, nullptr);
  return session != nullptr ? session->remoteRoot() : nullptr;
}

namespace {

struct PathListener {
  std::string path;
  uint64_t listener = 0;
};
struct PathListeners {
  std::mutex mutex;
  std::unordered_map<uint64_t, PathListener> byId;
  uint64_t nextId = 1;
};
PathListeners& pathListeners() {
  static PathListeners* listeners = new PathListeners();
  return *listeners;
}

}  // namespace

uint64_t listenOnPath(const char* path, AIBinder* root) {
  sockaddr_un address{};
  if (path == nullptr || root == nullptr || std::strlen(path) >= sizeof(address.sun_path)) {
    binder_host::log(
        binder_host::LogLevel::kError, "listenOnPath: %s",
        root == nullptr ? "the root is null" : "the path does not fit a socket address");
    return 0;
  }
  std::string why;
  if (!Process::get().ready(&why)) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path, why.c_str());
    return 0;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  internal::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path,
                     std::strerror(errno));
    return 0;
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    binder_host::log(binder_host::LogLevel::kError, "listenOnPath(\"%s\"): %s", path,
                     std::strerror(errno));
    unlink(path);
    return 0;
  }
  auto served = std::make_shared<internal::StrongRef>(root);
  const uint64_t listener = Process::get().addListener(
      fd.release(), [served](int accepted) { Session::create(accepted, served->get()); });
  PathListeners& listeners = pathListeners();
  std::lock_guard<std::mutex> lock(listeners.mutex);
  const uint64_t id = listeners.nextId++;
  listeners.byId[id] = PathListener{path, listener};
  return id;
}

bool stopListening(uint64_t id) {
  PathListener entry;
  {
    PathListeners& listeners = pathListeners();
    std::lock_guard<std::mutex> lock(listeners.mutex);
    auto it = listeners.byId.find(id);
    if (it == listeners.byId.end()) return false;
    entry = std::move(it->second);
    listeners.byId.erase(it);
  }
  Process::get().removeListener(entry.listener);
  unlink(entry.path.c_str());
  return true;
}

AIBinder* connectToPath(const char* path) {
  sockaddr_un address{};
  if (path == nullptr || std::strlen(path) >= sizeof(address.sun_path)) return nullptr;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int result =
      internal::sys::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (result != 0) {
    ::close(fd);
    return nullptr;
  }
  return connectSocket(fd);
}

bool endSessionOf(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  if (binder == nullptr) return false;
  binder->session()->end({internal::EndReason::kEndedByOwner, "ended by its owner"});
  return true;
}

size_t liveSessionCount() { return Process::get().liveSessionCount(); }

size_t connectionCountOf(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  return binder != nullptr ? binder->session()->connectionCount() : 0;
}

void setSharedMemoryRings(int on) { internal::setRingOverride(on); }

bool usesSharedMemoryRings(AIBinder* remote) {
  internal::RemoteBinder* binder = internal::asRemote(remote);
  return binder != nullptr && binder->session()->ringActive();
}

}  // namespace binder_host
