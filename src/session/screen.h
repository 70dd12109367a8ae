// The screen of one attempt: the capture of the primary monitor, the
// primary stream and the codec negotiation of every offer, as the peer
// drives them (webrtc::SessionMedia). The primary stream holds the primary
// monitor, its capture and its quality; the answerer is told of each change
// of them here, in one place, so that a re-offer after a selection or a
// quality change answers for the screen as it is.
//
// Threads: the peer calls the SessionMedia methods from its offer task and
// its stack events; the monitor service and quality control call Swap and
// Install from their own tasks. The lock guards the installed encoder and
// the re-offer flag only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "session/peer_link.h"
#include "video/contracts/capture.h"
#include "video/policy/session_policy.h"
#include "webrtc/codec/answer.h"
#include "webrtc/monitors/primary_media.h"
#include "webrtc/session_media.h"
#include "webrtc/stream/primary_stream.h"

namespace qv::webrtc {
class MonitorService;
}

namespace qv::session {

// Codec, implementation, hardware status and profile of an encoder, as
// "encoder_info" and the diagnostics report it.
webrtc::EncoderDescription DescribeEncoder(const video::Encoder* encoder);
// The H.264 sequence parameter set an encoder last admitted, as the
// diagnostics report it; none for an encoder that keeps none (only the
// H.264 guard does) or has not seen one yet.
std::optional<webrtc::diagnostics::ObservedSPSDiagnostics> ObservedSPS(
    const video::Encoder* encoder);

struct ScreenOptions {
  int fps = 30;
  std::int64_t bitrate = 0;  // 0: by size
  // "[G2G]" stage stamps of every frame of new content.
  bool stage_stamps = false;
  // Negotiate codecs for a screen of this size without capturing it (no
  // stream runs); none: capture the primary monitor of the display.
  std::optional<video::FrameSize> negotiate_only;
  // Each encoder the answerer installs passes through this first (a test's
  // scripted failure); empty: as it is.
  std::function<std::shared_ptr<video::Encoder>(std::shared_ptr<video::Encoder>, video::FrameSize)>
      wrap_encoder;
};

class Screen final : public webrtc::SessionMedia {
 public:
  static Result<std::unique_ptr<Screen>> New(ScreenOptions options, const PeerLink& link,
                                             std::shared_ptr<video::H264SessionPolicy> policy);
  ~Screen() override;

  // The monitor service whose list and focus the figures follow (null:
  // the captured monitor alone). Set before the peer is built.
  void UseMonitors(webrtc::MonitorService* monitors) { monitors_ = monitors; }
  // The peer was built (or goes: null). Joins its pacing.
  void Attach(webrtc::PeerConnection* peer);
  void Close();

  // A quality change of the primary: answerer and stream together.
  void ApplyQuality(const webrtc::StreamQuality& quality);
  // Quality control's install: the encoder with a new generation at
  // `quality`, unless the primary's encoder is no longer `expected`.
  bool InstallEncoder(const std::shared_ptr<video::Encoder>& expected,
                      std::shared_ptr<video::Encoder> encoder,
                      const webrtc::StreamQuality& quality);

  // The stack peer of the last offer (the monitor transceivers go there).
  rtc::peer::PeerSurface* surface() const { return surface_.load(); }
  webrtc::PrimaryStream* stream() { return stream_.get(); }
  webrtc::VideoAnswerer& answerer() { return *answerer_; }
  video::FrameSize NativeSize() const;
  bool streaming() const { return stream_ != nullptr; }

  // webrtc::SessionMedia:
  Result<void> PrepareVideo(rtc::peer::PeerSurface& pc, const std::string& offer_sdp) override;
  void StartVideo() override;
  void ResumeAfterReoffer() override;
  void StopVideo(bool close_source) override;
  bool ForceKeyframe() override;
  webrtc::EncoderDescription Encoder() override;
  std::optional<webrtc::TrackCodec> ScreenTrackCodec() override;
  std::optional<webrtc::ScreenFigures> Figures() override;
  std::uint32_t PrimarySsrc() override;
  webrtc::diagnostics::CapabilityFlags Capabilities() override { return {}; }
  void QualityStatusTick() override;
  // The primary stream and, with a monitor service, every monitor stream.
  void DescribeMedia(webrtc::diagnostics::Diagnostics& d) override;

  // What quality control adds to the periodic tick; set before the peer.
  void SetQualityTick(std::function<void()> tick) { quality_tick_ = std::move(tick); }

  // The primary as the monitor service promotes and rebuilds it; a swap
  // that took moves the answerer to the new monitor and size.
  webrtc::MonitorPrimary& primary_media() { return *primary_media_; }
  Result<webrtc::PrimaryStream::MediaSwap> Swap(
      const rtc::peer::StaticSampleTrack* expected, std::shared_ptr<video::CaptureSource> source,
      int monitor_id, std::shared_ptr<video::Encoder> encoder, webrtc::StreamQuality quality,
      std::shared_ptr<rtc::peer::StaticSampleTrack> new_track);

 private:
  Screen(ScreenOptions options, const PeerLink& link) : options_(std::move(options)), link_(link) {}

  const ScreenOptions options_;
  const PeerLink& link_;
  webrtc::MonitorService* monitors_ = nullptr;
  std::function<void()> quality_tick_;
  std::unique_ptr<webrtc::PrimaryStream> stream_;  // null: negotiation only
  std::shared_ptr<webrtc::VideoAnswerer> answerer_;
  std::unique_ptr<webrtc::MonitorPrimary> primary_media_;
  std::atomic<rtc::peer::PeerSurface*> surface_{nullptr};
  std::atomic<std::uint32_t> primary_ssrc_{0};  // the primary sender's, once installed
  std::mutex mu_;
  std::shared_ptr<video::Encoder> installed_;  // guarded by mu_: the answerer's last encoder
  bool reoffer_stopped_ = false;               // guarded by mu_
};

}  // namespace qv::session
