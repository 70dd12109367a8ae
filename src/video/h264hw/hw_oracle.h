// Test support for the H.264 and HEVC encoder tests that check real output
// with ffmpeg and ffprobe: a moving picture to encode, the probe of a
// stream, the PSNR of a decoded stream against its source frames and the
// NAL unit types of an access unit. Header-only; not part of any library. A
// missing tool fails the calling test with a message, never passes it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "platform/compression/compression_session.h"
#include "testing/child_process.h"
#include "video/contracts/encoder.h"
#include "video/contracts/test_pattern.h"
#include "video/h264hw/hw_encoder_env.h"

namespace qv::video::hworacle {

using Bytes = std::vector<std::uint8_t>;

// Frame times for the real sessions: a fake clock that the test moves one
// frame interval before each frame. The session stamps frames from its clock
// and x264's rate control budgets by those stamps, so on the real clock the
// bits per frame would follow how fast a (possibly loaded) machine encodes.
class PacedClock {
 public:
  explicit PacedClock(int fps) : interval_(std::chrono::nanoseconds(1'000'000'000 / fps)) {}

  // Encoders made with this open their sessions on the paced clock.
  HWEncoderEnv Env() {
    HWEncoderEnv env;
    // The oracle tests check the probes themselves; the encoders under test
    // are built whatever the switches say.
    env.available = [] { return true; };
    env.open_session = [this](const platform::SessionConfig& config) {
      return platform::CreateCompressionSession(config, clock_);
    };
    return env;
  }
  void Tick() { clock_.Advance(interval_); }

 private:
  FakeClock clock_;
  const std::chrono::nanoseconds interval_;
};

// The test pattern (gradient and colour markers) sliding diagonally over a
// fixed colour tint: frame n is the pattern shifted right by 4n and down by
// 2n pixels, wrapping.
// With `noise`, every pixel also gets a pseudo-random offset, so that the
// encoder cannot go below any bitrate it is given.
// A frame is made into a buffer the pattern keeps, valid until its next
// frame: the tests run under the address sanitizer, where a fresh frame-sized
// allocation and its clearing cost more than the encoding.
class MovingPattern {
 public:
  MovingPattern(int width, int height) : width_(width), height_(height) {
    TestPatternSource source(width, height);
    auto frame = source.CaptureBGRA();
    if (frame) base_.assign(frame->data.begin(), frame->data.end());
    EXPECT_EQ(base_.size(), static_cast<std::size_t>(4) * width * height);
    // The tint is the same in every frame: red growing to the right and
    // blue downwards, so that swapped channels cost far more than any
    // encoder loss.
    tint_x_.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) tint_x_[static_cast<std::size_t>(x)] = x * 96 / width;
  }

  const Bytes& BGRA(int n, bool noise = false) {
    Fill(n, noise, frame_);
    return frame_;
  }

  // The same picture as RGBA.
  const Bytes& RGBA(int n) {
    Fill(n, false, swapped_);
    std::uint8_t* p = swapped_.data();
    for (std::uint8_t* end = p + swapped_.size(); p + 3 < end; p += 4) std::swap(p[0], p[2]);
    return swapped_;
  }

 private:
  void Fill(int n, bool noise, Bytes& out) const {
    out.resize(base_.size());
    if (base_.empty()) return;
    const int dx = (4 * n) % width_;
    const int dy = (2 * n) % height_;
    std::uint32_t seed = 0x9e3779b9u * static_cast<std::uint32_t>(n + 1);
    const std::uint8_t* base = base_.data();
    const int* tint_x = tint_x_.data();
    std::uint8_t* dst = out.data();
    for (int y = 0; y < height_; ++y) {
      const int sy = (y + height_ - dy) % height_;
      const std::uint8_t* row = base + static_cast<std::size_t>(sy) * width_ * 4;
      const int tint_y = y * 96 / height_;
      int sx = (width_ - dx) % width_;
      for (int x = 0; x < width_; ++x, dst += 4) {
        const std::uint8_t* src = row + static_cast<std::size_t>(sx) * 4;
        if (++sx == width_) sx = 0;
        // Channel by channel, without an indexed local array: the sanitizer
        // would check every access to one.
        int b = src[0] * 5 / 8 + tint_y;
        int g = src[1] * 5 / 8;
        int r = src[2] * 5 / 8 + tint_x[x];
        if (noise) {
          b = AddNoise(b, seed);
          g = AddNoise(g, seed);
          r = AddNoise(r, seed);
        }
        dst[0] = static_cast<std::uint8_t>(b);
        dst[1] = static_cast<std::uint8_t>(g);
        dst[2] = static_cast<std::uint8_t>(r);
        dst[3] = 0xff;
      }
    }
  }

  static int AddNoise(int v, std::uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    v += static_cast<int>(seed >> 27) - 16;
    return v < 0 ? 0 : v > 255 ? 255 : v;
  }

  int width_;
  int height_;
  Bytes base_;
  std::vector<int> tint_x_;
  Bytes frame_;
  Bytes swapped_;
};

inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void AppendFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Probe {
  int exit_code = -1;
  std::vector<std::map<std::string, std::string>> frames;
  std::map<std::string, std::string> stream;
};

// ffprobe -show_frames -show_streams of one raw stream, key=value per
// section. `format` is "h264" or "hevc".
inline Probe RunFFprobe(const std::filesystem::path& file, const std::string& format) {
  Probe probe;
  auto ffprobe = qv::test::FindProgram("ffprobe");
  if (!ffprobe) {
    ADD_FAILURE() << "ffprobe not found in PATH: install ffmpeg (the H.264/HEVC oracle)";
    return probe;
  }
  auto run = qv::test::RunArgv(
      {*ffprobe, "-v", "error", "-f", format, "-show_frames", "-show_streams", file.string()});
  probe.exit_code = run.status.code;
  std::istringstream in(run.out);
  std::string line;
  std::map<std::string, std::string>* section = nullptr;
  while (std::getline(in, line)) {
    if (line == "[FRAME]") {
      probe.frames.emplace_back();
      section = &probe.frames.back();
    } else if (line == "[STREAM]") {
      section = &probe.stream;
    } else if (line.starts_with("[/")) {
      section = nullptr;
    } else if (section != nullptr) {
      auto eq = line.find('=');
      if (eq != std::string::npos) (*section)[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return probe;
}

struct PSNRResult {
  int frames = 0;     // frames compared
  double db = 0;      // from the mean MSE over all frames and planes
  double min_db = 0;  // the worst single frame
};

// Decodes `stream` with ffmpeg and compares it, as 4:2:0 video, with the raw
// BGRA frames in `reference` (the source converted with ffmpeg's own BT.601
// limited-range scaler, the matrix the stream states). Frames are paired by
// their index, not by the demuxers' guessed timestamps.
inline std::optional<PSNRResult> StreamPSNR(const std::filesystem::path& stream,
                                            const std::string& format,
                                            const std::filesystem::path& reference, int width,
                                            int height, const std::filesystem::path& stats) {
  auto ffmpeg = qv::test::FindProgram("ffmpeg");
  if (!ffmpeg) {
    ADD_FAILURE() << "ffmpeg not found in PATH: install ffmpeg (the H.264/HEVC oracle)";
    return std::nullopt;
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto run =
      qv::test::RunArgv({*ffmpeg,
                         "-v",
                         "error",
                         "-nostdin",
                         "-f",
                         format,
                         "-framerate",
                         "30",
                         "-i",
                         stream.string(),
                         "-f",
                         "rawvideo",
                         "-pix_fmt",
                         "bgra",
                         "-video_size",
                         size,
                         "-framerate",
                         "30",
                         "-i",
                         reference.string(),
                         "-lavfi",
                         "[0:v]settb=1/30,setpts=N,format=yuv420p[dec];"
                         "[1:v]settb=1/30,setpts=N,format=yuv420p[ref];[dec][ref]psnr=stats_file=" +
                             stats.string(),
                         "-f",
                         "null",
                         "-"});
  if (run.status.code != 0) {
    ADD_FAILURE() << "ffmpeg psnr failed with " << run.status.code;
    return std::nullopt;
  }
  std::ifstream in(stats);
  std::string line;
  PSNRResult result;
  double mse_sum = 0;
  double worst = 1e9;
  while (std::getline(in, line)) {
    auto at = line.find("mse_avg:");
    auto pat = line.find("psnr_avg:");
    if (at == std::string::npos || pat == std::string::npos) continue;
    mse_sum += std::stod(line.substr(at + 8));
    const std::string p = line.substr(pat + 9, line.find(' ', pat) - pat - 9);
    worst = std::min(worst, p == "inf" ? 1e9 : std::stod(p));
    ++result.frames;
  }
  if (result.frames == 0) return std::nullopt;
  const double mse = mse_sum / result.frames;
  result.db = mse <= 0 ? 1e9 : 10 * std::log10(255.0 * 255.0 / mse);
  result.min_db = worst;
  return result;
}

// NAL unit types of an Annex B access unit with 4-byte start codes.
inline std::vector<int> NalTypes(const Bytes& data, bool hevc) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      types.push_back(hevc ? (data[i + 4] >> 1) & 0x3f : data[i + 4] & 0x1f);
      i += 3;
    }
  }
  return types;
}

// The automatic bitrate of a request: width × height × 0.1 × fps, clamped
// to 1..50 Mb/s.
inline std::int64_t AutomaticBitrate(int width, int height, int fps) {
  const double raw = static_cast<double>(std::int64_t{width} * height) * 0.1 * fps;
  auto b = static_cast<std::int64_t>(raw);
  return b < 1'000'000 ? 1'000'000 : b > 50'000'000 ? 50'000'000 : b;
}

// Encodes two seconds of noisy frames at the encoder's starting rate, sets
// `target` and encodes ten seconds more at 30 frames a second; answers the
// rate of those ten seconds in bits per second (0 when a call failed).
// `enc` must run on `pace` at 30 frames per second.
inline double RateAfterChange(BGRAEncoder& enc, PacedClock& pace, int width, int height,
                              std::int64_t target) {
  MovingPattern pattern(width, height);
  constexpr int kFps = 30;
  int n = 0;
  for (; n < 2 * kFps; ++n) {
    pace.Tick();
    auto out = enc.EncodeBGRA(pattern.BGRA(n, true), width, height);
    if (!out) {
      ADD_FAILURE() << "frame " << n << ": " << out.error().Text();
      return 0;
    }
  }
  if (auto set = enc.SetBitrate(target); !set) {
    ADD_FAILURE() << "SetBitrate: " << set.error().Text();
    return 0;
  }
  std::int64_t bytes = 0;
  for (int i = 0; i < 10 * kFps; ++i, ++n) {
    pace.Tick();
    auto out = enc.EncodeBGRA(pattern.BGRA(n, true), width, height);
    if (!out) {
      ADD_FAILURE() << "frame " << n << ": " << out.error().Text();
      return 0;
    }
    bytes += static_cast<std::int64_t>(out->data.size());
  }
  return static_cast<double>(bytes) * 8 / 10;
}

}  // namespace qv::video::hworacle
