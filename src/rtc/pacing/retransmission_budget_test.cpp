#include "rtc/pacing/retransmission_budget.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::rtc::pacing {
namespace {

class FixedEstimator final : public rtc::cc::BandwidthEstimator {
 public:
  void OnPacketSent(const rtc::cc::SentPacket&) override {}
  void OnTransportFeedback(std::span<const rtc::cc::PacketFeedback>) override {}
  void OnReceiverReport(double, std::chrono::microseconds) override {}
  void OnTargetBitrateChange(TargetCallback) override {}
  std::int64_t TargetBitrate() const override { return 1'000'000; }
  rtc::cc::EstimatorStats GetStats() const override { return {{"state", std::string("hold")}}; }
  void Close() override {}
};

TEST(RetransmissionBudgetEstimatorTest, ReportsThePacersRateWhileItIsAboveZero) {
  std::atomic<std::int64_t> pacer_rate{0};
  auto inner = std::make_unique<FixedEstimator>();
  auto* raw = inner.get();
  RetransmissionBudgetEstimator est(std::move(inner), [&] { return pacer_rate.load(); });
  EXPECT_EQ(est.TargetBitrate(), 1'000'000) << "no rate yet: the estimate";
  pacer_rate = 2'500'000;
  EXPECT_EQ(est.TargetBitrate(), 2'500'000);
  EXPECT_EQ(&est.Unwrap(), raw) << "readers of the real estimate unwrap";
  EXPECT_EQ(est.Unwrap().TargetBitrate(), 1'000'000);
  EXPECT_EQ(std::get<std::string>(est.GetStats().at("state")), "hold");
  RetransmissionBudgetEstimator without(std::make_unique<FixedEstimator>(), {});
  EXPECT_EQ(without.TargetBitrate(), 1'000'000);
}

}  // namespace
}  // namespace qv::rtc::pacing
