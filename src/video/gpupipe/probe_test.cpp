#include "video/gpupipe/probe.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "video/gpupipe/errors.h"

namespace qv::gpupipe {
namespace {

TEST(ProbeTest, EveryDisplayIsRefusedHere) {
  for (const char* name : {"", R"(\\.\DISPLAY1)", R"(\\.\DISPLAY123)"}) {
    SCOPED_TRACE(name);
    auto got = Probe(name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(ErrGPUPipeNotSupported()));
  }
  for (const char* name : {"Built-in Retina Display", "DELL U2720Q", R"(\\.\DISPLAY1234)"}) {
    SCOPED_TRACE(name);
    auto got = Probe(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "gpupipe: fast path not available: monitor-not-found "
              "(hr=0x00000000 adapter=\"\" vendor=0x0000)");
    const ProbeRefusal* refusal = As<ProbeRefusal>(got.error());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->reason, "monitor-not-found");
  }
}

TEST(ProbeTest, RefusalText) {
  EXPECT_EQ(ToError(ProbeRefusal{"no-adapter", 0x887A0004, "Intel \"UHD\"", 0x8086}).Text(),
            "gpupipe: fast path not available: no-adapter "
            "(hr=0x887A0004 adapter=\"Intel \\\"UHD\\\"\" vendor=0x8086)");
}

TEST(SwitchFlagsTest, Table) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::uint32_t want;
  } kCases[] = {
      {"defaults", {}, 7},
      {"rgb on, priority off",
       {{"QUORVANE_GPU_PIPELINE_RGB_INPUT", "1"}, {"QUORVANE_GPU_PIPELINE_PRIORITY", "off"}},
       11},
      {"all off",
       {{"QUORVANE_GPU_PIPELINE_PRIORITY", "0"},
        {"QUORVANE_MFT_PRESET_PROPS", "no"},
        {"QUORVANE_CAPTURE_DISPLAY_AWAKE", "false"}},
       0},
      {"all on", {{"QUORVANE_GPU_PIPELINE_RGB_INPUT", "yes"}}, 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    killswitch::Table table({.env = [&](const std::string& var) -> std::optional<std::string> {
                               auto it = c.env.find(var);
                               if (it == c.env.end()) return std::nullopt;
                               return it->second;
                             },
                             .registry = nullptr});
    EXPECT_EQ(SwitchFlags(table), c.want);
  }
}

TEST(ChildEntryTest, NotInstalledHere) { EXPECT_FALSE(ChildEntryInstalled()); }

TEST(ExecutableTest, IsThisTestProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Text();
  ASSERT_TRUE(exe->starts_with('/'));
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(*exe, resolved);
  EXPECT_TRUE(exe->ends_with("/qv_gpupipe_tests"));
}

TEST(ExecutableTest, PathRule) {
  const struct {
    const char* reported;
    const char* start_dir;
    const char* want;
  } kCases[] = {
      {"/opt/quorvane/agent", "/home/u", "/opt/quorvane/agent"},
      {"./agent", "/home/u", "/home/u/agent"},
      {"bin/agent", "/home/u/", "/home/u/bin/agent"},
      {"agent", "/", "/agent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(ExecutablePath(c.reported, c.start_dir), c.want);
  }
}

}  // namespace
}  // namespace qv::gpupipe
