#include "webrtc/pacing/token_bucket_pacer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/fake_clock.h"
#include "rtc/rtp/rtp_packet.h"
#include "testing/wait_until.h"
#include "webrtc/pacing/test_packets.h"

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;
using test::RtpBytes;

class TokenBucketPacerTest : public ::testing::Test {
 protected:
  TokenBucketPacerTest()
      : pacer_({.clock = &clock_,
                .initial_bps = 2'000'000,
                .encoder_target = nullptr,
                .manual_target = nullptr,
                .rtx_priority = true,
                .log =
                    [this](std::string_view l) {
                      std::lock_guard lock(mu_);
                      lines_.emplace_back(l);
                    }},
               [this](std::vector<std::uint8_t> p) {
                 std::lock_guard lock(mu_);
                 sent_.push_back(std::move(p));
               }) {}

  std::size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::string> lines_;
  TokenBucketPacer pacer_;
};

TEST_F(TokenBucketPacerTest, RunLoopSendsOnTheClockAndAudioAtOnce) {
  pacer_.SetAudioStreamSource([](std::uint32_t ssrc) { return ssrc == 2; });
  pacer_.Start();
  EXPECT_EQ(pacer_.EffectiveBitrate(), 5'000'000);
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, 1, 1, 1000)));
  ASSERT_TRUE(pacer_.Enqueue(RtpBytes(2, 1, 1, 100)));
  // Audio does not wait for a tick.
  EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == 1; }, 10s));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  clock_.Advance(5ms);
  EXPECT_TRUE(qv::test::WaitUntil([&] { return Sent() == 2; }, 10s));
  EXPECT_EQ(pacer_.AudioCounters().sent, 1);
  pacer_.Close();
  auto r = pacer_.Enqueue(RtpBytes(1, 2, 2, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "token bucket pacer closed");
}

TEST_F(TokenBucketPacerTest, StreamWithAnUnknownTwoByteExtensionTurnsPriorityOff) {
  pacer_.SetTransportCcSource([](std::uint32_t) { return std::nullopt; });
  rtc::rtp::RtpPacket p;
  p.header.ssrc = 1;
  p.header.sequence_number = 1;
  p.payload.assign(100, 0);
  const std::uint8_t value[2] = {0, 1};
  ASSERT_TRUE(p.header.SetExtension(3, value));
  auto bytes = *rtc::rtp::SerializeRtp(p);
  // Audio is never classified: its extensions leave priority alone.
  pacer_.SetAudioStreamSource([](std::uint32_t ssrc) { return ssrc == 2; });
  auto audio = p;
  audio.header.ssrc = 2;
  ASSERT_TRUE(pacer_.Enqueue(*rtc::rtp::SerializeRtp(audio)));
  EXPECT_EQ(Lines().find("rtx priority disabled"), std::string::npos);
  ASSERT_TRUE(pacer_.Enqueue(bytes));
  ASSERT_TRUE(pacer_.Enqueue(bytes));  // the same packet again: media, not a duplicate
  EXPECT_EQ(pacer_.QueuedPackets(), 3u);
  EXPECT_NE(Lines().find("[PACER] rtx priority disabled: no transport-cc source"),
            std::string::npos);
}

TEST_F(TokenBucketPacerTest, OverflowIsReportedAndLoggedOncePerFiveSeconds) {
  std::size_t reported = 0;
  pacer_.SetDropReporter([&](std::size_t n) { reported += n; });
  std::uint16_t seq = 0;
  for (int i = 0; i < 8192 + 2; ++i) {
    ASSERT_TRUE(pacer_.Enqueue(RtpBytes(1, seq, seq, 100)));
    ++seq;
  }
  EXPECT_EQ(reported, 2u);
  const std::string lines = Lines();
  const auto first = lines.find("[PACER] queue overflow dropped_frames=1 dropped_pkts=1");
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find("[PACER] queue overflow", first + 1), std::string::npos);
}

}  // namespace
}  // namespace qv::webrtc
