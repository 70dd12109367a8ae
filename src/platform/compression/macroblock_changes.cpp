#include "platform/compression/macroblock_changes.h"

#include <algorithm>
#include <cstring>

namespace qv::platform {
namespace {

// Marks the macroblocks whose `block`-wide columns differ between `cur` and
// `prev` over one plane's row, and copies the row when it differs.
void CompareRow(const std::uint8_t* cur, std::uint8_t* prev, int width, int block,
                std::uint8_t* changed) {
  if (std::memcmp(cur, prev, static_cast<std::size_t>(width)) == 0) return;
  for (int x = 0, mb = 0; x < width; x += block, ++mb) {
    const int n = std::min(block, width - x);
    if (!changed[mb] && std::memcmp(cur + x, prev + x, static_cast<std::size_t>(n)) != 0) {
      changed[mb] = 1;
    }
  }
  std::memcpy(prev, cur, static_cast<std::size_t>(width));
}

}  // namespace

std::span<const std::uint8_t> MacroblockChanges::Update(const I420View& frame,
                                                        std::uint8_t constant) {
  const int w = frame.width;
  const int h = frame.height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int mbw = (w + 15) / 16;
  const int mbh = (h + 15) / 16;
  auto& flags = flags_[next_];
  next_ ^= 1;
  flags.assign(static_cast<std::size_t>(mbw) * static_cast<std::size_t>(mbh), 0);
  if (w <= 0 || h <= 0) return flags;

  const bool same_size = w == width_ && h == height_;
  if (!same_size) {
    width_ = w;
    height_ = h;
    y_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    u_.resize(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
    v_.resize(u_.size());
  }
  // On a new size every macroblock counts as changed and every row is taken.
  std::vector<std::uint8_t> changed(static_cast<std::size_t>(mbw), 0);
  for (int mby = 0; mby < mbh; ++mby) {
    std::fill(changed.begin(), changed.end(), same_size ? 0 : 1);
    for (int y = mby * 16; y < std::min(h, mby * 16 + 16); ++y) {
      CompareRow(frame.y + static_cast<std::ptrdiff_t>(y) * frame.stride_y,
                 &y_[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)], w, 16,
                 changed.data());
    }
    for (int y = mby * 8; y < std::min(ch, mby * 8 + 8); ++y) {
      const auto at = static_cast<std::size_t>(y) * static_cast<std::size_t>(cw);
      CompareRow(frame.u + static_cast<std::ptrdiff_t>(y) * frame.stride_uv, &u_[at], cw, 8,
                 changed.data());
      CompareRow(frame.v + static_cast<std::ptrdiff_t>(y) * frame.stride_uv, &v_[at], cw, 8,
                 changed.data());
    }
    for (int mbx = 0; mbx < mbw; ++mbx) {
      if (!changed[static_cast<std::size_t>(mbx)]) {
        flags[static_cast<std::size_t>(mby) * static_cast<std::size_t>(mbw) +
              static_cast<std::size_t>(mbx)] = constant;
      }
    }
  }
  return flags;
}

}  // namespace qv::platform
