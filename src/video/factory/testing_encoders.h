// Test support for this folder's tests (include from *_test.cpp only):
// recording fake encoders and a capture of the standard logger's lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "video/contracts/encoder.h"
#include "video/encoderipc/close_result.h"

namespace qv::video::testing {

// An encoder that counts its Close calls and answers a fixed codec.
class FakeEncoder : public Encoder {
 public:
  explicit FakeEncoder(std::string codec = "H264") : codec_(std::move(codec)) {}

  void Close() override { ++close_calls; }
  Result<EncodedFrame> Encode(const RGBAImage&) override { return EncodedFrame{{1, 2, 3}, true}; }
  void ForceKeyframe() override { ++keyframe_requests; }
  std::string GetCodec() const override { return codec_; }
  std::string GetMimeType() const override { return "video/" + codec_; }
  Result<void> SetBitrate(std::int64_t bits_per_second) override {
    last_bitrate = bits_per_second;
    return {};
  }

  int close_calls = 0;
  int keyframe_requests = 0;
  std::int64_t last_bitrate = 0;

 private:
  std::string codec_;
};

// A fake whose owner retirement answers a scripted result and records the
// deadlines it was given.
class FakeAborter : public FakeEncoder, public EncoderAborter {
 public:
  explicit FakeAborter(encoderipc::CloseResult answer) : answer_(std::move(answer)) {}

  encoderipc::CloseResult AbortUntil(EncoderWallTime deadline) override {
    deadlines.push_back(deadline);
    return answer_;
  }

  std::vector<EncoderWallTime> deadlines;

 private:
  encoderipc::CloseResult answer_;
};

// Collects the standard logger's lines, without their date stamps and
// newlines, while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::SetOutput([this](std::string_view line) {
      // "2006/01/02 15:04:05 " stamps every line.
      constexpr std::size_t kStamp = 20;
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

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Output previous_;
};

}  // namespace qv::video::testing
