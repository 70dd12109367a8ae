// Which desktop the approved session captures: the desktop backend the
// controller installed (a broker's capture, none on this platform), the
// source the approval committed to ("service", "session" or "console"), and
// whether a broker vouches that the desktop it serves is the user's own,
// which the clipboard watcher takes into its locked-desktop decision.
//
// Without a backend nothing here changes the source: every peer gets no
// backend and no capture-source capability, and the source stays "service".
#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

std::string NormalisedCaptureSource(const std::string& source) {
  return source == "console" || source == "session" ? source : std::string("service");
}

bool HoldsControl(const std::vector<std::string>& rights) {
  return std::ranges::find(rights, std::string_view("control")) != rights.end();
}

}  // namespace

void Client::SetDesktopBackend(std::shared_ptr<webrtc::capturesource::DesktopBackend> backend) {
  {
    std::lock_guard lock(mu_);
    desktop_backend_ = std::move(backend);
  }
  async_.Post([this] { RefreshBrokerLockWitness(); });
}

std::shared_ptr<webrtc::capturesource::DesktopBackend> Client::DesktopBackend() {
  std::lock_guard lock(mu_);
  return desktop_backend_;
}

void Client::SetCaptureSourceCommittedHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  capture_source_committed_ = std::move(handler);
}

void Client::SetCaptureSourcePrepareHandler(
    std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>(const std::string&)>
        handler) {
  std::lock_guard lock(mu_);
  capture_source_prepare_ = std::move(handler);
}

void Client::SetCaptureSourceAbortHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  capture_source_abort_ = std::move(handler);
}

std::string Client::CommittedCaptureSource() {
  std::lock_guard lock(mu_);
  return NormalisedCaptureSource(capture_source_);
}

void Client::NotifyCaptureSourceRetarget(const std::string& state) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  if (peer) peer->NotifyCaptureSourceRetarget(state);
}

void Client::ResetCaptureSourceLocked() {
  capture_source_ = "service";
  capture_source_chosen_ = false;
}

// ---- The broker lock witness ------------------------------------------------------

bool Client::BrokerLockWitnessFor(const std::shared_ptr<webrtc::capturesource::DesktopBackend>& b,
                                  const std::string& source) const {
  if (!b || NormalisedCaptureSource(source) == "session") return false;
  const auto* reporter = dynamic_cast<const BrokerOutcomeReporter*>(b.get());
  if (reporter == nullptr) return false;
  const std::optional<std::string> target = b->Target();
  if (!target || *target != "own") return false;
  const auto [err, ok] = reporter->Outcome();
  return !err && ok;
}

void Client::RefreshBrokerLockWitness() {
  std::lock_guard serial(witness_mu_);
  std::shared_ptr<clipboard::Watcher> watcher;
  bool witness;
  {
    // The backend's Target and Outcome are asked under mu_, so they must not
    // call back into the client.
    std::lock_guard lock(mu_);
    watcher = clipboard_host_;
    witness = BrokerLockWitnessFor(desktop_backend_, capture_source_);
  }
  if (watcher) watcher->SetBrokerLockWitness(witness);
}

// ---- The offer's start request -------------------------------------------------------

bool Client::StartSourceEligibleLocked() const {
  // The logon-host mode is off in this build.
  return !capture_source_chosen_ && desktop_backend_ != nullptr &&
         HasApprovedPermissionLocked("control");
}

Client::StartProbe Client::ProbeStartCaptureSource(const std::string& requested) {
  if (requested != "session") return StartProbe::kNothing;
  {
    std::lock_guard lock(mu_);
    if (!StartSourceEligibleLocked()) return StartProbe::kNothing;
  }
  if (!session_source_start_usable_()) return StartProbe::kNothing;
  if (auto first = session_source_first_frame_(); !first) {
    log::Printf("[CAPTURE] start source=session first frame failed: %v", first.error());
    return StartProbe::kFallback;
  }
  return StartProbe::kSession;
}

bool Client::ApplyStartCaptureSourceLocked(StartProbe probe) {
  if (probe == StartProbe::kNothing || !StartSourceEligibleLocked()) return false;
  capture_source_chosen_ = true;
  if (probe == StartProbe::kSession) {
    capture_source_ = "session";
    log::Print("[CAPTURE] start source=session requested_by=offer");
    return true;
  }
  capture_source_ = "service";
  log::Print("[CAPTURE] start source=service fallback=no_first_frame requested=session");
  return false;
}

// ---- The peer's capture-source callbacks ------------------------------------------------

void Client::AddCaptureSourceCallbacks(PeerConfig& cfg, const PeerAttempt& a) {
  const std::shared_ptr<CallbackGate> gate = callback_gate_;
  const bool control = HoldsControl(a.permissions);
  cfg.capture_source_authorized = [gate, a, control] {
    if (!control) return false;
    std::shared_lock g(gate->mu);
    if (gate->client == nullptr) return false;
    Client& c = *gate->client;
    std::lock_guard lock(c.mu_);
    return c.AttemptCurrentLocked(a);
  };
  cfg.prepare_capture_source = [gate](const std::string& source) {
    std::shared_ptr<webrtc::capturesource::DesktopBackend> backend;
    // "session" is this process's own desktop: the peer's local backend.
    if (source == "session") return backend;
    std::shared_lock g(gate->mu);
    if (gate->client == nullptr) return backend;
    Client& c = *gate->client;
    std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>(const std::string&)>
        prepare;
    {
      std::lock_guard lock(c.mu_);
      prepare = c.capture_source_prepare_;
      backend = c.desktop_backend_;
    }
    if (prepare) backend = prepare(source);
    return backend;
  };
  cfg.commit_capture_source = [gate, a, control](const std::string& source) {
    if (!control) return false;
    std::shared_lock g(gate->mu);
    if (gate->client == nullptr) return false;
    Client& c = *gate->client;
    const std::string normalised = NormalisedCaptureSource(source);
    std::function<void(const std::string&)> committed;
    {
      std::lock_guard lock(c.mu_);
      if (!c.AttemptCurrentLocked(a)) return false;
      c.capture_source_ = normalised;
      c.capture_source_chosen_ = true;
      committed = c.capture_source_committed_;
    }
    c.RefreshBrokerLockWitness();
    if (committed) committed(normalised);
    return true;
  };
  cfg.abort_capture_source = [gate](const std::string& source) {
    std::shared_lock g(gate->mu);
    if (gate->client == nullptr) return;
    Client& c = *gate->client;
    std::function<void(const std::string&)> abort;
    {
      std::lock_guard lock(c.mu_);
      abort = c.capture_source_abort_;
    }
    if (abort) abort(source);
    c.RefreshBrokerLockWitness();
  };
}

}  // namespace qv::signaling
