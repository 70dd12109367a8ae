// H.264 admission: whether the viewer can decode every parameter set the
// host will send, for the current geometry and every warm one. The viewer's
// receiver capability (with the host's assumption about level asymmetry),
// the recipe table and how a preferred profile picks from it, the recipes
// for a capability, the preparation of a started encoder with the check of
// its real SPS, the warm-geometry check and the session policy check. Pure
// functions, except PrepareCandidate, which primes the given encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "video/contracts/encoder.h"
#include "video/h264/capability.h"
#include "webrtc/codec/offered_codecs.h"

namespace qv::webrtc {

// One way to configure the H.264 encoder.
struct H264Recipe {
  std::string sub_profile;  // "high", "main", "baseline", "constrained-baseline"
  int idc = 0;              // profile_idc it produces
  int constraints = 0;      // constraint byte it produces
  int level_idc = 31;       // the table's default; after a choice, the chosen level
  std::string profile;      // the encoder profile name
  friend bool operator==(const H264Recipe&, const H264Recipe&) = default;
};

// The parsed capability; a viewer that allows level asymmetry with
// packetization mode 1 named explicitly and no limit of its own (no
// max-recv-level, max-fs, max-mbps or other "max-" parameter) is taken to
// decode up to level 5.2 (marked as assumed).
Result<video::H264Capability> ParseH264ReceiverCapability(std::string_view fmtp);

// The primary recipe of a profile name (an unknown or empty name is "high")
// and its fallbacks (constrained baseline, except for itself).
std::pair<H264Recipe, std::vector<H264Recipe>> RecipeForProfile(std::string_view profile);

// The recipes that match the capability's sub-profile, at the lowest level
// from 3.1 up to the receiver's ceiling that holds every geometry; none when
// no level does.
std::vector<H264Recipe> RecipesForCapability(std::string_view profile,
                                             std::span<const Geometry> geometries, int fps,
                                             const video::H264Capability& capability);

// The H.264 candidates of an offer, in pairing order.
std::vector<OfferedCodecCandidate> H264OfferedRecipes(std::span<const CodecParameters> offered,
                                                      std::span<const CodecParameters> registered);

// Primes the encoder and checks the SPS it will emit against the capability
// at the configured size and frame rate.
Result<video::SPSProfileLevel> PrepareCandidate(const Context& ctx, video::Encoder& encoder,
                                                const video::H264Capability& capability,
                                                const video::EncoderConfig& config);

// Empty when the prepared SPS serves every warm geometry at `fps`, else the
// reason ("does not serve warm monitor %dx%d at %d fps: %s").
std::string CheckWarmGeometryAdmission(const video::SPSProfileLevel& sps,
                                       std::span<const Geometry> warm, int fps,
                                       const video::H264Capability& capability);

// Whether the session policy still allows an encoder prepared under the
// snapshot (revision, software-only).
bool H264PolicyCurrent(const std::shared_ptr<video::H264SessionPolicy>& policy,
                       std::uint64_t revision, bool software_only);

// "stage=%s hr=%s" when the error names a failing stage and an 8-digit hex
// result code, else "no hardware encoder".
std::string H264HardwareFailureDetail(const std::optional<Error>& err);

// The reasons of a stream check joined with "; ".
std::string JoinReasons(const std::vector<std::string>& reasons);

}  // namespace qv::webrtc
