#include "rtc/cc/acknowledged_bitrate.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::rtc::cc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// 1000-byte packets arriving evenly at `bps` for `d`, from `t` on.
void Arrive(AcknowledgedBitrate& acked, microseconds& t, std::int64_t bps, milliseconds d) {
  const microseconds gap(std::int64_t{1000} * 8 * 1'000'000 / bps);
  const microseconds end = t + d;
  for (; t < end; t += gap) acked.OnPacket(t, 1000);
}

TEST(AcknowledgedBitrateTest, FollowsTheReceivedRate) {
  AcknowledgedBitrate acked;
  microseconds t = std::chrono::hours(3);  // the receiver's own epoch
  Arrive(acked, t, 2'000'000, milliseconds(400));
  EXPECT_FALSE(acked.BitrateBps().has_value());  // the first window is 500 ms
  Arrive(acked, t, 2'000'000, milliseconds(1600));
  ASSERT_TRUE(acked.BitrateBps().has_value());
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), 2e6, 0.03 * 2e6);

  // A step down is followed within a second or two.
  Arrive(acked, t, 1'000'000, milliseconds(2000));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), 1e6, 0.05 * 1e6);
}

TEST(AcknowledgedBitrateTest, IdleGapsAndClockStepsBack) {
  AcknowledgedBitrate acked;
  microseconds t{0};
  Arrive(acked, t, 4'000'000, milliseconds(2000));
  const std::int64_t before = *acked.BitrateBps();
  // The link went idle for a second: that window is not a rate of zero.
  t += milliseconds(1000);
  Arrive(acked, t, 4'000'000, milliseconds(500));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), static_cast<double>(before), 0.05 * 4e6);
  // Arrivals from before the last one restart the window, not the estimate.
  t -= milliseconds(10'000);
  Arrive(acked, t, 4'000'000, milliseconds(100));
  EXPECT_NEAR(static_cast<double>(*acked.BitrateBps()), static_cast<double>(before), 0.05 * 4e6);
}

// The unsmoothed rate of the last quarter second: the rate of what arrived,
// whatever came before, and nothing from arrivals bunched into too short a
// span to measure a link.
TEST(RecentReceiveRateTest, MeasuresTheLastQuarterSecond) {
  const struct {
    const char* name;
    std::int64_t quiet_bps;  // for 2 s first (0: nothing)
    std::int64_t bps;
    milliseconds d;
    std::optional<double> want;  // nullopt: no rate
  } kCases[] = {
      {"steady 3 Mb/s", 0, 3'000'000, milliseconds(2000), 3e6},
      {"3 Mb/s after a quiet start", 16'000, 3'000'000, milliseconds(600), 3e6},
      {"2 Mb/s after 10 Mb/s", 10'000'000, 2'000'000, milliseconds(600), 2e6},
      {"too short a span", 0, 3'000'000, milliseconds(100), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecentReceiveRate rate;
    microseconds t = std::chrono::hours(2);
    const auto feed = [&](std::int64_t bps, milliseconds d) {
      const microseconds gap(std::int64_t{1000} * 8 * 1'000'000 / bps);
      for (const microseconds end = t + d; t < end; t += gap) rate.OnPacket(t, 1000);
    };
    if (c.quiet_bps > 0) feed(c.quiet_bps, milliseconds(2000));
    feed(c.bps, c.d);
    if (!c.want) {
      EXPECT_FALSE(rate.BitrateBps().has_value());
      continue;
    }
    ASSERT_TRUE(rate.BitrateBps().has_value());
    EXPECT_NEAR(static_cast<double>(*rate.BitrateBps()), *c.want, 0.03 * *c.want);
  }
}

// A burst after a silence spans too little of the quarter second to be read
// by its arrivals alone; read against its sending, it gives the link's rate
// when the link spread it, and no more than its sending when the receiver
// stamped it at once.
TEST(RecentReceiveRateTest, ReadsABurstAfterASilenceAgainstItsSending) {
  const struct {
    const char* name;
    std::int64_t send_bps;     // 1000-byte packets sent at this rate...
    std::int64_t receive_bps;  // ...arriving at this one
    milliseconds sent_for;
    bool with_send_times;
    std::optional<double> want;  // nullopt: no reading
  } kCases[] = {
      {"12.5 Mb/s sent, the 5 Mb/s link spread it", 12'500'000, 5'000'000, milliseconds(40), true,
       5e6},
      {"3 Mb/s sent, stamped 10 us apart", 3'000'000, 800'000'000, milliseconds(100), true, 3e6},
      {"2 Mb/s sent and received", 2'000'000, 2'000'000, milliseconds(60), true, 2e6},
      {"long enough to read by arrivals", 3'000'000, 3'000'000, milliseconds(200), true,
       std::nullopt},
      {"no send times", 12'500'000, 5'000'000, milliseconds(40), false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecentReceiveRate rate;
    // A quiet stream that stopped long before the burst.
    microseconds arrival = std::chrono::hours(2);
    for (int i = 0; i < 20; ++i, arrival += milliseconds(40)) rate.OnPacket(arrival, 200);
    arrival += milliseconds(400);
    const microseconds send_gap(std::int64_t{1000} * 8 * 1'000'000 / c.send_bps);
    const microseconds receive_gap(std::int64_t{1000} * 8 * 1'000'000 / c.receive_bps);
    microseconds send = std::chrono::hours(1);
    for (const microseconds end = send + c.sent_for; send < end; send += send_gap) {
      rate.OnPacket(arrival, 1000, c.with_send_times ? send : microseconds(0));
      arrival += receive_gap;
    }
    if (!c.want) {
      EXPECT_FALSE(rate.BurstBitrateBps().has_value());
      continue;
    }
    EXPECT_FALSE(rate.BitrateBps().has_value());
    ASSERT_TRUE(rate.BurstBitrateBps().has_value());
    EXPECT_NEAR(static_cast<double>(*rate.BurstBitrateBps()), *c.want, 0.05 * *c.want);
  }
}

TEST(RecentReceiveRateTest, StartsOverWhenTheReceiverClockGoesBack) {
  RecentReceiveRate rate;
  microseconds t = std::chrono::hours(2);
  for (int i = 0; i < 500; ++i, t += milliseconds(1)) rate.OnPacket(t, 1000);  // 8 Mb/s
  ASSERT_TRUE(rate.BitrateBps().has_value());
  t -= milliseconds(5000);
  for (int i = 0; i < 400; ++i, t += milliseconds(2)) rate.OnPacket(t, 1000);  // 4 Mb/s
  ASSERT_TRUE(rate.BitrateBps().has_value());
  EXPECT_NEAR(static_cast<double>(*rate.BitrateBps()), 4e6, 0.03 * 4e6);
}

}  // namespace
}  // namespace qv::rtc::cc
