// What a viewer's browser says it decodes: the H.264 format parameters of an
// SDP offer (RFC 6184: profile-level-id, packetization-mode,
// level-asymmetry-allowed, max-recv-level, max-fs, max-mbps), parsed into an
// H264Capability.
//
// Input comes from the network and is parsed strictly: every failure is an
// error value naming the offending parameter, never a guess. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/h264level/level.h"

namespace qv::video {

struct H264Capability {
  std::string profile_level_id;  // lower case; "42000a" when absent
  bool profile_level_id_absent = false;
  int profile_idc = 0;       // first byte of profile-level-id
  int constraint_flags = 0;  // second byte (profile-iop)
  platform::H264SubProfile sub_profile;
  platform::H264Level level;   // from the third byte
  int packetization_mode = 0;  // 0, 1 or 2
  bool packetization_mode_absent = false;
  bool level_asymmetry_allowed = false;
  bool level_asymmetry_absent = false;
  platform::H264Level max_recv_level;  // zero when absent
  bool max_recv_level_present = false;
  // The highest level the receiver decodes: max-recv-level when present,
  // else `level`; 5.2 when assumed.
  platform::H264Level receiver_max_level;
  bool receiver_max_level_assumed = false;
  std::int64_t max_fs = 0;    // macroblocks; 0 when absent
  std::int64_t max_mbps = 0;  // macroblocks per second; 0 when absent
  // Every other parameter whose name begins "max-", sorted ascending.
  std::vector<std::string> unsupported_extensions;

  // A capability the level choice and the stream check accept: it names a
  // sub-profile, a level and a receiver maximum.
  bool Parsed() const {
    return !sub_profile.empty() && !level.IsZero() && !receiver_max_level.IsZero();
  }

  friend bool operator==(const H264Capability&, const H264Capability&) = default;
};

// Parses one fmtp line ("a=fmtp:96 profile-level-id=42e01f;...") or its
// parameter text alone. An empty text is the RFC 6184 default: Baseline level
// 1, packetization mode and level asymmetry absent.
Result<H264Capability> ParseH264Capability(std::string_view line);

// Widens the receiver's maximum to level 5.2 (and sets
// receiver_max_level_assumed) when the offer allows level asymmetry, uses
// packetization mode 1, and says nothing else about its limits (no
// max-recv-level, max-fs, max-mbps or other "max-" parameter) while its
// maximum is below 5.2. Browsers that offer only level 3.1 decode far more;
// codec negotiation decides when to rely on that.
H264Capability AssumeH264ReceiverCeiling(H264Capability capability);

}  // namespace qv::video
