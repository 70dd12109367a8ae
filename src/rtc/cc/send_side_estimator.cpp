#include "rtc/cc/send_side_estimator.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.h"

namespace qv::rtc::cc {
namespace {

using Micros = std::chrono::microseconds;

Micros SinceEpoch(Clock::MonoTime t) {
  return std::chrono::duration_cast<Micros>(t.time_since_epoch());
}

double Millis(Micros d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Received {
  Micros send;
  Micros arrival;
  std::int64_t size;
  int probe_cluster;
};

}  // namespace

const Error& ErrInvalidBitrateRange() {
  static const Error err = Error::New("cc: invalid bitrate range");
  return err;
}

Result<std::unique_ptr<SendSideEstimator>> SendSideEstimator::Create(Clock& clock, Pacer& pacer,
                                                                     EstimatorConfig config) {
  if (config.min_bps <= 0 || config.max_bps < config.min_bps) {
    return Fail(Error::Wrap(Sprintf("%s: min %d max %d", ErrInvalidBitrateRange().Text(),
                                    config.min_bps, config.max_bps),
                            {ErrInvalidBitrateRange()}));
  }
  config.start_bps = std::clamp(config.start_bps, config.min_bps, config.max_bps);
  std::unique_ptr<SendSideEstimator> estimator(new SendSideEstimator(clock, pacer, config));
  log::Printf("[GCC] send-side estimator start=%d min=%d max=%d bps", config.start_bps,
              config.min_bps, config.max_bps);
  {
    std::lock_guard lock(estimator->mu_);
    estimator->pending_probes_ = estimator->probes_.OnStart(config.start_bps, clock.Monotonic());
  }
  estimator->NotifyTarget();
  return estimator;
}

SendSideEstimator::SendSideEstimator(Clock& clock, Pacer& pacer, EstimatorConfig config)
    : clock_(clock),
      pacer_(pacer),
      config_(config),
      delay_based_(config.start_bps, config.min_bps, config.max_bps),
      loss_based_(config.start_bps, config.min_bps, config.max_bps),
      probes_(config.max_bps),
      target_bps_(config.start_bps) {}

SendSideEstimator::~SendSideEstimator() = default;

void SendSideEstimator::OnPacketSent(const SentPacket& packet) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::int64_t unwrapped = packet.sequence;
  if (newest_sent_) {
    const auto diff =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - *newest_sent_));
    unwrapped = *newest_sent_ + diff;
    // Sequence numbers are assigned as packets leave, so an older one is a
    // resend under the same number, which feedback cannot tell apart.
    if (unwrapped <= *newest_sent_) return;
    // Numbers skipped by the sender hold empty entries, so that the history
    // stays indexed by sequence.
    for (std::int64_t s = *newest_sent_ + 1; s < unwrapped; ++s) history_.emplace_back();
  } else {
    history_base_ = unwrapped;
  }
  const auto size = static_cast<std::int64_t>(std::max<std::size_t>(packet.size, 1));
  history_.push_back({size, packet.send_time, false, false, packet.probe_cluster});
  newest_sent_ = unwrapped;
  if (packet.probe_cluster < 0) {
    if (!first_sent_) first_sent_ = packet.send_time;
    sent_window_.emplace_back(packet.send_time, size);
    sent_window_bytes_ += size;
  }
  PruneHistoryLocked(clock_.Monotonic());
}

void SendSideEstimator::PruneHistoryLocked(Clock::MonoTime now) {
  while (history_.size() > kMaxHistory ||
         (!history_.empty() && now - history_.front().send_time > kMaxHistoryAge)) {
    history_.pop_front();
    ++history_base_;
  }
  while (!sent_window_.empty() && now - sent_window_.front().first > kSentRateWindow) {
    sent_window_bytes_ -= sent_window_.front().second;
    sent_window_.pop_front();
  }
}

std::optional<std::int64_t> SendSideEstimator::UnwrapFeedbackLocked(std::uint16_t sequence) const {
  if (!newest_sent_) return std::nullopt;
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - *newest_sent_));
  const std::int64_t unwrapped = *newest_sent_ + diff;
  if (unwrapped < history_base_ ||
      unwrapped - history_base_ >= static_cast<std::int64_t>(history_.size())) {
    return std::nullopt;
  }
  return unwrapped;
}

void SendSideEstimator::OnTransportFeedback(std::span<const PacketFeedback> packets) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Clock::MonoTime now = clock_.Monotonic();
    std::vector<Received> received;
    received.reserve(std::min<std::size_t>(packets.size(), kMaxHistory));
    std::int64_t lost = 0;
    std::int64_t total = 0;
    for (const PacketFeedback& p : packets) {
      const auto unwrapped = UnwrapFeedbackLocked(p.sequence);
      if (!unwrapped) continue;
      SentEntry& entry = history_[static_cast<std::size_t>(*unwrapped - history_base_)];
      if (entry.size == 0) continue;
      if (p.received) {
        // A packet first reported missing and then received (feedback
        // messages overlap) counted as lost once; it is not counted again.
        if (entry.received) continue;
        if (!entry.reported) ++total;
        entry.received = entry.reported = true;
        received.push_back(
            {SinceEpoch(entry.send_time), p.arrival, entry.size, entry.probe_cluster});
      } else if (!entry.reported) {
        entry.reported = true;
        ++total;
        ++lost;
      }
    }
    if (total == 0 && received.empty()) return;

    std::stable_sort(received.begin(), received.end(), [](const Received& a, const Received& b) {
      return a.arrival < b.arrival || (a.arrival == b.arrival && a.send < b.send);
    });
    // Each cluster's result is revised with every packet of it that arrives;
    // the last one, over the most packets, stands for the cluster. Of the
    // clusters a feedback revised, the one whose packet arrived last gives
    // the feedback's result, as the published estimator keeps only its
    // latest: the highest of them would pick whichever the receiver's
    // stamping squeezed most (a short start cluster read 5.5 Mb/s on a
    // 5 Mb/s link while the longer one after it, in the same feedback, read
    // 4.7).
    std::map<int, std::int64_t> cluster_results;
    std::optional<std::int64_t> probed;
    for (const Received& r : received) {
      acked_.OnPacket(r.arrival, r.size);
      received_.OnPacket(r.arrival, r.size, r.send);
      if (auto d = inter_arrival_.OnPacket(r.send, r.arrival, r.size)) {
        trendline_.Update(Millis(d->arrival), Millis(d->send), Millis(d->arrival_time));
      }
      if (r.probe_cluster < 0) continue;
      if (auto cluster = probes_.Find(r.probe_cluster)) {
        if (auto bps = probe_results_.OnReceivedPacket(*cluster, r.send, r.arrival, r.size)) {
          cluster_results[r.probe_cluster] = *bps;
          probed = *bps;
        }
      }
    }
    for (const auto& [id, bps] : cluster_results) {
      // One line per cluster and feedback (a cluster is a few tens of
      // packets every few seconds at most): with the link's trace it tells
      // a result above the link from a squeezed send or receive interval.
      if (auto reading = probe_results_.ReadingOf(id)) {
        log::Printf(
            "[GCC] probe cluster %d: %d packets %d bytes sent over %.1f ms, received over "
            "%.1f ms -> %d bps",
            id, reading->packets, reading->bytes, Millis(reading->send_interval),
            Millis(reading->receive_interval), bps);
      }
    }
    if (total > 0) {
      loss_based_.OnPacketResults(lost, total, now);
      last_feedback_loss_ = now;
    }
    // A probe proves what the link carried only while no queue builds.
    if (probed && trendline_.State() != BandwidthUsage::kOverusing) {
      if (*probed > delay_based_.Estimate()) {
        log::Printf("[GCC] probe: %d -> %d bps", delay_based_.Estimate(),
                    std::min(*probed, config_.max_bps));
      }
      delay_based_.RaiseTo(*probed, now);
      loss_based_.RaiseTo(*probed);
      auto next = probes_.OnProbeResult(*probed, now);
      pending_probes_.insert(pending_probes_.end(), next.begin(), next.end());
    }
    UpdateTargetLocked(now, !received.empty());
  }
  NotifyTarget();
}

void SendSideEstimator::OnReceiverReport(double fraction_lost, std::chrono::microseconds rtt) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Clock::MonoTime now = clock_.Monotonic();
    if (rtt > Micros{0}) {
      rtt_ = rtt;
      delay_based_.SetRtt(rtt);
      loss_based_.SetRtt(rtt);
    }
    const bool feedback_fresh =
        last_feedback_loss_ && now - *last_feedback_loss_ < kFeedbackLossFresh;
    if (!feedback_fresh) loss_based_.OnLossFraction(fraction_lost);
    UpdateTargetLocked(now, false);
  }
  NotifyTarget();
}

void SendSideEstimator::UpdateTargetLocked(Clock::MonoTime now, bool delay_input) {
  if (delay_input) {
    const BandwidthUsage usage = trendline_.State();
    const std::optional<std::int64_t> acked = acked_.BitrateBps();
    // A cut goes under what the link delivered while the queue built, which
    // the last quarter second's arrivals measure; the smoothed rate trails a
    // sender that just started filling the link, or a link that just
    // stepped down, by seconds. A burst after a silence spans too little of
    // the quarter second to be read alone: it is read against its sending,
    // and the cut goes from whichever of it and the smoothed rate is higher
    // (the smoothed rate alone may be the silence's, and the cut went to the
    // floor from it).
    std::optional<std::int64_t> throughput = acked;
    if (usage == BandwidthUsage::kOverusing) {
      if (auto received = received_.BitrateBps()) {
        throughput = received;
      } else if (auto burst = received_.BurstBitrateBps()) {
        throughput = std::max(acked.value_or(0), *burst);
      }
    }
    if (usage != BandwidthUsage::kOverusing ||
        delay_based_.TimeToReduceFurther(now, throughput.value_or(delay_based_.Estimate()))) {
      const std::int64_t before = delay_based_.Estimate();
      delay_based_.Update(usage, throughput, now);
      // Each delay-based cut with what the detector saw, so that a run on a
      // real link tells a queue (trend far over the threshold, throughput
      // near the estimate) from noise and from a sender that sent less than
      // its estimate, and a burst's spike (a few samples over the threshold)
      // from a queue that kept growing.
      if (delay_based_.Estimate() < before) {
        probes_.OnDelayCut(before, throughput.value_or(0), now);
        log::Printf(
            "[GCC] delay overuse: %d -> %d bps acked=%d received=%d trend=%.1f threshold=%.1f "
            "over=%d/%.0fms",
            before, delay_based_.Estimate(), acked.value_or(0), throughput.value_or(0),
            trendline_.ModifiedTrend(), trendline_.ThresholdMs(), trendline_.OverThresholdSamples(),
            trendline_.OverThresholdMs());
      }
    }
  }
  const std::int64_t delay_bps = delay_based_.Estimate();
  const std::int64_t loss_bps = loss_based_.Update(now, delay_bps);
  target_bps_ = std::clamp(std::min(delay_bps, loss_bps), config_.min_bps, config_.max_bps);
  if (delay_input) {
    const std::optional<std::int64_t> sent = SentRateLocked(now);
    const bool app_limited =
        sent && static_cast<double>(*sent) < kAppLimitedShare * static_cast<double>(target_bps_);
    auto next = probes_.Process(now, target_bps_, trendline_.State(), app_limited);
    pending_probes_.insert(pending_probes_.end(), next.begin(), next.end());
  }
}

std::optional<std::int64_t> SendSideEstimator::SentRateLocked(Clock::MonoTime now) {
  PruneHistoryLocked(now);
  if (!first_sent_ || now - *first_sent_ < kSentRateWindow) return std::nullopt;
  return sent_window_bytes_ * 8 / std::chrono::seconds(kSentRateWindow).count();
}

void SendSideEstimator::NotifyTarget() {
  std::unique_lock lock(mu_);
  // Whoever is already notifying picks up the newest target before leaving.
  if (notifying_) return;
  notifying_ = true;
  while (!closed_ && (notified_bps_ != target_bps_ || !pending_probes_.empty())) {
    const std::int64_t bps = target_bps_;
    const bool changed = notified_bps_ != bps;
    notified_bps_ = bps;
    std::vector<ProbeCluster> probes = std::move(pending_probes_);
    pending_probes_.clear();
    TargetCallback callback = callback_;
    lock.unlock();
    if (changed) {
      pacer_.SetPacingRate(bps);
      if (callback) callback(bps);
    }
    for (const ProbeCluster& c : probes) pacer_.CreateProbeCluster(c);
    lock.lock();
  }
  notifying_ = false;
}

void SendSideEstimator::OnTargetBitrateChange(TargetCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

std::int64_t SendSideEstimator::TargetBitrate() const {
  std::lock_guard lock(mu_);
  return target_bps_;
}

EstimatorStats SendSideEstimator::GetStats() const {
  std::lock_guard lock(mu_);
  const std::int64_t delay_bps = delay_based_.Estimate();
  const std::int64_t loss_bps = loss_based_.Estimate();
  const RateControlState state =
      loss_bps < delay_bps ? loss_based_.LastAction() : delay_based_.LastAction();
  return EstimatorStats{
      {"averageLoss", loss_based_.AverageLoss()},
      {"state", std::string(RateControlStateName(state))},
      {"delayState", std::string(RateControlStateName(delay_based_.LastAction()))},
      {"lossState", std::string(RateControlStateName(loss_based_.LastAction()))},
      {"usage", std::string(BandwidthUsageName(trendline_.State()))},
      {"targetBitrate", target_bps_},
      {"delayBasedTarget", delay_bps},
      {"lossBasedTarget", loss_bps},
      {"ackedBitrate", acked_.BitrateBps().value_or(0)},
      {"rttMs",
       rtt_ ? std::int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(*rtt_).count()}
            : std::int64_t{0}},
      {"trend", trendline_.ModifiedTrend()},
      {"threshold", trendline_.ThresholdMs()},
  };
}

void SendSideEstimator::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

EstimatorFactory MakeEstimatorFactory(Clock& clock, EstimatorConfig config) {
  return [&clock, config](Pacer& pacer) { return SendSideEstimator::Create(clock, pacer, config); };
}

}  // namespace qv::rtc::cc
