// The bridge between the approved session's signaling and its media peer:
// every accepted "offer" starts a new attempt with a fresh peer, and what the
// peer reports comes back through callbacks bound to that attempt. Anything
// such a callback sends is decided at send time against the current
// attempt, so a peer that was replaced, revoked or torn down speaks for no
// later session.
//
// Offers, answers and media recovery run on media_ops_ in arrival order and
// under pc_op_mu_; remote candidates stay on the read thread.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "signaling/client.h"
#include "signaling/ice_urls.h"
#include "signaling/operator_offer.h"
#include "signaling/pq_signer.h"
#include "webrtc/diagnostics/ice_outcome.h"

namespace qv::signaling {
namespace {

using webrtc::diagnostics::RemoteCandidateDiagnostic;

const Error& ErrNoPeerFactory() {
  static const Error err = Error::New("signaling: no peer factory");
  return err;
}

// The diagnostic of a candidate's wire text ({"candidate": "candidate:..."})
// read without a peer; none when it does not parse.
std::optional<RemoteCandidateDiagnostic> ParseWireCandidate(const std::string& text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("candidate");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return webrtc::diagnostics::ParseRemoteCandidateDiagnostic(it->get<std::string>());
}

void LogRemoteICECandidate(RemoteCandidateDiagnostic d, std::string_view outcome) {
  d.outcome = std::string(outcome);
  log::Printf("[ICE] remote candidate %s", d.String());
}

std::uint64_t NotNegative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool AttemptHolds(const std::vector<std::string>& rights, std::string_view right) {
  return std::ranges::find(rights, right) != rights.end();
}

std::string NormalisedSource(const std::string& source) {
  return source == "console" || source == "session" ? source : std::string("service");
}

}  // namespace

// ---- Starting an attempt ------------------------------------------------------

std::pair<PeerAttempt, std::optional<TURNCredentials>> Client::BeginPeerAttemptLocked() {
  ++offer_attempt_;
  PeerAttempt a;
  a.attempt = offer_attempt_;
  a.grant_generation = grant_generation_;
  a.media_generation = resume_generation_;
  a.session_id = session_id_;
  a.request_id = approved_request_id_;
  a.admin_id = approved_admin_id_;
  a.h264_policy = approved_h264_policy_;
  a.admin_email = approved_admin_email_;
  a.file_host = file_host_;
  a.command_host = command_host_;
  a.clipboard_host = clipboard_host_;
  a.permissions = approved_permissions_.value_or(std::vector<std::string>{});
  a.audio_granted = AttemptHolds(a.permissions, "audio") || audio_requested_unsupported_;
  a.desktop_backend = desktop_backend_;
  a.capture_source = NormalisedSource(capture_source_);
  // With the optional-key switch off there is no default operator key.
  a.client_key = approved_client_key_;
  if (path_policy_ && path_policy_session_ == session_id_) a.path_policy = path_policy_;
  active_offer_attempt_ = a.attempt;
  return {std::move(a), turn_credentials_};
}

std::shared_ptr<pqsession::HostSigner> Client::NewPQSigner(std::string budget) {
  return std::make_shared<FallbackSigner>(PQPrimary(), std::move(budget));
}

PeerConfig Client::MakePeerConfig(const std::optional<TURNCredentials>& turn,
                                  const PeerAttempt& a) {
  PeerConfig cfg;
  cfg.attempt_id = a.attempt;
  cfg.media_generation = a.media_generation;
  cfg.session_id = a.session_id;
  if (turn && turn->urls) {
    auto kept = SafeICEURLsFor(server_url_, *turn->urls);
    if (!kept.empty()) {
      cfg.ice_servers.push_back(
          webrtc::ICEServerConfig{std::move(kept), turn->username, turn->credential});
    }
  }
  cfg.pq.session_id = a.session_id;
  cfg.pq.generation = a.media_generation;
  cfg.pq.operator_key = a.client_key;
  cfg.pq.signer = NewPQSigner(std::string(kPQBudgetSession));
  // No access list in this build: the join guard never holds.
  cfg.join_guard = [] { return false; };

  cfg.file_transfer = a.file_host;
  cfg.file_transfer_generation = a.media_generation;
  cfg.command_console = a.command_host;
  cfg.command_generation = a.media_generation;
  cfg.clipboard = a.clipboard_host;
  cfg.clipboard_generation = a.media_generation;
  cfg.disable_control = !AttemptHolds(a.permissions, "control");
  cfg.h264_policy = a.h264_policy;
  cfg.software_encoders_only = false;  // the logon-host mode is off in this build
  cfg.audio_granted = a.audio_granted;
  cfg.desktop_backend = a.desktop_backend;
  cfg.capture_source = a.capture_source;
  cfg.capture_sources_v1 = a.desktop_backend != nullptr;
  cfg.capture_console_v1 = a.desktop_backend != nullptr;
  if (a.path_policy) {
    cfg.path_policy = webrtc::icepolicy::PathPolicy{
        a.path_policy->version, a.path_policy->relay_kbps, a.path_policy->direct_kbps};
  }

  const std::shared_ptr<CallbackGate> gate = callback_gate_;
  // Runs `f` on the client while it exists.
  auto gated = [gate](auto f) {
    std::shared_lock lock(gate->mu);
    if (gate->client != nullptr) f(*gate->client);
  };
  cfg.clipboard_source = [gate, a] {
    std::shared_ptr<clipboard::Watcher> w;
    std::shared_lock lock(gate->mu);
    if (gate->client != nullptr) w = gate->client->ClipboardAttemptWatcher(a);
    return w;
  };
  cfg.on_ice_candidate = [gated, a](std::string candidate) {
    gated([&](Client& c) {
      ICECandidatePayload p{a.session_id, std::move(candidate), a.media_generation};
      c.SendAttemptMessage("ice_candidate", EncodePayload(p), a);
    });
  };
  cfg.on_offer = [gated, a](std::string offer) {
    gated([&](Client& c) {
      SDPPayload p;
      p.session_id = a.session_id;
      p.sdp = std::move(offer);
      p.generation = a.media_generation;
      c.SendAttemptMessage("offer", EncodePayload(p), a);
    });
  };
  cfg.on_connection_state_change = [](std::string state) {
    log::Printf("WebRTC connection state: %s", state);
  };
  cfg.on_fatal_error = [gated, a](Error err) {
    log::Printf("WebRTC fatal error: %v, entering bounded media recovery", err);
    gated([&](Client& c) { c.media_ops_.Post([&c, a] { c.EnterMediaRecovery(a); }); });
  };
  cfg.on_network_hint = [gated, a](bool hint) {
    gated([&](Client& c) {
      bool current;
      {
        std::lock_guard lock(c.mu_);
        current = c.AttemptCurrentLocked(a);
      }
      if (current) c.EmitNetworkHint(hint);
    });
  };
  cfg.on_media_outcome = [gated, a](const webrtc::diagnostics::MediaOutcome& o) {
    gated([&](Client& c) {
      MediaOutcomePayload p;
      p.session_id = a.session_id;
      p.generation = a.media_generation;
      p.outcome = o.outcome;
      p.local_type = o.local_type;
      p.remote_type = o.remote_type;
      p.relay_protocol = o.relay_protocol;
      p.elapsed_ms = NotNegative(o.elapsed_ms);
      p.gathered_host = NotNegative(o.gathered_host);
      p.gathered_srflx = NotNegative(o.gathered_srflx);
      p.gathered_relay = NotNegative(o.gathered_relay);
      c.SendAttemptMessage("media_outcome", EncodePayload(p), a);
    });
  };
  cfg.on_path_policy_applied = PathPolicyAppliedCallback(a);
  if (turn && turn->relay_usage_report) cfg.on_relay_usage = RelayUsageCallback(a);
  AddCaptureSourceCallbacks(cfg, a);
  return cfg;
}

// ---- Publishing, detaching, sending --------------------------------------------

bool Client::PublishAttempt(const std::shared_ptr<Peer>& peer, const PeerAttempt& a) {
  {
    std::lock_guard lock(mu_);
    if (!AttemptCurrentLocked(a)) return false;
    peer_ = peer;
    peer_ready_ = false;
  }
  if (a.file_host) a.file_host->SetGeneration(a.media_generation);
  if (a.command_host) a.command_host->SetGeneration(a.media_generation);
  CatchUpPathPolicy(peer, a);
  return true;
}

void Client::DetachAttempt(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  if (peer_ == peer) {
    peer_.reset();
    peer_ready_ = false;
  }
}

bool Client::SendAttemptMessage(const std::string& type, std::string payload,
                                const PeerAttempt& a) {
  const std::string frame = EncodeMessage(Message{type, std::move(payload)});
  {
    std::lock_guard lock(mu_);
    if (!AttemptCurrentLocked(a)) return false;
  }
  return WriteData(frame, &a);
}

// ---- Offers ----------------------------------------------------------------------

Result<std::string> Client::CheckOperatorOfferLocked(const SDPPayload& p) {
  if (approved_client_key_) return VerifyOperatorOffer(approved_client_key_.get(), p);
  if (kOperatorKeyOptional) return std::string();
  return Fail(ErrNoOperatorKey());
}

void Client::RunOffer(const SDPPayload& p) {
  std::lock_guard op(pc_op_mu_);
  const StartProbe probe = ProbeStartCaptureSource(p.start_capture_source);
  PeerAttempt attempt;
  std::optional<TURNCredentials> turn;
  std::shared_ptr<Peer> retired;
  std::string fingerprint;
  bool switched;
  {
    std::unique_lock lock(mu_);
    if (!CanAcceptOfferLocked(p.session_id) || p.session_id != session_id_ || suspended_ ||
        p.generation == 0 || p.generation != resume_generation_) {
      lock.unlock();
      log::Printf("Refusing to start media: no current local approval or generation for session %s",
                  p.session_id);
      return;
    }
    if (seams_.IsEmergencyGenerationLocked(p.generation)) {
      lock.unlock();
      log::Printf("[EMERGENCY] refusing offer for emergency generation %d", p.generation);
      return;
    }
    auto checked = CheckOperatorOfferLocked(p);
    if (!checked) {
      lock.unlock();
      log::Printf("[OPKEY] refusing offer for session %s generation %d: %v", p.session_id,
                  p.generation, checked.error());
      return;
    }
    fingerprint = std::move(*checked);
    offer_fingerprint_ = fingerprint;
    switched = ApplyStartCaptureSourceLocked(probe);
    std::tie(attempt, turn) = BeginPeerAttemptLocked();
    if (peer_) {
      retired = std::move(peer_);
      peer_.reset();
      peer_ready_ = false;
      retiring_peers_.push_back(retired);
    }
  }
  if (switched) RefreshBrokerLockWitness();
  if (retired) {
    // Fully closed before the next peer is made: two peers never share the
    // capture or the operator's channels.
    retired->Close();
    std::lock_guard lock(mu_);
    std::erase(retiring_peers_, retired);
  }
  log::Printf("Received WebRTC offer for attempt %d", attempt.attempt);
  PeerConfig cfg = MakePeerConfig(turn, attempt);
  cfg.pinned_remote_fingerprint = fingerprint;
  auto made = peer_factory_ ? peer_factory_(std::move(cfg))
                            : Result<std::shared_ptr<Peer>>(Fail(ErrNoPeerFactory()));
  if (!made || !*made) {
    log::Printf("Failed to create peer connection: %v",
                made ? Error::New("signaling: the peer factory made no peer") : made.error());
    return;
  }
  std::shared_ptr<Peer> peer = std::move(*made);
  if (!PublishAttempt(peer, attempt)) {
    peer->Close();
    log::Printf("Discarded stale PeerConnection from attempt %d", attempt.attempt);
    return;
  }
  auto answer = peer->HandleOffer(p.sdp);
  if (!answer) {
    DetachAttempt(peer);
    peer->Close();
    log::Printf("Failed to handle offer: %v", answer.error());
    return;
  }
  if (!FlushBufferedICE(peer, attempt)) return;
  SDPPayload out;
  out.session_id = attempt.session_id;
  out.sdp = std::move(*answer);
  out.generation = attempt.media_generation;
  if (!SendAttemptMessage("answer", EncodePayload(out), attempt)) {
    log::Printf("Suppressed stale answer from attempt %d", attempt.attempt);
  }
}

bool Client::FlushBufferedICE(const std::shared_ptr<Peer>& peer, const PeerAttempt& a) {
  for (;;) {
    std::vector<BufferedICE> taken;
    {
      std::unique_lock lock(mu_);
      if (!AttemptCurrentLocked(a) || peer_ != peer) {
        // Lost its attempt while applying the offer: the buffered candidates
        // stay for the next offer.
        lock.unlock();
        peer->Close();
        return false;
      }
      if (pending_ice_.empty()) {
        // From here on candidates go to the peer directly, after the ones
        // flushed above.
        peer_ready_ = true;
        return true;
      }
      taken.swap(pending_ice_);
    }
    for (const BufferedICE& b : taken) {
      if (b.grant_generation != a.grant_generation) {
        if (auto d = ParseWireCandidate(b.candidate)) {
          d->generation = a.grant_generation;
          d->attempt_id = a.attempt;
          LogRemoteICECandidate(*d, "dropped:generation_mismatch");
        }
        continue;
      }
      auto d = peer->DescribeRemoteCandidate(b.candidate);
      auto added = peer->AddICECandidate(b.candidate);
      if (d) {
        LogRemoteICECandidate(*d, added ? "flushed" : "dropped:add_error");
      } else if (!added) {
        log::Printf("[ICE] Failed to add buffered candidate: %v", added.error());
      }
    }
  }
}

// ---- Answers ----------------------------------------------------------------------

bool Client::AnswerFingerprintMatchesLocked(const SDPPayload& p) {
  if (!approved_client_key_) return true;
  auto fp = OfferFingerprint(p.sdp);
  return fp && !offer_fingerprint_.empty() && *fp == offer_fingerprint_;
}

void Client::RunAnswer(const SDPPayload& p) {
  std::lock_guard op(pc_op_mu_);
  log::Print("[RENEGOTIATION] Received answer from client");
  auto passes = [&] {
    return CanAcceptOfferLocked(p.session_id) && p.session_id == session_id_ && !suspended_ &&
           p.generation != 0 && p.generation == resume_generation_;
  };
  std::shared_ptr<Peer> peer;
  std::uint64_t attempt;
  std::uint64_t generation;
  {
    std::unique_lock lock(mu_);
    if (!passes()) return;
    peer = peer_;
    attempt = active_offer_attempt_;
    generation = grant_generation_;
    if (!AnswerFingerprintMatchesLocked(p)) {
      lock.unlock();
      log::Print("[OPKEY] refusing answer: fingerprint differs from the signed offer");
      return;
    }
  }
  if (!peer) {
    log::Print("[RENEGOTIATION] No peer connection, ignoring answer");
    return;
  }
  bool still;
  {
    std::lock_guard lock(mu_);
    still = peer_ == peer && active_offer_attempt_ == attempt && grant_generation_ == generation &&
            passes();
  }
  if (!still) {
    log::Print("[RENEGOTIATION] Ignoring answer for stale peer attempt");
    return;
  }
  if (auto applied = peer->HandleAnswer(p.sdp); !applied) {
    log::Printf("[RENEGOTIATION] Failed to handle answer: %v", applied.error());
  }
}

// ---- Remote candidates -------------------------------------------------------------

void Client::BufferICELocked(std::string candidate) {
  pending_ice_.push_back(BufferedICE{std::move(candidate), grant_generation_});
}

void Client::HandleICECandidate(const ICECandidatePayload& p) {
  if (seams_.RouteKeyICE(p)) return;
  bool emergency;
  if (!InMediaGate(p.session_id, p.generation, &emergency) || emergency) return;
  std::shared_ptr<Peer> peer;
  bool stale = false;
  bool full = false;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    stale = !(CanAcceptOfferLocked(p.session_id) && p.session_id == session_id_ && !suspended_ &&
              p.generation != 0 && p.generation == resume_generation_);
    if (!stale) {
      if (peer_ && peer_ready_) {
        peer = peer_;
      } else if (pending_ice_.size() >= kMaxBufferedICE) {
        full = true;
      } else {
        BufferICELocked(p.candidate);
        generation = grant_generation_;
        attempt = active_offer_attempt_;
      }
    }
  }
  if (stale) {
    if (auto d = ParseWireCandidate(p.candidate)) {
      d->generation = p.generation;
      LogRemoteICECandidate(*d, "dropped:stale_generation");
    }
    log::Print("[ICE] Ignoring candidate for stale generation");
    return;
  }
  if (full) {
    log::Printf("[ICE] candidate buffer full (%d), dropped a candidate", kMaxBufferedICE);
    return;
  }
  if (!peer) {
    if (auto d = ParseWireCandidate(p.candidate)) {
      d->generation = generation;
      d->attempt_id = attempt;
      LogRemoteICECandidate(*d, "buffered");
    }
    log::Print("[ICE] Buffered candidate (pc not ready yet)");
    return;
  }
  auto d = peer->DescribeRemoteCandidate(p.candidate);
  auto added = peer->AddICECandidate(p.candidate);
  if (d) {
    LogRemoteICECandidate(*d, added ? "added" : "dropped:add_error");
  } else if (!added) {
    log::Printf("Failed to add ICE candidate: %v", added.error());
  }
}

// ---- Bounded media recovery ---------------------------------------------------------

void Client::EnterMediaRecovery(const PeerAttempt& a) {
  std::lock_guard op(pc_op_mu_);
  Peers peers;
  bool resumable;
  std::string session_id;
  ResumePayload resume;
  std::shared_ptr<commandexec::Host> command;
  std::shared_ptr<clipboard::Watcher> clipboard;
  bool preapproval_use = false;
  std::optional<WallTime> expiry;
  {
    std::lock_guard lock(mu_);
    if (!AttemptCurrentLocked(a)) return;
    resumable = !approved_session_id_.empty() && !session_id_.empty() && !resume_proof_.empty();
    if (!approved_session_id_.empty() && !approved_admin_id_.empty()) {
      seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
    }
    peers = TakeLivePeersLocked();
    clipboard = clipboard_host_;
    session_id = session_id_;
    preapproval_use = SuspendOrClearLocked(resumable);
    if (resumable) {
      command = command_host_;
      resume = ResumePayloadLocked();
    }
    expiry = resume_expiry_;
  }
  DrainStaleTimers();
  seams_.DropOrphanKeyGrant();
  if (resumable && command) command->Fence();
  ClosePeers(peers);
  PauseClipboardWatcher(clipboard);
  if (preapproval_use) seams_.RestorePreApprovalUse();
  if (resumable) {
    SendMessage("agent_resume", EncodePayload(resume));
    EmitState(session_id, "recovering", "media_failed", expiry);
  } else {
    EmitState("", "ended", "media_failed");
  }
}

}  // namespace qv::signaling
