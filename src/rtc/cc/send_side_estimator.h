// Send-side bandwidth estimation for the media the stack sends: the lower of
// a delay-based rate (packet groups, trendline overuse detector, AIMD rate
// control on the acknowledged bitrate) and a loss-based rate, clamped to the
// configured range. Transport-wide feedback drives both; receiver reports give
// the round-trip time, and their loss when no transport-wide feedback flows.
//
// Thread-safe: the pacer's thread reports sent packets while the RTCP reader
// delivers feedback. The pacer and the target callback are called outside the
// estimator's lock, in order, with the latest target; they may call back into
// the estimator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/cc/acknowledged_bitrate.h"
#include "rtc/cc/aimd_rate_control.h"
#include "rtc/cc/estimator.h"
#include "rtc/cc/inter_arrival.h"
#include "rtc/cc/loss_based_control.h"
#include "rtc/cc/pacer.h"
#include "rtc/cc/probe_bitrate_estimator.h"
#include "rtc/cc/probe_controller.h"
#include "rtc/cc/trendline.h"

namespace qv::rtc::cc {

struct EstimatorConfig {
  std::int64_t start_bps = 2'000'000;
  std::int64_t min_bps = 500'000;
  std::int64_t max_bps = 100'000'000;
};

class SendSideEstimator final : public BandwidthEstimator {
 public:
  // Packets remembered for matching feedback: enough for about 3 s at 100
  // Mb/s, and at most 60 s old.
  static constexpr std::size_t kMaxHistory = 1 << 15;
  static constexpr std::chrono::seconds kMaxHistoryAge{60};
  // When transport-wide feedback reported loss this recently, receiver
  // reports do not count the same loss again.
  static constexpr std::chrono::seconds kFeedbackLossFresh{2};
  // The sender is taken as sending less than its estimate (so the link
  // never shows its capacity by itself) when, over the last window, it sent
  // under this share of the target outside probes.
  static constexpr std::chrono::seconds kSentRateWindow{1};
  static constexpr double kAppLimitedShare = 0.8;

  // Fails when the range is empty or not positive. Gives `pacer` the start
  // rate before returning. `clock` and `pacer` must outlive the estimator.
  static Result<std::unique_ptr<SendSideEstimator>> Create(Clock& clock, Pacer& pacer,
                                                           EstimatorConfig config);

  SendSideEstimator(const SendSideEstimator&) = delete;
  SendSideEstimator& operator=(const SendSideEstimator&) = delete;
  ~SendSideEstimator();

  // BandwidthEstimator:
  void OnPacketSent(const SentPacket& packet) override;
  // One feedback message's packets, in any order. Unknown, duplicate and
  // out-of-window sequence numbers are ignored.
  void OnTransportFeedback(std::span<const PacketFeedback> packets) override;
  // From an RTCP receiver report: the fraction lost (0..1) and the round-trip
  // time (non-positive when the report could not give one).
  void OnReceiverReport(double fraction_lost, std::chrono::microseconds rtt) override;

  // Replaces the callback told each new target.
  void OnTargetBitrateChange(TargetCallback callback) override;

  std::int64_t TargetBitrate() const override;
  EstimatorStats GetStats() const override;

  // Idempotent. Afterwards inputs are ignored and neither the pacer nor the
  // callback is called again, except by a notification already under way on
  // another thread.
  void Close() override;

 private:
  struct SentEntry {
    std::int64_t size = 0;  // 0: a sequence number we never saw sent
    Clock::MonoTime send_time;
    bool received = false;
    bool reported = false;
    int probe_cluster = -1;
  };

  SendSideEstimator(Clock& clock, Pacer& pacer, EstimatorConfig config);

  std::optional<std::int64_t> UnwrapFeedbackLocked(std::uint16_t sequence) const;
  void PruneHistoryLocked(Clock::MonoTime now);
  void UpdateTargetLocked(Clock::MonoTime now, bool delay_input);
  void NotifyTarget();
  // Media sent outside probes over the last window, in b/s; nullopt until
  // a whole window has passed since the first packet.
  std::optional<std::int64_t> SentRateLocked(Clock::MonoTime now);

  Clock& clock_;
  Pacer& pacer_;
  const EstimatorConfig config_;

  mutable std::mutex mu_;
  bool closed_ = false;
  TargetCallback callback_;
  // Guards the notification loop so targets go out in order, each time the
  // latest one, without holding mu_ across the calls.
  bool notifying_ = false;
  std::int64_t notified_bps_ = -1;
  // Clusters asked for and not yet handed to the pacer.
  std::vector<ProbeCluster> pending_probes_;

  std::deque<SentEntry> history_;
  std::int64_t history_base_ = 0;  // unwrapped sequence of history_.front()
  std::optional<std::int64_t> newest_sent_;

  InterArrival inter_arrival_;
  TrendlineEstimator trendline_;
  AcknowledgedBitrate acked_;
  RecentReceiveRate received_;
  AimdRateControl delay_based_;
  LossBasedControl loss_based_;
  ProbeBitrateEstimator probe_results_;
  ProbeController probes_;
  std::deque<std::pair<Clock::MonoTime, std::int64_t>> sent_window_;
  std::int64_t sent_window_bytes_ = 0;
  std::optional<Clock::MonoTime> first_sent_;
  std::int64_t target_bps_;
  std::optional<std::chrono::microseconds> rtt_;
  std::optional<Clock::MonoTime> last_feedback_loss_;
};

// What the stack calls once per peer connection to make its estimator, given
// the pacer the estimator is to drive.
using EstimatorFactory = std::function<Result<std::unique_ptr<SendSideEstimator>>(Pacer&)>;

EstimatorFactory MakeEstimatorFactory(Clock& clock, EstimatorConfig config = {});

const Error& ErrInvalidBitrateRange();

}  // namespace qv::rtc::cc
