#include "platform/capture/testing/xwd_image.h"

#include <unistd.h>

#include <bit>

#include "core/checked_math.h"
#include "core/format.h"
#include "testing/child_process.h"

namespace qv::xvfb {

namespace {

constexpr std::size_t kHeaderFields = 25;
constexpr std::size_t kHeaderBytes = kHeaderFields * 4;
constexpr std::size_t kColorBytes = 12;  // pixel, red, green, blue, flags, pad
constexpr std::uint32_t kXwdVersion = 7;
constexpr std::uint32_t kZPixmap = 2;
constexpr std::uint32_t kTrueColor = 4;
constexpr std::uint32_t kDirectColor = 5;
// A dump larger than this is not a test screen.
constexpr std::int64_t kMaxDumpBytes = std::int64_t{1} << 30;

// Header fields, in file order.
enum Field : std::size_t {
  kHeaderSize,
  kFileVersion,
  kPixmapFormat,
  kPixmapDepth,
  kPixmapWidth,
  kPixmapHeight,
  kXOffset,
  kByteOrder,
  kBitmapUnit,
  kBitmapBitOrder,
  kBitmapPad,
  kBitsPerPixel,
  kBytesPerLine,
  kVisualClass,
  kRedMask,
  kGreenMask,
  kBlueMask,
  kBitsPerRgb,
  kColormapEntries,
  kNColors,
};

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// One channel of a pixel, widened to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Channel(std::uint32_t m)
      : mask(m), shift(std::countr_zero(m)), max(m >> std::countr_zero(m)) {}
  std::uint32_t Of(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask) >> shift;
    return max == 255 ? v : (v * 255 + max / 2) / max;
  }
};

// A mask must be one run of set bits, at most 16 wide.
bool UsableMask(std::uint32_t m) {
  if (m == 0) return false;
  const std::uint32_t run = m >> std::countr_zero(m);
  return (run & (run + 1)) == 0 && std::popcount(run) <= 16;
}

}  // namespace

Result<XwdImage> ParseXwd(std::span<const std::uint8_t> file) {
  if (file.size() < kHeaderBytes) {
    return Fail(Error::New(Sprintf("xwd: %d bytes is shorter than the header", file.size())));
  }
  std::uint32_t h[kHeaderFields];
  for (std::size_t i = 0; i < kHeaderFields; ++i) h[i] = BigEndian32(file.data() + 4 * i);
  if (h[kFileVersion] != kXwdVersion) {
    return Fail(Error::New(Sprintf("xwd: file version %d, want 7", h[kFileVersion])));
  }
  if (h[kHeaderSize] < kHeaderBytes || h[kHeaderSize] > file.size()) {
    return Fail(Error::New(Sprintf("xwd: header size %d outside the file", h[kHeaderSize])));
  }
  if (h[kPixmapFormat] != kZPixmap) {
    return Fail(Error::New(Sprintf("xwd: pixmap format %d is not ZPixmap", h[kPixmapFormat])));
  }
  const std::uint32_t bpp = h[kBitsPerPixel];
  if (bpp != 24 && bpp != 32) {
    return Fail(Error::New(Sprintf("xwd: %d bits per pixel is not supported", bpp)));
  }
  if (h[kVisualClass] != kTrueColor && h[kVisualClass] != kDirectColor) {
    return Fail(Error::New(Sprintf("xwd: visual class %d has no colour masks", h[kVisualClass])));
  }
  if (!UsableMask(h[kRedMask]) || !UsableMask(h[kGreenMask]) || !UsableMask(h[kBlueMask])) {
    return Fail(Error::New("xwd: unusable colour masks"));
  }
  if (h[kByteOrder] > 1) {
    return Fail(Error::New(Sprintf("xwd: byte order %d", h[kByteOrder])));
  }
  const std::int64_t width = h[kPixmapWidth];
  const std::int64_t height = h[kPixmapHeight];
  const std::int64_t stride = h[kBytesPerLine];
  if (width < 1 || height < 1 || width > 32767 || height > 32767) {
    return Fail(Error::New(Sprintf("xwd: unusable size %dx%d", width, height)));
  }
  const std::int64_t pixel_bytes = bpp / 8;
  const auto row = CheckedMul(width, pixel_bytes);
  const auto colours = CheckedMul(std::int64_t{h[kNColors]}, std::int64_t{kColorBytes});
  const auto image = CheckedMul(stride, height);
  if (!row || !colours || !image || stride < *row || *image > kMaxDumpBytes) {
    return Fail(Error::New(
        Sprintf("xwd: row of %d bytes does not fit a line of %d", row.value_or(-1), stride)));
  }
  const auto offset = CheckedAdd(std::int64_t{h[kHeaderSize]}, *colours);
  const auto end = offset ? CheckedAdd(*offset, *image) : std::nullopt;
  if (!end || *end > static_cast<std::int64_t>(file.size())) {
    return Fail(Error::New(Sprintf("xwd: image of %d bytes runs past the %d-byte file",
                                   image.value_or(-1), file.size())));
  }

  const Channel red(h[kRedMask]);
  const Channel green(h[kGreenMask]);
  const Channel blue(h[kBlueMask]);
  const bool msb_first = h[kByteOrder] == 1;
  XwdImage out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.rgb.resize(static_cast<std::size_t>(width * height));
  const std::uint8_t* data = file.data() + *offset;
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* line = data + y * stride;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::uint8_t* p = line + x * pixel_bytes;
      std::uint32_t pixel = 0;
      for (std::int64_t b = 0; b < pixel_bytes; ++b) {
        const std::int64_t shift = msb_first ? 8 * (pixel_bytes - 1 - b) : 8 * b;
        pixel |= std::uint32_t{p[b]} << shift;
      }
      out.rgb[static_cast<std::size_t>(y * width + x)] =
          (red.Of(pixel) << 16) | (green.Of(pixel) << 8) | blue.Of(pixel);
    }
  }
  return out;
}

Result<XwdImage> DumpRootWithXwd(const std::string& display_name,
                                 std::chrono::milliseconds timeout) {
  if (access(kXwdPath, X_OK) != 0) {
    return Fail(Error::New(
        Sprintf("xwd: %s not found: install the Debian package \"x11-apps\" to run the screen "
                "comparison",
                kXwdPath)));
  }
  test::RunOptions options;
  options.child.program = kXwdPath;
  options.child.args = {"-root", "-silent", "-display", display_name};
  options.child.err = test::Stream::kNull;
  // One byte over the cap tells a runaway tool from a dump that fits.
  options.child.output_cap = static_cast<std::size_t>(kMaxDumpBytes) + 1;
  options.timeout = timeout;
  auto run = test::RunProgram(std::move(options));
  if (!run)
    return Fail(Error::New(Sprintf("xwd: could not start %s: %s", kXwdPath, run.error().Text())));
  if (run->timed_out || static_cast<std::int64_t>(run->out.size()) > kMaxDumpBytes) {
    return Fail(Error::New(Sprintf("xwd: no complete dump of %s in time", display_name)));
  }
  if (!run->status.Ok()) {
    return Fail(Error::New(Sprintf("xwd: %s on %s", run->status.Describe(), display_name)));
  }
  const std::vector<std::uint8_t> bytes(run->out.begin(), run->out.end());
  return ParseXwd(bytes);
}

}  // namespace qv::xvfb
