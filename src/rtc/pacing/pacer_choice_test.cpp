#include "rtc/pacing/pacer_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::rtc::pacing {
namespace {

TEST(PacerChoiceTest, ReadsTheTwoSwitches) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool leaky, priority;
    const char* line;  // a line that must be written
  } kCases[] = {
      {"unset", {}, false, true, "rtx_priority=true)"},
      {"stack word, any case and blanks",
       {{"QUORVANE_PACER", " LeakyBucket\t"}},
       true,
       true,
       "leaky-bucket pacer"},
      {"another word", {{"QUORVANE_PACER", "leaky"}}, false, true, "using token bucket pacer"},
      {"priority off",
       {{"QUORVANE_PACER_RTX_PRIORITY", " 0 "}},
       false,
       false,
       "retransmit prioritisation disabled"},
      {"00 leaves priority on",
       {{"QUORVANE_PACER_RTX_PRIORITY", "00"}},
       false,
       true,
       "rtx_priority=true"},
      {"false leaves priority on",
       {{"QUORVANE_PACER_RTX_PRIORITY", "false"}},
       false,
       true,
       "rtx_priority=true"},
      {"empty leaves priority on",
       {{"QUORVANE_PACER_RTX_PRIORITY", ""}},
       false,
       true,
       "rtx_priority=true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const auto choice = DecidePacer(
        [&](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        [&](std::string_view line) { text += std::string(line) + "\n"; });
    EXPECT_EQ(choice.leaky_bucket, c.leaky);
    EXPECT_EQ(choice.rtx_priority, c.priority);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qv::rtc::pacing
