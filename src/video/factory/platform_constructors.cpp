// The encoders of this platform behind the factory: x265 stands in for the
// hardware HEVC encoder, x264 for the hardware H.264 encoder, libvpx is
// VP8.
#include <memory>
#include <utility>

#include "video/factory/factory.h"
#include "video/h264hw/h264_hw_encoder.h"
#include "video/h265hw/h265_hw_encoder.h"
#include "video/vp8/vp8_encoder.h"

namespace qv::video {
namespace {

template <class T>
EncoderResult AsEncoder(Result<std::unique_ptr<T>> built) {
  if (!built) return Fail(std::move(built.error()));
  return std::unique_ptr<Encoder>(std::move(*built));
}

}  // namespace

const EncoderConstructors& PlatformEncoderConstructors() {
  static const EncoderConstructors ctors{
      .hevc_hardware_available = [] { return HEVCHWAvailable(); },
      .new_hevc = [](const EncoderConfig& c) { return AsEncoder(NewH265HWEncoder(c)); },
      .new_h264_hardware = [](const EncoderConfig& c) { return AsEncoder(NewH264HWEncoder(c)); },
      .new_vp8 = [](int width, int height, int kbps,
                    int fps) { return AsEncoder(NewVP8Encoder(width, height, kbps, fps)); },
  };
  return ctors;
}

}  // namespace qv::video
