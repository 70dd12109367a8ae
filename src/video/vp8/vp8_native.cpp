#include "video/vp8/vp8_native.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace qv::video::vp8native {
namespace {

constexpr int kSpeed = 12;
constexpr unsigned kStaticThreshold = 1;

// No in-loop filter: one segment covers the frame, its filter level lowered
// to zero. libvpx picks the level from a band of rows in the middle of the
// picture; on a desktop that band rarely changes, every level scores alike
// there and the level stays where it once was, often at its maximum. Each
// frame then filters the edges of what changed and the next frame corrects
// them again: a flat 1080p desktop with a small change cost 500-800 bytes a
// frame instead of about 200, and the viewer's decoder ran the filter over
// the whole picture on every frame. Screen content (text, edges) gains
// nothing from the filter. The segment's own static threshold replaces the
// encoder's, so it is given the same.
bool WithoutLoopFilter(vpx_codec_ctx_t* codec, int width, int height) {
  const unsigned rows = (static_cast<unsigned>(height) + 15) / 16;
  const unsigned cols = (static_cast<unsigned>(width) + 15) / 16;
  try {
    std::vector<unsigned char> segments(static_cast<std::size_t>(rows) * cols, 0);
    vpx_roi_map_t roi{};
    roi.enabled = 1;
    roi.roi_map = segments.data();
    roi.rows = rows;
    roi.cols = cols;
    roi.delta_lf[0] = -63;
    roi.static_threshold[0] = kStaticThreshold;
    // libvpx copies the map.
    return vpx_codec_control(codec, VP8E_SET_ROI_MAP, &roi) == VPX_CODEC_OK;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Context* Create(int width, int height, int kbps, int fps, int keyframe_interval,
                int max_intra_pct) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* ctx = static_cast<Context*>(std::calloc(1, sizeof(Context)));
  if (ctx == nullptr) return nullptr;
  ctx->width = width;
  ctx->height = height;
  ctx->frame_count = 0;
  ctx->keyframe_interval = keyframe_interval <= 0 ? 1 : keyframe_interval;
  ctx->max_intra_pct = max_intra_pct;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &ctx->cfg, 0) != VPX_CODEC_OK) {
    std::free(ctx);
    return nullptr;
  }
  vpx_codec_enc_cfg_t& cfg = ctx->cfg;
  cfg.g_w = static_cast<unsigned>(width);
  cfg.g_h = static_cast<unsigned>(height);
  cfg.rc_target_bitrate = static_cast<unsigned>(kbps < 0 ? 0 : kbps);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = fps < 1 ? 1 : fps;
  cfg.g_error_resilient = 1;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_max_dist = static_cast<unsigned>(ctx->keyframe_interval);
  if (max_intra_pct > 0) {
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
  }
  // vpx_codec_enc_init passes the ABI version of the headers in use.
  if (vpx_codec_enc_init(&ctx->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    std::free(ctx);
    return nullptr;
  }
  // A fixed speed (a negative value). A positive one lets libvpx pick its
  // speed from the encode times it measures, so the same screen is encoded
  // differently from run to run and the encode time swings with the load.
  vpx_codec_control(&ctx->codec, VP8E_SET_CPUUSED, -kSpeed);
  // A desktop is mostly still between frames: blocks that did not change are
  // skipped (static threshold) and the encoder tunes itself for screen
  // content, which keeps typing-sized changes cheap at 1080p.
  vpx_codec_control(&ctx->codec, VP8E_SET_STATIC_THRESHOLD, kStaticThreshold);
  vpx_codec_control(&ctx->codec, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
  if (!WithoutLoopFilter(&ctx->codec, width, height)) {
    vpx_codec_destroy(&ctx->codec);
    std::free(ctx);
    return nullptr;
  }
  if (max_intra_pct > 0) {
    vpx_codec_control(&ctx->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT,
                      static_cast<unsigned>(max_intra_pct));
  }
  ctx->raw = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 1);
  if (ctx->raw == nullptr) {
    vpx_codec_destroy(&ctx->codec);
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

void RGBAToI420(std::span<const std::uint8_t> rgba, int width, int height, vpx_image_t* img) {
  std::uint8_t* yp = img->planes[VPX_PLANE_Y];
  std::uint8_t* up = img->planes[VPX_PLANE_U];
  std::uint8_t* vp = img->planes[VPX_PLANE_V];
  const int ys = img->stride[VPX_PLANE_Y];
  const int us = img->stride[VPX_PLANE_U];
  const int vs = img->stride[VPX_PLANE_V];
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(row) * width * 4;
    std::uint8_t* ydst = yp + static_cast<std::ptrdiff_t>(row) * ys;
    for (int col = 0; col < width; ++col) {
      const int r = src[col * 4];
      const int g = src[col * 4 + 1];
      const int b = src[col * 4 + 2];
      ydst[col] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      if ((row & 1) == 0 && (col & 1) == 0) {
        up[static_cast<std::ptrdiff_t>(row / 2) * us + col / 2] =
            static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        vp[static_cast<std::ptrdiff_t>(row / 2) * vs + col / 2] =
            static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

namespace {

// Encodes the frame already in ctx->raw.
int EncodeRaw(Context* ctx, std::vector<std::uint8_t>* packet, bool* keyframe) {
  vpx_enc_frame_flags_t flags = 0;
  if (ctx->frame_count % ctx->keyframe_interval == 0 || ctx->force_keyframe != 0) {
    ctx->force_keyframe = 0;
    flags |= VPX_EFLAG_FORCE_KF;
  }
  if (vpx_codec_encode(&ctx->codec, ctx->raw, ctx->frame_count, 1, flags, VPX_DL_REALTIME) !=
      VPX_CODEC_OK) {
    return -1;
  }
  vpx_codec_iter_t iter = nullptr;
  const vpx_codec_cx_pkt_t* pkt = nullptr;
  bool taken = false;
  while ((pkt = vpx_codec_get_cx_data(&ctx->codec, &iter)) != nullptr) {
    if (taken || pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    taken = true;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    try {
      packet->assign(bytes, bytes + pkt->data.frame.sz);
      *keyframe = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    } catch (const std::bad_alloc&) {
      packet->clear();  // no packet, but the frame still counts
    }
    ++ctx->frame_count;
  }
  return 0;
}

}  // namespace

int Encode(Context* ctx, std::span<const std::uint8_t> rgba, std::vector<std::uint8_t>* packet,
           bool* keyframe) {
  packet->clear();
  *keyframe = false;
  RGBAToI420(rgba, ctx->width, ctx->height, ctx->raw);
  return EncodeRaw(ctx, packet, keyframe);
}

int EncodeBGRA(Context* ctx, std::span<const std::uint8_t> bgra, std::vector<std::uint8_t>* packet,
               bool* keyframe) {
  packet->clear();
  *keyframe = false;
  vpx_image_t* img = ctx->raw;
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  if (libyuv::ARGBToI420(bgra.data(), ctx->width * 4, img->planes[VPX_PLANE_Y],
                         img->stride[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                         img->stride[VPX_PLANE_U], img->planes[VPX_PLANE_V],
                         img->stride[VPX_PLANE_V], ctx->width, ctx->height) != 0) {
    return -1;
  }
  return EncodeRaw(ctx, packet, keyframe);
}

void ForceKeyframe(Context* ctx) {
  if (ctx != nullptr) ctx->force_keyframe = 1;
}

int SetBitrate(Context* ctx, int kbps) {
  if (ctx == nullptr) return -1;
  ctx->cfg.rc_target_bitrate = static_cast<unsigned>(kbps < 0 ? 0 : kbps);
  return vpx_codec_enc_config_set(&ctx->codec, &ctx->cfg) == VPX_CODEC_OK ? 0 : -1;
}

int TargetBitrate(const Context* ctx) {
  return ctx == nullptr ? 0 : static_cast<int>(ctx->cfg.rc_target_bitrate);
}

void Destroy(Context* ctx) {
  if (ctx == nullptr) return;
  vpx_img_free(ctx->raw);
  vpx_codec_destroy(&ctx->codec);
  std::free(ctx);
}

}  // namespace qv::video::vp8native
