// x265 in place of the hardware HEVC encoder: Main profile, zero-latency
// tuning, no B-frames, a one-second VBV at the bitrate and VPS, SPS and PPS
// repeated on keyframes. As with x264, length prefixes come out of the
// encoder and the repeated parameter sets move into the format description.
#include <x265.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/compression/linux_engines.h"

namespace qv::platform {
namespace {

// Held by value: Debian's x265 3.5 x265_param_free does not release what
// x265_param_alloc returned, so every probe would leak one.
using ParamPtr = std::unique_ptr<x265_param>;

class X265Engine final : public SessionEngine {
 public:
  X265Engine(x265_encoder* enc, ParamPtr param) : enc_(enc), param_(std::move(param)) {}
  ~X265Engine() override { x265_encoder_close(enc_); }

  int Encode(const I420View& frame, std::int64_t pts, bool force_keyframe,
             EngineOutput* out) override {
    x265_picture pic;
    x265_picture_init(param_.get(), &pic);
    pic.planes[0] = const_cast<std::uint8_t*>(frame.y);
    pic.planes[1] = const_cast<std::uint8_t*>(frame.u);
    pic.planes[2] = const_cast<std::uint8_t*>(frame.v);
    pic.stride[0] = frame.stride_y;
    pic.stride[1] = frame.stride_uv;
    pic.stride[2] = frame.stride_uv;
    pic.bitDepth = 8;
    pic.colorSpace = X265_CSP_I420;
    pic.pts = pts;
    pic.sliceType = force_keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t n_nals = 0;
    x265_picture pic_out;
    x265_picture_init(param_.get(), &pic_out);
    const int rc = x265_encoder_encode(enc_, &nals, &n_nals, &pic, &pic_out);
    *out = {};
    if (rc < 0) {
      out->status = kSessionEncoderMalfunction;
      return kSessionOK;
    }
    if (rc == 0 || n_nals == 0) return kSessionOK;
    EngineSample sample;
    sample.sync = IS_X265_TYPE_I(pic_out.sliceType) ? EngineSample::Sync::kNoNotSyncKey
                                                    : EngineSample::Sync::kNotSync;
    for (std::uint32_t i = 0; i < n_nals; ++i) {
      const x265_nal& nal = nals[i];
      if (nal.sizeBytes < 4) continue;
      std::vector<std::uint8_t>* slot = nullptr;
      if (nal.type == NAL_UNIT_VPS) slot = &vps_;
      if (nal.type == NAL_UNIT_SPS) slot = &sps_;
      if (nal.type == NAL_UNIT_PPS) slot = &pps_;
      if (slot != nullptr) {
        slot->assign(nal.payload + 4, nal.payload + nal.sizeBytes);
        continue;
      }
      sample.nal_units.insert(sample.nal_units.end(), nal.payload, nal.payload + nal.sizeBytes);
    }
    for (const auto* set : {&vps_, &sps_, &pps_}) {
      if (set->empty()) {
        sample.parameter_sets.emplace_back(std::nullopt);
      } else {
        sample.parameter_sets.emplace_back(*set);
      }
    }
    out->sample = std::move(sample);
    return kSessionOK;
  }

  int SetBitrate(int bits_per_second) override {
    const int kbps = bits_per_second / 1000;
    if (kbps <= 0) return kSessionParameterError;
    if (kbps == param_->rc.bitrate) return kSessionOK;
    // libx265 3.5 accepts a new rate through x265_encoder_reconfig and keeps
    // encoding at the old one, so the encoder is opened again at the new
    // rate. With zero latency and no B-frames nothing is held inside it; the
    // new encoder starts with an IDR that carries fresh parameter sets.
    auto p = std::make_unique<x265_param>(*param_);
    p->rc.bitrate = kbps;
    p->rc.vbvMaxBitrate = kbps;
    p->rc.vbvBufferSize = kbps;
    x265_encoder* reopened = x265_encoder_open(p.get());
    if (reopened == nullptr) return kSessionPropertyNotSupported;
    x265_encoder_close(enc_);
    enc_ = reopened;
    param_ = std::move(p);
    return kSessionOK;
  }

  // libx265 3.5 answers x265_encoder_reconfig of the rate and the VBV
  // limits with success and keeps encoding at the old rate (checked: 4 Mb/s
  // asked down to 1 Mb/s stays at 4 Mb/s for 5 s, ABR and capped CRF alike).
  bool ReopensForBitrate() const override { return true; }

  std::string ProfileName() const override { return std::string(kHEVCMainAutoLevel); }
  int UsingHardware() const override { return 0; }
  std::string EncoderID() const override { return "org.videolan.x265"; }

 private:
  x265_encoder* enc_;
  ParamPtr param_;
  std::vector<std::uint8_t> vps_, sps_, pps_;
};

}  // namespace

std::expected<std::unique_ptr<SessionEngine>, int> OpenX265(const EngineParams& p) {
  if (p.width <= 0 || p.height <= 0) return std::unexpected(kSessionParameterError);
  auto param = std::make_unique<x265_param>();
  if (x265_param_default_preset(param.get(), "ultrafast", "zerolatency") < 0) {
    return std::unexpected(kSessionCouldNotFindEncoder);
  }
  param->logLevel = X265_LOG_NONE;
  param->internalCsp = X265_CSP_I420;
  param->sourceWidth = p.width;
  param->sourceHeight = p.height;
  param->fpsNum = static_cast<std::uint32_t>(p.fps > 0 ? p.fps : 1);
  param->fpsDenom = 1;
  param->bframes = 0;
  param->keyframeMax = p.keyframe_interval > 0 ? p.keyframe_interval : 1;
  param->bRepeatHeaders = 1;
  param->bAnnexB = 0;
  const int kbps = p.bitrate / 1000;
  if (kbps > 0) {
    param->rc.rateControlMode = X265_RC_ABR;
    param->rc.bitrate = kbps;
    param->rc.vbvMaxBitrate = kbps;
    param->rc.vbvBufferSize = kbps;
  }
  // The same colour statement as the H.264 session: BT.601 limited-range
  // matrix (libyuv's conversion), BT.709 primaries and transfer.
  param->vui.bEnableVideoSignalTypePresentFlag = 1;
  param->vui.videoFormat = 5;
  param->vui.bEnableVideoFullRangeFlag = 0;
  param->vui.bEnableColorDescriptionPresentFlag = 1;
  param->vui.colorPrimaries = 1;
  param->vui.transferCharacteristics = 1;
  param->vui.matrixCoeffs = 6;
  if (x265_param_apply_profile(param.get(), "main") < 0) {
    return std::unexpected(kSessionPropertyNotSupported);
  }
  x265_encoder* enc = x265_encoder_open(param.get());
  if (enc == nullptr) return std::unexpected(kSessionCouldNotFindEncoder);
  return std::make_unique<X265Engine>(enc, std::move(param));
}

}  // namespace qv::platform
