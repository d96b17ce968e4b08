// The platform's log: the line's shape, levels (set and from BINDER_HOST_LOG), the rate limit,
// and a program's own sink.
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/log.h>
#include <binder_host/session.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/binder_ndk/src/base/log_internal.h"
#include "raw_stream.h"
#include "stderr_capture.h"
#include "test_support.h"

using binder_host::LogLevel;
using binder_host::LogMessage;

namespace {

using test_support::StderrCapture;

// Each test starts from the defaults, with the messages taken by a sink, and a clock it steps.
class Log : public ::testing::Test {
 protected:
  // The variable is cleared before the reset so that a value in the tester's own environment
  // cannot set the level. The reset leaves the sink in place: TakesTheLevelFromTheEnvironment
  // resets again and still gets its lines here.
  void SetUp() override {
    unsetenv("BINDER_HOST_LOG");
    binder_host::internal::resetLogForTest();
    // The clock reads now_ without a lock, so a test may call advance() just while no other thread
    // logs.
    binder_host::internal::setLogClockForTest([this] { return now_; });
    binder_host::setLogSink([this](const LogMessage& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_.push_back(Taken{message.level, message.text, message.line});
    });
  }
  // The sink and the clock both hold this fixture's address, so they have to go before it is
  // destroyed, or a later message would reach a dead object.
  void TearDown() override {
    binder_host::setLogSink(nullptr);
    binder_host::internal::setLogClockForTest(nullptr);
    binder_host::internal::resetLogForTest();
    unsetenv("BINDER_HOST_LOG");
  }
  struct Taken {
    LogLevel level;
    std::string text;
    std::string line;
  };
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Taken& taken : taken_) out.push_back(taken.text);
    return out;
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  // Guards taken_, which session threads add to through the sink. Tests that log from their own
  // thread alone read taken_ without it.
  std::mutex mutex_;
  std::vector<Taken> taken_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// A dot does not match a line break in this regex syntax, so a line that holds one fails as well.
const std::regex kLineShape(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (error|warn|info|debug) binder_host: .*$)");

}  // namespace

TEST_F(Log, LinesHaveTheSharedShape) {
  binder_host::log(LogLevel::kError, "session %d ended: %s", 7, "bad frame");
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].level, LogLevel::kError);
  EXPECT_EQ(taken_[0].text, "session 7 ended: bad frame");
  EXPECT_TRUE(std::regex_match(taken_[0].line, kLineShape)) << taken_[0].line;
  EXPECT_NE(taken_[0].line.find(" error binder_host: session 7 ended: bad frame"),
            std::string::npos);
  // A message is one line, whatever its text holds.
  binder_host::log(LogLevel::kWarn, "peer says %s", "two\nlines\r\n");
  ASSERT_EQ(taken_.size(), 2u);
  // The inner break becomes one space, and the carriage return and line feed at the end leave
  // nothing behind.
  EXPECT_EQ(taken_[1].text, "peer says two lines");
  // Programs format their own lines alike.
  const std::string own = binder_host::formatLogLine(LogLevel::kInfo, "binder-host", "hello");
  EXPECT_TRUE(std::regex_match(own, std::regex(R"(^\S+Z info binder-host: hello$)"))) << own;
}

TEST_F(Log, PrintsWhatTheLevelLetThrough) {
  const std::vector<LogLevel> all = {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                                     LogLevel::kDebug};
  for (LogLevel set : all) {
    SCOPED_TRACE(binder_host::logLevelName(set));
    taken_.clear();
    binder_host::setLogLevel(set);
    // The clock stands still here, so "at error" comes four times within one rate window, once for
    // each level set. The default burst has to be at least 4 for this test to hold.
    for (LogLevel level : all) binder_host::log(level, "at %s", binder_host::logLevelName(level));
    std::vector<std::string> expected;
    for (LogLevel level : all) {
      // Lower values are the more serious levels: with kWarn set, "at error" and "at warn" are
      // expected and the other two are not.
      if (level <= set) expected.push_back(std::string("at ") + binder_host::logLevelName(level));
    }
    EXPECT_EQ(texts(), expected);
  }
}

TEST_F(Log, TakesTheLevelFromTheEnvironment) {
  struct Case {
    const char* value;
    LogLevel level;
    bool complains;
  };
  const std::vector<Case> cases = {
      {nullptr, LogLevel::kWarn, false},  {"", LogLevel::kWarn, false},
      {"error", LogLevel::kError, false}, {"warn", LogLevel::kWarn, false},
      {"info", LogLevel::kInfo, false},   {"debug", LogLevel::kDebug, false},
      {"DEBUG", LogLevel::kWarn, true},   {"verbose", LogLevel::kWarn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    taken_.clear();
    // The variable is set after this reset, so the log has to read it at the first use that
    // follows, here logLevel() in the check below.
    binder_host::internal::resetLogForTest();
    if (c.value != nullptr) {
      setenv("BINDER_HOST_LOG", c.value, 1);
    } else {
      unsetenv("BINDER_HOST_LOG");
    }
    EXPECT_EQ(binder_host::logLevel(), c.level);
    EXPECT_EQ(binder_host::logEnabled(LogLevel::kInfo), c.level >= LogLevel::kInfo);
    const std::vector<std::string> said = texts();
    // Two calls above needed the level, yet a bad value is complained of once. Case matters in the
    // names: "DEBUG" falls back to kWarn.
    ASSERT_EQ(said.size(), c.complains ? 1u : 0u);
    if (c.complains) {
      EXPECT_NE(said[0].find("BINDER_HOST_LOG="), std::string::npos) << said[0];
    }
  }
  // setLogLevel wins over the environment.
  setenv("BINDER_HOST_LOG", "error", 1);
  binder_host::internal::resetLogForTest();
  binder_host::setLogLevel(LogLevel::kDebug);
  EXPECT_EQ(binder_host::logLevel(), LogLevel::kDebug);
}

TEST_F(Log, RepeatedLinesAreLimitedAndCounted) {
  const int burst = binder_host::kDefaultLogBurst;
  for (int i = 0; i < burst + 15; ++i) binder_host::log(LogLevel::kWarn, "accept: %s", "EMFILE");
  // Other texts, and the same text at another level, are counted apart: every session's own
  // line gets through.
  for (int session = 1; session <= 3 * burst; ++session) {
    binder_host::log(LogLevel::kWarn, "session %d ended: bad frame", session);
  }
  binder_host::log(LogLevel::kError, "accept: %s", "EMFILE");
  std::vector<std::string> said = texts();
  // The burst + 15 equal warnings give burst lines with 15 held back, the 3 * burst session lines
  // differ in text and get through, and the one error is counted apart from the warnings. That
  // makes 4 * burst + 1.
  ASSERT_EQ(said.size(), static_cast<size_t>(4 * burst + 1));
  EXPECT_EQ(said[burst - 1], "accept: EMFILE");
  EXPECT_EQ(said[burst], "session 1 ended: bad frame");
  EXPECT_EQ(said.back(), "accept: EMFILE");
  EXPECT_EQ(taken_.back().level, LogLevel::kError);

  // Within the second: still quiet. After it, the count comes first, then the new line.
  taken_.clear();
  advance(std::chrono::milliseconds(500));
  // Still inside the second, so this one is held back too and raises the count from 15 to 16.
  binder_host::log(LogLevel::kWarn, "accept: %s", "EMFILE");
  EXPECT_TRUE(texts().empty());
  // Now 1100 ms after the burst, so the second is over and the next message brings the count out.
  advance(std::chrono::milliseconds(600));
  binder_host::log(LogLevel::kWarn, "accept: %s", "EMFILE");
  EXPECT_EQ(texts(), (std::vector<std::string>{"suppressed 16 similar lines: accept: EMFILE",
                                               "accept: EMFILE"}));
  EXPECT_EQ(taken_[0].level, LogLevel::kWarn);

  // A count is also given when the next message has another text.
  taken_.clear();
  for (int i = 0; i < burst + 1; ++i) binder_host::log(LogLevel::kError, "flood");
  advance(std::chrono::seconds(2));
  binder_host::log(LogLevel::kWarn, "unrelated");
  said = texts();
  // These are the burst of flood lines, the count, then the unrelated line. The count keeps the
  // flood's level, kError, though a warning brought it out.
  ASSERT_EQ(said.size(), static_cast<size_t>(burst) + 2);
  EXPECT_EQ(said[burst], "suppressed 1 similar line: flood");
  EXPECT_EQ(taken_[burst].level, LogLevel::kError);
  EXPECT_EQ(said.back(), "unrelated");

  // Limit off: everything is printed.
  taken_.clear();
  binder_host::setLogRateLimit(0);
  for (int i = 0; i < 3 * burst; ++i) binder_host::log(LogLevel::kWarn, "accept: %s", "EMFILE");
  EXPECT_EQ(texts().size(), static_cast<size_t>(3 * burst));
}

TEST_F(Log, ManyKindsShareOneCountBeyondTheTable) {
  binder_host::setLogRateLimit(1);
  // Distinct texts fill the table; the ones beyond it are limited together.
  const size_t kinds = binder_host::kMaxLogKinds + 50;
  for (size_t i = 0; i < kinds; ++i) binder_host::log(LogLevel::kWarn, "kind %zu %d", i, 0);
  // With a limit of 1, each text in the table prints once. The 50 beyond it share one count, so
  // the first of them prints and 49 are held back.
  EXPECT_EQ(texts().size(), binder_host::kMaxLogKinds + 1);
  // After the second, idle kinds make room again.
  advance(std::chrono::seconds(2));
  taken_.clear();
  binder_host::log(LogLevel::kWarn, "fresh %d", 1);
  const std::vector<std::string> said = texts();
  ASSERT_EQ(said.size(), 2u);
  // The shared count is named after the last text it took in, number kinds - 1.
  EXPECT_EQ(said[0], "suppressed 49 similar lines: kind " + std::to_string(kinds - 1) + " 0");
  EXPECT_EQ(said[1], "fresh 1");
}

TEST_F(Log, SinkTakesTheLinesAndStderrGetsThemBack) {
  {
    StderrCapture capture;
    binder_host::log(LogLevel::kWarn, "to the sink");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(texts(), std::vector<std::string>{"to the sink"});
    binder_host::setLogSink(nullptr);
    binder_host::log(LogLevel::kWarn, "to stderr %d", 2);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kLineShape)) << lines[0];
    EXPECT_NE(lines[0].find(" warn binder_host: to stderr 2"), std::string::npos) << lines[0];
  }
  {
    // A sink that logs, or replaces itself, neither deadlocks nor recurses: its own message goes
    // to stderr.
    StderrCapture capture;
    int calls = 0;
    binder_host::setLogSink([&](const LogMessage& message) {
      ++calls;
      binder_host::log(LogLevel::kError, "inside the sink for %s", message.text);
      // Takes effect for the next message although the sink is still running: "outer" went to the
      // sink alone, and "after" goes to stderr.
      binder_host::setLogSink(nullptr);
    });
    binder_host::log(LogLevel::kWarn, "outer");
    binder_host::log(LogLevel::kWarn, "after");
    EXPECT_EQ(calls, 1);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("inside the sink for outer"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("binder_host: after"), std::string::npos) << lines[1];
  }
}

// A session's ordinary life (opened, the peer's orderly close) is said at debug; a peer's
// malformed frame is a warning. Both name the reason. A peer that sends its hello and closes
// before our answer is written (our write then meets its closed end) has closed too, not failed.
TEST_F(Log, ASessionsOrdinaryEndIsDebugAndAFaultAWarning) {
  // Opening and orderly closing are said at debug, so at the default level they would not reach
  // the sink.
  binder_host::setLogLevel(LogLevel::kDebug);
  ABinderProcess_startThreadPool();
  static const AIBinder_Class* clazz = AIBinder_Class_define(
      "binder_host.test.ILogged", [](void* args) { return args; }, [](void*) {},
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  AIBinder* root = AIBinder_new(clazz, nullptr);
  int orderly[2], faulty[2], hasty[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, orderly), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, faulty), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hasty), 0);
  const std::vector<uint8_t> hello = raw_stream::helloBytes();
  // Written and closed before the session starts, so the race is settled in advance: the session
  // finds a hello to read, and its own first write meets a closed end.
  ASSERT_EQ(write(hasty[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  close(hasty[1]);
  ASSERT_EQ(binder_host::serveSocket(orderly[0], root), STATUS_OK);
  ASSERT_EQ(binder_host::serveSocket(faulty[0], root), STATUS_OK);
  ASSERT_EQ(binder_host::serveSocket(hasty[0], root), STATUS_OK);
  AIBinder_decStrong(root);
  close(orderly[1]);
  const char garbage[64] = "not a frame";
  ASSERT_EQ(write(faulty[1], garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
  // Gives the level of the first line with this reason, or -1 while there is none, which the wait
  // below uses to tell that it has not come yet.
  auto levelOf = [&](const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Taken& taken : taken_) {
      if (taken.text.find(std::string("(reason: ") + reason + ")") != std::string::npos) {
        return static_cast<int>(taken.level);
      }
    }
    return -1;
  };
  auto endsSaid = [&](const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Taken& taken : taken_) {
      count += taken.text.find(std::string("(reason: ") + reason + ")") != std::string::npos;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both names for a closing are counted, so a session that wrongly ends as "write-failed" stops
  // the wait at once and is reported by the checks below, not after 20 seconds of waiting.
  while ((endsSaid("peer-closed") + endsSaid("write-failed") < 2 || levelOf("bad-magic") < 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Kept open until now, so that this session ends because of its bytes and not because the peer
  // left.
  close(faulty[1]);
  EXPECT_EQ(levelOf("peer-closed"), static_cast<int>(LogLevel::kDebug));
  EXPECT_EQ(endsSaid("peer-closed"), 2u);
  EXPECT_EQ(endsSaid("write-failed"), 0u);
  EXPECT_EQ(levelOf("bad-magic"), static_cast<int>(LogLevel::kWarn));
  // Held to the end of the test: levelOf() and endsSaid() lock the same mutex and must not be
  // called after this.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t opened = 0;
  for (const Taken& taken : taken_) {
    if (taken.text.find("opened (serving a root)") != std::string::npos) {
      EXPECT_EQ(taken.level, LogLevel::kDebug);
      ++opened;
    }
  }
  EXPECT_EQ(opened, 3u);
}

TEST_F(Log, LinesFromManyThreadsArriveWholeAndOneAtATime) {
  // With the limit off no line is held back, which makes the exact count of 6 * 200 = 1200
  // possible.
  binder_host::setLogRateLimit(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  binder_host::setLogSink([&](const LogMessage& message) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.push_back(message.line);  // unguarded on purpose: calls are serialised
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) binder_host::log(LogLevel::kWarn, "thread %d line %d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The sink refers to local variables, so it is taken out before they go.
  binder_host::setLogSink(nullptr);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line, kLineShape)) << line;
  }
}

// Only the thread that calls fork() lives on in the child. A log lock held by the chatter thread
// at that moment would have no one to release it there, and the child's message would wait
// forever.
TEST_F(Log, AChildForkedWhileAnotherThreadLogsCanLog) {
  binder_host::setLogRateLimit(0);
  std::atomic<long> lines{0};
  binder_host::setLogSink([&](const LogMessage&) { ++lines; });
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) binder_host::log(LogLevel::kWarn, "chatter");
  });
  // Whether a fork falls in a moment when the other thread is inside the log is chance, so it is
  // tried 20 times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      binder_host::log(LogLevel::kWarn, "from the child");
      // _exit skips exit handlers and static destructors, which belong to the test process.
      _exit(0);
    }
    int status = -1;
    bool exited = false;
    // Polls in steps of 5 ms for about 20 seconds, since a plain waitpid would hang along with the
    // child.
    for (int waited = 0; waited < 20000 && !exited; waited += 5) {
      exited = waitpid(child, &status, WNOHANG) == child;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(exited) << "the child hung in the log";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  chatter.join();
  EXPECT_GT(lines.load(), 0);
}

TEST(LogTime, StampsAreTheUtcCalendarTime) {
  // gmtime_r gives the reference. Times before 1970 are negative and must round down: -1 is
  // 1969-12-31T23:59:59, and with 7 ms its stamp ends in "59.007Z". Leap days count too: 951782400
  // is the start of 29 February 2000.
  for (int64_t seconds : {int64_t{0}, int64_t{-1}, int64_t{86399}, int64_t{951782400},
                          int64_t{951868799}, int64_t{1798108200}, int64_t{4107542400},
                          int64_t{4107628799}, int64_t{253402300799}, int64_t{-2208988800}}) {
    SCOPED_TRACE(seconds);
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    ASSERT_NE(gmtime_r(&t, &utc), nullptr);
    char expected[64];
    strftime(expected, sizeof(expected), "%Y-%m-%dT%H:%M:%S", &utc);
    EXPECT_EQ(binder_host::internal::utcStamp(seconds, 7), std::string(expected) + ".007Z");
  }
}

TEST_F(Log, ThePlatformsOwnMessagesGoThroughIt) {
  // A descriptor that is not a socket: the session refuses it with a warning.
  auto refusePipe = [] {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(binder_host::connectSocket(fds[0]), nullptr);  // takes fds[0] over
    close(fds[1]);
  };
  refusePipe();
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].level, LogLevel::kWarn);
  EXPECT_EQ(taken_[0].text.rfind("cannot read the peer's credentials: ", 0), 0u) << taken_[0].text;
  EXPECT_TRUE(std::regex_match(taken_[0].line, kLineShape)) << taken_[0].line;

  // At level error the warning is left out; errors still come.
  taken_.clear();
  binder_host::setLogLevel(LogLevel::kError);
  refusePipe();
  EXPECT_TRUE(taken_.empty());
  // The root is null and the path does not exist, yet the one line is about the root. The 0
  // returned means that nothing is listening.
  EXPECT_EQ(binder_host::listenOnPath("/nonexistent/x", nullptr), 0u);
  ASSERT_EQ(taken_.size(), 1u);
  EXPECT_EQ(taken_[0].level, LogLevel::kError);
  EXPECT_EQ(taken_[0].text, "listenOnPath: the root is null");
}
