#include "webrtc/fastmode/fast_mode.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::webrtc::fastmode {
namespace {

EntryPlan Admissible() {
  EntryPlan p;
  p.encoder_available = true;
  p.child_entry_installed = true;
  p.target_monitor = "DISPLAY1";
  p.capture_source = "session";
  p.av1_offered = true;
  return p;
}

TEST(FastModeTest, RefusalText) {
  EXPECT_EQ(FastModeRefusal("no_child_entry").Text(), "fast mode refused: no_child_entry");
  EXPECT_EQ(FastModeRefusal("hardware", "monitor-not-found").Text(),
            "fast mode refused: hardware (monitor-not-found)");
  EXPECT_EQ(RefusalReason(FastModeRefusal("hardware", "unsupported")), "hardware");
  EXPECT_EQ(RefusalReason(Error::New("encoder not available")), "");
}

TEST(FastModeTest, EntryChecksInOrder) {
  const struct {
    const char* name;
    std::function<void(EntryPlan&)> change;
    std::string want;  // "" : admitted
  } kCases[] = {
      {"closed",
       [](EntryPlan& p) {
         p.encoder_available = false;
         p.scale = 0.5;
       },
       "encoder not available"},
      {"already on",
       [](EntryPlan& p) {
         p.already_gpu = true;
         p.scale = 0.5;
       },
       ""},
      {"superseded",
       [](EntryPlan& p) {
         p.superseded = true;
         p.backoff = true;
       },
       "GPU path superseded by a media change"},
      {"gdi",
       [](EntryPlan& p) {
         p.capture_gdi = true;
         p.backoff = true;
       },
       "fast mode refused: capture_gdi"},
      {"backoff",
       [](EntryPlan& p) {
         p.backoff = true;
         p.scale = 0.5;
       },
       "fast mode refused: backoff"},
      {"scale",
       [](EntryPlan& p) {
         p.scale = 0.75;
         p.child_entry_installed = false;
       },
       "fast mode refused: scale_not_100"},
      {"no child",
       [](EntryPlan& p) {
         p.child_entry_installed = false;
         p.switch_on = false;
       },
       "fast mode refused: no_child_entry"},
      {"no monitor", [](EntryPlan& p) { p.target_monitor.clear(); },
       "fast mode refused: hardware (monitor-not-found)"},
      {"switch off",
       [](EntryPlan& p) {
         p.switch_on = false;
         p.av1_offered = false;
       },
       "fast mode refused: switch_off"},
      {"service source", [](EntryPlan& p) { p.capture_source = "service"; },
       "fast mode refused: not_session_source"},
      {"no av1", [](EntryPlan& p) { p.av1_offered = false; }, "fast mode refused: no_av1_offer"},
      {"hardware probe", [](EntryPlan&) {}, "fast mode refused: hardware (adapter-not-nvidia)"},
  };
  auto probe = [](const std::string& monitor) -> Result<void> {
    EXPECT_EQ(monitor, "DISPLAY1");
    return Fail(FastModeRefusal("hardware", "adapter-not-nvidia"));
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EntryPlan p = Admissible();
    c.change(p);
    auto r = CheckEntry(p, probe);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
  }
}

TEST(FastModeTest, ThisHostHasNoChild) { EXPECT_FALSE(ChildEntryInstalled()); }

TEST(FastModeTest, RequestsOnAHostWithoutTheChild) {
  test::LogCapture logs;
  FastPathState state;
  int announced = 0;
  auto announce = [&] { ++announced; };
  EntryPlan plan;
  plan.encoder_available = true;
  plan.child_entry_installed = ChildEntryInstalled();
  auto read = [&] { return plan; };

  auto a = HandleFastModeRequest({.fast = true, .other_change = true}, state, read, announce);
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.message, "fast must be the only change of a quality request");

  a = HandleFastModeRequest({.fast = true, .other_change = false}, state, read, announce);
  EXPECT_FALSE(a.applied);
  EXPECT_EQ(a.message, "fast mode refused: no_child_entry");
  EXPECT_TRUE(logs.Has("[FASTMODE] request fast=true refused: fast mode refused: no_child_entry"));
  plan.scale = 0.5;
  a = HandleFastModeRequest({.fast = true, .other_change = false}, state, read, announce);
  EXPECT_EQ(a.message, "fast mode refused: scale_not_100");
  plan.encoder_available = false;
  a = HandleFastModeRequest({.fast = true, .other_change = false}, state, read, announce);
  EXPECT_EQ(a.message, "encoder not available");
  EXPECT_EQ(announced, 0);
  EXPECT_FALSE(state.TakeDue(1).has_value());  // nothing reported yet

  a = HandleFastModeRequest({.fast = false, .other_change = false}, state, read, announce);
  EXPECT_TRUE(a.applied);
  EXPECT_EQ(a.message, "GPU path off (operator)");
  EXPECT_TRUE(state.OperatorCPU());
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(state.TakeDue(1), R"({"type":"fast_path","path":"cpu","reason":"operator"})");
  EXPECT_FALSE(state.TakeDue(1).has_value());  // sent once per channel
  EXPECT_TRUE(state.TakeDue(2).has_value());   // a new channel is told again
  // A request for the GPU path clears the operator's choice even when refused.
  HandleFastModeRequest({.fast = true, .other_change = false}, state, read, announce);
  EXPECT_FALSE(state.OperatorCPU());
}

}  // namespace
}  // namespace qv::webrtc::fastmode
