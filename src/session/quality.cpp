#include "session/quality.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/negotiated_encoders.h"
#include "webrtc/monitors/monitor_service.h"
#include "webrtc/quality/ceiling_target.h"
#include "webrtc/quality/quality_protocol.h"
#include "webrtc/quality/quality_status.h"
#include "webrtc/quality_error.h"

namespace qv::session {

// The primary stream as quality control sees it. The encoder's identity
// stands for its epoch (the stream holds the encoder while it is current).
class Quality::Media final : public webrtc::PrimaryMedia {
 public:
  Media(const PeerLink& link, Screen& screen) : link_(link), screen_(screen) {}

  State Current() override {
    State s;
    s.encoder = screen_.stream()->encoder();
    s.encoder_epoch = reinterpret_cast<std::uintptr_t>(s.encoder.get());
    auto installed = screen_.answerer().Installed();
    s.track = installed ? installed->track.get() : nullptr;
    s.source = &screen_;
    s.closed = link_.get() == nullptr;
    s.hardware_status = DescribeEncoder(s.encoder.get()).hardware_status;
    return s;
  }
  video::FrameSize EncodeSize(double scale) override {
    const auto n = screen_.NativeSize();
    return webrtc::EncodeDimensions(n.width, n.height, scale);
  }
  std::int64_t PathCeiling() override { return link_.PathCeilingBps(); }
  Result<std::shared_ptr<video::Encoder>> CreateEncoder(video::FrameSize size, int fps,
                                                        std::int64_t bps) override {
    auto installed = screen_.answerer().Installed();
    if (!installed || !installed->track) return Fail(Error::New("no negotiated video track"));
    video::EncoderConfig c;
    c.width = size.width;
    c.height = size.height;
    c.fps = fps;
    c.bitrate = bps;
    auto e = webrtc::CreateEncoderForNegotiatedTrack(webrtc::NegotiatedEncoderEnv{},
                                                     installed->track.get(), c);
    if (!e) return Fail(e.error());
    return std::shared_ptr<video::Encoder>(std::move(*e));
  }
  bool Install(std::shared_ptr<video::Encoder> encoder, std::uint64_t epoch,
               const webrtc::QualitySettings& q) override {
    auto current = screen_.stream()->encoder();
    if (reinterpret_cast<std::uintptr_t>(current.get()) != epoch) return false;
    return screen_.InstallEncoder(current, std::move(encoder),
                                  {.bitrate = q.bitrate, .fps = q.fps, .scale = q.scale});
  }
  Result<void> SetBitrate(const std::shared_ptr<video::Encoder>& encoder,
                          std::int64_t bps) override {
    if (screen_.stream()->encoder() != encoder) return Fail(Error::New("video encoder retired"));
    return encoder->SetBitrate(link_.Capped(bps));
  }
  void UpdatePacerTarget(std::int64_t bps) override { screen_.stream()->SetEncoderTarget(bps); }
  void LiveApplied(const webrtc::QualitySettings& q) override {
    screen_.ApplyQuality({.bitrate = q.bitrate, .fps = q.fps, .scale = q.scale});
  }

 private:
  const PeerLink& link_;
  Screen& screen_;
};

namespace {

// The other monitors' streams, each at its own quality.
class ServiceMonitorStreams final : public webrtc::MonitorStreams {
 public:
  explicit ServiceMonitorStreams(webrtc::MonitorService& service) : service_(service) {}
  std::vector<int> Ids() override {
    std::vector<int> ids;
    for (int id : service_.StreamIds()) {
      auto s = service_.Stream(id);
      if (!s) continue;
      std::lock_guard lock(s->mu);
      if (s->active) ids.push_back(id);
    }
    return ids;
  }
  webrtc::QualitySettings Quality(int id) override {
    auto s = service_.Stream(id);
    if (!s) return {};
    std::lock_guard lock(s->mu);
    return {.bitrate = s->quality.bitrate, .fps = s->quality.fps, .scale = s->quality.scale};
  }
  Result<void> Apply(int id, const webrtc::QualitySettings& q) override {
    return service_.ApplyMonitorQuality(id, q.bitrate, q.fps, q.scale);
  }
  void ConfirmApplied(const std::string& request_id, const std::string& connection_epoch,
                      std::uint64_t revision) override {
    service_.SendGlobalMonitorQualityApplied(request_id, connection_epoch, revision);
  }

 private:
  webrtc::MonitorService& service_;
};

}  // namespace

std::unique_ptr<webrtc::MonitorStreams> NewMonitorStreams(webrtc::MonitorService& service) {
  return std::make_unique<ServiceMonitorStreams>(service);
}

Quality::Quality(const PeerLink& link, Screen& screen, webrtc::MonitorService* monitors,
                 webrtc::QualitySettings initial)
    : link_(link),
      screen_(screen),
      media_(std::make_unique<Media>(link, screen)),
      monitors_(monitors ? NewMonitorStreams(*monitors) : nullptr),
      adapter_(webrtc::SessionStartQualityConfig()),
      arbiter_([this](std::string_view bytes) { Send(bytes); }),
      pushback_(std::make_shared<webrtc::PushbackGate>(
          RealClock(),
          [&link] {
            auto* peer = link.get();
            return peer ? peer->pacing().QueueAge() : std::chrono::nanoseconds(0);
          },
          webrtc::PushbackDisabledFromEnv())) {
  webrtc::QualityController::Env env;
  env.media = media_.get();
  env.monitors = monitors_.get();
  env.adapter = &adapter_;
  env.arbiter = &arbiter_;
  env.send_error = [this](const std::string& code, const std::string& detail) {
    if (auto ch = link_.ControlReliable()) webrtc::SendQualityError(*ch, code, {}, detail);
  };
  // "fast" is the peer's: this host has no GPU path, so "true" is refused
  // and "false" records the operator's choice of the CPU path.
  env.fast = [this](const webrtc::QualityRequestV2& r) {
    auto* peer = link_.get();
    const webrtc::fastmode::FastAnswer a =
        peer ? peer->HandleFastModeRequest({.fast = r.fast.value_or(false), .other_change = false},
                                           controller_->quality().scale)
             : webrtc::fastmode::FastAnswer{.applied = false, .message = "encoder not available"};
    arbiter_.TerminalResult(webrtc::AnswerKeyOf(r), a.applied ? "applied" : "rejected", a.message,
                            std::nullopt, false);
  };
  env.send_status = [this] { SendStatus(true); };
  env.initial = initial;
  controller_ = std::make_unique<webrtc::QualityController>(std::move(env));
  adapter_.SetManualQuality(initial.bitrate, initial.fps, initial.scale);
  webrtc::NotePushbackDisabled(pushback_->disabled());
  screen_.stream()->SetPushback(pushback_);
  loop_ = std::make_unique<webrtc::AutoQualityLoop>(RealClock(), *controller_, Sources());
  screen_.SetQualityTick([this] { SendStatus(false); });
}

Quality::~Quality() { Close(); }

void Quality::Start() { loop_->Start(); }

void Quality::Close() {
  loop_->Stop();
  {
    std::lock_guard lock(mu_);
    if (observed_ != nullptr) observed_->pacing().SetPrimaryReportObserver(nullptr);
    observed_ = nullptr;
  }
  controller_->Close();
}

void Quality::Handle(const json::Value& msg) {
  webrtc::HandleQualityRequest(arbiter_, *controller_, msg);
}

void Quality::ReportPacketLoss(double percent) {
  packet_loss_reports_.fetch_add(1);
  adapter_.OnPacketLoss(percent);
}

std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> Quality::CeilingTarget() {
  return std::make_shared<webrtc::QualityCeilingTarget>(*controller_, *media_);
}

webrtc::PeerConnection* Quality::Peer() {
  auto* peer = link_.get();
  std::lock_guard lock(mu_);
  if (peer != nullptr && peer != observed_) {
    peer->pacing().SetPrimaryReportObserver([this](const rtc::rtcp::ReportBlock& b, double) {
      controller_->ObserveReceiverReport(b.extended_highest_sequence,
                                         static_cast<std::uint32_t>(b.cumulative_lost),
                                         std::chrono::steady_clock::now());
    });
    observed_ = peer;
  }
  return peer;
}

webrtc::AutoLoopSources Quality::Sources() {
  webrtc::AutoLoopSources s;
  s.queue_age = [this] {
    auto* peer = Peer();
    return peer ? peer->pacing().QueueAge() : std::chrono::nanoseconds(0);
  };
  s.rtt_ms = [this]() -> std::optional<double> {
    auto* peer = Peer();
    return peer ? peer->SelectedPairRttMs() : std::nullopt;
  };
  s.estimate_bps = [this]() -> std::int64_t {
    auto* peer = Peer();
    return peer ? peer->pacing().EstimateBps() : 0;
  };
  s.sent_kbps = [this] {
    auto* peer = Peer();
    return peer ? peer->pacing().LastSentKbps() : 0.0;
  };
  s.twcc_loss_pct = [this]() -> std::optional<double> {
    auto* peer = Peer();
    return peer ? peer->pacing().TwccLossPct() : std::nullopt;
  };
  s.capture_motion = [this] {
    const auto& c = screen_.stream()->counters();
    return webrtc::AutoCaptureMotion{.captures = c.revisioned_captures.load(),
                                     .revision = c.capture_revision.load()};
  };
  s.pushback_active = [this] { return pushback_->active_count() > 0; };
  s.cpu_ms = [this] {
    return adapter_.AverageCaptureTimeMs() +
           static_cast<double>(screen_.stream()->counters().encode_p95_x100.load()) / 100;
  };
  s.encoder = [this] {
    webrtc::AutoEncoderFacts f;
    auto e = screen_.stream()->encoder();
    const webrtc::EncoderDescription d = DescribeEncoder(e.get());
    f.codec = d.codec;
    f.hardware = d.hardware_status == "hardware";
    const auto n = screen_.NativeSize();
    f.native_width = n.width;
    f.native_height = n.height;
    if (monitors_) f.monitor_streams = static_cast<int>(monitors_->Ids().size());
    return f;
  };
  s.last_keyframe_write_ms = [this] {
    return screen_.stream()->counters().last_keyframe_write_ms.load();
  };
  s.keyframe_storm = [this] {
    auto* peer = Peer();
    const auto id = screen_.stream()->PrimaryEncoder();
    return peer != nullptr && id && peer->pacing().limiter().StormActive(*id);
  };
  s.limits = [this] { return webrtc::AutoLimitsOf(adapter_.GetConfig()); };
  s.padding_wanted = [this](bool wanted) {
    if (auto* peer = Peer()) peer->pacing().SetPaddingWanted(wanted);
  };
  s.decided = [this](const std::optional<webrtc::AutoDecision>& d) {
    if (!d) return;
    std::lock_guard lock(mu_);
    last_ = d;
  };
  return s;
}

void Quality::SendStatus(bool always) {
  auto* peer = link_.get();
  if (peer == nullptr || !link_.ControlReliable()) return;
  webrtc::QualityStatusInput in;
  in.adapter = adapter_.GetStatus();
  // The periodic report stands back while the viewer's mode is manual; the
  // one sent when the channel opens goes out in every mode.
  if (!always && adapter_.GetConfig().mode == webrtc::kQualityModeManual) return;
  in.current = controller_->quality();
  std::optional<webrtc::AutoDecision> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (last && controller_->auto_active()) {
    webrtc::AutoStatus a;
    a.fast_link = last->fast_link;
    a.reason = last->reason;
    a.rung = last->slot;
    const auto now = std::chrono::steady_clock::now();
    if (last->next_up > now) {
      a.next_up = std::chrono::duration_cast<std::chrono::milliseconds>(last->next_up - now);
    }
    a.rtt_ms = peer->SelectedPairRttMs();
    in.automatic = a;
  }
  if (auto path = peer->PathPolicyStatus()) {
    in.path_policy =
        webrtc::PathPolicyStatus{.ceiling_kbps = path->ceiling_kbps,
                                 .path = std::string(webrtc::icepolicy::PathKindText(path->path)),
                                 .version = static_cast<std::int64_t>(path->version)};
  }
  in.meta = arbiter_.Snapshot();
  in.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  auto ch = link_.ControlReliable();
  if (!ch) return;
  if (auto r = ch->Send(json::Write(webrtc::QualityStatusToJson(in))); !r) {
    log::Printf("[QA] Failed to send quality_status: %v", r.error());
  }
}

void Quality::Send(std::string_view bytes) {
  auto ch = link_.ControlReliable();
  if (!ch) return;
  if (auto r = ch->Send(bytes); !r) {
    log::Printf("[QUALITY] Failed to send quality_result: %v", r.error());
  }
}

}  // namespace qv::session
