#include "webrtc/diagnostics/messages.h"

#include "core/format.h"

namespace qv::webrtc::diagnostics {
namespace {

json::Value SpsJson(const ObservedSPSDiagnostics& s) {
  json::Value v = json::Value::object();
  v["profileLevelId"] =
      Sprintf("%02x%02x%02x", s.profile_idc & 0xff, s.constraint_flags & 0xff, s.level_idc & 0xff);
  v["profileIdc"] = s.profile_idc;
  v["constraintFlags"] = s.constraint_flags;
  v["levelIdc"] = s.level_idc;
  v["source"] = s.source;
  json::PutIfNotEmpty(v, "receiverCeiling", s.receiver_ceiling);
  json::PutIfTrue(v, "receiverCeilingAssumed", s.receiver_ceiling_assumed);
  return v;
}

json::Value EncoderJson(const EncoderDiagnostics& e) {
  json::Value v = json::Value::object();
  v["available"] = e.available;
  json::PutIfNotEmpty(v, "codec", e.codec);
  json::PutIfNotEmpty(v, "implementation", e.implementation);
  v["hardware"] = e.hardware;
  json::PutIfNotEmpty(v, "profile", e.profile);
  v["bitrate"] = e.bitrate;
  v["fps"] = e.fps;
  v["scale"] = e.scale;
  v["nativeWidth"] = e.native_width;
  v["nativeHeight"] = e.native_height;
  v["captureFps"] = e.capture_fps;
  if (e.sps) v["sps"] = SpsJson(*e.sps);
  return v;
}

json::Value TrackJson(const TrackDiagnostics& t) {
  json::Value v = json::Value::object();
  v["trackId"] = t.track_id;
  v["monitorId"] = t.monitor_id;
  v["primary"] = t.primary;
  v["producers"] = t.producers;
  json::PutIfNotEmpty(v, "codec", t.codec);
  json::PutIfNotEmpty(v, "encoder", t.encoder);
  v["hardware"] = t.hardware;
  return v;
}

json::Value CountersJson(const ProducerCounters& c) {
  json::Value v = json::Value::object();
  v["bytesSent"] = c.bytes_sent;
  v["framesSent"] = c.frames_sent;
  v["framesDropped"] = c.frames_dropped;
  v["pliCount"] = c.pli_count;
  v["firCount"] = c.fir_count;
  v["retiredEncoders"] = c.retired_encoders;
  v["staleWriteCandidates"] = c.stale_write_candidates;
  v["currentGenerationId"] = c.current_generation_id;
  v["idleEncodeSkips"] = c.idle_encode_skips;
  v["idleClockAdvances"] = c.idle_clock_advances;
  v["idleHeartbeatEncodes"] = c.idle_heartbeat_encodes;
  v["publishedRevisionChanges"] = c.published_revision_changes;
  v["trackBinds"] = c.track_binds;
  v["trackUnbinds"] = c.track_unbinds;
  json::Value idle = json::Value::object();
  idle["sourceRevisionAvailable"] = c.idle_eligibility.source_revision_available;
  idle["encoderRevisionSupport"] = c.idle_eligibility.encoder_revision_support;
  idle["eligible"] = c.idle_eligibility.eligible;
  idle["active"] = c.idle_eligibility.active;
  v["idleEligibility"] = std::move(idle);
  return v;
}

// A record another package did not fill is an empty object, never a
// missing key: the snapshot's keys are always written.
json::Value OrEmpty(const json::Value& v) { return v.is_null() ? json::Value::object() : v; }

}  // namespace

json::Value DiagnosticsJson(const Diagnostics& d) {
  json::Value v = json::Value::object();
  v["schema"] = kSchema;
  v["available"] = d.available;
  v["generatedAt"] = FormatRFC3339Nano(d.generated_at);
  v["generatedAtUnixMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.generated_at.time_since_epoch())
          .count();
  v["source"] = "host";
  v["encoder"] = EncoderJson(d.encoder);
  if (!d.monitors.empty()) {
    json::Value list = json::Value::array();
    for (const auto& m : d.monitors) list.push_back(EncoderJson(m));
    v["monitors"] = std::move(list);
  }
  if (!d.tracks.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : d.tracks) list.push_back(TrackJson(t));
    v["tracks"] = std::move(list);
  }
  v["counters"] = CountersJson(d.counters);
  v["selectedPair"] = SelectedPairJson(d.selected_pair);
  if (d.ice_outcome) v["iceOutcome"] = MediaOutcomeJson(*d.ice_outcome);
  v["processMedia"] = OrEmpty(d.process_media);
  v["videoPipeline"] = OrEmpty(d.video_pipeline);
  v["sessionMedia"] = OrEmpty(d.session_media);
  v["inputGate"] = OrEmpty(d.input_gate);
  if (d.audio && !d.audio->is_null()) v["audio"] = *d.audio;
  return v;
}

Result<std::string> BuildDiagnosticsStatus(std::string_view canary, const Diagnostics& d) {
  json::Value v = json::Value::object();
  v["type"] = "diagnostics_status";
  v["schema"] = kSchema;
  json::PutIfNotEmpty(v, "request_id", canary);
  v["diagnostics"] = DiagnosticsJson(d);
  return json::Write(v);
}

Result<std::string> BuildCapabilities(const CapabilityFlags& f) {
  json::Value v = json::Value::object();
  v["type"] = "capabilities";
  v["diagnostics_v1"] = true;
  v["installed_broker"] = f.installed_broker;
  v["capture_sources_v1"] = f.capture_sources_v1;
  v["capture_console_v1"] = f.capture_console_v1;
  json::PutIfTrue(v, "fast_mode_v1", f.fast_mode_v1);
  json::PutIfTrue(v, "audio_v1", f.audio_v1);
  json::PutIfTrue(v, "relative_mouse_v1", f.relative_mouse_v1);
  return json::Write(v);
}

Result<std::string> BuildAgentStats(const AgentStats& s) {
  json::Value v = json::Value::object();
  v["bytes_sent"] = s.bytes_sent;
  json::PutI64IfNotZero(v, "capture_unusable_since_ms", s.capture_unusable_since_ms);
  v["fir_count"] = s.fir_count;
  v["frames_dropped"] = s.frames_dropped;
  v["frames_sent"] = s.frames_sent;
  v["pli_count"] = s.pli_count;
  v["rr_jitter"] = s.rr_jitter;
  v["rr_loss"] = s.rr_loss;
  v["type"] = "agent_stats";
  return json::Write(v);
}

const rtc::peer::stats::OutboundRtp* PrimaryOutbound(const rtc::peer::stats::Report& report,
                                                     std::uint32_t primary_ssrc) {
  namespace stats = rtc::peer::stats;
  const stats::OutboundRtp* primary = nullptr;
  int video = 0;
  for (const auto* o : report.All<stats::OutboundRtp>()) {
    if (o->kind != "video") continue;
    ++video;
    if (primary_ssrc == 0 ? video == 1 : o->ssrc == primary_ssrc) primary = o;
  }
  if (primary_ssrc == 0 && video != 1) return nullptr;
  return primary;
}

AgentStats AgentStatsFromReport(const rtc::peer::stats::Report& report,
                                std::uint32_t primary_ssrc) {
  namespace stats = rtc::peer::stats;
  AgentStats out;
  const stats::OutboundRtp* primary = PrimaryOutbound(report, primary_ssrc);
  if (primary == nullptr) return out;
  out.bytes_sent = primary->bytes_sent;
  out.frames_sent = primary->frames_sent;
  out.pli_count = primary->pli_count;
  out.fir_count = primary->fir_count;
  for (const auto* r : report.All<stats::RemoteInboundRtp>()) {
    if (r->ssrc != primary->ssrc) continue;
    out.rr_loss = r->fraction_lost;
    out.rr_jitter = r->jitter;
  }
  return out;
}

}  // namespace qv::webrtc::diagnostics
