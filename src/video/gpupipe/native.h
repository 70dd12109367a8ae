// The arithmetic a GPU pipeline child is built to: which capture formats to
// offer, how each input format is converted to SDR, how encode time is split,
// which encoder input and scheduling priority to use. No code of this agent
// calls these (it has no child); they are kept exact so that a child can be
// built to them and checked against them. Pure functions; any thread.
//
// The numbers are the child platform's graphics codes: pixel formats 87
// (B8G8R8A8 UNORM), 10 (R16G16B16A16 FLOAT) and 24 (R10G10B10A2 UNORM), and
// colour space 12 (full-range RGB, ST 2084 transfer, BT.2020 primaries).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace qv::gpupipe {

inline constexpr int kFormatBGRA8 = 87;
inline constexpr int kFormatRGBA16Float = 10;
inline constexpr int kFormatRGB10A2 = 24;
inline constexpr int kColorSpaceHDR10 = 12;

// Input modes.
inline constexpr int kInputBGRA8 = 1;
inline constexpr int kInputFP16SCRGB = 2;
inline constexpr int kInput10BitPQ = 3;
inline constexpr int kInput10BitSRGB = 4;

// The capture formats to offer, in order of preference: 87, 10, 24 for
// indexes 0 to 2; 0 for any other index.
int gp_dup_format_at(int index);
// 1 for 87; 2 for 10; 3 for 24 in colour space 12; 4 for 24 otherwise; 0 else.
int gp_input_mode(int format, int color_space);
// "bgra8", "fp16-scrgb", "10bit-pq", "10bit-srgb", else "unsupported".
std::string_view gp_input_mode_name(int mode);
// The SMPTE ST 2084 (PQ) EOTF in nits (0 to 10000) of v clamped to 0..1.
float gp_pq_eotf_nits(float v);
// level × 80 / 1000 nits when that lies in 80..480, else 200 (1000 = 80 nits).
float gp_sdr_white_nits(std::uint64_t level);
// gp_sdr_white_nits(level) in colour space 12, else 80.
float gp_sdr_white_for(std::uint64_t level, int color_space);
// White <= 0 counts as 200; mode 2: 80 / white; mode 3: 1 / white; else 1.
float gp_tonemap_scale(int mode, float white_nits);
// The reference conversion of one pixel to SDR in 0..1: modes 1 and 4 clamp;
// mode 3 decodes PQ to nits and maps BT.2020 to BT.709; then every mode but
// 1 and 4 scales and applies the sRGB encoding.
void gp_tonemap_ref(int mode, const float in[3], float out[3], float scale);
// Splits a frame's time into conversion and encoding from the times t0 to
// t3; see the definition for the rule.
std::pair<double, double> gp_encode_split(double t0, double t1, double t2, double t3);
// "argb32" for 1, "rgb32" for 2, "nv12" otherwise.
std::string_view gp_encoder_input_name(int kind);
// 0 unless enabled and size A equals size B; then 1 with capability bit 0,
// else 2 with bit 1, else 0.
int gp_encoder_input_pick(bool enabled, std::uint32_t caps, std::uint32_t width_a,
                          std::uint32_t height_a, std::uint32_t width_b, std::uint32_t height_b);
// "idle", "below_normal", "normal", "above_normal", "high", "realtime" for
// 0 to 5; "none" otherwise.
std::string_view gp_kmt_class_name(int cls);
// Fills classes with -1; for mode 1 sets high (4), above normal (3) and
// returns 2; otherwise returns 0.
int gp_prio_plan(int mode, std::span<int, 3> classes);
// 7 for mode 1, else 0.
int gp_prio_thread_priority(int mode);

}  // namespace qv::gpupipe
