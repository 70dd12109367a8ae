#include "webrtc/codec/frame_fitter.h"

#include <cstring>

#include "core/format.h"
#include "core/log.h"
#include "foundation/killswitch/killswitch.h"

namespace qv::webrtc {
namespace {

std::size_t Bytes(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// Copies rows of `src` (stride `src_stride`) into a `tw` × `th` output that
// is at most one column and one row larger, repeating the last column and
// row.
void Pad(std::uint8_t* out, int tw, int th, const std::uint8_t* src, std::size_t src_stride, int sw,
         int sh) {
  const std::size_t out_stride = static_cast<std::size_t>(tw) * 4;
  const int rows = std::min(sh, th);
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* row = out + out_stride * static_cast<std::size_t>(y);
    std::memcpy(row, src + src_stride * static_cast<std::size_t>(y),
                static_cast<std::size_t>(sw) * 4);
    if (tw > sw && sw > 0)
      std::memcpy(row + static_cast<std::size_t>(sw) * 4,
                  row + static_cast<std::size_t>(sw - 1) * 4, 4);
  }
  if (th > sh && sh > 0) {
    std::memcpy(out + out_stride * static_cast<std::size_t>(sh),
                out + out_stride * static_cast<std::size_t>(sh - 1), out_stride);
  }
}

bool ShouldPad(int sw, int sh, int tw, int th) {
  return tw >= sw && th >= sh && tw - sw <= 1 && th - sh <= 1;
}

}  // namespace

FastScaler::FastScaler(bool no_box) { scaler_.set_no_box(no_box); }

bool FastScaler::Scale(std::span<std::uint8_t> dst, int dst_width, int dst_height,
                       std::span<const std::uint8_t> src, int src_stride, int src_width,
                       int src_height) {
  return scaler_.Scale(dst, dst_width * 4, dst_width, dst_height, src, src_stride, src_width,
                       src_height);
}

void FastScaler::Note(const char* input, int sw, int sh, int tw, int th) {
  const std::array<int, 4> sizes{sw, sh, tw, th};
  if (sizes == logged_) return;
  logged_ = sizes;
  log::Printf("[SCALE] fast=on input=%s path=%s %dx%d->%dx%d box=%t", input,
              bgrascale::PathText(scaler_.PathFor(sw, sh, tw, th)), sw, sh, tw, th,
              !scaler_.no_box());
}

std::unique_ptr<FastScaler> NewFastScaler() {
  if (!killswitch::On(killswitch::kFastScale)) return nullptr;
  return std::make_unique<FastScaler>(!killswitch::On(killswitch::kFastScaleBox));
}

FrameFitter::FrameFitter(std::unique_ptr<FastScaler> scaler) : scaler_(std::move(scaler)) {}

const video::RGBAImage& FrameFitter::FitRGBA(const video::RGBAImage& frame, int tw, int th) {
  if (frame.Empty()) return empty_;
  const int sw = frame.width;
  const int sh = frame.height;
  if (sw == tw && sh == th) return frame;
  auto reusable = [&]() -> video::RGBAImage& {
    if (!rgba_ || rgba_->width != tw || rgba_->height != th) {
      rgba_ = video::RGBAImage{tw, th, std::vector<std::uint8_t>(Bytes(tw, th))};
    }
    return *rgba_;
  };
  if (ShouldPad(sw, sh, tw, th) && frame.pix.size() >= Bytes(sw, sh)) {
    video::RGBAImage& out = reusable();
    Pad(out.pix.data(), tw, th, frame.pix.data(), static_cast<std::size_t>(frame.Stride()), sw, sh);
    return out;
  }
  if (scaler_ && tw > 0 && th > 0 && sw > 0 && sh > 0) {
    const bool fits = rgba_ && rgba_->width == tw && rgba_->height == th;
    video::RGBAImage fresh;
    video::RGBAImage& dst =
        fits ? *rgba_ : (fresh = {tw, th, std::vector<std::uint8_t>(Bytes(tw, th))});
    if (scaler_->Scale(dst.pix, tw, th, frame.pix, static_cast<int>(frame.Stride()), sw, sh)) {
      if (!fits) rgba_ = std::move(fresh);
      scaler_->Note("rgba", sw, sh, tw, th);
      return *rgba_;
    }
  }
  rgba_fallback_ = ScaleImage(frame, tw, th);
  return rgba_fallback_;
}

FittedBGRA FrameFitter::FitBGRA(std::span<const std::uint8_t> data, int sw, int sh, int tw,
                                int th) {
  if (sw == tw && sh == th) return {data, sw, sh};
  auto reusable = [&]() -> std::vector<std::uint8_t>& {
    if (!bgra_ || bgra_->size() != Bytes(tw, th)) bgra_.emplace(Bytes(tw, th));
    return *bgra_;
  };
  if (sw > 0 && sh > 0 && ShouldPad(sw, sh, tw, th) && data.size() >= Bytes(sw, sh)) {
    auto& out = reusable();
    Pad(out.data(), tw, th, data.data(), static_cast<std::size_t>(sw) * 4, sw, sh);
    return {out, tw, th};
  }
  if (scaler_ && tw > 0 && th > 0) {
    const bool fits = bgra_ && bgra_->size() == Bytes(tw, th);
    std::vector<std::uint8_t> fresh;
    if (!fits) fresh.resize(Bytes(tw, th));
    std::span<std::uint8_t> dst = fits ? std::span<std::uint8_t>(*bgra_) : fresh;
    if (scaler_->Scale(dst, tw, th, data, sw * 4, sw, sh)) {
      if (!fits) bgra_ = std::move(fresh);
      scaler_->Note("bgra", sw, sh, tw, th);
      return {*bgra_, tw, th};
    }
  }
  if (sw < 1 || sh < 1 || tw < 1 || th < 1) return {data, sw, sh};
  bgra_fallback_ = ScaleBGRAFrame(data, sw, sh, tw, th);
  return {bgra_fallback_, tw, th};
}

video::RGBAImage ScaleImage(const video::RGBAImage& src, int width, int height) {
  video::RGBAImage out{width, height, std::vector<std::uint8_t>(Bytes(width, height))};
  if (src.width < 1 || src.height < 1 || src.pix.size() < Bytes(src.width, src.height)) {
    return out;
  }
  for (int y = 0; y < height; ++y) {
    const std::int64_t sy = std::int64_t{src.height} * y / height;
    for (int x = 0; x < width; ++x) {
      const std::int64_t sx = std::int64_t{src.width} * x / width;
      std::memcpy(&out.pix[(static_cast<std::size_t>(y) * width + x) * 4],
                  &src.pix[static_cast<std::size_t>(sy * src.width + sx) * 4], 4);
    }
  }
  return out;
}

std::vector<std::uint8_t> ScaleBGRAFrame(std::span<const std::uint8_t> src, int sw, int sh, int tw,
                                         int th) {
  if (sw < 1 || sh < 1 || tw < 1 || th < 1 || src.size() < Bytes(sw, sh)) {
    return {src.begin(), src.end()};
  }
  std::vector<std::uint8_t> out(Bytes(tw, th));
  for (int y = 0; y < th; ++y) {
    const std::int64_t sy = std::int64_t{sh} * y / th;
    for (int x = 0; x < tw; ++x) {
      const std::int64_t sx = std::int64_t{sw} * x / tw;
      std::memcpy(&out[(static_cast<std::size_t>(y) * tw + x) * 4],
                  &src[static_cast<std::size_t>(sy * sw + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace qv::webrtc
