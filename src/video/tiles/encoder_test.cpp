#include "video/tiles/encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "testing/child_process.h"
#include "video/tiles/errors.h"
#include "video/tiles/pack.h"

namespace qv::tiles {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDjpeg = "/usr/bin/djpeg";

// What djpeg, an independent decoder, makes of a JPEG.
struct Decoded {
  bool ok = false;
  std::string log;  // djpeg's -verbose report
  int width = 0;
  int height = 0;
  Bytes rgb;  // width x height x 3

  // The start-of-frame marker: 0xc0 is baseline.
  bool Baseline() const { return log.find("Start Of Frame 0xc0:") != std::string::npos; }
  bool Subsampled420() const {
    return log.find("components=3") != std::string::npos &&
           log.find("Component 1: 2hx2v") != std::string::npos &&
           log.find("Component 2: 1hx1v") != std::string::npos &&
           log.find("Component 3: 1hx1v") != std::string::npos;
  }
  const std::uint8_t* At(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs djpeg on the JPEG; fails the test clearly when djpeg is not installed.
Decoded Djpeg(const Bytes& jpeg) {
  Decoded out;
  if (access(kDjpeg, X_OK) != 0) {
    ADD_FAILURE() << kDjpeg << " is missing: install libjpeg-turbo-progs to check the JPEGs";
    return out;
  }
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  if (!dir) {
    ADD_FAILURE() << dir.error().Text();
    return out;
  }
  const auto in_path = dir->path() / "in.jpg";
  const auto ppm_path = dir->path() / "out.ppm";
  std::ofstream(in_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));

  test::RunOptions options;
  options.child.program = kDjpeg;
  options.child.args = {"-verbose", "-verbose", "-outfile", ppm_path.string(), in_path.string()};
  options.child.out = test::Stream::kNull;
  auto run = test::RunProgram(std::move(options));
  if (!run) {
    ADD_FAILURE() << "cannot run djpeg: " << run.error().Text();
    return out;
  }
  out.log = run->err;
  if (!run->status.Ok()) return out;

  // Binary PPM: "P6\n<w> <h>\n255\n" then RGB.
  const std::string ppm = ReadFile(ppm_path);
  std::istringstream header(ppm);
  std::string magic;
  int maxval = 0;
  header >> magic >> out.width >> out.height >> maxval;
  const auto offset = static_cast<std::size_t>(header.tellg()) + 1;
  if (magic != "P6" || maxval != 255) return out;
  out.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.end());
  out.ok = out.rgb.size() == static_cast<std::size_t>(out.width) * out.height * 3;
  return out;
}

// A BGRA frame: a colour wash with a few sharp lines, so that JPEGs are of a
// realistic size.
Bytes Wash(int width, int height) {
  Bytes px(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = (x % 50 == 0) ? 0 : 180;
      p[3] = 255;
    }
  }
  return px;
}

Bytes Flat(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Bytes px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

void ExpectGeometryRefused(const LoadResult& r) {
  EXPECT_FALSE(r.reset);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(Is(*r.error, ErrInvalidFrameGeometry()));
  EXPECT_EQ(r.error->Text(), "tiles: invalid frame geometry");
}

TEST(EncoderLoadTest, RefusesBadFramesAndPicturesWithoutChangingAnything) {
  Encoder enc;
  const Bytes frame = Wash(100, 70);
  ASSERT_TRUE(enc.LoadBGRA(frame, 100, 70, 100, 70).ok());
  enc.Commit();

  const struct {
    const char* name;
    std::size_t bytes;
    int sw, sh, cw, ch;
  } kCases[] = {
      {"source width 0", frame.size(), 0, 70, 100, 70},
      {"source height -1", frame.size(), 100, -1, 100, 70},
      {"one byte short", frame.size() - 1, 100, 70, 100, 70},
      {"picture width 0", frame.size(), 100, 70, 0, 70},
      {"picture 65536 wide", frame.size(), 100, 70, 65536, 1},
      {"picture 65536 tall", frame.size(), 100, 70, 1, 65536},
      {"picture 65535 x 65535, far over the pixel cap", frame.size(), 100, 70, 65535, 65535},
      {"picture one row over 7680 x 4320", frame.size(), 100, 70, 7680, 4321},
      {"source size overflows", frame.size(), 0x7fffffff, 0x7fffffff, 100, 70},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectGeometryRefused(enc.LoadBGRA(std::span(frame.data(), c.bytes), c.sw, c.sh, c.cw, c.ch));
    EXPECT_EQ(enc.Size(), (video::FrameSize{100, 70}));
    EXPECT_TRUE(enc.HasPrevious());
  }

  ExpectGeometryRefused(enc.Load(nullptr, 100, 70));
  video::RGBAImage empty;
  ExpectGeometryRefused(enc.Load(&empty, 100, 70));
  EXPECT_TRUE(enc.HasPrevious());
}

TEST(EncoderLoadTest, TheLargestPictureIsAccepted) {
  Encoder enc;
  const Bytes pixel = {1, 2, 3, 4};
  const LoadResult r = enc.LoadBGRA(pixel, 1, 1, 7680, 4320);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(enc.Grid().cols, 120);
  EXPECT_EQ(enc.Grid().rows, 68);
}

TEST(EncoderLoadTest, ResetsOnANewSizeOrPixelOrder) {
  Encoder enc;
  const Bytes bgra = Wash(100, 70);
  video::RGBAImage rgba{100, 70, bgra};

  const struct {
    const char* step;
    bool bgra;
    int cw, ch;
    bool want_reset;
  } kSteps[] = {
      {"first RGBA", false, 100, 70, true},     {"same again", false, 100, 70, false},
      {"BGRA, same size", true, 100, 70, true}, {"BGRA again", true, 100, 70, false},
      {"smaller picture", true, 50, 35, true},  {"back to RGBA", false, 50, 35, true},
  };
  bool first = true;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.step);
    enc.Commit();
    EXPECT_EQ(enc.HasPrevious(), !first);  // nothing to commit before the first load
    first = false;
    const LoadResult r =
        s.bgra ? enc.LoadBGRA(bgra, 100, 70, s.cw, s.ch) : enc.Load(&rgba, s.cw, s.ch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.reset, s.want_reset);
    EXPECT_EQ(enc.HasPrevious(), !s.want_reset);
    EXPECT_EQ(enc.Size(), (video::FrameSize{s.cw, s.ch}));
  }
}

TEST(EncoderLoadTest, AScaleTheScalerRefusesForgetsThePreviousPicture) {
  Encoder enc;
  video::RGBAImage short_image{100, 70, Bytes(100 * 70 * 4 - 1)};
  LoadResult r = enc.Load(&short_image, 100, 70);
  EXPECT_TRUE(r.reset);  // the canvas was made before the scale failed
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(Is(*r.error, ErrInvalidFrameGeometry()));

  video::RGBAImage good{100, 70, Bytes(100 * 70 * 4, 7)};
  ASSERT_TRUE(enc.Load(&good, 100, 70).ok());
  enc.Commit();
  r = enc.Load(&short_image, 100, 70);
  EXPECT_FALSE(r.reset);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(enc.HasPrevious());
}

TEST(EncoderDirtyTest, FindsChangedCells) {
  Encoder enc;
  Bytes frame = Wash(100, 70);
  ASSERT_TRUE(enc.LoadBGRA(frame, 100, 70, 100, 70).ok());
  EXPECT_EQ(enc.Dirty(), CellSet(4, true));  // nothing committed yet
  enc.Commit();
  ASSERT_TRUE(enc.LoadBGRA(frame, 100, 70, 100, 70).ok());
  EXPECT_EQ(Count(enc.Dirty()), 0);

  const struct {
    int x, y;
    CellSet want;
    std::vector<Rect> rects;
  } kCases[] = {
      {99, 69, {false, false, false, true}, {{64, 64, 36, 6}}},
      {63, 0, {true, false, false, false}, {{0, 0, 64, 64}}},
      {64, 0, {false, true, false, false}, {{64, 0, 36, 64}}},
      {0, 64, {false, false, true, false}, {{0, 64, 64, 6}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("pixel %d,%d", c.x, c.y));
    Bytes changed = frame;
    changed[(static_cast<std::size_t>(c.y) * 100 + c.x) * 4 + 3] ^= 1;  // alpha counts too
    ASSERT_TRUE(enc.LoadBGRA(changed, 100, 70, 100, 70).ok());
    const CellSet dirty = enc.Dirty();
    EXPECT_EQ(dirty, c.want);
    EXPECT_EQ(enc.Merge(dirty), c.rects);
  }

  enc.Invalidate();
  EXPECT_FALSE(enc.HasPrevious());
  EXPECT_EQ(enc.Dirty(), CellSet(4, true));
}

TEST(EncoderDirtyTest, ScalesIntoThePicture) {
  // A 200 x 140 frame into a 100 x 70 picture: one changed 2 x 2 block of
  // the source is one changed pixel of the picture.
  Encoder enc;
  Bytes frame = Flat(200, 140, 10, 20, 30);
  ASSERT_TRUE(enc.LoadBGRA(frame, 200, 140, 100, 70).ok());
  enc.Commit();
  for (int y = 138; y < 140; ++y) {
    for (int x = 198; x < 200; ++x) frame[(static_cast<std::size_t>(y) * 200 + x) * 4] = 200;
  }
  ASSERT_TRUE(enc.LoadBGRA(frame, 200, 140, 100, 70).ok());
  EXPECT_EQ(enc.Dirty(), (CellSet{false, false, false, true}));
}

TEST(EncoderLowMarksTest, MarkSentAndRefineCandidates) {
  Encoder enc;
  // 12 x 6 = 72 cells.
  ASSERT_TRUE(enc.LoadBGRA(Flat(1, 1, 0, 0, 0), 1, 1, 12 * 64, 6 * 64).ok());
  EXPECT_EQ(Count(enc.RefineCandidates()), 0);

  const CellSet all(72, true);
  enc.MarkSent(all, 40);
  CellSet want(72, false);
  for (int i = 0; i < 60; ++i) want[i] = true;
  EXPECT_EQ(enc.RefineCandidates(), want);

  // Cells 0..29 refined at 80 lose their mark; the rest keep theirs.
  CellSet refined(72, false);
  for (int i = 0; i < 30; ++i) refined[i] = true;
  enc.MarkSent(refined, 80);
  want.assign(72, false);
  for (int i = 30; i < 72; ++i) want[i] = true;
  EXPECT_EQ(enc.RefineCandidates(), want);

  enc.MarkSent(CellSet(72, true), 41);
  EXPECT_EQ(Count(enc.RefineCandidates()), 0);
}

TEST(EncoderJpegTest, EveryRectangleIsABaseline420JpegOfItsSize) {
  // Quality 1 still has to be baseline: its quantisers exceed 255 unless the
  // encoder caps them, which baseline requires.
  for (int quality : {1, 40, 65}) {
    SCOPED_TRACE(quality);
    Encoder enc;
    ASSERT_TRUE(enc.LoadBGRA(Wash(1600, 300), 1600, 300, 1500, 280).ok());
    const auto rects = enc.Merge(enc.Dirty());
    ASSERT_EQ(rects.size(), 4u);  // 24 x 5 cells: 20 and 4 wide, 4 and 1 tall
    auto encoded = enc.Encode(rects, quality);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
    ASSERT_EQ(encoded->size(), rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
      SCOPED_TRACE(i);
      const EncodedRect& e = (*encoded)[i];
      EXPECT_EQ(e.rect, rects[i]);
      const Decoded d = Djpeg(e.data);
      ASSERT_TRUE(d.ok) << d.log;
      EXPECT_TRUE(d.Baseline()) << d.log;
      EXPECT_TRUE(d.Subsampled420()) << d.log;
      EXPECT_EQ(d.width, e.rect.w);
      EXPECT_EQ(d.height, e.rect.h);
    }
  }
}

TEST(EncoderJpegTest, ColoursSurviveInBothPixelOrders) {
  // Blue 10, green 100, red 200: djpeg must give back red 200, green 100,
  // blue 10, whichever order the picture holds.
  Encoder enc;
  const Bytes bgra = Flat(80, 40, 10, 100, 200);
  Bytes rgba = bgra;
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  video::RGBAImage image{80, 40, rgba};

  for (bool use_bgra : {true, false}) {
    SCOPED_TRACE(use_bgra ? "BGRA" : "RGBA");
    const LoadResult r = use_bgra ? enc.LoadBGRA(bgra, 80, 40, 80, 40) : enc.Load(&image, 80, 40);
    ASSERT_TRUE(r.ok());
    auto encoded = enc.Encode({{8, 8, 64, 24}}, 90);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
    const Decoded d = Djpeg((*encoded)[0].data);
    ASSERT_TRUE(d.ok) << d.log;
    for (int y = 0; y < d.height; y += 7) {
      for (int x = 0; x < d.width; x += 9) {
        const std::uint8_t* p = d.At(x, y);
        EXPECT_NEAR(p[0], 200, 3);
        EXPECT_NEAR(p[1], 100, 3);
        EXPECT_NEAR(p[2], 10, 3);
      }
    }
  }
}

TEST(EncoderJpegTest, NoisySplitsIntoPartsThatTileTheRectangle) {
  Encoder enc;
  Bytes noise(1280 * 256 * 4);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(enc.LoadBGRA(noise, 1280, 256, 1280, 256).ok());
  const Rect whole{0, 0, 1280, 256};
  auto encoded = enc.Encode({whole}, 100);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  ASSERT_GT(encoded->size(), 1u) << "noise at quality 100 must not fit 61440 bytes";

  std::vector<int> covered(1280 * 256, 0);
  for (const EncodedRect& e : *encoded) {
    SCOPED_TRACE(Sprintf("%d,%d %dx%d", e.rect.x, e.rect.y, e.rect.w, e.rect.h));
    EXPECT_TRUE(e.data.size() <= kMaxJpegBytes || (e.rect.w <= 8 && e.rect.h <= 8));
    for (int y = e.rect.y; y < e.rect.y + e.rect.h; ++y) {
      for (int x = e.rect.x; x < e.rect.x + e.rect.w; ++x) ++covered[y * 1280 + x];
    }
  }
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int n) { return n == 1; }));
  // djpeg on a sample of the parts (all of them would take a while).
  for (std::size_t i = 0; i < encoded->size(); i += std::max<std::size_t>(1, encoded->size() / 5)) {
    const Decoded d = Djpeg((*encoded)[i].data);
    ASSERT_TRUE(d.ok) << d.log;
    EXPECT_EQ(d.width, (*encoded)[i].rect.w);
    EXPECT_EQ(d.height, (*encoded)[i].rect.h);
  }
}

TEST(EncoderJpegTest, RefusesRectanglesOutsideThePicture) {
  Encoder enc;
  auto none = enc.Encode({{0, 0, 8, 8}}, 65);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrRectOutsidePicture()));

  ASSERT_TRUE(enc.LoadBGRA(Flat(100, 70, 1, 2, 3), 100, 70, 100, 70).ok());
  const Rect kBad[] = {
      {64, 64, 37, 6}, {64, 64, 36, 7}, {-1, 0, 8, 8},
      {0, 0, 0, 8},    {0, 0, 8, -8},   {0x7fffffff, 0, 8, 8},
  };
  for (const Rect& r : kBad) {
    SCOPED_TRACE(Sprintf("%d,%d %dx%d", r.x, r.y, r.w, r.h));
    auto got = enc.Encode({{0, 0, 8, 8}, r}, 65);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrRectOutsidePicture()));
  }
  EXPECT_TRUE(enc.Encode({{64, 64, 36, 6}}, 65).has_value());
  EXPECT_TRUE(enc.Encode({}, 65).has_value());
}

TEST(EncoderCycleTest, AFrameBecomesRelayMessagesThatDecode) {
  Encoder enc;
  ASSERT_TRUE(enc.LoadBGRA(Wash(640, 200), 640, 200, 640, 200).ok());
  const CellSet dirty = enc.Dirty();
  const int quality = QualityFor(Count(dirty), static_cast<int>(dirty.size()));
  EXPECT_EQ(quality, 40);
  auto encoded = enc.Encode(enc.Merge(dirty), quality);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  auto messages = Pack(9, 2, 640, 200, 1, 0x01, *encoded, 65536, 4000);
  ASSERT_TRUE(messages.has_value()) << messages.error().Text();
  enc.MarkSent(dirty, quality);
  enc.Commit();

  // Read the messages back: every rectangle's JPEG decodes to its size.
  std::size_t rects_seen = 0;
  for (std::size_t m = 0; m < messages->size(); ++m) {
    const Bytes& msg = (*messages)[m];
    ASSERT_GE(msg.size(), 16u);
    EXPECT_EQ(msg[0], 0x14);
    EXPECT_EQ(msg[1], 0x00);
    EXPECT_EQ(msg[2] | msg[3] << 8 | msg[4] << 16 | msg[5] << 24, 9);
    EXPECT_EQ(msg[13], (m == 0 ? 0x01 : 0x00) | (m + 1 == messages->size() ? 0x02 : 0x00));
    const int count = msg[14] | msg[15] << 8;
    std::size_t at = 16;
    for (int i = 0; i < count; ++i) {
      const int w = msg[at + 4] | msg[at + 5] << 8;
      const int h = msg[at + 6] | msg[at + 7] << 8;
      const std::size_t len = msg[at + 8] | msg[at + 9] << 8 | msg[at + 10] << 16 |
                              static_cast<std::size_t>(msg[at + 11]) << 24;
      at += 12;
      ASSERT_LE(at + len, msg.size());
      const Decoded d = Djpeg(Bytes(msg.begin() + at, msg.begin() + at + len));
      ASSERT_TRUE(d.ok) << d.log;
      EXPECT_EQ(d.width, w);
      EXPECT_EQ(d.height, h);
      at += len;
      ++rects_seen;
    }
    EXPECT_EQ(at, msg.size());
  }
  EXPECT_EQ(rects_seen, encoded->size());
  EXPECT_TRUE(enc.HasPrevious());
  EXPECT_EQ(Count(enc.RefineCandidates()), std::min(60, static_cast<int>(dirty.size())));
}

}  // namespace
}  // namespace qv::tiles
