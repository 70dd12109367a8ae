// The session diagnostics snapshot ("session-diagnostics/1") and the
// messages the peer writes on its reliable control channel about itself:
// "diagnostics_status", "capabilities" and "agent_stats". Keys in declared
// order, as the viewer and the service read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "webrtc/diagnostics/selected_pair.h"

namespace qv::webrtc::diagnostics {

inline constexpr std::string_view kSchema = "session-diagnostics/1";

struct ObservedSPSDiagnostics {
  int profile_idc = 0;
  int constraint_flags = 0;
  int level_idc = 0;
  std::string source;
  std::string receiver_ceiling;  // H.264 level name, or empty
  bool receiver_ceiling_assumed = false;
};

struct EncoderDiagnostics {
  bool available = false;
  std::string codec;
  std::string implementation;
  std::string hardware = "unknown";  // "hardware", "software", "unknown"
  std::string profile;
  std::int64_t bitrate = 0;
  int fps = 0;
  double scale = 0;
  int native_width = 0;
  int native_height = 0;
  int capture_fps = 0;
  std::optional<ObservedSPSDiagnostics> sps;
};

struct TrackDiagnostics {
  std::uint64_t track_id = 0;
  std::uint64_t monitor_id = 0;
  bool primary = false;
  int producers = 0;
  std::string codec;
  std::string encoder;
  std::string hardware;
};

struct IdleEligibility {
  bool source_revision_available = false;
  bool encoder_revision_support = false;
  bool eligible = false;
  bool active = false;
};

struct ProducerCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
  std::uint64_t retired_encoders = 0;
  std::uint64_t stale_write_candidates = 0;
  std::uint64_t current_generation_id = 0;
  std::uint64_t idle_encode_skips = 0;
  std::uint64_t idle_clock_advances = 0;
  std::uint64_t idle_heartbeat_encodes = 0;
  std::uint64_t published_revision_changes = 0;
  std::uint64_t track_binds = 0;
  std::uint64_t track_unbinds = 0;
  IdleEligibility idle_eligibility;
};

// The snapshot. The records of other packages (process media, the video
// pipeline, the session's media observations, input gate counters, audio)
// arrive as their own JSON objects.
struct Diagnostics {
  bool available = false;
  std::chrono::system_clock::time_point generated_at;
  EncoderDiagnostics encoder;
  std::vector<EncoderDiagnostics> monitors;
  std::vector<TrackDiagnostics> tracks;
  ProducerCounters counters;
  ICESelectedPairDiagnostics selected_pair;
  std::optional<MediaOutcome> ice_outcome;
  json::Value process_media;
  json::Value video_pipeline;
  json::Value session_media;
  json::Value input_gate;
  std::optional<json::Value> audio;
};

json::Value DiagnosticsJson(const Diagnostics& d);

// {"type":"diagnostics_status","schema",["request_id"],"diagnostics"}.
Result<std::string> BuildDiagnosticsStatus(std::string_view canary, const Diagnostics& d);

struct CapabilityFlags {
  bool installed_broker = false;
  bool capture_sources_v1 = false;
  bool capture_console_v1 = false;
  bool fast_mode_v1 = false;
  bool audio_v1 = false;
  bool relative_mouse_v1 = false;
};

// {"type":"capabilities","diagnostics_v1":true,...}; the DTLS fields are
// added by the stack configuration's WithDTLSKex.
Result<std::string> BuildCapabilities(const CapabilityFlags& flags);

struct AgentStats {
  std::uint64_t bytes_sent = 0;
  std::int64_t capture_unusable_since_ms = 0;
  std::uint64_t fir_count = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t pli_count = 0;
  double rr_jitter = 0;
  double rr_loss = 0;
};

Result<std::string> BuildAgentStats(const AgentStats& s);

// The primary stream's figures from the statistics report: its outbound
// stream and the viewer's last receiver report on it, found by the primary's
// SSRC (a monitor stream can come first in the report). With no SSRC given
// (0), the one video stream when there is exactly one; otherwise zeros.
// The primary stream's outbound entry by that rule, or null.
const rtc::peer::stats::OutboundRtp* PrimaryOutbound(const rtc::peer::stats::Report& report,
                                                     std::uint32_t primary_ssrc);
AgentStats AgentStatsFromReport(const rtc::peer::stats::Report& report, std::uint32_t primary_ssrc);

}  // namespace qv::webrtc::diagnostics
