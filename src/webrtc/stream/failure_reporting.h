// What the operator hears of capture failures: each distinct failure once,
// in a "hostmsg." code the viewer localises (sent as "quality_error" on the
// reliable control channel), and the "capture_unavailable" /
// "capture_restored" signals of sources that can tell. Input failures are
// told by the session's dispatch, which sees every controller result.
//
// Thread-safe: the stream producers call in from their own tasks. Its locks
// are leaves: nothing is sent under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channels/data_channel.h"
#include "channels/services.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/permissions/permissions.h"
#include "video/contracts/capture.h"
#include "webrtc/quality_error.h"

namespace qv::webrtc {

// The operator's code for a capture error, or none (then nothing is said):
// a known capture failure is an interruption while the platform grants
// capture and input with no restart pending, else a revoked permission
// (always when the error itself says capture was denied).
std::optional<std::string> CaptureErrorOperatorReason(const Error& err,
                                                      const platform::PermissionState& permissions);

inline constexpr std::chrono::seconds kCaptureUnavailableGrace{3};

class FailureReporter {
 public:
  struct Env {
    Clock* clock = nullptr;
    // The open reliable control channel, or null.
    std::function<std::shared_ptr<ControlChannel>()> control_reliable;
    // Read when a capture failure is told; null: everything granted.
    std::shared_ptr<platform::Permissions> permissions{};
  };
  explicit FailureReporter(Env env);

  // Capture.
  void ReportCaptureError(const Error& err, ControlChannel* ch);
  void MarkCaptureHealthy();
  // Evaluates the source's usability against the last signal sent on the
  // channel (the reliable one when `ch` is null); true when it sent
  // "capture_restored".
  bool SyncCaptureSignal(video::CaptureSource& source, std::shared_ptr<ControlChannel> ch,
                         const Error* capture_error);
  bool CaptureSourceFailing() const;

 private:
  Env env_;

  mutable std::mutex error_mu_;
  std::string capture_reported_;  // guarded by error_mu_
  std::string capture_last_msg_;  // guarded by error_mu_

  mutable std::mutex signal_mu_;
  const ControlChannel* signal_channel_ = nullptr;  // guarded by signal_mu_
  bool unavailable_announced_ = false;              // guarded by signal_mu_
  std::optional<Clock::MonoTime> failure_since_;    // guarded by signal_mu_
  bool source_failing_ = false;                     // guarded by signal_mu_
};

}  // namespace qv::webrtc
