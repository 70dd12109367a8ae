// Test support for this folder's tests (include from *_test.cpp only):
// scripted encoders whose outputs, preparation and failures the test sets,
// and a capture of the standard logger's lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "video/contracts/encoder.h"

namespace qv::webrtc::testing {

// An Annex B access unit: an SPS (profile_idc, constraints, level_idc) when
// `sps` is set, then one slice NAL (IDR when keyframe).
inline std::vector<std::uint8_t> AccessUnit(bool keyframe,
                                            std::optional<video::SPSProfileLevel> sps) {
  std::vector<std::uint8_t> out;
  if (sps) {
    out.insert(out.end(), {0, 0, 0, 1, 0x67, static_cast<std::uint8_t>(sps->profile_idc),
                           static_cast<std::uint8_t>(sps->constraint_flags),
                           static_cast<std::uint8_t>(sps->level_idc), 0xAC, 0x1B});
    out.insert(out.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
  }
  out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88});
  return out;
}

// Shared record of what happened to a scripted encoder, kept after the
// encoder itself is gone.
struct EncoderLog {
  std::atomic<int> closes{0};
  std::atomic<int> keyframes{0};
};

// A scripted encoder: each Encode pops the next queued answer (an empty
// delta frame when none is queued). Optionally prepares to a given SPS.
class ScriptedEncoder : public virtual video::Encoder,
                        public video::PreparedH264Encoder,
                        public video::ProfileReporter,
                        public video::EncoderBackendReporter {
 public:
  ScriptedEncoder(std::string codec, std::shared_ptr<EncoderLog> log = nullptr)
      : codec_(std::move(codec)), log_(log ? std::move(log) : std::make_shared<EncoderLog>()) {}

  void Close() override { ++log_->closes; }
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override { return Next(); }
  void ForceKeyframe() override { ++log_->keyframes; }
  std::string GetCodec() const override { return codec_; }
  std::string GetMimeType() const override { return mime_.empty() ? "video/" + codec_ : mime_; }
  Result<void> SetBitrate(std::int64_t) override { return {}; }
  Result<video::SPSProfileLevel> PrepareH264(const Context&) override { return prepare_; }
  std::string GetProfile() const override { return profile_; }
  video::EncoderBackendInfo EncoderBackend() const override { return backend_; }

  void Queue(Result<video::EncodedFrame> out) {
    std::lock_guard lock(mu_);
    outputs_.push_back(std::move(out));
  }
  void set_prepare(Result<video::SPSProfileLevel> p) { prepare_ = std::move(p); }
  void set_profile(std::string p) { profile_ = std::move(p); }
  void set_mime(std::string m) { mime_ = std::move(m); }
  void set_backend(video::EncoderBackendInfo b) { backend_ = std::move(b); }
  const std::shared_ptr<EncoderLog>& log() const { return log_; }

 protected:
  Result<video::EncodedFrame> Next() {
    std::lock_guard lock(mu_);
    if (outputs_.empty()) return video::EncodedFrame{};
    auto out = std::move(outputs_.front());
    outputs_.pop_front();
    return out;
  }

 private:
  std::string codec_;
  std::string mime_;
  std::string profile_;
  video::EncoderBackendInfo backend_{"scripted", true};
  std::shared_ptr<EncoderLog> log_;
  Result<video::SPSProfileLevel> prepare_ = video::SPSProfileLevel{};
  std::mutex mu_;
  std::deque<Result<video::EncodedFrame>> outputs_;
};

// The same with the BGRA and versioned BGRA frame contracts.
class ScriptedBGRAEncoder final : public ScriptedEncoder, public video::VersionedBGRAEncoder {
 public:
  using ScriptedEncoder::ScriptedEncoder;
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t>, int, int) override {
    return Next();
  }
  Result<video::EncodedFrame> EncodeBGRARevision(std::span<const std::uint8_t>, int, int,
                                                 std::uint64_t) override {
    return Next();
  }
};

// Collects the standard logger's lines, without their date stamps and
// newlines, while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::SetOutput([this](std::string_view line) {
      constexpr std::size_t kStamp = 20;  // "2006/01/02 15:04:05 "
      std::string_view message = line.size() >= kStamp ? line.substr(kStamp) : line;
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    });
  }
  ~LogCapture() { log::SetOutput(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Output previous_;
};

}  // namespace qv::webrtc::testing
