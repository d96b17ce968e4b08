// Listing and cleaning the registry directory (binder_host/registry.h): what tools such as
// binder-host show, apart from publication and look-up.
//
// A name is probed with a non-blocking connect: accepted, or refused for a full backlog (EAGAIN),
// means a process listens; ECONNREFUSED means the socket file outlived its process. The
// credentials of an accepted connection are those of the process that listens. The connection is
// closed at once: the serving side sees a session that ends with nothing in use, which it does
// not report.
#include <binder_host/registry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/sys.h"
#include "base/unique_fd.h"
#include "registry/registry_internal.h"

namespace binder_host {
namespace {

enum class Probe { kAlive, kStale, kGone };

using internal::UniqueFd;

Probe probe(const std::string& path, pid_t* pid, uid_t* uid) {
  *pid = -1;
  *uid = static_cast<uid_t>(-1);
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return Probe::kGone;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Probe::kGone;
  const int result =
      internal::sys::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (result != 0) {
    if (errno == ECONNREFUSED) return Probe::kStale;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Probe::kAlive;  // backlog full
    return Probe::kGone;
  }
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    *pid = credentials.pid;
    *uid = credentials.uid;
  }
  return Probe::kAlive;
}

// The service name of a directory entry ("pkg.IName@instance" -> "pkg.IName/instance"), or ""
// for entries that are not one.
std::string nameOfEntry(const std::string& entry) {
  const size_t at = entry.find('@');
  if (at == std::string::npos) return std::string();
  std::string name = entry;
  name[at] = '/';
  std::string ignored;
  return checkServiceName(name.c_str(), &ignored) ? name : std::string();
}

// The socket entries of `directory` that carry service names, sorted by name.
bool socketEntries(const std::string& directory, std::vector<ServiceEntry>* out,
                   std::string* reason) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    *reason = "cannot read the registry directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    const std::string name = nameOfEntry(file);
    if (name.empty()) continue;
    ServiceEntry service;
    service.name = name;
    service.path = directory + "/" + file;
    struct stat info {};
    if (lstat(service.path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    out->push_back(std::move(service));
  }
  closedir(dir);
  std::sort(out->begin(), out->end(),
            [](const ServiceEntry& a, const ServiceEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace

bool listServices(std::vector<ServiceEntry>* services, std::string* reason) {
  services->clear();
  const std::string directory = registryDirectory();
  bool missing = false;
  std::string problem = internal::checkRegistryDirectory(directory, false, &missing);
  if (missing) return true;
  if (!problem.empty()) {
    *reason = problem;
    return false;
  }
  std::vector<ServiceEntry> found;
  if (!socketEntries(directory, &found, reason)) return false;
  for (ServiceEntry& service : found) {
    const Probe state = probe(service.path, &service.pid, &service.uid);
    if (state == Probe::kGone) continue;  // removed meanwhile
    service.alive = state == Probe::kAlive;
    services->push_back(std::move(service));
  }
  return true;
}

bool removeStaleServices(std::vector<std::string>* removed, std::string* reason) {
  removed->clear();
  const std::string directory = registryDirectory();
  bool missing = false;
  std::string problem = internal::checkRegistryDirectory(directory, false, &missing);
  if (missing) return true;
  if (!problem.empty()) {
    *reason = problem;
    return false;
  }
  // The lock publication holds around its check, removal and bind: no name is bound between
  // the probe below and the removal.
  UniqueFd lock(
      open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    *reason = "cannot open the registry lock " + directory + "/.lock: " + std::strerror(errno);
    return false;
  }
  const int locked = internal::sys::flock(lock.get(), LOCK_EX);
  if (locked != 0) {
    *reason = "cannot lock the registry " + directory + ": " + std::strerror(errno);
    return false;
  }
  std::vector<ServiceEntry> found;
  if (!socketEntries(directory, &found, reason)) return false;
  bool ok = true;
  for (const ServiceEntry& service : found) {
    pid_t pid;
    uid_t uid;
    if (probe(service.path, &pid, &uid) != Probe::kStale) continue;
    if (unlink(service.path.c_str()) == 0) {
      removed->push_back(service.name);
    } else if (errno != ENOENT) {
      if (ok) *reason = "cannot remove " + service.path + ": " + std::strerror(errno);
      ok = false;
    }
  }
  return ok;
}

}  // namespace binder_host
