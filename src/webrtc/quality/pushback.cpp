#include "webrtc/quality/pushback.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/log.h"

namespace qv::webrtc {

bool PushbackDisabledFromValue(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.size() != 3) return false;
  return std::tolower(static_cast<unsigned char>(v[0])) == 'o' &&
         std::tolower(static_cast<unsigned char>(v[1])) == 'f' &&
         std::tolower(static_cast<unsigned char>(v[2])) == 'f';
}

bool PushbackDisabledFromEnv() { return PushbackDisabledFromValue(std::getenv(kPushbackEnvVar)); }

void NotePushbackDisabled(bool disabled) {
  if (!disabled) return;
  // The switch is process-wide, so is its one note.
  static std::once_flag once;
  std::call_once(once, [] { log::Printf("[PUSHBACK] disabled by %s=off", kPushbackEnvVar); });
}

PushbackGate::PushbackGate(Clock& clock, std::function<std::chrono::nanoseconds()> queue_age,
                           bool disabled, Options options)
    : clock_(clock), queue_age_(std::move(queue_age)), disabled_(disabled), options_(options) {}

PushbackGate::Stats PushbackGate::stats() const {
  return {total_skipped_.load(), active_count_.load() > 0};
}

void PushbackGate::LogTransition(const std::string& line) {
  {
    std::lock_guard lock(log_mu_);
    const auto now = clock_.Monotonic();
    if (last_log_ != Clock::MonoTime{} && now - last_log_ < options_.log_interval) return;
    last_log_ = now;
  }
  log::Print(line);
}

bool PushbackState::ShouldSkip() {
  if (gate_ == nullptr || gate_->disabled_) return false;
  const auto now = gate_->clock_.Monotonic();
  const std::chrono::nanoseconds age =
      gate_->queue_age_ ? gate_->queue_age_() : std::chrono::nanoseconds(0);
  if (!skipping_ && age > gate_->options_.enter) {
    skipping_ = true;
    ++gate_->active_count_;
    gate_->LogTransition(
        Sprintf("[PUSHBACK] on queue_age_ms=%d",
                std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
  } else if (skipping_ && age < gate_->options_.exit) {
    skipping_ = false;
    --gate_->active_count_;
    run_start_ = {};
    gate_->LogTransition(Sprintf("[PUSHBACK] off skipped=%d", skipped_));
  }
  if (!skipping_) return false;
  // Never a blank screen: one frame passes every max_skip.
  if (run_start_ != Clock::MonoTime{} && now - run_start_ >= gate_->options_.max_skip) {
    run_start_ = {};
    return false;
  }
  if (run_start_ == Clock::MonoTime{}) run_start_ = now;
  ++skipped_;
  ++gate_->total_skipped_;
  return true;
}

void PushbackState::Release() {
  if (gate_ != nullptr && skipping_) {
    skipping_ = false;
    --gate_->active_count_;
  }
  run_start_ = {};
}

}  // namespace qv::webrtc
