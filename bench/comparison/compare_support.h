// Helpers shared by the comparison benchmarks and their peer programs: child processes, a
// temporary registry directory, the raw socket ping-pong that serves as the floor of a round trip,
// memfd buffers, and the content of the records that every encoding is built from.
//
// The floor protocol, over one Unix stream connection per client:
//
//   client -> server  FloorSetup (20 bytes, once): magic, request bytes, reply bytes, descriptors,
//                     how the server waits
//   then per round trip:
//   client -> server  `requestBytes` bytes carrying `requestFds` descriptors (SCM_RIGHTS, at most
//                     kMaxFdsPerMessage per sendmsg; the server closes each one it receives)
//   server -> client  `replyBytes` bytes
//
// That is the least a round trip of that size can cost on this machine: one send and one blocking
// receive on each side, no framing, no thread hand-off. The epoll variant of the server waits the
// way an event-driven thread pool does (epoll_wait on a one-shot registration, a non-blocking
// receive, re-arming with epoll_ctl, then the reply), to tell that cost apart from the rest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace compare {

// Prints the message with errno's text when `withErrno` and exits the process with status 2. For
// failures of the benchmark's own setup, which leave nothing meaningful to measure.
[[noreturn]] void die(const std::string& message, bool withErrno = true);

// A program started with posix_spawn whose standard input and output are pipes to this process.
// The child is expected to end when its standard input reaches end of file; the destructor closes
// that pipe, waits up to two seconds and then kills it. Move-only; one thread at a time.
class Child {
 public:
  Child() = default;
  // Starts `path` with `args` (argv[1] onwards) and the current environment; dies on failure.
  Child(const std::string& path, const std::vector<std::string>& args);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes `line` and a newline to the child's input; dies on failure.
  void writeLine(const std::string& line);
  // Reads one line from the child's output without the newline; dies on end of file.
  std::string readLine();
  pid_t pid() const { return pid_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

// A fresh directory under TMPDIR (or /tmp), removed with its files when destroyed.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The largest number of descriptors that Linux accepts in one SCM_RIGHTS message.
constexpr size_t kMaxFdsPerMessage = 253;

struct FloorSetup {
  uint32_t magic;
  uint32_t requestBytes;  // at least 4, and at least one byte per sendmsg of descriptors
  uint32_t replyBytes;    // at least 1
  uint32_t requestFds;    // descriptors sent with every request
  uint32_t serverWait;    // FloorWait
};

enum FloorWait : uint32_t {
  kFloorBlocking = 0,  // the server blocks in recvmsg
  kFloorEpoll = 1,     // the server waits in epoll_wait, one-shot, and re-arms for each request
  kFloorPoll = 2,      // both sides poll (non-blocking receives) up to kFloorPollNs, then block
};
// How long each side of a polling floor polls before it blocks.
constexpr int64_t kFloorPollNs = 50 * 1000;

// Waits until `fd` has bytes to read (or an error or end of file), polling with non-blocking
// peeks for up to `pollNs` nanoseconds before it leaves the rest to a blocking receive.
void pollBeforeReceive(int fd, int64_t pollNs);
constexpr uint32_t kFloorMagic = 0x524f4c46;  // "FLOR"

// Serves one floor connection until the peer closes it or breaks the protocol. Blocks.
void serveFloorConnection(int fd);

// Accepts floor connections on a listening socket, one thread each, until the socket is closed.
void serveFloorListener(int listenFd);

// A listening Unix stream socket bound to `path` (an existing file there is replaced); dies on
// failure.
int listenUnix(const std::string& path);
// A connected Unix stream socket; retries for up to five seconds while the path is not there yet,
// then dies.
int connectUnix(const std::string& path);

// The client end of a floor connection. Move-only; one thread at a time. With kFloorPoll the
// client polls too before each blocking receive.
class FloorClient {
 public:
  // Connects to `path` (a floor listener) or takes over `connectedFd` and sends the setup; dies on
  // failure. `fds` are sent, not taken over, with every request.
  FloorClient(const std::string& path, uint32_t requestBytes, uint32_t replyBytes,
              std::vector<int> fds = {}, FloorWait serverWait = kFloorBlocking);
  FloorClient(int connectedFd, uint32_t requestBytes, uint32_t replyBytes,
              std::vector<int> fds = {}, FloorWait serverWait = kFloorBlocking);
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // One round trip; false when the connection failed (errno is left set).
  bool roundTrip();

 private:
  void start();

  int fd_ = -1;
  FloorSetup setup_{};
  std::vector<int> fds_;
  std::vector<uint8_t> request_;
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> control_;
};

// A memfd of `size` bytes filled with a pattern; dies on failure. The caller owns it.
int makeMemfd(size_t size, const char* name = "compare-tensor");

// Sends all of `data`; false on failure.
bool sendAll(int fd, const void* data, size_t length);
// Receives exactly `length` bytes; false on failure or end of file.
bool receiveAll(int fd, void* data, size_t length);

// What one tensor of the benchmarks holds; the parcel and the protobuf encodings are both built
// from it, so they carry the same values. Shaped after an image input: element type, rank, four
// dimensions, and a buffer described by its size and offset.
struct TensorContent {
  int32_t value1 = 7;
  int32_t infoValue1 = 1;
  int32_t infoValue2 = 4;
  std::vector<int32_t> dims = {1, 224, 224, 3};
  std::vector<int32_t> handleInts = {150528, 0};
  int32_t bufferValue1 = 150528;
  int32_t bufferValue2 = 0;
};

// What the model of the benchmarks holds: three values, a configuration text and a buffer
// described by its size and offset.
struct ModelContent {
  int32_t value1 = 1;
  int32_t value2 = 2;
  int32_t value3 = 3;
  std::string configText = "{\"threads\":4,\"precision\":\"fp16\",\"cache\":\"/data/model\"}";
  std::vector<int32_t> handleInts = {4194304, 0};
  int32_t bufferValue1 = 4194304;
  int32_t bufferValue2 = 0;
};

// The version text that every benchmark service answers getVersion with.
inline const char* kVersionText = "aiservice 1.0.0 (benchmark)";

// Instance name under which the benchmark service registers.
inline const char* kServiceInstance = "vendor.velra.hardware.aiservice.IAiService/default";

// Reads lines from standard input until end of file, then exits the process at once (status 0).
// Peer programs run this on a thread of their own so that they end with the benchmark.
[[noreturn]] void exitWhenStdinCloses();

}  // namespace compare
