// The desktop broker gate: the desktop backend through which an installed
// copy would capture from a separately running broker instead of locally,
// and the controller's single owner of the broker start, attachment and
// selected gate.
//
// Installed mode does not exist in this build, so no gate is ever selected
// and no broker starts: StartInstalledBroker, NewCapture and NewInput answer
// ErrInstalledBackendUnsupported(). The types are complete so that the
// controller's capture-source control keeps one shape on every platform.
//
// Gate and Owner are thread-safe. Lock order: Owner's lock before a gate's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hostui/desktopbroker/broker.h"
#include "hostui/desktopbroker/ready_gate.h"
#include "services/input/controller.h"
#include "webrtc/capturesource/backend.h"

namespace qv::signaling {
class Client;
}  // namespace qv::signaling

namespace qv::hostbroker {

// "installed desktop backend is only supported on Windows".
const Error& ErrInstalledBackendUnsupported();
// "installed desktop backend is not configured": a gate without a ready gate.
const Error& ErrBackendNotConfigured();
// "installed broker gate received an unexpected attachment".
const Error& ErrUnexpectedAttachment();

using ClientGate = desktopbroker::ReadyGate<std::shared_ptr<desktopbroker::Client>>;

class Gate final : public webrtc::capturesource::DesktopBackend {
 public:
  // A gate for `target` ("own" or "console") over `gate`, which may be null
  // (a gate that was never configured).
  Gate(std::shared_ptr<ClientGate> gate, std::string target);
  // A gate over a new, open ready gate; `clock` times its waits and must
  // outlive it.
  static std::shared_ptr<Gate> New(Clock& clock, std::string target);

  // The published client's target once there is one, else the gate's own;
  // "own" without a ready gate.
  std::string TargetName() const;
  void Fail(Error err);
  // Publishes a broker client; anything else, or a client for another
  // target, fails the gate and is refused.
  bool Publish(std::shared_ptr<desktopbroker::Attachment> attachment);
  // Waits up to `limit`; only the failure.
  std::optional<Error> Resolve(std::chrono::nanoseconds limit);
  bool Resolved() const;
  std::pair<std::optional<Error>, bool> Outcome() const;
  Result<std::unique_ptr<input::Controller>> NewInput();

  // DesktopBackend:
  std::optional<std::string> Target() const override { return TargetName(); }
  // Waits up to 5 s for the broker, then asks it for its displays. (A
  // console broker that has not listed them yet would be asked again; the
  // only client here serves the own desktop, whose list is always ready.)
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors() override;
  Result<std::unique_ptr<video::CaptureSource>> NewCapture(
      const video::CaptureConfig& config) override;

 private:
  const std::shared_ptr<ClientGate> gate_;
  const std::string target_;
};

// Starts the broker for `gate` and attaches to it. Never here.
Result<std::shared_ptr<desktopbroker::Attachment>> StartInstalledBroker(
    const Context& ctx, signaling::Client* client, std::shared_ptr<Gate> gate,
    std::function<void()> on_end);

// The controller's one owner of the broker: which gate is selected, the
// token of the current start, and its live attachment. A retirement advances
// the token, so the late results of an older start are refused.
class Owner {
 public:
  using NextGate = std::function<std::shared_ptr<Gate>()>;
  using Guard = std::function<bool(const Owner&)>;
  struct Retired {
    std::function<void()> cancel;  // the cancelled start's, to call outside the lock
    std::shared_ptr<desktopbroker::Attachment> attachment;  // to close outside the lock
    std::shared_ptr<Gate> next;                             // the newly selected gate
  };
  struct Started {
    std::uint64_t token = 0;
    Context ctx;
  };

  void SetGate(std::shared_ptr<Gate> gate);
  std::shared_ptr<Gate> CurrentGate() const;
  // Calls `install` with `gate` under the owner's lock when it is selected.
  bool InstallIfCurrent(const std::shared_ptr<Gate>& gate,
                        const std::function<void(const std::shared_ptr<Gate>&)>& install);
  // A new start for the selected `gate`; none while one runs or is live.
  std::optional<Started> Begin(const std::shared_ptr<Gate>& gate);
  bool Publish(std::uint64_t token, const std::shared_ptr<Gate>& gate,
               std::shared_ptr<desktopbroker::Attachment> attachment);
  // Ends a start that produced no attachment.
  void ClearStarting(std::uint64_t token);
  // Retires the start and attachment and selects `next`'s gate (none without
  // it); with `only_if_current`, only for the current token of a start that
  // runs or is live. `guard`, called under the lock, may still refuse.
  std::optional<Retired> RetireIf(std::uint64_t token, bool only_if_current, const Guard& guard,
                                  const NextGate& next);
  std::optional<Retired> Retire(std::uint64_t token, bool only_if_current, const NextGate& next);
  // For a guard: whether `gate` is selected (the lock is held there).
  bool SelectedLocked(const std::shared_ptr<Gate>& gate) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t token_ = 0;                            // guarded by mu_
  std::optional<Context> cancel_;                      // guarded by mu_
  std::shared_ptr<desktopbroker::Attachment> client_;  // guarded by mu_
  std::shared_ptr<Gate> gate_;                         // guarded by mu_
};

}  // namespace qv::hostbroker
