// A session: one connection between two processes carrying transactions in both directions, with
// binder references translated and counted across it. The bytes go through a FrameChannel
// (frame.h); the threads come from the process (process.h).
//
// Object ids. Each side numbers the objects it exports to the peer in its export table; ids are
// never reused within a session. Id 1 is the root: the object a serving side offers to every peer
// without being asked (it is pinned for the life of the session). A binder in a parcel travels as
// kWireSenderBinder (an id of the sender's export table: the sender keeps a strong reference to
// the object and counts one more reference held by the peer) or kWireReceiverBinder (a
// RemoteBinder of this session going back to its owner, who reads it as its own object). The peer
// gives references back with kRelease frames carrying how many it received; when the count reaches
// 0 the entry and its strong reference go.
//
// Threads. The session has a reader role: the one thread that reads the socket at a time. A
// thread waiting for its reply takes the role when it is free and reads until something for it
// arrives; a pool thread woken by epoll takes it, reads what is there and gives it up before
// running the transaction it read. Frames read for others are handed on: replies and nested calls
// to their waiting threads, one-way calls to the per-object queue, other calls to the pool.
//
// Ending. The session ends when the connection ends, a frame is malformed, a write fails, or its
// owner ends it. Then every waiting call returns STATUS_DEAD_OBJECT and so do later ones, the
// remote binders are dead and their death recipients run once on the platform thread, and every
// reference the peer held is released. The socket is closed once no thread can use it any more.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "binder_internal.h"
#include "frame.h"
#include "parcel_internal.h"

namespace binder_host::internal {

class RemoteBinder;

// The id of the root object of a session.
constexpr uint64_t kRootObjectId = 1;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A transaction or reply read from the peer, translated into this process's objects.
  struct Incoming;

  // Makes a session on `fd` (a connected Unix-domain stream socket, taken over also on failure)
  // and registers it with the process. `root` (may be null) is served as object 1; the session
  // takes a strong reference to it. Null when the socket's credentials cannot be read.
  static std::shared_ptr<Session> create(int fd, AIBinder* root);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t id() const { return id_; }
  bool isDead() const { return dead_.load(std::memory_order_acquire); }
  // The peer's credentials, read once with SO_PEERCRED.
  const CallingIdentity& peer() const { return peer_; }

  // A new strong reference to the peer's root object, or null when the session has ended.
  AIBinder* remoteRoot();

  // Sends a transaction to the peer's object `remoteId`. Returns STATUS_DEAD_OBJECT when the
  // session has ended (before or while waiting), STATUS_FAILED_TRANSACTION (nothing sent) when
  // the parcel exceeds kMaxFrameData or carries more than kMaxFrameFds descriptors, else what the
  // served call returned; for a two-way call the reply is swapped into `out` on STATUS_OK. Blocks
  // until the reply for a two-way call (running nested calls meanwhile); a one-way call returns
  // once written.
  binder_status_t transact(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                           AParcel* out, binder_flags_t flags);

  // Called by a RemoteBinder of this session when its last strong reference has gone.
  void onRemoteBinderReleased(RemoteBinder* binder);

  // Ends the session. `reason` non-null: logged as one line on stderr. Idempotent.
  void end(const char* reason);

  // Called by a pool thread that epoll woke for this session's socket.
  void onReadable();
  // Arms the socket in the process's epoll set when the reader role is free (pool start).
  void armIfIdle();
  // The process-wide epoll key of this session.
  uint64_t epollKey() const;
  int socketFd() const { return channel_.fd(); }

 private:
  struct Waiter;
  struct Export {
    AIBinder* binder = nullptr;  // a strong reference while the entry exists
    uint64_t peerRefs = 0;       // references the peer holds
    bool pinned = false;         // the root: kept for the life of the session
  };

  Session(int fd, AIBinder* root, const CallingIdentity& peer);

  // Translates a parcel's objects for sending, exporting local objects. Precondition: mutex_.
  void translateOutgoingLocked(const AParcel& parcel, std::vector<WireObject>* wire,
                               std::vector<int>* fds);
  // Translates a received frame's objects into parcel objects (taking references). On failure
  // `objects` holds what was translated so far, for the caller to release outside the lock.
  bool translateIncomingLocked(Frame& frame, std::vector<ParcelObject>* objects,
                               std::string* error);
  // Checks a received object table against the data as the parcel will (aligned, in range,
  // increasing, not overlapping, each slot tagged for its kind), before any reference is taken.
  static bool checkObjectTable(const Frame& frame, std::string* error);
  RemoteBinder* importLocked(uint64_t id, bool countReference);
  // What a reader gives up only after it has given up the reader role: dropping a reference can
  // run a class's onDestroy, whose code may call into this very session.
  struct Leftovers;

  // Writes a frame; a failed write ends the session. False when it was not written.
  bool write(const OutgoingFrame& frame);
  // Called by a writer whose socket buffer is full, under writeMutex_: waits until there is room,
  // reading meanwhile when the reader role is free, so that two sides writing to each other at
  // once never wait for each other. What it reads is routed as usual; references to drop go to
  // `leftovers`. False once the session has ended.
  bool waitForRoom(Leftovers* leftovers);
  void sendReply(uint64_t callId, binder_status_t status, AParcel* reply);
  void sendRelease(uint64_t id, uint64_t count);

  // Reads once as the holder of the reader role and routes what arrived: replies and nested calls
  // to their waiting threads, other calls to the pool. `mine`: set to the first call for the pool
  // when the reader is a pool thread that will run it. References to drop go to `leftovers`.
  void readAndRoute(bool blocking, std::unique_ptr<Incoming>* mine, Leftovers* leftovers);
  // Gives the free reader role to a thread waiting for it, else arms the socket for the pool.
  // Precondition: mutex_, readerBusy_ false.
  void handOffRoleLocked();
  // Runs a transaction read from the peer on this thread.
  void serve(std::unique_ptr<Incoming> incoming);

  const uint64_t id_;
  const CallingIdentity peer_;
  FrameChannel channel_;
  std::atomic<bool> dead_{false};
  std::mutex writeMutex_;  // one writer at a time; taken after mutex_ is released

  std::mutex mutex_;
  std::condition_variable roleFree_;  // signalled when the reader role is given up
  bool readerBusy_ = false;
  bool armed_ = false;                                   // the socket is armed in the epoll set
  bool registered_ = false;                              // the socket is in the epoll set
  size_t roleWanted_ = 0;                                // waiters waiting for the reader role
  std::unordered_map<uint64_t, Waiter*> waiters_;        // by thread token
  std::unordered_map<uint64_t, uint64_t> pendingCalls_;  // call id -> waiting thread token
  uint64_t nextCallId_ = 1;
  const bool servesRoot_;
  std::unordered_map<uint64_t, Export> exports_;
  std::unordered_map<AIBinder*, uint64_t> exportIds_;
  uint64_t nextExportId_ = kRootObjectId + 1;
  std::unordered_map<uint64_t, RemoteBinder*> imports_;  // live remote binders, by peer id
};

}  // namespace binder_host::internal
