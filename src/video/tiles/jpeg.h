// Baseline JPEG encoding of 4-byte-per-pixel images with TurboJPEG: standard
// tables scaled by quality (1 to 100), chroma subsampled 4:2:0, the fourth
// byte of every pixel ignored. One output buffer, sized for the largest
// image so far, is reused by every call.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace qv::tiles {

enum class PixelOrder {
  kRGBA,
  kBGRA,
};

// Not thread-safe; one owner.
class JpegEncoder {
 public:
  JpegEncoder() = default;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes width x height pixels starting at `pixels`, rows `stride` bytes
  // apart; quality is clamped to 1..100. The bytes stay valid until the next
  // call. The caller guarantees the pixels are readable.
  Result<std::span<const std::uint8_t>> Encode(const std::uint8_t* pixels, int stride, int width,
                                               int height, PixelOrder order, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  unsigned char* buf_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace qv::tiles
