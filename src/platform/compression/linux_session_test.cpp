// The x264 and x265 sessions checked by an independent decoder: ffprobe
// must decode the whole stream, report the size, profile, level and colour
// description we configured, and decode every keyframe on its own, which it
// can only do when the keyframe carries its parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/scoped_temp_dir.h"
#include "platform/compression/compression_session.h"
#include "testing/child_process.h"
#include "testing/wait_until.h"

// libx265 keeps frame-filter buffers past x265_encoder_close; that is the
// library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A moving gradient with a bright square, so that frames differ.
Bytes Frame(int w, int h, int n) {
  Bytes f(static_cast<std::size_t>(4) * w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 2 + n * 3);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = static_cast<std::uint8_t>(x + y + n * 7);
      p[3] = 0xff;
      if (x >= n * 4 && x < n * 4 + 32 && y >= 40 && y < 72) p[0] = p[1] = p[2] = 0xf0;
    }
  }
  return f;
}

struct Probe {
  std::vector<std::map<std::string, std::string>> frames;
  std::map<std::string, std::string> stream;
};

// ffprobe -show_frames -show_streams of one file, key=value per section.
Probe RunFFprobe(const std::string& file) {
  Probe probe;
  auto ffprobe = qv::test::FindProgram("ffprobe");
  if (!ffprobe) {
    ADD_FAILURE() << "ffprobe not found in PATH: install ffmpeg (the H.264/HEVC oracle)";
    return probe;
  }
  auto run = qv::test::RunArgv({*ffprobe, "-v", "error", "-show_frames", "-show_streams", file});
  EXPECT_EQ(run.status.code, 0) << "ffprobe failed on " << file;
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

void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The NAL unit types of an Annex B stream with 4-byte start codes.
std::vector<int> NalTypes(const Bytes& data, SessionCodec codec) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      types.push_back(codec == SessionCodec::kH264 ? data[i + 4] & 0x1f
                                                   : (data[i + 4] >> 1) & 0x3f);
      i += 3;
    }
  }
  return types;
}

struct StreamCase {
  const char* name;
  SessionCodec codec;
  int profile_kind;
  int level_idc;
  const char* want_profile_text;  // the session's report
  const char* want_ffprobe_profile;
  int want_ffprobe_level;  // 0: not checked
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LinuxSessionTest : public testing::TestWithParam<StreamCase> {};

TEST_P(LinuxSessionTest, DecodesWithParameterSetsBeforeEveryKeyframe) {
  const StreamCase& c = GetParam();
  constexpr int kW = 320, kH = 240, kFrames = 30, kForcedAt = 7;
  SessionConfig config{c.codec, kW, kH, 600'000, 30, c.profile_kind, c.level_idc, 15};
  auto made = CreateCompressionSession(config, RealClock());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& session = **made;
  EXPECT_EQ(session.Profile(), c.want_profile_text);
  EXPECT_EQ(session.UsingHardware(), 0);

  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  Bytes stream;
  std::vector<bool> keyframes;
  std::vector<Bytes> keyframe_outputs;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kForcedAt) session.ForceKeyframe();
    Bytes f = Frame(kW, kH, i);
    SessionOutput out;
    ASSERT_EQ(session.EncodeBGRA(f, &out), 0) << "frame " << i;
    ASSERT_FALSE(out.data.empty()) << "zero-latency encoder held frame " << i;
    Bytes data(out.data.begin(), out.data.end());
    keyframes.push_back(out.keyframe);
    auto types = NalTypes(data, c.codec);
    if (out.keyframe) {
      keyframe_outputs.push_back(data);
      // Parameter sets lead the keyframe: SPS, PPS (HEVC: VPS, SPS, PPS).
      std::vector<int> lead =
          c.codec == SessionCodec::kH264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
      ASSERT_GE(types.size(), lead.size() + 1);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + lead.size()), lead)
          << "keyframe " << i;
    } else {
      // No parameter sets on delta frames.
      for (int t : types) EXPECT_TRUE(c.codec == SessionCodec::kH264 ? t != 7 : t != 33);
    }
    stream.insert(stream.end(), data.begin(), data.end());
  }
  EXPECT_TRUE(keyframes[0]);
  EXPECT_TRUE(keyframes[kForcedAt]);
  EXPECT_TRUE(keyframes[15]);  // the periodic keyframe
  EXPECT_EQ(session.FailedFrames(), 0);

  auto whole = dir->path() / "stream.bin";
  WriteFile(whole, stream);
  Probe probe = RunFFprobe(whole.string());
  ASSERT_EQ(probe.frames.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < probe.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe.frames[i]["key_frame"], keyframes[i] ? "1" : "0");
    EXPECT_EQ(probe.frames[i]["width"], std::to_string(kW));
    EXPECT_EQ(probe.frames[i]["height"], std::to_string(kH));
  }
  EXPECT_EQ(probe.stream["codec_name"], c.codec == SessionCodec::kH264 ? "h264" : "hevc");
  EXPECT_EQ(probe.stream["profile"], c.want_ffprobe_profile);
  if (c.want_ffprobe_level != 0) {
    EXPECT_EQ(probe.stream["level"], std::to_string(c.want_ffprobe_level));
  }
  EXPECT_EQ(probe.stream["has_b_frames"], "0");
  // What the VUI says must be what libyuv's conversion did.
  EXPECT_EQ(probe.stream["color_space"], "smpte170m");
  EXPECT_EQ(probe.stream["color_range"], "tv");
  EXPECT_EQ(probe.stream["color_primaries"], "bt709");
  EXPECT_EQ(probe.stream["color_transfer"], "bt709");

  // Each keyframe decodes alone.
  for (std::size_t k = 0; k < keyframe_outputs.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "keyframe output " << k);
    auto file = dir->path() / ("key" + std::to_string(k) + ".bin");
    WriteFile(file, keyframe_outputs[k]);
    Probe one = RunFFprobe(file.string());
    ASSERT_EQ(one.frames.size(), 1u);
    EXPECT_EQ(one.frames[0]["key_frame"], "1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LinuxSessionTest,
    testing::Values(StreamCase{"h264_main_3_1", SessionCodec::kH264, kProfileKindMain, 31,
                               "H264_Main_3_1", "Main", 31},
                    StreamCase{"h264_high_auto", SessionCodec::kH264, kProfileKindHigh, 0,
                               "H264_High_AutoLevel", "High", 0},
                    StreamCase{"h264_constrained_baseline", SessionCodec::kH264,
                               kProfileKindConstrainedBaseline, 31,
                               "H264_ConstrainedBaseline_AutoLevel", "Constrained Baseline", 0},
                    StreamCase{"hevc_main", SessionCodec::kHEVC, 0, 0, "HEVC_Main_AutoLevel",
                               "Main", 0}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A level the size or rate breaks is refused like the hardware encoder
// refuses it; creation then runs at the automatic level, which x264 picks
// high enough.
TEST(LinuxSessionLevelTest, RefusedLevelFallsBackToAutomatic) {
  const struct {
    const char* name;
    int width, height, fps, level;
    const char* want_profile;
    int want_min_level;  // ffprobe's level at least this
    int want_level;      // exactly this, when not 0
  } kCases[] = {
      {"1080p60 breaks 3.1", 1920, 1080, 60, 31, "H264_Main_AutoLevel", 42, 0},
      {"1080p30 breaks 3.1 by size", 1920, 1080, 30, 31, "H264_Main_AutoLevel", 40, 0},
      {"1080p30 fits 4.0", 1920, 1080, 30, 40, "H264_Main_4_0", 40, 40},
  };
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionConfig config{SessionCodec::kH264, c.width, c.height, 4'000'000, c.fps,
                         kProfileKindMain,    c.level, 60};
    auto made = CreateCompressionSession(config, RealClock());
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_EQ((*made)->Profile(), c.want_profile);
    Bytes f = Frame(c.width, c.height, 1);
    SessionOutput out;
    ASSERT_EQ((*made)->EncodeBGRA(f, &out), 0);
    ASSERT_TRUE(out.keyframe);
    auto file = dir->path() / (std::string("level") + std::to_string(c.level) + ".bin");
    WriteFile(file, Bytes(out.data.begin(), out.data.end()));
    Probe probe = RunFFprobe(file.string());
    ASSERT_EQ(probe.frames.size(), 1u);
    EXPECT_EQ(probe.stream["profile"], "Main");
    int level = std::stoi(probe.stream["level"].empty() ? "0" : probe.stream["level"]);
    EXPECT_GE(level, c.want_min_level);
    if (c.want_level != 0) {
      EXPECT_EQ(level, c.want_level);
    }
  }
}

TEST(LinuxSessionLevelTest, ResetAndBitrateOnARealEncoder) {
  SessionConfig config{SessionCodec::kH264, 160, 120, 300'000, 30, kProfileKindHigh, 0, 100};
  auto made = CreateCompressionSession(config, RealClock());
  ASSERT_TRUE(made.has_value());
  auto& s = **made;
  SessionOutput out;
  Bytes f = Frame(160, 120, 0);
  ASSERT_EQ(s.EncodeBGRA(f, &out), 0);
  EXPECT_TRUE(out.keyframe);
  ASSERT_EQ(s.EncodeBGRA(f, &out), 0);
  EXPECT_FALSE(out.keyframe);
  EXPECT_EQ(s.SetBitrate(900'000), 0);
  EXPECT_EQ(s.SetBitrate(0), -1);
  ASSERT_TRUE(s.Reset().has_value());
  ASSERT_EQ(s.EncodeBGRA(f, &out), 0);
  EXPECT_TRUE(out.keyframe);
}

// x264 starts over in place on a reset: the first frame after it is an IDR
// with the same parameter sets as before (what a prepared encoder promised),
// and the frames after it go on as a stream.
TEST(LinuxSessionLevelTest, ResetStartsX264OverWithTheSameParameterSets) {
  SessionConfig config{SessionCodec::kH264, 320, 240, 500'000, 30, kProfileKindHigh, 0, 100};
  auto made = CreateCompressionSession(config, RealClock());
  ASSERT_TRUE(made.has_value());
  auto& s = **made;
  // The NAL units of an Annex B frame, by type: the first of each.
  auto nal_of_type = [](std::span<const std::uint8_t> data, int type) {
    std::vector<std::uint8_t> found;
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
      if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
      if ((data[i + 3] & 0x1f) != type) continue;
      std::size_t end = i + 3;
      while (end + 3 <= data.size() &&
             !(data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)))
        ++end;
      found.assign(data.begin() + static_cast<std::ptrdiff_t>(i + 3),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(end, data.size())));
      break;
    }
    return found;
  };
  SessionOutput out;
  ASSERT_EQ(s.EncodeBGRA(Frame(320, 240, 0), &out), 0);
  ASSERT_TRUE(out.keyframe);
  const auto sps = nal_of_type(out.data, 7);
  const auto pps = nal_of_type(out.data, 8);
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  for (int i = 1; i < 4; ++i) ASSERT_EQ(s.EncodeBGRA(Frame(320, 240, i), &out), 0);
  ASSERT_TRUE(s.Reset().has_value());
  ASSERT_EQ(s.EncodeBGRA(Frame(320, 240, 9), &out), 0);
  EXPECT_TRUE(out.keyframe);
  EXPECT_FALSE(nal_of_type(out.data, 5).empty()) << "an IDR slice";
  EXPECT_EQ(nal_of_type(out.data, 7), sps);
  EXPECT_EQ(nal_of_type(out.data, 8), pps);
  for (int i = 10; i < 14; ++i) {
    ASSERT_EQ(s.EncodeBGRA(Frame(320, 240, i), &out), 0);
    EXPECT_FALSE(out.data.empty());
    EXPECT_FALSE(out.keyframe);
  }
  EXPECT_EQ(s.FailedFrames(), 0);
}

// A rate cut of the HEVC session (a new x265 encoder opened beside the
// running one) takes effect: ffprobe decodes every frame, the stream after
// the cut starts with a keyframe carrying parameter sets, and two seconds on
// the rate is within 15 % of the new one or below it.
TEST(LinuxSessionLevelTest, HevcRateCutTakesEffect) {
  constexpr int kW = 320, kH = 240, kFps = 30, kCut = 60, kFrames = kCut + 4 * kFps;
  SessionConfig config{SessionCodec::kHEVC, kW, kH, 1'200'000, kFps, kProfileKindMain, 0, 1000};
  auto made = CreateCompressionSession(config, RealClock());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& s = **made;
  Bytes stream;
  std::vector<std::size_t> sizes;
  std::vector<bool> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < kFrames; ++i) {
    if (i == kCut) {
      ASSERT_EQ(s.SetBitrate(300'000), 0);
    }
    Bytes f = Frame(kW, kH, i % 60);
    for (std::size_t p = 0; p < f.size(); p += 4)
      f[p] = static_cast<std::uint8_t>(f[p] ^ (rng() & 63));
    SessionOutput out;
    ASSERT_EQ(s.EncodeBGRA(f, &out), 0);
    sizes.push_back(out.data.size());
    keys.push_back(out.keyframe);
    stream.insert(stream.end(), out.data.begin(), out.data.end());
  }
  EXPECT_TRUE(keys[kCut]) << "the new encoder starts with a keyframe";
  auto bits = [&](int from, int to) {
    std::size_t b = 0;
    for (int i = from; i < to; ++i) b += sizes[static_cast<std::size_t>(i)] * 8;
    return static_cast<double>(b) * kFps / (to - from);
  };
  const double before = bits(kFps, kCut);
  const double after = bits(kCut + 2 * kFps, kFrames);
  EXPECT_GT(before, 600'000) << "the content fills the first rate";
  EXPECT_LT(after, 300'000 * 1.15) << "before the cut " << before;

  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  auto file = dir->path() / "cut.hevc";
  WriteFile(file, stream);
  Probe probe = RunFFprobe(file.string());
  ASSERT_EQ(probe.frames.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(probe.frames[kCut]["key_frame"], "1");
}

// Quality control changes the rate from its own task while the producer
// encodes; the session keeps the encoder from being reconfigured mid-frame.
TEST(LinuxSessionLevelTest, BitrateChangesFromAnotherThreadWhileEncoding) {
  for (SessionCodec codec : {SessionCodec::kH264, SessionCodec::kHEVC}) {
    SCOPED_TRACE(codec == SessionCodec::kH264 ? "H264" : "HEVC");
    SessionConfig config{codec, 160, 120, 400'000, 30, kProfileKindHigh, 0, 30};
    auto made = CreateCompressionSession(config, RealClock());
    ASSERT_TRUE(made.has_value());
    auto& s = **made;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> rounds{0};
    std::thread qc([&] {
      for (int i = 0; !done.load(); ++i) {
        if (s.SetBitrate(200'000 + (i % 8) * 100'000) != 0) refused.fetch_add(1);
        s.ForceKeyframe();
        rounds.fetch_add(1);
      }
    });
    int keyframes = 0;
    for (int i = 0; i < 40; ++i) {
      // The calls overlap the frames on their own; these few waits only make
      // sure that some land between frames however the machine schedules
      // the two threads, so the count of keyframes below cannot depend on
      // load.
      if (i % 10 == 5) {
        const int seen = rounds.load();
        if (!qv::test::WaitUntil([&] { return rounds.load() > seen; })) {
          ADD_FAILURE() << "the rate-changing thread never ran";
          break;  // still join it below
        }
      }
      Bytes f = Frame(160, 120, i);
      SessionOutput out;
      if (s.EncodeBGRA(f, &out) != 0) {
        ADD_FAILURE() << "frame " << i << " failed";
        break;  // an ASSERT here would leave the thread unjoined
      }
      EXPECT_FALSE(out.data.empty());
      keyframes += out.keyframe ? 1 : 0;
    }
    done.store(true);
    qc.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(s.FailedFrames(), 0);
    EXPECT_GT(keyframes, 2);  // more than the periodic two: the requests arrived
  }
}

TEST(LinuxSessionLevelTest, Probes) {
  EXPECT_TRUE(H264EncoderAvailable());
  EXPECT_TRUE(HEVCEncoderProbe());
  EXPECT_EQ(HEVCEncoderAvailable(), HEVCEncoderEnabled());
  SessionConfig odd{SessionCodec::kH264, 1919, 1080, 1'000'000, 30, kProfileKindHigh, 0, 30};
  auto made = CreateCompressionSession(odd, RealClock());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "h264_create_failed: -12902");
}

// A busy screen (random pixels each frame, as a video or a scrolling page
// looks to the encoder) is no reason for a keyframe: they come from the
// interval and from requests only.
TEST(LinuxSessionKeyframeTest, ABusyScreenBringsNoKeyframesOfItsOwn) {
  constexpr int kW = 320, kH = 240, kFrames = 90;
  SessionConfig config{
      SessionCodec::kH264, kW, kH, 600'000, 30, kProfileKindConstrainedBaseline, 0, 450};
  auto made = CreateCompressionSession(config, RealClock());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& session = **made;
  std::uint32_t seed = 1;
  int keyframes = 0;
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = Frame(kW, kH, i);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
        for (int k = 0; k < 3; ++k) {
          seed = seed * 1103515245u + 12345u;
          p[k] = static_cast<std::uint8_t>(seed >> 16);
        }
      }
    }
    SessionOutput out;
    ASSERT_EQ(session.EncodeBGRA(f, &out), 0) << "frame " << i;
    keyframes += out.keyframe ? 1 : 0;
    if (i == 0) {
      EXPECT_TRUE(out.keyframe);
    }
  }
  EXPECT_EQ(keyframes, 1);
}

}  // namespace
}  // namespace qv::platform
