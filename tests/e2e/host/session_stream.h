// The primary stream in the end-to-end session host: the X screen on
// $DISPLAY captured and streamed to the test viewer through the session's
// video hooks. Codec negotiation (webrtc/codec's VideoAnswerer) answers
// every offer and installs the track and encoder the stream then uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "rtc/peer/peer_surface.h"
#include "video/contracts/capture.h"
#include "webrtc/codec/answer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/stream/primary_stream.h"

namespace qv::e2e {

struct StreamOptions {
  int fps = 30;
  std::int64_t bitrate = 0;  // 0: by size
  // A scripted terminal failure: the first encoder fails for good after
  // this many frames (0: never).
  int fail_encoder_after = 0;
  // Logs the estimate and the pacer's queue age this often (0: never), for
  // the shaped-link benchmark: "[E2E] pacing t_ms=... estimate_kbps=...
  // queue_age_ms=...".
  int sample_pacing_ms = 0;
  // "[G2G]" stage stamps of every frame of new content (--stage-stamps).
  bool stage_stamps = false;
};

// --stream [--fps n] [--bitrate bps] [--fail-encoder-after n] [--stage-stamps]
//          [--sample-pacing-ms n];
// none of them: no stream.
std::optional<StreamOptions> StreamOptionsFromArgs(int argc, char** argv);

class SessionStream {
 public:
  // Opens the capture of the first monitor of $DISPLAY.
  static Result<std::unique_ptr<SessionStream>> Start(StreamOptions options);
  ~SessionStream();

  // Fills cfg's video hooks and its prepare_video.
  void Wire(webrtc::Config& cfg);
  // The peer whose reliable control channel carries the notices and whose
  // pacing the stream joins (null: detach, before the peer goes away).
  void Attach(webrtc::PeerConnection* peer);
  void Close();

  // For the monitors and quality wiring (session_monitors.h, session_quality.h).
  webrtc::PrimaryStream& primary() { return *stream_; }
  webrtc::VideoAnswerer& answerer() { return *answerer_; }
  video::FrameSize NativeSize() const { return source_->GetResolution(); }
  webrtc::PeerConnection* peer() const { return peer_.load(); }

 private:
  explicit SessionStream(StreamOptions options) : options_(std::move(options)) {}
  Result<void> PrepareVideo(rtc::peer::PeerSurface& pc, const std::string& offer_sdp);

  const StreamOptions options_;
  std::atomic<webrtc::PeerConnection*> peer_{nullptr};
  std::shared_ptr<video::CaptureSource> source_;
  std::unique_ptr<webrtc::PrimaryStream> stream_;
  std::shared_ptr<webrtc::VideoAnswerer> answerer_;
  std::mutex mu_;
  std::shared_ptr<video::Encoder> installed_;  // guarded by mu_: the answerer's last encoder
  bool scripted_once_ = false;                 // guarded by mu_
  std::jthread sampler_;
};

}  // namespace qv::e2e
