#include "platform/capture/capture_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "platform/capture/display_list.h"
#include "platform/capture/fake_capture_backend.h"
#include "platform/capture/frame_store.h"

namespace qv::platform {
namespace {

TEST(ErrorTextTest, WritesTruncatedAndTerminated) {
  const struct {
    const char* name;
    std::size_t size;
    std::string_view text;
    std::string want;
  } kCases[] = {
      {"fits", 16, "code: detail", "code: detail"},
      {"cut to size - 1", 5, "code: detail", "code"},
      {"one byte holds only the terminator", 1, "code: detail", ""},
      {"absent text", 64, "", "unknown ScreenCaptureKit error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<char, 65> buffer;
    buffer.fill('x');
    WriteErrorText(std::span<char>(buffer.data(), c.size), c.text);
    EXPECT_EQ(ReadErrorText(std::span<const char>(buffer.data(), c.size)), c.want);
    EXPECT_EQ(buffer[c.want.size()], '\0');
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
  }
  WriteErrorText({}, "nothing to write into");  // must not touch memory
}

TEST(ErrorTextTest, NullContextAnswersStopped) {
  std::array<char, kErrorBufferSize> error{};
  FrameReadout out{.size = 9, .width = 1, .height = 1, .revision = 7};
  EXPECT_EQ(ReadCaptureFrame(nullptr, {}, true, out, error), kFrameStopped);
  EXPECT_EQ(ReadErrorText(error), "capture context is not initialized");
  EXPECT_EQ(out.size, 0);
  EXPECT_EQ(out.revision, 0u);
}

TEST(CaptureRateTest, HeldToOneThroughSixty) {
  const struct {
    int in;
    int want;
  } kCases[] = {{-5, 60}, {0, 60}, {1, 1}, {30, 30}, {60, 60}, {61, 60}, {1000, 60}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClampCaptureRate(c.in), c.want);
  }
}

TEST(MonitorNameTest, CutsAtCharacterBoundary) {
  EXPECT_EQ(ClipMonitorName("HDMI-1"), "HDMI-1");
  // 127 two-byte characters (254 bytes) and one more: the cut may not split it.
  std::string name;
  for (int i = 0; i < 128; ++i) name += "\xC3\xA9";
  const std::string clipped = ClipMonitorName(name);
  EXPECT_EQ(clipped.size(), 254u);
  EXPECT_EQ(clipped, name.substr(0, 254));
}

class FrameStoreTest : public ::testing::Test {
 protected:
  int Read(std::vector<std::uint8_t>& dst, bool force_copy) {
    return store_.Read(dst, force_copy, out_, error_);
  }
  void StoreSolid(int w, int h, std::uint8_t value) {
    std::vector<std::uint8_t> pixels(std::size_t{4} * w * h, value);
    store_.Store(pixels.data(), std::int64_t{4} * w, w, h);
  }

  FrameStore store_;
  FrameReadout out_;
  std::array<char, kErrorBufferSize> error_{};
};

TEST_F(FrameStoreTest, RevisionsAndCopies) {
  std::vector<std::uint8_t> dst;
  EXPECT_EQ(Read(dst, false), kFrameNone);
  EXPECT_EQ(out_.revision, 0u);

  StoreSolid(2, 1, 7);
  EXPECT_EQ(Read(dst, false), kFrameTooSmall);
  EXPECT_EQ(out_.size, 8);
  EXPECT_EQ(out_.revision, 2u);

  dst.assign(8, 0);
  EXPECT_EQ(Read(dst, false), kFrameNew) << "a too-small answer must not record the read";
  EXPECT_EQ(dst, std::vector<std::uint8_t>(8, 7));
  EXPECT_EQ(out_.revision, 2u);

  dst.assign(8, 0);
  EXPECT_EQ(Read(dst, false), kFrameRepeated);
  EXPECT_EQ(out_.revision, 2u);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(8, 0)) << "a repeated frame is not copied again";
  EXPECT_EQ(Read(dst, true), kFrameRepeated);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(8, 7)) << "force-copy copies a repeated frame";

  StoreSolid(2, 1, 9);
  EXPECT_EQ(Read(dst, false), kFrameNew);
  EXPECT_EQ(out_.revision, 3u);
  EXPECT_EQ(dst[0], 9);
}

TEST_F(FrameStoreTest, UnstorableFramesKeepThePreviousOne) {
  std::vector<std::uint8_t> dst(8);
  StoreSolid(2, 1, 5);
  store_.Store(nullptr, 8, 2, 1);
  store_.StoreWith(0, 4, [](std::span<std::uint8_t>) { ADD_FAILURE() << "zero width filled"; });
  store_.StoreWith(1 << 16, 1 << 16, [](std::span<std::uint8_t>) {
    ADD_FAILURE() << "a 16 GiB frame was allocated";
  });
  EXPECT_EQ(Read(dst, false), kFrameNew);
  EXPECT_EQ(out_.revision, 2u);
  EXPECT_EQ(dst[0], 5);
}

TEST_F(FrameStoreTest, TheListenerHearsOfEachStoredFrameOutsideTheLock) {
  std::vector<std::uint8_t> dst(8);
  std::vector<int> heard;  // the read result inside the listener
  store_.SetListener([&] { heard.push_back(Read(dst, false)); });
  store_.StoreWith(
      2, 1, [](std::span<std::uint8_t> d) { std::fill(d.begin(), d.end(), 3); },
      1'700'000'000'000'000);
  store_.Store(nullptr, 8, 2, 1);  // nothing stored: nothing told
  EXPECT_EQ(heard, std::vector<int>{kFrameNew}) << "the frame is readable when told";
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(out_.grabbed_at_us, 1'700'000'000'000'000);
  EXPECT_GT(out_.stored_at_us, out_.grabbed_at_us) << "stored on the wall clock";

  store_.SetListener(nullptr);
  StoreSolid(2, 1, 4);
  EXPECT_EQ(heard.size(), 1u) << "a removed listener is not told";
  EXPECT_EQ(Read(dst, false), kFrameNew);
  EXPECT_EQ(out_.grabbed_at_us, 0) << "a frame stored without a grab time reads 0";
}

TEST_F(FrameStoreTest, PaddedRowsArePacked) {
  // Two rows of one pixel, 8 bytes apart.
  const std::uint8_t pixels[] = {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8};
  store_.Store(pixels, 8, 1, 2);
  std::vector<std::uint8_t> dst(8);
  ASSERT_EQ(Read(dst, false), kFrameNew);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(FrameStoreTest, StopKeepsTheFirstReason) {
  std::vector<std::uint8_t> dst(8);
  StoreSolid(2, 1, 5);
  store_.Stop("display went away");
  store_.Stop("second reason");
  EXPECT_EQ(Read(dst, true), kFrameStopped);
  EXPECT_EQ(ReadErrorText(error_), "display went away");
  EXPECT_EQ(out_.size, 0);

  FrameStore silent;
  silent.Stop("");
  EXPECT_EQ(silent.Read(dst, true, out_, error_), kFrameStopped);
  EXPECT_EQ(ReadErrorText(error_), "ScreenCaptureKit stream stopped");
}

TEST_F(FrameStoreTest, ConcurrentStoresNeverTearAFrame) {
  // The worker stores whole frames of one value while the owner reads; a
  // read must never see two values in one frame.
  std::jthread writer([this](std::stop_token stop) {
    std::uint8_t v = 0;
    while (!stop.stop_requested()) StoreSolid(64, 64, ++v);
  });
  std::vector<std::uint8_t> dst(4 * 64 * 64);
  int reads = 0;
  while (reads < 2000) {
    const int rc = Read(dst, true);
    if (rc == kFrameNone) continue;
    ASSERT_TRUE(rc == kFrameNew || rc == kFrameRepeated) << rc;
    ASSERT_EQ(std::count(dst.begin(), dst.end(), dst[0]), static_cast<long>(dst.size()));
    ++reads;
  }
}

TEST(FakeCaptureBackendTest, StartsAndFailsAsScripted) {
  FakeCaptureBackend backend({{800, 600}, {1024, 768}});
  std::array<char, kErrorBufferSize> error{};
  int w = 0;
  int h = 0;
  for (int index : {-1, 2}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(backend.CreateCapture(index, 30, w, h, error), nullptr);
    EXPECT_EQ(ReadErrorText(error), "monitor_not_found: the selected display is not capturable");
  }
  backend.FailNextStart("screen_recording_denied: no Screen Recording permission for Quorvane");
  EXPECT_EQ(backend.CreateCapture(0, 30, w, h, error), nullptr);
  EXPECT_EQ(ReadErrorText(error),
            "screen_recording_denied: no Screen Recording permission for Quorvane");

  auto session = backend.CreateCapture(1, 0, w, h, error);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  EXPECT_EQ(backend.last_fps(), 60);
  auto controller = backend.last_capture();
  controller->PushSolid(2, 2, 0x11223344);
  std::vector<std::uint8_t> dst(16);
  FrameReadout out;
  EXPECT_EQ(session->ReadFrame(dst, false, out, error), kFrameNew);
  EXPECT_EQ(dst[0], 0x44);
  controller->StopWithError("");
  EXPECT_EQ(session->ReadFrame(dst, false, out, error), kFrameStopped);
  EXPECT_EQ(ReadErrorText(error), "ScreenCaptureKit stream stopped unexpectedly");
  session.reset();
  EXPECT_TRUE(controller->destroyed());
}

TEST(FakeDisplayListTest, PlaysTopologiesAndFailures) {
  FakeDisplayList list;
  std::array<char, kErrorBufferSize> error{};
  std::vector<NativeMonitor> out;
  list.SetMonitors({NativeMonitor{.id = 0, .display_id = 5, .name = "A", .width = 10}});
  ASSERT_EQ(list.Enumerate(out, error), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].display_id, 5u);
  list.FailWith("no_displays: ScreenCaptureKit returned no displays");
  EXPECT_EQ(list.Enumerate(out, error), -1);
  EXPECT_EQ(ReadErrorText(error), "no_displays: ScreenCaptureKit returned no displays");
}

}  // namespace
}  // namespace qv::platform
