// A look at the registry directory before a program uses it, so that a directory that cannot
// work is reported once, with what to do, instead of every look-up failing the same way.
//
// The directory must be a directory of this user, closed to group and others (the platform
// refuses it otherwise), searchable by this user (else no socket in it can be reached) and, for a
// service, writable (else it cannot make its socket there).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace aiservice_example {

struct RegistryState {
  // The directory does not exist (no service has registered there yet).
  bool missing = false;
  // Why it cannot be used, and what to do about it; empty when it is usable or missing.
  std::string problem;
};

inline RegistryState inspectRegistryDirectory(const std::string& directory, bool forPublishing) {
  RegistryState state;
  const std::string fix =
      "; set BINDER_HOST_DIR to a directory of your own with mode 0700 (mkdir -m 700 DIR), or "
      "fix this one";
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      state.missing = true;
      return state;
    }
    state.problem =
        "the registry directory " + directory + " cannot be examined: " + strerror(errno) + fix;
    return state;
  }
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
  if (!S_ISDIR(info.st_mode)) {
    state.problem = "the registry path " + directory + " is not a directory" + fix;
  } else if (info.st_uid != geteuid()) {
    state.problem = "the registry directory " + directory + " belongs to uid " +
                    std::to_string(info.st_uid) + ", not to this user (uid " +
                    std::to_string(geteuid()) + "), so services refuse it" + fix;
  } else if ((info.st_mode & 077) != 0) {
    state.problem = "the registry directory " + directory + " has mode " + mode +
                    ", open to group or others, so services refuse it; chmod 700 " + directory +
                    " or set BINDER_HOST_DIR to a directory of your own with mode 0700";
  } else if (faccessat(AT_FDCWD, directory.c_str(), forPublishing ? X_OK | W_OK : X_OK,
                       AT_EACCESS) != 0) {
    state.problem = "the registry directory " + directory + " has mode " + mode + ", which does " +
                    (forPublishing ? "not let its owner make a socket in it ("
                                   : "not let its owner reach the sockets in it (") +
                    strerror(errno) + "); chmod 700 " + directory;
  }
  return state;
}

}  // namespace aiservice_example
