// Transaction traces: a process writes every transaction it sends or serves over a session to a
// file in the Chrome trace-event JSON format, which Perfetto's UI (ui.perfetto.dev) and
// chrome://tracing open.
//
// What a trace holds (one file per process):
//   - per call, a complete ("X") event on the thread that waited in it (the client side, from the
//     call to its reply, or to the send of a one-way call) and one on the thread that ran it (the
//     serving side), with the interface descriptor, the code, one-way or two-way, the peer's pid,
//     the bytes, descriptors and binders of the request and the reply, the transport status and,
//     for a reply that begins with a status header, its exception code;
//   - a flow from the client's event to the server's (bind_id = the call id that the frame
//     carries, which holds the sender's pid, so files of several processes link up);
//   - for a served call, when it arrived ("received_us"), and for a one-way call an async
//     "queued" span from its arrival to the moment it ran;
//   - process and thread names ("M" events), and a clock anchor ("binder_host_clock": the
//     monotonic clock that the timestamps use, the wall clock at the same moment, the boot id) so
//     that files of several processes can be merged on one timeline (tools/aiservice-trace);
//   - with payloads on, the bytes of each request and reply (up to a cap) in hexadecimal.
//
// Cost. Off, each call pays one load and one predictable branch. On, a call adds two clock reads
// and one event copied into a buffer of the calling thread (no lock, no system call); a
// background thread takes the events every 100 ms and appends them to the file, which is valid
// JSON after every write. Bounds: a thread's buffer holds 4,096 events (a thread that outruns the
// background thread loses its newest events, counted); the file's events are kept under a size
// limit (default 64 MiB: past it the oldest half is dropped and the file rewritten); the payloads a
// thread's buffer holds are kept under 16 MiB (past it events go without theirs, marked
// "payload_dropped"). Every loss is
// written into the file: an instant event "trace: N events lost ..." and the totals in the last
// "binder_host_trace_loss" metadata event.
//
// Starting: the environment variable BINDER_HOST_TRACE=FILE starts a trace when the process makes
// its first session; startTrace does so at any time. A "%p" in FILE is replaced by the process id.
// BINDER_HOST_TRACE_PAYLOAD=1 records payloads (4,096 bytes per parcel; a larger number sets that
// cap, at most 1 MiB), BINDER_HOST_TRACE_LIMIT_MB=N sets the size limit (1 to 4096).
//
// Ending: the trace is completed at exit (exit() or a return from main) and by stopTrace. A process
// that ends with _exit or a signal loses what the background thread had not yet written (at most
// its last 100 ms). A process that forks: the child does not trace (it has none of the parent's
// threads); it may start a trace of its own.
//
// The file is created with mode 0600 (it may hold payloads), replacing one that exists; a
// symbolic link is not followed.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <cstddef>

namespace binder_host {

struct TraceOptions {
  // Record the bytes of each request and reply, at most `payloadCap` of each.
  bool payload = false;
  size_t payloadCap = 4096;
  // The file's events are kept under this many bytes: past it the oldest half is dropped.
  size_t limitBytes = 64 * 1024 * 1024;
};

// Starts writing a trace to `path` ("%p" replaced by the process id). Returns false, with one line
// on stderr, when a trace is already being written or the file cannot be created.
bool startTrace(const char* path, const TraceOptions& options = TraceOptions());

// Writes what is buffered and completes the file; later calls are not traced. Blocks until the
// file is written. Returns false when no trace was being written.
bool stopTrace();

// Writes what the threads have buffered so far to the file, without stopping. Blocks until it is
// written. False when no trace is being written.
bool flushTrace();

// Whether a trace is being written.
bool traceActive();

}  // namespace binder_host
