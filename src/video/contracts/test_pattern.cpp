#include "video/contracts/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::video {

namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr int kMarkerSize = 20;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};

}  // namespace

TestPatternSource::TestPatternSource(int width, int height)
    : width_(width < 1 ? kDefaultWidth : width), height_(height < 1 ? kDefaultHeight : height) {}

FrameSize TestPatternSource::GetResolution() const { return {width_, height_}; }

void TestPatternSource::Start(FrameCallback /*callback*/) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  log::Printf("TestPattern source started: %dx%d (gradient 0-255)", width_, height_);
}

void TestPatternSource::Stop() {
  bool was_running = false;
  {
    std::lock_guard lock(mu_);
    was_running = std::exchange(running_, false);
  }
  if (was_running) log::Print("TestPattern source stopped");
}

void TestPatternSource::Close() { Stop(); }

bool TestPatternSource::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Paints one gradient row and one row with the markers over it, then copies
// them down the frame: the work is one pass over the output.
Result<std::vector<std::uint8_t>> TestPatternSource::Paint(Order order) const {
  const std::optional<std::int64_t> bytes = FrameBytes(width_, height_);
  if (!bytes || *bytes > kMaxFrameBytes) {
    return Fail(Errorf("test pattern: %dx%d frame is too large", width_, height_));
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 4;
  const auto put = [order](std::uint8_t* px, const Rgb& rgb) {
    if (order == Order::kRGBA) {
      px[0] = rgb[0];
      px[2] = rgb[2];
    } else {
      px[0] = rgb[2];
      px[2] = rgb[0];
    }
    px[1] = rgb[1];
    px[3] = 255;
  };

  std::vector<std::uint8_t> gradient(row_bytes);
  for (int c = 0; c < width_; ++c) {
    // Column c of w gets c × 255 / (w − 1). A frame one pixel wide has no
    // span to spread over; its only column is the gradient's start, black.
    const std::uint8_t grey =
        width_ == 1 ? 0
                    : static_cast<std::uint8_t>(std::int64_t{c} * 255 / (std::int64_t{width_} - 1));
    put(&gradient[static_cast<std::size_t>(c) * 4], {grey, grey, grey});
  }
  std::vector<std::uint8_t> marked = gradient;
  // Later markers cover earlier ones where they meet; pixels outside the
  // frame are skipped.
  const auto paint_marker = [&](std::int64_t first, const Rgb& rgb) {
    const std::int64_t from = std::max<std::int64_t>(first, 0);
    const std::int64_t to = std::min<std::int64_t>(first + kMarkerSize, width_);
    for (std::int64_t c = from; c < to; ++c) put(&marked[static_cast<std::size_t>(c) * 4], rgb);
  };
  paint_marker(0, kRed);
  paint_marker(std::int64_t{width_} - kMarkerSize, kBlue);
  paint_marker(std::int64_t{width_ / 2} - kMarkerSize / 2, kGreen);

  std::vector<std::uint8_t> out(static_cast<std::size_t>(*bytes));
  for (int r = 0; r < height_; ++r) {
    const auto& row = r < kMarkerSize ? marked : gradient;
    std::memcpy(out.data() + static_cast<std::size_t>(r) * row_bytes, row.data(), row_bytes);
  }
  return out;
}

Result<RGBAImage> TestPatternSource::Capture() {
  auto pix = Paint(Order::kRGBA);
  if (!pix) return Fail(pix.error());
  return RGBAImage{width_, height_, std::move(*pix)};
}

Result<BGRAFrame> TestPatternSource::CaptureBGRA() {
  auto pix = Paint(Order::kBGRA);
  if (!pix) return Fail(pix.error());
  bgra_ = std::move(*pix);
  return BGRAFrame{bgra_, width_, height_};
}

}  // namespace qv::video
