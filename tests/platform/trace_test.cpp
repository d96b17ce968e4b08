// Transaction traces within one process, over a session pair: the file is private, valid JSON
// after every flush (read by python3's JSON parser), holds one slice per call and side linked by
// the call id, keeps to its size limit by dropping the oldest events and says how many over all
// its rewrites, closes its file when stopped, holds nothing of calls made while no trace ran, and
// refuses what it cannot do.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/session.h>
#include <binder_host/trace.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

constexpr transaction_code_t kEcho = FIRST_CALL_TRANSACTION;

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
  if (code != kEcho) return STATUS_UNKNOWN_TRANSACTION;
  int32_t value = 0;
  binder_status_t status = AParcel_readInt32(in, &value);
  if (status != STATUS_OK) return status;
  return AParcel_writeInt32(out, value);
}

const AIBinder_Class* traceClass() {
  static const AIBinder_Class* clazz = AIBinder_Class_define(
      "binder_host.test.ITraced", [](void* args) { return args; }, [](void*) {}, onTransact);
  return clazz;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::makeTempDirectory();
    AIBinder* local = AIBinder_new(traceClass(), nullptr);
    remote_ = binder_host::makeSessionPair(local);
    AIBinder_decStrong(local);
    ASSERT_NE(remote_, nullptr);
    ASSERT_TRUE(AIBinder_associateClass(remote_, traceClass()));
  }
  void TearDown() override {
    (void)binder_host::stopTrace();
    AIBinder_decStrong(remote_);
    std::error_code ignored;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
  }

  void call(int32_t value) {
    AParcel* request = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote_, &request), STATUS_OK);
    AParcel_writeInt32(request, value);
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_transact(remote_, kEcho, &request, &reply, 0), STATUS_OK);
    AParcel_delete(reply);
  }

  // What python3's JSON parser makes of `path`: "calls=N served=M linked=L dropped=D first=F
  // last=V" (the values of the first and last calls kept), or its error.
  static std::string inspect(const std::string& path) {
    const std::string script =
        "import json,struct,sys\n"
        "d=json.load(open(sys.argv[1]))['traceEvents']\n"
        "x=[e for e in d if e.get('ph')=='X']\n"
        "c=[e for e in x if e['cat']=='binder_call']\n"
        "s={e['bind_id'] for e in x if e['cat']=='binder_serve' and e.get('flow_in')}\n"
        "loss=[e['args'] for e in d if e.get('name')=='binder_host_trace_loss'][-1]\n"
        "v=[struct.unpack('<i',bytes.fromhex(e['args']['request_data'])[-4:])[0] for e in c\n"
        "   if 'request_data' in e['args']]\n"
        "print('calls=%d served=%d linked=%d dropped=%d first=%s last=%s' % (len(c),\n"
        "  len(x)-len(c), sum(1 for e in c if e.get('flow_out') and e['bind_id'] in s),\n"
        "  loss['dropped_oldest_size_limit'], v[0] if v else '-', v[-1] if v else '-'))\n";
    const std::string scriptPath = path + ".py";
    std::ofstream(scriptPath) << script;
    std::string output;
    test_support::runProgram({"python3", scriptPath, path}, &output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // The event counts of what inspect() printed; -1 each when it did not parse.
  struct Counts {
    int calls = -1, served = -1, dropped = -1;
  };
  static Counts counts(const std::string& seen) {
    Counts c;
    int linked = 0;
    if (std::sscanf(seen.c_str(), "calls=%d served=%d linked=%d dropped=%d", &c.calls, &c.served,
                    &linked, &c.dropped) != 4) {
      ADD_FAILURE() << seen;
      return Counts{};
    }
    return c;
  }

  // The descriptors of this process that name something in the test's directory (the trace
  // file, its directory).
  std::vector<std::string> descriptorsInDirectory() const {
    std::vector<std::string> found;
    const std::string dir = std::filesystem::canonical(dir_).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(dir, 0) == 0) found.push_back(target);
    }
    return found;
  }

  std::string dir_;
  AIBinder* remote_ = nullptr;
};

TEST_F(Trace, FileIsPrivateValidAfterEveryFlushAndLinksBothSides) {
  binder_host::TraceOptions options;
  options.payload = true;
  ASSERT_TRUE(binder_host::startTrace((dir_ + "/trace-%p.json").c_str(), options));
  EXPECT_TRUE(binder_host::traceActive());
  const std::string path = dir_ + "/trace-" + std::to_string(getpid()) + ".json";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (int i = 1; i <= 10; ++i) call(i);
  ASSERT_TRUE(binder_host::flushTrace());
  EXPECT_EQ(inspect(path), "calls=10 served=10 linked=10 dropped=0 first=1 last=10");
  for (int i = 11; i <= 15; ++i) call(i);
  ASSERT_TRUE(binder_host::stopTrace());
  EXPECT_FALSE(binder_host::traceActive());
  EXPECT_EQ(inspect(path), "calls=15 served=15 linked=15 dropped=0 first=1 last=15");
}

TEST_F(Trace, CallsOfManyThreadsAreEachLinkedOnce) {
  // Parallel two-way calls of one session may take several connections (lanes); each call is
  // still one slice on each side with one flow.
  const std::string path = dir_ + "/threads.json";
  ASSERT_TRUE(binder_host::startTrace(path.c_str()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i) call(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(binder_host::stopTrace());
  EXPECT_EQ(inspect(path), "calls=200 served=200 linked=200 dropped=0 first=- last=-");
}

TEST_F(Trace, SizeLimitDropsTheOldestAndSaysSo) {
  binder_host::TraceOptions options;
  options.payload = true;
  options.limitBytes = 4096;
  const std::string path = dir_ + "/limited.json";
  ASSERT_TRUE(binder_host::startTrace(path.c_str(), options));
  // Each batch of 50 calls (100 events) takes the file past its limit: a rewrite at least per
  // batch. The loss the file reports is the sum over every rewrite of the trace: with what is
  // kept, every event of every call (two per call: the client's and the server's).
  Counts firstBatch;
  for (int i = 1; i <= 300; ++i) {
    call(i);
    if (i % 50 == 0) {
      ASSERT_TRUE(binder_host::flushTrace());
    }
    if (i == 50) {
      firstBatch = counts(inspect(path));
      EXPECT_GT(firstBatch.dropped, 0) << "no rewrite at the limit";
      EXPECT_EQ(firstBatch.calls + firstBatch.served + firstBatch.dropped, 2 * 50);
    }
  }
  ASSERT_TRUE(binder_host::stopTrace());
  const std::string seen = inspect(path);
  const Counts last = counts(seen);
  EXPECT_GT(last.dropped, firstBatch.dropped) << seen;
  EXPECT_EQ(last.calls + last.served + last.dropped, 2 * 300) << seen;
  // The newest calls are kept, the oldest counted as dropped; the file stays near its limit.
  EXPECT_NE(seen.find("last=300"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("first=1 "), std::string::npos) << seen;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_LT(info.st_size, 3 * 4096) << seen;
}

TEST_F(Trace, AStoppedTraceClosesItsFile) {
  const std::vector<std::string> before = descriptorsInDirectory();
  EXPECT_TRUE(before.empty()) << before[0];
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    binder_host::TraceOptions options;
    // The rewrite at the limit replaces the file's descriptor: the new one is closed too.
    if (cycle == 1) options.limitBytes = 4096;
    const std::string path = dir_ + "/cycle-" + std::to_string(cycle) + ".json";
    ASSERT_TRUE(binder_host::startTrace(path.c_str(), options));
    for (int i = 0; i < 40; ++i) call(i);
    ASSERT_TRUE(binder_host::flushTrace());
    // While it runs, the file is open (so the look below can see it).
    EXPECT_FALSE(descriptorsInDirectory().empty());
    ASSERT_TRUE(binder_host::stopTrace());
    const std::vector<std::string> open = descriptorsInDirectory();
    EXPECT_TRUE(open.empty()) << open.size() << " still open, the first " << open[0];
  }
}

TEST_F(Trace, HoldsNothingOfCallsMadeWhileNoTraceRan) {
  const std::string first = dir_ + "/first.json";
  const std::string second = dir_ + "/second.json";
  binder_host::TraceOptions options;
  options.payload = true;
  ASSERT_TRUE(binder_host::startTrace(first.c_str(), options));
  call(1);
  ASSERT_TRUE(binder_host::stopTrace());
  for (int i = 2; i <= 5; ++i) call(i);  // not traced
  ASSERT_TRUE(binder_host::startTrace(second.c_str(), options));
  call(6);
  ASSERT_TRUE(binder_host::stopTrace());
  EXPECT_EQ(inspect(first), "calls=1 served=1 linked=1 dropped=0 first=1 last=1");
  EXPECT_EQ(inspect(second), "calls=1 served=1 linked=1 dropped=0 first=6 last=6");
}

TEST_F(Trace, RefusesWhatItCannotDo) {
  EXPECT_FALSE(binder_host::stopTrace());   // none running
  EXPECT_FALSE(binder_host::flushTrace());  // none running
  EXPECT_FALSE(binder_host::startTrace(nullptr));
  EXPECT_FALSE(binder_host::startTrace(""));
  EXPECT_FALSE(binder_host::startTrace((dir_ + "/no/such/dir/trace.json").c_str()));
  // A symbolic link in the file's place is not followed; its target stays untouched.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link.json").c_str()), 0);
  EXPECT_FALSE(binder_host::startTrace((dir_ + "/link.json").c_str()));
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
  // A second trace while one runs.
  ASSERT_TRUE(binder_host::startTrace((dir_ + "/one.json").c_str()));
  EXPECT_FALSE(binder_host::startTrace((dir_ + "/two.json").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/two.json"));
  // A forked child does not write its parent's trace.
  const pid_t child = fork();
  if (child == 0) _exit(binder_host::traceActive() ? 1 : 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(binder_host::stopTrace());
}

}  // namespace

// A trace in a shared directory: only a new file, or this user's own file that no other process
// writes, becomes the trace; no link is followed, in the file's place, in a directory of its path
// or in the rewrite at the size limit; what is refused is left as it was.
TEST_F(Trace, WritesOnlyAFileOfItsOwnAndFollowsNoLink) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/linked-dir").c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), (dir_ + "/hard.json").c_str()), 0);
  struct Case {
    const char* why;
    std::string path;
    bool taken;
  } cases[] = {
      {"a directory of the path is a link", dir_ + "/linked-dir/trace.json", false},
      {"the file has a second name", dir_ + "/hard.json", false},
      {"a path that names a directory", dir_ + "/real/", false},
      {"a new file through real directories", dir_ + "/real/../real/./new.json", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binder_host::startTrace(c.path.c_str()), c.taken) << c.why;
    if (c.taken) {
      EXPECT_TRUE(binder_host::stopTrace()) << c.why;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/real/trace.json"));

  // This user's own file of an earlier trace is emptied and made private again.
  const std::string own = dir_ + "/own.json";
  std::ofstream(own) << std::string(10000, 'x');
  ASSERT_EQ(chmod(own.c_str(), 0644), 0);
  ASSERT_TRUE(binder_host::startTrace(own.c_str()));
  call(1);
  ASSERT_TRUE(binder_host::flushTrace());
  EXPECT_EQ(inspect(own), "calls=1 served=1 linked=1 dropped=0 first=- last=-");
  struct stat info {};
  ASSERT_EQ(stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(binder_host::stopTrace());

  // A file another process writes (its lock held here through a second open) is not taken.
  const int holder = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(binder_host::startTrace(own.c_str()));
  close(holder);
  EXPECT_EQ(inspect(own), "calls=1 served=1 linked=1 dropped=0 first=- last=-");

  // The rewrite at the size limit makes a new file: a link planted at its name is not followed,
  // and the trace goes on past its limit rather than write through it.
  const std::string limited = dir_ + "/limited.json";
  ASSERT_EQ(symlink(victim.c_str(), (limited + ".tmp." + std::to_string(getpid())).c_str()), 0);
  binder_host::TraceOptions options;
  options.limitBytes = 4096;
  ASSERT_TRUE(binder_host::startTrace(limited.c_str(), options));
  for (int i = 1; i <= 200; ++i) {
    call(i);
    // Each write past the limit tries the rewrite again; none may count events as dropped.
    if (i % 20 == 0) {
      ASSERT_TRUE(binder_host::flushTrace());
    }
  }
  ASSERT_TRUE(binder_host::stopTrace());
  EXPECT_EQ(inspect(limited), "calls=200 served=200 linked=200 dropped=0 first=- last=-");
  std::ifstream kept(victim);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

// Run as root: a file that another user made in the trace's place is not taken (a root service
// would otherwise write its calls, payloads included, into a file that user can read).
TEST_F(Trace, RefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const std::string planted = dir_ + "/planted.json";
  std::ofstream(planted) << "theirs";
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(binder_host::startTrace(planted.c_str()));
  std::ifstream kept(planted);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "theirs");
}
