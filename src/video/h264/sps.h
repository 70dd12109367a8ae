// Encoder profiles, and the profile and level an encoder actually wrote into
// the sequence parameter set (SPS) of an Annex B stream.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv::video {

// An encoder profile as the encoder configuration names it:
// "constrained-baseline", "baseline", "main" or "high"; empty means automatic
// (which the encoders treat as High).
class H264Profile {
 public:
  H264Profile() = default;
  explicit H264Profile(std::string_view name) : name_(name) {}

  const std::string& name() const { return name_; }
  bool empty() const { return name_.empty(); }

  // One of the four names.
  bool Valid() const;
  // The encoder's own profile key: "H264_Baseline",
  // "H264_ConstrainedBaseline", "H264_Main", else "H264_High" (the empty
  // profile included).
  std::string EncoderProfileName() const;

  friend bool operator==(const H264Profile&, const H264Profile&) = default;

 private:
  std::string name_;
};

inline constexpr std::string_view kH264ProfileConstrainedBaseline = "constrained-baseline";
inline constexpr std::string_view kH264ProfileBaseline = "baseline";
inline constexpr std::string_view kH264ProfileMain = "main";
inline constexpr std::string_view kH264ProfileHigh = "high";

// The profile_idc, constraint flags and level_idc bytes of an SPS.
struct SPSProfileLevel {
  int profile_idc = 0;
  int constraint_flags = 0;
  int level_idc = 0;

  // The three bytes as six lower-case hex digits, as SDP writes a
  // profile-level-id ("42e01f").
  std::string ProfileLevelID() const;
  // The encoder profile this SPS is: 66 is "constrained-baseline" with
  // constraint_set1, else "baseline"; 77 "main"; 100 "high"; any other
  // profile_idc gives the empty profile.
  H264Profile Profile() const;
  // Whether this SPS is what `profile` asked for; the empty profile asks for
  // High.
  bool MatchesProfile(const H264Profile& profile) const;

  friend bool operator==(const SPSProfileLevel&, const SPSProfileLevel&) = default;
};

// {"profileIdc":..,"constraintFlags":..,"levelIdc":..}
json::Value SPSProfileLevelJSON(const SPSProfileLevel& sps);

// At most `max_bytes` bytes of the NAL unit that starts at nal[0] (its header
// included) with emulation-prevention bytes removed: each 0x03 that follows
// two copied zero bytes is dropped and the zero count starts again.
std::vector<std::uint8_t> H264RBSPPrefix(std::span<const std::uint8_t> nal, std::size_t max_bytes);

// The profile and level of the first SPS (NAL unit type 7 after a three- or
// four-byte start code) of an Annex B stream. Nothing when the stream has no
// SPS, or when that first SPS is shorter than 4 bytes, has the forbidden bit
// set, or has profile_idc or level_idc 0; later SPS units are not examined.
std::optional<SPSProfileLevel> ParseAnnexBSPS(std::span<const std::uint8_t> stream);

}  // namespace qv::video
