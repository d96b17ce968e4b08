// The service registry of the host: where AServiceManager_* (binder_manager.h) keep their
// sockets, how names are checked, and a seam for tests.
//
// The registry is a directory of listening Unix-domain sockets, one per published name:
// $BINDER_HOST_DIR when set and not empty, else $XDG_RUNTIME_DIR/binder_host when that is set,
// else the fallback below. It is created with mode 0700 on first publication and refused (by
// addService, checkService and waitForService alike) when it exists but is not a directory owned
// by this user, or when its group or others have any access to it. The name "pkg.IName/instance"
// is served at "<directory>/pkg.IName@instance".
//
// Look-ups never wait on a service for long: the connect does not block, and a service whose
// backlog is full (stopped, or flooded) is tried again every 5 ms until kLookUpDeadline, after
// which checkService gives null and logs why. Publishing probes a name's socket with one
// non-blocking connect under the directory lock, so a busy service never holds that lock.
//
// Each failure is logged once, as one line on stderr: the function, the name, the directory or
// path concerned and what to do about it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace binder_host {

// How long checkService (and each attempt of waitForService) keeps trying a service whose
// listening socket's backlog is full.
inline constexpr std::chrono::milliseconds kLookUpDeadline{1000};

// The registry directory for the current environment, with the fallback resolved but nothing
// created or checked. When no directory can be had it gives "/tmp/binder_host-<uid>", which
// addService then refuses with the reason.
std::string registryDirectory();

// The directory used when neither BINDER_HOST_DIR nor XDG_RUNTIME_DIR is set, under `tmp`
// ("/tmp" for the registry): "<tmp>/binder_host-<uid>" when it does not exist or is a private
// directory of this user. When it is anything else (another user made it first, or it is a
// symbolic link), a private directory "<tmp>/binder_host-<uid>-XXXXXX" made with mkdtemp and
// named in the record "<home>/.binder_host_dir", which must be a regular file of this user that
// nobody else can write. `create`: make that directory and record when there is no usable one.
// "" when there is none (yet, without `create`); `reason` set when there cannot be one (no home
// directory, an untrusted record, a failed mkdtemp), saying to set BINDER_HOST_DIR.
std::string fallbackDirectory(const std::string& tmp, const std::string& home, bool create,
                              std::string* reason);

// Checks a service name: an interface part and an instance part, each non-empty, made of
// [A-Za-z0-9._-], not starting with a dot, joined by exactly one slash, with no ".." anywhere.
// False with the reason otherwise.
bool checkServiceName(const char* name, std::string* reason);

// The socket path for `name` in the current registry directory, or "" with the reason when the
// name is invalid or the path does not fit in a Unix socket address with its terminator (at most
// sizeof(sun_path) - 1 bytes).
std::string serviceSocketPath(const char* name, std::string* reason);

// The same in `directory`.
std::string socketPathIn(const std::string& directory, const char* name, std::string* reason);

// Stops publishing `name` from this process: closes its listening socket and removes the socket
// file. Sessions already accepted keep running. False when this process does not publish it.
bool removeService(const char* name);

// One name of the registry directory, as listServices finds it.
struct ServiceEntry {
  std::string name;  // "pkg.IName/instance"
  std::string path;  // its socket
  // A process listens on the socket (a connection was accepted). False: the socket is stale,
  // left behind by a process that is gone.
  bool alive = false;
  pid_t pid = -1;  // of the process that listens, -1 when not alive
  uid_t uid = static_cast<uid_t>(-1);
};

// Every name in the registry directory, sorted by name, each probed with one connection that is
// closed at once (the peer's credentials say who serves it; no transaction is made). Files that
// are not sockets or whose names are not service names are left out. A missing directory is an
// empty registry. False with the reason when the directory cannot be used (not ours, open to
// others, not a directory, unreadable).
bool listServices(std::vector<ServiceEntry>* services, std::string* reason);

// Removes the stale sockets of the registry directory (those no process listens on), under the
// lock that publication takes, so that a name being published meanwhile is never removed.
// `removed` gets the names removed. False with the reason when the directory cannot be used or a
// stale socket cannot be removed (the others are still removed).
bool removeStaleServices(std::vector<std::string>* removed, std::string* reason);

}  // namespace binder_host
