// Test support for this folder's tests (include from *_test.cpp only): a
// scripted display topology with its captures, encoders that emit a byte
// per frame, a primary stream stand-in, and a control channel that keeps
// what was sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/fake_data_channel.h"
#include "core/format.h"
#include "core/json.h"
#include "rtc/peer/fake_peer.h"
#include "video/policy/terminal_error.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc::testing {

inline video::MonitorInfo Monitor(int id, int w, int h, bool primary = false, int x = 0) {
  video::MonitorInfo m;
  m.id = id;
  m.display_id = static_cast<std::uint32_t>(100 + id);
  m.name = "Screen " + std::to_string(id);
  m.width = w;
  m.height = h;
  m.native_width = w;
  m.native_height = h;
  m.origin_x = x;
  m.primary = primary;
  m.capture_index = id;
  return m;
}

// A capture of a fixed size; counts the live ones so tests can see leaks.
class FakeCapture final : public video::CaptureSource {
 public:
  FakeCapture(int w, int h, std::shared_ptr<std::atomic<int>> live)
      : w_(w), h_(h), live_(std::move(live)) {
    ++*live_;
  }
  ~FakeCapture() override { Stop(); }
  Result<video::RGBAImage> Capture() override {
    video::RGBAImage img;
    img.width = w_;
    img.height = h_;
    img.pix.assign(static_cast<std::size_t>(4) * w_ * h_, 0x40);
    return img;
  }
  void Close() override { Stop(); }
  video::FrameSize GetResolution() const override { return {w_, h_}; }
  void Start(video::FrameCallback) override {}
  void Stop() override {
    if (!stopped_.exchange(true)) --*live_;
  }

 private:
  const int w_, h_;
  std::shared_ptr<std::atomic<int>> live_;
  std::atomic<bool> stopped_{false};
};

class ByteEncoder : public video::Encoder {
 public:
  explicit ByteEncoder(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {
    ++*live_;
  }
  void Close() override {
    if (!closed_.exchange(true)) --*live_;
  }
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override {
    ++encodes;
    switch (terminal.load()) {
      case 1:
        ++failed;
        return Fail(Errorf("%w: the encoder process died", video::ErrTerminalH264()));
      case 2:
        ++failed;
        return Fail(Errorf("%w: the encoder process died", video::ErrTerminalHEVC()));
      default:
        break;
    }
    video::EncodedFrame f;
    f.data = {1};
    // The first frame is a keyframe, and so is the one after each request.
    f.keyframe = first_.exchange(false) | forced_pending_.exchange(false);
    if (f.keyframe) ++keyframes;
    return f;
  }
  void ForceKeyframe() override {
    ++forced;
    forced_pending_ = true;
  }
  std::string GetCodec() const override { return "VP8"; }
  std::string GetMimeType() const override { return "video/VP8"; }
  Result<void> SetBitrate(std::int64_t bps) override {
    bitrate = bps;
    return {};
  }
  std::atomic<std::int64_t> bitrate{0};
  std::atomic<int> forced{0};
  std::atomic<int> encodes{0};
  std::atomic<int> keyframes{0};  // encodes that returned a keyframe
  std::atomic<int> terminal{0};   // 1: every encode fails terminally as H.264, 2: as HEVC
  std::atomic<int> failed{0};     // encodes that returned a terminal failure

 private:
  std::shared_ptr<std::atomic<int>> live_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> first_{true};
  std::atomic<bool> forced_pending_{false};
};

// A ByteEncoder that decides which quality changes need a new encoder, and
// keeps what it was asked.
class PolicyByteEncoder final : public ByteEncoder, public video::QualityRecreatePolicy {
 public:
  PolicyByteEncoder(std::shared_ptr<std::atomic<int>> live, bool answer)
      : ByteEncoder(std::move(live)), answer_(answer) {}
  bool RecreateForQualityChange(std::int64_t current_bitrate, int current_fps, double current_scale,
                                std::int64_t new_bitrate, int new_fps, double new_scale) override {
    std::lock_guard lock(mu_);
    asked.push_back({current_bitrate, current_fps, current_scale, new_bitrate, new_fps, new_scale});
    return answer_;
  }
  struct Question {
    std::int64_t current_bitrate;
    int current_fps;
    double current_scale;
    std::int64_t new_bitrate;
    int new_fps;
    double new_scale;
  };
  std::vector<Question> Asked() {
    std::lock_guard lock(mu_);
    return asked;
  }

 private:
  const bool answer_;
  std::mutex mu_;
  std::vector<Question> asked;  // guarded by mu_
};

class FakePrimary final : public MonitorPrimary {
 public:
  FakePrimary() {
    rtc::peer::CodecParameters vp8;
    vp8.mime_type = "video/VP8";
    vp8.clock_rate = 90000;
    track_ = std::make_shared<rtc::peer::StaticSampleTrack>(vp8, "video", "quorvane-screen");
  }
  std::shared_ptr<rtc::peer::StaticSampleTrack> Track() override {
    std::lock_guard lock(mu);
    return track_;
  }
  StreamQuality Quality() override {
    std::lock_guard lock(mu);
    return quality;
  }
  std::shared_ptr<video::Encoder> Encoder() override {
    std::lock_guard lock(mu);
    return encoder;
  }
  Result<PrimaryStream::MediaSwap> Swap(const rtc::peer::StaticSampleTrack* expected,
                                        std::shared_ptr<video::CaptureSource> s, int id,
                                        std::shared_ptr<video::Encoder> e, StreamQuality q,
                                        std::shared_ptr<rtc::peer::StaticSampleTrack> t) override {
    std::lock_guard lock(mu);
    if (fail_next_swap || expected != track_.get()) {
      fail_next_swap = false;
      return Fail(Error::New("primary track changed"));
    }
    PrimaryStream::MediaSwap out;
    out.old_source = std::exchange(source, std::move(s));
    if (encoder) encoder->Close();
    encoder = std::move(e);
    quality = q;
    monitor = id;
    if (t) track_ = std::move(t);
    ++swaps;
    return out;
  }
  std::mutex mu;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track_;
  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<video::Encoder> encoder;
  StreamQuality quality{.bitrate = 0, .fps = 0, .scale = 1.0};
  int monitor = 0;
  int swaps = 0;
  bool fail_next_swap = false;
};

// A sender that takes the track and drops what it is given: the producer
// encodes only for a track some sender has.
inline void BindDroppingSender(rtc::peer::StaticSampleTrack& track, const std::string& id) {
  track.Bind({.id = id,
              .codec = track.codec(),
              .send = [](std::span<const std::uint8_t>, std::uint32_t) { return Result<void>{}; },
              .send_rtp = nullptr});
}

// The displays, captures and encoders of one test.
struct Rig {
  std::mutex mu;
  std::vector<video::MonitorInfo> monitors;  // guarded by mu
  // Size a capture of a monitor reports, when it differs from the list.
  std::map<int, video::FrameSize> capture_size;  // guarded by mu
  bool fail_encoder = false;                     // guarded by mu
  // Set: encoders answer the quality recreate policy with it.
  std::optional<bool> recreate_answer;  // guarded by mu
  std::shared_ptr<std::atomic<int>> live_captures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> live_encoders = std::make_shared<std::atomic<int>>(0);
  std::vector<video::EncoderConfig> encoder_configs;  // guarded by mu
  std::vector<std::string> purposes;                  // guarded by mu
  std::shared_ptr<FakeDataChannel> control = std::make_shared<FakeDataChannel>("control_reliable");
  rtc::peer::FakePeer peer;
  FakePrimary primary;
  std::atomic<std::int64_t> ceiling{0};
  std::atomic<int> rebinds{0};
  std::atomic<int> fatal_errors{0};
  std::vector<FocusBinding> focus;  // guarded by mu
  std::size_t seen = 0;             // messages Take already gave

  void SetMonitors(std::vector<video::MonitorInfo> list) {
    std::lock_guard lock(mu);
    monitors = std::move(list);
  }

  MonitorsEnv Env(Clock* clock) {
    MonitorsEnv env;
    env.clock = clock;
    env.enumerate = [this]() -> Result<std::vector<video::MonitorInfo>> {
      std::lock_guard lock(mu);
      return monitors;
    };
    env.open_capture =
        [this](const video::CaptureConfig& c) -> std::shared_ptr<video::CaptureSource> {
      std::lock_guard lock(mu);
      video::FrameSize size{};
      for (const auto& m : monitors) {
        if (m.id == c.monitor_id) size = {m.native_width, m.native_height};
      }
      if (auto it = capture_size.find(c.monitor_id); it != capture_size.end()) size = it->second;
      return std::make_shared<FakeCapture>(size.width, size.height, live_captures);
    };
    env.create_encoder =
        [this](const rtc::peer::StaticSampleTrack*, std::string purpose,
               video::EncoderConfig config) -> Result<std::shared_ptr<video::Encoder>> {
      std::lock_guard lock(mu);
      purposes.push_back(purpose);
      encoder_configs.push_back(config);
      if (fail_encoder) return Fail(Error::New("encoder refused"));
      if (recreate_answer) {
        return std::make_shared<PolicyByteEncoder>(live_encoders, *recreate_answer);
      }
      return std::make_shared<ByteEncoder>(live_encoders);
    };
    env.control_reliable = [this]() -> std::shared_ptr<ControlChannel> { return control; };
    env.surface = [this]() -> rtc::peer::PeerSurface* { return &peer; };
    env.primary = &primary;
    env.rebind_input = [this](const std::function<Result<void>(input::Controller&)>&) {
      ++rebinds;
      return true;
    };
    env.set_focus_binding = [this](FocusBinding b) {
      std::lock_guard lock(mu);
      focus.push_back(std::move(b));
    };
    env.path_ceiling = [this] { return ceiling.load(); };
    env.on_fatal_error = [this](const Error&) { ++fatal_errors; };
    return env;
  }

  // The messages sent so far, parsed, and then forgotten.
  std::vector<json::Value> Take() {
    std::vector<json::Value> out;
    const auto sent = control->sent();
    for (std::size_t i = seen; i < sent.size(); ++i) out.push_back(*json::Parse(sent[i].bytes));
    seen = sent.size();
    return out;
  }
  static std::vector<std::string> Types(const std::vector<json::Value>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m["type"].get<std::string>());
    return out;
  }
};

}  // namespace qv::webrtc::testing
