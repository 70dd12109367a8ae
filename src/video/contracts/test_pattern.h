// A synthetic BGRA capture source: a left-to-right grey gradient with red,
// green and blue markers along the top edge, so a viewer can tell left from
// right and see whether the colour channels arrive in order. The capture
// getter returns it instead of the screen when the test-pattern build switch
// is on (off in this build); tests use it as a real source.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "video/contracts/capture.h"

namespace qv::video {

// Capture calls come from the owner; Start and Stop may come from other
// tasks (the running flag has its own lock). The picture never changes
// between calls.
class TestPatternSource final : public BGRACaptureSource {
 public:
  static constexpr int kDefaultWidth = 1280;
  static constexpr int kDefaultHeight = 720;
  // Frames above this many bytes (16384 × 16384 pixels) are refused rather
  // than allocated.
  static constexpr std::int64_t kMaxFrameBytes = std::int64_t{4} << 28;

  // A width or height below 1 takes its default.
  TestPatternSource(int width, int height);

  // CaptureSource:
  Result<RGBAImage> Capture() override;
  void Close() override;
  FrameSize GetResolution() const override;
  // Ignores the callback (this source is pulled), marks itself running and
  // logs the size.
  void Start(FrameCallback callback) override;
  void Stop() override;

  // BGRACaptureSource:
  // A fresh buffer per call, valid until the next CaptureBGRA.
  Result<BGRAFrame> CaptureBGRA() override;

  bool running() const;

 private:
  enum class Order { kRGBA, kBGRA };
  Result<std::vector<std::uint8_t>> Paint(Order order) const;

  const int width_;
  const int height_;
  mutable std::mutex mu_;
  bool running_ = false;            // guarded by mu_
  std::vector<std::uint8_t> bgra_;  // the last CaptureBGRA answer; owner only
};

}  // namespace qv::video
