// Binder objects without a transport: classes, local binders and their dispatch, reference counts
// and weak references, the ndk:: helpers, stability marks, calling identity and the death
// recipient bookkeeping. Remote binders are played by FakeRemoteBinder, a test double that derives
// from AIBinder and answers the platform's reserved codes itself.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <binder_host/stability.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/binder/binder_internal.h"
#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"
#include "test_support.h"

namespace {

using binder_host::internal::CallingIdentity;
using binder_host::internal::kDumpTransaction;
using binder_host::internal::kInterfaceTransaction;
using binder_host::internal::kPingTransaction;
using binder_host::internal::kShellCommandTransaction;
using binder_host::internal::ScopedCallingIdentity;

// Interface name shared by testClass and twinClass, and the name most remote doubles report. A
// request for a binder of either class must start with exactly this string, or the platform
// refuses it before testOnTransact runs.
constexpr char kTestDescriptor[] = "binder.test.ITest";
// A name that differs from kTestDescriptor, so it serves both for a class whose association must
// fail and for a request header that must be rejected.
constexpr char kOtherDescriptor[] = "binder.test.IOther";

// Test transaction codes of the test class.
constexpr transaction_code_t kDoubleCode = 1;  // reads an int32, replies with twice its value
constexpr transaction_code_t kFailCode = 2;    // writes a reply, then fails with STATUS_BAD_VALUE

// What the test class records; passed to AIBinder_new as its args.
struct Tracker {
  // The tracker must outlive the binder it was given to, because testOnDestroy still writes here
  // when the last strong reference goes. The tests therefore declare the Tracker before the
  // SpAIBinder: locals are destroyed in reverse order, so the binder goes first.
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> transactions{0};
  transaction_code_t lastCode = 0;
  uid_t lastUid = 0;
  pid_t lastPid = 0;
  // Stays -1 until testOnDump runs, which lets MalformedDumpRequestsAreRefused show that a refused
  // request never reached the class.
  int dumpFd = -1;
  std::string dumpOutput;  // what onDump read from the fd's path, see dumpToFd
  std::vector<std::string> dumpArgs;
  // Only the descriptor numbers are kept, not duplicates. After the call the test looks the
  // numbers up to check that the platform has closed them.
  int shellFds[3] = {-1, -1, -1};
  std::vector<std::string> shellArgs;
};

// The per-binder object behind AIBinder_getUserData for the three test classes. testOnCreate
// allocates it and testOnDestroy deletes it; the tracker inside is borrowed from the test.
struct UserData {
  Tracker* tracker;
};

// Runs inside AIBinder_new with that call's args pointer, which must be a live Tracker: it is
// dereferenced without a null check. What it returns becomes the binder's user data.
void* testOnCreate(void* args) {
  auto* tracker = static_cast<Tracker*>(args);
  tracker->created++;
  return new UserData{tracker};
}

// Counts first and deletes second, since the tracker is reached through the object being deleted.
// A second run for the same binder would raise destroyed to 2, which the tests that expect exactly
// 1 would report.
void testOnDestroy(void* userData) {
  auto* data = static_cast<UserData*>(userData);
  data->tracker->destroyed++;
  delete data;
}

// Works only for a local binder of one of the test classes. A remote binder has null user data,
// and a binder of ITestInterface carries another type, so neither may be passed here.
Tracker* trackerOf(AIBinder* binder) {
  return static_cast<UserData*>(AIBinder_getUserData(binder))->tracker;
}

// Records the call and its caller, then treats each code except kFailCode alike: it doubles an
// int32 if one can be read. That is why DispatchesToOnTransactAfterTheHeader can send code 0 and
// out-of-range codes and still expect 42 for a body of 21.
binder_status_t testOnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                               AParcel* out) {
  Tracker* tracker = trackerOf(binder);
  tracker->transactions++;
  tracker->lastCode = code;
  // The identity has to be read during the call, because it belongs to the call being served and
  // may be a different one once the call has returned.
  tracker->lastUid = AIBinder_getCallingUid();
  tracker->lastPid = AIBinder_getCallingPid();
  if (code == kFailCode) {
    (void)AParcel_writeInt32(out, 7);
    // The reply already holds an int32 at this point, so a platform that handed over a partly
    // written reply despite the error would be caught by FailingOnTransactGivesNoReply.
    return STATUS_BAD_VALUE;
  }
  // The read starts at the body, as the platform has already consumed the interface header. If the
  // header were still in front, the first word would be the descriptor's length instead of the
  // test's number.
  int32_t value = 0;
  if (AParcel_readInt32(in, &value) != STATUS_OK) return STATUS_OK;  // bodies are optional
  // The doubling is done in uint32_t because overflow of a signed int is undefined behaviour,
  // while unsigned arithmetic wraps. A body of 21 gives 42.
  return AParcel_writeInt32(out, static_cast<int32_t>(static_cast<uint32_t>(value) * 2u));
}

// Notes the descriptor and arguments, then writes a fixed text that the test reads back from the
// other end of a pipe. A negative fd skips the write, and a short or failed write is reported as
// an error.
binder_status_t testOnDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
  Tracker* tracker = trackerOf(binder);
  tracker->dumpFd = fd;
  // Copies the strings, as the pointers need not outlive the call. A null args with numArgs 0 is
  // an empty range and leaves the vector empty; a null entry must not get this far, since
  // std::string cannot be built from it.
  tracker->dumpArgs.assign(args, args + numArgs);
  const char text[] = "dumped";
  // sizeof counts the terminating zero, so one is subtracted: 7 - 1 = 6 bytes go out, and the
  // reader sees exactly "dumped".
  if (fd >= 0 && ::write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1)) {
    return STATUS_UNKNOWN_ERROR;
  }
  return STATUS_OK;
}

// Copies the arguments and notes the three descriptors in the order in, out, err. It leaves the
// descriptors open, because closing them after the call is the platform's part and the test checks
// for it.
binder_status_t testShellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                                 uint32_t argc) {
  Tracker* tracker = trackerOf(binder);
  tracker->shellFds[0] = in;
  tracker->shellFds[1] = out;
  tracker->shellFds[2] = err;
  tracker->shellArgs.assign(argv, argv + argc);
  return STATUS_OK;
}

// Classes are process-wide and never freed, so each is defined once.
const AIBinder_Class* testClass() {
  // A function-local static is initialised once even when several threads arrive together. The
  // lambda installs both optional callbacks before the pointer is handed out, so no binder is ever
  // made from a half-configured testClass.
  static const AIBinder_Class* clazz = [] {
    AIBinder_Class* c =
        AIBinder_Class_define(kTestDescriptor, testOnCreate, testOnDestroy, testOnTransact);
    AIBinder_Class_setOnDump(c, testOnDump);
    AIBinder_Class_setHandleShellCommand(c, testShellCommand);
    return c;
  }();
  return clazz;
}

// Same descriptor as testClass, but another class object.
const AIBinder_Class* twinClass() {
  // The string equals testClass's but the class pointer differs, which lets a test tell comparison
  // by descriptor from comparison by pointer.
  static const AIBinder_Class* clazz =
      AIBinder_Class_define(kTestDescriptor, testOnCreate, testOnDestroy, testOnTransact);
  return clazz;
}

// A class without dump or shell-command functions.
const AIBinder_Class* otherClass() {
  // Having no onDump, it also shows that a dump of such a binder succeeds and writes nothing.
  static const AIBinder_Class* clazz =
      AIBinder_Class_define(kOtherDescriptor, testOnCreate, testOnDestroy, testOnTransact);
  return clazz;
}

// Lets std::unique_ptr own a parcel. unique_ptr skips the deleter when it holds null, so an absent
// reply costs nothing.
struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

// Callback for AParcel_readString, which asks for room and then fills it. The length counts the
// terminating zero, so even an empty string asks for 1 byte; a null string comes as a negative
// length and is refused here.
bool stdStringAllocator(void* data, int32_t length, char** buffer) {
  if (length <= 0) return false;
  auto* text = static_cast<std::string*>(data);
  // Sizes the string first, since resizing may move its storage, and only then hands out the
  // address of the first character for the parcel to write into.
  text->resize(static_cast<size_t>(length));
  *buffer = &(*text)[0];
  return true;
}

// Reads the next string and advances the parcel. The text means something only when *status is
// STATUS_OK; callers check the status beside the value.
std::string readString(const AParcel* parcel, binder_status_t* status) {
  std::string text;
  *status = AParcel_readString(parcel, &text, stdStringAllocator);
  // Drops the terminating zero that the allocator made room for: "arg" arrives as 4 characters and
  // is cut to 3. On success the size is at least 1, because the allocator refuses smaller lengths,
  // so the subtraction cannot wrap.
  if (*status == STATUS_OK) text.resize(text.size() - 1);
  return text;
}

// A request for `binder` with the interface header written by the platform and `body` after it.
ParcelPtr prepare(AIBinder* binder, int32_t body) {
  // AIBinder_prepareTransaction creates the parcel and writes the class descriptor, so a remote
  // binder must have been associated with a class first. The parcel is left positioned at its end;
  // AIBinder_transact rewinds it before delivery.
  AParcel* in = nullptr;
  EXPECT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
  EXPECT_EQ(AParcel_writeInt32(in, body), STATUS_OK);
  return ParcelPtr(in);
}

// A parcel whose interface header is `descriptor` (null: the null string).
ParcelPtr requestWithHeader(const char* descriptor, int32_t body) {
  // Builds the header by hand instead of through AIBinder_prepareTransaction, which would always
  // write the right descriptor. Length -1 is how the parcel call is told to write a null string,
  // as distinct from an empty one.
  ParcelPtr in(AParcel_create());
  EXPECT_EQ(AParcel_writeString(in.get(), descriptor,
                                descriptor == nullptr ? -1 : int32_t(std::strlen(descriptor))),
            STATUS_OK);
  EXPECT_EQ(AParcel_writeInt32(in.get(), body), STATUS_OK);
  return in;
}

// Runs a two-way transaction; returns the status and the reply (null when none).
binder_status_t call(AIBinder* binder, transaction_code_t code, ParcelPtr request, ParcelPtr* reply,
                     binder_flags_t flags = 0) {
  // AIBinder_transact takes over the request and nulls the pointer whatever the outcome, so the
  // unique_ptr has to let go beforehand or the parcel would be deleted twice. The check on `in`
  // below holds the platform to that.
  AParcel* in = request.release();
  AParcel* out = nullptr;
  binder_status_t status = AIBinder_transact(binder, code, &in, &out, flags);
  EXPECT_EQ(in, nullptr);
  // Takes ownership of the new reply and frees the one left from an earlier call, so a test can
  // use the same ParcelPtr again. After a failed or one-way call it becomes null.
  reply->reset(out);
  return status;
}

// Stands for a binder served by another process. Answers the interface query with `descriptor`,
// ping with `pingStatus`, records dumps and every other call.
class FakeRemoteBinder : public AIBinder {
 public:
  // The descriptor is only told to a caller that sends the interface query; the platform has no
  // other way to learn it from this double.
  explicit FakeRemoteBinder(std::string descriptor) : descriptor_(std::move(descriptor)) {}

  bool isRemote() const override { return true; }
  bool isAlive() const override { return alive.load(); }

  binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                           binder_flags_t flags) override {
    // Held for the whole call, so the recorded fields describe one call and are never a mix of two
    // concurrent ones.
    std::lock_guard<std::mutex> lock(mutex);
    lastCode = code;
    lastFlags = flags;
    // Taken before anything is read, because each read below moves the position. A value of 0
    // shows that the platform rewound the request.
    lastRequestPosition = AParcel_getDataPosition(&in);
    lastHadReply = out != nullptr;
    // Checked after the call is recorded but before the switch: a dead binder still leaves
    // lastCode and lastFlags behind, while the per-code counters stay unchanged.
    if (!alive.load()) return STATUS_DEAD_OBJECT;
    switch (code) {
      case kInterfaceTransaction:
        // Counted before the configured failure is returned, so failed queries show up too.
        // AFailedInterfaceQueryIsNotCached relies on this to see 2 queries: one refused, one
        // answered.
        interfaceQueries++;
        if (interfaceStatus != STATUS_OK) return interfaceStatus;
        return AParcel_writeString(out, descriptor_.c_str(), int32_t(descriptor_.size()));
      case kPingTransaction:
        pings++;
        return pingStatus;
      case kDumpTransaction: {
        int fd = -1;
        // The request is read in the order the dump format fixes: descriptor, argument count, then
        // each argument as a string. The descriptor read here belongs to this code, which must
        // close it.
        binder_status_t status = AParcel_readParcelFileDescriptor(&in, &fd);
        if (status != STATUS_OK) return status;
        // Has to be looked up before the close on the next line; afterwards the number is free
        // again and the answer would be false.
        dumpFdWasOpen = fd >= 0 && test_support::isOpenDescriptor(fd);
        if (fd >= 0) ::close(fd);
        int32_t count = 0;
        status = AParcel_readInt32(&in, &count);
        dumpArgs.clear();
        // Ends at the first string that cannot be read, so a count larger than the data returns an
        // error instead of looping on. A failed count read skips the loop altogether.
        for (int32_t i = 0; i < count && status == STATUS_OK; ++i) {
          dumpArgs.push_back(readString(&in, &status));
        }
        return status;
      }
      default: {
        // Reads only the interface header and leaves the body alone. The status of that read is
        // the call's result, so a request without a leading string fails here.
        binder_status_t status = STATUS_OK;
        lastHeader = readString(&in, &status);
        return status;
      }
    }
  }

  // Set by the tests directly. It is separate from the death notification, which lets a test have
  // a binder that is dead but not yet notified, or notified while this still says alive.
  std::atomic<bool> alive{true};
  // Optional and borrowed. When set, the flag must outlive the binder's last strong reference,
  // since onLastStrongRef writes to it.
  std::atomic<bool>* lastStrongRefGone = nullptr;
  std::mutex mutex;
  transaction_code_t lastCode = 0;
  binder_flags_t lastFlags = 0;
  int32_t lastRequestPosition = -1;
  bool lastHadReply = false;
  std::string lastHeader;
  int interfaceQueries = 0;
  binder_status_t interfaceStatus = STATUS_OK;
  int pings = 0;
  binder_status_t pingStatus = STATUS_OK;
  bool dumpFdWasOpen = false;
  std::vector<std::string> dumpArgs;

 protected:
  // Runs when the strong count reaches zero, which may be earlier than the destructor: other
  // holders can keep the memory for longer. The flag makes that moment visible to
  // DeleteUnlinksFromEveryBinderAndOutlivesThem.
  void onLastStrongRef() override {
    if (lastStrongRefGone != nullptr) lastStrongRefGone->store(true);
  }

 private:
  std::string descriptor_;
};

// A fake remote binder owned by one strong reference.
ndk::SpAIBinder makeRemote(const char* descriptor, FakeRemoteBinder** raw) {
  // A new binder starts with one strong reference and the SpAIBinder takes that one over without
  // adding another. *raw is a plain view for reading the double's fields and is valid only while
  // the binder lives.
  auto* binder = new FakeRemoteBinder(descriptor);
  *raw = binder;
  return ndk::SpAIBinder(binder);
}

// ---------------------------------------------------------------------------------------------
// Classes

TEST(BinderClass, DefineRefusesNullArguments) {
  // Each row makes exactly one argument null and keeps the others valid, so a row that fails names
  // the argument whose check is gone.
  struct Case {
    const char* name;
    const char* descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
  };
  const Case cases[] = {
      {"null descriptor", nullptr, testOnCreate, testOnDestroy, testOnTransact},
      {"null onCreate", kTestDescriptor, nullptr, testOnDestroy, testOnTransact},
      {"null onDestroy", kTestDescriptor, testOnCreate, nullptr, testOnTransact},
      {"null onTransact", kTestDescriptor, testOnCreate, testOnDestroy, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AIBinder_Class_define(c.descriptor, c.onCreate, c.onDestroy, c.onTransact), nullptr);
  }
}

// The name is passed in a writable array that is then changed. If the class kept only the pointer,
// the descriptor would read "Xinder.test.ICopied" and the comparison would fail.
TEST(BinderClass, CopiesDescriptor) {
  char descriptor[] = "binder.test.ICopied";
  static const AIBinder_Class* clazz =
      AIBinder_Class_define(descriptor, testOnCreate, testOnDestroy, testOnTransact);
  ASSERT_NE(clazz, nullptr);
  descriptor[0] = 'X';
  EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "binder.test.ICopied");
  EXPECT_EQ(AIBinder_Class_getDescriptor(nullptr), nullptr);
  // Setters accept null classes.
  AIBinder_Class_setOnDump(nullptr, testOnDump);
  AIBinder_Class_setHandleShellCommand(nullptr, testShellCommand);
}

// ---------------------------------------------------------------------------------------------
// Local binders and reference counts

TEST(LocalBinder, UserDataComesFromOnCreateAndOnDestroyRunsOnceAtLastStrongRef) {
  // Follows the count 1, 2, 1, 0. destroyed must still be 0 at the second 1 and become 1 only with
  // the final release; created is checked again at the end to show that nothing made a second user
  // data object.
  Tracker tracker;
  AIBinder* binder = AIBinder_new(testClass(), &tracker);
  ASSERT_NE(binder, nullptr);
  EXPECT_EQ(tracker.created.load(), 1);
  EXPECT_EQ(trackerOf(binder), &tracker);
  EXPECT_FALSE(AIBinder_isRemote(binder));
  EXPECT_TRUE(AIBinder_isAlive(binder));
  EXPECT_EQ(AIBinder_getClass(binder), testClass());
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);

  AIBinder_incStrong(binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  AIBinder_decStrong(binder);
  EXPECT_EQ(tracker.destroyed.load(), 0);
  AIBinder_decStrong(binder);
  EXPECT_EQ(tracker.destroyed.load(), 1);
  EXPECT_EQ(tracker.created.load(), 1);
}

// Pins what each call answers for null: null or false from queries, -1 for the count so that it
// differs from any real count, and STATUS_UNEXPECTED_NULL from calls that return a status. The two
// reference calls must simply return.
TEST(LocalBinder, NullArgumentsAreHarmless) {
  EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
  EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
  EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
  EXPECT_FALSE(AIBinder_isRemote(nullptr));
  EXPECT_FALSE(AIBinder_isAlive(nullptr));
  EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
  EXPECT_EQ(AIBinder_ping(nullptr), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_dump(nullptr, -1, nullptr, 0), STATUS_UNEXPECTED_NULL);
  AIBinder_incStrong(nullptr);
  AIBinder_decStrong(nullptr);
}

TEST(WeakBinder, PromotesOnlyWhileAStrongReferenceExists) {
  Tracker tracker;
  AIBinder* binder = AIBinder_new(testClass(), &tracker);
  AIBinder_Weak* weak = AIBinder_Weak_new(binder);
  ASSERT_NE(weak, nullptr);

  // A successful promotion hands out a strong reference of its own, hence the count of 2. It must
  // be returned, or the release of `binder` below would not be the last one.
  AIBinder* promoted = AIBinder_Weak_promote(weak);
  EXPECT_EQ(promoted, binder);
  EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
  AIBinder_decStrong(promoted);

  AIBinder_decStrong(binder);
  EXPECT_EQ(tracker.destroyed.load(), 1);  // the weak reference does not keep the object alive
  // Asked twice, since a failed promotion must not change the counts in a way that lets a later
  // one succeed.
  EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
  EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
  AIBinder_Weak_delete(weak);

  EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
  EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
  AIBinder_Weak_delete(nullptr);
}

// The twin has the same descriptor behind another pointer and is accepted; the other class differs
// in descriptor and is refused. Acceptance must not swap the class, because the user data was made
// by testClass's onCreate.
TEST(LocalBinder, AssociateClassComparesDescriptors) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  EXPECT_TRUE(AIBinder_associateClass(binder.get(), testClass()));
  EXPECT_TRUE(AIBinder_associateClass(binder.get(), twinClass()));
  EXPECT_FALSE(AIBinder_associateClass(binder.get(), otherClass()));
  EXPECT_FALSE(AIBinder_associateClass(binder.get(), nullptr));
  EXPECT_FALSE(AIBinder_associateClass(nullptr, testClass()));
  // The binder keeps the class it was made with; dispatch and user data follow it.
  EXPECT_EQ(AIBinder_getClass(binder.get()), testClass());
}

// ---------------------------------------------------------------------------------------------
// Transactions on a local binder

TEST(LocalTransaction, PrepareWritesTheInterfaceHeader) {
  // After preparing, the parcel stands at its end, so it is rewound before reading. Position and
  // size being equal after one string proves that the header is all that was written.
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
  ParcelPtr request(in);
  ASSERT_EQ(AParcel_setDataPosition(in, 0), STATUS_OK);
  binder_status_t status = STATUS_OK;
  EXPECT_EQ(readString(in, &status), kTestDescriptor);
  EXPECT_EQ(status, STATUS_OK);
  EXPECT_EQ(AParcel_getDataPosition(in), AParcel_getDataSize(in));
}

// Covers the three ways to have nothing to prepare: no binder, no place for the result, and a
// remote binder whose descriptor is unknown until a class is associated. `in` must stay null, so
// that a caller never deletes a parcel it did not get.
TEST(LocalTransaction, PrepareRefusesNullAndClasslessBinders) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  AParcel* in = nullptr;
  EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), nullptr), STATUS_UNEXPECTED_NULL);

  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);  // not associated with a class
  EXPECT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_INVALID_OPERATION);
  EXPECT_EQ(in, nullptr);
}

TEST(LocalTransaction, DispatchesToOnTransactAfterTheHeader) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  // Codes in the call range, 0 and codes above the call range all reach onTransact.
  for (transaction_code_t code :
       {kDoubleCode, transaction_code_t(0), transaction_code_t(LAST_CALL_TRANSACTION),
        transaction_code_t(LAST_CALL_TRANSACTION + 1)}) {
    SCOPED_TRACE(code);
    ParcelPtr reply;
    // The tracker is shared by all four rounds, so each round compares with its own starting count
    // rather than with a fixed number.
    int before = tracker.transactions;
    ASSERT_EQ(call(binder.get(), code, prepare(binder.get(), 21), &reply, FLAG_PRIVATE_VENDOR),
              STATUS_OK);
    EXPECT_EQ(tracker.transactions.load(), before + 1);
    EXPECT_EQ(tracker.lastCode, code);
    ASSERT_NE(reply, nullptr);
    // The reply was written by testOnTransact, which leaves the position at the end. The platform
    // must rewind it, or the read below would find no data.
    EXPECT_EQ(AParcel_getDataPosition(reply.get()), 0);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(reply.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 42);
  }
}

TEST(LocalTransaction, RejectsAWrongOrMissingInterfaceHeader) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  // Holds move-only parcels, which is why the array and the loop variable are not const: each
  // request is moved into its call and can be sent only once.
  struct Case {
    const char* name;
    ParcelPtr request;
  };
  Case cases[] = {
      {"foreign descriptor", requestWithHeader(kOtherDescriptor, 1)},
      {"descriptor prefix", requestWithHeader("binder.test.ITes", 1)},
      {"null descriptor", requestWithHeader(nullptr, 1)},
      {"empty request", ParcelPtr(AParcel_create())},
      {"int32 instead of a string",
       [] {
         // With 1000 as its only word, a string read takes it for a length that the parcel has no
         // bytes for. The request must fail as a wrong type, not reach the class.
         ParcelPtr in(AParcel_create());
         (void)AParcel_writeInt32(in.get(), 1000);
         return in;
       }()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr reply;
    EXPECT_EQ(call(binder.get(), kDoubleCode, std::move(c.request), &reply), STATUS_BAD_TYPE);
    EXPECT_EQ(reply, nullptr);
  }
  // Zero calls over all the cases shows that the header is compared before dispatch, so onTransact
  // never sees a request meant for another interface.
  EXPECT_EQ(tracker.transactions.load(), 0);
}

// Calls AIBinder_transact directly instead of through the helper, because the helper starts with a
// null reply pointer and could not show that the platform overwrites it.
TEST(LocalTransaction, FailingOnTransactGivesNoReply) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  AParcel* in = nullptr;
  ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
  AParcel* out = reinterpret_cast<AParcel*>(&tracker);  // must be overwritten with null
  EXPECT_EQ(AIBinder_transact(binder.get(), kFailCode, &in, &out, 0), STATUS_BAD_VALUE);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tracker.transactions.load(), 1);
}

// testOnTransact writes its doubled value in one-way calls as well; that reply has to be dropped
// even when the caller offers a holder. The count of 2 shows that both calls were really served.
TEST(LocalTransaction, OneWayGivesNoReply) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  ParcelPtr reply;
  EXPECT_EQ(call(binder.get(), kDoubleCode, prepare(binder.get(), 3), &reply,
                 FLAG_ONEWAY | FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  EXPECT_EQ(reply, nullptr);
  // A one-way call needs no reply holder; the class still gets somewhere to write.
  AParcel* in = prepare(binder.get(), 4).release();
  EXPECT_EQ(AIBinder_transact(binder.get(), kDoubleCode, &in, nullptr, FLAG_ONEWAY), STATUS_OK);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(tracker.transactions.load(), 2);
}

TEST(LocalTransaction, TransactTakesOverTheRequestOnEveryPath) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Taken after the pipe is opened, so its two ends are part of the baseline and a difference
  // comes from the parcels alone.
  const int baseline = test_support::openDescriptorCount();
  // Each request carries a descriptor: taking it over means the parcel is deleted, which closes
  // the parcel's duplicate.
  auto requestWithFd = [&] {
    // Writing a descriptor duplicates it into the parcel, so each request adds one open descriptor
    // that vanishes when the parcel is deleted. That makes a leaked request countable: baseline +
    // 1 before the call, baseline after it.
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(in, pipeFds[0]), STATUS_OK);
    return in;
  };
  struct Case {
    // The flags decide whether a missing reply holder is an error: the same null is refused for a
    // two-way call and accepted with FLAG_ONEWAY. The request must be consumed in both cases.
    const char* name;
    AIBinder* binder;
    bool withOut;
    binder_flags_t flags;
    binder_status_t expected;
  };
  const Case cases[] = {
      {"null binder", nullptr, true, 0, STATUS_UNEXPECTED_NULL},
      {"null reply holder on a two-way call", binder.get(), false, 0, STATUS_UNEXPECTED_NULL},
      {"served call", binder.get(), true, 0, STATUS_OK},
      {"one-way call without reply holder", binder.get(), false, FLAG_ONEWAY, STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AParcel* in = requestWithFd();
    EXPECT_EQ(test_support::openDescriptorCount(), baseline + 1);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(c.binder, kDoubleCode, &in, c.withOut ? &out : nullptr, c.flags),
              c.expected);
    EXPECT_EQ(in, nullptr);
    // The reply is freed before counting. Deleting null is fine for the cases that give none.
    AParcel_delete(out);
    EXPECT_EQ(test_support::openDescriptorCount(), baseline);
  }
  // Both forms of a missing request: a null parcel behind a valid pointer, and a null pointer.
  // There is nothing to take over, and `out` must be left null.
  AParcel* in = nullptr;
  AParcel* out = nullptr;
  EXPECT_EQ(AIBinder_transact(binder.get(), kDoubleCode, &in, &out, 0), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_transact(binder.get(), kDoubleCode, nullptr, &out, 0), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(out, nullptr);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// The offset of 1000 makes the outer identity differ from this process's own, so the test can tell
// a direct call that sets its own identity from one that inherits the outer one.
TEST(LocalTransaction, DirectCallsCarryThisProcessAsCaller) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  ParcelPtr reply;
  ASSERT_EQ(call(binder.get(), kDoubleCode, prepare(binder.get(), 1), &reply), STATUS_OK);
  EXPECT_EQ(tracker.lastUid, ::getuid());
  EXPECT_EQ(tracker.lastPid, ::getpid());

  // Inside a served call from elsewhere, a direct call within the process still reports this
  // process as its caller, and the outer identity is back afterwards.
  ScopedCallingIdentity outer(CallingIdentity{::getuid() + 1000, ::getpid() + 1000});
  ASSERT_EQ(call(binder.get(), kDoubleCode, prepare(binder.get(), 1), &reply), STATUS_OK);
  EXPECT_EQ(tracker.lastUid, ::getuid());
  EXPECT_EQ(tracker.lastPid, ::getpid());
  EXPECT_EQ(AIBinder_getCallingUid(), ::getuid() + 1000);
  EXPECT_EQ(AIBinder_getCallingPid(), ::getpid() + 1000);
}

// Scopes nest like a stack: 1234, then 42, then 1234 again, then our own uid. The inner scope must
// restore what it replaced instead of clearing it. The identity belongs to a thread, so the helper
// thread sees our own uid even while 42 is in force here.
TEST(CallingIdentity, IsTheServedCallersInsideAScopeAndOurOwnOutside) {
  EXPECT_EQ(binder_host::internal::currentCallingIdentity(), nullptr);
  EXPECT_EQ(AIBinder_getCallingUid(), ::getuid());
  EXPECT_EQ(AIBinder_getCallingPid(), ::getpid());
  {
    ScopedCallingIdentity first(CallingIdentity{1234, 5678});
    EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
    EXPECT_EQ(AIBinder_getCallingPid(), 5678);
    {
      ScopedCallingIdentity nested(CallingIdentity{42, 43});
      EXPECT_EQ(AIBinder_getCallingUid(), 42u);
      // Other threads are outside any served call.
      uid_t otherUid = 0;
      std::thread([&] { otherUid = AIBinder_getCallingUid(); }).join();
      EXPECT_EQ(otherUid, ::getuid());
    }
    EXPECT_EQ(AIBinder_getCallingUid(), 1234u);
    EXPECT_EQ(AIBinder_getCallingPid(), 5678);
  }
  EXPECT_EQ(AIBinder_getCallingUid(), ::getuid());
}

// ---------------------------------------------------------------------------------------------
// Reserved codes

TEST(ReservedCodes, PingAndInterfaceQueryAreAnsweredWithoutOnTransact) {
  // Both codes are sent with empty parcels, although an ordinary call without an interface header
  // is refused. A peer needs this, since it has to ask for the descriptor before it can write a
  // header.
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);

  ParcelPtr reply;
  ASSERT_EQ(call(binder.get(), kPingTransaction, ParcelPtr(AParcel_create()), &reply), STATUS_OK);
  ASSERT_NE(reply, nullptr);
  // Ping has no result beyond its status, but a two-way call still yields a reply parcel, here an
  // empty one.
  EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);

  ASSERT_EQ(call(binder.get(), kInterfaceTransaction, ParcelPtr(AParcel_create()), &reply),
            STATUS_OK);
  ASSERT_NE(reply, nullptr);
  binder_status_t status = STATUS_OK;
  EXPECT_EQ(readString(reply.get(), &status), kTestDescriptor);
  EXPECT_EQ(tracker.transactions.load(), 0);
}

// Reads what has been written into the pipe so far.
std::string drain(int fd) {
  // Needs a non-blocking descriptor. With the write end still open, an empty pipe makes read
  // return -1 and ends the loop; a blocking read would wait forever. An empty result therefore
  // means that nothing was written.
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
  return text;
}

TEST(ReservedCodes, DumpReachesOnDumpWithTheDescriptorAndArguments) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  int pipeFds[2];
  // O_NONBLOCK is what lets drain return once the pipe is empty, including the check that a class
  // without onDump wrote nothing.
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
  // The empty string must arrive as an argument of its own, so that the class still sees two
  // arguments.
  const char* args[] = {"--verbose", ""};

  // Directly.
  EXPECT_EQ(AIBinder_dump(binder.get(), pipeFds[1], args, 2), STATUS_OK);
  EXPECT_EQ(tracker.dumpFd, pipeFds[1]);
  EXPECT_EQ(tracker.dumpArgs, (std::vector<std::string>{"--verbose", ""}));
  EXPECT_EQ(drain(pipeFds[0]), "dumped");

  // As a dump request from a peer: the class sees a descriptor of its own, closed after the
  // call. The first such request starts the process's dump thread, which keeps a descriptor for
  // good; the count is taken after it.
  auto dumpRequest = [&] {
    ParcelPtr request(AParcel_create());
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(request.get(), pipeFds[1]), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(request.get(), 1), STATUS_OK);
    EXPECT_EQ(AParcel_writeString(request.get(), "-a", 2), STATUS_OK);
    ParcelPtr reply;
    return call(binder.get(), kDumpTransaction, std::move(request), &reply);
  };
  EXPECT_EQ(dumpRequest(), STATUS_OK);
  EXPECT_EQ(drain(pipeFds[0]), "dumped");
  const int baseline = test_support::openDescriptorCount();
  EXPECT_EQ(dumpRequest(), STATUS_OK);
  // The request carried a duplicate, so the class sees another number than the pipe's end. The
  // text still arrives through it, as both numbers refer to the same pipe.
  EXPECT_NE(tracker.dumpFd, pipeFds[1]);
  EXPECT_FALSE(test_support::isOpenDescriptor(tracker.dumpFd));
  EXPECT_EQ(tracker.dumpArgs, (std::vector<std::string>{"-a"}));
  EXPECT_EQ(drain(pipeFds[0]), "dumped");
  EXPECT_EQ(test_support::openDescriptorCount(), baseline);
  EXPECT_EQ(tracker.transactions.load(), 0);

  // A class without onDump answers OK.
  Tracker otherTracker;
  ndk::SpAIBinder other(AIBinder_new(otherClass(), &otherTracker));
  EXPECT_EQ(AIBinder_dump(other.get(), pipeFds[1], args, 2), STATUS_OK);
  EXPECT_EQ(drain(pipeFds[0]), "");

  // Null arguments are refused before anything is called.
  const char* withNull[] = {"x", nullptr};
  EXPECT_EQ(AIBinder_dump(binder.get(), pipeFds[1], withNull, 2), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_dump(binder.get(), pipeFds[1], nullptr, 1), STATUS_UNEXPECTED_NULL);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(ReservedCodes, MalformedDumpRequestsAreRefused) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  // words is what follows the optional descriptor, one int32 each: the first is the argument
  // count, later ones are argument data. In the null argument row, {1, -1} announces one argument,
  // and -1 is then read as the length of a null string.
  struct Case {
    const char* name;
    bool withFd;
    std::vector<int32_t> words;
    binder_status_t expected;
  };
  const Case cases[] = {
      {"plain bytes where the descriptor slot should be", false, {0, 0, 0}, STATUS_BAD_VALUE},
      {"count missing", true, {}, STATUS_NOT_ENOUGH_DATA},
      {"negative count", true, {-1}, STATUS_BAD_VALUE},
      // More arguments announced than bytes remain: refused before reading any.
      {"count beyond the data", true, {1000000, 0}, STATUS_BAD_VALUE},
      {"null argument", true, {1, -1}, STATUS_UNEXPECTED_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case before the request exists. The same count afterwards shows that a
    // refused request still closes both the parcel's descriptor and one already read from it.
    const int baseline = test_support::openDescriptorCount();
    ParcelPtr request(AParcel_create());
    if (c.withFd) {
      ASSERT_EQ(AParcel_writeParcelFileDescriptor(request.get(), 1), STATUS_OK);
    }
    for (int32_t word : c.words) ASSERT_EQ(AParcel_writeInt32(request.get(), word), STATUS_OK);
    ParcelPtr reply;
    EXPECT_EQ(call(binder.get(), kDumpTransaction, std::move(request), &reply), c.expected);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(test_support::openDescriptorCount(), baseline);
  }
  // The tracker was shared by all the cases, so these untouched defaults prove that none of the
  // malformed requests got as far as testOnDump.
  EXPECT_EQ(tracker.dumpArgs.size(), 0u);
  EXPECT_EQ(tracker.dumpFd, -1);
}

TEST(ReservedCodes, ShellCommandReachesTheClassWithThreeDescriptors) {
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  // The format is three descriptors in the order in, out, err, then the argument count, then the
  // strings. The command name is the first argument, so "cmd" and "arg" make a count of 2.
  auto shellCommand = [&] {
    ParcelPtr request(AParcel_create());
    for (int fd : {0, 1, 2}) {
      EXPECT_EQ(AParcel_writeParcelFileDescriptor(request.get(), fd), STATUS_OK);
    }
    EXPECT_EQ(AParcel_writeInt32(request.get(), 2), STATUS_OK);
    EXPECT_EQ(AParcel_writeString(request.get(), "cmd", 3), STATUS_OK);
    EXPECT_EQ(AParcel_writeString(request.get(), "arg", 3), STATUS_OK);
    ParcelPtr reply;
    return call(binder.get(), kShellCommandTransaction, std::move(request), &reply);
  };
  // The first command starts the process's dump thread, which keeps a descriptor for good; the
  // count is taken after it.
  EXPECT_EQ(shellCommand(), STATUS_OK);
  const int baseline = test_support::openDescriptorCount();
  EXPECT_EQ(shellCommand(), STATUS_OK);
  EXPECT_EQ(tracker.shellArgs, (std::vector<std::string>{"cmd", "arg"}));
  for (int fd : tracker.shellFds) {
    EXPECT_GT(fd, 2);  // duplicates, closed after the call
    EXPECT_FALSE(test_support::isOpenDescriptor(fd));
  }
  EXPECT_EQ(test_support::openDescriptorCount(), baseline);
  EXPECT_EQ(tracker.transactions.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Remote binders (through the test double)

TEST(RemoteBinder, AssociateClassAsksThePeerOnce) {
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  EXPECT_EQ(AIBinder_getUserData(remote.get()), nullptr);
  EXPECT_EQ(AIBinder_getClass(remote.get()), nullptr);

  // The mismatch comes first on purpose. The peer's descriptor must be remembered from this failed
  // attempt, since the later associations are checked against it with the query count still at 1,
  // while the class itself must stay unset.
  EXPECT_FALSE(AIBinder_associateClass(remote.get(), otherClass()));
  EXPECT_EQ(raw->interfaceQueries, 1);
  EXPECT_EQ(AIBinder_getClass(remote.get()), nullptr);
  EXPECT_TRUE(AIBinder_associateClass(remote.get(), testClass()));
  EXPECT_EQ(AIBinder_getClass(remote.get()), testClass());
  EXPECT_TRUE(AIBinder_associateClass(remote.get(), twinClass()));
  EXPECT_FALSE(AIBinder_associateClass(remote.get(), otherClass()));
  EXPECT_EQ(raw->interfaceQueries, 1);
  // Association gives a remote binder a class, but never user data: onCreate runs only for binders
  // made in this process.
  EXPECT_EQ(AIBinder_getUserData(remote.get()), nullptr);
}

// An error says nothing about the peer's descriptor, so it must not be remembered as a mismatch.
// The second attempt succeeds only if the question is asked again, which gives 2 queries.
TEST(RemoteBinder, AFailedInterfaceQueryIsNotCached) {
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  raw->interfaceStatus = STATUS_DEAD_OBJECT;
  EXPECT_FALSE(AIBinder_associateClass(remote.get(), testClass()));
  raw->interfaceStatus = STATUS_OK;
  EXPECT_TRUE(AIBinder_associateClass(remote.get(), testClass()));
  EXPECT_EQ(raw->interfaceQueries, 2);
}

TEST(RemoteBinder, TransactHandsOnTheRewoundRequestAndAReplyHolder) {
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  ASSERT_TRUE(AIBinder_associateClass(remote.get(), testClass()));

  ParcelPtr reply;
  EXPECT_EQ(call(remote.get(), 5, prepare(remote.get(), 9), &reply, FLAG_PRIVATE_VENDOR),
            STATUS_OK);
  EXPECT_NE(reply, nullptr);
  EXPECT_EQ(raw->lastCode, 5u);
  EXPECT_EQ(raw->lastFlags, uint32_t(FLAG_PRIVATE_VENDOR));
  // Preparing the request left its position at the end. A peer that got it like that would find no
  // header, so the platform rewinds it to 0 before handing it on.
  EXPECT_EQ(raw->lastRequestPosition, 0);
  EXPECT_TRUE(raw->lastHadReply);
  EXPECT_EQ(raw->lastHeader, kTestDescriptor);

  EXPECT_EQ(call(remote.get(), 6, prepare(remote.get(), 9), &reply, FLAG_ONEWAY), STATUS_OK);
  EXPECT_EQ(reply, nullptr);
  // The flag reaches the transport as a null reply holder, so the remote side has nothing to write
  // into; the caller's reply is null as well.
  EXPECT_FALSE(raw->lastHadReply);

  // From here transact itself reports the death. The status must come back unchanged and without a
  // reply, and the reply left from earlier calls must be gone.
  raw->alive = false;
  EXPECT_EQ(call(remote.get(), 5, prepare(remote.get(), 9), &reply), STATUS_DEAD_OBJECT);
  EXPECT_EQ(reply, nullptr);
}

TEST(RemoteBinder, PingAndDumpAreSentAsReservedCodes) {
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_OK);
  EXPECT_EQ(raw->pings, 1);
  EXPECT_EQ(raw->lastCode, kPingTransaction);
  // Any status the peer gives must come back through AIBinder_ping, not just a plain success or
  // failure.
  raw->pingStatus = STATUS_DEAD_OBJECT;
  EXPECT_EQ(AIBinder_ping(remote.get()), STATUS_DEAD_OBJECT);

  const char* args[] = {"one", "two"};
  EXPECT_EQ(AIBinder_dump(remote.get(), STDERR_FILENO, args, 2), STATUS_OK);
  EXPECT_EQ(raw->lastCode, kDumpTransaction);
  // The double checked this during the call, when its own duplicate was open. Looking now would
  // say nothing, because the descriptor has been closed since.
  EXPECT_TRUE(raw->dumpFdWasOpen);
  EXPECT_EQ(raw->dumpArgs, (std::vector<std::string>{"one", "two"}));
}

// ---------------------------------------------------------------------------------------------
// ndk:: helpers

TEST(NdkHelpers, SpAIBinderCountsStrongReferences) {
  // Declared outside the block so that it can still be read after all the handles are gone: the
  // final check shows that leaving the scope did not destroy the binder a second time.
  Tracker tracker;
  {
    ndk::SpAIBinder first(AIBinder_new(testClass(), &tracker));
    AIBinder* binder = first.get();
    {
      ndk::SpAIBinder copy = first;
      EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
      // A move passes the reference along, so the count stays at 2 and the source ends up null.
      // The copy assignment below does add one and makes it 3.
      ndk::SpAIBinder moved = std::move(copy);
      EXPECT_EQ(copy.get(), nullptr);
      EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
      ndk::SpAIBinder assigned;
      assigned = moved;
      EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
      // Assigning through a const reference to the same object exercises self-assignment without a
      // compiler warning. Releasing the old value before taking the new one would be a danger here
      // if it were the last reference.
      const ndk::SpAIBinder& self = assigned;
      assigned = self;  // self-assignment keeps the count
      EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    EXPECT_EQ(tracker.destroyed.load(), 0);
    // Made while a strong reference exists. The temporary returned by promote gives its reference
    // back at the end of the statement, so first.set(nullptr) really drops the last one.
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(binder));
    EXPECT_EQ(weak.promote().get(), binder);
    first.set(nullptr);
    EXPECT_EQ(tracker.destroyed.load(), 1);
    EXPECT_EQ(weak.promote().get(), nullptr);
  }
  EXPECT_EQ(tracker.destroyed.load(), 1);
}

// A minimal interface served through the ndk:: bases.
class ITestInterface : public ndk::ICInterface {
 public:
  static const AIBinder_Class* clazz() {
    // All the callbacks are set inside the initialiser, so the first caller of clazz() already
    // gets a complete class. The user data is managed by ICInterfaceData, which expects an
    // ICInterface pointer as args, not a Tracker.
    static const AIBinder_Class* c = [] {
      AIBinder_Class* defined = AIBinder_Class_define(
          "binder.test.ITestInterface", ndk::ICInterface::ICInterfaceData::onCreate,
          ndk::ICInterface::ICInterfaceData::onDestroy, onTransact);
      AIBinder_Class_setOnDump(defined, ndk::ICInterface::ICInterfaceData::onDump);
      AIBinder_Class_setHandleShellCommand(defined,
                                           ndk::ICInterface::ICInterfaceData::handleShellCommand);
      return defined;
    }();
    return c;
  }
  static binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
  }
};

class BnTestInterface : public ndk::BnCInterface<ITestInterface> {
 public:
  std::atomic<int> dumps{0};
  std::atomic<int> bindersMade{0};
  // Counts its calls, so that the test can tell a dump that reached this object from one that was
  // answered earlier with an error.
  binder_status_t dump(int, const char**, uint32_t) override {
    dumps++;
    return STATUS_PERMISSION_DENIED;  // distinct from the default, to see it travel
  }

 protected:
  // Called by asBinder when no live binder exists for the object; bindersMade thus counts how
  // often that happened. The stability mark is set before the binder is returned, so nobody can
  // use it unmarked.
  ndk::SpAIBinder createBinder() override {
    bindersMade++;
    AIBinder* binder = AIBinder_new(clazz(), this);
    AIBinder_markVintfStability(binder);
    return ndk::SpAIBinder(binder);
  }
};

TEST(NdkHelpers, AsBinderReturnsTheSameBinderWhileItLivesAndANewOneAfter) {
  auto object = ndk::SharedRefBase::make<BnTestInterface>();
  // Watches the object's lifetime without taking part in it, which is what lets the test see
  // whether the binder alone keeps the object alive.
  std::weak_ptr<BnTestInterface> watch = object;
  ndk::SpAIBinder first = object->asBinder();
  ASSERT_NE(first.get(), nullptr);
  EXPECT_EQ(object->asBinder(), first);
  EXPECT_EQ(object->bindersMade.load(), 1);
  EXPECT_FALSE(object->isRemote());
  EXPECT_TRUE(binder_host::isVintfStable(first.get()));
  EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(first.get()), object);

  // The binder keeps the object alive.
  object.reset();
  ASSERT_FALSE(watch.expired());
  // Takes a share back before the binder goes. Without it, releasing the binder would destroy the
  // object, and there would be nothing left to ask for a second binder.
  object = watch.lock();

  first.set(nullptr);  // last strong reference: onDestroy drops the binder's share
  EXPECT_EQ(object.use_count(), 1);
  ndk::SpAIBinder second = object->asBinder();
  ASSERT_NE(second.get(), nullptr);
  EXPECT_EQ(object->bindersMade.load(), 2);
  // A count of 1 means that the object holds no strong reference to its own binder. If it did, the
  // two would keep each other alive and the final expired() check would fail.
  EXPECT_EQ(AIBinder_debugGetRefCount(second.get()), 1);

  second.set(nullptr);
  object.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(NdkHelpers, ConcurrentAsBinderCallsGetOneBinder) {
  auto object = ndk::SharedRefBase::make<BnTestInterface>();
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread assigns only its own element and the vector
  // never reallocates. The elements are read only after all the joins.
  std::vector<ndk::SpAIBinder> binders(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { binders[size_t(i)] = object->asBinder(); });
  }
  for (std::thread& t : threads) t.join();
  for (const ndk::SpAIBinder& binder : binders) EXPECT_EQ(binder, binders[0]);
  // Equal pointers alone would not show a binder that was made and thrown away by a losing thread;
  // the count of creations does.
  EXPECT_EQ(object->bindersMade.load(), 1);
}

TEST(NdkHelpers, ICInterfaceDataOnDumpNeedsAnObject) {
  auto object = ndk::SharedRefBase::make<BnTestInterface>();
  ndk::SpAIBinder binder = object->asBinder();
  // STATUS_PERMISSION_DENIED is what BnTestInterface::dump returns, so seeing it here proves that
  // the status travelled from the object back through the binder.
  EXPECT_EQ(AIBinder_dump(binder.get(), -1, nullptr, 0), STATUS_PERMISSION_DENIED);
  EXPECT_EQ(object->dumps.load(), 1);

  using Data = ndk::ICInterface::ICInterfaceData;
  EXPECT_EQ(Data::onDump(nullptr, -1, nullptr, 0), STATUS_DEAD_OBJECT);
  EXPECT_EQ(Data::handleShellCommand(nullptr, 0, 1, 2, nullptr, 0), STATUS_DEAD_OBJECT);
  // A remote binder has no user data, so there is no object to dump even though its descriptor
  // matches. The callback must answer STATUS_DEAD_OBJECT instead of dereferencing null.
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote("binder.test.ITestInterface", &raw);
  EXPECT_EQ(Data::onDump(remote.get(), -1, nullptr, 0), STATUS_DEAD_OBJECT);
  EXPECT_EQ(Data::getInterface(remote.get()), nullptr);
  EXPECT_EQ(object->dumps.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Stability

TEST(Stability, MarkIsRecordedAndNullIsIgnored) {
  // The unmarked state is checked first, so the later true can only come from the mark.
  Tracker tracker;
  ndk::SpAIBinder binder(AIBinder_new(testClass(), &tracker));
  EXPECT_FALSE(binder_host::isVintfStable(binder.get()));
  AIBinder_markVintfStability(binder.get());
  EXPECT_TRUE(binder_host::isVintfStable(binder.get()));
  AIBinder_markVintfStability(nullptr);
  EXPECT_FALSE(binder_host::isVintfStable(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Death recipients

// Per-cookie event log of the death callbacks.
struct DeathLog {
  std::mutex mutex;
  std::vector<std::string> events;  // "died:<name>" or "unlinked:<name>"
  void add(const char* what, void* cookie) {
    std::lock_guard<std::mutex> lock(mutex);
    // The cookie is read as a C string, so only kCookieA, kCookieB and kCookieC may be linked with
    // recipients that log here.
    events.push_back(std::string(what) + ":" + static_cast<const char*>(cookie));
  }
  // Empties the log while returning it, so each check sees only what happened since the last one.
  // A test that left events behind would disturb the next, as the log is shared.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
  }
};

// Callbacks get nothing but the cookie, which is used for the name, so the log has to be reachable
// without an argument.
DeathLog& deathLog() {
  static DeathLog log;
  return log;
}

void logDied(void* cookie) { deathLog().add("died", cookie); }
void logUnlinked(void* cookie) { deathLog().add("unlinked", cookie); }

// Arrays rather than literals, because a cookie is passed as a non-const void*. Their addresses
// also differ, which matters since a link is found again by recipient and cookie together.
char kCookieA[] = "a";
char kCookieB[] = "b";
char kCookieC[] = "c";

TEST(DeathRecipient, LinkIsRefusedForLocalDeadAndNullBinders) {
  // Has no onUnlinked, and no link in this test succeeds, so the log must still be empty at the
  // end.
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(logDied));
  ASSERT_NE(recipient.get(), nullptr);
  EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
  Tracker tracker;
  ndk::SpAIBinder local(AIBinder_new(testClass(), &tracker));
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);

  EXPECT_EQ(AIBinder_linkToDeath(local.get(), recipient.get(), kCookieA), STATUS_INVALID_OPERATION);
  EXPECT_EQ(AIBinder_linkToDeath(nullptr, recipient.get(), kCookieA), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_linkToDeath(remote.get(), nullptr, kCookieA), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_unlinkToDeath(nullptr, recipient.get(), kCookieA), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_NAME_NOT_FOUND);

  raw->alive = false;  // dead, but not yet notified
  EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_DEAD_OBJECT);
  // The double claims to be alive again, so the refusal that follows can only come from the
  // notification already sent. A link made after it would never be called.
  raw->alive = true;
  raw->sendDeathNotifications();
  EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_DEAD_OBJECT);
  EXPECT_TRUE(deathLog().take().empty());
}

// Two links share one recipient and differ only in the cookie. Unlinking "a" must leave "b" in
// place; the later death then runs "b" alone, and a link that has already ended is reported as not
// found.
TEST(DeathRecipient, UnlinkEndsTheLinkWithOnUnlinkedOnce) {
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(logDied));
  AIBinder_DeathRecipient_setOnUnlinked(recipient.get(), logUnlinked);
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), kCookieB), STATUS_OK);
  EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_OK);
  EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), kCookieA), STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(deathLog().take(), (std::vector<std::string>{"unlinked:a"}));

  raw->sendDeathNotifications();
  EXPECT_EQ(deathLog().take(), (std::vector<std::string>{"died:b", "unlinked:b"}));
  EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), kCookieB), STATUS_NAME_NOT_FOUND);
}

// Each link ends completely before the next begins: died, then unlinked where the recipient has
// such a callback, in the order of linking. "c" on diedOnly therefore logs a single event.
TEST(DeathRecipient, DeathRunsEachLinkOnceThenOnUnlinked) {
  ndk::ScopedAIBinder_DeathRecipient withUnlinked(AIBinder_DeathRecipient_new(logDied));
  AIBinder_DeathRecipient_setOnUnlinked(withUnlinked.get(), logUnlinked);
  ndk::ScopedAIBinder_DeathRecipient diedOnly(AIBinder_DeathRecipient_new(logDied));
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  FakeRemoteBinder* otherRaw = nullptr;
  ndk::SpAIBinder other = makeRemote(kTestDescriptor, &otherRaw);

  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), withUnlinked.get(), kCookieA), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), withUnlinked.get(), kCookieB), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), diedOnly.get(), kCookieC), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(other.get(), withUnlinked.get(), kCookieC), STATUS_OK);

  raw->sendDeathNotifications();
  EXPECT_EQ(deathLog().take(),
            (std::vector<std::string>{"died:a", "unlinked:a", "died:b", "unlinked:b", "died:c"}));
  raw->sendDeathNotifications();  // a second notice finds nothing linked
  EXPECT_TRUE(deathLog().take().empty());

  // The link on the other binder is untouched and ends when its recipient goes.
  withUnlinked.reset();
  EXPECT_EQ(deathLog().take(), (std::vector<std::string>{"unlinked:c"}));
  otherRaw->sendDeathNotifications();
  EXPECT_TRUE(deathLog().take().empty());
}

TEST(DeathRecipient, DeleteUnlinksFromEveryBinderAndOutlivesThem) {
  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(logDied);
  AIBinder_DeathRecipient_setOnUnlinked(recipient, logUnlinked);
  // Declared before the binder that points to it, and read right after the release to show that
  // the last strong reference went while the link still existed.
  std::atomic<bool> firstGone{false};
  // Held by a plain pointer, since the test gives up the only strong reference by hand halfway
  // through. After that decStrong the pointer must not be used here any more.
  FakeRemoteBinder* first = new FakeRemoteBinder(kTestDescriptor);
  first->lastStrongRefGone = &firstGone;
  FakeRemoteBinder* second = nullptr;
  ndk::SpAIBinder secondRef = makeRemote(kTestDescriptor, &second);
  ASSERT_EQ(AIBinder_linkToDeath(first, recipient, kCookieA), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(second, recipient, kCookieB), STATUS_OK);

  // The first binder loses its last strong reference while linked: its memory stays valid for
  // the recipient, which still finds it when deleted.
  AIBinder_decStrong(first);
  EXPECT_TRUE(firstGone.load());

  AIBinder_DeathRecipient_delete(recipient);
  std::vector<std::string> events = deathLog().take();
  // Sorted because the order in which deletion visits the binders is not part of what is checked,
  // only that each link ends once.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"unlinked:a", "unlinked:b"}));
  second->sendDeathNotifications();
  EXPECT_TRUE(deathLog().take().empty());
  AIBinder_DeathRecipient_delete(nullptr);
}

// A recipient whose onDied deletes it: the other link on the same binder ends with onUnlinked
// alone, once, and nothing waits forever.
AIBinder_DeathRecipient* selfDeletingRecipient = nullptr;
// Deletes the recipient from inside its own callback. A deletion that waited for all running
// callbacks would wait for this one and never return, so the wait has to leave out the calling
// thread's own callback.
void diedAndDelete(void* cookie) {
  deathLog().add("died", cookie);
  AIBinder_DeathRecipient_delete(selfDeletingRecipient);
}

// The recipient is kept in a plain pointer because the callback deletes it; a scoped owner would
// delete it again. Expected order: "a" dies, the deletion inside that callback ends "b" with
// onUnlinked, and "a" gets its own onUnlinked only after its onDied has returned.
TEST(DeathRecipient, OnDiedMayDeleteItsOwnRecipient) {
  selfDeletingRecipient = AIBinder_DeathRecipient_new(diedAndDelete);
  AIBinder_DeathRecipient_setOnUnlinked(selfDeletingRecipient, logUnlinked);
  FakeRemoteBinder* raw = nullptr;
  ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), selfDeletingRecipient, kCookieA), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(remote.get(), selfDeletingRecipient, kCookieB), STATUS_OK);
  raw->sendDeathNotifications();
  EXPECT_EQ(deathLog().take(), (std::vector<std::string>{"died:a", "unlinked:b", "unlinked:a"}));
}

// Counts callbacks per link of the race test; the cookie is an index.
struct RaceCounters {
  static constexpr int kLinks = 4;
  std::atomic<int> died[kLinks];
  std::atomic<int> unlinked[kLinks];
  std::atomic<bool> deleted{false};
  std::atomic<int> afterDelete{0};
  // Called at the start of a round, when the previous round's threads have been joined, so no
  // callback can be counting at the same time.
  void reset() {
    for (int i = 0; i < kLinks; ++i) {
      died[i] = 0;
      unlinked[i] = 0;
    }
    deleted = false;
    afterDelete = 0;
  }
};
RaceCounters& raceCounters() {
  static RaceCounters counters;
  return counters;
}
// The cookie is the link's number cast to a pointer, not an address; link 0 is therefore a null
// cookie and is as valid as the others.
void raceDied(void* cookie) {
  RaceCounters& counters = raceCounters();
  // Sleeping widens the window in which a deletion could return while this callback runs.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  counters.died[reinterpret_cast<intptr_t>(cookie)]++;
  // Checked after the sleep, at the end of the callback. A deletion that returned during the sleep
  // has set the flag by now, and the overlap is counted.
  if (counters.deleted) counters.afterDelete++;
}
void raceUnlinked(void* cookie) {
  RaceCounters& counters = raceCounters();
  if (counters.deleted) counters.afterDelete++;
  counters.unlinked[reinterpret_cast<intptr_t>(cookie)]++;
}

TEST(DeathRecipient, DeleteRacingADeathEndsEachLinkOnceAndWaitsForCallbacks) {
  RaceCounters& counters = raceCounters();
  for (int round = 0; round < 300; ++round) {
    counters.reset();
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(raceDied);
    AIBinder_DeathRecipient_setOnUnlinked(recipient, raceUnlinked);
    FakeRemoteBinder* raw = nullptr;
    ndk::SpAIBinder remote = makeRemote(kTestDescriptor, &raw);
    FakeRemoteBinder* otherRaw = nullptr;
    ndk::SpAIBinder other = makeRemote(kTestDescriptor, &otherRaw);
    for (intptr_t i = 0; i < RaceCounters::kLinks; ++i) {
      // Links 0 and 2 go to one binder, 1 and 3 to the other. One recipient thus faces two deaths
      // on two threads while a third thread deletes it.
      AIBinder* target = i % 2 == 0 ? remote.get() : other.get();
      ASSERT_EQ(AIBinder_linkToDeath(target, recipient, reinterpret_cast<void*>(i)), STATUS_OK);
    }
    // Holds both threads back until they exist, so thread start-up time does not decide the race.
    // They yield while waiting, to leave the processor to the others.
    std::atomic<bool> go{false};
    std::thread death([&] {
      while (!go) std::this_thread::yield();
      raw->sendDeathNotifications();
    });
    std::thread otherDeath([&] {
      while (!go) std::this_thread::yield();
      otherRaw->sendDeathNotifications();
    });
    go = true;
    // Vary where the deletion lands: before, during or after the deaths' callbacks.
    std::this_thread::sleep_for(std::chrono::microseconds((round % 4) * 40));
    // With delays of 0, 40, 80 and 120 microseconds against a callback that sleeps at least 50,
    // successive rounds move the deletion to different points of the deaths.
    AIBinder_DeathRecipient_delete(recipient);
    // Set only after the deletion has returned, so a callback that sees it true ran too late. The
    // joins below come before the checks, so such a late callback is still counted.
    counters.deleted = true;
    death.join();
    otherDeath.join();
    for (int i = 0; i < RaceCounters::kLinks; ++i) {
      SCOPED_TRACE(i);
      // Either side may win a link. If the death wins, onDied runs once; if the deletion wins, it
      // does not run at all. onUnlinked must run exactly once in both cases.
      ASSERT_LE(counters.died[i].load(), 1);
      ASSERT_EQ(counters.unlinked[i].load(), 1);
    }
    ASSERT_EQ(counters.afterDelete.load(), 0) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency of reference counts

TEST(RefCountConcurrency, PromotionNeverRevivesABinderWhoseLastStrongReferenceWent) {
  // Each thread uses a weak reference of its own, made before any thread starts, so the race is on
  // the binder's counts and not on a shared handle.
  constexpr int kThreads = 8;
  constexpr int kMaxIterations = 2000;  // per thread; bounds the test on a loaded machine
  for (int round = 0; round < 30; ++round) {
    Tracker tracker;
    AIBinder* binder = AIBinder_new(testClass(), &tracker);
    std::vector<AIBinder_Weak*> weaks;
    for (int i = 0; i < kThreads; ++i) weaks.push_back(AIBinder_Weak_new(binder));
    std::atomic<int> promotions{0};
    std::atomic<bool> revived{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        AIBinder_Weak* weak = weaks[size_t(i)];
        int failures = 0;
        // A thread stops after 20 failed promotions. The failures after the first are the point of
        // the test: they give a wrongly revived binder a chance to show itself.
        for (int n = 0; n < kMaxIterations && failures < 20; ++n) {
          AIBinder* strong = AIBinder_Weak_promote(weak);
          if (strong == nullptr) {
            ++failures;
            continue;
          }
          promotions++;
          // A weak reference that has failed once has seen the strong count at zero, and that is
          // final. A later success means that the count rose from zero again.
          if (failures > 0) revived = true;
          if (tracker.destroyed != 0) revived = true;  // held a strong reference after onDestroy
          // Takes and returns references of each kind while the thread still owns `strong`. With
          // that one held, promoting `extra` cannot fail, and every reference taken is given back,
          // so the loop leaves the count as it found it.
          AIBinder_incStrong(strong);
          AIBinder_Weak* extra = AIBinder_Weak_new(strong);
          AIBinder_decStrong(strong);
          AIBinder* again = AIBinder_Weak_promote(extra);
          EXPECT_EQ(again, strong);
          AIBinder_decStrong(again);
          AIBinder_Weak_delete(extra);
          AIBinder_decStrong(strong);
        }
      });
    }
    // Let the threads get going, then drop the last reference of our own while they promote.
    while (promotions < kThreads * 10) std::this_thread::yield();
    // Not necessarily the last reference: a thread may hold a promoted one at this moment, and
    // then its decStrong is the one that runs onDestroy. The wait for 80 promotions above ends
    // because our reference keeps promotion possible until here.
    AIBinder_decStrong(binder);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(revived) << "round " << round;
    // Read after the joins, when each thread has returned its references. A value of 0 would mean
    // a leaked reference, 2 a binder that was destroyed twice.
    EXPECT_EQ(tracker.destroyed.load(), 1) << "round " << round;
    // The weak references outlasted the last strong one, so promotion must still be a valid call
    // that answers null. Only then are they deleted.
    for (AIBinder_Weak* weak : weaks) {
      EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
      AIBinder_Weak_delete(weak);
    }
  }
}

}  // namespace
