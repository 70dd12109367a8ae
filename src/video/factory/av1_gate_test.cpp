#include "video/factory/av1_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "video/factory/testing_encoders.h"

namespace qv::video {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup LookupIn(const Env* env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  };
}

TEST(AV1GateTest, NoEncoderOnThisPlatform) { EXPECT_FALSE(AV1EncoderAvailable()); }

TEST(AV1GateTest, OnlyTheExactValueOneCounts) {
  const struct {
    const char* name;
    Env env;
    bool default_on;
    bool want_enabled;
    AV1GateReason want_reason;
  } kCases[] = {
      {"default on", {}, true, true, AV1GateReason::kProductDefault},
      {"disabled by 1",
       {{"QUORVANE_DISABLE_AV1_IPC", "1"}},
       true,
       false,
       AV1GateReason::kDisabledByEnv},
      {"disable set to true is ignored",
       {{"QUORVANE_DISABLE_AV1_IPC", "true"}},
       true,
       true,
       AV1GateReason::kProductDefault},
      {"disable with a leading blank is ignored",
       {{"QUORVANE_DISABLE_AV1_IPC", " 1"}},
       true,
       true,
       AV1GateReason::kProductDefault},
      {"disable empty is ignored",
       {{"QUORVANE_DISABLE_AV1_IPC", ""}},
       true,
       true,
       AV1GateReason::kProductDefault},
      {"disable wins over enable",
       {{"QUORVANE_DISABLE_AV1_IPC", "1"}, {"QUORVANE_ENABLE_AV1", "1"}},
       false,
       false,
       AV1GateReason::kDisabledByEnv},
      {"default off, not asked", {}, false, false, AV1GateReason::kDisabled},
      {"default off, enabled by 1",
       {{"QUORVANE_ENABLE_AV1", "1"}},
       false,
       true,
       AV1GateReason::kEnabledByEnv},
      {"default off, enable set to yes",
       {{"QUORVANE_ENABLE_AV1", "yes"}},
       false,
       false,
       AV1GateReason::kDisabled},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AV1GateAnswer answer = DecideAV1Gate(LookupIn(&c.env), c.default_on);
    EXPECT_EQ(answer.enabled, c.want_enabled);
    EXPECT_EQ(answer.reason, c.want_reason);
  }
}

TEST(AV1GateTest, ReadsTheEnvironmentEachCallButLogsOnlyTheFirstAnswer) {
  testing::LogCapture log;
  Env env;
  AV1Gate gate(LookupIn(&env), true);
  EXPECT_TRUE(gate.Enabled());
  env["QUORVANE_DISABLE_AV1_IPC"] = "1";
  EXPECT_FALSE(gate.Enabled());
  env.clear();
  EXPECT_TRUE(gate.Enabled());
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[ENC-DIAG] av1 ipc enabled (production default)"});
}

TEST(AV1GateTest, FirstAnswerLogsItsReasonOnce) {
  const struct {
    Env env;
    bool default_on;
    std::string want;
  } kCases[] = {
      {{{"QUORVANE_DISABLE_AV1_IPC", "1"}},
       true,
       "[ENC-DIAG] av1 ipc disabled by QUORVANE_DISABLE_AV1_IPC"},
      {{}, true, "[ENC-DIAG] av1 ipc enabled (production default)"},
      {{{"QUORVANE_ENABLE_AV1", "1"}}, false, "[ENC-DIAG] av1 ipc enabled (QUORVANE_ENABLE_AV1=1)"},
      {{}, false, "[ENC-DIAG] av1 ipc disabled (set QUORVANE_ENABLE_AV1=1 to enable)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    testing::LogCapture log;
    AV1Gate gate(LookupIn(&c.env), c.default_on);
    gate.Enabled();
    gate.Enabled();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace qv::video
