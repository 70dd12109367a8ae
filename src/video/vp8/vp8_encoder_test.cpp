#include "video/vp8/vp8_encoder.h"

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "core/fake_clock.h"
#include "core/scoped_temp_dir.h"
#include "testing/child_process.h"
#include "video/contracts/errors.h"
#include "video/vp8/vp8_native.h"

namespace qv::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

RGBAImage Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RGBAImage img{w, h, Bytes(static_cast<std::size_t>(4) * w * h)};
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r, img.pix[i + 1] = g, img.pix[i + 2] = b, img.pix[i + 3] = 0xff;
  }
  return img;
}

RGBAImage Moving(int w, int h, int n) {
  RGBAImage img{w, h, Bytes(static_cast<std::size_t>(4) * w * h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + n);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>(x + y + 2 * n);
      p[3] = 0xff;
    }
  }
  return img;
}

void PutLE(Bytes* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An IVF file (the container vpxdec reads) around VP8 frames.
Bytes Ivf(int w, int h, int fps, const std::vector<Bytes>& frames) {
  Bytes out = {'D', 'K', 'I', 'F'};
  PutLE(&out, 0, 2);
  PutLE(&out, 32, 2);
  out.insert(out.end(), {'V', 'P', '8', '0'});
  PutLE(&out, static_cast<std::uint64_t>(w), 2);
  PutLE(&out, static_cast<std::uint64_t>(h), 2);
  PutLE(&out, static_cast<std::uint64_t>(fps), 4);
  PutLE(&out, 1, 4);
  PutLE(&out, frames.size(), 4);
  PutLE(&out, 0, 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PutLE(&out, frames[i].size(), 4);
    PutLE(&out, i, 8);
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  }
  return out;
}

// Decodes with vpxdec into raw I420; empty on failure (reported).
Bytes DecodeWithVpxdec(const std::filesystem::path& dir, const Bytes& ivf) {
  auto vpxdec = qv::test::FindProgram("vpxdec");
  if (!vpxdec) {
    ADD_FAILURE() << "vpxdec not found in PATH: install vpx-tools (the VP8 oracle)";
    return {};
  }
  auto in = dir / "in.ivf";
  auto out = dir / "out.yuv";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(ivf.data()), static_cast<std::streamsize>(ivf.size()));
  }
  auto run = qv::test::RunArgv({*vpxdec, "--i420", "-o", out.string(), in.string()});
  EXPECT_EQ(run.status.code, 0) << "vpxdec failed";
  std::ifstream f(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The loop-filter part of a VP8 frame header (RFC 6386, 9.3 and 9.6), read
// with the format's boolean decoder.
class BoolReader {
 public:
  explicit BoolReader(std::span<const std::uint8_t> data)
      : p_(data.data()), end_(p_ + data.size()) {
    for (int i = 0; i < 2; ++i) value_ = (value_ << 8) | Next();
  }
  int Read(int prob) {
    const std::uint32_t split = 1 + (((range_ - 1) * static_cast<std::uint32_t>(prob)) >> 8);
    const std::uint32_t big = split << 8;
    int bit = 0;
    if (value_ >= big) {
      range_ -= split;
      value_ -= big;
      bit = 1;
    } else {
      range_ = split;
    }
    while (range_ < 128) {
      value_ <<= 1;
      range_ <<= 1;
      if (++shift_ == 8) {
        shift_ = 0;
        value_ |= Next();
      }
    }
    return bit;
  }
  int Literal(int bits) {
    int v = 0;
    while (bits-- > 0) v = (v << 1) | Read(128);
    return v;
  }
  int Signed(int bits) {
    const int v = Literal(bits);
    return Read(128) ? -v : v;
  }

 private:
  std::uint32_t Next() { return p_ < end_ ? *p_++ : 0; }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint32_t value_ = 0;
  std::uint32_t range_ = 255;
  int shift_ = 0;
};

struct FilterHeader {
  bool key = false;
  bool segmentation = false;
  bool feature_data = false;  // segment feature data sent with this frame
  bool absolute = false;      // the segment values replace the frame's level
  std::optional<int> segment_lf[4];
  int tree_probs[3] = {255, 255, 255};  // of the segment map, when sent
  int level = 0;                        // the frame's loop filter level
};

FilterHeader ReadFilterHeader(std::span<const std::uint8_t> frame) {
  FilterHeader h;
  h.key = (frame[0] & 1) == 0;
  BoolReader r(frame.subspan(h.key ? 10 : 3));
  if (h.key) r.Literal(2);  // colour space, clamping
  h.segmentation = r.Literal(1) != 0;
  if (h.segmentation) {
    const bool map = r.Literal(1) != 0;
    h.feature_data = r.Literal(1) != 0;
    if (h.feature_data) {
      h.absolute = r.Literal(1) != 0;
      for (int i = 0; i < 4; ++i) {
        if (r.Literal(1)) r.Signed(7);  // quantizer
      }
      for (auto& lf : h.segment_lf) {
        if (r.Literal(1)) lf = r.Signed(6);
      }
    }
    if (map) {
      for (int& prob : h.tree_probs) {
        if (r.Literal(1)) prob = r.Literal(8);
      }
    }
  }
  r.Literal(1);  // filter type
  h.level = r.Literal(6);
  return h;
}

class VP8EncoderTest : public testing::Test {
 protected:
  std::unique_ptr<VP8Encoder> Make(int w, int h, int kbps = 400, int fps = 30) {
    auto made = NewVP8Encoder(w, h, kbps, fps, registry_);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
  EncoderTelemetrySnapshot Telemetry() {
    auto snap = registry_.Snapshot();
    EXPECT_EQ(snap.encoders.size(), 1u);
    return snap.encoders.empty() ? EncoderTelemetrySnapshot{} : snap.encoders[0];
  }

  FakeClock clock_;
  TelemetryRegistry registry_{clock_};
};

TEST_F(VP8EncoderTest, StreamDecodesWithVpxdecAndKeyframesLandWhereAsked) {
  constexpr int kW = 96, kH = 64, kFrames = 20, kForcedAt = 11;
  auto enc = Make(kW, kH);
  std::vector<Bytes> frames;
  std::vector<int> keyframes;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kForcedAt) enc->ForceKeyframe();
    auto out = enc->Encode(Moving(kW, kH, i));
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ASSERT_FALSE(out->data.empty()) << "frame " << i;
    // The key bit of the VP8 frame tag agrees with the flag.
    EXPECT_EQ((out->data[0] & 1) == 0, out->keyframe);
    if (out->keyframe) keyframes.push_back(i);
    frames.push_back(out->data);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, kForcedAt}));

  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  Bytes yuv = DecodeWithVpxdec(dir->path(), Ivf(kW, kH, 30, frames));
  EXPECT_EQ(yuv.size(), static_cast<std::size_t>(kFrames) * kW * kH * 3 / 2);

  auto t = Telemetry();
  EXPECT_EQ(t.codec, "VP8");
  EXPECT_EQ(t.hardware, "software");
  EXPECT_EQ(t.input_path, "rgba");
  EXPECT_EQ(t.calls, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(t.rgba_inputs, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(t.encode_successes, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(t.output_frames, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(t.keyframes, 2u);
}

// The colours vpxdec decodes are those of the BT.601 studio-range
// conversion: white Y 235, red Y 82 U 90 V 240.
TEST_F(VP8EncoderTest, DecodedColoursMatchTheConversion) {
  constexpr int kW = 64, kH = 48;
  const struct {
    const char* name;
    std::uint8_t r, g, b;
    int y, u, v;
  } kCases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},
      {"blue", 0, 0, 255, 41, 240, 110},
  };
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  for (const bool bgra : {false, true})
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (bgra ? " bgra" : " rgba"));
      TelemetryRegistry registry(clock_);
      auto made = NewVP8Encoder(kW, kH, 2000, 30, registry);
      ASSERT_TRUE(made.has_value());
      auto& enc = *made;
      std::vector<Bytes> frames;
      for (int i = 0; i < 3; ++i) {
        RGBAImage img = Solid(kW, kH, c.r, c.g, c.b);
        if (bgra) {
          for (std::size_t p = 0; p < img.pix.size(); p += 4) std::swap(img.pix[p], img.pix[p + 2]);
        }
        auto out = bgra ? enc->EncodeBGRA(img.pix, kW, kH) : enc->Encode(img);
        ASSERT_TRUE(out.has_value());
        frames.push_back(out->data);
      }
      Bytes yuv = DecodeWithVpxdec(dir->path(), Ivf(kW, kH, 30, frames));
      const std::size_t frame = kW * kH * 3 / 2;
      ASSERT_EQ(yuv.size(), 3 * frame);
      const std::uint8_t* last = yuv.data() + 2 * frame;
      EXPECT_NEAR(last[kW * kH / 2 + kW / 2], c.y, 3);
      EXPECT_NEAR(last[kW * kH + kW * kH / 8], c.u, 3);
      EXPECT_NEAR(last[kW * kH + kW * kH / 4 + kW * kH / 8], c.v, 3);
    }
}

// A repeated revision is the frame before: it is encoded again without a
// conversion, and the stream is the one the same frames converted every time
// give. Revision 0, and any revision after an encode without one, are
// converted.
TEST_F(VP8EncoderTest, ARepeatedRevisionEncodesTheHeldFrame) {
  constexpr int kW = 160, kH = 96;
  struct Step {
    int content;  // the bytes given
    std::uint64_t revision;
    bool plain;  // EncodeBGRA, no revision
    int want;    // the content the stream must show
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a still screen refined", {{0, 1, false, 0}, {0, 1, false, 0}, {0, 1, false, 0}}},
      {"changes between refinements",
       {{0, 1, false, 0}, {0, 1, false, 0}, {1, 2, false, 1}, {1, 2, false, 1}, {2, 3, false, 2}}},
      {"revision 0 is converted", {{0, 0, false, 0}, {1, 0, false, 1}}},
      {"a repeated revision is the frame before", {{0, 5, false, 0}, {1, 5, false, 0}}},
      {"an encode without a revision forgets the one held",
       {{0, 7, false, 0}, {1, 0, true, 1}, {2, 7, false, 2}}},
  };
  std::vector<Bytes> contents;
  for (int n = 0; n < 3; ++n) contents.push_back(Moving(kW, kH, 40 * n).pix);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryRegistry registry(clock_);
    auto plain = NewVP8Encoder(kW, kH, 400, 30, registry);
    auto versioned = NewVP8Encoder(kW, kH, 400, 30, registry);
    ASSERT_TRUE(plain.has_value() && versioned.has_value());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      auto want = (*plain)->EncodeBGRA(contents[st.want], kW, kH);
      auto got = st.plain
                     ? (*versioned)->EncodeBGRA(contents[st.content], kW, kH)
                     : (*versioned)->EncodeBGRARevision(contents[st.content], kW, kH, st.revision);
      ASSERT_TRUE(want.has_value() && got.has_value()) << "step " << i;
      ASSERT_FALSE(want->data.empty()) << "step " << i;
      EXPECT_EQ(got->data, want->data) << "step " << i;
      EXPECT_EQ(got->keyframe, want->keyframe) << "step " << i;
    }
  }
}

TEST_F(VP8EncoderTest, OnlyTheHeldRevisionCanBeSettled) {
  constexpr int kW = 160, kH = 96;
  auto enc = Make(kW, kH, 2500);
  ASSERT_NE(enc, nullptr);
  const Bytes flat = Solid(kW, kH, 0x20, 0x20, 0x20).pix;
  EXPECT_TRUE(enc->RefinementPending(3));  // nothing held
  ASSERT_TRUE(enc->EncodeBGRARevision(flat, kW, kH, 3).has_value());
  // A flat screen is coded at the finest quantizer at once.
  EXPECT_FALSE(enc->RefinementPending(3));
  EXPECT_TRUE(enc->RefinementPending(4));
  EXPECT_TRUE(enc->RefinementPending(0));
  // A frame encoded without its revision is not the one held.
  ASSERT_TRUE(enc->EncodeBGRA(flat, kW, kH).has_value());
  EXPECT_TRUE(enc->RefinementPending(3));
  ASSERT_TRUE(enc->EncodeBGRARevision(flat, kW, kH, 3).has_value());
  EXPECT_FALSE(enc->RefinementPending(3));
  enc->Close();
  EXPECT_TRUE(enc->RefinementPending(3));
}

TEST_F(VP8EncoderTest, WrongSizeFailsWithoutTouchingTheEncoder) {
  auto enc = Make(32, 32);
  auto bad = enc->Encode(Solid(32, 30, 1, 2, 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrImageSizeMismatch()));
  EXPECT_EQ(bad.error().Text(), "image size mismatch");
  // Right size, short pixels: refused instead of read past.
  RGBAImage short_pix = Solid(32, 32, 1, 2, 3);
  short_pix.pix.erase(short_pix.pix.end() - 4, short_pix.pix.end());
  EXPECT_FALSE(enc->Encode(short_pix).has_value());
  EXPECT_FALSE(enc->EncodeBGRA(short_pix.pix, 32, 32).has_value());
  EXPECT_FALSE(enc->EncodeBGRA(Solid(32, 30, 1, 2, 3).pix, 32, 30).has_value());
  auto t = Telemetry();
  EXPECT_EQ(t.errors, 4u);
  EXPECT_EQ(t.calls, 0u);
  EXPECT_EQ(t.encode_attempts, 0u);
  // The first real output is still the first keyframe.
  auto good = enc->Encode(Solid(32, 32, 1, 2, 3));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->keyframe);
}

TEST_F(VP8EncoderTest, BitrateAndLifecycle) {
  auto enc = Make(32, 32, 700);
  EXPECT_EQ(enc->TargetBitrateKbps(), 700);
  EXPECT_EQ(enc->GetCodec(), "VP8");
  EXPECT_EQ(enc->GetMimeType(), "video/VP8");
  EXPECT_EQ(enc->ConfiguredDimensions(), (FrameSize{32, 32}));
  EXPECT_TRUE(enc->CongestionLiveBitrate());
  const struct {
    std::int64_t bps;
    int kbps;
  } kCases[] = {{50'000, 100}, {2'500'000, 2500}, {0, 100},
                {-5, 100},     {100'999, 100},    {101'000, 101}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bps);
    ASSERT_TRUE(enc->SetBitrate(c.bps).has_value());
    EXPECT_EQ(enc->TargetBitrateKbps(), c.kbps);
  }
  ASSERT_TRUE(enc->Encode(Solid(32, 32, 9, 9, 9)).has_value());

  enc->Close();
  EXPECT_EQ(registry_.Snapshot().live_encoders, 0);
  enc->Close();          // harmless
  enc->ForceKeyframe();  // nothing to arm
  EXPECT_EQ(enc->TargetBitrateKbps(), 0);
  auto err = enc->SetBitrate(1'000'000);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "encoder not initialized");
}

// The in-loop filter is off on every frame: a desktop gains nothing from
// it, and a level left high makes each frame of a still screen correct the
// filtering of the last. Every macroblock sits in segment 0 (the frame) or
// 1 (a small change coded finer), and both levels are zero.
TEST_F(VP8EncoderTest, EveryFrameIsCodedWithoutTheLoopFilter) {
  constexpr int kW = 320, kH = 180;
  auto enc = Make(kW, kH);
  ASSERT_NE(enc, nullptr);
  std::optional<int> lf[2];  // segments 0 and 1's values, as the decoder keeps them
  bool absolute = false;
  int frames = 0;
  for (int n = 0; n < 40; ++n) {
    // A still screen with a square that changes now and then, then motion.
    RGBAImage img = n < 30 ? Solid(kW, kH, 0x20, 0x20, 0x20) : Moving(kW, kH, n);
    if (n < 30 && (n / 5) % 2 == 1) {
      for (int y = 40; y < 88; ++y) {
        for (int x = 40; x < 88; ++x) img.pix[(static_cast<std::size_t>(y) * kW + x) * 4] = 0xff;
      }
    }
    if (n == 20) enc->ForceKeyframe();
    auto out = enc->Encode(img);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    if (out->data.empty()) continue;
    ++frames;
    SCOPED_TRACE(::testing::Message() << "frame " << n);
    const FilterHeader h = ReadFilterHeader(out->data);
    ASSERT_TRUE(h.segmentation);
    if (h.key) {
      EXPECT_TRUE(h.feature_data) << "a keyframe resets the segment data";
    }
    if (h.feature_data) {
      // A value not sent is zero.
      for (int i = 0; i < 2; ++i) lf[i] = h.segment_lf[i].value_or(0);
      absolute = h.absolute;
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(lf[i].has_value());
      const int level = absolute ? *lf[i] : std::clamp(h.level + *lf[i], 0, 63);
      EXPECT_EQ(level, 0) << "segment " << i;
    }
    // No macroblock sits in segment 2 or 3.
    EXPECT_EQ(h.tree_probs[0], 255);
  }
  EXPECT_GE(frames, 35);
}

// The first encode of a small change on a still screen is right on its own:
// the viewer shows it as soon as it arrives, so its colours must not wait
// for the encodes of the same picture that follow. The screen stays still
// long enough for the rate control to settle first, as on a desktop.
TEST_F(VP8EncoderTest, FirstEncodeOfASmallChangeIsRightOnItsOwn) {
  constexpr int kW = 640, kH = 360, kStill = 12, kRefinements = 1;
  constexpr int kX = 40, kY = 40, kSide = 48, kInset = 4;
  const struct {
    int kbps;
    int tolerance;  // per plane, over the square's interior
  } kRates[] = {{600, 3}, {200, 6}, {50, 10}};
  const struct {
    std::uint8_t r, g, b;
    int y, u, v;  // the BT.601 conversion
  } kColours[] = {{255, 0, 0, 82, 90, 240}, {0, 255, 0, 144, 54, 34}, {0, 0, 255, 41, 240, 110}};
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  for (const auto& rate : kRates) {
    SCOPED_TRACE(::testing::Message() << rate.kbps << " kbps");
    TelemetryRegistry registry(clock_);
    auto made = NewVP8Encoder(kW, kH, rate.kbps, 30, registry);
    ASSERT_TRUE(made.has_value());
    auto& enc = *made;
    RGBAImage img = Solid(kW, kH, 0x20, 0x20, 0x20);
    auto paint = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      for (int y = kY; y < kY + kSide; ++y) {
        for (int x = kX; x < kX + kSide; ++x) {
          std::uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * kW + x) * 4];
          p[0] = r, p[1] = g, p[2] = b;
        }
      }
    };
    paint(0, 0, 0);
    std::vector<Bytes> frames;
    std::vector<std::size_t> firsts;  // index of each change's first encode
    auto encode = [&] {
      auto out = enc->Encode(img);
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      ASSERT_FALSE(out->data.empty());
      frames.push_back(std::move(out->data));
    };
    for (int i = 0; i < kStill; ++i) ASSERT_NO_FATAL_FAILURE(encode());
    for (const auto& c : kColours) {
      paint(c.r, c.g, c.b);
      firsts.push_back(frames.size());
      for (int i = 0; i <= kRefinements; ++i) ASSERT_NO_FATAL_FAILURE(encode());
    }
    const Bytes yuv = DecodeWithVpxdec(dir->path(), Ivf(kW, kH, 30, frames));
    const std::size_t frame_bytes = std::size_t{kW} * kH * 3 / 2;
    ASSERT_EQ(yuv.size(), frames.size() * frame_bytes);
    for (std::size_t k = 0; k < firsts.size(); ++k) {
      const auto& c = kColours[k];
      SCOPED_TRACE(::testing::Message() << "colour " << k);
      const std::uint8_t* f = yuv.data() + firsts[k] * frame_bytes;
      const std::uint8_t* u = f + std::size_t{kW} * kH;
      const std::uint8_t* v = u + std::size_t{kW / 2} * (kH / 2);
      int worst_y = 0, worst_u = 0, worst_v = 0;
      for (int y = kY + kInset; y < kY + kSide - kInset; ++y) {
        for (int x = kX + kInset; x < kX + kSide - kInset; ++x) {
          worst_y = std::max(worst_y, std::abs(f[y * kW + x] - c.y));
          const int ci = (y / 2) * (kW / 2) + x / 2;
          worst_u = std::max(worst_u, std::abs(u[ci] - c.u));
          worst_v = std::max(worst_v, std::abs(v[ci] - c.v));
        }
      }
      EXPECT_LE(worst_y, rate.tolerance);
      EXPECT_LE(worst_u, rate.tolerance);
      EXPECT_LE(worst_v, rate.tolerance);
    }
  }
}

// Only macroblocks that changed lately, or that were coded coarser than the
// encoder now codes, are given to libvpx. A detailed screen whose keyframe
// was coded coarse must still be refined to its detail while small changes
// go on, beyond the refinement window of the changes themselves, and each
// change must be shown right. Decoded in process (the same libvpx decoder
// vpxdec runs): the frames are too many and too large for files.
TEST(VP8NativeTest, DetailedScreenIsRefinedPastTheWindowWhileSmallChangesGoOn) {
  constexpr int kW = 960, kH = 540, kFrames = 150, kEvery = 4;
  constexpr int kX = 40, kY = 40, kSide = 48;
  vp8native::Context* ctx = vp8native::Create(kW, kH, 600, 30, 450, 900);
  ASSERT_NE(ctx, nullptr);
  vpx_codec_ctx_t dec;
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  Bytes rgba(std::size_t{4} * kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kW + x) * 4];
      const auto v = static_cast<std::uint8_t>(((x / 3 + y / 5) % 7) * 20 + 20);
      p[0] = v, p[1] = static_cast<std::uint8_t>(v + 5), p[2] = v, p[3] = 0xff;
    }
  }
  const std::uint8_t kSquare[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  Bytes packet;
  bool key = false;
  double background_psnr = 0;
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE(::testing::Message() << "frame " << n);
    const bool change = n > 0 && n % kEvery == 0;
    if (change) {
      const std::uint8_t* c = kSquare[(n / kEvery) % 3];
      for (int y = kY; y < kY + kSide; ++y) {
        for (int x = kX; x < kX + kSide; ++x) {
          std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kW + x) * 4];
          p[0] = c[0], p[1] = c[1], p[2] = c[2];
        }
      }
    }
    ASSERT_EQ(vp8native::Encode(ctx, rgba, &packet, &key), 0);
    ASSERT_FALSE(packet.empty());
    ASSERT_EQ(
        vpx_codec_decode(&dec, packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0),
        VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* out = vpx_codec_get_frame(&dec, &iter);
    ASSERT_NE(out, nullptr);
    const vpx_image_t* src = ctx->raw;  // this frame's conversion
    auto luma = [](const vpx_image_t* img, int x, int y) {
      return int{img->planes[VPX_PLANE_Y][y * img->stride[VPX_PLANE_Y] + x]};
    };
    if (change) {
      // The square's interior, on the first encode of its change.
      int worst = 0;
      for (int y = kY + 4; y < kY + kSide - 4; ++y) {
        for (int x = kX + 4; x < kX + kSide - 4; ++x) {
          worst = std::max(worst, std::abs(luma(out, x, y) - luma(src, x, y)));
        }
      }
      EXPECT_LE(worst, 6);
    }
    // The detailed background, away from the square.
    double se = 0;
    for (int y = 128; y < kH; ++y) {
      for (int x = 128; x < kW; ++x) {
        const int d = luma(out, x, y) - luma(src, x, y);
        se += d * d;
      }
    }
    const double mse = std::max(se / ((kW - 128.0) * (kH - 128.0)), 1e-3);
    background_psnr = 10 * std::log10(255.0 * 255.0 / mse);
  }
  // The keyframe came out near 25 dB; libvpx looking at every macroblock
  // reaches about 47 dB by now, the changes' window alone stops near 31.
  EXPECT_GE(background_psnr, 40.0);
  vpx_codec_destroy(&dec);
  vp8native::Destroy(ctx);
}

// A held frame is settled only when encoding it again would change nothing
// the viewer decodes: every refinement encoded while it was settled decodes
// to the picture before it. A flat desktop settles right after a small
// change; a detailed one at a starved rate is still being refined.
TEST(VP8NativeTest, AHeldFrameSettlesOnlyWhenARefinementWouldChangeNothing) {
  constexpr int kW = 320, kH = 192, kRefinements = 40;
  struct Case {
    const char* name;
    bool detailed;
    int kbps;
    int settles_within;  // held encodes after the change; 0: not within kRefinements
  };
  const Case cases[] = {
      {"flat desktop", false, 2500, 1},
      {"detailed desktop at a starved rate", true, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp8native::Context* ctx = vp8native::Create(kW, kH, c.kbps, 30, 450, 900);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(vp8native::HeldFrameSettled(ctx));  // nothing held yet
    vpx_codec_ctx_t dec;
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    Bytes bgra(std::size_t{4} * kW * kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kW + x) * 4];
        const auto v = c.detailed ? static_cast<std::uint8_t>(((x / 3 + y / 5) % 7) * 30 + 10)
                                  : std::uint8_t{0x20};
        p[0] = v, p[1] = v, p[2] = v, p[3] = 0xff;
      }
    }
    Bytes last_picture;
    // Encodes (held or converted) and decodes; whether the picture changed.
    auto step = [&](bool held) {
      Bytes packet;
      bool key = false;
      const int rc = held ? vp8native::EncodeHeld(ctx, &packet, &key)
                          : vp8native::EncodeBGRA(ctx, bgra, &packet, &key);
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(packet.empty());
      EXPECT_EQ(
          vpx_codec_decode(&dec, packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0),
          VPX_CODEC_OK);
      vpx_codec_iter_t iter = nullptr;
      const vpx_image_t* out = vpx_codec_get_frame(&dec, &iter);
      Bytes picture;
      if (out != nullptr) {
        for (int plane = 0; plane < 3; ++plane) {
          const int w = plane == 0 ? kW : (kW + 1) / 2;
          const int h = plane == 0 ? kH : (kH + 1) / 2;
          for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = out->planes[plane] + y * out->stride[plane];
            picture.insert(picture.end(), row, row + w);
          }
        }
      }
      const bool changed = picture != last_picture;
      last_picture = std::move(picture);
      return changed;
    };
    step(false);  // the keyframe
    if (c.detailed) {
      EXPECT_FALSE(vp8native::HeldFrameSettled(ctx));  // coded coarse
    }
    for (int i = 0; i < kRefinements; ++i) step(true);
    // A small change.
    for (int y = 40; y < 88; ++y) {
      for (int x = 40; x < 88; ++x) {
        std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kW + x) * 4];
        p[0] = 0, p[1] = 0, p[2] = 0xff;
      }
    }
    EXPECT_TRUE(step(false));
    int settled_after = 0;
    int unsettled_changes = 0;
    for (int i = 1; i <= kRefinements; ++i) {
      const bool settled = vp8native::HeldFrameSettled(ctx);
      if (settled && settled_after == 0) settled_after = i;
      const bool changed = step(true);
      if (settled) {
        EXPECT_FALSE(changed) << "refinement " << i;
      } else {
        unsettled_changes += changed ? 1 : 0;
      }
    }
    EXPECT_EQ(settled_after, c.settles_within);
    // Where refinement goes on, it still improves the picture.
    if (c.settles_within == 0) {
      EXPECT_GT(unsettled_changes, 0);
    }
    // An owed keyframe is never settled.
    vp8native::ForceKeyframe(ctx);
    EXPECT_FALSE(vp8native::HeldFrameSettled(ctx));
    vpx_codec_destroy(&dec);
    vp8native::Destroy(ctx);
  }
}

TEST(VP8NativeTest, ConversionValues) {
  // 3 × 3: odd sizes give 2 × 2 chroma; each chroma sample is its block's
  // top-left pixel, never an average.
  const std::uint8_t px[9][3] = {
      {255, 255, 255}, {0, 0, 0},   {255, 0, 0},  //
      {0, 0, 0},       {0, 0, 0},   {0, 0, 0},    //
      {255, 0, 0},     {0, 255, 0}, {0, 0, 255},
  };
  Bytes rgba;
  for (const auto& p : px) rgba.insert(rgba.end(), {p[0], p[1], p[2], 7});
  vpx_image_t* img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, 3, 3, 1);
  ASSERT_NE(img, nullptr);
  vp8native::RGBAToI420(rgba, 3, 3, img);
  auto Y = [&](int r, int c) { return int{img->planes[0][r * img->stride[0] + c]}; };
  auto U = [&](int r, int c) { return int{img->planes[1][r * img->stride[1] + c]}; };
  auto V = [&](int r, int c) { return int{img->planes[2][r * img->stride[2] + c]}; };
  EXPECT_EQ(Y(0, 0), 235);
  EXPECT_EQ(Y(0, 1), 16);
  EXPECT_EQ(Y(0, 2), 82);
  EXPECT_EQ(Y(2, 1), 144);  // green: ((129 × 255 + 128) >> 8) + 16
  EXPECT_EQ(Y(2, 2), 41);
  EXPECT_EQ(U(0, 0), 128);  // white, though three of its block are black
  EXPECT_EQ(V(0, 0), 128);
  EXPECT_EQ(U(0, 1), 90);  // red
  EXPECT_EQ(V(0, 1), 240);
  EXPECT_EQ(U(1, 0), 90);   // red at (2, 0)
  EXPECT_EQ(U(1, 1), 240);  // blue at (2, 2)
  EXPECT_EQ(V(1, 1), 110);
  vpx_img_free(img);
}

TEST(VP8NativeTest, ConfigurationFollowsThePolicy) {
  const struct {
    const char* name;
    int interval, cap;
    unsigned want_kf_max, want_buf;
  } kCases[] = {
      {"default policy", 450, 900, 450, 1000},
      {"interval 0 counts as 1", 0, 300, 1, 1000},
  };
  vp8native::Context* legacy = vp8native::Create(32, 32, 500, 30, 60, 0);
  ASSERT_NE(legacy, nullptr);
  vpx_codec_enc_cfg_t defaults;
  ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &defaults, 0), VPX_CODEC_OK);
  // Legacy: libvpx's own buffers.
  EXPECT_EQ(legacy->cfg.rc_buf_sz, defaults.rc_buf_sz);
  EXPECT_EQ(legacy->cfg.rc_buf_initial_sz, defaults.rc_buf_initial_sz);
  EXPECT_EQ(legacy->cfg.kf_max_dist, 60u);
  vp8native::Destroy(legacy);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vp8native::Context* ctx = vp8native::Create(32, 32, 500, 30, c.interval, c.cap);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->cfg.kf_max_dist, c.want_kf_max);
    EXPECT_EQ(ctx->cfg.rc_buf_sz, c.want_buf);
    EXPECT_EQ(ctx->cfg.rc_buf_initial_sz, 500u);
    EXPECT_EQ(ctx->cfg.rc_buf_optimal_sz, 600u);
    EXPECT_EQ(ctx->cfg.rc_end_usage, VPX_CBR);
    EXPECT_EQ(ctx->cfg.g_error_resilient, 1u);
    EXPECT_EQ(ctx->cfg.g_lag_in_frames, 0u);
    EXPECT_EQ(ctx->cfg.g_timebase.den, 30);
    vp8native::Destroy(ctx);
  }
}

TEST(VP8NativeTest, NullAndInvalid) {
  EXPECT_EQ(vp8native::Create(0, 32, 500, 30, 30, 0), nullptr);
  vp8native::ForceKeyframe(nullptr);
  EXPECT_EQ(vp8native::SetBitrate(nullptr, 100), -1);
  EXPECT_EQ(vp8native::TargetBitrate(nullptr), 0);
  vp8native::Destroy(nullptr);
  auto made = NewVP8Encoder(-2, 32, 500, 30);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "failed to create VP8 encoder");
}

}  // namespace
}  // namespace qv::video
