// A bottleneck link for estimator tests, on the fake clock: a source sending
// 1200-byte packets at the estimator's target (or a source of the test's
// own, for a sender that sends less), a drop-tail queue drained at
// the link capacity, propagation delay, random loss, and a receiver that
// sends transport-wide feedback every 50 ms and a receiver report every
// second, each arriving one propagation delay later. Test-only (header, so the
// package library does not carry it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/cc/send_side_estimator.h"

namespace qv::rtc::cc::testing {

// A pacer that remembers the targets and the probe clusters it was asked
// for; a simulation given it sends those clusters.
class SimPacer : public Pacer {
 public:
  void SetPacingRate(std::int64_t bps) override { rates.push_back(bps); }
  void CreateProbeCluster(const ProbeCluster& cluster) override {
    clusters.push_back(cluster);
    pending.push_back(cluster);
  }

  std::vector<std::int64_t> rates;
  std::vector<ProbeCluster> clusters;  // every one asked for
  std::deque<ProbeCluster> pending;    // not yet sent
};

struct LinkConfig {
  std::int64_t capacity_bps = 5'000'000;
  std::chrono::milliseconds propagation{25};  // one way
  std::chrono::milliseconds max_queue{400};   // drop-tail limit, as queueing delay
  double loss = 0;                            // random loss before the queue
  std::uint64_t seed = 1;
  // A busy receiver stamps arrivals late without any queue in the network:
  // each packet up to this much later (uniform), never before the packet
  // ahead of it, as one reading thread would.
  std::chrono::milliseconds receive_jitter{0};
  // And now and then it is not scheduled at all: every packet that arrives
  // during a stall is stamped at its end.
  std::chrono::milliseconds stall_every{0};  // mean spacing of stalls; 0: none
  std::chrono::milliseconds stall{0};        // longest stall (uniform up to it)
};

class LinkSimulation {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr std::int64_t kPacketBytes = 1200;
  static constexpr Ms kFeedbackInterval{50};
  static constexpr Ms kReportInterval{1000};

  LinkSimulation(FakeClock& clock, SendSideEstimator& estimator, LinkConfig link)
      : clock_(clock),
        estimator_(estimator),
        link_(link),
        rng_(link.seed * 0x9E3779B97F4A7C15ULL + 1) {
    start_ = clock_.Monotonic();
    link_free_ = start_;
    last_stamp_ = start_;
    next_stall_ = start_;
    stall_end_ = start_;
  }

  // Sizes of the packets to send in one 1 ms step, given the instant and the
  // estimator's target.
  using Source = std::function<std::vector<std::int64_t>(Clock::MonoTime now, std::int64_t target)>;

  // Replaces the source that sends at the target.
  void SetSource(Source source) { source_ = std::move(source); }
  // Sends the clusters `pacer` was asked for: at the cluster's rate, the
  // source's packets first and padding for the rest, all marked.
  void SetProber(SimPacer* pacer) { prober_ = pacer; }
  // For a pacer of the test's own: every step calls `step` once the
  // feedback and reports due are delivered, and sends nothing itself; the
  // pacer's packets enter the link through SendPaced.
  void SetPacedStep(std::function<void(Clock::MonoTime now)> step) { paced_ = std::move(step); }
  // One packet the test's pacer sent now, in `probe_cluster` (-1: none).
  void SendPaced(std::int64_t bytes, int probe_cluster) {
    Send(clock_.Monotonic(), bytes, probe_cluster);
  }
  void SetCapacity(std::int64_t bps) { link_.capacity_bps = bps; }
  void SetLoss(double loss) { link_.loss = loss; }

  // Runs for `d` in 1 ms steps.
  void Run(Ms d) {
    for (Ms t{0}; t < d; t += Ms{1}) Step();
  }

  Ms Elapsed() const { return std::chrono::duration_cast<Ms>(clock_.Monotonic() - start_); }

  // Target at each step, from the start.
  const std::vector<std::pair<Ms, std::int64_t>>& Trace() const { return trace_; }

  // Mean of the target over [from, to) of simulated time.
  double MeanTarget(Ms from, Ms to) const {
    double sum = 0;
    int n = 0;
    for (const auto& [t, bps] : trace_) {
      if (t >= from && t < to) {
        sum += static_cast<double>(bps);
        ++n;
      }
    }
    return n == 0 ? 0 : sum / n;
  }

  std::int64_t MaxTarget(Ms from, Ms to) const {
    std::int64_t m = 0;
    for (const auto& [t, bps] : trace_) {
      if (t >= from && t < to) m = std::max(m, bps);
    }
    return m;
  }

  // First time at or after `from` at which the target was below `bps`.
  std::optional<Ms> FirstBelow(Ms from, std::int64_t bps) const {
    for (const auto& [t, v] : trace_) {
      if (t >= from && v < bps) return t;
    }
    return std::nullopt;
  }

  std::int64_t SentPackets() const { return next_seq_; }
  std::int64_t ReceivedPackets() const { return received_count_; }

 private:
  struct InFlight {
    std::int64_t seq;
    Clock::MonoTime arrival;
  };

  double Uniform() {
    // xorshift64*: deterministic on every platform, unlike the standard
    // distributions.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<double>((rng_ * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
  }

  void Step() {
    clock_.Advance(Ms{1});
    const Clock::MonoTime now = clock_.Monotonic();
    const Ms elapsed = Elapsed();

    while (!in_flight_.empty() && in_flight_.front().arrival <= now) {
      received_[in_flight_.front().seq] = in_flight_.front().arrival;
      highest_received_ = std::max(highest_received_, in_flight_.front().seq);
      ++received_count_;
      in_flight_.pop_front();
    }
    if (elapsed.count() % kFeedbackInterval.count() == 0) MakeFeedback(now);
    if (elapsed.count() % kReportInterval.count() == 0) MakeReport(now);
    while (!feedback_.empty() && feedback_.front().first <= now) {
      estimator_.OnTransportFeedback(feedback_.front().second);
      feedback_.pop_front();
    }
    while (!reports_.empty() && reports_.front().first <= now) {
      estimator_.OnReceiverReport(reports_.front().second, 2 * link_.propagation);
      reports_.pop_front();
    }

    if (paced_) {
      paced_(now);
      trace_.emplace_back(elapsed, estimator_.TargetBitrate());
      return;
    }
    if (!probe_ && prober_ != nullptr && !prober_->pending.empty()) {
      probe_ = prober_->pending.front();
      prober_->pending.pop_front();
      probe_budget_ = 0;
      probe_packets_ = 0;
      probe_bytes_ = 0;
    }
    if (probe_) probe_budget_ += static_cast<double>(probe_->bps) / 8 / 1000;
    if (source_) {
      for (const std::int64_t bytes : source_(now, estimator_.TargetBitrate())) Send(now, bytes);
    } else {
      budget_bytes_ += static_cast<double>(estimator_.TargetBitrate()) / 8 / 1000;
      while (budget_bytes_ >= kPacketBytes) {
        budget_bytes_ -= kPacketBytes;
        Send(now, kPacketBytes);
      }
    }
    while (probe_ && probe_budget_ >= kPacketBytes) Send(now, kPacketBytes);
    if (probe_ && probe_packets_ >= probe_->min_packets && probe_bytes_ >= probe_->min_bytes) {
      probe_.reset();
    }
    trace_.emplace_back(elapsed, estimator_.TargetBitrate());
  }

  void Send(Clock::MonoTime now, std::int64_t bytes, std::optional<int> cluster = std::nullopt) {
    const std::int64_t seq = next_seq_++;
    SentPacket sent{static_cast<std::uint16_t>(seq), static_cast<std::size_t>(bytes), now};
    if (cluster) {
      sent.probe_cluster = *cluster;
    } else if (probe_) {
      sent.probe_cluster = probe_->id;
      probe_budget_ -= static_cast<double>(bytes);
      ++probe_packets_;
      probe_bytes_ += bytes;
    }
    estimator_.OnPacketSent(sent);
    if (Uniform() < link_.loss) return;
    const auto serialise =
        std::chrono::nanoseconds(bytes * 8 * 1'000'000'000LL / link_.capacity_bps);
    const Clock::MonoTime departure = std::max(now, link_free_) + serialise;
    if (departure - now > link_.max_queue) return;
    link_free_ = departure;
    in_flight_.push_back({seq, Stamp(departure + link_.propagation)});
  }

  // When the receiver's reader sees a packet that reached its socket at
  // `arrival`.
  Clock::MonoTime Stamp(Clock::MonoTime arrival) {
    if (link_.stall_every.count() > 0) {
      while (next_stall_ <= arrival) {
        stall_end_ = next_stall_ +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(link_.stall * Uniform());
        next_stall_ += Ms{1} + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   2 * link_.stall_every * Uniform());
      }
      if (arrival < stall_end_) arrival = stall_end_;
    }
    arrival +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(link_.receive_jitter * Uniform());
    last_stamp_ = std::max(last_stamp_, arrival);
    return last_stamp_;
  }

  void MakeFeedback(Clock::MonoTime now) {
    if (highest_received_ < next_report_) return;
    std::vector<PacketFeedback> fb;
    for (std::int64_t s = next_report_; s <= highest_received_; ++s) {
      PacketFeedback p;
      p.sequence = static_cast<std::uint16_t>(s);
      auto it = received_.find(s);
      if (it != received_.end()) {
        p.received = true;
        // The receiver's clock has its own epoch: only differences carry.
        p.arrival = std::chrono::duration_cast<std::chrono::microseconds>(it->second - start_) +
                    std::chrono::hours(5);
        received_.erase(it);
      } else {
        ++report_lost_;
      }
      ++report_expected_;
      fb.push_back(p);
    }
    next_report_ = highest_received_ + 1;
    feedback_.emplace_back(now + link_.propagation, std::move(fb));
  }

  void MakeReport(Clock::MonoTime now) {
    if (report_expected_ == 0) return;
    reports_.emplace_back(now + link_.propagation, static_cast<double>(report_lost_) /
                                                       static_cast<double>(report_expected_));
    report_lost_ = 0;
    report_expected_ = 0;
  }

  std::function<void(Clock::MonoTime)> paced_;
  FakeClock& clock_;
  SendSideEstimator& estimator_;
  LinkConfig link_;
  std::uint64_t rng_;
  Clock::MonoTime start_;
  Clock::MonoTime link_free_;
  Clock::MonoTime last_stamp_;
  Clock::MonoTime next_stall_;
  Clock::MonoTime stall_end_;
  Source source_;
  double budget_bytes_ = 0;
  SimPacer* prober_ = nullptr;
  std::optional<ProbeCluster> probe_;
  double probe_budget_ = 0;
  int probe_packets_ = 0;
  std::int64_t probe_bytes_ = 0;
  std::int64_t next_seq_ = 0;
  std::deque<InFlight> in_flight_;
  std::map<std::int64_t, Clock::MonoTime> received_;
  std::int64_t highest_received_ = -1;
  std::int64_t next_report_ = 0;
  std::int64_t received_count_ = 0;
  std::int64_t report_lost_ = 0;
  std::int64_t report_expected_ = 0;
  std::deque<std::pair<Clock::MonoTime, std::vector<PacketFeedback>>> feedback_;
  std::deque<std::pair<Clock::MonoTime, double>> reports_;
  std::vector<std::pair<Ms, std::int64_t>> trace_;
};

}  // namespace qv::rtc::cc::testing
