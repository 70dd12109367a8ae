// H.264 levels and profiles as Annex A of the standard defines them: the
// level limits of Table A-1, the bitrate factors of Table A-2, and the
// sub-profiles (what a decoder must support) that a profile_idc and its
// constraint flags name.
//
// Everything here is a pure function: no state, no locks, safe from any
// thread. Codec negotiation, the encoders and the format-parameter checks of
// this folder share these definitions so that they never disagree on what a
// level allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// One level of Annex A. `idc` is level_idc: ten times the major number plus
// the minor number (31 is 3.1, 50 is 5). Level 1b keeps the level_idc it was
// read from (11 with constraint_set3, or 9) in `idc`; its limits and its rank
// do not depend on `idc`. The zero value means "no level".
struct H264Level {
  int idc = 0;
  bool one_b = false;

  bool IsZero() const { return idc == 0 && !one_b; }
  // 105 for 1b (between 1 and 1.1), else 10 × idc. Levels compare by rank
  // only.
  int Rank() const { return one_b ? 105 : 10 * idc; }
  // "1b", "" for the zero level, else major.minor ("3.1", "5.0", "1.0").
  std::string String() const;

  friend bool operator==(const H264Level&, const H264Level&) = default;
};

// Lets Sprintf print a level with %s and %v.
std::string FormatValue(const H264Level& level);

// What a decoder must support: one of the four names below, or empty for
// none.
using H264SubProfile = std::string;
inline constexpr std::string_view kH264SubProfileConstrainedBaseline = "constrained-baseline";
inline constexpr std::string_view kH264SubProfileBaseline = "baseline";
inline constexpr std::string_view kH264SubProfileMain = "main";
inline constexpr std::string_view kH264SubProfileHigh = "high";

// Constraint flag bits as they sit in the second byte of a profile-level-id
// (profile-iop) and of an SPS.
inline constexpr int kH264ConstraintSet0 = 0x80;
inline constexpr int kH264ConstraintSet1 = 0x40;
inline constexpr int kH264ConstraintSet2 = 0x20;
inline constexpr int kH264ConstraintSet3 = 0x10;

// The sub-profile named by profile_idc and profile-iop; empty when either is
// outside 0..255, when set4, set5 or a reserved bit is set, or when the pair
// names nothing we negotiate (constrained high, main with set2 alone, high
// with any flag...).
H264SubProfile H264SubProfileFrom(int profile_idc, int profile_iop);

// The level named by level_idc under profile_idc and profile-iop, or the zero
// level. Level 1b is level_idc 11 with constraint_set3 or level_idc 9 without
// it, and exists only for the Baseline, Main and Extended profiles (66, 77,
// 88); every other level is a row of Table A-1.
H264Level H264LevelFromBytes(int profile_idc, int profile_iop, int level_idc);

// MaxFS (macroblocks) and MaxMBPS (macroblocks per second) of Table A-1.
struct H264LevelLimit {
  std::int64_t max_fs = 0;
  std::int64_t max_mbps = 0;
};

// The limits of `level`: 99 and 1485 for any 1b level; nothing for a
// level_idc without a row (rows are 10 to 62 as Table A-1 lists them).
std::optional<H264LevelLimit> H264LevelLimits(H264Level level);

// MaxBR in kbit/s (the Baseline, Main and Extended column) by level_idc alone;
// there is no row for 9, so 1b has no MaxBR of its own.
std::optional<std::int64_t> H264LevelMaxBRKbps(int level_idc);

// The maximum bitrate in bits per second of a level for an encoder profile
// name: MaxBR × 1250 (Table A-2's High factor) when the name is "high" or
// empty, × 1000 for any other name; nothing for a level_idc outside the table
// (9 included).
std::optional<std::int64_t> H264LevelMaxBitrate(int level_idc, std::string_view profile);

struct H264FittedBitrate {
  int level_idc = 0;
  std::int64_t bitrate = 0;

  friend bool operator==(const H264FittedBitrate&, const H264FittedBitrate&) = default;
};

// Makes `bitrate` fit a level: unchanged when level_idc is 0, the bitrate is
// not above 0, the level is unknown or its maximum already holds the
// bitrate. Otherwise the first higher level, up to the receiver's maximum
// (up to 5.2 when that is the zero level or above 5.2), whose maximum holds
// the bitrate, with the bitrate unchanged; when none does, the highest level
// tried with its maximum bitrate, so the bitrate is capped. Levels 6 and above
// are never reached.
H264FittedBitrate FitH264BitrateToLevel(int level_idc, H264Level receiver_max,
                                        std::string_view profile, std::int64_t bitrate);

// Frame size in macroblocks: ceil(width / 16) by ceil(height / 16).
struct H264MacroblockCount {
  std::int64_t wide = 0;
  std::int64_t high = 0;
  std::int64_t total = 0;
};

// Nothing when a side is below 1 or above 2^63 − 16, or when the product
// does not fit a signed 64-bit integer.
std::optional<H264MacroblockCount> H264Macroblocks(std::int64_t width, std::int64_t height);

// frame_rate × macroblocks, or nothing when macroblocks is negative or the
// product overflows a signed 64-bit integer.
std::optional<std::int64_t> H264CheckedMul(std::int64_t macroblocks, std::int64_t frame_rate);

// Whether a stream of sub-profile `actual` decodes where `negotiated` was
// agreed: each accepts itself, and "baseline" also accepts
// "constrained-baseline" (a subset of it).
bool H264SubProfileDecodable(std::string_view negotiated, std::string_view actual);

}  // namespace qv::platform
