// Sessions made by hand: what the host adds to the binder API for tests, peers started by a test,
// and programs that connect over a socket of their own choosing.
//
// A session is one connection between two processes (or two ends inside one process) carrying
// transactions both ways. The serving end offers a root binder; the other end gets it as a remote
// binder. Calls that arrive at a process run on its binder thread pool (see binder_process.h),
// except nested calls, which the thread waiting in the outer call runs. See platform/README.md.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>

namespace binder_host {

// Makes a connected pair of sessions inside this process: one end serves `root`, the other is
// returned as the root's remote binder (a new strong reference), so the caller sees the object
// as remote. Starts this process's thread pool, which serves the serving end. Null for a null
// root or when no socket pair can be made.
AIBinder* makeSessionPair(AIBinder* root);

// Serves `root` on `fd`, a connected Unix-domain stream socket (for example one end of a
// socketpair inherited by a peer process). Takes over `fd` on every path. Calls run on the
// thread pool. STATUS_BAD_VALUE for a negative fd, a null root or a socket whose peer
// credentials cannot be read.
binder_status_t serveSocket(int fd, AIBinder* root);

// Opens a session on `fd`, a connected Unix-domain stream socket whose other end serves a root,
// and returns that root (a new strong reference). Takes over `fd`. Null for a negative fd or a
// socket whose peer credentials cannot be read.
AIBinder* connectSocket(int fd);

// Listens on a new Unix-domain socket at `path` and serves `root` (a strong reference is held
// while listening) as the root of every session accepted there; the pool threads accept. Refuses
// (returns 0, with the reason logged) a null root, a path too long for a socket address, or a
// path that exists or cannot be bound. Otherwise returns an id for stopListening.
uint64_t listenOnPath(const char* path, AIBinder* root);
// Stops accepting on the socket of `id` and removes its file; sessions already accepted go on.
// False for an unknown id.
bool stopListening(uint64_t id);

// Connects to the listening socket at `path` and returns the root it serves (a new strong
// reference), or null when nothing listens there. Does not wait.
AIBinder* connectToPath(const char* path);

// Test seams.
//
// Ends the session of a remote binder as if the connection had broken: its remote binders die,
// waiting calls return STATUS_DEAD_OBJECT, death recipients run. False for null or a local
// binder.
bool endSessionOf(AIBinder* remote);
// The number of sessions of this process that have not ended (a session's extra connections are
// not counted).
size_t liveSessionCount();
// The connections that the session of a remote binder has now: 1 for its first, plus the extra
// ones either side opened for parallel two-way calls; 0 for null, a local binder or an ended
// session.
size_t connectionCountOf(AIBinder* remote);
// Shared-memory rings for the sessions this process makes from now on (BINDER_HOST_RING sets the
// default): 1 offers them (when connecting) and takes them (when offered), 0 does neither, -1
// goes back to the setting. Sessions already made keep what they have.
void setSharedMemoryRings(int on);
// Whether the session of a remote binder carries its frames through shared-memory rings both
// ways now; false for null, a local binder or a session without them.
bool usesSharedMemoryRings(AIBinder* remote);

}  // namespace binder_host
