#include "video/gpupipe/native.h"

#include <algorithm>
#include <cmath>

namespace qv::gpupipe {
namespace {

float Clamp01(float v) {
  // NaN becomes 0, so no NaN reaches a pixel.
  if (!(v > 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

// IEC 61966-2-1 encoding of a linear value in 0..1.
float SRGBEncode(float x) {
  if (x <= 0.0031308f) return 12.92f * x;
  return 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

}  // namespace

int gp_dup_format_at(int index) {
  constexpr int kFormats[] = {kFormatBGRA8, kFormatRGBA16Float, kFormatRGB10A2};
  if (index < 0 || index > 2) return 0;
  return kFormats[index];
}

int gp_input_mode(int format, int color_space) {
  switch (format) {
    case kFormatBGRA8:
      return kInputBGRA8;
    case kFormatRGBA16Float:
      return kInputFP16SCRGB;
    case kFormatRGB10A2:
      return color_space == kColorSpaceHDR10 ? kInput10BitPQ : kInput10BitSRGB;
    default:
      return 0;
  }
}

std::string_view gp_input_mode_name(int mode) {
  switch (mode) {
    case kInputBGRA8:
      return "bgra8";
    case kInputFP16SCRGB:
      return "fp16-scrgb";
    case kInput10BitPQ:
      return "10bit-pq";
    case kInput10BitSRGB:
      return "10bit-srgb";
    default:
      return "unsupported";
  }
}

float gp_pq_eotf_nits(float v) {
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  const float e = std::pow(Clamp01(v), 1.0f / m2);
  const float num = std::max(e - c1, 0.0f);
  const float den = c2 - c3 * e;
  return 10000.0f * std::pow(num / den, 1.0f / m1);
}

float gp_sdr_white_nits(std::uint64_t level) {
  const double nits = static_cast<double>(level) * 80.0 / 1000.0;
  if (nits < 80.0 || nits > 480.0) return 200.0f;
  return static_cast<float>(nits);
}

float gp_sdr_white_for(std::uint64_t level, int color_space) {
  return color_space == kColorSpaceHDR10 ? gp_sdr_white_nits(level) : 80.0f;
}

float gp_tonemap_scale(int mode, float white_nits) {
  if (!(white_nits > 0.0f)) white_nits = 200.0f;
  if (mode == kInputFP16SCRGB) return 80.0f / white_nits;
  if (mode == kInput10BitPQ) return 1.0f / white_nits;
  return 1.0f;
}

void gp_tonemap_ref(int mode, const float in[3], float out[3], float scale) {
  if (mode == kInputBGRA8 || mode == kInput10BitSRGB) {
    for (int i = 0; i < 3; ++i) out[i] = Clamp01(in[i]);
    return;
  }
  float w[3] = {in[0], in[1], in[2]};
  if (mode == kInput10BitPQ) {
    const float r = gp_pq_eotf_nits(in[0]);
    const float g = gp_pq_eotf_nits(in[1]);
    const float b = gp_pq_eotf_nits(in[2]);
    // BT.2020 to BT.709 primaries.
    w[0] = 1.6605f * r - 0.5876f * g - 0.0728f * b;
    w[1] = -0.1246f * r + 1.1329f * g - 0.0083f * b;
    w[2] = -0.0182f * r - 0.1006f * g + 1.1187f * b;
  }
  for (int i = 0; i < 3; ++i) out[i] = SRGBEncode(Clamp01(w[i] * scale));
}

std::pair<double, double> gp_encode_split(double t0, double t1, double t2, double t3) {
  double first = 0;
  if (t2 > 0) {
    t2 = std::min(t2, t3);
    if (t0 < t2) first = t2 - t0;
    if (t1 < t2) t1 = t2;
  }
  const double second = t3 > t1 ? t3 - t1 : 0;
  return {first, second};
}

std::string_view gp_encoder_input_name(int kind) {
  if (kind == 1) return "argb32";
  if (kind == 2) return "rgb32";
  return "nv12";
}

int gp_encoder_input_pick(bool enabled, std::uint32_t caps, std::uint32_t width_a,
                          std::uint32_t height_a, std::uint32_t width_b, std::uint32_t height_b) {
  if (!enabled || width_a != width_b || height_a != height_b) return 0;
  if ((caps & 1) != 0) return 1;
  if ((caps & 2) != 0) return 2;
  return 0;
}

std::string_view gp_kmt_class_name(int cls) {
  constexpr std::string_view kNames[] = {"idle",         "below_normal", "normal",
                                         "above_normal", "high",         "realtime"};
  if (cls < 0 || cls > 5) return "none";
  return kNames[cls];
}

int gp_prio_plan(int mode, std::span<int, 3> classes) {
  std::fill(classes.begin(), classes.end(), -1);
  if (mode != 1) return 0;
  classes[0] = 4;
  classes[1] = 3;
  return 2;
}

int gp_prio_thread_priority(int mode) { return mode == 1 ? 7 : 0; }

}  // namespace qv::gpupipe
