#include "webrtc/capturesource/source_state.h"

#include <gtest/gtest.h>

#include "webrtc/capturesource/backend.h"

namespace qv::webrtc::capturesource {
namespace {

CaptureSourceFacts Remote(std::uint32_t state) {
  return {.known = true, .protocol = 2, .state = state};
}

TEST(SourceStatesTest, FromFlagsAndFacts) {
  struct Case {
    const char* name;
    std::string effective;
    SourceFlags flags;
    CaptureSourceFacts facts;
    bool console_offered;
    SourceStates want;
  };
  const Case cases[] = {
      {"this platform", "service", {}, {}, false, {.service = "ok", .session = "ok"}},
      {"failing service",
       "service",
       {.failing = true},
       {},
       false,
       {.service = "no_frames", .session = "ok"}},
      {"failing session",
       "session",
       {.failing = true},
       {},
       false,
       {.service = "ok", .session = "no_frames"}},
      {"service busy",
       "session",
       {.service_unavailable = true, .service_busy = true},
       {},
       false,
       {.service = "busy", .session = "ok"}},
      {"service unavailable",
       "service",
       {.failing = true, .service_unavailable = true},
       {},
       false,
       {.service = "unavailable", .session = "ok"}},
      {"disconnected remote",
       "service",
       {.service_unavailable = true},
       Remote(1),
       false,
       {.service = "disconnected", .session = "disconnected", .service_view = "rdp"}},
      {"locked session",
       "service",
       {},
       {.known = true, .locked = true},
       false,
       {.service = "ok", .session = "locked"}},
      {"another remote active",
       "session",
       {.failing = true},
       {.known = true, .other_active_remote = true},
       false,
       {.service = "ok", .session = "other_session_active"}},
      {"console without admin",
       "service",
       {},
       Remote(0),
       true,
       {.service = "ok", .session = "ok", .console = "admin_required", .service_view = "rdp"}},
      {"console unknown",
       "service",
       {},
       {.known = true, .protocol = 2, .admin = true},
       true,
       {.service = "ok", .session = "ok", .console = "unavailable", .service_view = "rdp"}},
      {"console user failing",
       "console",
       {.failing = true},
       {.known = true,
        .protocol = 2,
        .admin = true,
        .console_known = true,
        .console_user = "ann",
        .console_other_user = true},
       true,
       {.service = "ok",
        .session = "ok",
        .console = "no_frames",
        .service_view = "rdp",
        .console_view = "console_user",
        .console_user = "ann",
        .console_other_user = true}},
      {"console at logon",
       "service",
       {},
       {.known = true, .protocol = 2, .admin = true, .console_known = true},
       true,
       {.service = "ok",
        .session = "ok",
        .console = "ok",
        .service_view = "rdp",
        .console_view = "console_logon"}},
      {"console facts while not offered",
       "service",
       {},
       {.known = true, .protocol = 2, .admin = true, .console_known = true, .console_user = "ann"},
       false,
       {.service = "ok", .session = "ok", .service_view = "rdp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeSourceStates(c.effective, c.flags, c.facts, c.console_offered), c.want)
        << c.name;
  }
}

TEST(SourceStatesTest, KindsAreTheExactLowerCaseTexts) {
  for (const char* kind : {"console", "service", "session"}) EXPECT_TRUE(IsCaptureSourceKind(kind));
  for (const char* text : {"", "Session", "SERVICE", "Console", "session ", "desktop"}) {
    EXPECT_FALSE(IsCaptureSourceKind(text)) << text;
  }
}

TEST(SourceStatesTest, MessagesCarryTheirKeysInOrderAndLeaveEmptyOnesOut) {
  EXPECT_EQ(
      CaptureSourceStateMessage("service", {.service = "ok", .session = "locked"}),
      R"({"type":"capture_source_state","active":"service","service":"ok","session":"locked"})");
  EXPECT_EQ(CaptureSourceStateMessage("console", {.service = "ok",
                                                  .session = "ok",
                                                  .console = "ok",
                                                  .service_view = "rdp",
                                                  .console_view = "console_user",
                                                  .console_user = "ann",
                                                  .console_other_user = true}),
            R"({"type":"capture_source_state","active":"console","service":"ok","session":"ok",)"
            R"("console":"ok","service_view":"rdp","console_view":"console_user",)"
            R"("console_user":"ann","console_other_user":true})");
  EXPECT_EQ(
      CaptureSourceResultMessage({.request_id = "r1", .source = "Session", .error = "unsupported"}),
      R"({"type":"capture_source_result","request_id":"r1","source":"Session",)"
      R"("accepted":false,"restart_media":false,"error":"unsupported"})");
  EXPECT_EQ(CaptureSourceResultMessage(
                {.request_id = "r2", .source = "session", .accepted = true, .restart_media = true}),
            R"({"type":"capture_source_result","request_id":"r2","source":"session",)"
            R"("accepted":true,"restart_media":true})");
  EXPECT_EQ(CaptureSourceRetargetMessage("ready"),
            R"({"type":"capture_source_retarget","source":"console","phase":"ready"})");
}

TEST(SubstitutesTest, UnavailableSourceAndInputController) {
  UnavailableCaptureSource source(1920, 1080, "service_busy");
  EXPECT_EQ(source.GetResolution(), (video::FrameSize{1920, 1080}));
  EXPECT_EQ(source.Reason(), "service_busy");
  auto frame = source.Capture();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Text(), "capture source unavailable");

  UnavailableInputController input;
  EXPECT_TRUE(input.MoveTo(10, 10).has_value());
  EXPECT_TRUE(input.KeyDown("a", "KeyA", 0).has_value());
  EXPECT_TRUE(input.SetActiveMonitor(7).has_value());
  EXPECT_EQ(input.GetScreenInfo(), input::ScreenInfo{});
  EXPECT_FALSE(input.MonitorsChanged());
  ASSERT_NE(input.AsRelativeMover(), nullptr);
  auto moved = input.AsRelativeMover()->MoveRelative(1, 1);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(Is(moved.error(), input::ErrRelativeMoveUnsupported()));
}

}  // namespace
}  // namespace qv::webrtc::capturesource
