// x264 in place of the hardware H.264 encoder: zero-latency tuning, no
// B-frames, a one-second VBV at the bitrate (the hardware's data-rate limit
// of bitrate / 8 bytes per second), headers repeated on every keyframe and
// unchanged macroblocks marked for a quick skip.
// x264 writes 4-byte length prefixes (b_annexb off); the parameter sets it
// repeats are lifted out of the frame into the format description, as the
// hardware encoder keeps them there.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "platform/compression/linux_engines.h"
#include "platform/compression/macroblock_changes.h"
#include "platform/h264level/level.h"

namespace qv::platform {
namespace {

const char* ProfileName(int kind) {
  switch (kind) {
    case kProfileKindMain:
      return "main";
    case kProfileKindBaseline:
    case kProfileKindConstrainedBaseline:
      return "baseline";
    default:
      return "high";
  }
}

class X264Engine final : public SessionEngine {
 public:
  X264Engine(x264_t* enc, x264_param_t param, ProfileLevel pl)
      : enc_(enc), param_(param), profile_level_(pl) {}
  ~X264Engine() override { x264_encoder_close(enc_); }

  int Encode(const I420View& frame, std::int64_t pts, bool force_keyframe,
             EngineOutput* out) override {
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.plane[0] = const_cast<std::uint8_t*>(frame.y);
    pic.img.plane[1] = const_cast<std::uint8_t*>(frame.u);
    pic.img.plane[2] = const_cast<std::uint8_t*>(frame.v);
    pic.img.i_stride[0] = frame.stride_y;
    pic.img.i_stride[1] = frame.stride_uv;
    pic.img.i_stride[2] = frame.stride_uv;
    // x264 sees one rising clock across restarts.
    pic.i_pts = pts + pts_base_;
    last_pts_ = std::max(last_pts_, pic.i_pts);
    pic.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Macroblocks equal to the previous frame's are marked constant: x264
    // then skips them without analysis unless their reference was coded
    // coarser, so a still screen keeps being refined but costs far less.
    pic.prop.mb_info = const_cast<std::uint8_t*>(
        changes_.Update(frame, static_cast<std::uint8_t>(X264_MBINFO_CONSTANT)).data());
    x264_nal_t* nals = nullptr;
    int n_nals = 0;
    x264_picture_t pic_out;
    const int size = x264_encoder_encode(enc_, &nals, &n_nals, &pic, &pic_out);
    *out = {};
    if (size < 0) {
      out->status = kSessionEncoderMalfunction;
      return kSessionOK;
    }
    if (size == 0 || n_nals == 0) return kSessionOK;  // no sample: dropped
    EngineSample sample;
    sample.sync =
        pic_out.b_keyframe ? EngineSample::Sync::kNoNotSyncKey : EngineSample::Sync::kNotSync;
    for (int i = 0; i < n_nals; ++i) {
      const x264_nal_t& nal = nals[i];
      if (nal.i_payload < 4) continue;
      if (nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) {
        auto& slot = nal.i_type == NAL_SPS ? sps_ : pps_;
        slot.assign(nal.p_payload + 4, nal.p_payload + nal.i_payload);
        continue;
      }
      sample.nal_units.insert(sample.nal_units.end(), nal.p_payload, nal.p_payload + nal.i_payload);
    }
    if (!sps_.empty())
      sample.parameter_sets.emplace_back(sps_);
    else
      sample.parameter_sets.emplace_back(std::nullopt);
    if (!pps_.empty())
      sample.parameter_sets.emplace_back(pps_);
    else
      sample.parameter_sets.emplace_back(std::nullopt);
    out->sample = std::move(sample);
    return kSessionOK;
  }

  int SetBitrate(int bits_per_second) override {
    const int kbps = bits_per_second / 1000;
    if (kbps <= 0) return kSessionParameterError;
    x264_param_t p = param_;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    if (x264_encoder_reconfig(enc_, &p) < 0) return kSessionPropertyNotSupported;
    param_ = p;
    return kSessionOK;
  }

  // The session forces the next frame to an IDR, which refers to nothing
  // before it and repeats the same parameter sets: the stream starts over
  // without reopening.
  bool Restart() override {
    pts_base_ = last_pts_ + 1;
    return true;
  }

  std::string ProfileName() const override { return H264ProfileLevelName(profile_level_); }
  int UsingHardware() const override { return 0; }
  std::string EncoderID() const override { return "org.videolan.x264"; }

 private:
  x264_t* enc_;
  x264_param_t param_;
  ProfileLevel profile_level_;
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
  std::int64_t pts_base_ = 0;  // added to the session's pts since the last restart
  std::int64_t last_pts_ = -1;

  MacroblockChanges changes_;
};

}  // namespace

int CheckH264LevelLimits(int level_idc, int width, int height, int fps) {
  if (level_idc == 0) return kSessionOK;
  auto limits = H264LevelLimits(H264Level{level_idc, false});
  auto mbs = H264Macroblocks(width, height);
  if (!limits || !mbs) return kSessionPropertyNotSupported;
  if (mbs->total > limits->max_fs) return kSessionPropertyNotSupported;
  auto rate = H264CheckedMul(mbs->total, fps < 1 ? 1 : fps);
  if (!rate || *rate > limits->max_mbps) return kSessionPropertyNotSupported;
  return kSessionOK;
}

std::expected<std::unique_ptr<SessionEngine>, int> OpenX264(const EngineParams& p) {
  if (p.width <= 0 || p.height <= 0 || p.width % 2 != 0 || p.height % 2 != 0) {
    return std::unexpected(kSessionParameterError);
  }
  // The hardware encoder refuses an explicit level that the frame size or
  // macroblock rate breaks; x264 would only warn.
  if (int st = CheckH264LevelLimits(p.profile_level.level_idc, p.width, p.height, p.fps);
      st != kSessionOK) {
    return std::unexpected(st);
  }
  x264_param_t param;
  if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) {
    return std::unexpected(kSessionCouldNotFindEncoder);
  }
  param.i_log_level = X264_LOG_NONE;
  param.i_csp = X264_CSP_I420;
  param.i_width = p.width;
  param.i_height = p.height;
  param.i_fps_num = static_cast<std::uint32_t>(p.fps > 0 ? p.fps : 1);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 90000;
  param.i_bframe = 0;
  param.i_keyint_max = p.keyframe_interval > 0 ? p.keyframe_interval : 1;
  // Keyframes come from the interval and from requests only: x264's scene-cut
  // detection turned a busy part of a screen into an IDR a second (a 1080p
  // keyframe is some 200 KB), which on a slow link costs more than it mends.
  param.i_scenecut_threshold = 0;
  param.b_repeat_headers = 1;
  param.analyse.b_mb_info = 1;
  param.b_annexb = 0;
  param.i_level_idc = p.profile_level.Automatic() ? -1 : p.profile_level.level_idc;
  const int kbps = p.bitrate / 1000;
  if (kbps > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps;
  }
  // libyuv's ARGBToI420 is the BT.601 limited-range matrix; screen content
  // is sRGB, whose primaries and transfer are BT.709's.
  param.vui.i_colorprim = 1;
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 6;
  param.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&param, ProfileName(p.profile_level.kind)) < 0) {
    return std::unexpected(kSessionPropertyNotSupported);
  }
  x264_t* enc = x264_encoder_open(&param);
  if (enc == nullptr) return std::unexpected(kSessionCouldNotFindEncoder);
  x264_encoder_parameters(enc, &param);
  return std::make_unique<X264Engine>(enc, param, p.profile_level);
}

}  // namespace qv::platform
