// The life of a signaling session and of its approval, as the service drives
// it: creation and code, confirmation with the operator's service hosts,
// cancellation, suspension and resumption, new media generations and the end.
// Every case runs on the read thread; hosts, peers, handlers and the
// connection are called with mu_ released.
#include <algorithm>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "signaling/client.h"
#include "signaling/identity_checks.h"
#include "signaling/permissions.h"

namespace qv::signaling {
namespace {

constexpr std::size_t kReasonLogLimit = 256;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Two cleaned addresses name the same mailbox: the local part as written, the
// domain in any case.
bool SameOperatorEmail(const std::string& a, const std::string& b) {
  const auto at_a = a.rfind('@');
  const auto at_b = b.rfind('@');
  if (at_a == std::string::npos || at_b == std::string::npos) return a == b;
  if (a.compare(0, at_a, b, 0, at_b) != 0) return false;
  const std::string_view da = std::string_view(a).substr(at_a + 1);
  const std::string_view db = std::string_view(b).substr(at_b + 1);
  return std::ranges::equal(da, db, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

std::string Client::ShownCodeLocked(const std::string& session_id) const {
  return !session_id.empty() && session_id == session_id_ ? session_code_value_ : std::string();
}

Client::DroppedHosts Client::TakeHostsLocked() {
  DroppedHosts h;
  h.file = std::move(file_host_);
  h.command = std::move(command_host_);
  h.clipboard = std::move(clipboard_host_);
  file_host_.reset();
  command_host_.reset();
  clipboard_host_.reset();
  return h;
}

void Client::FinishDroppedHosts(DroppedHosts hosts) {
  // Revoked at once so that nothing more reaches the operator; closed on a
  // task, since a Close may wait for a job or the platform watcher.
  if (hosts.file) hosts.file->Revoke();
  if (hosts.command) hosts.command->Revoke();
  if (!hosts.file && !hosts.command && !hosts.clipboard) return;
  host_closer_.Post([hosts = std::move(hosts)] {
    if (hosts.clipboard) (void)hosts.clipboard->Close();
    if (hosts.file) hosts.file->Close();
    if (hosts.command) hosts.command->Close();
  });
}

Client::DroppedHosts Client::TearDownApprovalLocked() {
  approved_session_id_.clear();
  approved_request_id_.clear();
  approved_admin_id_.clear();
  approved_admin_email_.clear();
  local_permissions_.clear();
  local_approval_set_ = false;
  approved_permissions_.reset();
  // The session's H.264 policy is revoked with the approval it was made for.
  RevokeApprovedH264PolicyLocked();
  offer_fingerprint_.clear();
  ResetCaptureSourceLocked();
  seams_.ClearRestartTicketLocked();
  DroppedHosts hosts = TakeHostsLocked();
  seams_.StopCompanionRoutesLocked();
  FenceLocked();
  return hosts;
}

// ---- "session_created" ------------------------------------------------------------

void Client::HandleSessionCreated(const SessionCreatedPayload& p) {
  Peers peers;
  std::string pending;
  bool preapproval_use;
  {
    std::lock_guard lock(mu_);
    const bool ticket_survives = seams_.TakeRestartReconnectLocked(clock_.Now());
    if (!approved_session_id_.empty() && !ticket_survives) seams_.ClearRestartTicketLocked();
    peers = TakeLivePeersLocked();
    pending = ClearConsentLocked();
    preapproval_use = seams_.TakePreApprovalUseLocked();
    session_id_ = p.session_id;
    session_code_value_ = p.code;
    if (!p.instance_id.empty()) instance_id_ = p.instance_id;
  }
  DrainStaleTimers();
  seams_.PublishReattachState();
  if (preapproval_use) seams_.RestorePreApprovalUse();
  seams_.PublishPreApprovalState();
  ClosePeers(peers);
  if (!pending.empty()) NotifyConsentClosed(pending, "session_replaced");
  session_code_.Offer(p.code);
  // The code is what lets an operator in: the log names the session only.
  log::Printf("Session created: %s", p.session_id);
  ResetComputerState(p.enroll_modes);
  EmitState(p.session_id, "waiting", "", std::nullopt, p.code);
  StartHostProof(p.session_id, p.host_challenge);
}

// ---- "session_connected" ------------------------------------------------------------

void Client::HandleSessionConnected(SessionConnectedPayload p) {
  p.admin_email = SanitizeOperatorEmail(p.admin_email);
  bool accepted;
  bool other_email = false;
  bool want_clipboard = false, want_command = false, want_file = false;
  bool require_unlock = false;
  std::function<bool()> lock_read;  // the screen-lock probe, for the clipboard
  {
    std::unique_lock lock(mu_);
    const bool matched = !p.request_id.empty() && !p.admin_id.empty() &&
                         p.session_id == session_id_ && p.session_id == approved_session_id_ &&
                         !approved_request_id_.empty() && approved_request_id_ == p.request_id &&
                         approved_admin_id_ == p.admin_id;
    other_email = matched && !p.admin_email.empty() && !approved_admin_email_.empty() &&
                  !SameOperatorEmail(p.admin_email, approved_admin_email_);
    accepted = matched && !other_email;
    if (accepted) {
      auto granted = ServerPermissionsLocked(p.permissions);
      if (!granted) {
        Peers peers = TakeLivePeersLocked();
        DroppedHosts hosts = TearDownApprovalLocked();
        lock.unlock();
        DrainStaleTimers();
        FinishDroppedHosts(std::move(hosts));
        ClosePeers(peers);
        log::Print("Ignoring session_connected with rights beyond the local approval");
        return;
      }
      approved_permissions_ = std::move(*granted);
      want_clipboard = !clipboard_host_ && HasApprovedPermissionLocked("control");
      want_command = !command_host_ && HasApprovedPermissionLocked("run_commands");
      want_file = !file_host_ && HasApprovedPermissionLocked("file_transfer");
      // A session let in on a locked screen keeps its clipboard shut until
      // the screen is seen unlocked.
      require_unlock = lock_gated_ && approved_request_id_ == p.request_id;
      lock_read = pre_approval_lock_probe_;
    }
  }
  CreateServiceHosts(p, want_clipboard, want_command, want_file, require_unlock, lock_read);
  if (accepted) seams_.AttachAudioHost(p.session_id, p.request_id);

  bool confirmed;
  bool reattach = false;
  bool preapproval_use = false;
  std::vector<std::string> granted;
  std::shared_ptr<commandexec::Host> command;
  std::shared_ptr<Peer> peer;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // An operator e-mail other than the approved one never confirms: the
    // approval stays unconfirmed and ends as such.
    confirmed = !other_email && !p.request_id.empty() && p.session_id == session_id_ &&
                p.session_id == approved_session_id_ && approved_request_id_ == p.request_id &&
                approved_admin_id_ == p.admin_id;
    if (confirmed) {
      reattach = seams_.ConfirmReattachLocked(p);
      turn_credentials_ = p.turn_credentials;
      NotePathPolicyLocked(p.session_id, p.path_policy);
      approved_agent_id_ = p.agent_id;
      approved_admin_instance_ = p.admin_instance;
      resume_proof_ = p.resume_proof;
      resume_generation_ = p.generation != 0 ? p.generation : 1;
      if (!p.instance_id.empty()) instance_id_ = p.instance_id;
      resume_attempt_id_.clear();
      resume_expiry_.reset();
      StopRecoveryTimerLocked();
      recovery_lease_ = {};
      suspended_ = false;
      seams_.ClearOperatorInterruptedLocked(p.admin_id);
      if (accepted && approved_permissions_) granted = *approved_permissions_;
      command = command_host_;
      peer = peer_;
      generation = resume_generation_;
    } else if (approved_session_id_.empty() && approved_request_id_.empty()) {
      preapproval_use = seams_.TakePreApprovalUseLocked();
    }
  }
  DrainStaleTimers();
  if (reattach) seams_.PublishReattachState();
  if (preapproval_use) seams_.RestorePreApprovalUse();
  if (!confirmed) {
    if (other_email) {
      log::Print("Ignoring session_connected for an operator e-mail other than the approved one");
    }
    log::Print("Ignoring session_connected without matching local approval");
    return;
  }
  // A confirmation that ends a suspension hands the console back: the
  // suspension fenced it, and nothing else would lift the fence.
  if (command) {
    command->SetGeneration(generation);
    command->Resume(generation);
  }
  const auto& turn = p.turn_credentials;
  if (turn && turn->urls && !turn->urls->empty()) {
    log::Printf("Host-approved session active (TURN credentials received: %d URLs) permissions=%s",
                turn->urls->size(), granted);
  } else {
    log::Printf("Host-approved session active (no TURN credentials) permissions=%s", granted);
  }
  if (peer) {
    // A host-made offer the viewer never answered (it may have gone out on
    // the link that was lost) goes out again.
    auto pending = peer->GetPendingLocalOffer();
    if (pending && !pending->empty()) {
      log::Print("Resending pending local offer");
      SDPPayload offer;
      offer.session_id = p.session_id;
      offer.sdp = std::move(*pending);
      offer.generation = generation;
      SendMessage("offer", EncodePayload(offer));
    }
  }
  SessionState s;
  s.session_id = p.session_id;
  s.state = "active";
  s.admin_id = p.admin_id;
  s.admin_email = p.admin_email;
  PublishState(std::move(s));
}

void Client::CreateServiceHosts(const SessionConnectedPayload& p, bool want_clipboard,
                                bool want_command, bool want_file, bool require_unlock,
                                std::function<bool()> lock_read) {
  // Made off the lock; adopted only while the approval they were made for is
  // still the approved one and no host of the kind is attached.
  if (want_clipboard) {
    clipboard::WatcherOptions o;
    o.session_id = p.session_id;
    o.require_unlock = require_unlock;
    if (lock_read) {
      o.lock_probe = [lock_read] { return std::pair<bool, bool>{lock_read(), true}; };
    }
    auto w = new_clipboard_(std::move(o));
    auto started = w ? w->Start() : Result<void>(Fail(Error::New("clipboard: no watcher")));
    if (!started) {
      log::Printf("[CLIPBOARD] unavailable: %v", started.error());
      if (w) host_closer_.Post([w] { (void)w->Close(); });
    } else {
      std::string refusal;
      {
        std::lock_guard lock(mu_);
        refusal = ClipboardAttachRefusalLocked(p.session_id, p.request_id);
        if (refusal.empty()) clipboard_host_ = w;
      }
      if (!refusal.empty()) {
        log::Printf("[CLIPBOARD] attach_refused reason=%s", refusal);
        host_closer_.Post([w] { (void)w->Close(); });
      } else {
        // The new watcher learns whether a broker vouches for the desktop.
        RefreshBrokerLockWitness();
      }
    }
  }
  auto adoptable = [&] {
    return approved_session_id_ == p.session_id && approved_request_id_ == p.request_id &&
           !closed_ && !suspended_;
  };
  if (want_command) {
    commandexec::Config cfg;
    cfg.session_id = p.session_id;
    cfg.request_id = p.request_id;
    cfg.admin_id = p.admin_id;
    cfg.blocked = LockGateBlockedFor(p.request_id);
    auto made = commandexec::Host::New(std::move(cfg));
    if (!made) {
      log::Printf("Command console unavailable: %v", made.error());
    } else {
      std::shared_ptr<commandexec::Host> host(std::move(*made));
      host->SetGeneration(p.generation);
      bool adopted;
      {
        std::lock_guard lock(mu_);
        adopted = !command_host_ && adoptable();
        if (adopted) command_host_ = host;
      }
      if (!adopted) FinishDroppedHosts(DroppedHosts{nullptr, host, nullptr});
    }
  }
  if (want_file) {
    auto root = download_root_();
    if (!root) {
      log::Printf("File transfer unavailable: %v", root.error());
      return;
    }
    filetransfer::Config cfg;
    cfg.session_id = p.session_id;
    cfg.destination_root = *root;
    cfg.controller = file_events_;
    cfg.blocked = LockGateBlockedFor(p.request_id);
    auto made = filetransfer::Host::New(std::move(cfg));
    if (!made) {
      log::Printf("File transfer unavailable: %v", made.error());
      return;
    }
    std::shared_ptr<filetransfer::Host> host = std::move(*made);
    host->SetGeneration(p.generation);
    bool adopted;
    {
      std::lock_guard lock(mu_);
      adopted = !file_host_ && adoptable();
      if (adopted) file_host_ = host;
    }
    if (!adopted) FinishDroppedHosts(DroppedHosts{host, nullptr, nullptr});
  }
}

// ---- "connection_request_cancelled" -------------------------------------------------

void Client::HandleConnectionRequestCancelled(const ConnectionRequestCancelledPayload& p) {
  if (!p.request_id.empty()) seams_.DropKeyGrant(p.request_id);
  const bool operator_ended = p.reason == "operator_ended";
  bool approved;
  bool consent_taken = false;
  Peers peers;
  DroppedHosts hosts;
  std::string shown_session;
  std::string code;
  {
    std::lock_guard lock(mu_);
    approved = !p.request_id.empty() && p.request_id == approved_request_id_ &&
               (p.session_id.empty() || p.session_id == session_id_);
    seams_.DropPendingReattachLocked(
        p.request_id.empty() || p.request_id == approved_request_id_ ? "" : p.request_id);
    std::string op;
    if (!p.request_id.empty()) {
      if (auto admin = TakePendingConsentForLocked(p.request_id)) {
        consent_taken = true;
        op = *admin;
      }
    }
    if (op.empty() && approved) op = approved_admin_id_;
    if (operator_ended && !op.empty()) seams_.ClearReattachApprovalLocked(op);
    if (approved) {
      if (!operator_ended) seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
      peers = TakeLivePeersLocked();
      hosts = TearDownApprovalLocked();
    }
    // Without a session id the cancellation is about the current session:
    // the window keeps showing its id and code.
    shown_session = p.session_id.empty() ? session_id_ : p.session_id;
    code = ShownCodeLocked(shown_session);
  }
  DrainStaleTimers();
  FinishDroppedHosts(std::move(hosts));
  ClosePeers(peers);
  if (operator_ended) seams_.PublishReattachStateAsync();
  if (!consent_taken && !approved) {
    log::Printf("Ignoring unrelated connection_request_cancelled for request %s", p.request_id);
    return;
  }
  NotifyConsentClosed(p.request_id, p.reason);
  EmitState(shown_session, "waiting", p.reason, std::nullopt, code);
}

// ---- Interruptions --------------------------------------------------------------------

void Client::HandleSessionSuspended(const SessionSuspendedPayload& p) {
  Peers peers;
  std::shared_ptr<commandexec::Host> command;
  std::shared_ptr<clipboard::Watcher> clipboard;
  std::optional<WallTime> expiry;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_ ||
        p.session_id != approved_session_id_) {
      return;
    }
    if (p.generation != 0 && p.generation < resume_generation_) return;
    peers = TakeLivePeersLocked();
    command = command_host_;
    clipboard = clipboard_host_;
    seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
    suspended_ = true;
    seams_.StopCompanionRoutesLocked();
    FenceLocked();
    if (p.expires_at.value) {
      resume_expiry_ = CapServerRecoveryExpiryLocked(*p.expires_at.value);
    } else if (!resume_expiry_) {
      resume_expiry_ = clock_.Now() + RecoveryLeaseLengthLocked();
    }
    // The window shows the window the host will keep, not the server's.
    expiry = resume_expiry_;
  }
  if (command) command->Fence();
  ClosePeers(peers);
  PauseClipboardWatcher(clipboard);
  EmitState(p.session_id, "suspended", p.reason, expiry);
  BeginResume("peer_confirmation");
}

void Client::HandleResumeRequired(const ResumeRequiredPayload& p) {
  Peers peers;
  std::shared_ptr<commandexec::Host> command;
  std::shared_ptr<clipboard::Watcher> clipboard;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_ ||
        p.session_id != approved_session_id_) {
      return;
    }
    // A demand for an older media generation is stale.
    if (p.generation != 0 && p.generation < resume_generation_) return;
    if (p.expires_at.value) resume_expiry_ = CapServerRecoveryExpiryLocked(*p.expires_at.value);
    peers = TakeLivePeersLocked();
    command = command_host_;
    clipboard = clipboard_host_;
    seams_.StopCompanionRoutesLocked();
    FenceLocked();
  }
  if (command) command->Fence();
  ClosePeers(peers);
  PauseClipboardWatcher(clipboard);
  BeginResume(p.reason);
}

void Client::HandleResumePending(const ResumeStatePayload& p) {
  std::optional<WallTime> expiry;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_ ||
        p.session_id != approved_session_id_ || !suspended_) {
      return;
    }
    if (p.generation != 0 && p.generation < resume_generation_) return;
    if (!p.expires_at.empty()) {
      if (auto t = ParseRFC3339(p.expires_at)) {
        const WallTime capped = CapServerRecoveryExpiryLocked(*t);
        if (!resume_expiry_ || capped < *resume_expiry_) {
          resume_expiry_ = capped;
          ArmRecoveryTimerLocked();
        }
      }
    }
    expiry = resume_expiry_;
  }
  DrainStaleTimers();
  EmitState(p.session_id, "recovering", "", expiry);
}

void Client::HandleResumeRejected(const ResumeStatePayload& p) {
  log::Printf("Resume rejected: %s", BoundedLogText(p.reason, kReasonLogLimit));
  Peers peers;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_ ||
        p.session_id != approved_session_id_) {
      return;
    }
    if (p.generation != 0 && p.generation < resume_generation_) return;
    peers = TakeLivePeersLocked();
    seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
    ClearConsentLocked();
    seams_.ClearRestartTicketLocked();
    session_id_.clear();
    conn = conn_;
  }
  DrainStaleTimers();
  seams_.DropOrphanKeyGrant();
  ClosePeers(peers);
  EmitState(p.session_id, "ended", p.reason);
  // The read loop finds the closed link and, with no session left,
  // registers anew.
  if (conn) conn->Close();
}

void Client::HandleSessionResumed(const SessionResumedPayload& p) {
  std::shared_ptr<commandexec::Host> command;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_ ||
        p.session_id != approved_session_id_ || p.generation == 0 ||
        p.generation != resume_generation_) {
      return;
    }
    if (!p.admin_instance.empty()) approved_admin_instance_ = p.admin_instance;
    suspended_ = false;
    StopRecoveryTimerLocked();
    recovery_lease_ = {};
    resume_expiry_.reset();
    seams_.ClearOperatorInterruptedLocked(approved_admin_id_);
    command = command_host_;
  }
  DrainStaleTimers();
  if (command) command->Resume(p.generation);
  seams_.PublishReattachState();
  EmitState(p.session_id, "active");
}

void Client::HandleMediaGeneration(const MediaGenerationPayload& p) {
  Peers peers;
  std::shared_ptr<filetransfer::Host> file;
  std::shared_ptr<commandexec::Host> command;
  std::shared_ptr<clipboard::Watcher> clipboard;
  GenerationAckPayload ack;
  std::optional<WallTime> expiry;
  {
    std::lock_guard lock(mu_);
    if (approved_session_id_.empty()) {
      log::Print("media_generation refused: no approval, or a password origin without its grant");
      return;
    }
    if (p.session_id.empty() || p.session_id != session_id_ || p.instance_id != instance_id_ ||
        p.resume_proof.empty() || p.generation < resume_generation_) {
      return;
    }
    // The same generation again is a repeat only with the same proof.
    if (p.generation == resume_generation_ && p.resume_proof != resume_proof_) return;
    if (p.permissions && !PermissionsSubset(*p.permissions, approved_permissions_.value_or(
                                                                std::vector<std::string>{}))) {
      log::Print("Refusing media_generation with rights beyond the immutable approval");
      return;
    }
    peers = TakeLivePeersLocked();
    file = file_host_;
    command = command_host_;
    clipboard = clipboard_host_;
    resume_proof_ = p.resume_proof;
    resume_generation_ = p.generation;
    if (p.turn_credentials) turn_credentials_ = p.turn_credentials;
    NotePathPolicyLocked(p.session_id, p.path_policy);
    // The session is suspended until the new generation is confirmed; without
    // an expiry that wait would have no end.
    if (!resume_expiry_) resume_expiry_ = clock_.Now() + RecoveryLeaseLengthLocked();
    ArmRecoveryTimerLocked();
    seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
    suspended_ = true;
    seams_.StopCompanionRoutesLocked();
    FenceLocked();
    resume_attempt_id_.clear();
    ack.session_id = session_id_;
    ack.attempt_id = p.attempt_id;
    ack.instance_id = instance_id_;
    ack.generation = p.generation;
    expiry = resume_expiry_;
  }
  DrainStaleTimers();
  if (file) file->SetGeneration(p.generation);
  if (command) command->SetGeneration(p.generation);
  ClosePeers(peers);
  PauseClipboardWatcher(clipboard);
  SendMessage("media_generation_ack", EncodePayload(ack));
  EmitState(p.session_id, "recovering", "", expiry);
}

// ---- "session_ended" --------------------------------------------------------------------

void Client::EndSession(const ConnectionStatePayload& p) {
  log::Printf("Session ended: %s", BoundedLogText(p.reason, kReasonLogLimit));
  const bool operator_ended = p.reason == "operator_ended";
  const bool taken_over = p.reason == "taken_over";
  Peers peers;
  std::string pending;
  bool preapproval_use;
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(mu_);
    if (operator_ended && !p.admin_id.empty()) seams_.ClearReattachApprovalLocked(p.admin_id);
    const bool other_session = !p.session_id.empty() && p.session_id != session_id_;
    const bool stale =
        !approved_session_id_.empty() && p.generation != 0 && p.generation < resume_generation_;
    if (other_session || stale) {
      lock.unlock();
      if (operator_ended) seams_.PublishReattachStateAsync();
      return;
    }
    const std::string op = p.admin_id.empty() ? approved_admin_id_ : p.admin_id;
    if (!operator_ended && !taken_over) seams_.MarkOperatorInterruptedLocked(op);
    peers = TakeLivePeersLocked();
    pending = ClearConsentLocked();
    preapproval_use = seams_.TakePreApprovalUseLocked();
    if (p.reason == "technical_restart") {
      seams_.HoldRestartTicketForReconnectLocked();
    } else {
      seams_.ClearRestartTicketLocked();
    }
    if (operator_ended && p.admin_id.empty()) seams_.ClearOperatorApprovalsLocked();
    if (taken_over) {
      if (op.empty()) {
        seams_.ClearOperatorApprovalsLocked();
      } else {
        seams_.ClearReattachApprovalLocked(op);
      }
      seams_.ClearPreApprovalLocked();
      preapproval_use = false;
    }
    session_id_.clear();
    conn = conn_;
  }
  DrainStaleTimers();
  if (operator_ended || taken_over) seams_.PublishReattachStateAsync();
  ClosePeers(peers);
  if (!pending.empty()) NotifyConsentClosed(pending, "session_ended");
  if (preapproval_use) seams_.RestorePreApprovalUse();
  EmitState(p.session_id, "ended", "session_ended");
  // The read loop finds the closed link, and the host registers anew for a
  // new session and code.
  if (conn) conn->Close();
}

}  // namespace qv::signaling
