#include "rtc/cc/acknowledged_bitrate.h"

#include <algorithm>
#include <cmath>

namespace qv::rtc::cc {
namespace {

constexpr double kUncertaintyScale = 10;
constexpr double kProcessNoise = 5;  // variance added per window

}  // namespace

std::optional<double> AcknowledgedBitrate::UpdateWindow(Micros now, std::int64_t bytes,
                                                        Micros window) {
  if (prev_time_ && now < *prev_time_) {
    // The receiver's clock went back (reordered or hostile feedback): start over.
    prev_time_.reset();
    sum_bytes_ = 0;
    current_window_ = Micros{0};
  }
  if (prev_time_) {
    const Micros gap = now - *prev_time_;
    current_window_ += gap;
    if (gap > window) {
      // Nothing arrived for a whole window: the link went idle, not slow.
      sum_bytes_ = 0;
      current_window_ = current_window_ % window;
    }
  }
  prev_time_ = now;
  std::optional<double> sample;
  if (current_window_ >= window) {
    const double window_ms = std::chrono::duration<double, std::milli>(window).count();
    sample = 8.0 * static_cast<double>(sum_bytes_) / window_ms;
    current_window_ -= window;
    sum_bytes_ = 0;
  }
  sum_bytes_ += bytes;
  return sample;
}

void AcknowledgedBitrate::OnPacket(Micros arrival_time, std::int64_t size_bytes) {
  const Micros window = estimate_kbps_ < 0 ? kInitialWindow : kWindow;
  const auto sample = UpdateWindow(arrival_time, size_bytes, window);
  if (!sample) return;
  if (estimate_kbps_ < 0) {
    estimate_kbps_ = *sample;
    return;
  }
  const double uncertainty =
      kUncertaintyScale * std::fabs(estimate_kbps_ - *sample) / std::max(estimate_kbps_, 1.0);
  const double sample_var = uncertainty * uncertainty;
  const double predicted_var = variance_ + kProcessNoise;
  estimate_kbps_ =
      (sample_var * estimate_kbps_ + predicted_var * *sample) / (sample_var + predicted_var);
  estimate_kbps_ = std::max(estimate_kbps_, 0.0);
  variance_ = sample_var * predicted_var / (sample_var + predicted_var);
}

std::optional<std::int64_t> AcknowledgedBitrate::BitrateBps() const {
  if (estimate_kbps_ < 0) return std::nullopt;
  return static_cast<std::int64_t>(estimate_kbps_ * 1000);
}

void RecentReceiveRate::OnPacket(Micros arrival_time, std::int64_t size_bytes, Micros send_time) {
  // The receiver's clock went back: what came before is not comparable.
  if (!arrivals_.empty() && arrival_time < arrivals_.back().arrival) {
    arrivals_.clear();
    bytes_ = 0;
  }
  arrivals_.push_back({arrival_time, size_bytes, send_time});
  bytes_ += size_bytes;
  while (arrival_time - arrivals_.front().arrival > kWindow) {
    bytes_ -= arrivals_.front().size;
    arrivals_.pop_front();
  }
}

std::optional<std::int64_t> RecentReceiveRate::BitrateBps() const {
  if (arrivals_.empty()) return std::nullopt;
  const Micros span = arrivals_.back().arrival - arrivals_.front().arrival;
  if (span < kMinSpan) return std::nullopt;
  // The first arrival closes the interval before the window opened.
  const std::int64_t bytes = bytes_ - arrivals_.front().size;
  return bytes * 8 * 1'000'000 / span.count();
}

std::optional<std::int64_t> RecentReceiveRate::BurstBitrateBps() const {
  if (arrivals_.empty()) return std::nullopt;
  const Micros receive_span = arrivals_.back().arrival - arrivals_.front().arrival;
  if (receive_span >= kMinSpan) return std::nullopt;
  // The last packet sent left after the send interval closed, as the first
  // arrival came before the receive interval opened.
  Micros first_send = arrivals_.front().send;
  const Arrival* last_sent = &arrivals_.front();
  for (const Arrival& a : arrivals_) {
    first_send = std::min(first_send, a.send);
    if (a.send >= last_sent->send) last_sent = &a;
  }
  const Micros send_span = last_sent->send - first_send;
  if (receive_span <= Micros{0} || send_span <= Micros{0}) return std::nullopt;
  const std::int64_t received =
      (bytes_ - arrivals_.front().size) * 8 * 1'000'000 / receive_span.count();
  const std::int64_t sent = (bytes_ - last_sent->size) * 8 * 1'000'000 / send_span.count();
  return std::min(received, sent);
}

}  // namespace qv::rtc::cc
