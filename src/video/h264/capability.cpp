#include "video/h264/capability.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "core/strings.h"

namespace qv::video {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kDefaultProfileLevelID = "42000a";
constexpr std::string_view kFmtpPrefix = "a=fmtp:";

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// The parameter text as a map of lower-cased names to values. A name given
// twice keeps its first value when the values agree ignoring case.
Result<Params> ParseH264FMTP(std::string_view text) {
  std::string_view rest = TrimSpace(text);
  if (rest.size() >= kFmtpPrefix.size() &&
      EqualFold(rest.substr(0, kFmtpPrefix.size()), kFmtpPrefix)) {
    // Drop "a=fmtp:<payload type>".
    const std::size_t gap = rest.find_first_of(" \t");
    rest = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
  }
  Params params;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view item = TrimSpace(rest.substr(0, semi));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return Fail(Errorf("malformed H.264 fmtp parameter %q", item));
      }
      std::string name = ToLower(TrimSpace(item.substr(0, eq)));
      if (name.empty()) return Fail(Errorf("malformed H.264 fmtp parameter %q", item));
      const std::string_view value = TrimSpace(item.substr(eq + 1));
      auto it = params.find(name);
      if (it == params.end()) {
        params.emplace(std::move(name), std::string(value));
      } else if (!EqualFold(it->second, value)) {
        return Fail(Errorf("conflicting duplicate H.264 fmtp parameter %q", name));
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return params;
}

const std::string* Find(const Params& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// A base-10 signed 64-bit number (an optional sign, then digits) that is not
// negative.
Result<std::int64_t> ParseH264Uint(std::string_view name, std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v.empty()) return Fail(Errorf("empty H.264 %s", name));
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // Parsed as unsigned first so that the most negative value still reads.
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      all_digits ? std::from_chars(digits.data(), digits.data() + digits.size(), magnitude)
                 : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return Fail(Errorf("invalid H.264 %s %q", name, v));
  }
  if (negative && magnitude != 0) {
    const std::int64_t n = magnitude == (std::uint64_t{1} << 63)
                               ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
    return Fail(Errorf("negative H.264 %s %d", name, n));
  }
  return static_cast<std::int64_t>(magnitude);
}

struct ProfileLevelBytes {
  int profile_idc = 0;
  int profile_iop = 0;
  int level_idc = 0;
};

Result<ProfileLevelBytes> DecodeH264ProfileLevelID(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v.size() != 6) {
    return Fail(Errorf("invalid H.264 profile-level-id %q: expected 6 hex digits", v));
  }
  Result<std::string> bytes = HexDecode(v);
  if (!bytes) return Fail(Errorf("invalid H.264 profile-level-id %q: %w", v, bytes.error()));
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
  return ProfileLevelBytes{at(0), at(1), at(2)};
}

struct MaxRecvLevel {
  platform::H264SubProfile sub_profile;
  platform::H264Level level;
};

// max-recv-level is profile-iop and level_idc under the profile_idc of
// profile-level-id (RFC 6184 §8.1).
Result<MaxRecvLevel> ParseH264MaxRecvLevel(std::string_view value, int profile_idc) {
  const std::string_view v = TrimSpace(value);
  if (v.size() != 4) return Fail(Errorf("invalid max-recv-level %q: expected 4 hex digits", v));
  Result<std::string> bytes = HexDecode(v);
  if (!bytes) return Fail(Errorf("invalid max-recv-level %q: %w", v, bytes.error()));
  const int iop = static_cast<unsigned char>((*bytes)[0]);
  const int level_idc = static_cast<unsigned char>((*bytes)[1]);
  if ((iop & 0x0f) != 0) {
    return Fail(Errorf("invalid max-recv-level %q: reserved profile-iop bits set", v));
  }
  MaxRecvLevel out;
  out.sub_profile = platform::H264SubProfileFrom(profile_idc, iop);
  if (out.sub_profile.empty()) {
    return Fail(Errorf("unsupported max-recv-level sub-profile %02x%02x", profile_idc, iop));
  }
  out.level = platform::H264LevelFromBytes(profile_idc, iop, level_idc);
  if (out.level.IsZero()) {
    return Fail(Errorf("unsupported max-recv-level %02x for profile %02x", level_idc, profile_idc));
  }
  return out;
}

}  // namespace

Result<H264Capability> ParseH264Capability(std::string_view line) {
  Result<Params> parsed = ParseH264FMTP(line);
  if (!parsed) return Fail(parsed.error());
  const Params& params = *parsed;
  H264Capability cap;

  std::string_view plid = kDefaultProfileLevelID;
  if (const std::string* v = Find(params, "profile-level-id")) {
    plid = *v;
  } else {
    cap.profile_level_id_absent = true;
  }
  Result<ProfileLevelBytes> bytes = DecodeH264ProfileLevelID(plid);
  if (!bytes) return Fail(bytes.error());
  cap.sub_profile = platform::H264SubProfileFrom(bytes->profile_idc, bytes->profile_iop);
  if (cap.sub_profile.empty()) {
    return Fail(
        Errorf("unsupported H.264 sub-profile %02x%02x", bytes->profile_idc, bytes->profile_iop));
  }
  cap.level =
      platform::H264LevelFromBytes(bytes->profile_idc, bytes->profile_iop, bytes->level_idc);
  if (cap.level.IsZero()) {
    return Fail(Errorf("unsupported H.264 level %02x for profile %02x", bytes->level_idc,
                       bytes->profile_idc));
  }
  cap.profile_level_id = ToLower(TrimSpace(plid));
  cap.profile_idc = bytes->profile_idc;
  cap.constraint_flags = bytes->profile_iop;

  if (const std::string* v = Find(params, "packetization-mode")) {
    Result<std::int64_t> mode = ParseH264Uint("packetization-mode", *v);
    if (!mode) return Fail(mode.error());
    if (*mode > 2) return Fail(Errorf("unsupported H.264 packetization-mode %d", *mode));
    cap.packetization_mode = static_cast<int>(*mode);
  } else {
    cap.packetization_mode_absent = true;
  }

  if (const std::string* v = Find(params, "level-asymmetry-allowed")) {
    Result<std::int64_t> allowed = ParseH264Uint("level-asymmetry-allowed", *v);
    if (!allowed) return Fail(allowed.error());
    if (*allowed > 1) return Fail(Errorf("invalid H.264 level-asymmetry-allowed %d", *allowed));
    cap.level_asymmetry_allowed = *allowed == 1;
  } else {
    cap.level_asymmetry_absent = true;
  }

  cap.receiver_max_level = cap.level;
  if (const std::string* v = Find(params, "max-recv-level")) {
    Result<MaxRecvLevel> recv = ParseH264MaxRecvLevel(*v, cap.profile_idc);
    if (!recv) return Fail(recv.error());
    if (recv->sub_profile != cap.sub_profile) {
      return Fail(Errorf("max-recv-level sub-profile %q does not match profile-level-id %q",
                         recv->sub_profile, cap.sub_profile));
    }
    if (recv->level.Rank() <= cap.level.Rank()) {
      return Fail(Errorf("max-recv-level %s must be higher than profile-level-id level %s",
                         recv->level, cap.level));
    }
    cap.max_recv_level = recv->level;
    cap.receiver_max_level = recv->level;
    cap.max_recv_level_present = true;
  }

  const std::optional<platform::H264LevelLimit> limits =
      platform::H264LevelLimits(cap.receiver_max_level);
  if (!limits) {
    return Fail(
        Errorf("no level table entry for receiver maximum level %s", cap.receiver_max_level));
  }
  if (const std::string* v = Find(params, "max-fs")) {
    Result<std::int64_t> fs = ParseH264Uint("max-fs", *v);
    if (!fs) return Fail(fs.error());
    if (*fs < limits->max_fs) {
      return Fail(Errorf("max-fs %d is below Level %s MaxFS %d", *fs, cap.receiver_max_level,
                         limits->max_fs));
    }
    cap.max_fs = *fs;
  }
  if (const std::string* v = Find(params, "max-mbps")) {
    Result<std::int64_t> mbps = ParseH264Uint("max-mbps", *v);
    if (!mbps) return Fail(mbps.error());
    if (*mbps < limits->max_mbps) {
      return Fail(Errorf("max-mbps %d is below Level %s MaxMBPS %d", *mbps, cap.receiver_max_level,
                         limits->max_mbps));
    }
    cap.max_mbps = *mbps;
  }

  // The map is ordered, so the list comes out sorted.
  for (const auto& [name, value] : params) {
    if (!name.starts_with("max-")) continue;
    if (name == "max-fs" || name == "max-mbps" || name == "max-recv-level") continue;
    cap.unsupported_extensions.push_back(name);
  }
  return cap;
}

H264Capability AssumeH264ReceiverCeiling(H264Capability capability) {
  const platform::H264Level level_5_2{52, false};
  if (capability.level_asymmetry_allowed && !capability.packetization_mode_absent &&
      capability.packetization_mode == 1 && !capability.max_recv_level_present &&
      capability.max_fs == 0 && capability.max_mbps == 0 &&
      capability.unsupported_extensions.empty() &&
      capability.receiver_max_level.Rank() < level_5_2.Rank()) {
    capability.receiver_max_level = level_5_2;
    capability.receiver_max_level_assumed = true;
  }
  return capability;
}

}  // namespace qv::video
