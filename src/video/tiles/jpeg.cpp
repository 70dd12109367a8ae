#include "video/tiles/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>

#include "core/format.h"
#include "video/tiles/errors.h"

namespace qv::tiles {

JpegEncoder::~JpegEncoder() {
  if (buf_ != nullptr) tjFree(buf_);
  if (handle_ != nullptr) tjDestroy(handle_);
}

Result<std::span<const std::uint8_t>> JpegEncoder::Encode(const std::uint8_t* pixels, int stride,
                                                          int width, int height, PixelOrder order,
                                                          int quality) {
  if (handle_ == nullptr) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) return Fail(Errorf("tiles: jpeg: %s", tjGetErrorStr2(nullptr)));
  }
  // The worst case for this size, so that the encoder never reallocates our
  // buffer behind our back (TJFLAG_NOREALLOC).
  const unsigned long need = tjBufSize(width, height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return Fail(ErrRectOutsidePicture());
  if (need > capacity_) {
    if (need > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return Fail(ErrOutOfMemory());
    }
    if (buf_ != nullptr) tjFree(buf_);
    capacity_ = 0;
    buf_ = tjAlloc(static_cast<int>(need));
    if (buf_ == nullptr) return Fail(ErrOutOfMemory());
    capacity_ = need;
  }
  unsigned long size = capacity_;
  const int format = order == PixelOrder::kBGRA ? TJPF_BGRX : TJPF_RGBX;
  const int q = std::clamp(quality, 1, 100);
  if (tjCompress2(handle_, pixels, width, stride, height, format, &buf_, &size, TJSAMP_420, q,
                  TJFLAG_NOREALLOC) != 0) {
    return Fail(Errorf("tiles: jpeg: %s", tjGetErrorStr2(handle_)));
  }
  return std::span<const std::uint8_t>(buf_, size);
}

}  // namespace qv::tiles
