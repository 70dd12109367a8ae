// The capture source of one peer: which kind is in effect, the state of the
// sources, the viewer's request to switch ("select_capture_source", one
// switch at a time with at most one waiting), a console retarget driven by
// the signaling client, and the first-frame checks of a source.
//
// Sources are switched only with capture sources offered and a desktop
// backend configured. This platform has no desktop broker, so a peer here
// has neither: every request is logged and refused "unsupported", and no
// "capture_source_state", "capture_source_result" or
// "capture_source_retarget" leaves the host.
//
// Thread-safe. The switch runs on a task of its own; nothing is sent and no
// callback is called under the switcher's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "webrtc/capturesource/backend.h"
#include "webrtc/capturesource/source_state.h"
#include "webrtc/secureswitch/secure_switch.h"

namespace qv::webrtc::capturesource {

inline constexpr std::chrono::seconds kPreflightBudget{3};
inline constexpr std::chrono::milliseconds kPreflightRetry{100};
inline constexpr std::chrono::milliseconds kPreflightProgressGrace{50};

// The desktop broker's errors (compare with qv::Is). The first two are
// retried during a first-frame check; the third marks the service busy.
const Error& ErrIncarnationNotReady();  // "desktopbroker: desktop incarnation is not ready"
const Error& ErrStaleDesktopState();    // "desktopbroker: stale or malformed desktop state"
const Error& ErrServiceBusy();  // "desktopbroker: service is serving another Quorvane session"

// Sends one message; an error when the channel is not open or the send
// failed.
using MessageSender = std::function<Result<void>(std::string_view bytes)>;

struct SwitcherEnv {
  Clock* clock = nullptr;    // the real clock when null
  std::string configured{};  // the configured kind (normalised on use)
  bool sources_v1 = false;
  bool console_v1 = false;
  // The configured desktop backend; null: none (always, on this platform).
  std::shared_ptr<DesktopBackend> backend{};
  // This process's own backend; null: LocalDesktopBackend.
  std::shared_ptr<DesktopBackend> local{};
  // Found when the peer was built.
  bool service_unavailable = false;
  bool service_busy = false;

  // The signaling client's switch callbacks; empty ones count as absent.
  std::function<bool()> authorized{};
  std::function<std::shared_ptr<DesktopBackend>(std::string_view kind)> prepare{};
  std::function<bool(std::string_view kind)> commit{};
  std::function<void(std::string_view kind)> abort{};

  // Session facts; empty: all zero (no provider exists here).
  std::function<CaptureSourceFacts()> facts{};
  std::function<CaptureSourceFacts()> own_session_facts{};
  std::function<bool()> screen_locked{};  // empty: unlocked

  std::shared_ptr<secureswitch::SecureSwitch> secure{};  // null: none
  std::function<void()> retry_fast_path{};

  // The current "control_reliable".
  MessageSender send_reliable{};
  std::function<bool()> closed{};              // the peer closed; empty: open
  std::function<bool()> emergency_attached{};  // empty: never
  // The peer's active monitor, for a check whose backend lists none.
  std::function<std::optional<video::MonitorInfo>()> active_monitor{};
};

class CaptureSourceSwitcher {
 public:
  explicit CaptureSourceSwitcher(SwitcherEnv env);
  ~CaptureSourceSwitcher();
  CaptureSourceSwitcher(const CaptureSourceSwitcher&) = delete;
  CaptureSourceSwitcher& operator=(const CaptureSourceSwitcher&) = delete;

  // The kind in effect: "session" as configured, else "console" when the
  // backend's target is the console, else "service".
  std::string EffectiveSource() const;
  bool ConsoleOffered() const;
  CaptureSourceFacts Facts() const;
  // Switching is offered: capture sources and a desktop backend.
  bool Offered() const { return env_.sources_v1 && env_.backend != nullptr; }

  // The capture signal: the current source fails or recovered.
  void SetSourceFailing(bool failing);

  // "capture_source_state" on `send` (empty: the current "control_reliable"),
  // only when switching is offered.
  void SendState(const MessageSender& send = {});

  // "select_capture_source" from the dispatch; returns at once.
  void HandleSelect(const json::Value& msg);

  // The signaling client's console retarget phase.
  void NotifyRetarget(std::string_view phase);
  // One-way flags: input is fenced after a retarget; a switch asked for
  // a media restart.
  bool RetargetFenced() const { return retarget_fenced_.load(); }
  bool MediaReplaced() const { return media_replaced_.load(); }

  // Probes of the local session source for the signaling client.
  bool SessionSourceStartUsable() const;
  Result<void> SessionSourceFirstFrame();

  // Opens a capture on `backend` and asks it for one frame within the
  // budget; retryable broker errors are asked again every 100 ms.
  Result<void> PreflightFirstFrame(const std::shared_ptr<DesktopBackend>& backend,
                                   const video::CaptureConfig& request);

  // Ends the switch task (a waiting request is dropped unanswered) and the
  // first-frame workers; nothing is sent afterwards.
  void Close();

 private:
  struct Request {
    std::string request_id{};
    std::string target{};
    bool automatic = false;
  };
  struct Preflight;

  bool Closed() const;
  SourceFlags Flags() const;
  void SendResult(const CaptureSourceResult& result);
  void RunTask(Request first);
  void RunSwitch(const Request& req);
  CaptureSourceResult Evaluate(const Request& req);
  Result<void> PreflightTarget(const std::string& kind);
  video::CaptureConfig PrimaryPreflightConfig(DesktopBackend& backend) const;
  void ReapWorkers();

  SwitcherEnv env_;
  Clock& clock_;

  mutable std::mutex mu_;
  bool failing_ = false;              // guarded by mu_
  bool service_unavailable_ = false;  // guarded by mu_
  bool service_busy_ = false;         // guarded by mu_

  mutable std::mutex queue_mu_;
  bool switching_ = false;           // guarded by queue_mu_
  bool closed_ = false;              // guarded by queue_mu_
  std::optional<Request> queued_;    // guarded by queue_mu_
  std::jthread task_;                // guarded by queue_mu_
  std::condition_variable task_cv_;  // switching_ went false

  std::atomic<bool> media_replaced_{false};
  std::atomic<bool> retarget_fenced_{false};

  std::mutex workers_mu_;
  std::vector<std::pair<std::shared_ptr<Preflight>, std::jthread>> workers_;  // guarded
};

}  // namespace qv::webrtc::capturesource
