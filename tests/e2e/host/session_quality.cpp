#include "session_quality.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "host_kit.h"
#include "session_kit.h"
#include "session_stream.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/negotiated_encoders.h"
#include "webrtc/quality/auto_loop.h"
#include "webrtc/quality/ceiling_target.h"
#include "webrtc/quality/pushback.h"
#include "webrtc/quality/quality_controller.h"
#include "webrtc/quality/quality_status.h"

namespace qv::e2e {
namespace {

// The primary stream as quality control sees it. The encoder's identity
// stands for its epoch (the stream holds the encoder while it is current).
class StreamMedia final : public webrtc::PrimaryMedia {
 public:
  explicit StreamMedia(SessionStream* stream) : stream_(stream) {}

  State Current() override {
    State s;
    s.encoder = stream_->primary().encoder();
    s.encoder_epoch = reinterpret_cast<std::uintptr_t>(s.encoder.get());
    auto installed = stream_->answerer().Installed();
    s.track = installed ? installed->track.get() : nullptr;
    s.source = stream_;
    s.closed = stream_->peer() == nullptr;
    return s;
  }
  video::FrameSize EncodeSize(double scale) override {
    const auto n = stream_->NativeSize();
    return webrtc::EncodeDimensions(n.width, n.height, scale);
  }
  std::int64_t PathCeiling() override {
    auto* peer = stream_->peer();
    return peer ? peer->PathCeilingBps() : 0;
  }
  Result<std::shared_ptr<video::Encoder>> CreateEncoder(video::FrameSize size, int fps,
                                                        std::int64_t bps) override {
    auto installed = stream_->answerer().Installed();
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
    std::lock_guard lock(mu_);
    auto current = stream_->primary().encoder();
    if (reinterpret_cast<std::uintptr_t>(current.get()) != epoch) return false;
    const webrtc::StreamQuality sq{.bitrate = q.bitrate, .fps = q.fps, .scale = q.scale};
    stream_->answerer().SetQuality(sq);
    stream_->primary().SetQuality(sq);
    stream_->primary().SetEncoder(std::move(encoder));
    stream_->primary().StartCurrentVideoStream();
    return true;
  }
  Result<void> SetBitrate(const std::shared_ptr<video::Encoder>& encoder,
                          std::int64_t bps) override {
    if (stream_->primary().encoder() != encoder) return Fail(Error::New("video encoder retired"));
    const std::int64_t ceiling = PathCeiling();
    return encoder->SetBitrate(ceiling > 0 && ceiling < bps ? ceiling : bps);
  }
  void UpdatePacerTarget(std::int64_t bps) override { stream_->primary().SetEncoderTarget(bps); }

 private:
  SessionStream* const stream_;
  std::mutex mu_;
};

// "quality_request" to quality control; everything else to the services the
// host had.
class QualityServices final : public ForwardingServices {
 public:
  QualityServices(std::shared_ptr<webrtc::SessionServices> inner, SessionQuality* quality)
      : ForwardingServices(std::move(inner)), quality_(quality) {}
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override;

 private:
  SessionQuality* const quality_;
};

}  // namespace

class SessionQuality {
 public:
  SessionQuality(SessionStream* stream, webrtc::QualitySettings initial)
      : stream_(stream),
        media_(stream),
        adapter_(webrtc::SessionStartQualityConfig()),
        arbiter_([this](std::string_view bytes) { Send(bytes); }),
        controller_(
            {nullptr, &media_, nullptr, &adapter_, &arbiter_, nullptr, nullptr, initial, {}}),
        pushback_(std::make_shared<webrtc::PushbackGate>(
            RealClock(),
            [stream] {
              auto* peer = stream->peer();
              return peer ? peer->pacing().QueueAge() : std::chrono::nanoseconds(0);
            },
            webrtc::PushbackDisabledFromEnv())),
        loop_(RealClock(), controller_, Sources()) {
    adapter_.SetManualQuality(initial.bitrate, initial.fps, initial.scale);
    webrtc::NotePushbackDisabled(pushback_->disabled());
    stream_->primary().SetPushback(pushback_);
  }

  void Handle(const json::Value& msg) { webrtc::HandleQualityRequest(arbiter_, controller_, msg); }
  std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> CeilingTarget() {
    return std::make_shared<webrtc::QualityCeilingTarget>(controller_, media_);
  }
  void Close() {
    loop_.Stop();
    {
      std::lock_guard lock(mu_);
      if (observed_ != nullptr) observed_->pacing().SetPrimaryReportObserver(nullptr);
      observed_ = nullptr;
    }
    controller_.Close();
  }
  void StartLoop() { loop_.Start(); }

 private:
  // The peer of the current attempt; its primary receiver reports feed the
  // floor gate from the first time the loop sees it.
  webrtc::PeerConnection* Peer() {
    auto* peer = stream_->peer();
    std::lock_guard lock(mu_);
    if (peer != nullptr && peer != observed_) {
      peer->pacing().SetPrimaryReportObserver([this](const rtc::rtcp::ReportBlock& b, double) {
        controller_.ObserveReceiverReport(b.extended_highest_sequence,
                                          static_cast<std::uint32_t>(b.cumulative_lost),
                                          std::chrono::steady_clock::now());
      });
      observed_ = peer;
    }
    return peer;
  }

  // The automatic loop's signals, from the peer, its pacing and the stream.
  webrtc::AutoLoopSources Sources() {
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
      const auto& c = stream_->primary().counters();
      return webrtc::AutoCaptureMotion{.captures = c.revisioned_captures.load(),
                                       .revision = c.capture_revision.load()};
    };
    s.pushback_active = [this] { return pushback_->active_count() > 0; };
    s.cpu_ms = [this] {
      return adapter_.AverageCaptureTimeMs() +
             static_cast<double>(stream_->primary().counters().encode_p95_x100.load()) / 100;
    };
    s.encoder = [this] {
      webrtc::AutoEncoderFacts f;
      if (auto e = stream_->primary().encoder()) f.codec = e->GetCodec();
      const auto n = stream_->NativeSize();
      f.native_width = n.width;
      f.native_height = n.height;
      return f;
    };
    s.last_keyframe_write_ms = [this] {
      return stream_->primary().counters().last_keyframe_write_ms.load();
    };
    s.keyframe_storm = [this] {
      auto* peer = Peer();
      const auto id = stream_->primary().PrimaryEncoder();
      return peer != nullptr && id && peer->pacing().limiter().StormActive(*id);
    };
    s.limits = [this] { return webrtc::AutoLimitsOf(adapter_.GetConfig()); };
    s.padding_wanted = [this](bool wanted) {
      if (auto* peer = Peer()) peer->pacing().SetPaddingWanted(wanted);
    };
    s.decided = [this](const std::optional<webrtc::AutoDecision>& d) {
      // "quality_status" every 2 s, as the peer's periodic report does.
      if (++decisions_ % 2 == 0) SendStatus(d);
    };
    return s;
  }

  void SendStatus(const std::optional<webrtc::AutoDecision>& last) {
    webrtc::QualityStatusInput in;
    in.adapter = adapter_.GetStatus();
    if (in.adapter.mode == webrtc::kQualityModeManual) return;
    in.current = controller_.quality();
    if (last && controller_.auto_active()) {
      webrtc::AutoStatus a;
      a.fast_link = last->fast_link;
      a.reason = last->reason;
      a.rung = last->slot;
      const auto now = std::chrono::steady_clock::now();
      if (last->next_up > now) {
        a.next_up = std::chrono::duration_cast<std::chrono::milliseconds>(last->next_up - now);
      }
      if (auto* peer = stream_->peer()) a.rtt_ms = peer->SelectedPairRttMs();
      in.automatic = a;
    }
    in.meta = arbiter_.Snapshot();
    in.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    Send(json::Write(webrtc::QualityStatusToJson(in)));
  }

  void Send(std::string_view bytes) {
    auto* peer = stream_->peer();
    auto ch = peer ? peer->dispatch().OpenControlReliable() : nullptr;
    if (!ch) return;
    if (auto r = ch->Send(bytes); !r) {
      log::Printf("[QUALITY] Failed to send quality_result: %v", r.error());
    }
  }

  SessionStream* const stream_;
  StreamMedia media_;
  webrtc::QualityAdapter adapter_;
  webrtc::QualityArbiter arbiter_;
  webrtc::QualityController controller_;
  std::mutex mu_;
  webrtc::PeerConnection* observed_ = nullptr;  // guarded by mu_
  int decisions_ = 0;                           // the loop's thread only
  const std::shared_ptr<webrtc::PushbackGate> pushback_;
  webrtc::AutoQualityLoop loop_;
};

void QualityServices::Handle(std::string_view type, const json::Value& msg, std::string_view raw) {
  if (type == "quality_request") {
    quality_->Handle(msg);
    return;
  }
  ForwardingServices::Handle(type, msg, raw);
}

std::shared_ptr<SessionQuality> WireQuality(int argc, char** argv, webrtc::Config& cfg,
                                            SessionStream* stream) {
  if (stream == nullptr || !HasFlag(argc, argv, "--quality")) return nullptr;
  const StreamOptions o = StreamOptionsFromArgs(argc, argv).value_or(StreamOptions{});
  auto quality = std::make_shared<SessionQuality>(
      stream, webrtc::QualitySettings{o.bitrate > 0 ? o.bitrate : 1500000, o.fps, 1.0});
  cfg.services = std::make_shared<QualityServices>(
      cfg.services ? cfg.services : std::make_shared<webrtc::UnavailableServices>(), quality.get());
  quality->StartLoop();
  return quality;
}

void CloseQuality(const std::shared_ptr<SessionQuality>& quality) {
  if (quality) quality->Close();
}

std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> QualityCeiling(
    const std::shared_ptr<SessionQuality>& quality) {
  return quality ? quality->CeilingTarget() : nullptr;
}

}  // namespace qv::e2e
