// Probe clusters through the token-bucket pacer, on the fake clock. The rig
// steps the pacer as its run loop does: a tick every 5 ms, and between
// ticks whenever the pacer names a probe step.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/fake_clock.h"
#include "rtc/pacing/probe_schedule.h"
#include "rtc/pacing/test_packets.h"
#include "rtc/pacing/token_bucket_pacer.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::pacing {
namespace {

using namespace std::chrono_literals;
using test::RtpBytes;

constexpr std::uint32_t kProbeVideo = 1;
constexpr std::uint32_t kProbeAudio = 2;
constexpr std::uint8_t kProbeTwccId = 5;

struct SentRecord {
  Clock::MonoTime at;
  RtpFacts facts;
  int cluster = -1;
  std::uint16_t twcc = 0;  // the transport-wide number the packet left with
  std::size_t step = 0;    // which pacer step let it out
};

std::uint16_t TwccOf(const std::vector<std::uint8_t>& bytes) {
  auto parsed = rtc::rtp::ParseRtpPacket(bytes);
  if (!parsed) return 0;
  auto value = parsed->header.GetExtension(kProbeTwccId);
  if (!value || value->size() != 2) return 0;
  return static_cast<std::uint16_t>((*value)[0] << 8 | (*value)[1]);
}

// A video packet carrying a transport-wide number, as the stack queues it
// (numbered at queueing; the stage renumbers at send time).
std::vector<std::uint8_t> NumberedVideo(std::uint16_t seq, std::uint32_t ts, std::size_t payload,
                                        bool padding = false) {
  rtc::rtp::RtpPacket p;
  p.header.ssrc = kProbeVideo;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  const std::uint8_t value[2] = {0, 0};
  EXPECT_TRUE(p.header.SetExtension(kProbeTwccId, value).has_value());
  if (padding) {
    p.padding_size = 255;
  } else {
    p.payload.assign(payload, 0x11);
  }
  return *rtc::rtp::SerializeRtp(p);
}

class ProbeRig {
 public:
  explicit ProbeRig(std::int64_t estimate_bps, bool padding = true, bool pad_to_estimate = true)
      : pacer_({.clock = &clock_,
                .initial_bps = estimate_bps,
                .encoder_target = encoder_,
                .manual_target = nullptr,
                .rtx_priority = true,
                .pad_to_estimate = pad_to_estimate,
                .log = [](std::string_view) {}},
               [this](std::vector<std::uint8_t> p, int cluster) {
                 // The stage numbers packets in the order they leave.
                 auto parsed = rtc::rtp::ParseRtpPacket(p);
                 std::uint16_t twcc = 0;
                 if (parsed && parsed->header.GetExtension(kProbeTwccId)) {
                   twcc = next_twcc_++;
                   const std::uint8_t v[2] = {static_cast<std::uint8_t>(twcc >> 8),
                                              static_cast<std::uint8_t>(twcc)};
                   EXPECT_TRUE(parsed->header.SetExtension(kProbeTwccId, v).has_value());
                   p = *rtc::rtp::SerializeRtp(*parsed);
                 }
                 sent_.push_back({clock_.Monotonic(), ReadRtpFacts(p), cluster, TwccOf(p), steps_});
               }) {
    pacer_.SetAudioStreamSource([](std::uint32_t ssrc) { return ssrc == kProbeAudio; });
    pacer_.SetTransportCcSource([](std::uint32_t ssrc) -> std::optional<std::uint8_t> {
      if (ssrc == kProbeVideo) return kProbeTwccId;
      return std::nullopt;
    });
    if (padding) {
      pacer_.SetPaddingSource([this](std::int64_t bytes) {
        padding_asked_ += bytes;
        for (; bytes > 0; bytes -= 280) {
          EXPECT_TRUE(pacer_.Enqueue(NumberedVideo(seq_++, ts_, 0, true)).has_value());
        }
      });
    }
    pacer_.SetPacingRate(estimate_bps);
    next_tick_ = clock_.Monotonic() + TokenBucket::kTick;
  }

  // Steps the pacer as its loop would until `until` after now.
  void Run(std::chrono::nanoseconds d) {
    const auto end = clock_.Monotonic() + d;
    while (true) {
      auto wake = next_tick_;
      if (auto probe = pacer_.NextProbeStep()) wake = std::min(wake, std::max(*probe, Now()));
      if (wake > end) break;
      if (wake > Now()) clock_.Advance(wake - Now());
      ++steps_;
      if (Now() >= next_tick_) {
        pacer_.Tick(Now());
        next_tick_ += TokenBucket::kTick;
      } else {
        pacer_.Poll(Now());
      }
    }
    if (end > Now()) clock_.Advance(end - Now());
  }

  void Media(int packets, std::size_t payload = 1200) {
    for (int i = 0; i < packets; ++i) {
      ASSERT_TRUE(pacer_.Enqueue(NumberedVideo(seq_++, ts_, payload)).has_value());
    }
    ++ts_;
  }
  // A repair: a packet queued again after it left.
  void Repair(std::uint16_t seq, std::uint32_t ts) {
    ASSERT_TRUE(pacer_.Enqueue(NumberedVideo(seq, ts, 1200)).has_value());
  }
  void Audio() {
    ASSERT_TRUE(pacer_.Enqueue(RtpBytes(kProbeAudio, audio_seq_++, 1, 160)).has_value());
  }

  std::vector<SentRecord> InCluster(int id) const {
    std::vector<SentRecord> out;
    for (const auto& s : sent_) {
      if (s.cluster == id) out.push_back(s);
    }
    return out;
  }
  // The rate the estimator reads from a cluster's send times: every byte
  // but the last packet's over the time from the first to the last.
  static double SendRate(const std::vector<SentRecord>& c) {
    if (c.size() < 2) return 0;
    double bytes = 0;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) bytes += static_cast<double>(c[i].facts.size);
    const double secs = std::chrono::duration<double>(c.back().at - c.front().at).count();
    return secs > 0 ? bytes * 8 / secs : 0;
  }

  Clock::MonoTime Now() const { return clock_.Monotonic(); }

  FakeClock clock_;
  SharedTarget encoder_ = std::make_shared<std::atomic<std::int64_t>>(2'000'000);
  std::vector<SentRecord> sent_;
  std::int64_t padding_asked_ = 0;
  std::uint16_t seq_ = 1;
  std::uint32_t ts_ = 1;
  std::uint16_t audio_seq_ = 1;
  std::uint16_t next_twcc_ = 1;
  std::size_t steps_ = 0;
  Clock::MonoTime next_tick_;
  TokenBucketPacer pacer_;
};

TEST(TokenBucketProbeTest, AClusterLeavesAtItsRateMediaFirstThenPadding) {
  struct Case {
    const char* name;
    std::int64_t estimate;  // pacing runs at 2.5 x this
    std::int64_t probe_bps;
    int queued_media;  // 1200-byte packets waiting when the cluster starts
  };
  const Case cases[] = {
      {"padding alone, 2x the estimate", 1'000'000, 2'000'000, 0},
      {"padding alone, 6x the estimate", 500'000, 3'000'000, 0},
      {"queued media first, then padding", 1'000'000, 4'000'000, 3},
      {"enough media for the whole cluster", 1'000'000, 4'000'000, 20},
      {"a fast probe of a slow start", 300'000, 12'000'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig(c.estimate);
    rig.Run(100ms);  // settle: the planner's padding and the level
    const std::size_t before = rig.sent_.size();
    const rtc::cc::ProbeCluster cluster{
        .id = 7, .bps = c.probe_bps, .min_packets = 5, .min_bytes = c.probe_bps * 15 / 1000 / 8};
    rig.Media(c.queued_media);
    const std::uint16_t first_new = rig.seq_;
    rig.pacer_.CreateProbeCluster(cluster);
    rig.Run(200ms);

    const auto probe = rig.InCluster(7);
    ASSERT_GE(probe.size(), 5u);
    std::int64_t bytes = 0;
    for (const auto& s : probe) bytes += static_cast<std::int64_t>(s.facts.size);
    EXPECT_GE(bytes, cluster.min_bytes);
    // It stops at its minimum: at most one packet more.
    EXPECT_LT(bytes - static_cast<std::int64_t>(probe.back().facts.size), cluster.min_bytes);
    // At its rate, within 10 %.
    EXPECT_NEAR(ProbeRig::SendRate(probe), static_cast<double>(c.probe_bps), c.probe_bps * 0.10);
    // What was queued when the cluster started leaves first, in queue
    // order; then only padding asked for the cluster. Padding the cluster
    // asked for means the queue was empty: every queued media packet is in.
    const auto is_new = [&](const SentRecord& s) {
      return static_cast<std::uint16_t>(s.facts.seq - first_new) < 0x8000;
    };
    const auto first_fresh = std::ranges::find_if(probe, is_new);
    EXPECT_TRUE(std::all_of(first_fresh, probe.end(),
                            [](const SentRecord& s) { return s.facts.padding_only; }));
    for (auto it = probe.begin(); it != first_fresh && it + 1 != first_fresh; ++it) {
      EXPECT_EQ(static_cast<std::uint16_t>((it + 1)->facts.seq - it->facts.seq), 1u);
    }
    const auto media_in_probe =
        std::ranges::count_if(probe, [](const SentRecord& s) { return !s.facts.padding_only; });
    if (first_fresh != probe.end()) {
      EXPECT_EQ(media_in_probe, c.queued_media);
    }
    EXPECT_EQ(first_fresh == probe.end(), c.queued_media == 20);
    // Only the cluster's packets are named, and they left back to back.
    for (std::size_t i = before; i < rig.sent_.size(); ++i) {
      EXPECT_TRUE(rig.sent_[i].cluster == -1 || rig.sent_[i].cluster == 7);
    }
    // Transport-wide numbers strictly increase in send order.
    for (std::size_t i = 1; i < rig.sent_.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint16_t>(rig.sent_[i].twcc - rig.sent_[i - 1].twcc), 1u);
    }
    EXPECT_TRUE(rig.pacer_.NextProbeStep() == std::nullopt);
  }
}

// During a cluster the pacer's rules still hold: audio leaves first and is
// never part of a cluster, repairs leave before media, and no one step lets
// out more than the bucket's burst plus one packet.
TEST(TokenBucketProbeTest, AudioRepairsAndTheBurstCapHoldDuringAProbe) {
  ProbeRig rig(1'000'000);
  rig.Media(4);  // seq 1..4, sent before the probe
  rig.Run(50ms);
  rig.Media(30);     // more than the level allows at once
  rig.Repair(2, 1);  // a repair of a packet already sent
  rig.Audio();
  const std::size_t before = rig.sent_.size();
  // A probe far above the pacing rate: its share is capped per step.
  rig.pacer_.CreateProbeCluster(
      {.id = 3, .bps = 40'000'000, .min_packets = 10, .min_bytes = 60000});
  for (int i = 0; i < 10; ++i) {
    rig.Audio();
    rig.Run(3ms);
  }
  rig.Run(300ms);
  ASSERT_GT(rig.sent_.size(), before);
  EXPECT_EQ(rig.sent_[before].facts.ssrc, kProbeAudio) << "audio leaves first";
  // Audio queued before the cluster's first step leaves first, then the
  // repair, in the cluster.
  const auto video =
      std::find_if(rig.sent_.begin() + static_cast<std::ptrdiff_t>(before), rig.sent_.end(),
                   [](const SentRecord& s) { return s.facts.ssrc == kProbeVideo; });
  ASSERT_NE(video, rig.sent_.end());
  EXPECT_EQ(video->facts.seq, 2) << "the repair leaves before queued media";
  EXPECT_EQ(video->cluster, 3);
  std::map<std::size_t, double> per_step;
  for (std::size_t i = before; i < rig.sent_.size(); ++i) {
    const auto& s = rig.sent_[i];
    if (s.facts.ssrc == kProbeAudio) {
      EXPECT_EQ(s.cluster, -1);
      // Audio waits for no probe packet queued ahead in the same step.
      if (i > before && rig.sent_[i - 1].step == s.step) {
        EXPECT_EQ(rig.sent_[i - 1].facts.ssrc, kProbeAudio);
      }
    }
    per_step[s.step] += static_cast<double>(s.facts.size);
  }
  // The pacing rate is 2.5 x 1 Mb/s (no queue rule beyond 4 x the encoders'
  // 2 Mb/s): its burst is 40 ms of that.
  const double cap = 8'000'000 * TokenBucket::kBurstSeconds / 8;
  for (const auto& [step, bytes] : per_step) EXPECT_LE(bytes, cap + 1300) << "step " << step;
  EXPECT_GE(rig.InCluster(3).size(), 10u);
}

TEST(TokenBucketProbeTest, ClustersRunOneAfterAnotherAndNormalPacingResumes) {
  ProbeRig rig(1'000'000);
  rig.Run(100ms);
  rig.pacer_.CreateProbeCluster({.id = 1, .bps = 3'000'000, .min_packets = 5, .min_bytes = 5625});
  rig.pacer_.CreateProbeCluster({.id = 2, .bps = 6'000'000, .min_packets = 5, .min_bytes = 11250});
  rig.Run(200ms);
  const auto one = rig.InCluster(1);
  const auto two = rig.InCluster(2);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  EXPECT_LE(one.back().at, two.front().at);
  EXPECT_NEAR(ProbeRig::SendRate(one), 3e6, 3e5);
  EXPECT_NEAR(ProbeRig::SendRate(two), 6e6, 6e5);
  // Afterwards media paces at the pacing rate again: a 2 s backlog of
  // 1200-byte packets drains at 2.5 x the estimate (queue rule aside, 2 s
  // of the encoders' 2 Mb/s).
  const std::size_t before = rig.sent_.size();
  const auto start = rig.Now();
  for (int i = 0; i < 50; ++i) rig.Media(10);
  rig.Run(1s);
  double media = 0;
  for (std::size_t i = before; i < rig.sent_.size(); ++i) {
    EXPECT_EQ(rig.sent_[i].cluster, -1);
    if (!rig.sent_[i].facts.padding_only) media += static_cast<double>(rig.sent_[i].facts.size);
  }
  const double secs = std::chrono::duration<double>(rig.Now() - start).count();
  EXPECT_NEAR(media * 8 / secs, static_cast<double>(rig.pacer_.EffectiveBitrate()),
              0.05 * static_cast<double>(rig.pacer_.EffectiveBitrate()));
}

TEST(TokenBucketProbeTest, AClusterThatCannotFillEndsAndThePathCeilingBoundsItsRate) {
  // Without padding and with nothing queued the cluster cannot start: it
  // retries at the ticks (the loop is not kept awake between them) and is
  // dropped after its longest wait; media arriving in time starts it.
  for (const bool media_late : {false, true}) {
    SCOPED_TRACE(media_late ? "media after 1 s" : "no media");
    ProbeRig idle(1'000'000, /*padding=*/false);
    idle.pacer_.CreateProbeCluster(
        {.id = 4, .bps = 3'000'000, .min_packets = 5, .min_bytes = 5625});
    idle.Run(1s);
    const std::size_t ticks = 1s / TokenBucket::kTick;
    EXPECT_LE(idle.steps_, ticks + 2);
    if (media_late) idle.Media(8);
    idle.Run(ProbeSchedule::kMaxWait);
    EXPECT_EQ(idle.InCluster(4).size(), media_late ? 5u : 0u);
    if (media_late) {
      EXPECT_NEAR(ProbeRig::SendRate(idle.InCluster(4)), 3e6, 3e5);
    }
    EXPECT_TRUE(idle.pacer_.NextProbeStep() == std::nullopt);
  }

  ProbeRig capped(1'000'000);
  capped.pacer_.SetPaddingCeiling(std::make_shared<std::atomic<std::int64_t>>(2'000'000));
  capped.Run(50ms);
  capped.pacer_.CreateProbeCluster(
      {.id = 5, .bps = 8'000'000, .min_packets = 5, .min_bytes = 15000});
  capped.Run(300ms);
  EXPECT_NEAR(ProbeRig::SendRate(capped.InCluster(5)), 2e6, 2e5);
}

// The path's ceiling bounds all the session sends, probes included: the
// ceiling in force when a cluster sends caps it (also one asked for before
// the ceiling came), its minimum shrinks with its rate, and its padding is
// asked for only as it can leave, so little is left to go out after it.
TEST(TokenBucketProbeTest, ThePathCeilingBoundsEverythingAProbeSends) {
  struct Case {
    const char* name;
    std::int64_t ceiling;  // 0: none
    bool ceiling_after;    // the ceiling comes after the cluster was asked for
    std::int64_t probe_bps;
    std::int64_t min_bytes;
    bool pad_to_estimate;
  };
  const Case cases[] = {
      {"ceiling after the cluster, planner on", 500'000, true, 8'000'000, 15'000, true},
      {"ceiling after the cluster, probe padding only", 500'000, true, 8'000'000, 15'000, false},
      {"minimum set for the uncapped rate", 500'000, false, 2'000'000, 25'000, false},
      {"minimum set for the uncapped rate, planner on", 500'000, false, 2'000'000, 25'000, true},
      {"no ceiling, a minimum the cluster cannot reach in time", 0, false, 2'000'000, 40'000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An estimate far above the path: the pacer runs at 2.5 x it.
    ProbeRig rig(11'000'000, true, c.pad_to_estimate);
    auto ceiling = std::make_shared<std::atomic<std::int64_t>>(c.ceiling);
    if (c.ceiling > 0 && !c.ceiling_after) rig.pacer_.SetPaddingCeiling(ceiling);
    rig.pacer_.CreateProbeCluster(
        {.id = 9, .bps = c.probe_bps, .min_packets = 5, .min_bytes = c.min_bytes});
    if (c.ceiling > 0 && c.ceiling_after) rig.pacer_.SetPaddingCeiling(ceiling);
    rig.Run(2s);

    const auto probe = rig.InCluster(9);
    ASSERT_GE(probe.size(), 5u);
    std::int64_t outside = 0;  // padding that left in no cluster
    for (const auto& s : rig.sent_) {
      if (s.facts.padding_only && s.cluster < 0) outside += static_cast<std::int64_t>(s.facts.size);
    }
    // Padding the cluster asked for and did not send leaves after it (a
    // hole in the stream's numbers would hold the receiver's next frame),
    // but no more than one padding step ahead of the cluster's capped rate
    // and one packet.
    const std::int64_t capped = c.ceiling > 0 ? std::min(c.ceiling, c.probe_bps) : c.probe_bps;
    if (!c.pad_to_estimate) {
      EXPECT_LE(outside, capped / 8 * ProbeSchedule::kPaddingAhead.count() / 1000 + 300);
    }
    if (c.ceiling == 0) continue;
    EXPECT_LE(ProbeRig::SendRate(probe), static_cast<double>(c.ceiling) * 1.1);
    // Over any 100 ms, no more than the ceiling's bytes plus one burst of
    // it (the bucket's burst time at the ceiling) and one packet.
    constexpr auto kWindow = 100ms;
    const double allowed =
        static_cast<double>(c.ceiling) / 8 *
            (std::chrono::duration<double>(kWindow).count() + TokenBucket::kBurstSeconds) +
        1500;
    std::size_t j = 0;
    double in_window = 0;
    double worst = 0;
    for (std::size_t i = 0; i < rig.sent_.size(); ++i) {
      in_window += static_cast<double>(rig.sent_[i].facts.size);
      while (rig.sent_[i].at - rig.sent_[j].at >= kWindow) {
        in_window -= static_cast<double>(rig.sent_[j++].facts.size);
      }
      worst = std::max(worst, in_window);
    }
    EXPECT_LE(worst, allowed);
  }
}

TEST(ProbeScheduleTest, TheCeilingLowersRateAndMinimumOfRunningAndWaitingClusters) {
  struct Case {
    const char* name;
    std::int64_t ceiling;
    std::int64_t bps;  // after the cap, both clusters
    std::int64_t min_bytes;
  };
  // Both clusters are asked for at 4 Mb/s with a 20 000-byte minimum.
  const Case cases[] = {
      {"no ceiling", 0, 4'000'000, 20'000},
      {"a ceiling above the clusters", 8'000'000, 4'000'000, 20'000},
      {"a quarter of the rate", 1'000'000, 1'000'000, 5'000},
      {"a tenth of the rate", 400'000, 400'000, 2'000},
  };
  const Clock::MonoTime t0{std::chrono::seconds(100)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSchedule s;
    s.Add({.id = 1, .bps = 4'000'000, .min_packets = 1, .min_bytes = 20'000}, t0);
    s.Add({.id = 2, .bps = 4'000'000, .min_packets = 1, .min_bytes = 20'000}, t0);
    ASSERT_EQ(s.Active(t0), 1);
    s.Cap(c.ceiling);
    EXPECT_EQ(s.Remaining(), c.min_bytes);
    // Padding is asked for a step ahead at the capped rate, never beyond
    // the minimum.
    EXPECT_EQ(s.PaddingWanted(),
              std::min(c.min_bytes, c.bps / 8 * ProbeSchedule::kPaddingAhead.count() / 1000));
    // The cluster's rate is the capped one: after 10 ms it may send while it
    // sent no more than that rate's 10 ms.
    s.OnSent(c.bps / 8 / 100);
    EXPECT_TRUE(s.MaySend(t0 + 10ms));
    s.OnSent(100);
    EXPECT_FALSE(s.MaySend(t0 + 10ms));
    s.OnSent(c.min_bytes);  // ends it
    ASSERT_EQ(s.Active(t0 + 20ms), 2);
    EXPECT_EQ(s.Remaining(), c.min_bytes);
  }
}

TEST(ProbeScheduleTest, StartsInOrderEndsAtItsMinimumAndDropsTheOldestWaiting) {
  const Clock::MonoTime t0{std::chrono::seconds(100)};
  ProbeSchedule s;
  EXPECT_TRUE(s.Idle());
  s.Add({.id = 0, .bps = 0, .min_packets = 1, .min_bytes = 1}, t0);  // no rate: ignored
  EXPECT_TRUE(s.Idle());
  for (int id = 1; id <= static_cast<int>(ProbeSchedule::kMaxPending) + 1; ++id) {
    s.Add({.id = id, .bps = 8'000'000, .min_packets = 2, .min_bytes = 2000}, t0);
  }
  // The first was dropped for the newest.
  EXPECT_EQ(s.Active(t0), 2);
  EXPECT_TRUE(s.MaySend(t0));
  s.OnSent(1500);
  EXPECT_EQ(s.Remaining(), 500);
  EXPECT_FALSE(s.MaySend(t0 + 1400us)) << "1500 bytes at 8 Mb/s take 1.5 ms";
  EXPECT_TRUE(s.MaySend(t0 + 1500us));
  s.OnStep(t0);
  EXPECT_EQ(s.NextStep(), t0 + 1500us);
  s.OnStep(t0 + 1400us);
  EXPECT_EQ(s.NextStep(), t0 + 2400us) << "never sooner than the wake gap";
  s.OnSent(1500);  // two packets, 3000 bytes: done
  EXPECT_EQ(s.Current(), std::nullopt);
  EXPECT_EQ(s.NextStep(), Clock::MonoTime{}) << "the next waits to start: due at once";
  EXPECT_EQ(s.Active(t0 + 2ms), 3);
  // A cluster past its longest time ends; the next one starts.
  const auto t1 = t0 + 2ms + ProbeSchedule::kMaxClusterTime + 1ms;
  EXPECT_EQ(s.Active(t1), 4);
  // One with nothing to send waits for its retry, first in line.
  EXPECT_TRUE(s.Unstarted());
  s.Defer(t1);
  EXPECT_EQ(s.Current(), std::nullopt);
  EXPECT_EQ(s.NextStep(), t1 + ProbeSchedule::kRetryAfter);
  EXPECT_EQ(s.Active(t1 + 1ms), std::nullopt);
  EXPECT_EQ(s.Active(t1 + ProbeSchedule::kRetryAfter), 4);
  s.Defer(t1 + ProbeSchedule::kRetryAfter);
  // Asked for at t0: dropped once it waited past kMaxWait, with the rest.
  EXPECT_EQ(s.Active(t0 + ProbeSchedule::kMaxWait + 1ms), std::nullopt);
  EXPECT_TRUE(s.Idle());
}

}  // namespace
}  // namespace qv::rtc::pacing
