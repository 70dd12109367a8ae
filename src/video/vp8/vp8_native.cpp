#include "video/vp8/vp8_native.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/compression/macroblock_changes.h"

namespace qv::video::vp8native {

// A still desktop with a small change is mostly macroblocks that libvpx
// would analyse only to code them as skipped: at 1080p that analysis is most
// of an encode. Only some macroblocks are given to libvpx, the others are
// coded as skipped without a look: those that changed within the last
// `window` frames (the stream's refinement window), and those last coded
// at a quantizer coarser than the encoder now uses (after a keyframe, or a
// large change coded coarse), so that they are refined as the rate control
// lowers its quantizer, as they would be if libvpx looked at every one.
struct ActiveMacroblocks {
  platform::MacroblockChanges changes;
  std::vector<std::int32_t> until;      // per macroblock: active while frame_count < until
  std::vector<int> coded_q;             // per macroblock: the quantizer it was last coded at
  std::vector<unsigned char> map;       // the map of the frame being encoded
  std::vector<unsigned char> segments;  // 1: a small change of this frame
  bool boosted = false;                 // the last map given had a segment 1
  bool all = true;                      // every macroblock is encoded (no map)
  int last_q = 0;                       // the quantizer of the last frame
  unsigned rows = 0;
  unsigned cols = 0;
  std::int32_t window = 1;

  // Marks every macroblock for a window from `frame`.
  void All(std::int32_t frame) { std::fill(until.begin(), until.end(), frame + window); }
  // After an encode at quantizer `q` (libvpx's 0..63 scale) whose small
  // change, if any, was coded `boost` steps finer.
  void Coded(int q, int boost) {
    for (std::size_t i = 0; i < coded_q.size(); ++i) {
      if (!all && map[i] == 0) continue;
      coded_q[i] = boosted && segments[i] != 0 ? std::max(0, q - boost) : q;
    }
    last_q = q;
  }
};

namespace {

// The refinement window of an unchanged screen, in seconds.
constexpr double kRefineSeconds = 1.5;
// A macroblock coded this much coarser than the last frame is refined.
constexpr int kRefineQuantizerStep = 8;
// A small change (typing, a cursor, a button: at most this many
// macroblocks, about 90 x 90 pixels) is coded this many quantizer steps
// finer than the rest of its frame, which is the finest the segment allows:
// even at the finest quantizer it costs at most a few kilobytes.
constexpr std::size_t kSmallChangeMacroblocks = 32;
constexpr int kChangeQuantizerBoost = 63;
// ... when the frame before was coded coarser than this (libvpx's 0..63
// scale). Finer, a change already shows its colours within a few levels, and
// the segment map would cost a 1080p frame about 100 bytes more.
constexpr int kCoarseQuantizer = 20;

constexpr int kSpeed = 12;
constexpr unsigned kStaticThreshold = 1;

// No in-loop filter: every segment's filter level is lowered to zero.
// libvpx picks the level from a band of rows in the middle of the
// picture; on a desktop that band rarely changes, every level scores alike
// there and the level stays where it once was, often at its maximum. Each
// frame then filters the edges of what changed and the next frame corrects
// them again: a flat 1080p desktop with a small change cost 500-800 bytes a
// frame instead of about 200, and the viewer's decoder ran the filter over
// the whole picture on every frame. Screen content (text, edges) gains
// nothing from the filter. The segments' own static threshold replaces the
// encoder's, so they are given the same.
//
// Segment 0 holds the frame; segment 1, when `segments` puts macroblocks in
// it, is coded `change_boost` quantizer steps finer (see SetActiveMap).
bool SetSegments(vpx_codec_ctx_t* codec, unsigned rows, unsigned cols, unsigned char* segments,
                 int change_boost) {
  vpx_roi_map_t roi{};
  roi.enabled = 1;
  roi.roi_map = segments;
  roi.rows = rows;
  roi.cols = cols;
  for (int i = 0; i < 2; ++i) {
    roi.delta_lf[i] = -63;
    roi.static_threshold[i] = kStaticThreshold;
  }
  roi.delta_q[1] = -change_boost;
  // libvpx copies the map.
  return vpx_codec_control(codec, VP8E_SET_ROI_MAP, &roi) == VPX_CODEC_OK;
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
  if (max_intra_pct > 0) {
    vpx_codec_control(&ctx->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT,
                      static_cast<unsigned>(max_intra_pct));
  }
  ctx->raw = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 1);
  if (ctx->raw != nullptr) {
    try {
      auto active = std::make_unique<ActiveMacroblocks>();
      active->rows = (static_cast<unsigned>(height) + 15) / 16;
      active->cols = (static_cast<unsigned>(width) + 15) / 16;
      const std::size_t n = static_cast<std::size_t>(active->rows) * active->cols;
      active->until.assign(n, 0);
      active->coded_q.assign(n, 0);
      active->map.assign(n, 1);
      active->segments.assign(n, 0);
      active->window = std::max<std::int32_t>(
          1, static_cast<std::int32_t>(kRefineSeconds * (fps < 1 ? 1 : fps)));
      ctx->active = active.release();
    } catch (const std::bad_alloc&) {
      vpx_img_free(ctx->raw);
      ctx->raw = nullptr;
    }
  }
  if (ctx->raw != nullptr && !SetSegments(&ctx->codec, ctx->active->rows, ctx->active->cols,
                                          ctx->active->segments.data(), 0)) {
    delete ctx->active;
    vpx_img_free(ctx->raw);
    ctx->raw = nullptr;
  }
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

// Tells libvpx which macroblocks of the frame in ctx->raw to encode. A
// keyframe codes them all (libvpx would anyway) and opens the window for
// every one of them.
//
// The macroblocks of a small change are coded finer than the rest of the
// frame. Its first encode is what the viewer sees first, and while the rate
// control spends the frame's budget refining a detailed screen (after a
// keyframe, or a large change) the frame's quantizer is coarse: a change
// coded at it shows wrong colours until later encodes correct it. A small
// change costs little even when coded finer; a large one keeps the rate
// control's quantizer.
//
// `held`: ctx->raw is the frame encoded last, so nothing in it changed.
void SetActiveMap(Context* ctx, bool key, bool held) {
  ActiveMacroblocks& a = *ctx->active;
  const vpx_image_t* img = ctx->raw;
  std::span<const std::uint8_t> unchanged;
  if (!held) {
    unchanged = a.changes.Update(platform::I420View{.y = img->planes[VPX_PLANE_Y],
                                                    .u = img->planes[VPX_PLANE_U],
                                                    .v = img->planes[VPX_PLANE_V],
                                                    .stride_y = img->stride[VPX_PLANE_Y],
                                                    .stride_uv = img->stride[VPX_PLANE_U],
                                                    .width = ctx->width,
                                                    .height = ctx->height},
                                 1);
  }
  const std::int32_t now = ctx->frame_count;
  if (key) a.All(now);
  bool all = true;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.until.size(); ++i) {
    if (!held && unchanged[i] == 0) {
      a.until[i] = now + a.window;
      ++changed;
    }
    a.map[i] = a.until[i] > now || a.coded_q[i] > a.last_q + kRefineQuantizerStep ? 1 : 0;
    all = all && a.map[i] != 0;
  }
  a.all = all;
  const bool boost =
      !key && changed > 0 && changed <= kSmallChangeMacroblocks && a.last_q > kCoarseQuantizer;
  if (boost || a.boosted) {
    for (std::size_t i = 0; i < a.until.size(); ++i) {
      a.segments[i] = boost && !held && unchanged[i] == 0 ? 1 : 0;
    }
    SetSegments(&ctx->codec, a.rows, a.cols, a.segments.data(), boost ? kChangeQuantizerBoost : 0);
    a.boosted = boost;
  }
  // A null map switches the active map off: every macroblock is encoded.
  vpx_active_map_t m{all ? nullptr : a.map.data(), a.rows, a.cols};
  vpx_codec_control(&ctx->codec, VP8E_SET_ACTIVEMAP, &m);
}

// Encodes the frame already in ctx->raw (`held`: as it was last encoded).
int EncodeRaw(Context* ctx, std::vector<std::uint8_t>* packet, bool* keyframe, bool held) {
  vpx_enc_frame_flags_t flags = 0;
  if (ctx->frame_count % ctx->keyframe_interval == 0 || ctx->force_keyframe != 0) {
    ctx->force_keyframe = 0;
    flags |= VPX_EFLAG_FORCE_KF;
  }
  SetActiveMap(ctx, (flags & VPX_EFLAG_FORCE_KF) != 0, held);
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
    // A keyframe libvpx chose itself is refined like one we asked for.
    if ((pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0) {
      ctx->active->all = true;
      ctx->active->All(ctx->frame_count + 1);
    }
    int q = 0;
    if (vpx_codec_control(&ctx->codec, VP8E_GET_LAST_QUANTIZER_64, &q) == VPX_CODEC_OK) {
      ctx->active->Coded(q, kChangeQuantizerBoost);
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
  ctx->held = true;
  return EncodeRaw(ctx, packet, keyframe, false);
}

int EncodeBGRA(Context* ctx, std::span<const std::uint8_t> bgra, std::vector<std::uint8_t>* packet,
               bool* keyframe) {
  packet->clear();
  *keyframe = false;
  vpx_image_t* img = ctx->raw;
  ctx->held = false;  // a failed conversion leaves no whole frame
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  if (libyuv::ARGBToI420(bgra.data(), ctx->width * 4, img->planes[VPX_PLANE_Y],
                         img->stride[VPX_PLANE_Y], img->planes[VPX_PLANE_U],
                         img->stride[VPX_PLANE_U], img->planes[VPX_PLANE_V],
                         img->stride[VPX_PLANE_V], ctx->width, ctx->height) != 0) {
    return -1;
  }
  ctx->held = true;
  return EncodeRaw(ctx, packet, keyframe, false);
}

int EncodeHeld(Context* ctx, std::vector<std::uint8_t>* packet, bool* keyframe) {
  packet->clear();
  *keyframe = false;
  if (!ctx->held) return -1;
  return EncodeRaw(ctx, packet, keyframe, true);
}

bool HeldFrameSettled(const Context* ctx) {
  if (ctx == nullptr || !ctx->held || ctx->force_keyframe != 0 ||
      ctx->frame_count % ctx->keyframe_interval == 0) {
    return false;
  }
  // A macroblock coded at the finest quantizer from the content held now is
  // as close to it as another pass could bring it: libvpx would code it as
  // skipped. One coded coarser may still be refined.
  const ActiveMacroblocks& a = *ctx->active;
  const int finest = static_cast<int>(ctx->cfg.rc_min_quantizer);
  for (std::size_t i = 0; i < a.until.size(); ++i) {
    const bool looked_at =
        a.until[i] > ctx->frame_count || a.coded_q[i] > a.last_q + kRefineQuantizerStep;
    if (looked_at && a.coded_q[i] > finest) return false;
  }
  return true;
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
  delete ctx->active;
  vpx_img_free(ctx->raw);
  vpx_codec_destroy(&ctx->codec);
  std::free(ctx);
}

}  // namespace qv::video::vp8native
