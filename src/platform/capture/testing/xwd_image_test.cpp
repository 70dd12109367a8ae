#include "platform/capture/testing/xwd_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::xvfb {
namespace {

// An XWD file written the way xwd writes one: big-endian header, a name,
// `ncolors` colour entries, then the pixmap.
struct Dump {
  std::uint32_t bpp = 32;
  std::uint32_t byte_order = 0;  // 0 LSBFirst, 1 MSBFirst
  std::uint32_t red = 0xFF0000, green = 0xFF00, blue = 0xFF;
  std::uint32_t width = 2, height = 2;
  std::uint32_t pad_bytes = 0;  // extra bytes at the end of each line
  std::uint32_t ncolors = 3;
  std::uint32_t version = 7;
  std::vector<std::uint32_t> pixels;  // raw pixel values, row-major

  std::vector<std::uint8_t> Bytes() const {
    const std::string name = "xwdump";
    const std::uint32_t header_size = 100 + static_cast<std::uint32_t>(name.size()) + 1;
    const std::uint32_t line = width * bpp / 8 + pad_bytes;
    const std::uint32_t fields[25] = {header_size, version, 2,          24, width, height,  0,
                                      byte_order,  32,      byte_order, 32, bpp,   line,    4,
                                      red,         green,   blue,       8,  256,   ncolors, width,
                                      height,      0,       0,          0};
    std::vector<std::uint8_t> out;
    for (std::uint32_t f : fields) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(f >> s));
    }
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), std::size_t{ncolors} * 12, 0xEE);
    const std::uint32_t n = bpp / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t p = pixels[y * width + x];
        for (std::uint32_t b = 0; b < n; ++b) {
          const std::uint32_t shift = byte_order == 1 ? 8 * (n - 1 - b) : 8 * b;
          out.push_back(static_cast<std::uint8_t>(p >> shift));
        }
      }
      out.insert(out.end(), pad_bytes, 0x55);
    }
    return out;
  }
};

TEST(ParseXwdTest, DecodesPixelLayouts) {
  const struct {
    const char* name;
    Dump dump;
    std::vector<std::uint32_t> want;
  } kCases[] = {
      {"32 bits, LSB first, padded lines",
       {.pad_bytes = 8, .pixels = {0xAA123456, 0x00FF0000, 0x0000FF00, 0x000000FF}},
       {0x123456, 0xFF0000, 0x00FF00, 0x0000FF}},
      {"32 bits, MSB first",
       {.byte_order = 1, .pixels = {0x00123456, 0x00FF0000, 0x0000FF00, 0x000000FF}},
       {0x123456, 0xFF0000, 0x00FF00, 0x0000FF}},
      {"24 bits packed, LSB first, odd width",
       {.bpp = 24,
        .width = 3,
        .height = 1,
        .pad_bytes = 3,
        .pixels = {0x010203, 0xA0B0C0, 0xFFFFFF}},
       {0x010203, 0xA0B0C0, 0xFFFFFF}},
      {"24 bits, MSB first, swapped masks",
       {.bpp = 24,
        .byte_order = 1,
        .red = 0xFF,
        .green = 0xFF00,
        .blue = 0xFF0000,
        .width = 2,
        .height = 1,
        .pixels = {0x030201, 0x0000FF}},
       {0x010203, 0xFF0000}},
      {"5-6-5 masks widen to 8 bits",
       {.red = 0xF800,
        .green = 0x07E0,
        .blue = 0x001F,
        .width = 2,
        .height = 1,
        .pixels = {0xFFFF, 0x8410}},
       {0xFFFFFF, 0x848284}},
      {"no colour table",
       {.width = 1, .height = 1, .ncolors = 0, .pixels = {0x00654321}},
       {0x654321}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.dump.Bytes();
    auto image = ParseXwd(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    ASSERT_EQ(image->width, static_cast<int>(c.dump.width));
    ASSERT_EQ(image->height, static_cast<int>(c.dump.height));
    EXPECT_EQ(image->rgb, c.want);
  }
}

TEST(ParseXwdTest, RefusesWhatItCannotRead) {
  const Dump ok{.pixels = {1, 2, 3, 4}};
  auto bytes_of = [](Dump d) { return d.Bytes(); };
  auto truncated = ok.Bytes();
  truncated.pop_back();
  auto huge_colours = ok.Bytes();
  huge_colours[19 * 4] = 0xFF;  // ncolors's high byte: the table runs past the file
  auto huge_stride = ok.Bytes();
  huge_stride[12 * 4] = 0xFF;  // bytes_per_line: stride × height overflows the file
  auto short_header = ok.Bytes();
  short_header.resize(99);

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } kCases[] = {
      {"shorter than the header", short_header},
      {"image cut short", truncated},
      {"colour table past the end", huge_colours},
      {"line stride past the end", huge_stride},
      {"version 6", bytes_of({.version = 6, .pixels = {1, 2, 3, 4}})},
      {"16 bits per pixel", bytes_of({.bpp = 16, .pixels = {1, 2, 3, 4}})},
      {"zero mask", bytes_of({.green = 0, .pixels = {1, 2, 3, 4}})},
      {"split mask", bytes_of({.red = 0xF0F000, .pixels = {1, 2, 3, 4}})},
      {"zero width", bytes_of({.width = 0, .pixels = {}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto image = ParseXwd(c.bytes);
    EXPECT_FALSE(image.has_value());
  }
}

}  // namespace
}  // namespace qv::xvfb
