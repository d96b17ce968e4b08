// The settings table: what each kind of row accepts from the environment, and the setters of
// binder_host/limits.h (ranges, the program as source, back to the environment). How a bad value
// in the environment is logged and ignored is checked end to end by tools/binder-host's test.
#include <binder_host/limits.h>
#include <gtest/gtest.h>

#include <string>

#include "../../platform/binder_ndk/src/base/settings.h"

namespace {

using binder_host::internal::parseSetting;
using binder_host::internal::resetSetting;
using binder_host::internal::setSetting;
using binder_host::internal::setting;
using binder_host::internal::Setting;
using binder_host::internal::settingInfo;
using binder_host::internal::SettingSource;
using binder_host::internal::settingSource;

TEST(Settings, ParsesOnlyPlainNumbersWithinTheRow) {
  struct Case {
    Setting id;
    const char* text;
    bool valid;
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
      {Setting::kRing, "0", true, 0},  // turns the rings off (on by default)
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

TEST(Settings, EveryRowIsNamedAndItsDefaultInRange) {
  for (size_t i = 0; i < binder_host::internal::kSettingCount; ++i) {
    const auto& info = settingInfo(static_cast<Setting>(i));
    SCOPED_TRACE(info.name);
    EXPECT_EQ(static_cast<size_t>(info.id), i);
    EXPECT_EQ(std::string(info.name).rfind("BINDER_HOST_", 0), 0u);
    if (info.kind == binder_host::internal::SettingKind::kText) continue;
    if (info.defaultText == nullptr) {
      EXPECT_GE(info.defaultValue, info.minimum);
      EXPECT_LE(info.defaultValue, info.maximum);
    }
    EXPECT_GE(setting(info.id), info.minimum);  // what is in force, computed defaults included
    EXPECT_LE(setting(info.id), info.maximum);
  }
}

TEST(Settings, AProgramsValueIsBroughtIntoRangeAndCanBeUndone) {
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
  binder_host::Limits wanted = saved;
  wanted.transport.queueHighBytes = 12345;
  wanted.transport.frameDeadlineMs = 777;
  wanted.dispatch.maxNestingDepth = 0;  // raised to the minimum, as setDispatchLimits always did
  wanted.dispatch.maxDumpBytes = 10;
  wanted.channel.pollUs = 7;
  wanted.channel.connections = 100;
  wanted.trace.limitMb = 9;
  binder_host::setLimits(wanted);
  const binder_host::Limits got = binder_host::limits();
  EXPECT_EQ(got.transport.queueHighBytes, 12345u);
  EXPECT_EQ(binder_host::internal::transportLimits().frameDeadlineMs, 777);
  EXPECT_EQ(got.dispatch.maxNestingDepth, 1u);
  EXPECT_EQ(got.dispatch.maxDumpBytes, 4096u);
  EXPECT_EQ(binder_host::dispatchLimits().maxDumpBytes, 4096u);
  EXPECT_EQ(got.channel.pollUs, 7u);
  EXPECT_EQ(got.channel.connections, 8u);
  EXPECT_EQ(got.trace.limitMb, 9u);
  bool reported = false;
  for (const auto& report : binder_host::settingsInForce()) {
    if (report.name != "BINDER_HOST_QUEUE_HIGH_BYTES") continue;
    reported = true;
    EXPECT_EQ(report.value, "12345");
    EXPECT_EQ(report.source, "program");
  }
  EXPECT_TRUE(reported);
  binder_host::setLimits(saved);
  EXPECT_EQ(binder_host::limits().transport.queueHighBytes, saved.transport.queueHighBytes);
}

}  // namespace
