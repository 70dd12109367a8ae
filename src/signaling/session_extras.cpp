// What sits beside an approved session: the audio-off choice and status,
// abuse-report acknowledgements, elevation grants for the command console,
// diagnostics requests for the uploader; and the client's doors to the
// standing permissions, the lock gate and the pre-approval answers of this
// build.
#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "signaling/client.h"
#include "signaling/standing.h"

namespace qv::signaling {

// ---- Audio -----------------------------------------------------------------------

bool StandingPermissions::TurnOffAudio() {
  std::function<void(const audiohost::Status&)> handler;
  {
    std::lock_guard lock(client_.mu_);
    if (client_.approved_request_id_.empty()) return false;
    // The choice outlives a return by reattach or ticket.
    audio_off_ = true;
    if (auto it = approvals_.find(client_.approved_admin_id_); it != approvals_.end()) {
      it->second->audio_off = true;
    }
    if (pending_reattach_) pending_reattach_->audio_off = true;
    if (ticket_) ticket_->audio_off = true;
    handler = audio_status_handler_;
  }
  // Audio capture is not supported here, so no audio host ever exists.
  const bool host = false;
  log::Printf("[AUDIO] «Выключить звук»: off for this approval (host=%t)", host);
  if (handler) handler(audiohost::Status{});
  return host;
}

void StandingPermissions::SetAudioStatusHandler(
    std::function<void(const audiohost::Status&)> handler) {
  std::lock_guard lock(client_.mu_);
  audio_status_handler_ = std::move(handler);
}

// ---- Abuse reports ---------------------------------------------------------------

void StandingPermissions::SetAbuseReportAckHandler(
    std::function<void(const AbuseReportAckPayload&)> handler) {
  std::lock_guard lock(client_.mu_);
  abuse_ack_handler_ = std::move(handler);
}

void StandingPermissions::OnAbuseReportAck(const AbuseReportAckPayload& p) {
  std::function<void(const AbuseReportAckPayload&)> handler;
  {
    std::lock_guard lock(client_.mu_);
    handler = abuse_ack_handler_;
  }
  // The controller knows which reports it sent; one it never sent is its
  // to ignore.
  if (handler) handler(p);
}

// ---- Elevation grants -------------------------------------------------------------

void StandingPermissions::OnElevationGrant(const ElevationGrantPayload& p) {
  Client& c = client_;
  std::string reason;
  std::optional<WallTime> capped;
  std::shared_ptr<commandexec::Host> host;
  if (auto parsed = ParseRFC3339(p.expires_at); !parsed) {
    reason = "invalid_expiry";
  } else {
    const WallTime now = c.clock_.Now();
    capped = std::min(*parsed, now + limits_.elevation_cap);
    if (!(now < *capped)) reason = "grant_expired";
  }
  if (reason.empty()) {
    std::lock_guard lock(c.mu_);
    if (c.closed_) {
      reason = "client_closed";
    } else if (p.session_id.empty() || p.session_id != c.session_id_) {
      reason = "session_mismatch";
    } else if (c.approved_session_id_ != p.session_id) {
      reason = "session_not_approved";
    } else if (p.admin_id != c.approved_admin_id_) {
      reason = "operator_mismatch";
    } else if (p.request_id != c.approved_request_id_) {
      reason = "approval_mismatch";
    } else if (!c.command_host_) {
      reason = "command_host_unavailable";
    } else {
      host = c.command_host_;
    }
  }
  if (reason.empty()) {
    commandexec::ElevationGrantOffer offer;
    offer.grant_id = p.grant_id;
    offer.session_id = p.session_id;
    offer.request_id = p.request_id;
    offer.generation = p.generation;
    offer.task_id = p.task_id;
    offer.step_index = static_cast<int>(std::clamp<std::int64_t>(
        p.step_index, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    offer.command_sha256 = p.command_sha256;
    offer.expires = capped;
    offer.expires_at = p.expires_at;
    offer.signature = p.signature;
    if (!host->GrantElevation(offer)) reason = "grant_refused";
  }
  ElevationGrantAckPayload ack;
  ack.session_id = p.session_id;
  ack.grant_id = p.grant_id;
  ack.accepted = reason.empty();
  ack.reason = reason;
  if (reason.empty()) {
    log::Printf("[ELEVATION] grant stored for session %s", p.session_id);
  } else {
    log::Printf("[ELEVATION] grant rejected: %s", reason);
  }
  c.SendMessage("elevation_grant_ack", EncodePayload(ack));
}

// ---- Diagnostics requests ------------------------------------------------------------

void StandingPermissions::SetDiagnosticsUploader(
    std::shared_ptr<DiagnosticsUploadHandler> uploader) {
  std::lock_guard lock(client_.mu_);
  diag_uploader_ = std::move(uploader);
}

void StandingPermissions::OnDiagUploadRequest(const DiagUploadRequestPayload& p) {
  Client& c = client_;
  auto expiry = ParseRFC3339(p.expires_at);
  if (!expiry) {
    log::Print("[DIAG] ignoring host report request: invalid expiry");
    return;
  }
  std::shared_ptr<DiagnosticsUploadHandler> uploader;
  bool match;
  {
    std::lock_guard lock(c.mu_);
    match = !p.session_id.empty() && p.session_id == c.session_id_ && !c.closed_;
    uploader = diag_uploader_;
    // Set before the uploader's own checks: the window shows that the log
    // was asked for even when the uploader then declines.
    if (match && uploader) diag_uploaded_at_ = c.clock_.Now();
  }
  if (!match) {
    log::Print("[DIAG] ignoring host report request: session mismatch");
    return;
  }
  if (!uploader) {
    log::Print("[DIAG] ignoring host report request: uploader unavailable");
    return;
  }
  log::Printf("[DIAG] host log requested by the server (trigger=%s); shown in the window",
              p.trigger);
  c.EmitCurrentState("");
  diagupload::Request r;
  r.session_id = p.session_id;
  r.report_id = p.report_id;
  r.upload_token = p.upload_token;
  r.expires_at = *expiry;
  r.max_bytes = p.max_bytes;
  r.since_seconds = p.since_seconds;
  r.trigger = p.trigger;
  uploader->HandleRequest(r);
}

// ---- Broker grants -------------------------------------------------------------------

Result<BrokerGrantResponsePayload> StandingPermissions::RequestBrokerGrant(
    std::stop_token stop, BrokerGrantRequestPayload p) {
  static const Error requires_approval =
      Error::New("signaling: broker grant requires the approved request");
  static const Error not_bound =
      Error::New("signaling: broker grant is not bound to the current approval");
  static const Error not_delivered =
      Error::New("signaling: broker grant request was not delivered");
  static const Error canceled = Error::New("signaling: broker grant request canceled");
  Client& c = client_;
  p.correlation_id = c.new_uuid_();
  if (p.expected_approval_request_id.empty()) return Fail(requires_approval);
  auto slot = std::make_shared<std::optional<BrokerGrantResponsePayload>>();
  {
    std::lock_guard lock(c.mu_);
    if (c.closed_ || c.suspended_ || c.approved_session_id_.empty() ||
        p.expected_approval_request_id != c.approved_request_id_ ||
        (p.expected_generation != 0 && p.expected_generation != c.resume_generation_)) {
      return Fail(not_bound);
    }
    // Registered before the write: the answer may come before the wait.
    broker_waiters_[p.correlation_id] = slot;
  }
  auto drop = [&] {
    std::lock_guard lock(c.mu_);
    broker_waiters_.erase(p.correlation_id);
  };
  // Straight through the write path: no attempt fence applies to it.
  if (!c.WriteData(EncodeMessage(MakeMessage("broker_grant_request", p)))) {
    drop();
    return Fail(not_delivered);
  }
  std::unique_lock lock(c.mu_);
  if (!broker_cv_.wait(lock, stop, [&] { return slot->has_value(); })) {
    broker_waiters_.erase(p.correlation_id);
    return Fail(canceled);
  }
  BrokerGrantResponsePayload r = std::move(**slot);
  if (r.ticket.empty()) {
    return Fail(Error::WithValue("signaling: broker grant denied: " + r.reason,
                                 BrokerGrantDenied{r.reason}));
  }
  return r;
}

void StandingPermissions::OnBrokerGrantResponse(const BrokerGrantResponsePayload& p) {
  if (p.correlation_id.empty()) return;
  std::lock_guard lock(client_.mu_);
  auto it = broker_waiters_.find(p.correlation_id);
  if (it == broker_waiters_.end()) return;  // nobody asked, or asked and gave up
  BrokerGrantResponsePayload r = p;
  // A grant for an approval that ended is no grant.
  if (client_.closed_ || client_.suspended_ || client_.approved_session_id_.empty()) {
    r.ticket.clear();
    r.reason = "approval_ended";
  }
  *it->second = std::move(r);
  broker_waiters_.erase(it);
  broker_cv_.notify_all();
}

// ---- The client's doors ------------------------------------------------------------

Result<BrokerGrantResponsePayload> Client::RequestBrokerGrant(std::stop_token stop,
                                                              BrokerGrantRequestPayload p) {
  static const Error unavailable = Error::New("signaling: broker grants are not available");
  if (!standing_) return Fail(unavailable);
  return standing_->RequestBrokerGrant(std::move(stop), std::move(p));
}

bool Client::CancelPendingRestart() { return standing_ && standing_->CancelPendingRestart(); }

bool Client::ClearReattachApprovals() { return standing_ && standing_->ClearReattachApprovals(); }

bool Client::TurnOffAudio() { return standing_ && standing_->TurnOffAudio(); }

void Client::SetAudioStatusHandler(std::function<void(const audiohost::Status&)> handler) {
  if (standing_) standing_->SetAudioStatusHandler(std::move(handler));
}

void Client::SetAbuseReportAckHandler(std::function<void(const AbuseReportAckPayload&)> handler) {
  if (standing_) standing_->SetAbuseReportAckHandler(std::move(handler));
}

void Client::SetDiagnosticsUploader(std::shared_ptr<DiagnosticsUploadHandler> uploader) {
  if (standing_) standing_->SetDiagnosticsUploader(std::move(uploader));
}

StandingPermissions::Approvals Client::StandingApprovals() {
  return standing_ ? standing_->CurrentApprovals() : StandingPermissions::Approvals{};
}

Result<std::chrono::system_clock::time_point> Client::ArmPreApproval(std::chrono::nanoseconds d) {
  (void)d;
  static const Error err = Error::New("temporary access is not in this build");
  return Fail(err);
}

bool Client::DisarmPreApproval(const std::string& reason) {
  (void)reason;
  return false;
}

bool Client::DismissPreApprovalReceipt() { return false; }

std::pair<bool, std::chrono::system_clock::time_point> Client::PreApprovalStatus() {
  return {false, {}};
}

bool Client::ApprovalAwaitingConfirmation() {
  std::lock_guard lock(mu_);
  if (closed_ || approved_session_id_.empty() || approved_request_id_.empty()) return false;
  return suspended_ || approved_session_id_ != session_id_ || approved_agent_id_.empty() ||
         approved_admin_instance_.empty() || instance_id_.empty() || resume_proof_.empty() ||
         resume_generation_ == 0 || !approved_permissions_;
}

// ---- Lock gate and owner reach -----------------------------------------------------------

bool Client::LockGated() {
  std::lock_guard lock(mu_);
  return lock_gated_ && !approved_session_id_.empty();
}

std::pair<std::string, std::string> Client::ReachSession() {
  std::lock_guard lock(mu_);
  // Lock-screen reach is held off in this build: no session carries a mode.
  if (approved_session_id_.empty()) return {};
  return {approved_session_id_, std::string()};
}

bool Client::EndReachGrant(const std::string& detail) {
  (void)detail;
  return false;
}

std::function<bool()> Client::LockGateBlockedFor(const std::string& request_id) {
  // Held by the console and the file host, which may outlive the client:
  // they reach it through the callback gate.
  std::shared_ptr<CallbackGate> gate = callback_gate_;
  return [gate, request_id] {
    std::shared_lock hold(gate->mu);
    Client* c = gate->client;
    if (c == nullptr) return false;
    std::function<bool()> probe;
    std::function<bool()> active;
    {
      std::lock_guard lock(c->mu_);
      if (!c->lock_gated_ || c->approved_request_id_ != request_id) return false;
      probe = c->pre_approval_lock_probe_;
      active = c->lock_gate_active_probe_;
    }
    // No way to read the lock: the gate stays shut for the session.
    if (!probe || probe()) return true;
    if (active && !active()) return true;
    std::shared_ptr<clipboard::Watcher> watcher;
    bool opened = false;
    {
      std::lock_guard lock(c->mu_);
      if (c->lock_gated_ && c->approved_request_id_ == request_id) {
        c->lock_gated_ = false;
        opened = true;
        watcher = c->clipboard_host_;
      }
    }
    if (opened) {
      log::Print(
          "[LOCKGATE] Windows unlocked: commands, files and the clipboard open for this session");
      if (watcher) watcher->NoteUnlocked();
    }
    return false;
  };
}

}  // namespace qv::signaling
