// Restart tickets and reattach approvals: what lets an operator of an approved
// session come back without a second question, for a bounded time.
//
// A ticket is a bearer secret: never logged, compared in constant time. Every
// timer callback checks under the client's lock that the record it was armed
// for is still the stored one; replaced timers are stopped and handed to the
// client's stale list, which is emptied once its lock is released (never
// from inside a timer's own callback).
#include "signaling/standing.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

bool HeldIn(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The requested rights a standing permission grants: "audio" it lacks is
// dropped, anything else beyond it refuses; duplicates go, order stays.
std::optional<std::vector<std::string>> WithinRights(const std::vector<std::string>& requested,
                                                     const std::vector<std::string>& held) {
  std::vector<std::string> out;
  for (const auto& r : requested) {
    if (r == "audio" && !HeldIn(held, "audio")) continue;
    if (!HeldIn(held, r)) return std::nullopt;
    if (!HeldIn(out, r)) out.push_back(r);
  }
  return out;
}

}  // namespace

std::string OperatorLogID(const std::string& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

bool SameOperatorKey(const std::shared_ptr<const pqsession::OperatorKey>& a,
                     const std::shared_ptr<const pqsession::OperatorKey>& b) {
  if (!a || !b) return !a && !b;
  return a->SPKI() == b->SPKI();
}

bool SecretsEqual(std::string_view stored, std::string_view presented,
                  const std::function<void(std::size_t)>& read_byte) {
  // The loop runs over the stored length whatever was presented, and no
  // byte decides an early exit: the time tells nothing about the value.
  unsigned acc = stored.size() == presented.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto a = static_cast<unsigned char>(stored[i]);
    const auto b = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    acc |= a ^ b;
    if (read_byte) read_byte(i);
  }
  return acc == 0;
}

StandingPermissions::StandingPermissions(Client& client, StandingLimits limits)
    : client_(client), limits_(limits) {}

StandingPermissions::~StandingPermissions() = default;

void StandingPermissions::StashTimerLocked(std::unique_ptr<Timer> t) {
  if (!t) return;
  t->Stop();
  client_.stale_timers_.push_back(std::move(t));
}

bool StandingPermissions::SessionLiveLocked() const {
  return !client_.approved_session_id_.empty() && !client_.suspended_ && !client_.closed_;
}

// ---- Restart tickets ----------------------------------------------------------------

void StandingPermissions::OnRestartTicket(const RestartTicketPayload& p) {
  Client& c = client_;
  std::string reason;
  WallTime expiry{};
  if (auto parsed = ParseRFC3339(p.expires_at); !parsed) {
    reason = "invalid_expiry";
  } else {
    const WallTime now = c.clock_.Now();
    expiry = std::min(*parsed, now + limits_.restart_ticket);
    if (!(now < expiry)) reason = "ticket_expired";
  }
  if (reason.empty()) {
    std::lock_guard lock(c.mu_);
    if (c.closed_) {
      reason = "client_closed";
    } else if (p.session_id.empty() || p.session_id != c.session_id_) {
      reason = "session_mismatch";
    } else if (KeyGrantExistsLocked()) {
      reason = "origin_key";
    } else if (c.approved_session_id_.empty() || c.approved_session_id_ != p.session_id) {
      reason = "session_not_approved";
    } else if (c.approved_admin_id_.empty() || c.approved_admin_id_ != p.operator_id) {
      reason = "operator_mismatch";
    } else if (p.ticket.empty()) {
      reason = "ticket_empty";
    } else {
      ClearRestartTicketLocked();
      Ticket t;
      t.value = p.ticket;
      t.operator_id = p.operator_id;
      for (const auto& r : p.permissions.value_or(std::vector<std::string>{})) {
        if (HeldIn(c.local_permissions_, r) && !HeldIn(t.rights, r)) t.rights.push_back(r);
      }
      t.expires_at = expiry;
      t.key = c.approved_client_key_;
      t.audio_off = audio_off_;
      const auto left =
          std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), expiry - c.clock_.Now());
      t.timer = c.clock_.AfterFunc(left, [this, value = p.ticket] { ExpireRestartTicket(value); });
      ticket_ = std::move(t);
    }
  }
  c.DrainStaleTimers();
  RestartTicketAckPayload ack;
  ack.session_id = p.session_id;
  ack.accepted = reason.empty();
  ack.reason = reason;
  if (!reason.empty()) {
    log::Printf("[RESTART] ticket rejected: %s", reason);
    c.SendMessage("restart_ticket_ack", EncodePayload(ack));
    return;
  }
  log::Printf("[RESTART] ticket stored for operator %s", p.operator_id);
  c.SendMessage("restart_ticket_ack", EncodePayload(ack));
  c.EmitState(p.session_id, "restart_pending");
}

void StandingPermissions::ClearRestartTicketLocked() {
  if (ticket_) {
    StashTimerLocked(std::move(ticket_->timer));
    ticket_.reset();
    ++ticket_epoch_;
  }
  reconnect_pending_ = false;
  reconnect_expiry_ = {};
}

void StandingPermissions::ExpireRestartTicket(const std::string& value) {
  bool cleared = false;
  {
    std::lock_guard lock(client_.mu_);
    if (ticket_ && SecretsEqual(ticket_->value, value)) {
      ClearRestartTicketLocked();
      cleared = true;
    }
  }
  if (!cleared) return;
  log::Print("[RESTART] ticket expired");
  client_.EmitCurrentState("restart_ticket_expired");
}

bool StandingPermissions::RestartTicketSurvivesLocked(WallTime now) {
  return ticket_ && reconnect_pending_ && now < reconnect_expiry_;
}

bool StandingPermissions::TakeRestartReconnectLocked(WallTime now) {
  const bool survives = reconnect_pending_ && now < reconnect_expiry_;
  reconnect_pending_ = false;
  reconnect_expiry_ = {};
  return survives;
}

bool StandingPermissions::HoldRestartTicketForReconnectLocked() {
  if (!ticket_) return false;
  reconnect_pending_ = true;
  reconnect_expiry_ = ticket_->expires_at;
  return true;
}

StandingDecision StandingPermissions::RestartTicketDecisionLocked(
    const std::string& ticket, const std::string& admin_id, const std::vector<std::string>& rights,
    WallTime now) {
  if (ticket.empty()) return StandingDecision::Refused("");
  if (!ticket_) return StandingDecision::Refused("no_ticket");
  if (!SecretsEqual(ticket_->value, ticket)) return StandingDecision::Refused("ticket_mismatch");
  if (ticket_->used) return StandingDecision::Refused("ticket_used");
  if (!(now < ticket_->expires_at)) {
    ClearRestartTicketLocked();
    return StandingDecision::Refused("ticket_expired");
  }
  if (admin_id.empty() || admin_id != ticket_->operator_id) {
    return StandingDecision::Refused("wrong_operator");
  }
  auto granted = WithinRights(rights, ticket_->rights);
  if (!granted) return StandingDecision::Refused("permissions_exceed_ticket");
  StandingDecision d;
  d.approved = true;
  d.rights = ticket_->rights;
  d.key = ticket_->key;
  return d;
}

std::vector<std::string> StandingPermissions::UseRestartTicketLocked() {
  if (!ticket_) return {};
  ticket_->used = true;
  return ticket_->rights;
}

std::optional<std::string> StandingPermissions::RestartTicketOperatorLocked() {
  if (!ticket_) return std::nullopt;
  return ticket_->operator_id;
}

bool StandingPermissions::CancelPendingRestart() {
  bool had;
  std::string session_id;
  {
    std::lock_guard lock(client_.mu_);
    had = ticket_.has_value();
    ClearRestartTicketLocked();
    session_id = client_.session_id_;
  }
  client_.DrainStaleTimers();
  if (!had) return false;
  log::Print("[RESTART] pending ticket cancelled by local user");
  client_.EmitState(session_id, "restart_cancelled");
  return true;
}

void StandingPermissions::OnRestartTicketCancel(const RestartTicketCancelPayload& p) {
  bool had;
  std::string session_id;
  {
    std::lock_guard lock(client_.mu_);
    had = ticket_.has_value();
    ClearRestartTicketLocked();
    session_id = client_.session_id_.empty() ? p.session_id : client_.session_id_;
  }
  client_.DrainStaleTimers();
  if (!had) return;
  log::Printf("[RESTART] pending ticket cancelled by server: %s",
              p.reason.empty() ? std::string("restart_not_completed") : p.reason);
  client_.EmitState(session_id, "restart_cancelled");
}

// ---- Reattach approvals ------------------------------------------------------------

void StandingPermissions::RecordApprovalLocked(const PendingReattach& pending, WallTime at) {
  Client& c = client_;
  RemoveApprovalLocked(pending.operator_id);
  WallTime expiry = at + limits_.reattach;
  if (pending.until && *pending.until < expiry) expiry = *pending.until;
  const auto life = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), expiry - at);
  auto a = std::make_unique<Approval>();
  a->operator_id = pending.operator_id;
  a->display = pending.display;
  a->rights = pending.rights;
  a->approved_at = at;
  a->expires_at = expiry;
  a->mono_expires_at = c.clock_.Monotonic() + life;
  a->key = pending.key;
  a->audio_off = pending.audio_off || audio_off_;
  a->seq = ++approval_seq_;
  a->timer = c.clock_.AfterFunc(
      life, [this, op = pending.operator_id, seq = a->seq] { ExpireApproval(op, seq); });
  approvals_[pending.operator_id] = std::move(a);
  log::Printf("[REATTACH] approval recorded for operator %s until %s (reattach=eligible)",
              OperatorLogID(pending.operator_id), FormatRFC3339(expiry));
}

void StandingPermissions::RemoveApprovalLocked(const std::string& operator_id) {
  auto it = approvals_.find(operator_id);
  if (it == approvals_.end()) return;
  StashTimerLocked(std::move(it->second->timer));
  approvals_.erase(it);
}

void StandingPermissions::ExpireApproval(const std::string& operator_id, std::uint64_t seq) {
  std::string payload;
  std::uint64_t conn = 0;
  {
    std::lock_guard lock(client_.mu_);
    auto it = approvals_.find(operator_id);
    if (it == approvals_.end() || it->second->seq != seq) return;
    RemoveApprovalLocked(operator_id);
    if (client_.closed_) return;
    payload = EncodePayload(StatePayloadLocked(client_.clock_.Now()));
    conn = client_.conn_seq_;
  }
  log::Printf("[REATTACH] approval expired for operator %s (reattach=not_eligible)",
              OperatorLogID(operator_id));
  SendReattachStateAsync(payload, conn);
  client_.EmitCurrentState("");
}

void StandingPermissions::MarkOperatorInterruptedLocked(const std::string& admin_id) {
  if (auto it = approvals_.find(admin_id); !admin_id.empty() && it != approvals_.end()) {
    it->second->interrupted = true;
  }
}

void StandingPermissions::ClearOperatorInterruptedLocked(const std::string& admin_id) {
  if (auto it = approvals_.find(admin_id); !admin_id.empty() && it != approvals_.end()) {
    it->second->interrupted = false;
  }
}

void StandingPermissions::ClearOperatorApprovalsLocked() {
  for (auto& [id, a] : approvals_) StashTimerLocked(std::move(a->timer));
  approvals_.clear();
}

bool StandingPermissions::ClearReattachApprovalLocked(const std::string& operator_id) {
  if (!approvals_.contains(operator_id)) return false;
  RemoveApprovalLocked(operator_id);
  return true;
}

bool StandingPermissions::ConfirmReattachLocked(const SessionConnectedPayload& p) {
  bool recorded = false;
  if (pending_reattach_ && pending_reattach_->request_id == p.request_id &&
      pending_reattach_->session_id == p.session_id &&
      pending_reattach_->operator_id == p.admin_id) {
    RecordApprovalLocked(*pending_reattach_, client_.clock_.Now());
    recorded = true;
  }
  pending_reattach_.reset();
  if (pending_returned_ && pending_returned_->first == p.request_id) {
    returned_ = pending_returned_->second;
    pending_returned_.reset();
  }
  return recorded;
}

void StandingPermissions::DropPendingReattachLocked(const std::string& request_id) {
  if (pending_reattach_ && (request_id.empty() || pending_reattach_->request_id == request_id)) {
    pending_reattach_.reset();
  }
}

void StandingPermissions::DropPendingReattachLocked() { pending_reattach_.reset(); }

bool StandingPermissions::ReattachKeyDiffersLocked(
    const std::string& admin_id, const std::shared_ptr<const pqsession::OperatorKey>& key) {
  auto it = approvals_.find(admin_id);
  return it != approvals_.end() && !SameOperatorKey(it->second->key, key);
}

StandingDecision StandingPermissions::ReattachDecisionLocked(const std::string& admin_id,
                                                             const std::vector<std::string>& rights,
                                                             WallTime now) {
  if (admin_id.empty()) return StandingDecision::Refused("missing_identity");
  auto it = approvals_.find(admin_id);
  if (it == approvals_.end()) return StandingDecision::Refused("no_approval");
  const Approval& a = *it->second;
  // Both clocks must agree that it still holds: a wall clock set back does
  // not lengthen the window.
  if (!(now < a.expires_at) || !(client_.clock_.Monotonic() < a.mono_expires_at)) {
    RemoveApprovalLocked(admin_id);
    return StandingDecision::Refused("approval_expired");
  }
  auto granted = WithinRights(rights, a.rights);
  if (!granted) return StandingDecision::Refused("permissions_exceed_approval");
  StandingDecision d;
  d.approved = true;
  d.rights = std::move(*granted);
  d.until = FormatRFC3339(a.expires_at);
  log::Printf("[REATTACH] eligible for operator %s until %s (reattach=eligible)",
              OperatorLogID(admin_id), d.until);
  return d;
}

void StandingPermissions::ApprovalCommittedLocked(const std::string& admin_id,
                                                  std::optional<PendingReattach> reattach) {
  pending_reattach_ = std::move(reattach);
  ClearOperatorInterruptedLocked(admin_id);
  audio_off_ = false;
}

void StandingPermissions::SetPendingReturnedLocked(const std::string& request_id,
                                                   const std::string& op, WallTime at) {
  pending_returned_ = std::make_pair(request_id, ReturnedNotice{op, FormatRFC3339(at)});
}

void StandingPermissions::ClearReturnedLocked() {
  returned_.reset();
  pending_returned_.reset();
}

void StandingPermissions::ClearConsentLocked() {
  pending_reattach_.reset();
  audio_off_ = false;
  // Every broker grant in flight was for the approval that ends here.
  for (auto& [id, slot] : broker_waiters_) {
    BrokerGrantResponsePayload ended;
    ended.correlation_id = id;
    ended.reason = "approval_ended";
    *slot = std::move(ended);
  }
  broker_waiters_.clear();
  broker_cv_.notify_all();
}

ReattachStatePayload StandingPermissions::StatePayloadLocked(WallTime now) {
  ReattachStatePayload out;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    if (!(now < it->second->expires_at)) {
      StashTimerLocked(std::move(it->second->timer));
      it = approvals_.erase(it);
      continue;
    }
    out.records.push_back(ReattachRecord{it->first, FormatRFC3339(it->second->expires_at)});
    ++it;
  }
  return out;
}

std::vector<ReattachNotice> StandingPermissions::NoticesLocked(WallTime now) {
  std::vector<ReattachNotice> out;
  if (SessionLiveLocked()) return out;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const Approval& a = *it->second;
    if (!(now < a.expires_at)) {
      StashTimerLocked(std::move(it->second->timer));
      it = approvals_.erase(it);
      continue;
    }
    if (a.interrupted) {
      out.push_back(ReattachNotice{a.display.empty() ? OperatorLogID(a.operator_id) : a.display,
                                   FormatRFC3339(a.expires_at)});
    }
    ++it;
  }
  std::sort(out.begin(), out.end(), [](const ReattachNotice& x, const ReattachNotice& y) {
    return x.operator_name < y.operator_name;
  });
  return out;
}

void StandingPermissions::PublishReattachState() {
  std::string payload;
  {
    std::lock_guard lock(client_.mu_);
    if (client_.closed_) return;
    payload = EncodePayload(StatePayloadLocked(client_.clock_.Now()));
  }
  client_.DrainStaleTimers();
  client_.SendMessage("reattach_state", payload);
}

void StandingPermissions::PublishReattachStateAsync() {
  std::string payload;
  std::uint64_t conn = 0;
  {
    std::lock_guard lock(client_.mu_);
    if (client_.closed_) return;
    payload = EncodePayload(StatePayloadLocked(client_.clock_.Now()));
    conn = client_.conn_seq_;
  }
  SendReattachStateAsync(payload, conn);
}

void StandingPermissions::SendReattachStateAsync(const std::string& payload, std::uint64_t conn) {
  // Only on the connection the records were read on: a new connection
  // registers first, and its new session sends the records of its moment.
  if (conn == 0) return;  // no connection yet: nothing was registered to tell
  Client* c = &client_;
  client_.async_.Post([c, conn, frame = EncodeMessage(Message{"reattach_state", payload})] {
    (void)c->WriteFrame(frame, nullptr, /*wait_for_writer=*/true, conn);
  });
}

void StandingPermissions::PublishPreApprovalState() {
  {
    std::lock_guard lock(client_.mu_);
    if (client_.closed_) return;
  }
  // Pre-approval is not in this build: nothing is ever armed.
  client_.SendMessage("preapproval_state", EncodePayload(PreapprovalStatePayload{}));
}

bool StandingPermissions::ClearReattachApprovals() {
  bool had;
  std::string session_id;
  std::string payload;
  std::uint64_t conn = 0;
  {
    std::lock_guard lock(client_.mu_);
    had = !approvals_.empty();
    ClearOperatorApprovalsLocked();
    session_id = client_.session_id_;
    if (!client_.closed_) payload = EncodePayload(StatePayloadLocked(client_.clock_.Now()));
    conn = client_.conn_seq_;
  }
  client_.DrainStaleTimers();
  if (!had) return false;
  log::Print("[REATTACH] all approvals cleared by local user");
  if (!payload.empty()) SendReattachStateAsync(payload, conn);
  client_.EmitState(session_id, "reattach_cleared");
  return true;
}

StandingPermissions::Approvals StandingPermissions::CurrentApprovals() {
  Approvals out;
  {
    std::lock_guard lock(client_.mu_);
    const WallTime now = client_.clock_.Now();
    out.restart_pending =
        ticket_ && !ticket_->used && now < ticket_->expires_at && !SessionLiveLocked();
    out.reattach = NoticesLocked(now);
  }
  client_.DrainStaleTimers();
  return out;
}

void StandingPermissions::CompleteStateLocked(SessionState& s) {
  const WallTime now = client_.clock_.Now();
  if (ticket_ && !(now < ticket_->expires_at)) ClearRestartTicketLocked();
  s.restarting = ticket_ && !ticket_->used && !SessionLiveLocked();
  s.reattach_notices = NoticesLocked(now);
  s.reattach_operator.clear();
  s.reattach_until.clear();
  for (const auto& n : s.reattach_notices) {
    if (!s.reattach_operator.empty()) s.reattach_operator += ", ";
    s.reattach_operator += n.operator_name;
    if (s.reattach_until.empty() || n.until < s.reattach_until) s.reattach_until = n.until;
  }
  s.returned = returned_;
  s.diag_uploaded_at = diag_uploaded_at_ ? FormatRFC3339(*diag_uploaded_at_) : std::string();
}

}  // namespace qv::signaling
