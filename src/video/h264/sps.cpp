#include "video/h264/sps.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "platform/h264level/level.h"

namespace qv::video {
namespace {

constexpr int kNalTypeSPS = 7;
constexpr std::size_t kSPSPrefixBytes = 16;

}  // namespace

bool H264Profile::Valid() const {
  return name_ == kH264ProfileConstrainedBaseline || name_ == kH264ProfileBaseline ||
         name_ == kH264ProfileMain || name_ == kH264ProfileHigh;
}

std::string H264Profile::EncoderProfileName() const {
  if (name_ == kH264ProfileBaseline) return "H264_Baseline";
  if (name_ == kH264ProfileConstrainedBaseline) return "H264_ConstrainedBaseline";
  if (name_ == kH264ProfileMain) return "H264_Main";
  return "H264_High";
}

std::string SPSProfileLevel::ProfileLevelID() const {
  return Sprintf("%02x%02x%02x", profile_idc, constraint_flags, level_idc);
}

H264Profile SPSProfileLevel::Profile() const {
  switch (profile_idc) {
    case 66:
      return H264Profile((constraint_flags & platform::kH264ConstraintSet1) != 0
                             ? kH264ProfileConstrainedBaseline
                             : kH264ProfileBaseline);
    case 77:
      return H264Profile(kH264ProfileMain);
    case 100:
      return H264Profile(kH264ProfileHigh);
    default:
      return H264Profile();
  }
}

bool SPSProfileLevel::MatchesProfile(const H264Profile& profile) const {
  const std::string& name = profile.name();
  const bool set1 = (constraint_flags & platform::kH264ConstraintSet1) != 0;
  if (name == kH264ProfileHigh || name.empty()) return profile_idc == 100;
  if (name == kH264ProfileMain) return profile_idc == 77;
  if (name == kH264ProfileBaseline) return profile_idc == 66 && !set1;
  if (name == kH264ProfileConstrainedBaseline) return profile_idc == 66 && set1;
  return false;
}

json::Value SPSProfileLevelJSON(const SPSProfileLevel& sps) {
  json::Value v = json::Value::object();
  v["profileIdc"] = sps.profile_idc;
  v["constraintFlags"] = sps.constraint_flags;
  v["levelIdc"] = sps.level_idc;
  return v;
}

std::vector<std::uint8_t> H264RBSPPrefix(std::span<const std::uint8_t> nal, std::size_t max_bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(std::min(nal.size(), max_bytes));
  int zeros = 0;
  for (std::size_t i = 0; i < nal.size() && out.size() < max_bytes; ++i) {
    const std::uint8_t b = nal[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<SPSProfileLevel> ParseAnnexBSPS(std::span<const std::uint8_t> stream) {
  const std::size_t n = stream.size();
  std::size_t p = 0;
  // p + 3 < n: the four bytes at p exist, so both start-code forms can be
  // tested without reading past the end.
  while (p + 3 < n) {
    std::size_t code = 0;
    if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 0 && stream[p + 3] == 1) {
      code = 4;
    } else if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1) {
      code = 3;
    } else {
      ++p;
      continue;
    }
    const std::size_t header = p + code;
    if (header >= n) return std::nullopt;
    if ((stream[header] & 0x1f) != kNalTypeSPS) {
      p = header + 1;
      continue;
    }
    const std::vector<std::uint8_t> rbsp = H264RBSPPrefix(stream.subspan(header), kSPSPrefixBytes);
    if (rbsp.size() < 4 || (rbsp[0] & 0x80) != 0 || rbsp[1] == 0 || rbsp[3] == 0) {
      return std::nullopt;
    }
    return SPSProfileLevel{rbsp[1], rbsp[2], rbsp[3]};
  }
  return std::nullopt;
}

}  // namespace qv::video
