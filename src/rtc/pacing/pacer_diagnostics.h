// Every 2 s: reads and resets the pacer wrapper's statistics, writes them as
// one "[PACER]" line (with the estimator's target, loss and state, the
// pushback gate's state and the retransmission counters), the audio queue's
// line when audio flowed, and the large frames seen; publishes the rate
// sent, which the quality code reads. One loop per peer connection, on its
// own thread of the injected clock; Close waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/loop.h"
#include "rtc/cc/estimator.h"
#include "rtc/pacing/pacer_wrapper.h"

namespace qv::rtc::pacing {

struct PacerDiagnosticsOptions {
  std::shared_ptr<PacerWrapper> wrapper;  // required
  std::function<bool()> connected;        // empty: always connected
  std::function<bool()> closed;           // empty: never closed
  // The stack's estimator (not the budget wrapper), or null before it is
  // announced. Called on the loop's thread.
  std::function<rtc::cc::BandwidthEstimator*()> estimator;
  // The pushback gate's (skipped frames, active).
  std::function<std::pair<std::int64_t, bool>()> pushback;
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  LogFn log;  // empty: the process log
};

class PacerDiagnostics {
 public:
  static std::unique_ptr<PacerDiagnostics> Start(PacerDiagnosticsOptions options);
  ~PacerDiagnostics();

  // Ends the loop (writing the large frames still held) and waits for it.
  void Close();
  // The rate sent in the last connected window, in kb/s; 0 until then.
  double LastSentKbps() const { return static_cast<double>(last_sent_kbps_.load()); }

  // One window, as the loop runs it; public for tests on a fake clock.
  void RunOnce();
  // The "[PACER]" line of a window.
  static std::string Line(const PacerSnapshot& s, const std::string& gcc_target,
                          const std::string& loss, const std::string& state,
                          std::int64_t pushback_skipped, bool pushback_active);

 private:
  explicit PacerDiagnostics(PacerDiagnosticsOptions options);
  void FlushLarge();
  void Log(std::string_view line) const;

  const PacerDiagnosticsOptions opts_;
  std::atomic<std::int64_t> last_sent_kbps_{0};
  std::atomic<bool> ended_{false};
  Loop loop_;
};

}  // namespace qv::rtc::pacing
