#include "rtc/pacing/rtcp_sender_reader.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
namespace rtcp = rtc::rtcp;

class RtcpSenderReaderTest : public ::testing::Test {
 protected:
  explicit RtcpSenderReaderTest(bool legacy = false)
      : limiter_({.clock = &clock_,
                  .legacy = [legacy] { return legacy; },
                  .log = [](std::string_view) {}}),
        registry_({.clock = &clock_,
                   .limiter = &limiter_,
                   .twcc = twcc_,
                   .force_keyframe =
                       [this](KeyframeEncoder e, bool primary) {
                         forced_.emplace_back(e, primary);
                         return true;
                       },
                   .closed = {},
                   .on_primary_report = {},
                   .peer_tag = "0xpeer",
                   .log = [this](std::string_view l) { lines_.emplace_back(l); }}) {}

  std::shared_ptr<RtcpSenderEntry> Add(RtcpSenderKind kind, std::vector<std::uint32_t> ssrcs,
                                       bool live = true, int monitor = 0) {
    return registry_.Register(
        ssrcs.empty() ? static_cast<const void*>(&lines_) : &ssrcs_store_[ssrcs.front()], kind,
        monitor, [ssrcs] { return ssrcs; },
        [live, monitor]() -> std::optional<RepairTarget> {
          if (!live) return std::nullopt;
          return RepairTarget{.encoder = 9,
                              .encoder_id = 3,
                              .track_id = 4,
                              .generation = 5,
                              .monitor_id = monitor,
                              .codec = "video/H264"};
        });
  }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  static rtcp::ReceiverReport Report(std::uint32_t ssrc, double loss_pct) {
    rtcp::ReceiverReport rr;
    rtcp::ReportBlock b;
    b.ssrc = ssrc;
    b.fraction_lost = static_cast<std::uint8_t>(loss_pct * 256 / 100);
    b.jitter = 77;
    rr.report_blocks.push_back(b);
    return rr;
  }

  FakeClock clock_;
  std::shared_ptr<TwccDiagnostics> twcc_ =
      std::make_shared<TwccDiagnostics>(clock_, [](std::string_view) {});
  std::map<std::uint32_t, int> ssrcs_store_ = {{1, 0}, {2, 0}};
  std::vector<std::pair<KeyframeEncoder, bool>> forced_;
  std::vector<std::string> lines_;
  KeyframeLimiter limiter_;
  RtcpSenderRegistry registry_;
};

TEST_F(RtcpSenderReaderTest, PliAndFirReachTheEncoderOnlyForTheirStream) {
  const struct {
    const char* name;
    rtcp::Packet packet;
    bool live;
    bool forced;
    std::int64_t stale;
  } kCases[] = {
      {"PLI for our SSRC", rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1}, true, true, 0},
      {"PLI with media SSRC 0", rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 0}, true, true, 0},
      {"FIR naming another stream",
       rtcp::Fir{.sender_ssrc = 5, .media_ssrc = 0, .entries = {{.ssrc = 2, .sequence_number = 1}}},
       true, false, 1},
      {"PLI with no live encoder", rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1}, false, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    forced_.clear();
    registry_.Remove(&ssrcs_store_[1]);
    KeyframeLimiter fresh(
        {.clock = &clock_, .legacy = [] { return false; }, .log = [](std::string_view) {}});
    auto entry = Add(RtcpSenderKind::kPrimary, {1}, c.live);
    clock_.Advance(1s);  // past the limiter's window
    entry->Handle(c.packet);
    EXPECT_EQ(!forced_.empty(), c.forced);
    EXPECT_EQ(entry->counters().refresh_stale.load(), c.stale);
    if (c.forced) {
      EXPECT_EQ(forced_[0], (std::pair<KeyframeEncoder, bool>{9, true}));
    }
  }
  EXPECT_EQ(registry_.PliCount(), 3);
  EXPECT_EQ(registry_.FirCount(), 1);
}

// A repair asked for too late to join reaches the encoder through the
// limiter like a PLI, but is no PLI of the viewer's: it counts none.
TEST_F(RtcpSenderReaderTest, ALateRepairAsksTheLimiterWithoutCountingAPli) {
  const struct {
    const char* name;
    bool live;
    bool removed;
    bool forced;
  } kCases[] = {
      {"live encoder", true, false, true},
      {"no live encoder", false, false, false},
      {"entry removed", true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    forced_.clear();
    lines_.clear();
    registry_.Remove(&ssrcs_store_[1]);
    auto entry = Add(RtcpSenderKind::kPrimary, {1}, c.live);
    if (c.removed) registry_.Remove(&ssrcs_store_[1]);
    clock_.Advance(2s);  // past the limiter's window and the line's second
    entry->RequestKeyframeForLateRepair();
    EXPECT_EQ(forced_.size(), c.forced ? 1u : 0u);
    if (c.forced) {
      EXPECT_EQ(forced_[0], (std::pair<KeyframeEncoder, bool>{9, true}));
    }
    EXPECT_EQ(entry->counters().pli.load(), 0);
    EXPECT_EQ(Count("event=late-nack"), c.removed ? 0 : 1);
  }
  EXPECT_EQ(registry_.PliCount(), 0);
}

TEST_F(RtcpSenderReaderTest, SenderWithoutSsrcsYetTakesAllFeedback) {
  auto entry = Add(RtcpSenderKind::kMonitor, {}, true, 2);
  entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1234});
  ASSERT_EQ(forced_.size(), 1u);
  EXPECT_FALSE(forced_[0].second) << "a monitor's keyframe is not the primary's";
}

TEST_F(RtcpSenderReaderTest, RepairLinesAtMostOncePerSecondApartForNack) {
  auto entry = Add(RtcpSenderKind::kPrimary, {1});
  for (int i = 0; i < 5; ++i) {
    entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1});
    entry->Handle(rtcp::Nack{.sender_ssrc = 5, .media_ssrc = 1, .sequence_numbers = {1}});
    clock_.Advance(100ms);
  }
  EXPECT_EQ(Count("event=pli"), 1);
  EXPECT_EQ(Count("event=nack"), 1);
  EXPECT_EQ(entry->counters().nack.load(), 5);
  EXPECT_EQ(entry->counters().refresh_requested.load(), 1);
  EXPECT_EQ(entry->counters().refresh_throttled.load(), 4) << "coalesced by the limiter";
  EXPECT_EQ(Count("[REPAIR] stream=primary monitor=0 generation=5 encoder=3 track=4 "
                  "codec=video/H264 event=pli ssrc=[1] issued=true pli=1 fir=0 nack=0 request=1 "
                  "throttle=0 stale=0 kfReq=1 kfNow=1 kfCoalesced=0 kfServed=0 encKF=0 kfWrite=0 "
                  "kfBytes=0 frameWrite=0 resends=UNKNOWN"),
            1);
}

TEST_F(RtcpSenderReaderTest, ReceiverReportsOfThePrimaryOnly) {
  auto monitor = Add(RtcpSenderKind::kMonitor, {2}, true, 1);
  monitor->Handle(Report(2, 50));
  EXPECT_EQ(registry_.PrimaryReports().last_loss_pct, 0);
  auto primary = Add(RtcpSenderKind::kPrimary, {1});
  primary->Handle(Report(1, 0.4));
  EXPECT_NEAR(registry_.PrimaryReports().last_loss_pct, 0.39, 0.01);
  EXPECT_EQ(registry_.PrimaryReports().last_jitter, 77u);
  EXPECT_EQ(Count("RR:"), 0) << "below half a percent";
  for (int i = 0; i < 3; ++i) {
    primary->Handle(Report(1, 12));
    clock_.Advance(1s);  // past the RR line's interval
  }
  EXPECT_EQ(Count("[RTCP] high loss 11.7% for 3 reports; not restarting ICE"), 1);
  primary->Handle(Report(1, 8));
  EXPECT_EQ(registry_.PrimaryReports().consecutive_high_loss, 0);
  EXPECT_EQ(Count("[RTCP:0xpeer] RR: SSRC=1 loss=11.7%, totalLost=0, jitter=77"), 3);
}

TEST_F(RtcpSenderReaderTest, ReceiverReportLinesAreBoundedAndKeepTheWorstReport) {
  // Reports as a lossy link brings them: several every few milliseconds.
  struct Arrival {
    std::chrono::milliseconds at;
    double loss_pct;
    std::uint32_t total_lost;
  };
  const struct {
    const char* name;
    std::vector<Arrival> reports;
    std::vector<std::string> lines;  // the RR lines, in order
  } kCases[] = {
      {"a burst in one second writes one line",
       {{0ms, 2, 10}, {5ms, 2, 11}, {10ms, 2, 12}, {900ms, 2, 13}},
       {"loss=2.0%, totalLost=10,"}},
      {"the next line carries the worst report of its interval",
       {{0ms, 2, 10}, {300ms, 30, 40}, {600ms, 3, 41}, {1000ms, 2, 42}, {2500ms, 1, 43}},
       {"loss=2.0%, totalLost=10,", "loss=29.7%, totalLost=40,", "loss=0.8%, totalLost=43,"}},
      {"reports at or below half a percent neither write nor count",
       {{0ms, 0.4, 1}, {100ms, 5, 2}, {500ms, 0.4, 3}, {1200ms, 0.4, 4}, {1300ms, 1, 5}},
       {"loss=4.7%, totalLost=2,", "loss=0.8%, totalLost=5,"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // A fresh sender each case, so no case inherits another's interval.
    auto entry = registry_.Register(&c, RtcpSenderKind::kPrimary, 0,
                                    [] { return std::vector<std::uint32_t>{1}; }, {});
    const auto start = clock_.Monotonic();
    for (const auto& r : c.reports) {
      clock_.Advance(start + r.at - clock_.Monotonic());
      auto rr = Report(1, r.loss_pct);
      rr.report_blocks[0].cumulative_lost = r.total_lost;
      entry->Handle(rr);
    }
    std::vector<std::string> got;
    for (const auto& l : lines_)
      if (l.find("RR:") != std::string::npos) got.push_back(l);
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i].find("[RTCP:0xpeer] RR: SSRC=1 " + c.lines[i]), std::string::npos) << got[i];
    }
    clock_.Advance(5s);
  }
}

TEST_F(RtcpSenderReaderTest, TwoMinutesOfLossyReportsWriteAboutOneLineASecond) {
  auto entry = Add(RtcpSenderKind::kPrimary, {1});
  int reports = 0;
  for (auto t = 0ms; t < 120s; t += 4ms, ++reports) {  // ~230 reports a second
    entry->Handle(Report(1, 1));
    clock_.Advance(4ms);
  }
  EXPECT_EQ(reports, 30000);
  EXPECT_EQ(Count("RR: SSRC=1 loss=0.8%"), 120);
}

TEST_F(RtcpSenderReaderTest, RemovedAndShutDownEntriesReadNothing) {
  auto entry = Add(RtcpSenderKind::kPrimary, {1});
  EXPECT_EQ(registry_.Primary(), entry);
  EXPECT_EQ(Add(RtcpSenderKind::kPrimary, {1}), entry) << "one entry per sender";
  registry_.ShutdownAll();
  entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1});
  EXPECT_TRUE(forced_.empty());
  EXPECT_EQ(Add(RtcpSenderKind::kPrimary, {1}), nullptr);
}

class LegacyRtcpSenderReaderTest : public RtcpSenderReaderTest {
 protected:
  LegacyRtcpSenderReaderTest() : RtcpSenderReaderTest(true) {}
};

TEST_F(LegacyRtcpSenderReaderTest, TwoPlisThreeHundredMillisecondsApartForceOneKeyframe) {
  auto entry = Add(RtcpSenderKind::kPrimary, {1});
  entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1});
  clock_.Advance(300ms);
  entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1});
  EXPECT_EQ(forced_.size(), 1u);
  EXPECT_EQ(entry->counters().refresh_throttled.load(), 1);
  clock_.Advance(1s);
  entry->Handle(rtcp::Pli{.sender_ssrc = 5, .media_ssrc = 1});
  EXPECT_EQ(forced_.size(), 2u);
}

}  // namespace
}  // namespace qv::rtc::pacing
