#include "webrtc/codec/h264_admission.h"

#include <re2/re2.h>

#include "core/format.h"
#include "video/h264/stream_check.h"
#include "video/policy/session_policy.h"
#include "webrtc/codec/h264_guard.h"

namespace qv::webrtc {
namespace {

const H264Recipe kHigh{"high", 100, 0x00, 31, "high"};
const H264Recipe kMain{"main", 77, 0x00, 31, "main"};
const H264Recipe kBaseline{"baseline", 66, 0x00, 31, "baseline"};
const H264Recipe kConstrainedBaseline{"constrained-baseline", 66, 0xC0, 31, "constrained-baseline"};

std::vector<video::H264FrameGeometry> Frames(std::span<const Geometry> geometries) {
  std::vector<video::H264FrameGeometry> out;
  for (const auto& g : geometries) out.push_back({g.width, g.height});
  return out;
}

}  // namespace

std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

Result<video::H264Capability> ParseH264ReceiverCapability(std::string_view fmtp) {
  auto cap = video::ParseH264Capability(fmtp);
  if (!cap) return cap;
  if (cap->level_asymmetry_allowed && !cap->packetization_mode_absent &&
      cap->packetization_mode == 1 && !cap->max_recv_level_present && cap->max_fs == 0 &&
      cap->max_mbps == 0 && cap->unsupported_extensions.empty() &&
      cap->receiver_max_level.Rank() < 520) {
    cap->receiver_max_level = platform::H264Level{52, false};
    cap->receiver_max_level_assumed = true;
  }
  return cap;
}

std::pair<H264Recipe, std::vector<H264Recipe>> RecipeForProfile(std::string_view profile) {
  if (profile == "main") return {kMain, {kConstrainedBaseline}};
  if (profile == "baseline") return {kBaseline, {kConstrainedBaseline}};
  if (profile == "constrained-baseline") return {kConstrainedBaseline, {}};
  return {kHigh, {kConstrainedBaseline}};
}

std::vector<H264Recipe> RecipesForCapability(std::string_view profile,
                                             std::span<const Geometry> geometries, int fps,
                                             const video::H264Capability& capability) {
  const auto frames = Frames(geometries);
  auto level = video::SelectH264LevelForGeometries(frames, fps, capability);
  if (!level) return {};
  auto [primary, fallbacks] = RecipeForProfile(profile);
  std::vector<H264Recipe> all{primary};
  all.insert(all.end(), fallbacks.begin(), fallbacks.end());
  std::vector<H264Recipe> out;
  for (auto r : all) {
    if (r.sub_profile == capability.sub_profile ||
        (capability.sub_profile == "baseline" && r.sub_profile == "constrained-baseline")) {
      r.level_idc = level->idc;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<OfferedCodecCandidate> H264OfferedRecipes(std::span<const CodecParameters> offered,
                                                      std::span<const CodecParameters> registered) {
  return OfferedCandidates(offered, registered, "video/H264");
}

Result<video::SPSProfileLevel> PrepareCandidate(const Context& ctx, video::Encoder& encoder,
                                                const video::H264Capability& capability,
                                                const video::EncoderConfig& config) {
  auto* prepared = dynamic_cast<video::PreparedH264Encoder*>(&encoder);
  if (prepared == nullptr) return Fail(Error::New("H264 encoder does not implement PrepareH264"));
  auto sps = prepared->PrepareH264(ctx);
  if (!sps) {
    return Fail(Errorf("prepare H264 %dx%d@%d profile=%s level=%d: %w", config.width, config.height,
                       config.fps, config.h264_profile.name(), config.h264_level, sps.error()));
  }
  const auto check =
      video::CheckH264ActualStream(sps->profile_idc, sps->constraint_flags, sps->level_idc,
                                   config.width, config.height, config.fps, capability);
  if (!check.ok) {
    return Fail(
        Errorf("prepared H264 SPS %s rejected: %s", SPSHex(*sps), JoinReasons(check.reasons)));
  }
  return sps;
}

std::string CheckWarmGeometryAdmission(const video::SPSProfileLevel& sps,
                                       std::span<const Geometry> warm, int fps,
                                       const video::H264Capability& capability) {
  for (const auto& g : warm) {
    const auto check = video::CheckH264ActualStream(
        sps.profile_idc, sps.constraint_flags, sps.level_idc, g.width, g.height, fps, capability);
    if (!check.ok) {
      return Sprintf("does not serve warm monitor %dx%d at %d fps: %s", g.width, g.height, fps,
                     JoinReasons(check.reasons));
    }
  }
  return "";
}

bool H264PolicyCurrent(const std::shared_ptr<video::H264SessionPolicy>& policy,
                       std::uint64_t revision, bool software_only) {
  if (!policy) return true;
  if (software_only) return policy->IsActive();
  auto current = policy->WithCurrent(revision);
  return current.has_value() && *current;
}

std::string H264HardwareFailureDetail(const std::optional<Error>& err) {
  static const RE2 kPattern("stage=([a-zA-Z0-9_-]+).*?(0x[0-9A-Fa-f]{8})");
  std::string stage, hr;
  if (err && RE2::PartialMatch(err->Text(), kPattern, &stage, &hr)) {
    return Sprintf("stage=%s hr=%s", stage, hr);
  }
  return "no hardware encoder";
}

}  // namespace qv::webrtc
