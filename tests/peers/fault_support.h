// What the fault tests and their peer programs share: how a test looks at another process from
// outside (its descriptors and resident memory, through /proc), one-byte signals over pipes
// between a test and its peers, a fresh registry directory, and the "figure:" lines in which each
// fault test reports what it measured.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "test_support.h"

namespace fault_test {

// The number of descriptors open in process `pid` (entries of /proc/PID/fd); -1 when it cannot be
// read.
inline int descriptorCountOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The resident memory of process `pid` in bytes (the second field of /proc/PID/statm); -1 when it
// cannot be read.
inline long long residentBytesOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

// The processor time that process `pid` has used so far (user and system), in seconds; -1 when
// it cannot be read.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const size_t end = line.rfind(')');  // the command may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state ... cmajflt
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Calls `start` (which starts a peer) with this process's stderr sent to the file `path`, so that
// the peer's stderr goes there; restores stderr afterwards and returns what `start` returned.
template <typename Start>
auto withStderrTo(const std::string& path, Start start) {
  test_support::StderrCapture capture(path);
  auto result = start();
  capture.restore();
  return result;
}

// The lines of the file `path` that hold `needle`.
inline std::vector<std::string> linesWith(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A value of `read` once it has stopped changing: `stableReads` readings `intervalMs` apart agree
// (within `timeoutMs`, else the last reading). Used for the descriptor counts of processes whose
// ended sessions close their sockets on a platform thread a moment later.
template <typename Read>
auto settled(Read read, int stableReads = 10, int intervalMs = 10, int timeoutMs = 5000) {
  auto value = read();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int stable = 0; stable < stableReads && std::chrono::steady_clock::now() < deadline;) {
    usleep(static_cast<useconds_t>(intervalMs) * 1000);
    const auto now = read();
    stable = now == value ? stable + 1 : 0;
    value = now;
  }
  return value;
}

// A pipe whose ends are close-on-exec; a peer inherits one end through startPeerProgram's keepFds.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Kills (SIGKILL) and reaps a child process when destroyed, unless it was reaped already.
class KillOnExit {
 public:
  explicit KillOnExit(pid_t pid) : pid_(pid) {}
  ~KillOnExit() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  pid_t pid_;
};

// Writes one byte; false when the other end is gone.
inline bool signalByte(int fd, char byte) {
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Waits up to `timeoutMs` (-1: for ever) for one byte; the byte, or -1 on timeout, end of file or
// error.
inline int awaitByte(int fd, int timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? byte : -1;
}

// A fresh registry directory named in BINDER_HOST_DIR for this process and the peers it starts
// afterwards; removed (and the variable unset) when destroyed.
class TemporaryRegistry {
 public:
  TemporaryRegistry() : directory_(test_support::makeTempDirectory()) {
    setenv("BINDER_HOST_DIR", directory_.c_str(), 1);
  }
  ~TemporaryRegistry() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    unsetenv("BINDER_HOST_DIR");
  }
  TemporaryRegistry(const TemporaryRegistry&) = delete;
  TemporaryRegistry& operator=(const TemporaryRegistry&) = delete;
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

// Prints one "figure:" line on stdout, at once.
__attribute__((format(printf, 1, 2))) inline void figure(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("figure: ", stdout);
  std::vfprintf(stdout, format, arguments);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(arguments);
}

inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace fault_test
