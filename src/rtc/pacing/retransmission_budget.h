// The estimator the stack's congestion controller announces: the stack's
// own, wrapped so that its target as the NACK responder reads it is the
// pacer's effective rate. Resends are then budgeted at what the pacer really
// sends, whenever that is above 0. Whoever wants the real estimate unwraps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rtc/cc/estimator.h"

namespace qv::rtc::pacing {

class RetransmissionBudgetEstimator final : public rtc::cc::EstimatorWrapper {
 public:
  RetransmissionBudgetEstimator(std::unique_ptr<rtc::cc::BandwidthEstimator> inner,
                                std::function<std::int64_t()> budget)
      : EstimatorWrapper(std::move(inner)), budget_(std::move(budget)) {}

  // rtc::cc::BandwidthEstimator:
  std::int64_t TargetBitrate() const override {
    if (budget_) {
      if (const std::int64_t b = budget_(); b > 0) return b;
    }
    return EstimatorWrapper::TargetBitrate();
  }

 private:
  const std::function<std::int64_t()> budget_;
};

}  // namespace qv::rtc::pacing
