// A peer's automatic quality loop: four times a second it samples the
// pacer's queue age, once a second the ICE round-trip time, and then takes
// one decision on the quality controller (the manual congestion cap, or the
// ladder whose target the quality worker applies). It runs for the peer's
// whole life and stands back while the viewer owns a manual quality.
//
// The signals come from the peer, its pacing and its primary stream through
// plain functions, each optional: a missing one reads as unknown (or 0 for
// the queue age without a pushback gate).
//
// Thread-safe: Start/Stop from the owner, Tick from the loop's own thread
// (or a test).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "webrtc/quality/auto_ladder.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc {

// What the loop knows of the primary encoder and the screen.
struct AutoEncoderFacts {
  std::string codec;  // empty: no encoder
  bool hardware = false;
  int native_width = 0;
  int native_height = 0;
  int monitor_streams = 0;  // besides the primary
};

// The primary stream's revisioned captures so far and the latest one's
// revision. Only captures that carry a revision say whether the screen
// moved: a stream whose captures carry none (a scaled capture) leaves the
// motion unknown rather than still.
struct AutoCaptureMotion {
  std::int64_t captures = 0;
  std::uint64_t revision = 0;
};

struct AutoLoopSources {
  // The pacer's current queue age; empty: the peer has no pushback gate.
  std::function<std::chrono::nanoseconds()> queue_age;
  // The selected ICE pair's round-trip time (none or 0: unknown).
  std::function<std::optional<double>()> rtt_ms;
  // The bandwidth estimate (bits per second) and the pacer's last sent rate.
  std::function<std::int64_t()> estimate_bps;
  std::function<double()> sent_kbps;
  // The transport-wide loss of the last fresh feedback window, in percent.
  std::function<std::optional<double>()> twcc_loss_pct;
  // Read on every tick; captures that came since the last tick note the
  // latest revision (NoteMotion).
  std::function<AutoCaptureMotion()> capture_motion;
  // The pushback gate is skipping frames.
  std::function<bool()> pushback_active;
  // Capture plus encode cost per frame, in milliseconds.
  std::function<double()> cpu_ms;
  std::function<AutoEncoderFacts()> encoder;
  // Unix milliseconds of the last keyframe written (0: none).
  std::function<std::int64_t()> last_keyframe_write_ms;
  // Repair keyframes are being asked for in a storm.
  std::function<bool()> keyframe_storm;
  // The viewer's limits in "auto_settings" mode, or none.
  std::function<std::optional<AutoLimits>()> limits;
  // After each decision (none: the loop stood back).
  std::function<void(const std::optional<AutoDecision>&)> decided;
  // After each decision: whether the automatic quality is in force, so that
  // the pacer pads to prove a higher estimate only while something may step
  // up on it (PacingSession::SetPaddingWanted).
  std::function<void(bool)> padding_wanted;
};

inline constexpr std::chrono::milliseconds kAutoLoopTick{250};
inline constexpr std::size_t kAutoQueueSamples = 8;
inline constexpr std::size_t kAutoRttSamples = 5;

// The value at the p-th fraction of the sorted samples (the largest of 8 for
// 0.95); 0 when empty.
std::chrono::nanoseconds AutoPercentile(std::vector<std::chrono::nanoseconds> values, double p);
// The upper middle value of the sorted samples; 0 when empty.
double AutoMedian(std::vector<double> values);
// The viewer's limits of an "auto_settings" configuration (a "fixed"
// parameter is both bounds); none in any other mode.
std::optional<AutoLimits> AutoLimitsOf(const QualityAdapterConfig& c);

class AutoQualityLoop {
 public:
  AutoQualityLoop(Clock& clock, QualityController& controller, AutoLoopSources sources);
  ~AutoQualityLoop();
  AutoQualityLoop(const AutoQualityLoop&) = delete;
  AutoQualityLoop& operator=(const AutoQualityLoop&) = delete;

  // Starts the loop's thread (once); its first decision comes a second later.
  void Start();
  // Ends the loop and waits for it. Idempotent.
  void Stop();

  // One 250 ms tick; every fourth takes a decision (returned when the ladder
  // stepped).
  std::optional<AutoDecision> Tick();

 private:
  // A captured frame's capture revision (0: unknown, ignored).
  void NoteMotion(std::uint64_t revision);
  AutoSignals Signals(std::chrono::nanoseconds queue_p95, const std::vector<double>& rtts);

  Clock& clock_;
  QualityController& controller_;
  const AutoLoopSources src_;
  std::uint8_t tick_ = 0;                      // the loop's thread only
  std::deque<std::chrono::nanoseconds> ages_;  // the loop's thread only
  std::deque<double> rtts_;                    // the loop's thread only
  std::int64_t captures_seen_ = 0;             // the loop's thread only
  int motion_ticks_ = 0;                       // the loop's thread only
  int motion_changed_ = 0;                     // the loop's thread only
  std::uint64_t motion_last_revision_ = 0;     // the loop's thread only
  std::mutex run_mu_;
  std::jthread thread_;  // guarded by run_mu_
};

}  // namespace qv::webrtc
