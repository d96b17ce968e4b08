// A session: one connection between two processes carrying transactions in both directions, with
// binder references translated and counted across it. The bytes go through a FrameChannel
// (wire/frame_channel.h); the threads come from the process (process/process.h), which reaches
// the session through process/event_target.h. The class is declared here and
// defined part by part in the files of this folder, each group of functions below naming its
// file (README.md has the map).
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
// thread waiting for its reply takes the role when it is free (or is handed it by the thread
// giving it up) and reads until something for it arrives; a pool thread woken by epoll takes it,
// reads what is there and gives it up before running the transaction it read. Frames read for
// others are handed on: replies and nested calls to their waiting threads, one-way calls to the
// per-object queue, other calls to the pool. A waiting thread sleeps on a futex word of its own,
// woken by exactly the thread that has something for it, after that thread has let go of the
// session's mutex.
//
// Writing never waits for the peer: what the socket does not take goes to the channel's
// outgoing queue, written by the process's writer thread as the socket drains. A one-way call is
// refused with STATUS_FAILED_TRANSACTION while the queue holds more than its bound (a peer that
// reads nothing); other frames always queue (a two-way call waits for its reply anyway), and what
// bounds them is the peer's own traffic: while the queue is over its high watermark, or the peer
// has the most unanswered calls allowed, the pool stops reading the session; past the queue's
// hard bound the session ends (TransportLimits in binder_host/limits.h).
//
// One-way calls are flow-controlled (kMaxOnewayInFlight): the receiver reports in kOnewayDone
// frames how much of them it has run, and a sender whose unreported calls would pass the bound
// refuses further ones with STATUS_FAILED_TRANSACTION, so a peer that sends faster than an object
// runs them cannot make the receiver hold any amount of memory.
//
// Connections. Two-way calls of many threads on one connection would queue behind each other (one
// reader at a time on each side), so a session may carry up to kMaxConnections connections: the
// first (the primary) and lanes that either side opens on demand, when a two-way call finds every
// connection busy with a call of its own, by sending the peer one end of a new socket pair in a
// kLane frame on the primary. A lane carries only two-way calls and their replies (and the calls
// nested in them, which go where the thread that waits for them reads); one-way calls, releases
// and flow-control reports go on the primary, so one-way calls to one object keep their order.
// Every connection uses the primary's object tables, so an object has one id and one
// RemoteBinder per session whatever connection it travels on, and reference counts stay whole:
// a release is sent only after the references it gives back were received, on whichever
// connection. The session ends as one: when any connection ends, all do.
//
// Ending. The session ends when the connection ends, a frame is malformed, a write fails, or its
// owner ends it. Then every waiting call returns STATUS_DEAD_OBJECT and so do later ones, the
// remote binders are dead and their death recipients run once on the platform thread, and every
// reference the peer held is released. The socket is closed once no thread can use it any more:
// by the thread that ended the session, or by the reader that gives up the role after the end
// (closeIfUnused), so that ended sessions never hold descriptors while the platform thread is busy.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "binder/binder_internal.h"
#include "parcel/parcel_internal.h"
#include "process/event_target.h"
#include "session/flow_control.h"
#include "session/object_tables.h"
#include "session/peer_bounds.h"
#include "wire/frame_channel.h"
#include "wire/ring_channel.h"

namespace binder_host::internal {

class RemoteBinder;

// The most connections one session has, its primary included; a peer that offers more loses the
// session. BINDER_HOST_CONNECTIONS (1 to this) bounds the ones this process opens; 1 opens no
// lanes.
constexpr size_t kMaxConnections = 8;

class Session final : public EventTarget, public std::enable_shared_from_this<Session> {
 public:
  // A transaction or reply read from the peer, translated into this process's objects.
  struct Incoming;

  // Life (session.cpp).

  // Makes a session on `fd` (a connected Unix-domain stream socket, taken over also on failure)
  // and registers it with the process. `root` (may be null) is served as object 1; the session
  // takes a strong reference to it. Null when the socket's credentials cannot be read.
  static std::shared_ptr<Session> create(int fd, AIBinder* root);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool isDead() const { return dead_.load(std::memory_order_acquire); }
  // Whether this session serves a root (it was accepted on a listening socket, served on a
  // socket, or is the serving end of a pair).
  bool servesRoot() const { return servesRoot_; }
  // Ends a session that nothing holds any more, once what its outgoing queue holds is written
  // (at once when it holds nothing), so that calls already accepted are not lost with it.
  void closeIdle();

  // What the process's pool and writer thread call (process/event_target.h; defined in
  // session.cpp, reader_role.cpp, writer.cpp): with the peer's identity and the socket, the face
  // a session shows the process.

  uint64_t id() const override { return id_; }
  // Whether this is an extra connection of another session (see "Connections" above).
  bool isLane() const override { return primary_ != nullptr; }
  // Whether this connection counts towards its peer process's bound: a session that serves a
  // root, or a lane of one. (primary_ is set before the lane is registered and never changes.)
  bool servedForPeer() const override {
    return servesRoot_ || (primary_ != nullptr && primary_->servesRoot_);
  }
  // Ends the session and counts its reason (base/end_reason.h). A note with words is logged as
  // one warning (binder_host/log.h): "... ended: TEXT (reason: NAME)"; a reason alone ends it
  // quietly. Idempotent: only the first call counts.
  void end(const EndNote& why);
  void end(EndReason reason) override { end(EndNote{reason, {}}); }
  // Called by a pool thread that epoll woke for this session's socket. `hangup`: the event saw the
  // peer's end of the stream (or an error), so reading goes on until the end is read.
  void onReadable(bool hangup) override;
  // Called by the writer thread once the socket has room: writes what the queue holds.
  void onWritable() override;
  // Adds the socket to the process's epoll set once the pool is active (creation, pool start).
  void armIfIdle() override;
  // Called now and then (every few hundred ms, on a pool thread) with monotonicMs(): ends the
  // session when a frame has been arriving for longer than the frame deadline (unless its bytes
  // wait unread on our side), or when it is a served session that has been idle for the idle
  // timeout while neither side holds anything of the other's but the root, no call is in flight,
  // nothing is queued and its peer process has more than kIdleConnectionsKept connections here.
  // Sessions whose peer is this process are never idle-ended.
  void checkDeadlines(int64_t now) override;
  // The connections of one peer process that the idle timeout leaves (see checkDeadlines).
  static constexpr size_t kIdleConnectionsKept = 16;
  // Whether the peer has closed its end and nothing it sent waits unread (the session only
  // waits for a reader to see its end).
  bool peerHasClosed() override;
  // The peer's credentials, read once with SO_PEERCRED.
  const CallingIdentity& peer() const { return peer_; }
  // The process-wide epoll key of this session.
  uint64_t epollKey() const;
  int socketFd() const { return channel_.fd(); }
  int fd() const override { return channel_.fd(); }
  pid_t peerPid() const override { return peer_.pid; }

  // Calls and objects (outbound.cpp, references.cpp, lanes.cpp, dispatch.cpp).

  // Sends a transaction to the peer's object `remoteId`. Returns STATUS_DEAD_OBJECT when the
  // session has ended (before or while waiting), STATUS_FAILED_TRANSACTION (nothing sent, the
  // session goes on) when the parcel exceeds kMaxFrameData or carries more than kMaxFrameFds
  // descriptors, when a one-way call finds the outgoing queue over its bound (kMaxQueuedBytes,
  // kMaxQueuedFds: the peer has not read for a while), or when a call that has to wait in the
  // queue cannot keep duplicates of its descriptors; else what the served call returned. For a
  // two-way call the reply is swapped into `out` on STATUS_OK. Blocks until the reply for a
  // two-way call (running nested calls meanwhile); a one-way call returns once written or queued,
  // never waiting for the peer. `callId` (may be null): set to the id the frame carries once it
  // is known (it stays as it was when the call is refused before that).
  binder_status_t transact(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                           AParcel* out, binder_flags_t flags, uint64_t* callId = nullptr);
  // A new strong reference to the peer's root object, or null when the session has ended.
  AIBinder* remoteRoot();
  // Called by a RemoteBinder of this session when its last strong reference has gone.
  void onRemoteBinderReleased(RemoteBinder* binder);
  // The connections of this session now (0 once it has ended). Precondition: a primary.
  size_t connectionCount();
  // Whether frames of this connection go through shared-memory rings both ways
  // (wire/ring_channel.h).
  bool ringActive() const { return channel_.incomingActive() && channel_.outgoingActive(); }
  // Called once a one-way call that the peer sent on this session has run (its frameLength).
  // Reports to the peer in steps of kOnewayDoneStep.
  void onewayRun(size_t bytes);
  // The one-way calls of one peer process received and not yet run, all its sessions together:
  // four sessions' windows (an honest client has one session per service).
  static constexpr size_t kPeerOnewayBytes = 4 * kMaxOnewayInFlight;
  // Counts a received one-way call of `bytes` towards its peer process's sum; false when that
  // takes the sum past kPeerOnewayBytes (the session then ends).
  bool onewayWithinPeerBound(size_t bytes);

  // What a two-way call of the peer's holds here until it is answered, for the bounds on calls
  // read and not yet answered: its frame, and kObjectBytes for each object it carries (a binder
  // becomes a RemoteBinder and its table entries: a ping with 250 binders holds about 20 times
  // its frame).
  static constexpr size_t kObjectBytes = 512;
  static size_t callCost(const FrameHeader& header) {
    return frameLength(header) + size_t{header.objectCount} * kObjectBytes;
  }
  // The two-way calls of one peer process read and not yet answered, all its sessions and lanes
  // together: four sessions' worth (BINDER_HOST_MAX_UNANSWERED_BYTES each).
  static constexpr size_t kPeerCallsFactor = 4;
  // Counts a two-way call of `bytes` read towards its peer process's sum; false when that takes
  // the sum past kPeerCallsFactor times the per-session bound (the session then ends).
  bool callWithinPeerBound(size_t bytes);

  // Counts one release owed to the peer towards its process's sum (Process::accountPeerReleases)
  // and, past the bound (the releases that the peer's queue bound holds once written:
  // BINDER_HOST_PEER_QUEUE_BYTES / kFrameHeaderSize), ends that process's newest session.
  void countOwedRelease();
  // Gives back up to `count` of this session's part of its peer's owed releases.
  void releasesNoLongerOwed(size_t count);
  // Takes up to `amount` off `share` (a part of a peer process's sum), never below 0; what it
  // took, to be given back to the sum.
  static size_t takeShare(std::atomic<size_t>* share, size_t amount);

 private:
  // Life (session.cpp).

  Session(int fd, AIBinder* root, const CallingIdentity& peer);
  // Closes the socket once end() is through with it and no thread holds the reader role; called
  // by both, whichever comes last closes it. Precondition: no lock of this session held.
  void closeIfUnused();

  // The object tables at work (references.cpp).

  // The session whose object tables this connection uses: the primary for a lane, else itself.
  Session& tables() { return primary_ != nullptr ? *primary_ : *this; }
  // translateOutgoingLocked and unexportWire on the tables' session, taking its mutex when
  // that is not this one's. Precondition: mutex_ held.
  void translateOutgoingShared(const AParcel& parcel, std::vector<WireObject>* wire,
                               std::vector<int>* fds);
  void unexportShared(const std::vector<WireObject>& wire, std::vector<AIBinder*>* drop);
  // Translates a parcel's objects for sending, exporting local objects (wire_objects.h).
  // Precondition: mutex_.
  void translateOutgoingLocked(const AParcel& parcel, std::vector<WireObject>* wire,
                               std::vector<int>* fds);
  // Translates a received frame's objects into parcel objects (taking references). On failure
  // `objects` holds what was translated so far, for the caller to release outside the lock.
  bool translateIncomingLocked(Frame& frame, std::vector<ParcelObject>* objects, EndNote* error);
  RemoteBinder* importLocked(uint64_t id, bool countReference);
  // On the platform thread: sends the releases owed to the peer (owedReleases_).
  void sendOwedReleases();

  // The write side (writer.cpp).

  // Hands a frame to the channel without waiting for the peer (see FrameChannel::send). `bounded`
  // for one-way calls. Returns STATUS_OK when it was written or queued, STATUS_FAILED_TRANSACTION
  // when it was refused (queue over its bound, logged once until the queue drains) or its
  // descriptors could not be kept, STATUS_DEAD_OBJECT when the session has ended (a failed write
  // ends it). Precondition: neither mutex_ nor writeMutex_ held.
  binder_status_t write(const OutgoingFrame& frame, bool bounded);
  // Arms the writer thread for this socket unless it is armed. Precondition: writeMutex_.
  void watchForRoomLocked();
  // After a frame went to the channel: pauses reading from the peer when the outgoing queue is
  // over its high watermark (logged once per pause). True when it is past its hard bound, and
  // the session must end. Precondition: writeMutex_.
  bool checkQueueLocked(EndNote* why);
  // Brings this session's part of its peer process's queued bytes up to date; true (with *why)
  // when the queue grew and took the peer's sum past TransportLimits::peerQueueBytes.
  // Precondition: writeMutex_ held.
  bool accountQueueLocked(EndNote* why);
  // Reading was paused and the queue is back under its low watermark: lets the pool read the
  // socket again. Precondition: neither mutex_ nor writeMutex_ held.
  void resumeReading();
  // Whether the pool must not read the socket for now: the outgoing queue is over its watermark,
  // or the peer has the most unanswered calls allowed (then noted in bounds_, which the
  // answering thread clears). Precondition: mutex_.
  bool readingPausedLocked();

  // The reader role (reader_role.h, reader_role.cpp).

  struct Waiter;
  // Waiters to wake once the session's mutex is released (see scheduleWakeLocked).
  class WakeList;
  // What a reader gives up only after it has given up the reader role: dropping a reference can
  // run a class's onDestroy, whose code may call into this very session.
  struct Leftovers;
  // Gives up the reader role held by the caller: hands it to a waiter that wants it (adding it to
  // `wakes`), else frees it (on an ended session, `wakes` then closes the socket) and re-arms the
  // socket in epoll as its mode needs; with a ring, also
  // tells the peer that nobody reads it (so that a record sent while this thread serves wakes
  // another), and has a pool thread read what arrived meanwhile. Precondition: mutex_.
  void releaseRoleLocked(WakeList* wakes);
  // The steps of onReadable. Takes the reader role for a pool thread that `fromEpoll` (or the
  // ring) sent; false (the role left alone, or noted as wanted by the holder) when the session has
  // ended, reading is paused or another thread holds the role. Precondition: mutex_.
  bool takeRoleForPoolLocked(bool fromEpoll, bool hangup);
  // Reads as the holder of the role until the socket is drained, a call is there for this thread
  // (`mine`) or four reads were made, then gives up the role. True when this thread is to poll
  // the ring for the next call once it has served `mine`. Called and returns with `lock`.
  bool readForPoolLocked(std::unique_lock<std::mutex>& lock, bool hangup,
                         std::unique_ptr<Incoming>* mine, Leftovers* leftovers, WakeList* wakes);
  // The role again for a pool thread that polled the ring and found news (it holds the role):
  // false, the role given up, when the session has ended or reading is paused. Precondition:
  // mutex_.
  bool keepRoleForPoolLocked(WakeList* wakes);
  // Ring polling by the pool thread that serves a call read from the ring. claimRingForPolling
  // takes the reader role when nobody holds it and says the reader is awake again, so that the
  // peer's next record needs no wake frame; serve() claims it before the reply goes
  // (claimRingBeforeReply). Then pollRingAfterServing polls the ring for the next call within
  // the thread's window: true when something came and the role is held (the caller reads);
  // false when done (another thread reads, or the role was freed and the peer told that nobody
  // reads). Precondition: no lock of this session held.
  bool claimRingForPolling();
  static void claimRingBeforeReply(Session* session);
  bool pollRingAfterServing();
  // Marks `waiter` to be woken through `wakes` after mutex_ is released. Precondition: mutex_.
  static void scheduleWakeLocked(Waiter* waiter, WakeList* wakes);
  // Sleeps until woken (or spuriously, or after `timeoutMs` when not negative); then takes what
  // woke it. Precondition: `lock` held.
  static void sleepLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                          int64_t timeoutMs = -1);
  static void consumeWakeLocked(Waiter* waiter);
  // Whether `waiter` has a reply or a nested call to take.
  static bool hasWorkLocked(const Waiter* waiter);

  // The inbound side (inbound.cpp).

  // Reads once as the holder of the reader role and routes what arrived: replies and nested calls
  // to their waiting threads (woken before it returns), other calls to the pool. Called and
  // returns with `lock` (on mutex_) held; lets go of it around the read and other work. `mine`:
  // set to the first call for the pool when the reader is a pool thread that will run it. `self`:
  // the reading waiter, which needs no waking. `drained`: see FrameChannel::read. References to
  // drop go to `leftovers`.
  // Returns how many frames it read (0 also when the session ended).
  size_t readAndRoute(std::unique_lock<std::mutex>& lock, bool blocking,
                      std::unique_ptr<Incoming>* mine, Waiter* self, Leftovers* leftovers,
                      bool* drained);
  // The stages of readAndRoute (session/inbound.cpp), in the order it runs them.
  struct InboundBatch;
  enum class FrameCheck : uint8_t;
  // Reads once with `lock` released. True with `lock` still released when frames came (the
  // batch's scratch made ready for them); else false with it held again (the session may have
  // ended: a closed or failed connection, or a malformed frame).
  bool receiveBatch(std::unique_lock<std::mutex>& lock, bool blocking, InboundBatch* batch,
                    bool* drained);
  // Checks every frame with the handler of its type and translates the objects of those to
  // deliver, in stream order, stopping at the first refused; the tables' mutex is taken here
  // when this is a lane. True when the batch only gave back references and leaves this session
  // holding nothing (to be closed as idle). Precondition: mutex_.
  bool checkBatchLocked(InboundBatch* batch);
  FrameCheck checkFrameLocked(Frame& frame, Session& t, InboundBatch* batch);
  // One handler per frame type. `t`: tables(). Precondition: mutex_ (and the mutex of `t`).
  FrameCheck handleReleaseLocked(const FrameHeader& header, InboundBatch* batch);
  FrameCheck handleReplyLocked(const FrameHeader& header, InboundBatch* batch);
  FrameCheck handleOnewayDoneLocked(const FrameHeader& header, InboundBatch* batch);
  FrameCheck handleTransactionLocked(const FrameHeader& header, Session& t, InboundBatch* batch);
  FrameCheck handleLaneLocked(Frame& frame, InboundBatch* batch);
  // The peer's kHello, its first frame (checked by the channel): notes the features it speaks,
  // answers with this side's on the serving side, and on the connecting side offers rings when
  // both want them. Without mutex_ (it writes).
  void handleHello(const FrameHeader& header);
  // Makes the Incoming of a frame to deliver and translates its objects into `objects`. False
  // (the batch bad) when its object table is refused.
  bool takeFrameLocked(Frame& frame, Session& t, std::vector<ParcelObject>* objects,
                       InboundBatch* batch);
  // Builds the parcels of the delivered frames, releasing `lock` meanwhile when they carry
  // objects; a parcel that cannot be built makes the batch bad. Called and returns with `lock`.
  void buildParcels(std::unique_lock<std::mutex>& lock, InboundBatch* batch);
  // Gives up a bad or idle batch: its items go to the leftovers, then the session ends (bad) or
  // is closed as idle with `lock` released. Called and returns with `lock`.
  void closeAfterBatch(std::unique_lock<std::mutex>& lock, InboundBatch* batch);
  // Hands each delivered item to whoever runs it; with `lock` released, wakes the waiters given
  // something, activates new lanes and takes the one-way queues; then queues the rest for the
  // pool (or in `mine`). Called and returns with `lock`.
  void routeBatchLocked(std::unique_lock<std::mutex>& lock, InboundBatch* batch,
                        std::unique_ptr<Incoming>* mine, Waiter* self);
  // A reply to the waiter whose call it answers (to `leftovers` when it has gone), woken
  // through `wakes` unless it is `self`. Precondition: mutex_.
  void routeReplyLocked(std::unique_ptr<Incoming>* item, Waiter* self, WakeList* wakes,
                        Leftovers* leftovers);
  // A nested call to the waiting thread it is tagged for; false (the item kept) when that
  // thread waits here no longer. Precondition: mutex_.
  bool routeNestedLocked(std::unique_ptr<Incoming>* item, Waiter* self, WakeList* wakes);

  // The outbound side (outbound.cpp).

  // This thread's Waiter kept from its last outermost call, so that a call allocates none.
  static std::unique_ptr<Waiter>& spareWaiter();
  // The transaction on this very connection (transact() picks the connection).
  binder_status_t transactHere(uint64_t remoteId, transaction_code_t code, const AParcel& in,
                               AParcel* out, binder_flags_t flags, uint64_t* callId);
  // The steps of transactHere (session/outbound.cpp), in the order it takes them.
  struct OutboundCall;
  using CallClock = std::chrono::steady_clock;
  // Takes mutex_: takes a one-way call's share of the peer's allowance (reserveOneway, with the
  // lock released, when it does not fit), translates the parcel's objects, gives the call its id
  // (also to `callIdOut`) and registers a two-way call. STATUS_DEAD_OBJECT when the session has
  // ended, STATUS_FAILED_TRANSACTION when a one-way call was refused; then nothing was taken.
  binder_status_t beginCall(OutboundCall* call, uint64_t* callIdOut);
  // Lists a two-way call among this thread's calls here (its Waiter made or reused), with the
  // callback deadline of a call into an object of a peer that connected to us; counts it in
  // flight (on a lane, in the primary too) and tags the frame with the threads it concerns.
  // Precondition: mutex_.
  void registerCallLocked(OutboundCall* call);
  // Completes the frame and writes it (sets `written`); gives back what an unsent call took.
  // Precondition: no lock held.
  void sendCall(OutboundCall* call);
  // An unsent call: the references counted for the peer and a one-way call's allowance.
  void giveBackUnsent(const OutboundCall& call);
  // Waits for the reply of a registered two-way call (into `reply`; none when the session
  // ended or the call timed out), serving the calls nested in it meanwhile, reading as the
  // holder of the reader role when that is free, and ends the call. No lock held on entry or
  // return.
  void awaitReply(OutboundCall* call);
  // Runs (or refuses, past the nesting bound) the first call nested in `waiter`'s, with `lock`
  // released, having handed on the reader role it was given. Called and returns with `lock`.
  void serveNestedLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter, WakeList* wakes);
  // Moves the call's reply, when routed to its waiter, into `reply`. Precondition: mutex_.
  static bool takeReplyLocked(OutboundCall* call);
  // The callback deadline `due` of a call of `waiter` has passed: marks the calls it covers as
  // timed out and ends the session (counted), with `lock` released. Called and returns with it.
  void callbackDeadlinePassed(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                              CallClock::time_point due);
  // Takes the reader role and reads until `waiter` has work or the session ends (or `due`
  // passes), then gives the role up and drops the leftovers with `lock` released. Called and
  // returns with `lock`.
  void readForReplyLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                          CallClock::time_point due, WakeList* wakes, Leftovers* leftovers);
  // Waits for bytes with `lock` released no longer than until `due`, then reads what came
  // without blocking. False when `due` passed first. Called and returns with `lock`.
  bool readBeforeLocked(std::unique_lock<std::mutex>& lock, Waiter* waiter,
                        CallClock::time_point due, Leftovers* leftovers, bool* drained);
  // Unregisters the call (`timedOut` set from it; on a lane, the primary closed when that
  // leaves it idle), lets go of `lock`, wakes, drops what is left and keeps this thread's Waiter
  // for its next call. Called with `lock`, returns without it.
  void endCall(std::unique_lock<std::mutex>& lock, OutboundCall* call, WakeList* wakes,
               Leftovers* leftovers);
  // The slow path of a one-way call that does not fit in what the peer allows: reads reports
  // that may wait unread (a process without a pool reads only while it waits in a call), then
  // takes `bytes` of the allowance or logs the refusal (once until the peer catches up). True
  // when the call may go (also when the session has ended). Precondition: mutex_ not held.
  bool reserveOneway(size_t bytes);
  void sendReply(uint64_t callId, binder_status_t status, AParcel* reply);
  void sendRelease(uint64_t id, uint64_t count);

  // Serving (dispatch.h, dispatch.cpp).

  // Runs a transaction read from the peer on this thread.
  void serve(std::unique_ptr<Incoming> incoming);
  // Records a served call in the trace (only while tracing; `start` is when it began).
  void traceServed(const Incoming& incoming, int64_t start, binder_status_t status,
                   const AParcel& reply) const;
  // A one-way call behind the one its object runs now: true when it was queued there (or
  // dropped, the session having ended); false when none runs, the object now marked busy and
  // the call to be run. Precondition: mutex_ not held.
  bool queueBehindObject(std::unique_ptr<Incoming>* item, const std::shared_ptr<Session>& keep,
                         Leftovers* leftovers);
  // A served two-way call of `bytes` was answered.
  void callAnswered(size_t bytes);
  // Dispatch bounds (binder_host/dispatch_limits.h).
  //
  // Queues calls for the pool: each waits in poolCalls_ and one pool job per call runs the
  // oldest (servePooled), so that the calls of an ended session can be dropped before a thread
  // gets to them. Two-way calls of an ended session go to `leftovers`. Precondition: mutex_.
  void queueForPoolLocked(std::vector<std::unique_ptr<Incoming>>* calls, Leftovers* leftovers);
  void servePooled();
  // Whether `arriving` more two-way calls may wait to be run (in poolCalls_ or as nested calls)
  // within DispatchLimits::maxWaitingCalls; else false with the reason that ends the session.
  // Precondition: mutex_.
  bool mayQueueTwoWayLocked(size_t arriving, EndNote* error);
  // At the end of the session: moves the calls queued for it and not yet started to `dropped`
  // (two-way calls waiting for a pool thread; its one-way calls queued behind their objects when
  // the queued calls of ended sessions would pass their bound), logging a line when any.
  void dropQueuedCalls(std::vector<std::unique_ptr<Incoming>>* dropped);
  // Answers a nested call that would pass the nesting bound with STATUS_FAILED_TRANSACTION
  // instead of running it (logged once per session). Precondition: mutex_ not held.
  void refuseNested(std::unique_ptr<Incoming> call);

  // Connections (lanes.cpp).

  // The connection a two-way call of this thread takes, this one or a lane (opened here when
  // every connection has a call in flight and the session may have more), with the call's claim
  // on it taken: the caller gives it back (claims_) once the call returned. A request that
  // carries binders takes the primary unless it is nested in a call of a lane.
  // Precondition: this is a primary session; no lock held.
  std::shared_ptr<Session> claimConnection(bool carriesBinders);
  // Takes one claim on `connection` and gives it back.
  static std::shared_ptr<Session> claimed(std::shared_ptr<Session> connection);
  // Counts a two-way call of ours starting (+1) or ending (-1) on a lane; once none is left, the
  // retiring exports go; true when that leaves the session holding nothing (to be closed as
  // idle). Precondition: mutex_ held, this is a primary session.
  bool laneCallLocked(int delta, std::vector<AIBinder*>* drop);
  // Makes a lane of this session on `fd` (a connected socket, taken over) and lists it; the
  // caller activates it once mutex_ is released. Precondition: mutex_ held, a primary session.
  std::shared_ptr<Session> addLaneLocked(int fd);
  // Registers a new lane with the process and arms its socket. Precondition: no lock held.
  static void activateLane(const std::shared_ptr<Session>& lane);

  const uint64_t id_;
  const CallingIdentity peer_;
  // The peer is this process (a session pair within it), read once: getpid() is a system call,
  // and the write path asks for every frame.
  const bool peerIsThisProcess_;
  // Connections. A lane is set up with its primary and never changes; the primary keeps its
  // lanes (under its mutex_) until it ends. A lane's mutex_ may be held while taking its
  // primary's, never the other way round.
  std::shared_ptr<Session> primary_;
  std::vector<std::shared_ptr<Session>> lanes_;
  std::atomic<bool> abandoned_{false};  // a lane the peer was never told of: ends alone
  std::atomic<int> claims_{
      0};  // two-way calls of ours that chose this connection, until they return
  std::atomic<uint64_t> peerFeatures_{0};  // the peer's kHello features (kFeature*), 0 before
  RingChannel channel_;  // the socket, and the shared-memory rings once both sides agree
  std::atomic<bool> dead_{false};

  // The channel's write side. Never taken with mutex_ held (closeIfUnused takes mutex_ under it).
  std::mutex writeMutex_;
  bool writerRegistered_ = false;  // the socket is in the writer's epoll set
  bool writerArmed_ = false;       // ... and armed
  bool refusalLogged_ = false;     // a refused one-way call was logged since the queue drained
  // closeIdle found frames queued: close once they are written.
  bool closeWhenDrained_ = false;
  // This session's part of its peer process's queued bytes (Process::accountPeerQueue), under
  // writeMutex_.
  size_t queueAccounted_ = 0;
  // This session's part of its peer process's one-way bytes received and not run
  // (Process::accountPeerOneway).
  std::atomic<size_t> onewayAccounted_{0};
  // This session's part of the releases owed to its peer process and not yet written
  // (Process::accountPeerReleases).
  std::atomic<size_t> releasesAccounted_{0};
  // This session's part of the bytes of its peer process's two-way calls read and not answered
  // (Process::accountPeerCalls).
  std::atomic<size_t> callsAccounted_{0};
  // The pool does not read the socket while this is set: the outgoing queue is over its high
  // watermark (the peer does not read what we send). Set and cleared under writeMutex_.
  std::atomic<bool> readPaused_{false};
  // When (monotonicMs) a frame was last read or written: for the idle timeout.
  std::atomic<int64_t> lastActivity_{0};
  // The peer's unanswered calls and the releases owed to it, for the read gate; the dispatch
  // bounds, the frame deadline and the idle timeout (peer_bounds.h). readGate under mutex_.
  PeerBounds bounds_;
  // References of the peer's given back and not yet written as kRelease frames: (id, count).
  std::mutex releaseMutex_;
  OwedReleases owedReleases_;

  std::mutex mutex_;
  bool readerBusy_ = false;
  bool unregistered_ = false;  // end() is through with the socket (out of the process's sets)
  bool socketClosed_ = false;  // closeIfUnused closed it
  // Bytes may wait that no pool thread will be told of: an epoll event came while the role was
  // held, or a reader left bytes unread. Whoever frees the role has epoll look again.
  bool readPending_ = false;
  bool registered_ = false;  // the socket is in the process's epoll set
  bool hangupSeen_ = false;  // an event saw the peer's end while the reader role was taken
  // How epoll watches the socket. Edge-triggered while calls come one at a time (no re-arming
  // after a read); one-shot, re-armed by whoever frees the reader role, while bytes arrive
  // faster than they are read (events for bytes already being read would only wake pool
  // threads for nothing).
  bool edgeTriggered_ = true;     // the mode wanted
  bool registeredEdge_ = true;    // the mode epoll has
  bool armed_ = false;            // one-shot registration: armed and not yet fired
  std::vector<Waiter*> waiters_;  // threads waiting in two-way calls; few
  size_t pendingCalls_ = 0;       // two-way calls sent and not yet answered or abandoned
  // Flow control of one-way calls (flow_control.h): its sending side under mutex_, its
  // receiving side not (a served one-way call counts itself run without taking it).
  FlowControl flow_;
  const bool servesRoot_;
  // The object tables (object_tables.h), under mutex_; a lane uses its primary's. The primary's
  // export table also counts the calls of ours waiting on lanes: the peer sends a release on the
  // primary and may have named the object as ours in a reply on a lane just before; that reply
  // may be read after the release, so such exports stay until no call of ours waits on a lane.
  ExportTable exports_;
  ImportTableOf<RemoteBinder> imports_;

  // Dispatch bounds. Under mutex_: calls read for the pool and not yet started.
  std::deque<std::unique_ptr<Incoming>> poolCalls_;
  std::atomic<bool> nestingRefusalLogged_{false};

  // Scratch of the reader role holder, kept between reads so that a read allocates nothing but
  // the parcels it delivers.
  std::vector<Frame> readFrames_;
  std::vector<std::unique_ptr<Incoming>> readItems_;
  std::vector<std::vector<ParcelObject>> readObjects_;
  // The calls of a read to run, and those of them left to the pool (routeBatchLocked); empty
  // between reads.
  std::vector<std::unique_ptr<Incoming>> readRunnable_;
  std::vector<std::unique_ptr<Incoming>> readPooled_;
};

}  // namespace binder_host::internal
