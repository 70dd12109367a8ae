// Level choice for the frames an encoder will produce, and the verdict on
// what an encoder actually emitted, both against a viewer's H264Capability.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/h264level/level.h"
#include "video/h264/capability.h"

namespace qv::video {

struct H264FrameGeometry {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The lowest of the levels 3.1, 3.2, 4, 4.1, 4.2, 5, 5.1, 5.2, 6, 6.1, 6.2
// not above the receiver's maximum whose Table A-1 MaxFS and MaxMBPS hold
// every geometry at `frame_rate`. Nothing when the capability is not parsed,
// the frame rate is below 1, a geometry is invalid or overflows, a geometry
// breaks the capability's own max-fs or max-mbps, or no level fits. Levels
// below 3.1 are never chosen; an empty list gives 3.1 when the receiver
// reaches it.
std::optional<platform::H264Level> SelectH264LevelForGeometries(
    std::span<const H264FrameGeometry> geometries, std::int64_t frame_rate,
    const H264Capability& capability);

// The verdict on an emitted stream. Fields are filled as the checks reach
// them; a check that stops early leaves the later fields zero.
struct H264StreamCheck {
  bool ok = false;                   // exactly when `reasons` is empty
  std::vector<std::string> reasons;  // every failed check, in check order
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::int64_t macroblocks_wide = 0;
  std::int64_t macroblocks_high = 0;
  std::int64_t macroblocks = 0;
  std::int64_t macroblock_rate = 0;
  int profile_idc = 0;
  int constraint_flags = 0;
  platform::H264SubProfile actual_sub_profile;
  platform::H264Level actual_level;
  platform::H264SubProfile negotiated_sub_profile;
  platform::H264Level negotiated_level;
  platform::H264Level receiver_max_level;
  bool receiver_max_level_assumed = false;
  // The limits applied: the actual level's, raised to the capability's
  // max-fs / max-mbps where those are larger.
  std::int64_t max_fs = 0;
  std::int64_t max_mbps = 0;
  bool max_fs_raised = false;
  bool max_mbps_raised = false;
};

// Checks an emitted SPS (its profile_idc, constraint flags and level_idc) and
// the frame size and rate against the negotiated capability: the sub-profile
// must decode under the negotiated one, the level must not exceed the
// receiver's maximum, and the frames must fit the level's MaxFS and MaxMBPS
// (or the receiver's larger max-fs / max-mbps). Never fails; callers read
// `ok` and join `reasons` with "; ".
H264StreamCheck CheckH264ActualStream(int profile_idc, int constraint_flags, int level_idc,
                                      std::int64_t width, std::int64_t height, std::int64_t fps,
                                      const H264Capability& capability);

}  // namespace qv::video
