// The trace file: made safely, written by the writer thread (the head, then each batch of lines
// where the trailer was and the trailer after them), and rewritten at its size limit.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sys.h"
#include "trace/trace_internal.h"

namespace binder_host::internal::trace {
namespace {

// A line and when it happened: a batch is written in time order, so that the oldest are the
// first to go at the size limit.
using TimedLines = std::vector<std::pair<int64_t, std::string>>;

bool writeAll(int fd, const std::string& text, off_t offset) {
  return sys::pwriteAll(fd, text.data(), text.size(), offset);
}

// Opens the directory that holds `path`'s last component without following a symbolic link in
// any component, so that a link planted in a shared directory cannot send a privileged process's
// trace elsewhere. Sets *name to the last component. -1 (errno set) when a component is a link
// or not a directory, or the path names no file.
int openParentDirectory(const std::string& path, std::string* name) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == ".." || path.back() == '/') {
    errno = EISDIR;
    return -1;
  }
  int dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir >= 0) *name = parts.back();
  return dir;
}

// Makes `name` in `dir` this process's trace file: a new file (O_EXCL), or this user's own
// regular file of an earlier trace that no other process is writing, emptied. Anything else is
// refused: another user's file, a link, a file with a second name, a file another process writes.
// The file stays locked (flock) while it is written. -1 with *why set when refused.
int createTraceFile(int dir, const std::string& name, std::string* why) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool fresh = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (!fresh && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                 st.st_nlink != 1)) {
    ::close(fd);
    *why = "it exists and is not a file of this user's own";
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    *why = "another process is writing it";
    return -1;
  }
  if (!fresh && (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0)) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string trailer(const State& s) {
  std::string out = ",\n";
  appendf(&out,
          "{\"name\":\"binder_host_trace_loss\",\"ph\":\"M\",\"pid\":%d,\"args\":{"
          "\"lost_thread_buffer_full\":%llu,\"dropped_oldest_size_limit\":%llu}}\n]}\n",
          static_cast<int>(s.pid), static_cast<unsigned long long>(s.lostBufferFull),
          static_cast<unsigned long long>(s.lostLimit));
  return out;
}

// Past the size limit: writes a new file (header, metadata, the loss note, the newest half of the
// event lines copied from the old file, trailer) and renames it over the old one. The lines are
// copied in chunks, never held in memory.
bool compactFile(State& s) {
  // Nothing of the state changes unless the new file is in place: a failed rewrite drops nothing.
  const off_t half = static_cast<off_t>(s.options.limitBytes / 2);
  size_t drop = 0;
  while (drop < s.lineStarts.size() && s.bodyEnd - s.lineStarts[drop] > half) ++drop;
  const off_t keepFrom = drop == s.lineStarts.size() ? s.bodyEnd : s.lineStarts[drop];
  const uint64_t lostBefore = s.lostLimit;
  std::string lossNote = sizeLimitEvent(s.pid, lostBefore + drop, now());

  std::string head = "{\"traceEvents\":[\n";
  for (size_t i = 0; i < s.meta.size(); ++i) {
    if (i > 0) head.append(",\n");
    head.append(s.meta[i]);
  }
  head.append(",\n");
  head.append(lossNote);
  // A new file beside the old one, renamed over it: never an existing file, whoever made it.
  const std::string tmp = s.name + ".tmp." + std::to_string(s.pid);
  const int fd =
      ::openat(s.dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  bool ok = writeAll(fd, head, 0);
  off_t to = static_cast<off_t>(head.size());
  std::vector<char> chunk(256 * 1024);
  for (off_t from = keepFrom; ok && from < s.bodyEnd;) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), s.bodyEnd - from));
    const ssize_t n = sys::pread(s.fd, chunk.data(), want, from);
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = writeAll(fd, std::string(chunk.data(), static_cast<size_t>(n)), to);
    from += n;
    to += n;
  }
  s.lostLimit = lostBefore + drop;  // what the new file's trailer says
  if (!ok || !writeAll(fd, trailer(s), to) ||
      ::renameat(s.dir, tmp.c_str(), s.dir, s.name.c_str()) != 0) {
    const int saved = errno;
    s.lostLimit = lostBefore;
    ::close(fd);
    ::unlinkat(s.dir, tmp.c_str(), 0);
    errno = saved;
    return false;
  }
  s.lineStarts.erase(s.lineStarts.begin(), s.lineStarts.begin() + static_cast<ptrdiff_t>(drop));
  s.lossNote = std::move(lossNote);
  const off_t shift = static_cast<off_t>(head.size()) - keepFrom;
  for (off_t& start : s.lineStarts) start += shift;
  ::close(s.fd);
  s.fd = fd;
  s.bodyEnd = to;
  return true;
}

// Takes what one ring holds: its thread's name the first time (into `text`, a metadata line),
// its events and the count of those it lost (into `lines`).
void takeRing(State& s, ThreadBuffer& buffer, std::string* text, TimedLines* lines) {
  const uint64_t head = buffer.head.load(std::memory_order_acquire);
  uint64_t tail = buffer.tail.load(std::memory_order_relaxed);
  if (head != tail && !buffer.named) {
    buffer.named = true;
    std::string line = threadNameEvent(s.pid, s.processName, buffer);
    s.meta.push_back(line);
    text->append(",\n");
    text->append(line);
  }
  for (; tail != head; ++tail) {
    Event& event = buffer.slots[tail & (kSlots - 1)];
    std::string line;
    formatEvent(event, s.pid, buffer.tid, &line);
    lines->emplace_back(event.start, std::move(line));
    if (event.server && (event.flags & FLAG_ONEWAY) != 0 && event.received != 0 &&
        event.callId != 0) {
      std::string begin, end;
      formatQueued(event, s.pid, buffer.tid, &begin, &end);
      lines->emplace_back(event.received, std::move(begin));
      lines->emplace_back(event.start, std::move(end));
    }
    if (event.hasPayload) {
      s.payloadBytes.fetch_sub(
          static_cast<int64_t>(event.requestData.size() + event.replyData.size()),
          std::memory_order_relaxed);
      for (std::vector<uint8_t>* data : {&event.requestData, &event.replyData}) {
        if (data->capacity() > kKeptPayloadCapacity) std::vector<uint8_t>().swap(*data);
      }
    }
  }
  buffer.tail.store(head, std::memory_order_release);
  const uint64_t dropped = buffer.dropped.load(std::memory_order_relaxed);
  if (dropped != buffer.droppedReported) {
    const uint64_t lost = dropped - buffer.droppedReported;
    buffer.droppedReported = dropped;
    s.lostBufferFull += lost;
    const int64_t at = now();
    lines->emplace_back(at, ringLossEvent(s.pid, buffer.tid, lost, at));
  }
}

// Writes `text` and `lines` (by time) where the trailer was, the trailer after them, and
// rewrites the file when it has passed its size limit.
void writeBatch(State& s, std::string text, TimedLines lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : lines) {
    s.lineStarts.push_back(s.bodyEnd + static_cast<off_t>(text.size()));
    text.append(",\n");
    text.append(entry.second);
  }
  const std::string tail = trailer(s);
  text.append(tail);
  if (s.fd < 0 || !writeAll(s.fd, text, s.bodyEnd)) return;
  s.bodyEnd += static_cast<off_t>(text.size() - tail.size());
  (void)::ftruncate(s.fd, s.bodyEnd + static_cast<off_t>(tail.size()));
  if (!s.lineStarts.empty() &&
      s.bodyEnd - s.lineStarts.front() > static_cast<off_t>(s.options.limitBytes) &&
      !compactFile(s) && !s.compactFailed) {
    // The file goes on growing past its limit; said once.
    s.compactFailed = true;
    logLine("error",
            "trace: cannot rewrite " + s.path + " at its size limit: " + std::strerror(errno));
  }
}

}  // namespace

int openTraceFile(const std::string& path, int* dir, std::string* name) {
  std::string why;
  *dir = openParentDirectory(path, name);
  if (*dir < 0) {
    why = errno == ENOTDIR || errno == ELOOP
              ? "a directory in the path is a symbolic link or not a directory"
              : std::strerror(errno);
  }
  const int fd = *dir < 0 ? -1 : createTraceFile(*dir, *name, &why);
  if (fd < 0) {
    if (*dir >= 0) ::close(*dir);
    *dir = -1;
    logLine("error", "trace: cannot create " + path + ": " + why);
  }
  return fd;
}

bool writeHead(State& s) {
  std::string text = "{\"traceEvents\":[\n" + s.meta[0] + ",\n" + s.meta[1];
  const std::string tail = trailer(s);
  if (!writeAll(s.fd, text + tail, 0)) {
    logLine("error", "trace: cannot write " + s.path + ": " + std::strerror(errno));
    ::close(s.fd);
    ::close(s.dir);
    s.fd = -1;
    s.dir = -1;
    return false;
  }
  s.bodyEnd = static_cast<off_t>(text.size());
  s.written = true;
  return true;
}

void drainAndWrite(State& s) {
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  {
    std::lock_guard<std::mutex> lock(s.buffersMutex);
    buffers = s.buffers;
  }
  std::string text;
  TimedLines lines;
  for (const std::shared_ptr<ThreadBuffer>& buffer : buffers) {
    // Read before the ring: a thread that has ended wrote nothing after this.
    const bool exited = buffer->exited.load(std::memory_order_acquire);
    takeRing(s, *buffer, &text, &lines);
    if (exited) {
      std::lock_guard<std::mutex> lock(s.buffersMutex);
      for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
        if (it->get() == buffer.get()) {
          s.buffers.erase(it);
          break;
        }
      }
    }
  }
  if (lines.empty() && text.empty()) return;
  writeBatch(s, std::move(text), std::move(lines));
}

void writerLoop() {
  State& s = state();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.wakeMutex);
      s.wake.wait_for(lock, kFlushInterval,
                      [&] { return s.stopping || s.kicked.load(std::memory_order_relaxed); });
      if (s.stopping) return;
    }
    s.kicked.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s.writeMutex);
    drainAndWrite(s);
  }
}

}  // namespace binder_host::internal::trace
