#include "webrtc/stream/failure_reporting.h"

#include <gtest/gtest.h>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "video/capture/capture_source.h"
#include "video/contracts/errors.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::FakeDataChannel;

int CountSent(const FakeDataChannel& ch, std::string_view needle) {
  int n = 0;
  for (const auto& s : ch.sent()) n += s.bytes.find(needle) != std::string::npos;
  return n;
}

TEST(FailureReportingTest, OperatorReasons) {
  const platform::PermissionState all{.screen_capture = true, .accessibility = true};
  const platform::PermissionState no_input{.screen_capture = true, .accessibility = false};
  const platform::PermissionState no_capture{.screen_capture = false, .accessibility = true};
  const platform::PermissionState relaunch{
      .screen_capture = true, .accessibility = true, .relaunch_needed = true};
  const struct {
    const char* text;
    platform::PermissionState grants;
    std::optional<std::string> want;
  } kCases[] = {
      {"screen_recording_denied: no", all, "hostmsg.capture.permissionRevoked"},
      {"monitor_not_found: 3", all, "hostmsg.capture.videoInterrupted"},
      {"monitor_not_found: 3", no_capture, "hostmsg.capture.permissionRevoked"},
      {"monitor_not_found: 3", no_input, "hostmsg.capture.permissionRevoked"},
      {"monitor_not_found: 3", relaunch, "hostmsg.capture.permissionRevoked"},
      {"screen capture stopped: X server went away", all, "hostmsg.capture.videoInterrupted"},
      {"screen_capture_timeout: no content", all, "hostmsg.capture.videoInterrupted"},
      {"something else", all, std::nullopt},
      {"something else", no_capture, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CaptureErrorOperatorReason(Error::New(c.text), c.grants), c.want)
        << c.grants.screen_capture << c.grants.accessibility << c.grants.relaunch_needed;
  }
}

TEST(FailureReportingTest, TheGrantsAreReadWhenAFailureIsTold) {
  FakeClock clock;
  auto grants = std::make_shared<platform::ScriptedPermissions>();
  FailureReporter r({.clock = &clock, .control_reliable = nullptr, .permissions = grants});
  FakeDataChannel ch("control_reliable");
  grants->Set({.screen_capture = true, .accessibility = false});
  r.ReportCaptureError(Error::New("monitor_not_found: 1"), &ch);
  EXPECT_EQ(CountSent(ch, "hostmsg.capture.permissionRevoked"), 1);
  EXPECT_EQ(grants->reads(), 1);
  // The same text again costs no read; after recovery the grant is back.
  r.ReportCaptureError(Error::New("monitor_not_found: 1"), &ch);
  EXPECT_EQ(grants->reads(), 1);
  r.MarkCaptureHealthy();
  grants->Set({.screen_capture = true, .accessibility = true});
  r.ReportCaptureError(Error::New("monitor_not_found: 1"), &ch);
  EXPECT_EQ(CountSent(ch, "hostmsg.capture.videoInterrupted"), 1);
  EXPECT_EQ(grants->reads(), 2);
}

TEST(FailureReportingTest, EachCaptureFailureIsToldOncePerEpisode) {
  FakeClock clock;
  FailureReporter r({.clock = &clock, .control_reliable = nullptr, .permissions = nullptr});
  FakeDataChannel ch("control_reliable");
  r.ReportCaptureError(Error::New("screen capture stopped: gone"), &ch);
  r.ReportCaptureError(Error::New("screen capture stopped: gone"), &ch);
  // Another text with the same code is not told again.
  r.ReportCaptureError(Error::New("monitor_not_found: 1"), &ch);
  EXPECT_EQ(CountSent(ch, "hostmsg.capture.videoInterrupted"), 1);
  EXPECT_EQ(ch.sent().at(0).bytes,
            R"({"error":{"code":"hostmsg.capture.videoInterrupted","detail":"screen capture )"
            R"(stopped: gone"},"type":"quality_error"})");
  r.MarkCaptureHealthy();
  r.ReportCaptureError(Error::New("screen capture stopped: gone"), &ch);
  EXPECT_EQ(CountSent(ch, "hostmsg.capture.videoInterrupted"), 2);
  r.ReportCaptureError(Error::New("unrelated"), nullptr);  // no channel: nothing
}

TEST(FailureReportingTest, AnUnavailableSourceIsAnnouncedAfterItsGraceAndRestoredOnce) {
  FakeClock clock;
  auto ch = std::make_shared<FakeDataChannel>("control_reliable");
  FailureReporter r({.clock = &clock,
                     .control_reliable = [ch] { return std::shared_ptr<ControlChannel>(ch); },
                     .permissions = nullptr});
  video::CaptureErrorSource source("screen_capture_start_error: no display");
  const Error err = Error::New("screen capture unavailable");
  EXPECT_FALSE(r.SyncCaptureSignal(source, nullptr, &err));
  clock.Advance(2s);
  r.SyncCaptureSignal(source, nullptr, &err);
  EXPECT_EQ(CountSent(*ch, "capture_unavailable"), 0);  // still in its grace
  clock.Advance(1s);
  r.SyncCaptureSignal(source, nullptr, &err);
  r.SyncCaptureSignal(source, nullptr, &err);
  EXPECT_EQ(CountSent(*ch, "capture_unavailable"), 1);
  EXPECT_TRUE(r.CaptureSourceFailing());
  EXPECT_TRUE(r.SyncCaptureSignal(source, nullptr, nullptr));
  EXPECT_FALSE(r.SyncCaptureSignal(source, nullptr, nullptr));
  EXPECT_EQ(CountSent(*ch, "capture_restored"), 1);
  EXPECT_FALSE(r.CaptureSourceFailing());
}

}  // namespace
}  // namespace qv::webrtc
