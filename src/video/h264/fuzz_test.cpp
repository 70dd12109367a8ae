// Random and truncated input for the parsers of outside input. Bounded
// loops with fixed seeds, so a failure reproduces; run under ASan/UBSan they
// show any read past a buffer. Besides not crashing, every result must be
// consistent with itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/format.h"
#include "platform/h264level/level.h"
#include "video/h264/capability.h"
#include "video/h264/sps.h"
#include "video/h264/stream_check.h"

namespace qv::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream of pieces that make start codes, NAL headers, zero runs and
// escapes likely, so that every branch of the scanner is reached.
Bytes RandomStream(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pieces(0, 8);
  std::uniform_int_distribution<int> kind(0, 8);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> small(0, 3);
  static constexpr std::uint8_t kHeaders[] = {0x67, 0x27, 0xe7, 0x68, 0x09, 0x06, 0x65};
  static constexpr std::uint8_t kProfiles[] = {0x00, 0x42, 0x4d, 0x64, 0x58};
  Bytes out;
  for (int n = pieces(rng); n > 0; --n) {
    switch (kind(rng)) {
      case 0:
        out.insert(out.end(), {0x00, 0x00, 0x01});
        break;
      case 1:
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
        break;
      case 2:
        out.push_back(kHeaders[any(rng) % std::size(kHeaders)]);
        break;
      case 3:  // profile, flags, level
        out.push_back(kProfiles[any(rng) % std::size(kProfiles)]);
        out.push_back(static_cast<std::uint8_t>(any(rng)));
        out.push_back(static_cast<std::uint8_t>(small(rng) == 0 ? 0 : any(rng)));
        break;
      case 4:
        out.insert(out.end(), static_cast<std::size_t>(small(rng) + 1), 0x00);
        break;
      case 5:
        out.push_back(0x03);
        break;
      case 6:  // a whole SPS head
        out.insert(out.end(), {0x00, 0x00, 0x01, 0x67});
        out.push_back(kProfiles[any(rng) % std::size(kProfiles)]);
        out.push_back(static_cast<std::uint8_t>(any(rng)));
        out.push_back(static_cast<std::uint8_t>(any(rng)));
        break;
      default:
        for (int k = small(rng); k >= 0; --k) out.push_back(static_cast<std::uint8_t>(any(rng)));
        break;
    }
  }
  return out;
}

void CheckSPSResult(const Bytes& stream) {
  const auto sps = ParseAnnexBSPS(stream);
  if (!sps) return;
  EXPECT_GE(sps->profile_idc, 1);
  EXPECT_LE(sps->profile_idc, 255);
  EXPECT_GE(sps->constraint_flags, 0);
  EXPECT_LE(sps->constraint_flags, 255);
  EXPECT_GE(sps->level_idc, 1);
  EXPECT_LE(sps->level_idc, 255);
  EXPECT_EQ(sps->ProfileLevelID().size(), 6u);
  // Scanning stops at the first SPS, so bytes after the stream cannot
  // change what was found.
  Bytes longer = stream;
  longer.insert(longer.end(), {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28});
  EXPECT_EQ(ParseAnnexBSPS(longer), sps);
}

TEST(H264FuzzTest, AnnexBSPSParserOnRandomBytes) {
  std::mt19937_64 rng(0x5eed264);
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes stream = RandomStream(rng);
    SCOPED_TRACE(
        HexEncode(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size())));
    CheckSPSResult(stream);
    if (ParseAnnexBSPS(stream)) ++found;
    // Every cut of the stream, each from a buffer of exactly that size so
    // that ASan sees a read past it.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
      const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      CheckSPSResult(prefix);
    }
    const Bytes rbsp = H264RBSPPrefix(stream, 16);
    EXPECT_LE(rbsp.size(), std::min<std::size_t>(16, stream.size()));
  }
  // The generator must reach the parser's success path too, or the loop
  // tests only the early exits.
  EXPECT_GT(found, 2000);
}

std::string RandomFmtp(std::mt19937_64& rng) {
  static const std::vector<std::string> kTokens = {
      "profile-level-id",
      "packetization-mode",
      "level-asymmetry-allowed",
      "max-recv-level",
      "max-fs",
      "max-mbps",
      "max-br",
      "max-fr",
      "sprop-parameter-sets",
      "a=fmtp:96 ",
      "=",
      "=",
      ";",
      ";",
      " ",
      "\t",
      "42e01f",
      "640034",
      "4d001f",
      "42001f",
      "64001f",
      "42f00b",
      "420009",
      "e034",
      "e01f",
      "8034",
      "1",
      "0",
      "2",
      "-1",
      "+1",
      "3600",
      "8192",
      "36864",
      "2073600",
      "99999999999999999999",
      "0x1f",
      "\xc2\xa0",
      "\xff",
      "A",
      "E",
      "z",
      "",
  };
  std::uniform_int_distribution<int> count(0, 14);
  std::uniform_int_distribution<std::size_t> token(0, kTokens.size() - 1);
  std::uniform_int_distribution<int> raw(0, 9);
  std::uniform_int_distribution<int> any(0, 255);
  std::string out;
  for (int n = count(rng); n > 0; --n) {
    if (raw(rng) == 0) {
      out.push_back(static_cast<char>(any(rng)));
    } else {
      out += kTokens[token(rng)];
    }
  }
  return out;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void CheckCapability(std::string_view text) {
  auto parsed = ParseH264Capability(text);
  if (!parsed) {
    const std::string& msg = parsed.error().Text();
    EXPECT_FALSE(msg.empty());
    const bool known = msg.find("H.264") != std::string::npos ||
                       msg.starts_with("invalid max-recv-level ") ||
                       msg.starts_with("unsupported max-recv-level ") ||
                       msg.starts_with("max-recv-level ") || msg.starts_with("max-fs ") ||
                       msg.starts_with("max-mbps ") || msg.starts_with("no level table entry");
    EXPECT_TRUE(known) << msg;
    return;
  }
  const H264Capability& cap = *parsed;
  EXPECT_TRUE(cap.Parsed());
  EXPECT_EQ(cap.sub_profile, platform::H264SubProfileFrom(cap.profile_idc, cap.constraint_flags));
  ASSERT_EQ(cap.profile_level_id.size(), 6u);
  EXPECT_TRUE(IsLowerHex(cap.profile_level_id)) << cap.profile_level_id;
  const int level_idc = std::stoi(cap.profile_level_id.substr(4), nullptr, 16);
  EXPECT_EQ(cap.level,
            platform::H264LevelFromBytes(cap.profile_idc, cap.constraint_flags, level_idc));
  EXPECT_EQ(cap.profile_level_id,
            Sprintf("%02x%02x%02x", cap.profile_idc, cap.constraint_flags, level_idc));
  EXPECT_GE(cap.receiver_max_level.Rank(), cap.level.Rank());
  EXPECT_EQ(cap.max_recv_level_present, !cap.max_recv_level.IsZero());
  if (cap.max_recv_level_present) {
    EXPECT_EQ(cap.receiver_max_level, cap.max_recv_level);
    EXPECT_GT(cap.max_recv_level.Rank(), cap.level.Rank());
  } else {
    EXPECT_EQ(cap.receiver_max_level, cap.level);
  }
  EXPECT_GE(cap.packetization_mode, 0);
  EXPECT_LE(cap.packetization_mode, 2);
  if (cap.packetization_mode_absent) {
    EXPECT_EQ(cap.packetization_mode, 0);
  }
  if (cap.level_asymmetry_absent) {
    EXPECT_FALSE(cap.level_asymmetry_allowed);
  }
  const auto limits = platform::H264LevelLimits(cap.receiver_max_level);
  ASSERT_TRUE(limits.has_value());
  if (cap.max_fs != 0) {
    EXPECT_GE(cap.max_fs, limits->max_fs);
  }
  if (cap.max_mbps != 0) {
    EXPECT_GE(cap.max_mbps, limits->max_mbps);
  }
  EXPECT_TRUE(std::is_sorted(cap.unsupported_extensions.begin(), cap.unsupported_extensions.end()));
  EXPECT_EQ(
      std::adjacent_find(cap.unsupported_extensions.begin(), cap.unsupported_extensions.end()),
      cap.unsupported_extensions.end());
  for (const std::string& name : cap.unsupported_extensions) {
    EXPECT_TRUE(name.starts_with("max-")) << name;
    EXPECT_NE(name, "max-fs");
    EXPECT_NE(name, "max-mbps");
    EXPECT_NE(name, "max-recv-level");
  }

  const H264Capability widened = AssumeH264ReceiverCeiling(cap);
  if (widened.receiver_max_level_assumed) {
    EXPECT_EQ(widened.receiver_max_level, (platform::H264Level{52, false}));
    EXPECT_LT(cap.receiver_max_level.Rank(), 520);
  } else {
    EXPECT_EQ(widened, cap);
  }

  // The level choice and the stream check on what was parsed.
  static constexpr H264FrameGeometry kSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
  for (const H264FrameGeometry& g : kSizes) {
    for (std::int64_t fps : {15, 30, 60}) {
      const auto level = SelectH264LevelForGeometries({&g, 1}, fps, widened);
      if (level) {
        EXPECT_GE(level->Rank(), 310);
        EXPECT_LE(level->Rank(), widened.receiver_max_level.Rank());
        const auto lim = platform::H264LevelLimits(*level);
        ASSERT_TRUE(lim.has_value());
        const auto mb = platform::H264Macroblocks(g.width, g.height);
        ASSERT_TRUE(mb.has_value());
        EXPECT_LE(mb->total, lim->max_fs);
        EXPECT_LE(mb->total * fps, lim->max_mbps);
        // A stream at the chosen level with the negotiated profile bytes passes.
        const H264StreamCheck check = CheckH264ActualStream(
            cap.profile_idc, cap.constraint_flags, level->idc, g.width, g.height, fps, widened);
        EXPECT_TRUE(check.ok) << (check.reasons.empty() ? "" : check.reasons.front());
      }
    }
  }
}

TEST(H264FuzzTest, CapabilityParserOnRandomText) {
  std::mt19937_64 rng(0xf00d264);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = RandomFmtp(rng);
    SCOPED_TRACE(Quote(text));
    CheckCapability(text);
    if (ParseH264Capability(text)) ++parsed;
  }
  EXPECT_GT(parsed, 2000);
}

TEST(H264FuzzTest, CapabilityParserOnCutAndMutatedBrowserLines) {
  const char* const kLines[] = {
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
      "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
      "max-fs=12288;max-fr=60;profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode="
      "1",
      "profile-level-id=42e01f;max-recv-level=e034;max-fs=36864;max-mbps=2073600",
  };
  std::mt19937_64 rng(0xcafe264);
  std::uniform_int_distribution<int> any(0, 255);
  for (const char* line : kLines) {
    const std::string full = line;
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
      // A heap copy of exactly the cut length, so ASan sees a read past it.
      const std::string prefix = full.substr(0, cut);
      SCOPED_TRACE(Quote(prefix));
      CheckCapability(prefix);
      CheckCapability(full.substr(cut));
    }
    for (int i = 0; i < 2000; ++i) {
      std::string mutated = full;
      std::uniform_int_distribution<std::size_t> at(0, mutated.size() - 1);
      mutated[at(rng)] = static_cast<char>(any(rng));
      SCOPED_TRACE(Quote(mutated));
      CheckCapability(mutated);
    }
  }
}

TEST(H264FuzzTest, StreamCheckAndFitOnRandomNumbers) {
  std::mt19937_64 rng(0xbeef264);
  std::uniform_int_distribution<int> byte(-2, 257);
  std::uniform_int_distribution<std::int64_t> any64(std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max());
  std::uniform_int_distribution<std::int64_t> size(-2, 9000);
  const H264Capability cap = *ParseH264Capability(
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034");
  for (int i = 0; i < 20000; ++i) {
    const bool huge = i % 4 == 0;
    const std::int64_t w = huge ? any64(rng) : size(rng);
    const std::int64_t h = huge ? any64(rng) : size(rng);
    const std::int64_t fps = huge ? any64(rng) : size(rng) / 100;
    const H264StreamCheck check =
        CheckH264ActualStream(byte(rng), byte(rng), byte(rng), w, h, fps, cap);
    EXPECT_EQ(check.ok, check.reasons.empty());
    if (check.ok) {
      EXPECT_LE(check.macroblocks, check.max_fs);
      EXPECT_LE(check.macroblock_rate, check.max_mbps);
    }

    const int level_idc = byte(rng) % 70;
    const std::int64_t bitrate = huge ? any64(rng) : size(rng) * 100000;
    const platform::H264Level receiver = platform::H264LevelFromBytes(100, 0, byte(rng) % 70);
    const platform::H264FittedBitrate fit =
        platform::FitH264BitrateToLevel(level_idc, receiver, "high", bitrate);
    EXPECT_LE(fit.bitrate, bitrate);
    EXPECT_GE(fit.level_idc, level_idc);
    if (fit.level_idc != level_idc) {
      EXPECT_LE(fit.level_idc, 52);
    }
    if (fit.bitrate != bitrate) {
      EXPECT_EQ(platform::H264LevelMaxBitrate(fit.level_idc, "high"), std::optional(fit.bitrate));
    }
  }
}

}  // namespace
}  // namespace qv::video
