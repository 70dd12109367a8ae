// The codec of every answer: for each offer the viewer sends (the first and
// every re-offer), after the offer is applied and before the answer is made,
// VideoAnswerer chooses one codec with a started encoder (selection.h) and
// installs a new screen track carrying exactly that codec, with the viewer's
// own payload type and format parameters, on the peer's video transceiver.
// The answer the stack then creates lists only that codec.
//
// A failed selection or installation leaves the previous track and encoder
// in place and closes every encoder it started, so a refused re-offer never
// leaves a half-installed track; the caller rolls the offer back.
//
// Threads: PrepareVideoForAnswer runs on the task that handles the offer
// (the peer serialises offers); the setters and accessors may be called from
// any task. The lock guards the fields only: selection, enumeration, the
// stream hooks and every stack call run without it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/peer/peer_surface.h"
#include "rtc/peer/sample_track.h"
#include "video/capture/monitors.h"
#include "video/contracts/encoder.h"
#include "webrtc/codec/decode_hint.h"
#include "webrtc/codec/factories.h"
#include "webrtc/codec/selection.h"

namespace qv::webrtc {

// The primary stream's quality.
struct StreamQuality {
  std::int64_t bitrate = 0;  // bits per second; 0 automatic
  int fps = 30;
  double scale = 1.0;
};

struct VideoAnswererConfig {
  Clock* clock = nullptr;  // the real clock when null
  // The peer's factory; empty means DefaultEncoderFactory.
  EncoderFactory factory;
  // The host's registered video rows; empty means SupportedVideoCodecs().
  std::vector<CodecParameters> registered;
  std::shared_ptr<video::H264SessionPolicy> h264_policy;
  // The monitors now; empty means the cached list only.
  std::function<Result<std::vector<video::MonitorInfo>>()> enumerate_monitors;
  // Whether hints are switched off; empty means QUORVANE_DISABLE_DECODE_HINT.
  std::function<bool()> hint_disabled;
  SelectionEnv selection;
  // The primary stream's owner: stop the running generation for a re-offer
  // (true when this call stopped it), and wait until its tasks ended.
  std::function<bool()> stop_stream;
  std::function<void()> wait_stream;
  // Retires a replaced encoder; empty closes it.
  std::function<void(std::shared_ptr<video::Encoder>)> retire_encoder;
};

// What an installed selection left on the peer.
struct InstalledVideo {
  std::string codec;
  CodecParameters params;
  std::shared_ptr<video::Encoder> encoder;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
};

class VideoAnswerer {
 public:
  explicit VideoAnswerer(VideoAnswererConfig config);
  ~VideoAnswerer();
  VideoAnswerer(const VideoAnswerer&) = delete;
  VideoAnswerer& operator=(const VideoAnswerer&) = delete;

  void SetQuality(StreamQuality quality);
  void SetNativeSize(int width, int height);
  void SetActiveMonitor(int id);
  void SetMonitors(std::vector<video::MonitorInfo> monitors);

  // Chooses, starts and installs; the flag says whether it stopped the
  // running stream (also on failure: the caller restarts video either way).
  struct Outcome {
    bool stopped_stream = false;
    std::optional<Error> error;
  };
  Outcome PrepareVideoForAnswer(rtc::peer::PeerSurface& pc, std::string_view offer_sdp);

  // The Config::prepare_video form: the error alone.
  Result<void> Prepare(rtc::peer::PeerSurface& pc, const std::string& offer_sdp);

  std::optional<InstalledVideo> Installed() const;
  std::uint64_t encoder_epoch() const;
  std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }

  // Closes the installed encoder; later offers fail.
  void Close();

 private:
  Result<void> Install(rtc::peer::PeerSurface& pc, SelectedVideoCodec selected, int monitor_id);

  const VideoAnswererConfig cfg_;
  Clock& clock_;
  DecodeHintMemory hints_;

  mutable std::mutex mu_;
  StreamQuality quality_;                     // guarded by mu_
  int native_width_ = 0;                      // guarded by mu_
  int native_height_ = 0;                     // guarded by mu_
  int active_monitor_ = 0;                    // guarded by mu_
  std::vector<video::MonitorInfo> monitors_;  // guarded by mu_
  std::optional<InstalledVideo> installed_;   // guarded by mu_
  std::uint64_t encoder_epoch_ = 0;           // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  std::atomic<std::uint64_t> encode_refresh_epoch_{0};
  std::atomic<std::uint64_t> keyframe_requests_{0};
};

}  // namespace qv::webrtc
