// The peer's diagnostics: the snapshot, the answer to "get_diagnostics",
// the capabilities announcement and the two status loops.
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "services/input/gate_counters.h"
#include "video/telemetry/pipeline_telemetry.h"
#include "webrtc/peer_connection.h"

namespace qv::webrtc {

diagnostics::Diagnostics PeerConnection::DiagnosticsSnapshot() const {
  diagnostics::Diagnostics d;
  d.generated_at = clock_.Now();
  d.process_media = cfg_.media_registry
                        ? mediaregistry::SnapshotJSON(cfg_.media_registry->Snapshot())
                        : json::Value::object();
  if (cfg_.h264_policy) {
    d.session_media =
        video::SessionMediaObservationSnapshotJSON(cfg_.h264_policy->MediaObservations());
  } else {
    d.session_media = json::Value::object();
  }
  d.video_pipeline = video::VideoPipelineSnapshotJSON(video::SnapshotVideoPipeline());
  d.input_gate = input::InputGateDiagnosticsJson(InputDiagnostics());
  d.ice_outcome = outcome_.Last();
  if (auto audio = audio_->Diagnostics()) d.audio = audiohost::DiagnosticsJson(*audio);
  if (!pc_) return d;

  d.available = true;
  // Of the screen's answer only its part is taken: the rest is the peer's.
  diagnostics::Diagnostics screen;
  media_->DescribeMedia(screen);
  d.encoder = std::move(screen.encoder);
  d.monitors = std::move(screen.monitors);
  d.tracks = std::move(screen.tracks);
  d.counters = screen.counters;

  const rtc::peer::stats::Report report = pc_->GetStats();
  const auto agent = diagnostics::AgentStatsFromReport(report, media_->PrimarySsrc());
  d.counters.bytes_sent = agent.bytes_sent;
  d.counters.frames_sent = agent.frames_sent;
  d.counters.pli_count = agent.pli_count;
  d.counters.fir_count = agent.fir_count;
  d.selected_pair = diagnostics::CollectSelectedPair(report);
  d.selected_pair.connection_state = std::string(rtc::peer::PeerStateText(pc_->ConnectionState()));
  d.selected_pair.ice_state = std::string(rtc::ice::ConnectionStateText(pc_->IceConnectionState()));
  return d;
}

void PeerConnection::SendDiagnosticsStatus(std::string_view canary) {
  diagnostics::StatusHooks hooks;
  hooks.closed = [this] { return closed_atomic_.load(); };
  hooks.channel_state = [this]() -> std::string {
    auto ch = dispatch_->ReliableChannel();
    return ch ? std::string(ReadyStateText(ch->ReadyState())) : std::string{};
  };
  hooks.snapshot = [this] { return DiagnosticsSnapshot(); };
  hooks.send = [this](std::string message) -> Result<void> {
    auto ch = dispatch_->ReliableChannel();
    if (!ch) return Fail(Error::New("webrtc: no reliable control channel"));
    return ch->Send(message);
  };
  diagnostics::SendDiagnosticsStatus(canary, *trace_, clock_, hooks);
}

void PeerConnection::SendDiagnosticsCapabilities(ControlChannel& ch) {
  if (ch.ReadyState() != ReadyState::kOpen) return;
  auto flags = media_->Capabilities();
  flags.audio_v1 = flags.audio_v1 || audio_->Advertised();
  flags.relative_mouse_v1 = dispatch_->RelativeMouseAdvertised();
  auto message = diagnostics::BuildCapabilities(flags);
  if (message && pc_) message = WithDTLSKex(*message, NegotiatedKex());
  if (!message) return;  // nothing is sent that cannot be encoded
  (void)ch.Send(*message);
  SendFastPathState(ch);
}

void PeerConnection::SendFastPathState(ControlChannel& ch) {
  if (ch.ReadyState() != ReadyState::kOpen) return;
  if (auto m = fast_path_.TakeDue(reinterpret_cast<std::uintptr_t>(&ch))) (void)ch.Send(*m);
}

fastmode::FastAnswer PeerConnection::HandleFastModeRequest(const fastmode::FastRequest& request,
                                                           double scale) {
  auto plan = [&] {
    fastmode::EntryPlan p;
    p.encoder_available = !closed_atomic_.load() && pc_ && !media_->Encoder().codec.empty();
    p.scale = scale;
    p.child_entry_installed = fastmode::ChildEntryInstalled();
    p.capture_source = std::string(NormalizeCaptureSource(cfg_.capture_source));
    return p;
  };
  auto announce = [this] {
    if (auto ch = dispatch_->ReliableChannel()) SendFastPathState(*ch);
  };
  return fastmode::HandleFastModeRequest(request, fast_path_, plan, announce);
}

void PeerConnection::SendAgentStats() {
  auto ch = dispatch_->ReliableChannel();
  if (!ch || ch->ReadyState() != ReadyState::kOpen || !pc_) return;
  const auto stats = diagnostics::AgentStatsFromReport(pc_->GetStats(), media_->PrimarySsrc());
  auto message = diagnostics::BuildAgentStats(stats);
  if (!message) {
    log::Printf("[STATS] Failed to marshal agent_stats: %v", message.error());
    return;
  }
  (void)ch->Send(*message);  // a lost report is replaced by the next one
}

std::optional<double> PeerConnection::SelectedPairRttMs() const {
  if (!pc_ || closed_atomic_.load()) return std::nullopt;
  const auto pair = diagnostics::CollectSelectedPair(pc_->GetStats());
  if (!pair.available || pair.rtt_ms <= 0) return std::nullopt;
  return pair.rtt_ms;
}

void PeerConnection::StartStatusLoops() {
  status_loops_->Start(0, diagnostics::kStatusInterval, [this] {
    if (closed_atomic_.load()) return false;
    SendAgentStats();
    return true;
  });
  status_loops_->Start(1, diagnostics::kStatusInterval, [this] {
    if (closed_atomic_.load()) return false;
    media_->QualityStatusTick();
    return true;
  });
}

}  // namespace qv::webrtc
