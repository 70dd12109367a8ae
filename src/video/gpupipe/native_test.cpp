#include "video/gpupipe/native.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv::gpupipe {
namespace {

TEST(NativeTest, FormatsAndInputModes) {
  EXPECT_EQ(gp_dup_format_at(0), 87);
  EXPECT_EQ(gp_dup_format_at(1), 10);
  EXPECT_EQ(gp_dup_format_at(2), 24);
  EXPECT_EQ(gp_dup_format_at(3), 0);
  EXPECT_EQ(gp_dup_format_at(-1), 0);

  const struct {
    int format, color_space, mode;
    const char* name;
  } kCases[] = {
      {87, 0, 1, "bgra8"},       {87, 12, 1, "bgra8"},      {10, 0, 2, "fp16-scrgb"},
      {24, 12, 3, "10bit-pq"},   {24, 0, 4, "10bit-srgb"},  {24, 11, 4, "10bit-srgb"},
      {28, 0, 0, "unsupported"}, {0, 12, 0, "unsupported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.color_space));
    EXPECT_EQ(gp_input_mode(c.format, c.color_space), c.mode);
    EXPECT_EQ(gp_input_mode_name(c.mode), c.name);
  }
  EXPECT_EQ(gp_input_mode_name(5), "unsupported");
}

TEST(NativeTest, PQCurveAgainstPublishedPoints) {
  // Code values of 100 and 1000 cd/m² from the ST 2084 reference tables.
  EXPECT_FLOAT_EQ(gp_pq_eotf_nits(0.0f), 0.0f);
  EXPECT_NEAR(gp_pq_eotf_nits(0.508078f), 100.0f, 0.05f);
  EXPECT_NEAR(gp_pq_eotf_nits(0.751827f), 1000.0f, 0.5f);
  EXPECT_NEAR(gp_pq_eotf_nits(1.0f), 10000.0f, 0.5f);
  // Clamped to 0..1 first.
  EXPECT_FLOAT_EQ(gp_pq_eotf_nits(-0.5f), 0.0f);
  EXPECT_FLOAT_EQ(gp_pq_eotf_nits(3.0f), gp_pq_eotf_nits(1.0f));
}

TEST(NativeTest, SDRWhite) {
  const struct {
    std::uint64_t level;
    float want;
  } kCases[] = {
      {0, 200},    {999, 200},  {1000, 80},  {2500, 200},
      {4000, 320}, {6000, 480}, {6001, 200}, {UINT64_MAX, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_FLOAT_EQ(gp_sdr_white_nits(c.level), c.want);
    EXPECT_FLOAT_EQ(gp_sdr_white_for(c.level, 12), c.want);
    EXPECT_FLOAT_EQ(gp_sdr_white_for(c.level, 0), 80.0f);
  }
}

TEST(NativeTest, TonemapScale) {
  EXPECT_FLOAT_EQ(gp_tonemap_scale(2, 160), 0.5f);
  EXPECT_FLOAT_EQ(gp_tonemap_scale(2, 0), 0.4f);
  EXPECT_FLOAT_EQ(gp_tonemap_scale(2, -1), 0.4f);
  EXPECT_FLOAT_EQ(gp_tonemap_scale(3, 200), 0.005f);
  EXPECT_FLOAT_EQ(gp_tonemap_scale(1, 200), 1.0f);
  EXPECT_FLOAT_EQ(gp_tonemap_scale(4, 200), 1.0f);
}

TEST(NativeTest, TonemapReference) {
  const struct {
    const char* name;
    int mode;
    std::array<float, 3> in;
    float scale;
    std::array<float, 3> want;
  } kCases[] = {
      {"bgra8 clamps", 1, {-0.5f, 0.5f, 1.5f}, 9.0f, {0.0f, 0.5f, 1.0f}},
      {"10-bit sRGB clamps", 4, {0.25f, 2.0f, -1.0f}, 9.0f, {0.25f, 1.0f, 0.0f}},
      // scRGB 1.0 is 80 nits: with a 160-nit white it lands at half linear.
      {"scRGB", 2, {1.0f, 0.0f, 2.0f}, 0.5f, {0.735357f, 0.0f, 1.0f}},
      {"sRGB linear toe", 2, {0.002f, 0.0031308f, 0.5f}, 1.0f, {0.02584f, 0.04045f, 0.735357f}},
      // PQ grey of 100 nits with a 200-nit white: half linear; the matrix
      // rows each sum to 1 within 1e-4.
      {"PQ grey", 3, {0.508078f, 0.508078f, 0.508078f}, 1.0f / 200, {0.7354f, 0.7354f, 0.7354f}},
      // Pure BT.2020 red lies outside BT.709: green and blue go negative and
      // clamp to 0.
      {"PQ red", 3, {0.508078f, 0.0f, 0.0f}, 1.0f / 100, {1.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    float out[3] = {-9, -9, -9};
    gp_tonemap_ref(c.mode, c.in.data(), out, c.scale);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.want[i], 2e-4f) << i;
  }
}

TEST(NativeTest, EncodeSplit) {
  const struct {
    double t0, t1, t2, t3, first, second;
  } kCases[] = {
      {0, 5, 3, 10, 3, 5},   // conversion ended before encoding started
      {0, 1, 3, 10, 3, 7},   // encoding counted from the end of conversion
      {0, 1, 0, 10, 0, 9},   // no conversion time
      {2, 1, 12, 10, 8, 0},  // conversion end cut to the frame's end
      {5, 6, 4, 10, 0, 4},   // conversion end before its start
      {0, 10, 0, 5, 0, 0},   // encoding end before its start
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.t0) + " " + std::to_string(c.t1) + " " + std::to_string(c.t2) +
                 " " + std::to_string(c.t3));
    auto [first, second] = gp_encode_split(c.t0, c.t1, c.t2, c.t3);
    EXPECT_DOUBLE_EQ(first, c.first);
    EXPECT_DOUBLE_EQ(second, c.second);
  }
}

TEST(NativeTest, EncoderInput) {
  EXPECT_EQ(gp_encoder_input_name(1), "argb32");
  EXPECT_EQ(gp_encoder_input_name(2), "rgb32");
  EXPECT_EQ(gp_encoder_input_name(0), "nv12");
  EXPECT_EQ(gp_encoder_input_name(3), "nv12");

  const struct {
    bool enabled;
    std::uint32_t caps, wa, ha, wb, hb;
    int want;
  } kCases[] = {
      {true, 3, 1920, 1080, 1920, 1080, 1}, {true, 2, 1920, 1080, 1920, 1080, 2},
      {true, 0, 1920, 1080, 1920, 1080, 0}, {false, 3, 1920, 1080, 1920, 1080, 0},
      {true, 3, 1920, 1080, 1280, 1080, 0}, {true, 3, 1920, 1080, 1920, 720, 0},
      {true, 4, 64, 64, 64, 64, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.caps) + " " + std::to_string(c.wb) + "x" + std::to_string(c.hb));
    EXPECT_EQ(gp_encoder_input_pick(c.enabled, c.caps, c.wa, c.ha, c.wb, c.hb), c.want);
  }
}

TEST(NativeTest, SchedulingPriority) {
  const char* const kNames[] = {"idle",         "below_normal", "normal",
                                "above_normal", "high",         "realtime"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gp_kmt_class_name(i), kNames[i]);
  EXPECT_EQ(gp_kmt_class_name(6), "none");
  EXPECT_EQ(gp_kmt_class_name(-1), "none");

  std::array<int, 3> classes = {9, 9, 9};
  EXPECT_EQ(gp_prio_plan(1, classes), 2);
  EXPECT_EQ(classes, (std::array<int, 3>{4, 3, -1}));
  classes = {9, 9, 9};
  EXPECT_EQ(gp_prio_plan(0, classes), 0);
  EXPECT_EQ(classes, (std::array<int, 3>{-1, -1, -1}));
  EXPECT_EQ(gp_prio_thread_priority(1), 7);
  EXPECT_EQ(gp_prio_thread_priority(2), 0);
}

}  // namespace
}  // namespace qv::gpupipe
