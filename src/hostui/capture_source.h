// The controller's capture-source control and screen-lock probes.
//
// An installed copy would serve the "service" and "console" capture sources
// through the desktop broker gate; this build runs portable only, so the
// configuration at connect clears the client's capture-source hooks and
// selects no gate, and every broker path answers at once: the signaling
// client and its peers decide capture sources alone, capturing locally.
//
// The live part is the screen-lock test the signaling client asks before a
// pre-approved connection: logind's LockedHint on this platform (the
// clipboard's lock source). Without any lock source the screen counts as
// unlocked, as everywhere else in the host, and that is logged once.
//
// Owned by the controller; thread-safe. Lock order: the broker owner's lock
// before mu_, both before the signaling client's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hostui/desktopinstall/state.h"
#include "hostui/hostbroker/gate.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::signaling {
class Client;
}  // namespace qv::signaling

namespace qv::hostui {

// The screen-lock test of the controller's probes.
class ScreenLock {
 public:
  // `source` may be null (no lock source on this machine); it must outlive
  // this object.
  explicit ScreenLock(platform::LockSource* source) : source_(source) {}

  // True while the screen is locked. A source that does not answer counts
  // as locked: a pre-approved start must not slip past an unknown lock.
  bool Locked();

 private:
  platform::LockSource* const source_;
  std::once_flag no_source_logged_;
};

// What a broker activation reports to its continuation.
enum class BrokerActivationOutcome { kNotActivated, kStartFailed, kActivated };

class CaptureSourceControl {
 public:
  using Continuation = std::function<void(BrokerActivationOutcome, std::uint32_t session)>;

  explicit CaptureSourceControl(platform::LockSource* lock_source) : lock_(lock_source) {}

  // At connect, after the client's handlers: a copy that does not run
  // installed (every copy of this build) clears the prepare and abort hooks
  // and selects no broker gate; the committed hook and the client's desktop
  // backend stay unset.
  void ConfigureDesktopBackend(signaling::Client& client, const desktopinstall::State& state);

  // The client's hooks, were they installed: no backend, nothing to roll back.
  std::shared_ptr<webrtc::capturesource::DesktopBackend> PrepareCaptureSource(
      const std::string& source);
  void AbortCaptureSource(const std::string& source);
  // Session state "active" and the committed hook: nothing without a broker.
  void ActivateCommittedBrokerTarget();
  // Continues with kNotActivated at once without a broker.
  void ScheduleBrokerActivationThen(const std::string& target, const Continuation& then);
  // Retires the broker's start and gate and keeps `target` ("console", any
  // other non-empty text "own", empty: unchanged) as the wanted target. On
  // connect, reconnect, shutdown and the session states "ended" ("own"),
  // "suspended" and "recovering". Answers whether it retired.
  bool RetireBrokerTo(const std::string& target);

  std::string BrokerTarget() const;
  bool BrokerInstalled() const;
  hostbroker::Owner& broker() { return broker_; }

  // The probes handed to the signaling client.
  bool ConsoleRequestLocked() { return lock_.Locked(); }
  bool KeyRequestLocked() { return lock_.Locked(); }
  // Installs the pre-approval lock probe. (The key lock and key console
  // probes have no taker: key requests are refused before any probe is
  // asked while key grants are off in this build.)
  void InstallLockProbes(signaling::Client& client);

 private:
  ScreenLock lock_;
  hostbroker::Owner broker_;
  mutable std::mutex mu_;
  bool broker_installed_ = false;      // guarded by mu_
  std::string broker_target_ = "own";  // guarded by mu_
};

}  // namespace qv::hostui
