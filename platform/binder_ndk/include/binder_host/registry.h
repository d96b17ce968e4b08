// The service registry of the host: where AServiceManager_* (binder_manager.h) keep their
// sockets, how names are checked, and a seam for tests.
//
// The registry is a directory of listening Unix-domain sockets, one per published name:
// $BINDER_HOST_DIR when set and not empty, else $XDG_RUNTIME_DIR/binder_host when that is set,
// else /tmp/binder_host-<uid>. It is created with mode 0700 on first publication and refused
// when it exists but is not a directory owned by this user, or when group or others have access
// to it. The name "pkg.IName/instance" is served at "<directory>/pkg.IName@instance".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace binder_host {

// The registry directory for the current environment (neither created nor checked).
std::string registryDirectory();

// Checks a service name: an interface part and an instance part, each non-empty, made of
// [A-Za-z0-9._-], not starting with a dot, joined by exactly one slash, with no ".." anywhere.
// False with the reason otherwise.
bool checkServiceName(const char* name, std::string* reason);

// The socket path for `name` in the current registry directory, or "" with the reason when the
// name is invalid or the path does not fit in a Unix socket address.
std::string serviceSocketPath(const char* name, std::string* reason);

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
