// A screen read by a tool we did not write: `xwd -root` dumps the X
// server's root window, and ParseXwd decodes the dump on its own, so a
// capture can be compared with the screen pixel by pixel without sharing
// any code with the capture.
//
// xwd comes with the Debian package "x11-apps"; when it is missing,
// DumpRootWithXwd fails with a message that names the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::xvfb {

inline constexpr const char* kXwdPath = "/usr/bin/xwd";

// A decoded dump: one 0xRRGGBB value per pixel, rows top to bottom.
struct XwdImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;

  std::uint32_t At(int x, int y) const {
    return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)];
  }
};

// Decodes an XWD file (version 7): a big-endian header, the window name,
// the colour table, then a ZPixmap of 24 or 32 bits per pixel in the byte
// order the header names, on a TrueColor or DirectColor visual. Channels
// narrower than 8 bits are widened to 8.
Result<XwdImage> ParseXwd(std::span<const std::uint8_t> file);

// Runs `xwd -root -silent` against `display_name` and decodes its output.
Result<XwdImage> DumpRootWithXwd(const std::string& display_name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qv::xvfb
