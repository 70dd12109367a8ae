// A session screen for the peer's tests: every call is noted in order, and
// the encoder and the preparation answer what the test set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/session_media.h"

namespace qv::webrtc::testing {

class FakeSessionMedia final : public SessionMedia {
 public:
  std::function<Result<void>()> prepare = [] { return Result<void>{}; };
  EncoderDescription encoder;
  std::uint32_t ssrc = 0;
  // The screen's part of the diagnostics, after the encoder's description;
  // empty: the description alone.
  std::function<void(diagnostics::Diagnostics&)> describe;

  Result<void> PrepareVideo(rtc::peer::PeerSurface&, const std::string&) override {
    Note("prepare");
    return prepare();
  }
  void StartVideo() override { Note("start"); }
  void ResumeAfterReoffer() override { Note("resume"); }
  void StopVideo(bool close_source) override { Note(close_source ? "stop+source" : "stop"); }
  bool ForceKeyframe() override {
    Note("keyframe");
    return !encoder.codec.empty();
  }
  EncoderDescription Encoder() override { return encoder; }
  std::optional<TrackCodec> ScreenTrackCodec() override { return std::nullopt; }
  std::optional<ScreenFigures> Figures() override { return std::nullopt; }
  std::uint32_t PrimarySsrc() override { return ssrc; }
  diagnostics::CapabilityFlags Capabilities() override { return {}; }
  void QualityStatusTick() override {}
  void DescribeMedia(diagnostics::Diagnostics& d) override {
    Note("describe");
    d.encoder.available = !encoder.codec.empty();
    d.encoder.codec = encoder.codec;
    d.encoder.implementation = encoder.implementation;
    d.encoder.hardware = encoder.hardware_status;
    d.encoder.profile = encoder.profile;
    if (describe) describe(d);
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void Note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace qv::webrtc::testing
