#include "platform/h264level/level.h"

#include <array>
#include <limits>

#include "core/format.h"

namespace qv::platform {
namespace {

struct LevelRow {
  int level_idc;
  std::int64_t max_fs;
  std::int64_t max_mbps;
  std::int64_t max_br_kbps;
};

// ITU-T H.264 Table A-1, in level order. 1b has no row: it borrows the limits
// of level 1, and level_idc 11 here is level 1.1.
constexpr std::array<LevelRow, 19> kLevelTable = {{
    {10, 99, 1485, 64},
    {11, 396, 3000, 192},
    {12, 396, 6000, 384},
    {13, 396, 11880, 768},
    {20, 396, 11880, 2000},
    {21, 792, 19800, 4000},
    {22, 1620, 20250, 4000},
    {30, 1620, 40500, 10000},
    {31, 3600, 108000, 14000},
    {32, 5120, 216000, 20000},
    {40, 8192, 245760, 20000},
    {41, 8192, 245760, 50000},
    {42, 8704, 522240, 50000},
    {50, 22080, 589824, 135000},
    {51, 36864, 983040, 240000},
    {52, 36864, 2073600, 240000},
    {60, 139264, 4177920, 240000},
    {61, 139264, 8355840, 480000},
    {62, 139264, 16711680, 800000},
}};

constexpr H264LevelLimit kLevel1bLimits = {99, 1485};

// Rank of level 5.2: the highest level a bitrate fit climbs to.
constexpr int kFitCeilingRank = 520;

const LevelRow* FindRow(int level_idc) {
  for (const LevelRow& row : kLevelTable) {
    if (row.level_idc == level_idc) return &row;
  }
  return nullptr;
}

bool IsBaselineMainOrExtended(int profile_idc) {
  return profile_idc == 66 || profile_idc == 77 || profile_idc == 88;
}

}  // namespace

std::string H264Level::String() const {
  if (one_b) return "1b";
  if (IsZero()) return "";
  return Sprintf("%d.%d", idc / 10, idc % 10);
}

std::string FormatValue(const H264Level& level) { return level.String(); }

H264SubProfile H264SubProfileFrom(int profile_idc, int profile_iop) {
  // Negative values cannot come from a byte; treating them as bit patterns
  // would invent flags, so they name nothing.
  if (profile_idc < 0 || profile_idc >= 256 || profile_iop < 0 || profile_iop >= 256) return "";
  // set4, set5 and the two reserved bits: nothing we negotiate uses them.
  if ((profile_iop & 0x0f) != 0) return "";
  const bool set0 = (profile_iop & kH264ConstraintSet0) != 0;
  const bool set1 = (profile_iop & kH264ConstraintSet1) != 0;
  const bool set2 = (profile_iop & kH264ConstraintSet2) != 0;
  switch (profile_idc) {
    case 66:
      return std::string(set1 ? kH264SubProfileConstrainedBaseline : kH264SubProfileBaseline);
    case 77:
      if (set0) return std::string(kH264SubProfileConstrainedBaseline);
      if (set2) return "";
      return std::string(kH264SubProfileMain);
    case 88:
      if (!set0) return "";
      return std::string(set1 ? kH264SubProfileConstrainedBaseline : kH264SubProfileBaseline);
    case 100:
      if (profile_iop != 0) return "";
      return std::string(kH264SubProfileHigh);
    default:
      return "";
  }
}

H264Level H264LevelFromBytes(int profile_idc, int profile_iop, int level_idc) {
  if (level_idc >= 256) return {};
  const bool set3 = (profile_iop & kH264ConstraintSet3) != 0;
  if (IsBaselineMainOrExtended(profile_idc)) {
    if (level_idc == 11 && set3) return {11, true};
    if (level_idc == 9) return set3 ? H264Level{} : H264Level{9, true};
  }
  if (level_idc == 9) return {};
  if (FindRow(level_idc) == nullptr) return {};
  return {level_idc, false};
}

std::optional<H264LevelLimit> H264LevelLimits(H264Level level) {
  if (level.one_b) return kLevel1bLimits;
  const LevelRow* row = FindRow(level.idc);
  if (row == nullptr) return std::nullopt;
  return H264LevelLimit{row->max_fs, row->max_mbps};
}

std::optional<std::int64_t> H264LevelMaxBRKbps(int level_idc) {
  const LevelRow* row = FindRow(level_idc);
  if (row == nullptr) return std::nullopt;
  return row->max_br_kbps;
}

std::optional<std::int64_t> H264LevelMaxBitrate(int level_idc, std::string_view profile) {
  const std::optional<std::int64_t> kbps = H264LevelMaxBRKbps(level_idc);
  if (!kbps) return std::nullopt;
  const std::int64_t factor = (profile == kH264SubProfileHigh || profile.empty()) ? 1250 : 1000;
  return *kbps * factor;
}

H264FittedBitrate FitH264BitrateToLevel(int level_idc, H264Level receiver_max,
                                        std::string_view profile, std::int64_t bitrate) {
  const H264FittedBitrate unchanged{level_idc, bitrate};
  if (level_idc == 0 || bitrate <= 0) return unchanged;
  const std::optional<std::int64_t> current_max = H264LevelMaxBitrate(level_idc, profile);
  if (!current_max || *current_max >= bitrate) return unchanged;

  int ceiling = receiver_max.Rank();
  if (receiver_max.IsZero() || ceiling > kFitCeilingRank) ceiling = kFitCeilingRank;

  // The level is a table row here (its maximum is known), so 10 × level_idc
  // cannot overflow.
  const int from_rank = 10 * level_idc;
  int last = level_idc;
  std::int64_t last_max = *current_max;
  for (const LevelRow& row : kLevelTable) {
    const int rank = 10 * row.level_idc;
    if (rank <= from_rank || rank > ceiling) continue;
    const std::int64_t max = *H264LevelMaxBitrate(row.level_idc, profile);
    if (max >= bitrate) return {row.level_idc, bitrate};
    last = row.level_idc;
    last_max = max;
  }
  return {last, last_max};
}

std::optional<H264MacroblockCount> H264Macroblocks(std::int64_t width, std::int64_t height) {
  constexpr std::int64_t kMaxSide = std::numeric_limits<std::int64_t>::max() - 15;  // 2^63 − 16
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  H264MacroblockCount count;
  count.wide = (width + 15) / 16;
  count.high = (height + 15) / 16;
  if (__builtin_mul_overflow(count.wide, count.high, &count.total)) return std::nullopt;
  return count;
}

std::optional<std::int64_t> H264CheckedMul(std::int64_t macroblocks, std::int64_t frame_rate) {
  if (macroblocks < 0) return std::nullopt;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(macroblocks, frame_rate, &product)) return std::nullopt;
  return product;
}

bool H264SubProfileDecodable(std::string_view negotiated, std::string_view actual) {
  if (negotiated == kH264SubProfileHigh || negotiated == kH264SubProfileMain ||
      negotiated == kH264SubProfileConstrainedBaseline) {
    return actual == negotiated;
  }
  if (negotiated == kH264SubProfileBaseline) {
    return actual == kH264SubProfileBaseline || actual == kH264SubProfileConstrainedBaseline;
  }
  return false;
}

}  // namespace qv::platform
