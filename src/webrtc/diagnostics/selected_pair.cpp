#include "webrtc/diagnostics/selected_pair.h"

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace qv::webrtc::diagnostics {
namespace {

namespace stats = rtc::peer::stats;

bool KnownType(std::string_view t) {
  return t == "host" || t == "srflx" || t == "prflx" || t == "relay";
}

ICECandidateDiagnostics FromCandidate(const stats::Candidate& c) {
  ICECandidateDiagnostics d;
  d.available = true;
  d.address = c.address;
  d.port = c.port;
  d.candidate_type = c.candidate_type;
  d.protocol = c.protocol;
  d.relay_protocol = c.relay_protocol;
  d.url = SanitizeRelayURL(c.url);
  return d;
}

const stats::CandidatePair* ChosenPair(const stats::Report& report) {
  for (const auto* t : report.All<stats::Transport>()) {
    if (!t->selected_candidate_pair_id.empty()) {
      return report.Get<stats::CandidatePair>(t->selected_candidate_pair_id);
    }
  }
  const stats::CandidatePair* only = nullptr;
  for (const auto* p : report.All<stats::CandidatePair>()) {
    if (!p->nominated || p->state != "succeeded") continue;
    if (only != nullptr) return nullptr;  // several: no one of them is the selection
    only = p;
  }
  return only;
}

}  // namespace

json::Value CandidateJson(const ICECandidateDiagnostics& c) {
  json::Value v = json::Value::object();
  v["available"] = c.available;
  json::PutIfNotEmpty(v, "address", c.address);
  v["port"] = c.port;
  json::PutIfNotEmpty(v, "candidateType", c.candidate_type);
  json::PutIfNotEmpty(v, "protocol", c.protocol);
  json::PutIfNotEmpty(v, "relayProtocol", c.relay_protocol);
  json::PutIfNotEmpty(v, "url", c.url);
  return v;
}

json::Value SelectedPairJson(const ICESelectedPairDiagnostics& p) {
  json::Value v = json::Value::object();
  v["available"] = p.available;
  json::PutIfNotEmpty(v, "pairId", p.pair_id);
  v["rttMs"] = p.rtt_ms;
  v["local"] = CandidateJson(p.local);
  v["remote"] = CandidateJson(p.remote);
  json::PutIfNotEmpty(v, "connectionState", p.connection_state);
  json::PutIfNotEmpty(v, "iceState", p.ice_state);
  return v;
}

ICESelectedPairDiagnostics CollectSelectedPair(const stats::Report& report) {
  ICESelectedPairDiagnostics out;
  const stats::CandidatePair* pair = ChosenPair(report);
  if (pair == nullptr) return out;
  out.available = true;
  out.pair_id = pair->id;
  out.rtt_ms = pair->current_round_trip_time.value_or(0) * 1000;
  if (const auto* local = report.LocalCandidate(pair->local_candidate_id)) {
    out.local = FromCandidate(*local);
  }
  if (const auto* remote = report.RemoteCandidate(pair->remote_candidate_id)) {
    out.remote = FromCandidate(*remote);
  }
  return out;
}

std::string SanitizeRelayURL(std::string_view url) {
  if (url.empty()) return {};
  const auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const auto at = url.rfind('@');
  if (at != std::string_view::npos) {
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon < at) {
      std::string out(url.substr(0, colon + 1));
      if (url.substr(colon + 1, 2) == "//") out += "//";
      out += url.substr(at + 1);
      return out;
    }
  }
  return std::string(url);
}

std::string NormalizeRelayProtocol(std::string_view protocol) {
  if (protocol == "udp" || protocol == "tcp" || protocol == "tls") return std::string(protocol);
  if (protocol == "dtls") return "tls";
  return {};
}

std::string MediaOutcome::String() const {
  return Sprintf(
      "[ICE] outcome generation=%d outcome=%s local=%s remote=%s elapsed_ms=%d "
      "gathered=host:%d,srflx:%d,relay:%d",
      generation, outcome, local_type.empty() ? "none" : local_type,
      remote_type.empty() ? "none" : remote_type, elapsed_ms, gathered_host, gathered_srflx,
      gathered_relay);
}

json::Value MediaOutcomeJson(const MediaOutcome& o) {
  json::Value v = json::Value::object();
  v["generation"] = o.generation;
  v["outcome"] = o.outcome;
  json::PutIfNotEmpty(v, "localType", o.local_type);
  json::PutIfNotEmpty(v, "remoteType", o.remote_type);
  json::PutIfNotEmpty(v, "relayProtocol", o.relay_protocol);
  v["elapsedMs"] = o.elapsed_ms;
  v["gatheredHost"] = o.gathered_host;
  v["gatheredSrflx"] = o.gathered_srflx;
  v["gatheredRelay"] = o.gathered_relay;
  return v;
}

MediaOutcome BuildMediaOutcome(std::uint64_t generation, std::string_view state,
                               std::int64_t elapsed_ms, const stats::Report& report) {
  MediaOutcome o;
  o.generation = generation;
  o.elapsed_ms = elapsed_ms < 0 ? 0 : elapsed_ms;
  for (const auto* c : report.All<stats::Candidate>()) {
    if (c->remote) continue;
    if (c->candidate_type == "host") ++o.gathered_host;
    if (c->candidate_type == "srflx") ++o.gathered_srflx;
    if (c->candidate_type == "relay") ++o.gathered_relay;
  }
  if (state == "failed") {
    o.outcome = "failed";
    return o;
  }
  if (state != "connected") {
    o.outcome = "aborted";
    return o;
  }
  const ICESelectedPairDiagnostics pair = CollectSelectedPair(report);
  if (KnownType(pair.local.candidate_type)) o.local_type = pair.local.candidate_type;
  if (KnownType(pair.remote.candidate_type)) o.remote_type = pair.remote.candidate_type;
  if (o.local_type != "relay") {
    o.outcome = o.remote_type == "relay" ? "turn_udp" : "direct";
    return o;
  }
  o.relay_protocol = NormalizeRelayProtocol(pair.local.relay_protocol);
  o.outcome = o.relay_protocol == "tcp"   ? "turn_tcp"
              : o.relay_protocol == "tls" ? "turn_tls"
                                          : "turn_udp";
  return o;
}

}  // namespace qv::webrtc::diagnostics
