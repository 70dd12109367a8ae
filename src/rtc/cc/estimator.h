// What the stack asks of a send-side bandwidth estimator, and a base for
// wrapping one: the program may put its own layer (a retransmission budget,
// say) between the stack and the estimator the stack made, and whoever needs
// the real estimate unwraps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "core/clock.h"

namespace qv::rtc::cc {

// One packet as it left for the network.
struct SentPacket {
  std::uint16_t sequence = 0;  // transport-wide sequence number
  std::size_t size = 0;        // bytes on the wire
  Clock::MonoTime send_time;
  // The probe cluster the pacer sent it in (ProbeCluster::id); -1: none.
  int probe_cluster = -1;
};

// One packet's line in a transport-wide feedback message.
struct PacketFeedback {
  std::uint16_t sequence = 0;
  bool received = false;
  // Arrival on the receiver's clock, from the feedback's reference time; only
  // differences between arrivals mean anything.
  std::chrono::microseconds arrival{0};
};

using StatValue = std::variant<std::int64_t, double, std::string>;
// Keys: "averageLoss" (double, fraction 0..1), "state" ("increase",
// "decrease", "hold": the action of whichever estimate sets the target),
// "delayState" and "lossState" (each estimate's own action), "usage"
// ("normal", "overuse", "underuse"), "targetBitrate", "delayBasedTarget",
// "lossBasedTarget", "ackedBitrate" (int64 b/s; 0 while unknown), "rttMs"
// (int64; 0 while unknown), "trend" and "threshold" (double, ms).
using EstimatorStats = std::map<std::string, StatValue, std::less<>>;

// Thread-safe: the send path reports packets while the RTCP reader delivers
// feedback and reports.
class BandwidthEstimator {
 public:
  using TargetCallback = std::function<void(std::int64_t bps)>;

  virtual ~BandwidthEstimator() = default;

  virtual void OnPacketSent(const SentPacket& packet) = 0;
  virtual void OnTransportFeedback(std::span<const PacketFeedback> packets) = 0;
  // The fraction lost (0..1) and the round trip (non-positive: unknown).
  virtual void OnReceiverReport(double fraction_lost, std::chrono::microseconds rtt) = 0;
  // Replaces the callback told each new target.
  virtual void OnTargetBitrateChange(TargetCallback callback) = 0;
  virtual std::int64_t TargetBitrate() const = 0;
  virtual EstimatorStats GetStats() const = 0;
  // Idempotent; afterwards inputs are ignored and nothing is called.
  virtual void Close() = 0;

  // The estimator at the bottom of any wrapping: itself unless it wraps one.
  virtual BandwidthEstimator& Unwrap() { return *this; }
};

// Passes everything to the estimator it owns; a wrapper overrides what it
// changes (TargetBitrate, typically). Unwrap reaches through every layer.
class EstimatorWrapper : public BandwidthEstimator {
 public:
  explicit EstimatorWrapper(std::unique_ptr<BandwidthEstimator> inner) : inner_(std::move(inner)) {}

  void OnPacketSent(const SentPacket& packet) override { inner_->OnPacketSent(packet); }
  void OnTransportFeedback(std::span<const PacketFeedback> packets) override {
    inner_->OnTransportFeedback(packets);
  }
  void OnReceiverReport(double fraction_lost, std::chrono::microseconds rtt) override {
    inner_->OnReceiverReport(fraction_lost, rtt);
  }
  void OnTargetBitrateChange(TargetCallback callback) override {
    inner_->OnTargetBitrateChange(std::move(callback));
  }
  std::int64_t TargetBitrate() const override { return inner_->TargetBitrate(); }
  EstimatorStats GetStats() const override { return inner_->GetStats(); }
  void Close() override { inner_->Close(); }
  BandwidthEstimator& Unwrap() override { return inner_->Unwrap(); }

  BandwidthEstimator& inner() { return *inner_; }

 private:
  const std::unique_ptr<BandwidthEstimator> inner_;
};

}  // namespace qv::rtc::cc
