#include "video/capture/capture_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/log.h"
#include "platform/capture/fake_capture_backend.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_capture_backend.h"
#include "testing/log_capture.h"
#include "video/contracts/errors.h"

namespace qv::video {
namespace {

using LogLines = test::LogCapture;

class CaptureSourceTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScreenCaptureKitSource> Open(CaptureConfig config = {}) {
    auto source = NewCaptureSourceWith(config, backend_, registry_);
    auto* live = dynamic_cast<ScreenCaptureKitSource*>(source.get());
    if (live == nullptr) return nullptr;
    source.release();
    return std::unique_ptr<ScreenCaptureKitSource>(live);
  }
  CaptureTelemetrySnapshot Counters() {
    auto snapshot = registry_.Snapshot();
    return snapshot.captures.empty() ? CaptureTelemetrySnapshot{} : snapshot.captures.back();
  }

  LogLines log_;
  FakeClock clock_;
  TelemetryRegistry registry_{clock_};
  platform::FakeCaptureBackend backend_{{{1920, 1080}, {800, 600}}};
};

TEST_F(CaptureSourceTest, NoFrameYetIsEmptyAndCountsAnError) {
  auto source = Open();
  ASSERT_NE(source, nullptr);
  auto frame = source->CaptureBGRARevision();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->frame.Empty());
  EXPECT_EQ(frame->revision, 0u);
  auto image = source->Capture();
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->Empty());
  EXPECT_EQ(Counters().calls, 2u);
  EXPECT_EQ(Counters().errors, 2u);
}

TEST_F(CaptureSourceTest, FirstFrameTakesTwoReadsAndRepeatsAreNotCopied) {
  auto source = Open({.fps = 30, .monitor = 1});
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetResolution(), (FrameSize{800, 600}));
  auto controller = backend_.last_capture();
  controller->PushSolid(4, 2, 0x80112233);

  auto first = source->CaptureBGRARevision();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(controller->reads(), 2) << "empty buffer, then the exact size";
  EXPECT_EQ(first->revision, 2u);
  EXPECT_EQ(first->frame.width, 4);
  EXPECT_EQ(first->frame.data.size(), 32u);
  EXPECT_EQ(first->frame.data[0], 0x33);
  EXPECT_EQ(source->GetResolution(), (FrameSize{4, 2}));

  auto again = source->CaptureBGRARevision();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, 2u);
  EXPECT_EQ(again->frame.data.data(), first->frame.data.data());
  EXPECT_EQ(source->repeated_frames(), 1);
  const auto counters = Counters();
  EXPECT_EQ(counters.new_frames, 1u);
  EXPECT_EQ(counters.repeated_frames, 1u);
  EXPECT_EQ(counters.cached_frame_returns, 1u);
  EXPECT_EQ(counters.copy_resource.calls, 1u);
  EXPECT_EQ(counters.copy_resource.bytes, 32u);
  EXPECT_EQ(counters.configured_fps, 30);
  EXPECT_EQ(counters.monitor_id, 1);
  EXPECT_EQ(counters.backend, "screencapturekit");

  auto rgba = source->Capture();
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->pix[0], 0x11);  // red first
  EXPECT_EQ(rgba->pix[2], 0x33);
  EXPECT_EQ(rgba->pix[3], 0x80);  // alpha copied
}

TEST_F(CaptureSourceTest, WarnsAtSixtyAndThreeHundredRepeats) {
  auto source = Open();
  backend_.last_capture()->PushSolid(1, 1, 0);
  const std::string warning = "[CAPTURE] Warning: ";
  for (int i = 0; i <= 301; ++i) {
    ASSERT_TRUE(source->CaptureBGRA().has_value());
    const int repeats = i;
    if (repeats == 59 || repeats == 61 || repeats == 299 || repeats == 301) {
      SCOPED_TRACE(repeats);
      EXPECT_EQ(log_.Count(warning),
                repeats < 100 ? (repeats == 59 ? 0 : 1) : (repeats == 299 ? 1 : 2));
    }
  }
  EXPECT_EQ(log_.Count("60 consecutive repeated frames - ScreenCaptureKit may be stuck"), 1);
  EXPECT_EQ(log_.Count("300 consecutive repeated frames"), 1);
  backend_.last_capture()->PushSolid(1, 1, 1);
  ASSERT_TRUE(source->CaptureBGRA().has_value());
  EXPECT_EQ(source->repeated_frames(), 0);
}

TEST_F(CaptureSourceTest, SizeChangesGrowTheBuffer) {
  auto source = Open();
  auto controller = backend_.last_capture();
  controller->PushSolid(2, 2, 1);
  ASSERT_TRUE(source->CaptureBGRA().has_value());

  controller->PushSolid(4, 4, 2);
  auto grown = source->CaptureBGRA();
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->width, 4);
  EXPECT_EQ(grown->data.size(), 64u);

  // The size changes again between the two reads of one exchange.
  controller->PushSolid(8, 8, 3);
  // The first read meets -2 (8x8); before the second the frame grows again.
  auto hook_source = [&] { controller->PushSolid(16, 16, 4); };
  controller->BeforeNextRead([&] { controller->BeforeNextRead(hook_source); });
  auto failed = source->CaptureBGRA();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "capture frame buffer did not grow after a size change");
  const auto errors = Counters().errors;

  auto later = source->CaptureBGRA();
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->width, 16);
  EXPECT_EQ(later->data[0], 4);
  EXPECT_EQ(Counters().errors, errors) << "did-not-grow counts no error";
}

TEST_F(CaptureSourceTest, StopsAndStartFailures) {
  auto source = Open();
  auto controller = backend_.last_capture();
  controller->PushSolid(1, 1, 0);
  ASSERT_TRUE(source->CaptureBGRA().has_value());
  controller->StopWithError("the captured display was removed");
  for (int i = 0; i < 2; ++i) {
    auto r = source->CaptureBGRARevision();
    ASSERT_FALSE(r.has_value());
    // For good: the owner tells this from a frame that failed once by its
    // identity; the wrapping keeps the text the peers expect.
    EXPECT_TRUE(Is(r.error(), ErrCaptureStopped())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "screen capture stopped: the captured display was removed");
  }
  source->Stop();
  source->Stop();
  EXPECT_TRUE(controller->destroyed());
  EXPECT_EQ(registry_.Snapshot().live_captures, 0);
  auto after = source->CaptureBGRA();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "capturer not initialized");
  EXPECT_FALSE(Is(after.error(), ErrCaptureStopped()));

  backend_.FailNextStart("screen_recording_denied: no Screen Recording permission for Quorvane");
  auto failed = NewCaptureSourceWith({}, backend_, registry_);
  auto* error_source = dynamic_cast<CaptureErrorSource*>(failed.get());
  ASSERT_NE(error_source, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto r = failed->Capture();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCaptureUnavailable())) << r.error().Text();
    EXPECT_FALSE(Is(r.error(), ErrCaptureStopped()));
    EXPECT_EQ(r.error().Text(),
              "screen capture unavailable: screen_recording_denied: no Screen Recording "
              "permission for Quorvane");
  }
  EXPECT_EQ(log_.Count("[CAPTURE] ScreenCaptureKit unavailable: screen_recording_denied"), 1);
  EXPECT_EQ(log_.Count("[CAPTURE] ScreenCaptureKit capture failed, refusing to send synthetic "
                       "video: screen_recording_denied"),
            1);
  EXPECT_EQ(failed->GetResolution(), (FrameSize{0, 0}));

  auto missing = NewCaptureSourceWith({.monitor = 5}, backend_, registry_);
  auto r = dynamic_cast<BGRACaptureSource*>(missing.get())->CaptureBGRA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "screen capture unavailable: monitor_not_found: the selected display is not "
            "capturable");
}

// The stream's owner may stop the capture while its producer is inside a
// read (the connection failed or the peer closes): the session must outlive
// that read, and the read must end normally.
TEST_F(CaptureSourceTest, AStopDuringAReadLeavesTheSessionToThatRead) {
  auto source = Open();
  auto controller = backend_.last_capture();
  controller->PushSolid(2, 2, 0x10203040);
  bool destroyed_during_read = true;
  controller->BeforeNextRead([&] {
    std::thread([&] { source->Stop(); }).join();
    destroyed_during_read = controller->destroyed();
  });
  auto frame = source->CaptureBGRARevision();
  EXPECT_FALSE(destroyed_during_read);
  ASSERT_TRUE(frame.has_value()) << frame.error().Text();
  EXPECT_TRUE(controller->destroyed()) << "the session goes once the read ended";
  EXPECT_EQ(registry_.Snapshot().live_captures, 0);
  auto after = source->CaptureBGRA();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "capturer not initialized");
}

TEST_F(CaptureSourceTest, RateIsHeldForTelemetry) {
  const struct {
    int fps;
    int want;
  } kCases[] = {{0, 60}, {-3, 60}, {61, 60}, {25, 25}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fps);
    auto source = Open({.fps = c.fps});
    EXPECT_EQ(backend_.last_fps(), c.want);
    EXPECT_EQ(Counters().configured_fps, c.want);
  }
}

TEST(NativeCaptureErrorTest, TextAndStages) {
  const struct {
    int stage;
    const char* want;
  } kCases[] = {{1, "invalid_context"}, {2, "acquire_next_frame"},
                {3, "query_texture"},   {4, "map_staging"},
                {0, "unknown"},         {9, "unknown"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(String(static_cast<NativeCaptureStage>(c.stage)), c.want);
  }
  Error err = MakeNativeCaptureError({"dxgi", NativeCaptureStage::kMapStaging, 0x887A0005});
  EXPECT_EQ(err.Text(), "failed to capture frame");
  const auto* record = As<NativeCaptureError>(err);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->hresult, 0x887A0005u);
}

// The whole path on a real X server: frames, revisions and a server that goes away.
TEST(CaptureSourceXvfbTest, CapturesTheScreenAndReportsItsLoss) {
  auto server = xvfb::XvfbServer::Start(320, 240);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->FillRect(0, 0, 320, 240, 0x336699));
  ASSERT_TRUE((*server)->WarpPointer(319, 239));
  FakeClock clock;
  TelemetryRegistry registry(clock);
  platform::X11CaptureBackend backend((*server)->display_name());
  auto source = NewCaptureSourceWith({.fps = 60}, backend, registry);
  auto* live = dynamic_cast<VersionedBGRACaptureSource*>(source.get());
  ASSERT_NE(live, nullptr);
  auto frame = live->CaptureBGRARevision();
  ASSERT_TRUE(frame.has_value()) << frame.error().Text();
  ASSERT_EQ(frame->frame.width, 320);
  EXPECT_EQ(frame->revision, 2u);
  EXPECT_EQ(frame->frame.data[0], 0x99);
  EXPECT_EQ(frame->frame.data[2], 0x33);

  (*server)->Kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Result<VersionedBGRAFrame> r = live->CaptureBGRARevision();
  while (r.has_value() && std::chrono::steady_clock::now() < deadline) {
    r = live->CaptureBGRARevision();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCaptureStopped())) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": the X server closed the connection"))
      << r.error().Text();
  source->Close();
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0);
}

// A server that stops answering mid-stream: frame requests fail with the
// reason instead of blocking, and Close returns.
TEST(CaptureSourceXvfbTest, HungServerFailsFramesAndCloseReturns) {
  auto server = xvfb::XvfbServer::Start(320, 240);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  FakeClock clock;
  TelemetryRegistry registry(clock);
  platform::X11CaptureBackend backend((*server)->display_name(),
                                      {.start = std::chrono::seconds(5),
                                       .reply = std::chrono::milliseconds(500),
                                       .close = std::chrono::seconds(1)});
  auto source = NewCaptureSourceWith({.fps = 30}, backend, registry);
  auto* live = dynamic_cast<VersionedBGRACaptureSource*>(source.get());
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->CaptureBGRARevision().has_value());

  LogLines log;
  ASSERT_TRUE((*server)->Pause());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Result<VersionedBGRAFrame> r = live->CaptureBGRARevision();
  while (r.has_value() && std::chrono::steady_clock::now() < deadline) {
    r = live->CaptureBGRARevision();
  }
  ASSERT_FALSE(r.has_value()) << "frames kept coming from a stopped server";
  EXPECT_TRUE(Is(r.error(), ErrCaptureStopped())) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": the X server stopped answering")) << r.error().Text();
  EXPECT_EQ(log.Count("[CAPTURE] X server did not answer within 500 ms; capture stopped"), 1);
  EXPECT_FALSE(live->CaptureBGRARevision().has_value()) << "a stopped stream stays stopped";
  const auto close_started = std::chrono::steady_clock::now();
  source->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - close_started, std::chrono::seconds(3));
  ASSERT_TRUE((*server)->Resume());
  const auto freed_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (xvfb::CountShmSegmentsOf(getpid()) != 0 && std::chrono::steady_clock::now() < freed_by) {
    std::this_thread::yield();
  }
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0);
}

}  // namespace
}  // namespace qv::video
