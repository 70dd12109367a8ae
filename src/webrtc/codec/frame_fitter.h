// Makes each captured frame exactly the encoder's size: equal sizes pass
// through without a copy, a frame at most one pixel short on each side is
// padded by repeating its last column and row, and anything else is scaled
// (the parallel scaler of video/bgrascale first, a plain resize when it is
// switched off or refuses). Never crops.
//
// One FrameFitter belongs to one producer run and is used by that run's task
// only; it has no lock. A frame it hands back may be one of its own reusable
// buffers, valid until its next fit call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "video/bgrascale/scaler.h"
#include "video/contracts/frame.h"

namespace qv::webrtc {

// The fitter's preferred scaler, with the "[SCALE]" line written once per
// change of geometry.
class FastScaler {
 public:
  // `no_box`: only the general filter (the switch FAST_SCALE_BOX is off).
  explicit FastScaler(bool no_box);

  // Scales packed 4-byte pixels; false when the scaler refuses (nothing is
  // written then).
  bool Scale(std::span<std::uint8_t> dst, int dst_width, int dst_height,
             std::span<const std::uint8_t> src, int src_stride, int src_width, int src_height);
  // Logs "[SCALE] fast=on input=%s path=%s %dx%d->%dx%d box=%t" when the four
  // sizes differ from the last logged ones.
  void Note(const char* input, int src_width, int src_height, int dst_width, int dst_height);
  bool no_box() const { return scaler_.no_box(); }

 private:
  bgrascale::Scaler scaler_;
  std::array<int, 4> logged_{0, 0, 0, 0};
};

// A FastScaler under the process switches: none when FAST_SCALE is off;
// FAST_SCALE_BOX off forbids the box paths.
std::unique_ptr<FastScaler> NewFastScaler();

// What FitBGRA hands back: the source itself when nothing had to change
// (with its own size), else the fitted pixels at the target size.
struct FittedBGRA {
  std::span<const std::uint8_t> data;
  int width = 0;
  int height = 0;
};

class FrameFitter {
 public:
  // `scaler` may be null (plain resizes only).
  explicit FrameFitter(std::unique_ptr<FastScaler> scaler);

  // An empty frame gives an empty result. The result refers to `frame` when
  // the sizes are equal.
  const video::RGBAImage& FitRGBA(const video::RGBAImage& frame, int target_width,
                                  int target_height);
  // `data` is packed BGRA, rows 4 × width apart.
  FittedBGRA FitBGRA(std::span<const std::uint8_t> data, int width, int height, int target_width,
                     int target_height);

  // For tests: whether the reusable outputs exist.
  const std::vector<std::uint8_t>* bgra_buffer() const { return bgra_ ? &*bgra_ : nullptr; }

 private:
  std::unique_ptr<FastScaler> scaler_;
  std::optional<video::RGBAImage> rgba_;
  std::optional<std::vector<std::uint8_t>> bgra_;
  std::vector<std::uint8_t> bgra_fallback_;  // the last nearest-neighbour result
  video::RGBAImage rgba_fallback_;           // the last plain RGBA resize
  video::RGBAImage empty_;
};

// A new image of exactly the target size, each pixel taken from the source
// pixel under it (nearest neighbour over the whole source).
video::RGBAImage ScaleImage(const video::RGBAImage& src, int width, int height);

// The nearest-neighbour BGRA resize: target pixel (x, y) copies source pixel
// (sw × x / tw, sh × y / th). When a size is below 1 the source comes back
// unchanged. Always a new buffer.
std::vector<std::uint8_t> ScaleBGRAFrame(std::span<const std::uint8_t> src, int src_width,
                                         int src_height, int dst_width, int dst_height);

}  // namespace qv::webrtc
