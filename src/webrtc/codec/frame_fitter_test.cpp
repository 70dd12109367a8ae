#include "webrtc/codec/frame_fitter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "webrtc/codec/testing_encoders.h"

namespace qv::webrtc {
// Named, not anonymous: the unity build puts several test files in one unit.
namespace frame_fitter_test {

// A BGRA frame whose every pixel encodes its own position.
std::vector<std::uint8_t> Gradient(int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return out;
}

const std::uint8_t* Pixel(std::span<const std::uint8_t> data, int w, int x, int y) {
  return &data[(static_cast<std::size_t>(y) * w + x) * 4];
}

TEST(FrameFitterTest, EqualSizePassesWithoutACopy) {
  FrameFitter fitter(std::make_unique<FastScaler>(false));
  auto src = Gradient(64, 32);
  auto out = fitter.FitBGRA(src, 64, 32, 64, 32);
  EXPECT_EQ(out.data.data(), src.data());
  video::RGBAImage rgba{64, 32, src};
  EXPECT_EQ(&fitter.FitRGBA(rgba, 64, 32), &rgba);
  EXPECT_TRUE(fitter.FitRGBA(video::RGBAImage{}, 64, 32).Empty());
}

// The odd-size case: one column and one row short is padded by repeating
// the edge, never resampled, in both pixel forms.
TEST(FrameFitterTest, OnePixelShortIsPaddedWithTheEdge) {
  testing::LogCapture logs;
  FrameFitter fitter(std::make_unique<FastScaler>(false));
  const int sw = 19, sh = 9, tw = 20, th = 10;
  auto src = Gradient(sw, sh);
  auto bgra = fitter.FitBGRA(src, sw, sh, tw, th);
  video::RGBAImage rgba_src{sw, sh, src};
  const video::RGBAImage& rgba = fitter.FitRGBA(rgba_src, tw, th);
  ASSERT_EQ(bgra.width, tw);
  ASSERT_EQ(bgra.height, th);
  ASSERT_EQ(rgba.width, tw);
  for (auto data : {bgra.data, std::span<const std::uint8_t>(rgba.pix)}) {
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        const int sx = std::min(x, sw - 1), sy = std::min(y, sh - 1);
        ASSERT_EQ(0, std::memcmp(Pixel(data, tw, x, y), Pixel(src, sw, sx, sy), 4))
            << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(logs.Matching("[SCALE]").empty()) << "padding is not scaling";
}

TEST(FrameFitterTest, TwoPixelsShortOrLargerIsScaledNeverCropped) {
  testing::LogCapture logs;
  FrameFitter fitter(std::make_unique<FastScaler>(false));
  auto small = Gradient(18, 8);
  auto out = fitter.FitBGRA(small, 18, 8, 20, 10);
  EXPECT_EQ(out.width, 20);
  EXPECT_EQ(out.height, 10);
  auto wide = Gradient(20, 10);
  auto narrowed = fitter.FitBGRA(wide, 20, 10, 18, 10);
  ASSERT_EQ(narrowed.width, 18);
  // A crop would keep column 17 of the source as the last column; a scale
  // brings the right edge in.
  EXPECT_GT(Pixel(narrowed.data, 18, 17, 0)[0], 17);
  EXPECT_EQ(logs.Matching("[SCALE] fast=on input=bgra path=general 18x8->20x10 box=true").size(),
            1u);
}

TEST(FrameFitterTest, ScaleLineOncePerGeometryAndBoxSwitch) {
  testing::LogCapture logs;
  FrameFitter boxed(std::make_unique<FastScaler>(false));
  FrameFitter general(std::make_unique<FastScaler>(true));
  auto src = Gradient(128, 64);
  for (int i = 0; i < 3; ++i) boxed.FitBGRA(src, 128, 64, 64, 32);
  general.FitBGRA(src, 128, 64, 64, 32);
  EXPECT_EQ(logs.Matching("[SCALE]"),
            (std::vector<std::string>{
                "[SCALE] fast=on input=bgra path=box2 128x64->64x32 box=true",
                "[SCALE] fast=on input=bgra path=general 128x64->64x32 box=false"}));
}

TEST(FrameFitterTest, ReusesOneBufferWhileTheSizeHolds) {
  FrameFitter fitter(std::make_unique<FastScaler>(false));
  auto a = Gradient(19, 9);
  auto b = a;
  for (auto& v : b) v = static_cast<std::uint8_t>(v ^ 0x5A);
  auto first = fitter.FitBGRA(a, 19, 9, 20, 10);
  const std::uint8_t* where = first.data.data();
  auto second = fitter.FitBGRA(b, 19, 9, 20, 10);
  EXPECT_EQ(second.data.data(), where);
  EXPECT_EQ(Pixel(first.data, 20, 3, 3)[0], Pixel(b, 19, 3, 3)[0])
      << "the first frame is overwritten";
}

TEST(FrameFitterTest, WithoutTheFastScalerPlainResizesRunSilently) {
  testing::LogCapture logs;
  FrameFitter fitter(nullptr);
  auto src = Gradient(40, 20);
  auto bgra = fitter.FitBGRA(src, 40, 20, 20, 10);
  ASSERT_EQ(bgra.width, 20);
  // Nearest neighbour: target (x, y) is source (2x, 2y).
  EXPECT_EQ(0, std::memcmp(Pixel(bgra.data, 20, 7, 3), Pixel(src, 40, 14, 6), 4));
  video::RGBAImage rgba_src{40, 20, src};
  const auto& rgba = fitter.FitRGBA(rgba_src, 20, 10);
  ASSERT_EQ(rgba.width, 20);
  EXPECT_EQ(0, std::memcmp(Pixel(rgba.pix, 20, 7, 3), Pixel(src, 40, 14, 6), 4));
  EXPECT_TRUE(logs.Matching("[SCALE]").empty());
}

TEST(FrameFitterTest, NearestNeighbourKeepsTheSourceForImpossibleSizes) {
  auto src = Gradient(4, 4);
  EXPECT_EQ(ScaleBGRAFrame(src, 4, 4, 0, 2), src);
  EXPECT_EQ(ScaleBGRAFrame(src, 0, 4, 2, 2), src);
  EXPECT_EQ(ScaleBGRAFrame(src, 4, 4, 2, 2).size(), 16u);
}

}  // namespace frame_fitter_test
}  // namespace qv::webrtc
