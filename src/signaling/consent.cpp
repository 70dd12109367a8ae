// Connection requests and the decisions on them: the intake of
// "connection_request" in its order of checks, the one pending consent and its
// timer, the commit of an approval (from the dialog or a standing
// permission), the user's refusal and revoke, and the clearing of an approval.
//
// A pending consent ends exactly once: every path that decides it (a
// decision, an automatic approval, the timer, a cancellation, the end of the
// session) first tests under mu_ that the same request is still the pending
// one, and the others then find it gone.
#include <algorithm>
#include <thread>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "signaling/client.h"
#include "signaling/identity_checks.h"
#include "signaling/operator_offer.h"
#include "signaling/permissions.h"
#include "signaling/standing.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;

// However far ahead the service puts a request's expiry, the user is asked
// for at most this long.
constexpr std::chrono::seconds kConsentCap{120};

bool ListHolds(const std::optional<std::vector<std::string>>& list, std::string_view word) {
  return list && std::find(list->begin(), list->end(), word) != list->end();
}

std::string SourceLogWord(const std::string& source) { return source.empty() ? "dialog" : source; }

std::string ListText(const std::vector<std::string>& v) { return Sprintf("%v", v); }

SessionState State(std::string session_id, std::string state, std::string reason = {},
                   std::string code = {}) {
  SessionState s;
  s.session_id = std::move(session_id);
  s.state = std::move(state);
  s.reason = std::move(reason);
  s.code = std::move(code);
  return s;
}

SessionState WithOperator(SessionState s, std::string admin_id, std::string admin_email,
                          std::string admin_name = {}) {
  s.admin_id = std::move(admin_id);
  s.admin_email = std::move(admin_email);
  s.admin_name = std::move(admin_name);
  return s;
}

}  // namespace

const Error& ErrConsentNotPending() {
  static const Error err = Error::New("consent request is not pending");
  return err;
}

const Error& ErrConsentExpired() {
  static const Error err = Error::New("consent request expired");
  return err;
}

const Error& ErrTicketFenced() {
  static const Error err = Error::New("restart auto-approval fenced");
  return err;
}

void Client::SetConsentHandler(std::shared_ptr<ConsentHandler> handler) {
  std::lock_guard lock(mu_);
  consent_handler_ = std::move(handler);
}

void Client::SetPreApprovalLockProbe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  pre_approval_lock_probe_ = std::move(probe);
}

void Client::SetLockGateActiveProbe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  lock_gate_active_probe_ = std::move(probe);
}

// ---- Intake ---------------------------------------------------------------------

void Client::HandleConnectionRequest(const ConnectionRequestPayload& p) {
  const std::string email = SanitizeOperatorEmail(p.admin_email);
  auto parsed = ParseRFC3339(p.expires_at);
  if (!parsed) {
    DenyRequest(p.request_id, p.session_id, "invalid_expiry");
    return;
  }
  const WallTime arrival = clock_.Now();
  const WallTime expires = std::min(*parsed, arrival + std::chrono::nanoseconds(kConsentCap));
  const MonoTime mono_expires = clock_.Monotonic() + (expires - arrival);
  auto lapsed = [&] { return !(clock_.Now() < expires) || !(clock_.Monotonic() < mono_expires); };

  // The probes may block: they are read under the lock and asked outside it.
  const bool key_request = p.auth == "key";
  std::optional<bool> screen_locked;
  bool lock_gated = false;
  if (!key_request) {
    std::function<bool()> lock_probe;
    std::function<bool()> gate_probe;
    {
      std::lock_guard lock(mu_);
      lock_probe = pre_approval_lock_probe_;
      gate_probe = lock_gate_active_probe_;
    }
    if (lock_probe) screen_locked = lock_probe();
    if (gate_probe) lock_gated = !gate_probe();
  }

  // From the busy test to the setting of the pending consent the decision is
  // one piece under the lock.
  std::unique_lock lock(mu_);
  const WallTime now = clock_.Now();
  {
    const bool fits =
        !session_id_.empty() && session_id_ == p.session_id && !p.request_id.empty() && !lapsed();
    const bool key_grant = seams_.KeyGrantExistsLocked();
    const bool busy = pending_consent_.has_value() || key_grant;
    const bool approved = !approved_session_id_.empty();
    if (!fits || busy || approved) {
      std::string reason = key_request && key_grant ? "key_busy"
                           : busy                   ? "request_already_pending"
                           : approved               ? "session_already_approved"
                           : !lapsed()              ? "session_mismatch"
                                                    : "expired";
      lock.unlock();
      DenyRequest(p.request_id, p.session_id, reason);
      return;
    }
  }
  if (key_request) {
    lock.unlock();
    const std::string refusal = seams_.HandleKeyRequest(p);
    if (!refusal.empty()) DenyRequest(p.request_id, p.session_id, refusal);
    return;
  }

  std::shared_ptr<const pqsession::OperatorKey> op_key;
  {
    Result<std::shared_ptr<pqsession::P256OperatorKey>> key = ParseOperatorKey(p.client_key);
    if (key) {
      op_key = *key;
    } else if (!kOperatorKeyOptional) {
      lock.unlock();
      log::Printf("[OPKEY] request %s denied: %v", p.request_id, key.error());
      DenyRequest(p.request_id, p.session_id, "client_key");
      return;
    }
  }

  // Standing permissions, in order. Log lines wait for the lock's release.
  std::vector<std::string> lines;
  const std::vector<std::string> requested = p.permissions.value_or(std::vector<std::string>{});
  std::string source;
  std::string ticket_rejection;
  StandingDecision reattach;
  if (p.require_consent) {
    seams_.ClearReattachApprovalLocked(p.admin_id);
    lines.emplace_back("[REATTACH] not eligible: server_requires_consent (reattach=not_eligible)");
  } else if (!p.restart_ticket.empty()) {
    StandingDecision d =
        seams_.RestartTicketDecisionLocked(p.restart_ticket, p.admin_id, requested, now);
    if (d.approved && !SameOperatorKey(d.key, op_key)) {
      d.approved = false;
      d.reason = "client_key";
    }
    if (d.approved) {
      source = "ticket";
    } else {
      ticket_rejection = d.reason;
    }
  }
  auto refuse_locked = [&](const std::string& line, const std::string& detail) {
    const std::string code = session_code_value_;
    lock.unlock();
    for (const auto& l : lines) log::Print(l);
    log::Print(line);
    DenyRequest(p.request_id, p.session_id, "host_locked", detail);
    PublishState(State(p.session_id, "waiting", "", code));
  };
  if (source != "ticket" && ListHolds(p.owner_reach, "locked") && screen_locked.value_or(false)) {
    refuse_locked("[OWNERREACH] refused: host_locked detail=no_reach", "no_reach");
    return;
  }
  if (source.empty() && !p.require_consent) {
    if (seams_.ReattachKeyDiffersLocked(p.admin_id, op_key)) {
      lines.emplace_back("[REATTACH] not eligible: client_key (reattach=not_eligible)");
    } else {
      reattach = seams_.ReattachDecisionLocked(p.admin_id, requested, now);
      if (reattach.approved) {
        source = "reattach";
      } else {
        lines.push_back(
            Sprintf("[REATTACH] not eligible: %s (reattach=not_eligible)", reattach.reason));
      }
    }
  }
  if (source.empty() && !p.require_consent) {
    const StandingDecision pre = seams_.PreApprovalEligibleLocked(now);
    if (p.via == "computer") {
      if (pre.approved) {
        lines.emplace_back(
            "[PREAPPROVAL] not used: computer connect shows the dialog; arming kept");
      }
    } else if (pre.approved && screen_locked.value_or(false)) {
      refuse_locked("[PREAPPROVAL] refused locked start; approval not consumed", "");
      return;
    } else if (pre.approved) {
      source = "preapproval";
    } else if (pre.reason != "no_preapproval") {
      lines.push_back(Sprintf("[PREAPPROVAL] not eligible: %s", pre.reason));
    }
  }
  if (source.empty() && !consent_handler_) {
    lock.unlock();
    for (const auto& l : lines) log::Print(l);
    if (p.require_consent) seams_.PublishReattachStateAsync();
    log::Printf("Connection request %s denied: no local consent provider", p.request_id);
    DenyRequest(p.request_id, p.session_id, "no_local_consent_provider");
    return;
  }

  ConsentRequest r;
  r.request_id = p.request_id;
  r.session_id = p.session_id;
  r.admin_id = p.admin_id;
  r.admin_email = email;
  r.permissions = p.permissions;
  r.expires_at = expires;
  r.client_key = op_key;
  {
    OperatorClaims claims;
    claims.verified = p.operator_verified;
    claims.account_age_days = p.operator_account_age_days;
    claims.country = p.operator_country;
    claims.plan = p.operator_plan;
    claims.plan_paid = p.operator_plan_paid;
    claims.name = p.operator_name;
    r.identity = ConsentIdentityFrom(claims);
  }
  {
    const std::optional<ComputerStatePayload>& state = computer_state_;
    FirmConsentFields firm;
    firm.operator_is_owner = p.operator_is_owner && p.via == "computer" && state &&
                             state->enrolled && state->owner_kind == "user" &&
                             !state->owner_id.empty() && state->owner_id == p.admin_id;
    std::optional<ComputerOwnership> ownership;
    if (state) ownership = ComputerOwnership{state->enrolled, state->owner_kind, state->firm_label};
    ApplyFirmConsentFields(firm, ownership,
                           FirmClaims{p.via, p.firm_label, p.assigned_at, p.assigned_by_label});
    r.operator_is_owner = firm.operator_is_owner;
    r.firm_computer = firm.firm_computer;
    r.firm_label = firm.firm_label;
    r.assigned_at = firm.assigned_at;
    r.assigned_by_label = firm.assigned_by_label;
  }
  std::vector<std::string> grant;
  std::optional<WallTime> reattach_until;
  if (source == "ticket") {
    grant = IntersectPermissions(requested, seams_.UseRestartTicketLocked());
  } else if (source == "reattach") {
    grant = reattach.rights;
  } else if (source == "preapproval") {
    const StandingDecision used = seams_.UsePreApprovalLocked(
        ConsentRequestRef{p.request_id, p.session_id, p.admin_id, email});
    grant = IntersectPermissions(requested, used.rights);
    reattach_until = used.until_time;
  } else {
    grant = requested;
  }
  const std::uint64_t ticket_epoch = seams_.RestartTicketEpochLocked();
  SetPendingConsentLocked(r);
  std::shared_ptr<ConsentHandler> handler = consent_handler_;
  lock.unlock();
  DrainStaleTimers();
  for (const auto& l : lines) log::Print(l);
  if (p.require_consent) seams_.PublishReattachStateAsync();

  if (source == "ticket" || source == "reattach") {
    lock_gated = lock_gated || screen_locked.value_or(true);
  } else {
    lock_gated = source == "preapproval";
  }

  if (!source.empty()) {
    if (source == "preapproval") {
      log::Printf("[PREAPPROVAL] approved for operator %s (preapproval=used)",
                  OperatorLogID(p.admin_id));
    } else if (source == "ticket") {
      log::Printf("[RESTART] auto-approved by restart ticket requested=%v granted=%v",
                  ListText(requested), ListText(grant));
    } else {
      log::Printf(
          "[REATTACH] approved for operator %s until %s (reattach=approved) "
          "requested=%v granted=%v",
          OperatorLogID(p.admin_id), reattach.until, ListText(requested), ListText(grant));
    }
    Commit commit;
    commit.request_id = p.request_id;
    commit.rights = grant;
    commit.local = true;
    commit.ticket_epoch = ticket_epoch;
    commit.ticket_fence = source == "ticket";
    commit.reattach = source == "preapproval";
    commit.source = source;
    commit.reattach_until = reattach_until;
    auto committed = ApproveFenced(commit);
    if (committed) {
      std::lock_guard relock(mu_);
      if (source == "ticket" || source == "reattach") {
        seams_.SetPendingReturnedLocked(
            p.request_id, email.empty() ? OperatorLogID(p.admin_id) : email, clock_.Now());
      }
      if (lock_gated && approved_request_id_ == p.request_id) {
        lock_gated_ = true;
        if (source == "preapproval") {
          log::Print(
              "[LOCKGATE] preapproval entry: commands, files and the clipboard open at "
              "the first unlocked reading");
        } else {
          log::Printf(
              "[LOCKGATE] %s entry on a locked computer: picture and input only until "
              "Windows is unlocked",
              source);
        }
      }
      return;
    }
    if (source == "preapproval") seams_.RestorePreApprovalUse();
    if (lapsed()) {
      log::Print("[RESTART] auto-approval failed after the request expired");
      {
        std::lock_guard relock(mu_);
        if (pending_consent_ && pending_consent_->request_id == p.request_id) {
          pending_consent_.reset();
          StopConsentTimerLocked();
        }
      }
      DrainStaleTimers();
      return;
    }
    log::Print(Is(committed.error(), ErrTicketFenced())
                   ? "[RESTART] auto-approval cancelled locally; falling back to local consent"
                   : "[RESTART] auto-approval failed; falling back to local consent");
    // Whatever the fallback finds, the request is answered: asked of the
    // user, or refused with the word of the check that stops it.
    std::string refusal;
    {
      std::lock_guard relock(mu_);
      const bool ours = pending_consent_ && pending_consent_->request_id == p.request_id;
      if (pending_consent_ && !ours) {
        refusal = "request_already_pending";
      } else if (!approved_session_id_.empty()) {
        refusal = "session_already_approved";
        if (ours) {
          pending_consent_.reset();
          StopConsentTimerLocked();
        }
      } else {
        // A fenced commit leaves the request pending with its timer.
        if (!ours) SetPendingConsentLocked(r);
        handler = consent_handler_;
        if (!handler) {
          pending_consent_.reset();
          StopConsentTimerLocked();
          refusal = "no_local_consent_provider";
        }
      }
    }
    DrainStaleTimers();
    if (!refusal.empty()) {
      DenyRequest(p.request_id, p.session_id, refusal);
      return;
    }
    handler->OnConsentRequest(r);
  } else {
    if (!ticket_rejection.empty()) log::Printf("[RESTART] ticket rejected: %s", ticket_rejection);
    log::Printf("Connection request %s from %s requires local approval", p.request_id, email);
    handler->OnConsentRequest(r);
  }
  PublishState(WithOperator(State(p.session_id, "requesting"), p.admin_id, email));
}

void Client::SetPendingConsentLocked(ConsentRequest request) {
  StopConsentTimerLocked();
  const WallTime now = clock_.Now();
  const auto left = std::max<std::chrono::nanoseconds>(0ns, request.expires_at - now);
  pending_consent_mono_expiry_ = clock_.Monotonic() + left;
  const std::uint64_t seq = ++consent_seq_;
  const std::string id = request.request_id;
  pending_consent_ = std::move(request);
  consent_timer_ = clock_.AfterFunc(left, [this, id, seq] { ExpireConsent(id, seq); });
}

void Client::StopConsentTimerLocked() {
  if (!consent_timer_) return;
  // As with the recovery timer: its callback may be waiting for mu_, so it is
  // pushed out of reach and destroyed once mu_ is released.
  consent_timer_->Reset(std::chrono::nanoseconds::max());
  stale_timers_.push_back(std::move(consent_timer_));
}

std::optional<ConsentRequest> Client::TakePendingConsentLocked() {
  std::optional<ConsentRequest> out = std::move(pending_consent_);
  pending_consent_.reset();
  StopConsentTimerLocked();
  return out;
}

std::optional<std::string> Client::TakePendingConsentForLocked(const std::string& request_id) {
  if (!pending_consent_ || pending_consent_->request_id != request_id) return std::nullopt;
  return TakePendingConsentLocked()->admin_id;
}

std::optional<SessionState> Client::PendingConsentStateLocked() const {
  if (!pending_consent_) return std::nullopt;
  return WithOperator(State(pending_consent_->session_id, "requesting"), pending_consent_->admin_id,
                      pending_consent_->admin_email);
}

bool Client::ConsentLiveLocked(const ConsentRequest& r) const {
  return clock_.Now() < r.expires_at && clock_.Monotonic() < pending_consent_mono_expiry_;
}

// ---- Decisions ------------------------------------------------------------------

Result<void> Client::Approve(const std::string& request_id) {
  return ApproveDialog(request_id, std::nullopt, /*local=*/false);
}

Result<void> Client::ApproveWithPermissions(const std::string& request_id,
                                            std::optional<std::vector<std::string>> rights) {
  return ApproveDialog(request_id, rights.value_or(std::vector<std::string>{}), /*local=*/true);
}

Result<void> Client::ApproveDialog(const std::string& request_id,
                                   std::optional<std::vector<std::string>> rights, bool local) {
  Commit commit;
  commit.request_id = request_id;
  commit.rights = std::move(rights);
  commit.local = local;
  commit.reattach = true;
  auto committed = ApproveFenced(commit);
  if (!committed) return committed;
  std::lock_guard lock(mu_);
  seams_.ClearReturnedLocked();
  return {};
}

Result<void> Client::ApproveFenced(const Commit& c) {
  ConsentRequest r;
  std::optional<std::vector<std::string>> rights = c.rights;
  std::shared_ptr<ConsentHandler> handler;
  std::string consumed_line;
  {
    std::unique_lock lock(mu_);
    if (c.ticket_fence && c.ticket_epoch != seams_.RestartTicketEpochLocked()) {
      return Fail(ErrTicketFenced());
    }
    if (!pending_consent_ || pending_consent_->request_id != c.request_id) {
      return Fail(ErrConsentNotPending());
    }
    if (!ConsentLiveLocked(*pending_consent_)) {
      r = *TakePendingConsentLocked();
      seams_.DropPendingReattachLocked();
      handler = consent_handler_;
      lock.unlock();
      DrainStaleTimers();
      if (handler) handler->OnConsentClosed(r.request_id, "expired");
      DenyRequest(r.request_id, r.session_id, "expired");
      return Fail(ErrConsentExpired());
    }
    r = *TakePendingConsentLocked();

    // Audio needs this computer's support, and a pre-approval never grants it.
    const bool supported = seams_.AudioSupported();
    audio_requested_unsupported_ =
        ListHolds(rights, "audio") && c.source != "preapproval" && !supported;
    if (rights && (c.source == "preapproval" || !supported)) {
      std::erase(*rights, std::string("audio"));
    }

    if (c.source != "ticket") {
      if (auto holder = seams_.RestartTicketOperatorLocked()) {
        const bool same = *holder == r.admin_id;
        seams_.ClearRestartTicketLocked();
        consumed_line = Sprintf("[RESTART] ticket consumed by the %s approval (same_operator=%t)",
                                SourceLogWord(c.source), same);
      }
    }

    approved_request_id_ = r.request_id;
    approved_session_id_ = r.session_id;
    approved_admin_id_ = r.admin_id;
    approved_admin_email_ = r.admin_email;
    approved_client_key_ = r.client_key;
    local_approval_set_ = c.local;
    local_permissions_ = rights.value_or(std::vector<std::string>{});
    lock_gated_ = false;
    std::optional<PendingReattach> reattach;
    if (c.reattach) {
      PendingReattach rec;
      rec.request_id = r.request_id;
      rec.session_id = r.session_id;
      rec.operator_id = r.admin_id;
      rec.display = r.admin_email;
      rec.key = r.client_key;
      rec.until = c.reattach_until;
      if (c.local) {
        rec.rights = rights.value_or(std::vector<std::string>{});
      } else {
        for (const auto& w : r.permissions.value_or(std::vector<std::string>{})) {
          if (w == "view" || w == "control") rec.rights.push_back(w);
        }
      }
      reattach = std::move(rec);
    }
    seams_.ApprovalCommittedLocked(r.admin_id, std::move(reattach));
    // Each approval starts on the service source, nothing chosen yet.
    ResetCaptureSourceLocked();

    // Every approval gets a policy of its own; whatever was built for the
    // previous one is fenced off with it.
    RevokeApprovedH264PolicyLocked();
    approved_h264_policy_ = video::NewH264SessionPolicy(/*software_only=*/false);
    FenceLocked();
    handler = consent_handler_;
    // Queued before the approval goes out: the service's confirmation may be
    // read and shown before this thread returns from the write, and the
    // window must not go back from "active" to "approving".
    QueueStateLocked(WithOperator(State(r.session_id, "approving"), r.admin_id, r.admin_email,
                                  r.OperatorDisplayName()));
  }
  DrainStaleTimers();
  if (!consumed_line.empty()) log::Print(consumed_line);
  if (handler) handler->OnConsentClosed(r.request_id, "approved");
  ConnectionDecisionPayload decision;
  decision.request_id = r.request_id;
  decision.session_id = r.session_id;
  decision.permissions = rights;
  decision.source = c.source;
  SendMessage("connection_approve", EncodePayload(decision));
  DeliverStates();
  return {};
}

Result<void> Client::Deny(const std::string& request_id, const std::string& reason) {
  ConsentRequest r;
  std::shared_ptr<ConsentHandler> handler;
  {
    std::lock_guard lock(mu_);
    if (!pending_consent_ || pending_consent_->request_id != request_id) {
      return Fail(ErrConsentNotPending());
    }
    r = *TakePendingConsentLocked();
    seams_.DropPendingReattachLocked();
    handler = consent_handler_;
  }
  DrainStaleTimers();
  if (handler) handler->OnConsentClosed(r.request_id, "denied");
  DenyRequest(r.request_id, r.session_id, reason.empty() ? "denied_by_host" : reason);
  PublishState(State(r.session_id, "waiting", "denied", ShownCode(r.session_id)));
  return {};
}

void Client::ExpireConsent(const std::string& request_id, std::uint64_t seq) {
  ConsentRequest r;
  {
    std::lock_guard lock(mu_);
    if (!pending_consent_ || pending_consent_->request_id != request_id || consent_seq_ != seq) {
      return;
    }
    r = *std::move(pending_consent_);
    pending_consent_.reset();
    // This is the timer's own callback: forgotten here, destroyed elsewhere.
    if (consent_timer_) stale_timers_.push_back(std::move(consent_timer_));
  }
  NotifyConsentClosed(r.request_id, "expired");
  DenyRequest(r.request_id, r.session_id, "expired");
  PublishState(State(r.session_id, "waiting", "request_expired", ShownCode(r.session_id)));
}

void Client::DenyRequest(const std::string& request_id, const std::string& session_id,
                         const std::string& reason, const std::string& detail) {
  if (request_id.empty()) return;
  ConnectionDecisionPayload p;
  p.request_id = request_id;
  p.session_id = session_id;
  p.reason = reason;
  p.detail = detail;
  SendMessage("connection_deny", EncodePayload(p));
}

std::string Client::ShownCode(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return !session_id.empty() && session_id == session_id_ ? session_code_value_ : std::string();
}

void Client::NotifyConsentClosed(const std::string& request_id, const std::string& reason) {
  std::shared_ptr<ConsentHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = consent_handler_;
  }
  if (handler) handler->OnConsentClosed(request_id, reason);
}

void Client::RevokeApprovedH264PolicyLocked() {
  if (!approved_h264_policy_) return;
  std::shared_ptr<video::H264SessionPolicy> old = std::move(approved_h264_policy_);
  approved_h264_policy_.reset();
  old->Revoke();
}

// ---- The user's revoke ------------------------------------------------------------

Client::RevokedLocally Client::RevokeLocal() {
  RevokedLocally out;
  std::string pending;
  std::optional<WallTime> armed;
  {
    std::lock_guard lock(mu_);
    out.session_id = session_id_;
    out.peers = TakeLivePeersLocked();
    pending = ClearConsentLocked();
    seams_.ClearRestartTicketLocked();
    seams_.ClearOperatorApprovalsLocked();
    armed = seams_.ArmedPreApprovalLocked();
    seams_.ClearPreApprovalLocked();
    session_id_.clear();
  }
  DrainStaleTimers();
  seams_.DropOrphanKeyGrant();
  seams_.PublishReattachStateAsync();
  if (armed) seams_.PublishPreApprovalEndedAsync(*armed);
  ClosePeers(out.peers);
  if (!pending.empty()) NotifyConsentClosed(pending, "revoked_by_host");
  PublishState(State(out.session_id, "ended", "revoked_by_host"));
  return out;
}

void Client::Revoke() {
  const RevokedLocally r = RevokeLocal();
  if (r.session_id.empty()) return;
  SessionRevokePayload p;
  p.session_id = r.session_id;
  p.reason = "revoked_by_host";
  async_.Post([this, payload = EncodePayload(p)] { SendMessage("session_revoke", payload); });
}

bool Client::RevokeAndClose(std::chrono::nanoseconds limit) {
  return RevokeAndCloseWith(limit, "revoked_by_host", "");
}

bool Client::RevokeAndCloseWith(std::chrono::nanoseconds limit, const std::string& reason,
                                const std::string& detail) {
  {
    std::lock_guard lock(mu_);
    if (terminal_) return false;
    terminal_ = true;
    if (limit <= 0ns) limit = write_timeout_ > 0ns ? write_timeout_ : std::chrono::nanoseconds(5s);
  }
  const MonoTime deadline = clock_.Monotonic() + limit;
  const RevokedLocally r = RevokeLocal();
  if (r.session_id.empty()) {
    Close();
    return false;
  }
  SessionRevokePayload p;
  p.session_id = r.session_id;
  p.reason = reason;
  p.detail = detail;
  const std::string frame = EncodeMessage(MakeMessage("session_revoke", p));
  // Never wait for the writer past the deadline: a write stuck on a dead
  // link must not hold the shutdown.
  // The lock is tried in short real-time slices while the deadline runs on
  // the host's clock: a writer that is only briefly busy is waited for at
  // once, whatever the clock is (a test's paused clock included).
  std::unique_lock writer(write_mu_, std::defer_lock);
  while (!writer.try_lock_for(2ms)) {
    if (deadline - clock_.Monotonic() <= 0ns) {
      Close();
      return false;
    }
  }
  bool written = false;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (!closed_) conn = conn_;
  }
  if (conn) {
    const auto left = std::max<std::chrono::nanoseconds>(0ns, deadline - clock_.Monotonic());
    written = conn->Write(Frame{FrameKind::kText, frame}, left).has_value();
  }
  writer.unlock();
  Close();
  return written;
}

}  // namespace qv::signaling
