#include "video/contracts/test_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "video/contracts/contract_checks.h"

namespace qv::video {
namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb Grey(int g) { return {g, g, g}; }

struct Pixel {
  int x;
  int y;
  Rgb want;
};

Rgb RgbaAt(const RGBAImage& img, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pix[i], img.pix[i + 1], img.pix[i + 2]};
}

TEST(TestPatternTest, PaintsGradientAndMarkers) {
  const struct {
    const char* name;
    int width;
    int height;
    std::vector<Pixel> pixels;
  } kCases[] = {
      {"two columns: green covers both marker rows",
       2,
       30,
       {{0, 0, kGreen},
        {1, 0, kGreen},
        {1, 19, kGreen},
        {0, 20, Grey(0)},
        {1, 20, Grey(255)},
        {0, 29, Grey(0)},
        {1, 29, Grey(255)}}},
      {"one pixel wide: no division by zero, black below the markers",
       1,
       25,
       {{0, 0, kGreen}, {0, 19, kGreen}, {0, 20, Grey(0)}, {0, 24, Grey(0)}}},
      {"one by one", 1, 1, {{0, 0, kGreen}}},
      {"one row, narrower than a marker", 5, 1, {{0, 0, kGreen}, {4, 0, kGreen}}},
      {"three columns: integer gradient",
       3,
       21,
       {{0, 20, Grey(0)}, {1, 20, Grey(127)}, {2, 20, Grey(255)}}},
      {"markers overlap: red, then blue, then green on top",
       30,
       21,
       {{0, 0, kRed},
        {4, 0, kRed},
        {5, 0, kGreen},
        {24, 19, kGreen},
        {25, 0, kBlue},
        {29, 19, kBlue},
        {29, 20, Grey(255)},
        {0, 20, Grey(0)}}},
      {"720p",
       1280,
       720,
       {{0, 0, kRed},
        {19, 19, kRed},
        {20, 0, Grey(3)},
        {629, 0, Grey(125)},
        {630, 0, kGreen},
        {649, 19, kGreen},
        {650, 19, Grey(129)},
        {640, 20, Grey(127)},
        {1259, 19, Grey(251)},
        {1260, 0, kBlue},
        {1279, 19, kBlue},
        {1279, 20, Grey(255)},
        {0, 719, Grey(0)},
        {1279, 719, Grey(255)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestPatternSource source(c.width, c.height);
    auto rgba = source.Capture();
    ASSERT_TRUE(rgba.has_value()) << rgba.error().Text();
    ASSERT_EQ(rgba->width, c.width);
    ASSERT_EQ(rgba->height, c.height);
    ASSERT_EQ(rgba->pix.size(), static_cast<std::size_t>(4) * c.width * c.height);
    for (const Pixel& p : c.pixels) {
      EXPECT_EQ(RgbaAt(*rgba, p.x, p.y), p.want) << "at " << p.x << "," << p.y;
    }
    for (std::size_t i = 3; i < rgba->pix.size(); i += 4) ASSERT_EQ(rgba->pix[i], 255);
  }
}

TEST(TestPatternTest, BGRAIsTheSamePictureWithSwappedChannels) {
  const FrameSize kSizes[] = {{1, 1}, {2, 2}, {7, 23}, {64, 40}};
  for (const FrameSize& size : kSizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    TestPatternSource source(size.width, size.height);
    auto rgba = source.Capture();
    auto bgra = source.CaptureBGRA();
    ASSERT_TRUE(rgba.has_value());
    ASSERT_TRUE(bgra.has_value());
    testing::ExpectWellFormedBGRA(*bgra);
    EXPECT_EQ(bgra->width, size.width);
    EXPECT_EQ(bgra->height, size.height);
    ASSERT_EQ(bgra->data.size(), rgba->pix.size());
    for (std::size_t i = 0; i < rgba->pix.size(); i += 4) {
      ASSERT_EQ(bgra->data[i], rgba->pix[i + 2]) << "pixel " << i / 4;
      ASSERT_EQ(bgra->data[i + 1], rgba->pix[i + 1]);
      ASSERT_EQ(bgra->data[i + 2], rgba->pix[i]);
      ASSERT_EQ(bgra->data[i + 3], 255);
    }
  }
}

TEST(TestPatternTest, PictureNeverChangesBetweenCalls) {
  TestPatternSource source(33, 22);
  auto first = source.CaptureBGRA();
  ASSERT_TRUE(first.has_value());
  const std::vector<std::uint8_t> kept(first->data.begin(), first->data.end());
  auto second = source.CaptureBGRA();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(second->data.begin(), second->data.end()), kept);
  auto a = source.Capture();
  auto b = source.Capture();
  EXPECT_EQ(a->pix, b->pix);
}

TEST(TestPatternTest, SizeBelowOneTakesTheDefault) {
  const struct {
    int width;
    int height;
    FrameSize want;
  } kCases[] = {
      {0, 0, {1280, 720}},
      {-5, 10, {1280, 10}},
      {10, 0, {10, 720}},
      {1, 1, {1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    TestPatternSource source(c.width, c.height);
    EXPECT_EQ(source.GetResolution(), c.want);
    auto frame = source.CaptureBGRA();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((FrameSize{frame->width, frame->height}), c.want);
  }
}

TEST(TestPatternTest, RefusesFramesTooLargeToAllocate) {
  const FrameSize kSizes[] = {{2147483647, 2147483647}, {2147483647, 1}, {16385, 16384}};
  for (const FrameSize& size : kSizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    TestPatternSource source(size.width, size.height);
    auto rgba = source.Capture();
    ASSERT_FALSE(rgba.has_value());
    EXPECT_EQ(rgba.error().Text(), "test pattern: " + std::to_string(size.width) + "x" +
                                       std::to_string(size.height) + " frame is too large");
    EXPECT_FALSE(source.CaptureBGRA().has_value());
  }
}

class LogCapture {
 public:
  LogCapture() {
    previous_ = log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the "2006/01/02 15:04:05 " stamp.
      lines_.emplace_back(line.substr(20));
    });
  }
  ~LogCapture() { log::SetOutput(previous_); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  log::Output previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(TestPatternTest, StartAndStopMarkRunningAndLogOnce) {
  LogCapture logs;
  TestPatternSource source(4, 3);
  EXPECT_FALSE(source.running());
  source.Stop();
  EXPECT_TRUE(logs.Take().empty()) << "stopping a stopped source logs nothing";

  bool called = false;
  source.Start([&](std::span<const std::uint8_t>) { called = true; });
  EXPECT_TRUE(source.running());
  EXPECT_EQ(logs.Take(),
            std::vector<std::string>{"TestPattern source started: 4x3 (gradient 0-255)\n"});
  ASSERT_TRUE(source.CaptureBGRA().has_value());
  EXPECT_FALSE(called) << "a pulled source never pushes";

  source.Close();
  EXPECT_FALSE(source.running());
  source.Stop();
  EXPECT_EQ(logs.Take(), std::vector<std::string>{"TestPattern source stopped\n"});

  // It can run again after a stop.
  source.Start(nullptr);
  EXPECT_TRUE(source.running());
  source.Stop();
  EXPECT_EQ(logs.Take().size(), 2u);
}

TEST(TestPatternTest, StartAndStopFromOtherTasksWhileCapturing) {
  LogCapture logs;
  TestPatternSource source(8, 8);
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) {
      source.Start(nullptr);
      source.Stop();
    }
    done = true;
  });
  do {
    ASSERT_TRUE(source.CaptureBGRA().has_value());
  } while (!done.load());
  toggler.join();
  EXPECT_FALSE(source.running());
  EXPECT_EQ(logs.Take().size(), 400u);  // every start, and every stop of a running source
}

}  // namespace
}  // namespace qv::video
