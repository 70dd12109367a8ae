// The peer's ICE path: the selected pair and the path ceiling it decides,
// the network hint, the pair summaries and the one media outcome.
#include "core/log.h"
#include "webrtc/diagnostics/pair_summary.h"
#include "webrtc/peer_connection.h"

namespace qv::webrtc {

// ---- Path ------------------------------------------------------------------------------

void PeerConnection::OnSelectedPair(const rtc::ice::SelectedPair& pair) {
  const bool relayed = pair.local.type == "relay" || pair.remote.type == "relay";
  const auto report = pc_->GetStats();
  const double rtt_ms = diagnostics::CollectSelectedPair(report).rtt_ms;
  log::Printf("[ICE] selected pair local=%s %s %s:%d remote=%s %s %s:%d rtt=%.0fms",
              pair.local.type, pair.local.protocol, pair.local.address, pair.local.port,
              pair.remote.type, pair.remote.protocol, pair.remote.address, pair.remote.port,
              rtt_ms);
  if (path_ceiling_) path_ceiling_->NotePathSelected(relayed);
  NoteNetworkHint(relayed && diagnostics::LanPathPossible(report));
}

void PeerConnection::NoteNetworkHint(bool lan_path_possible) {
  {
    std::lock_guard lock(hint_mu_);
    if (hint_ == lan_path_possible) return;
    hint_ = lan_path_possible;
  }
  if (lan_path_possible) {
    log::Print("[ICE] relay selected although a LAN path was possible: check firewall");
  }
  if (!cfg_.on_network_hint) return;
  try {
    cfg_.on_network_hint(lan_path_possible);
  } catch (const std::exception& e) {
    log::Printf("[ICE] network hint callback panic: %s", std::string(e.what()));
  } catch (...) {
    log::Print("[ICE] network hint callback panic: unknown");
  }
}

void PeerConnection::LogPairSummary(std::string_view reason) {
  if (!pc_) return;
  if (reason == "closed") {
    std::lock_guard lock(hint_mu_);
    if (closed_summary_logged_) return;
    closed_summary_logged_ = true;
  }
  log::Print(diagnostics::PairSummaryLine(reason, pc_->GetStats()));
}

void PeerConnection::SetPathPolicy(const icepolicy::PathPolicy& policy) {
  if (path_ceiling_) path_ceiling_->SetPathPolicy(policy);
}

std::optional<icepolicy::PathSnapshot> PeerConnection::PathPolicyStatus() const {
  return path_ceiling_ ? path_ceiling_->Status() : std::nullopt;
}

std::int64_t PeerConnection::PathCeilingBps() const {
  return path_ceiling_ ? path_ceiling_->Bps() : 0;
}

// ---- ICE outcome ---------------------------------------------------------------------

diagnostics::MediaOutcome PeerConnection::BuildOutcome(
    const diagnostics::OutcomeTracker::Noted& noted) {
  auto o = diagnostics::BuildMediaOutcome(cfg_.media_generation, noted.state, noted.elapsed_ms,
                                          pc_->GetStats());
  outcome_.Store(o);
  log::Print(o.String());
  return o;
}

void PeerConnection::CallOutcome(const diagnostics::MediaOutcome& outcome) {
  if (!cfg_.on_media_outcome) return;
  try {
    cfg_.on_media_outcome(outcome);
  } catch (const std::exception& e) {
    log::Printf("[ICE] outcome callback panic: %s", std::string(e.what()));
  }
}

void PeerConnection::EmitOutcome(const diagnostics::OutcomeTracker::Noted& noted) {
  CallOutcome(BuildOutcome(noted));
}

std::optional<diagnostics::MediaOutcome> PeerConnection::ICEOutcome() const {
  return outcome_.Last();
}

std::optional<diagnostics::RemoteCandidateDiagnostic> PeerConnection::DescribeRemoteCandidate(
    std::string_view line) const {
  auto d = diagnostics::ParseRemoteCandidateDiagnostic(line);
  if (!d) return d;
  d->generation = cfg_.media_generation;
  d->attempt_id = cfg_.attempt_id;
  const std::string ufrag = diagnostics::CandidateUfrag(line);
  std::lock_guard lock(ufrag_mu_);
  if (!ufrag.empty() && applied_ufrags_)
    d->ufrag_match = applied_ufrags_->count(ufrag) ? "yes" : "no";
  return d;
}

}  // namespace qv::webrtc
