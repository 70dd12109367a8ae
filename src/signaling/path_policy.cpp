// The service's path policy (bitrate ceilings for a direct and a relayed
// ICE path), held per signaling session: newer versions replace it, the
// current peer applies it, a peer published later catches up, and each peer
// acknowledges what it applied. Also the relay-usage report.
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

webrtc::icepolicy::PathPolicy ForPeer(const PathPolicy& p) {
  return webrtc::icepolicy::PathPolicy{p.version, p.relay_kbps, p.direct_kbps};
}

}  // namespace

void Client::HandlePathPolicy(const PathPolicyPayload& p) {
  if (p.path_policy.version == 0) {
    log::Print("[PATHPOLICY] path_policy without version ignored");
    return;
  }
  std::shared_ptr<Peer> peer;
  bool other_session = false;
  std::optional<std::uint64_t> older_than;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_) {
      other_session = true;
    } else if (path_policy_ && path_policy_session_ == p.session_id &&
               p.path_policy.version < path_policy_->version) {
      older_than = path_policy_->version;
    } else {
      // An equal version replaces the held one and is applied again.
      path_policy_session_ = p.session_id;
      path_policy_ = p.path_policy;
      if (p.session_id == approved_session_id_) peer = peer_;
    }
  }
  if (other_session) {
    log::Print("[PATHPOLICY] path_policy for another session ignored");
    return;
  }
  if (older_than) {
    log::Printf("[PATHPOLICY] older version=%d ignored (held %d)", p.path_policy.version,
                *older_than);
    return;
  }
  if (peer) peer->SetPathPolicy(ForPeer(p.path_policy));
}

void Client::NotePathPolicyLocked(const std::string& session_id,
                                  const std::optional<PathPolicy>& policy) {
  if (session_id == path_policy_session_) {
    if (!policy) return;
    if (path_policy_ && policy->version < path_policy_->version) return;
    path_policy_ = policy;
    return;
  }
  path_policy_session_ = session_id;
  path_policy_ = policy;
}

void Client::CatchUpPathPolicy(const std::shared_ptr<Peer>& peer, const PeerAttempt& a) {
  std::optional<PathPolicy> held;
  {
    std::lock_guard lock(mu_);
    if (path_policy_session_ == a.session_id) held = path_policy_;
  }
  if (!held) return;
  if (a.path_policy && a.path_policy->version >= held->version) return;
  // A peer without the capability only keeps the policy of its config.
  if (peer->SetPathPolicy(ForPeer(*held))) {
    log::Printf("[PATHPOLICY] new peer catches up to version=%d", held->version);
  }
}

webrtc::icepolicy::PathPolicyAppliedFn Client::PathPolicyAppliedCallback(const PeerAttempt& a) {
  const std::shared_ptr<CallbackGate> gate = callback_gate_;
  return [gate, a](std::uint64_t generation, std::uint64_t version, std::string path,
                   std::int64_t ceiling_kbps) {
    log::Printf("[PATHPOLICY] applied version=%d path=%s ceiling_kbps=%d generation=%d", version,
                path, ceiling_kbps, generation);
    PathPolicyAppliedPayload p;
    p.session_id = a.session_id;
    p.generation = a.media_generation;
    p.version = version;
    p.path = std::move(path);
    p.ceiling_kbps = ceiling_kbps;
    std::shared_lock lock(gate->mu);
    if (gate->client != nullptr) {
      gate->client->SendAttemptMessage("path_policy_applied", EncodePayload(p), a);
    }
  };
}

webrtc::icepolicy::RelayUsageFn Client::RelayUsageCallback(const PeerAttempt& a) {
  const std::shared_ptr<CallbackGate> gate = callback_gate_;
  return [gate, a](const webrtc::icepolicy::RelayUsage& u) {
    RelayUsageReportPayload p;
    p.session_id = a.session_id;
    p.generation = a.media_generation;
    p.bytes_sent = u.bytes_sent;
    p.bytes_received = u.bytes_received;
    p.relay_protocol = u.relay_protocol;
    std::shared_lock lock(gate->mu);
    if (gate->client != nullptr) {
      gate->client->SendAttemptMessage("relay_usage_report", EncodePayload(p), a);
    }
  };
}

}  // namespace qv::signaling
