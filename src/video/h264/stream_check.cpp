#include "video/h264/stream_check.h"

#include <array>

#include "core/format.h"

namespace qv::video {
namespace {

// The levels a session may be set to. Below 3.1 a desktop stream is not
// worth sending, so smaller levels are never chosen.
constexpr std::array<int, 11> kSelectableLevels = {31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};

struct Requirement {
  std::int64_t macroblocks = 0;
  std::int64_t macroblock_rate = 0;
};

}  // namespace

std::optional<platform::H264Level> SelectH264LevelForGeometries(
    std::span<const H264FrameGeometry> geometries, std::int64_t frame_rate,
    const H264Capability& capability) {
  if (!capability.Parsed() || frame_rate <= 0) return std::nullopt;
  std::vector<Requirement> requirements;
  requirements.reserve(geometries.size());
  for (const H264FrameGeometry& g : geometries) {
    const std::optional<platform::H264MacroblockCount> count =
        platform::H264Macroblocks(g.width, g.height);
    if (!count) return std::nullopt;
    const std::optional<std::int64_t> rate = platform::H264CheckedMul(count->total, frame_rate);
    if (!rate) return std::nullopt;
    if (capability.max_fs > 0 && count->total > capability.max_fs) return std::nullopt;
    if (capability.max_mbps > 0 && *rate > capability.max_mbps) return std::nullopt;
    requirements.push_back({count->total, *rate});
  }
  const int ceiling = capability.receiver_max_level.Rank();
  for (int idc : kSelectableLevels) {
    const platform::H264Level level{idc, false};
    if (level.Rank() > ceiling) return std::nullopt;
    // Table A-1 only: the receiver's max-fs / max-mbps say what it decodes,
    // not what the level promises to other decoders.
    const std::optional<platform::H264LevelLimit> limits = platform::H264LevelLimits(level);
    if (!limits) continue;
    bool fits = true;
    for (const Requirement& r : requirements) {
      if (r.macroblocks > limits->max_fs || r.macroblock_rate > limits->max_mbps) {
        fits = false;
        break;
      }
    }
    if (fits) return level;
  }
  return std::nullopt;
}

H264StreamCheck CheckH264ActualStream(int profile_idc, int constraint_flags, int level_idc,
                                      std::int64_t width, std::int64_t height, std::int64_t fps,
                                      const H264Capability& capability) {
  H264StreamCheck check;
  check.width = width;
  check.height = height;
  check.fps = fps;
  check.profile_idc = profile_idc;
  check.constraint_flags = constraint_flags;
  check.negotiated_sub_profile = capability.sub_profile;
  check.negotiated_level = capability.level;
  check.receiver_max_level = capability.receiver_max_level;
  check.receiver_max_level_assumed = capability.receiver_max_level_assumed;
  const auto finish = [&check]() -> H264StreamCheck {
    check.ok = check.reasons.empty();
    return std::move(check);
  };

  if (!capability.Parsed()) {
    check.reasons.push_back("H.264 capability is not parsed");
    return finish();
  }
  check.actual_sub_profile = platform::H264SubProfileFrom(profile_idc, constraint_flags);
  if (check.actual_sub_profile.empty()) {
    check.reasons.push_back(
        Sprintf("actual SPS profile/constraint bytes %02x%02x are unknown or unsupported",
                profile_idc, constraint_flags));
    return finish();
  }
  check.actual_level = platform::H264LevelFromBytes(profile_idc, constraint_flags, level_idc);
  if (check.actual_level.IsZero()) {
    check.reasons.push_back(
        Sprintf("actual SPS level %02x for profile %02x is unknown or unsupported", level_idc,
                profile_idc));
    return finish();
  }
  if (!platform::H264SubProfileDecodable(capability.sub_profile, check.actual_sub_profile)) {
    check.reasons.push_back(
        Sprintf("actual sub-profile %q is not decodable under negotiated sub-profile %q",
                check.actual_sub_profile, capability.sub_profile));
  }
  if (check.actual_level.Rank() > capability.receiver_max_level.Rank()) {
    check.reasons.push_back(Sprintf("actual level %s exceeds receiver maximum level %s",
                                    check.actual_level, capability.receiver_max_level));
  }
  const std::optional<platform::H264MacroblockCount> count =
      platform::H264Macroblocks(width, height);
  if (!count) {
    check.reasons.push_back(Sprintf("frame geometry %dx%d is invalid", width, height));
    return finish();
  }
  check.macroblocks_wide = count->wide;
  check.macroblocks_high = count->high;
  check.macroblocks = count->total;
  if (fps < 1) {
    check.reasons.push_back(Sprintf("frame rate %d is invalid", fps));
    return finish();
  }
  const std::optional<std::int64_t> rate = platform::H264CheckedMul(count->total, fps);
  if (!rate) {
    check.reasons.push_back(
        Sprintf("macroblock rate overflows for %dx%d at %d fps", width, height, fps));
    return finish();
  }
  check.macroblock_rate = *rate;
  const std::optional<platform::H264LevelLimit> limits =
      platform::H264LevelLimits(check.actual_level);
  if (!limits) {
    check.reasons.push_back(
        Sprintf("no level table entry for actual level %s", check.actual_level));
    return finish();
  }
  check.max_fs = limits->max_fs;
  if (capability.max_fs > 0 && capability.max_fs > check.max_fs) {
    check.max_fs = capability.max_fs;
    check.max_fs_raised = true;
  }
  check.max_mbps = limits->max_mbps;
  if (capability.max_mbps > 0 && capability.max_mbps > check.max_mbps) {
    check.max_mbps = capability.max_mbps;
    check.max_mbps_raised = true;
  }
  if (check.macroblocks > check.max_fs) {
    check.reasons.push_back(Sprintf("macroblock count %d exceeds limit %d for level %s",
                                    check.macroblocks, check.max_fs, check.actual_level));
  }
  if (check.macroblock_rate > check.max_mbps) {
    check.reasons.push_back(Sprintf("macroblock rate %d exceeds limit %d for level %s",
                                    check.macroblock_rate, check.max_mbps, check.actual_level));
  }
  return finish();
}

}  // namespace qv::video
