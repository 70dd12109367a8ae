#include "rtc/peer/sample_track.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::rtc::peer {
namespace {

using namespace std::chrono_literals;

const CodecParameters kVp8{"video/VP8", 90000, 0, "", {}, 96};
const CodecParameters kTrackOpus{"audio/opus", 48000, 2, "", {}, 111};

struct Sent {
  std::vector<uint8_t> data;
  uint32_t timestamp;
};

TEST(SampleTrackTest, TimestampsFollowDurationsWithTheFractionCarried) {
  StaticSampleTrack track(kVp8, "t", "s");
  std::vector<Sent> sent;
  track.Bind(TrackBinding{"b1",
                          kVp8,
                          [&](std::span<const uint8_t> d, uint32_t ts) -> Result<void> {
                            sent.push_back({{d.begin(), d.end()}, ts});
                            return {};
                          },
                          {}});
  const uint32_t start = track.NextTimestamp();
  const std::vector<uint8_t> frame = {1, 2, 3};
  // 30 fps is 3000 ticks exactly; 1/60 s at 90 kHz is 1500; 1 ms is 90;
  // 1/7 s is 12857.14..., whose fraction must not be lost over 7 writes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(track.WriteSample({frame, 33'333'334ns}).has_value());
  EXPECT_EQ(track.NextTimestamp() - start, 9000u);  // 100,000,002 ns: 9000.00018 ticks
  const uint32_t before = track.NextTimestamp();
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(track.WriteSample({{}, std::chrono::nanoseconds(1'000'000'000 / 7)}).has_value());
  // 7 * 142857142 ns = 999,999,994 ns plus the carried fraction: 89999 or 90000 ticks, never less.
  const uint32_t advanced = track.NextTimestamp() - before;
  EXPECT_GE(advanced, 89999u);
  EXPECT_LE(advanced, 90000u);
  // Empty samples sent nothing; each data sample carried the stamp before its advance.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].timestamp, start);
  EXPECT_EQ(sent[1].timestamp, start + 3000u);
  EXPECT_EQ(sent[2].timestamp, start + 6000u);
}

TEST(SampleTrackTest, UnboundWritesSucceedSilentlyAndStillAdvance) {
  StaticSampleTrack track(kTrackOpus, "a", "s");
  EXPECT_EQ(track.kind(), MediaKind::kAudio);
  const uint32_t start = track.NextTimestamp();
  const std::vector<uint8_t> frame = {9};
  EXPECT_TRUE(track.WriteSample({frame, 20ms}).has_value());
  EXPECT_EQ(track.NextTimestamp() - start, 960u);

  std::vector<std::string> events;
  track.OnBind([&](const std::string& id) { events.push_back("bind " + id); });
  track.OnUnbind([&](const std::string& id) { events.push_back("unbind " + id); });
  int sends = 0;
  track.Bind(TrackBinding{"ctx-1",
                          kTrackOpus,
                          [&](std::span<const uint8_t>, uint32_t) -> Result<void> {
                            ++sends;
                            return {};
                          },
                          {}});
  EXPECT_TRUE(track.WriteSample({frame, 20ms}).has_value());
  track.Unbind("someone-else");  // not the binding: ignored
  track.Unbind("ctx-1");
  EXPECT_TRUE(track.WriteSample({frame, 20ms}).has_value());
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"bind ctx-1", "unbind ctx-1"}));
}

TEST(SampleTrackTest, AFailedSendIsReportedAndTheClockStillAdvances) {
  StaticSampleTrack track(kVp8, "t", "s");
  track.Bind(TrackBinding{"b",
                          kVp8,
                          [](std::span<const uint8_t>, uint32_t) -> Result<void> {
                            return Fail(Error::New("wire down"));
                          },
                          {}});
  const uint32_t start = track.NextTimestamp();
  const std::vector<uint8_t> frame = {1};
  EXPECT_FALSE(track.WriteSample({frame, 1s}).has_value());
  EXPECT_EQ(track.NextTimestamp() - start, 90000u);
  // Negative durations do not move the clock backwards.
  EXPECT_TRUE(track.WriteSample({{}, -5s}).has_value());
  EXPECT_EQ(track.NextTimestamp() - start, 90000u);
}

// The stream writes each frame as a pair: an empty sample carrying the time
// since the previous frame, then the frame with no duration. The frame must
// carry the advanced stamp, and the empty sample must send nothing.
TEST(SampleTrackTest, AnEmptySampleMovesTheStampOfTheFrameAfterIt) {
  StaticSampleTrack track(kVp8, "t", "s");
  EXPECT_EQ(track.BindingId(), std::nullopt);
  std::vector<Sent> sent;
  track.Bind(TrackBinding{"ctx-7",
                          kVp8,
                          [&](std::span<const uint8_t> d, uint32_t ts) -> Result<void> {
                            sent.push_back({{d.begin(), d.end()}, ts});
                            return {};
                          },
                          {}});
  EXPECT_EQ(track.BindingId(), std::optional<std::string>("ctx-7"));
  const uint32_t start = track.NextTimestamp();
  const std::vector<uint8_t> frame = {4, 2};
  ASSERT_TRUE(track.WriteSample({{}, 40ms}).has_value());
  ASSERT_TRUE(track.WriteSample({frame, 0ns}).has_value());
  ASSERT_TRUE(track.WriteSample({{}, 17ms}).has_value());
  ASSERT_TRUE(track.WriteSample({frame, 0ns}).has_value());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].timestamp, start + 3600u);  // 40 ms at 90 kHz
  EXPECT_EQ(sent[1].timestamp, start + 3600u + 1530u);
  track.Unbind("ctx-7");
  EXPECT_EQ(track.BindingId(), std::nullopt);
}

TEST(SampleTrackTest, AReplacingTrackGoesOnInRtpTime) {
  StaticSampleTrack old(kVp8, "video-0", "quorvane-screen-0");
  const uint8_t frame[] = {1, 2, 3};
  ASSERT_TRUE(old.WriteSample({frame, 100ms}).has_value());
  StaticSampleTrack next(kVp8, "video-1", "quorvane-screen-1");
  next.ContinueTimestampsFrom(old);
  EXPECT_EQ(next.NextTimestamp(), old.NextTimestamp());
  ASSERT_TRUE(next.WriteSample({frame, 33ms}).has_value());
  EXPECT_EQ(static_cast<uint32_t>(next.NextTimestamp() - old.NextTimestamp()), 2970u);
}

}  // namespace
}  // namespace qv::rtc::peer
