// The libvpx side of the VP8 encoder: one context per encoder that owns the
// libvpx state and the I420 staging image, converts RGBA frames and hands
// back the first compressed packet of each call. No locks: the encoder's one
// owner calls it, and Destroy overlaps nothing.
#pragma once

#include <vpx/vpx_encoder.h>
#include <vpx/vpx_image.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv::video::vp8native {

// Which macroblocks libvpx looks at (see Context::active).
struct ActiveMacroblocks;

struct Context {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t* raw = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frame_count = 0;  // frames that produced a packet; the next PTS
  std::int32_t keyframe_interval = 1;
  std::int32_t max_intra_pct = 0;
  std::int32_t force_keyframe = 0;
  // Macroblocks that changed within the last refinement window (and every
  // macroblock for a window after a keyframe) are encoded; the others are
  // skipped without analysis. Owned; null only while Create fails.
  ActiveMacroblocks* active = nullptr;
  // `raw` holds a converted frame (EncodeHeld may encode it again).
  bool held = false;
};

// A ready context, or null when allocation, configuration, initialisation or
// the image fails (nothing is left allocated then).
Context* Create(int width, int height, int kbps, int fps, int keyframe_interval, int max_intra_pct);

// Encodes one RGBA frame (4 × width × height bytes, rows packed). 0: done,
// with `packet` holding the first compressed frame (empty: no packet) and
// `keyframe` its key bit; -1: libvpx failed.
int Encode(Context* ctx, std::span<const std::uint8_t> rgba, std::vector<std::uint8_t>* packet,
           bool* keyframe);

// As Encode for one BGRA frame (blue, green, red, alpha per pixel), converted
// with libyuv's SIMD kernels (BT.601 studio range, chroma averaged over each
// 2 × 2 block).
int EncodeBGRA(Context* ctx, std::span<const std::uint8_t> bgra, std::vector<std::uint8_t>* packet,
               bool* keyframe);

// Encodes again the frame the last Encode or EncodeBGRA converted, as it is
// (a refinement of content already sent): no conversion and no comparison
// with the frame before, which it equals. -1 as well when no frame was
// converted yet.
int EncodeHeld(Context* ctx, std::vector<std::uint8_t>* packet, bool* keyframe);

// Whether EncodeHeld would change nothing the viewer decodes: a frame is
// held, no keyframe is owed, and every macroblock libvpx would be given was
// last coded at the finest quantizer the encoder may use.
bool HeldFrameSettled(const Context* ctx);

void ForceKeyframe(Context* ctx);
// 0 done, -1 failed (also for a null context). The stored target changes
// before libvpx is asked.
int SetBitrate(Context* ctx, int kbps);
int TargetBitrate(const Context* ctx);
void Destroy(Context* ctx);

// RGBA to I420 in ITU-R BT.601 studio range, integer arithmetic; the chroma
// of each 2 × 2 block is its top-left pixel's.
void RGBAToI420(std::span<const std::uint8_t> rgba, int width, int height, vpx_image_t* img);

}  // namespace qv::video::vp8native
