#include "webrtc/mediaregistry/media_registry.h"

#include <nlohmann/json.hpp>

namespace qv::webrtc::mediaregistry {

std::string_view PhaseName(std::int32_t phase) {
  switch (phase) {
    case 0:
      return "preparing";
    case 1:
      return "publishing";
    case 2:
      return "draining";
    case 3:
      return "closed";
    default:
      return "unknown";
  }
}

std::uint64_t ProcessMediaRegistry::RegisterPeer() {
  std::lock_guard lock(mu_);
  const auto id = ++last_peer_;
  peers_[id] = "open";
  return id;
}

void ProcessMediaRegistry::SetPeerState(std::uint64_t peer_id, std::string_view state) {
  if (peer_id == 0) return;
  std::lock_guard lock(mu_);
  if (state == "closed") {
    peers_.erase(peer_id);
    return;
  }
  if (auto it = peers_.find(peer_id); it != peers_.end()) it->second = std::string(state);
}

std::uint64_t ProcessMediaRegistry::RegisterProducer(ProducerInfo info) {
  if (info.peer_id == 0) return 0;
  std::lock_guard lock(mu_);
  const auto id = ++last_producer_;
  producers_[id] = Producer{.info = std::move(info), .state = "starting", .observe = {}};
  return id;
}

void ProcessMediaRegistry::Observe(std::uint64_t producer_id,
                                   std::function<ObservedCounts()> observe) {
  std::lock_guard lock(mu_);
  if (auto it = producers_.find(producer_id); it != producers_.end()) {
    it->second.observe = std::move(observe);
  }
}

void ProcessMediaRegistry::SetProducerState(std::uint64_t producer_id, std::string_view state) {
  if (producer_id == 0) return;
  std::lock_guard lock(mu_);
  if (state == "closed") {
    producers_.erase(producer_id);
    return;
  }
  if (auto it = producers_.find(producer_id); it != producers_.end()) {
    it->second.state = std::string(state);
  }
}

ProcessMediaSnapshot ProcessMediaRegistry::Snapshot() const {
  ProcessMediaSnapshot snap;
  std::vector<std::function<ObservedCounts()>> observers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, state] : peers_) snap.peers.push_back({.peer_id = id, .state = state});
    for (const auto& [id, p] : producers_) {
      snap.producers.push_back(ProcessMediaProducer{
          .producer_id = id, .info = p.info, .state = p.state, .phase = {}, .counts = {}});
      observers.push_back(p.observe);
    }
  }
  // std::map keeps both lists in ascending id order.
  for (std::size_t i = 0; i < observers.size(); ++i) {
    if (!observers[i]) continue;
    auto& p = snap.producers[i];
    p.counts = observers[i]();
    p.phase = std::string(PhaseName(p.counts.phase));
  }
  return snap;
}

json::Value SnapshotJSON(const ProcessMediaSnapshot& snapshot) {
  json::Value peers = json::Value::array();
  for (const auto& p : snapshot.peers) {
    json::Value v = json::Value::object();
    v["peerId"] = p.peer_id;
    v["state"] = p.state;
    peers.push_back(std::move(v));
  }
  json::Value producers = json::Value::array();
  for (const auto& p : snapshot.producers) {
    json::Value v = json::Value::object();
    v["producerId"] = p.producer_id;
    v["peerId"] = p.info.peer_id;
    v["monitorId"] = p.info.monitor_id;
    v["trackId"] = p.info.track_id;
    json::PutU64IfNotZero(v, "runId", p.info.run_id);
    v["encoderId"] = p.info.encoder_id;
    v["kind"] = p.info.kind;
    v["state"] = p.state;
    json::PutU64IfNotZero(v, "sessionScopeId", p.info.session_scope_id);
    v["sessionScopeKnown"] = p.info.session_scope_known;
    json::PutIfNotEmpty(v, "scopeSource", p.info.scope_source);
    json::PutIfNotEmpty(v, "phase", p.phase);
    v["inFlightWrites"] = p.counts.in_flight;
    v["peakInFlightWrites"] = p.counts.peak_in_flight;
    v["successfulWrites"] = p.counts.successful_writes;
    v["failedWrites"] = p.counts.failed_writes;
    v["admissionDenied"] = p.counts.admission_denied;
    v["commitOrderRegressions"] = p.counts.commit_order_regressions;
    v["monitorInFlightWrites"] = p.counts.monitor_in_flight;
    v["monitorPeakInFlightWrites"] = p.counts.monitor_peak_in_flight;
    v["monitorOverlapWrites"] = p.counts.monitor_overlap;
    producers.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["livePeers"] = snapshot.peers.size();
  out["liveProducers"] = snapshot.producers.size();
  out["peers"] = std::move(peers);
  out["producers"] = std::move(producers);
  return out;
}

std::uint64_t PeerMedia::RegisterProducer(std::string_view kind, int monitor_id,
                                          std::uint64_t track_id, std::uint64_t run_id,
                                          std::uint64_t encoder_id) const {
  if (!listed()) return 0;
  ProducerInfo info{.peer_id = peer_id,
                    .monitor_id = monitor_id,
                    .track_id = track_id,
                    .run_id = run_id,
                    .encoder_id = encoder_id,
                    .kind = std::string(kind),
                    .session_scope_id = peer_id,
                    .session_scope_known = false,
                    .scope_source = "peer_fallback"};
  if (const std::uint64_t session = policy ? policy->DiagnosticSessionID() : 0; session != 0) {
    info.session_scope_id = session;
    info.session_scope_known = true;
    info.scope_source = "approved_session_policy";
  }
  return registry->RegisterProducer(std::move(info));
}

std::shared_ptr<video::MonitorMediaObservation> PeerMedia::MonitorObservation(
    int monitor_id) const {
  if (!listed() || !policy || policy->DiagnosticSessionID() == 0) return nullptr;
  return policy->MonitorMediaObservation(monitor_id);
}

void PeerMedia::SetProducerState(std::uint64_t producer_id, std::string_view state) const {
  if (registry != nullptr) registry->SetProducerState(producer_id, state);
}

void PeerMedia::Observe(std::uint64_t producer_id, std::function<ObservedCounts()> observe) const {
  if (registry != nullptr) registry->Observe(producer_id, std::move(observe));
}

}  // namespace qv::webrtc::mediaregistry
