// The settings table: what each kind of row accepts from the environment, every variable's
// documented values and bad values as a fresh process reads them (a bad value logged once and
// the default kept), and the setters of binder_host/limits.h (ranges, the program as source, back
// to the environment).
#include <binder_host/limits.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/base/settings.h"
#include "test_support.h"

namespace {

using binder_host::internal::parseSetting;
using binder_host::internal::resetSetting;
using binder_host::internal::setSetting;
using binder_host::internal::setting;
using binder_host::internal::Setting;
using binder_host::internal::settingInfo;
using binder_host::internal::SettingSource;
using binder_host::internal::settingSource;

// The text goes straight to parseSetting with the row that settingInfo gives for the id, so the
// outcome depends on both: "4096" is the upper end for kRingKb and the lower end for
// kDumpMaxBytes.
TEST(Settings, ParsesOnlyPlainNumbersWithinTheRow) {
  struct Case {
    Setting id;
    const char* text;
    bool valid;
    // Compared only when valid is true. The zeros beside refused texts are fillers, and what the
    // parser leaves in its output after a refusal is not tested.
    uint64_t value;
  };
  const Case cases[] = {
      {Setting::kMaxNesting, "12", true, 12},
      {Setting::kMaxNesting, "0", false, 0},           // below the minimum of 1
      {Setting::kMaxNesting, "4294967296", false, 0},  // past uint32_t
      {Setting::kMaxNesting, "-1", false, 0},          // strtoull would wrap it
      {Setting::kMaxNesting, " 5", false, 0},          // no leading space
      {Setting::kMaxNesting, "5 ", false, 0},          // nor trailing text
      {Setting::kMaxNesting, "0x10", false, 0},        // decimal only
      {Setting::kMaxNesting, "", false, 0},
      {Setting::kCallbackTimeoutMs, "0", true, 0},  // 0: no deadline is in range
      {Setting::kDumpMaxBytes, "4095", false, 0},
      {Setting::kDumpMaxBytes, "4096", true, 4096},
      {Setting::kRing, "1", true, 1},
      {Setting::kRing, "2", false, 0},
      {Setting::kRing, "yes", false, 0},
      {Setting::kRingKb, "3", false, 0},
      {Setting::kRingKb, "4096", true, 4096},
      {Setting::kRingKb, "4097", false, 0},
      {Setting::kPollUs, "1001", false, 0},
      {Setting::kConnections, "9", false, 0},
      {Setting::kQueueHighBytes, "99999999999", true, 99999999999},
      {Setting::kQueueHighBytes, "99999999999999999999", false, 0},  // overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(settingInfo(c.id).name) + "=\"" + c.text + "\"");
    uint64_t value = 0;
    EXPECT_EQ(parseSetting(settingInfo(c.id), c.text, &value), c.valid);
    if (c.valid) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Every BINDER_HOST_ variable with its documented default, the ends of its documented range and
// values outside it ("" where a column has none for the variable: left unset there).
struct Documented {
  std::string name;
  // What the peer must print when the variable is unset or its value was refused, so the spelling
  // has to match the report, words such as "off" included.
  std::string defaultValue;
  // These are expected back character for character, so write them as the report prints them:
  // plain decimal, no leading zeros.
  std::string low, high;         // accepted
  std::vector<std::string> bad;  // refused: logged once, the default kept
};

// The expected values are written out by hand and not taken from settingInfo, so a changed default
// or range fails the test until this table follows. Only the sessions-per-peer default is
// computed, as it depends on the descriptor limit of the machine.
std::vector<Documented> documentedSettings() {
  // This is 2 to the power 40, more than 32 bits hold, so a row narrowed to uint32_t would fail in
  // the high column.
  const std::string kBig = "1099511627776";  // "1 or more": no upper end
  // One more than the largest uint64_t: it has to be refused as an overflow and not wrap to 0.
  const std::string kPastU64 = "18446744073709551616";
  // With kPastU32 this straddles the end of uint32_t: the first is the last value accepted, the
  // second would turn into 0 if it were truncated.
  const std::string kU32Max = "4294967295";
  const std::string kPastU32 = "4294967296";
  rlimit descriptors{};
  // A child process inherits this limit, so the peer works out its default from the same number.
  getrlimit(RLIMIT_NOFILE, &descriptors);
  // Half of the soft limit but at least 64: a limit of 1024 gives "512", a limit of 100 gives "64"
  // and not "50".
  const std::string perPeer = descriptors.rlim_cur == RLIM_INFINITY
                                  ? "1024"
                                  : std::to_string(std::max<rlim_t>(descriptors.rlim_cur / 2, 64));
  // For rows with a minimum of 1 and no upper end. The three bad values are below the range, past
  // 64 bits and a number with a suffix.
  auto atLeastOne = [&](const char* name, const std::string& byDefault) {
    return Documented{name, byDefault, "1", kBig, {"0", kPastU64, "1k"}};
  };
  // The test compares these names with the reported ones in both directions, so a variable added
  // to the settings needs a row here too.
  return {
      atLeastOne("BINDER_HOST_MAX_INCOMPLETE_FRAME_BYTES", "67108864"),
      atLeastOne("BINDER_HOST_FRAME_DEADLINE_MS", "10000"),
      atLeastOne("BINDER_HOST_MAX_PENDING_FDS", "8192"),
      atLeastOne("BINDER_HOST_QUEUE_HIGH_BYTES", "16777216"),
      atLeastOne("BINDER_HOST_QUEUE_HARD_BYTES", "67108864"),
      atLeastOne("BINDER_HOST_QUEUE_HIGH_FDS", "4096"),
      atLeastOne("BINDER_HOST_QUEUE_HARD_FDS", "8192"),
      atLeastOne("BINDER_HOST_PEER_QUEUE_BYTES", "67108864"),
      atLeastOne("BINDER_HOST_MAX_UNANSWERED_CALLS", "1024"),
      atLeastOne("BINDER_HOST_MAX_UNANSWERED_BYTES", "16777216"),
      atLeastOne("BINDER_HOST_MAX_SESSIONS_PER_PEER", perPeer),
      atLeastOne("BINDER_HOST_IDLE_TIMEOUT_MS", "300000"),
      {"BINDER_HOST_MAX_NESTING", "64", "1", kU32Max, {"0", kPastU32, "-1"}},
      {"BINDER_HOST_MAX_WAITING_CALLS", "1024", "1", kU32Max, {"0", kPastU32, " 5"}},
      {"BINDER_HOST_CALLBACK_TIMEOUT_MS", "5000", "0", kU32Max, {"-1", kPastU32, "5s"}},
      {"BINDER_HOST_DUMP_TIMEOUT_MS", "10000", "1", kU32Max, {"0", kPastU32, "0x10"}},
      {"BINDER_HOST_DUMP_MAX_BYTES", "4194304", "4096", kU32Max, {"4095", kPastU32, "4MiB"}},
      {"BINDER_HOST_DUMP_MAX_PENDING", "8", "1", kU32Max, {"0", kPastU32, "8 "}},
      {"BINDER_HOST_RING", "0", "0", "1", {"-1", "2", "yes"}},
      {"BINDER_HOST_RING_KB", "256", "4", "4096", {"3", "4097", "lots"}},
      {"BINDER_HOST_POLL_US", "50", "0", "1000", {"-1", "1001", "50us"}},
      {"BINDER_HOST_CONNECTIONS", "8", "1", "8", {"0", "9", "many"}},
      {"BINDER_HOST_TRACE_PAYLOAD", "0", "0", "1048576", {"-1", "1048577", "all"}},
      {"BINDER_HOST_TRACE_LIMIT_MB", "64", "1", "4096", {"0", "4097", "64M"}},
      {"BINDER_HOST_LOG", "warn", "error", "debug", {"loud"}},
      // Read where they are used: any text is taken as it is.
      {"BINDER_HOST_DIR",
       "$XDG_RUNTIME_DIR/binder_host or a private one",
       "/nonexistent/registry",
       "",
       {}},
      {"BINDER_HOST_TRACE", "off", "/nonexistent/trace-%p.json", "", {}},
  };
}

// What a fresh process (peer_settings_peer report) started with `assigned` alone of the
// variables reports: name -> {value, source, ignored}; the whole output in *output.
std::map<std::string, std::vector<std::string>> reportOf(
    const std::vector<Documented>& rows, const std::map<std::string, std::string>& assigned,
    std::string* output) {
  std::vector<std::string> argv = {"env"};
  // Every known variable is removed first. One left over from the shell that runs the tests would
  // be reported with the source "environment" in a column that expects the default.
  for (const Documented& row : rows) {
    argv.push_back("-u");
    argv.push_back(row.name);
  }
  // Assignments have to follow the -u options and precede the program, as env reads them in that
  // order. Name and value form one argument, so the space in " 5" or "8 " stays part of the value.
  for (const auto& [name, value] : assigned) argv.push_back(name + "=" + value);
  argv.push_back(std::string(BINDER_HOST_PEER_DIR) + "/peer_settings_peer");
  argv.push_back("report");
  // A function that returns a value cannot use ASSERT_EQ, so after a failed run the parsing goes
  // on with whatever was printed.
  EXPECT_EQ(test_support::runProgram(argv, output), 0) << *output;
  std::map<std::string, std::vector<std::string>> report;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    // The output also holds log lines. Calling rfind with position 0 tests for the prefix alone.
    if (line.rfind("setting\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    // getline yields no field after a tab that ends the line, so an empty last column would leave
    // four fields. The report prints "-" there when nothing was ignored.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // The columns are the marker, name, value, source and ignored text. A line with another number
    // of fields is dropped, and the caller then sees its name as missing.
    if (fields.size() == 5) report[fields[1]] = {fields[2], fields[3], fields[4]};
  }
  return report;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Columns of values, each read by a fresh process: nothing set, the low ends, the high ends,
// then each variable's bad values in turn.
TEST(Settings, EveryVariableTakesItsDocumentedValuesAndLogsABadOneOnce) {
  const std::vector<Documented> rows = documentedSettings();
  // The longest list of bad values sets the number of bad columns. It has three entries, so with
  // the three good columns six processes are started.
  size_t badColumns = 0;
  for (const Documented& row : rows) badColumns = std::max(badColumns, row.bad.size());
  struct Column {
    std::string what;
    // An empty result leaves the variable unset in this column.
    std::function<std::string(const Documented&)> value;
    bool bad;
  };
  std::vector<Column> columns = {
      {"nothing set", [](const Documented&) { return std::string(); }, false},
      {"the low ends", [](const Documented& row) { return row.low; }, false},
      {"the high ends", [](const Documented& row) { return row.high; }, false},
  };
  for (size_t i = 0; i < badColumns; ++i) {
    // The index is captured by copy because the function is called after this loop has ended.
    // BINDER_HOST_LOG has a single bad value, so the later bad columns leave it unset.
    columns.push_back({"bad values " + std::to_string(i),
                       [i](const Documented& row) { return i < row.bad.size() ? row.bad[i] : ""; },
                       true});
  }
  for (const Column& column : columns) {
    SCOPED_TRACE(column.what);
    std::map<std::string, std::string> assigned;
    for (const Documented& row : rows) {
      const std::string value = column.value(row);
      if (!value.empty()) assigned[row.name] = value;
    }
    std::string output;
    const auto report = reportOf(rows, assigned, &output);
    std::set<std::string> reported, documented;
    for (const auto& entry : report) reported.insert(entry.first);
    for (const Documented& row : rows) documented.insert(row.name);
    EXPECT_EQ(reported, documented) << output;  // every variable, and no other
    for (const Documented& row : rows) {
      const auto found = report.find(row.name);
      // The comparison of names above has already failed for a missing row.
      if (found == report.end()) continue;
      const std::vector<std::string>& got = found->second;
      const auto value = assigned.find(row.name);
      SCOPED_TRACE(row.name + (value == assigned.end() ? " unset" : "=\"" + value->second + "\""));
      // The bad columns come here too, for rows with no value left to try: their defaults must
      // hold while other variables are refused.
      if (value == assigned.end()) {
        EXPECT_EQ(got, (std::vector<std::string>{row.defaultValue, "default", "-"}));
      } else if (!column.bad) {
        EXPECT_EQ(got, (std::vector<std::string>{value->second, "environment", "-"}));
      } else {
        // Value and source look just as if nothing had been set; only the third field shows that a
        // text was ignored.
        EXPECT_EQ(got, (std::vector<std::string>{row.defaultValue, "default", value->second}));
        // Logged once, by the reader of that variable.
        const std::string said = row.name == "BINDER_HOST_LOG"
                                     ? row.name + "=" + value->second + " is not one of"
                                     : "ignoring " + row.name + "=\"" + value->second + "\"";
        // The "=" in the searched text keeps BINDER_HOST_RING from matching BINDER_HOST_RING_KB. A
        // variable read and logged twice would give 2.
        EXPECT_EQ(occurrences(output, said), 1u) << output;
      }
    }
  }
}

TEST(Settings, EveryRowIsNamedAndItsDefaultInRange) {
  // The ids are walked as plain numbers, so the enum has to run from 0 to kSettingCount without
  // gaps.
  for (size_t i = 0; i < binder_host::internal::kSettingCount; ++i) {
    const auto& info = settingInfo(static_cast<Setting>(i));
    SCOPED_TRACE(info.name);
    EXPECT_EQ(static_cast<size_t>(info.id), i);
    EXPECT_EQ(std::string(info.name).rfind("BINDER_HOST_", 0), 0u);
    if (info.kind == binder_host::internal::SettingKind::kText) continue;
    // With defaultText set, defaultValue is not held to the range here; such a row is checked
    // through its value in force below.
    if (info.defaultText == nullptr) {
      EXPECT_GE(info.defaultValue, info.minimum);
      EXPECT_LE(info.defaultValue, info.maximum);
    }
    EXPECT_GE(setting(info.id), info.minimum);  // what is in force, computed defaults included
    EXPECT_LE(setting(info.id), info.maximum);
  }
}

// A program's value outside the range is moved to the nearer end, while one from the environment
// is refused and the default kept. For kRingKb, 1 becomes 4 and 1u << 30 becomes 4096.
TEST(Settings, AProgramsValueIsBroughtIntoRangeAndCanBeUndone) {
  // The environment of the test run may have set this variable, so the reset is compared with what
  // was there and not with the documented 256.
  const uint64_t before = setting(Setting::kRingKb);
  const SettingSource source = settingSource(Setting::kRingKb);
  setSetting(Setting::kRingKb, 1);
  EXPECT_EQ(setting(Setting::kRingKb), 4u);
  EXPECT_EQ(settingSource(Setting::kRingKb), SettingSource::kProgram);
  setSetting(Setting::kRingKb, 1u << 30);
  EXPECT_EQ(setting(Setting::kRingKb), 4096u);
  resetSetting(Setting::kRingKb);
  EXPECT_EQ(setting(Setting::kRingKb), before);
  EXPECT_EQ(settingSource(Setting::kRingKb), source);
}

TEST(Settings, LimitsRoundTripThroughTheSetter) {
  const binder_host::Limits saved = binder_host::limits();
  // setLimits takes the whole struct, so starting from a copy keeps the fields not named below at
  // their present values.
  binder_host::Limits wanted = saved;
  wanted.transport.queueHighBytes = 12345;
  wanted.transport.frameDeadlineMs = 777;
  wanted.dispatch.maxNestingDepth = 0;  // raised to the minimum, as setDispatchLimits always did
  // Out of range on purpose, like the nesting depth of 0 and the 100 connections: they come back
  // as 4096, 1 and 8. The other numbers come back unchanged.
  wanted.dispatch.maxDumpBytes = 10;
  wanted.channel.pollUs = 7;
  wanted.channel.connections = 100;
  wanted.trace.limitMb = 9;
  binder_host::setLimits(wanted);
  const binder_host::Limits got = binder_host::limits();
  EXPECT_EQ(got.transport.queueHighBytes, 12345u);
  // Read through another accessor than limits(), to show that the new value arrives there as well.
  EXPECT_EQ(binder_host::internal::transportLimits().frameDeadlineMs, 777);
  EXPECT_EQ(got.dispatch.maxNestingDepth, 1u);
  EXPECT_EQ(got.dispatch.maxDumpBytes, 4096u);
  EXPECT_EQ(binder_host::dispatchLimits().maxDumpBytes, 4096u);
  EXPECT_EQ(got.channel.pollUs, 7u);
  EXPECT_EQ(got.channel.connections, 8u);
  EXPECT_EQ(got.trace.limitMb, 9u);
  // Without this flag the test would pass if the row were missing, since the loop would then check
  // nothing.
  bool reported = false;
  for (const auto& report : binder_host::settingsInForce()) {
    if (report.name != "BINDER_HOST_QUEUE_HIGH_BYTES") continue;
    reported = true;
    EXPECT_EQ(report.value, "12345");
    EXPECT_EQ(report.source, "program");
  }
  EXPECT_TRUE(reported);
  // The limits belong to the whole process, so later tests would see the changed ones. The checks
  // above are EXPECTs, which do not return early, so this line is reached even when one fails.
  binder_host::setLimits(saved);
  EXPECT_EQ(binder_host::limits().transport.queueHighBytes, saved.transport.queueHighBytes);
}

}  // namespace
