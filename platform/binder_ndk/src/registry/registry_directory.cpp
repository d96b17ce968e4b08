// Where the registry's directory is and whether it may be used: $BINDER_HOST_DIR, else
// $XDG_RUNTIME_DIR/binder_host, else the fallback /tmp/binder_host-<uid> (or, when that name is
// taken, a private directory of this user's named in the record $HOME/.binder_host_dir); the
// ownership and mode checks; service names and their socket paths (see binder_host/registry.h).
#include <binder_host/registry.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/sys.h"
#include "base/unique_fd.h"
#include "registry/registry_internal.h"

namespace binder_host {
namespace {

using internal::UniqueFd;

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

}  // namespace

namespace internal {

std::string checkRegistryDirectory(const std::string& directory, bool create, bool* missing) {
  return checkDirectory(directory, create, missing);
}

std::string resolveRegistryDirectory(bool create, std::string* reason) {
  const char* configured = getenv("BINDER_HOST_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/binder_host";
  return fallbackDirectory("/tmp", homeDirectory(), create, reason);
}

}  // namespace internal

std::string registryDirectory() {
  std::string reason;
  std::string directory = internal::resolveRegistryDirectory(/*create=*/false, &reason);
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

}  // namespace binder_host
