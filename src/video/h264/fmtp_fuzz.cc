// libFuzzer entry point for the H.264 format parameters of a viewer's offer.
// A capability that parses must be one the level choice can use, must read
// the same with or without the "a=fmtp:<pt> " prefix, and, written back with
// only the parameters it knows, must parse to the same value; the ceiling
// assumption never lowers the receiver's maximum and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "video/h264/capability.h"

namespace qv::video::fuzz {

inline bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline bool StartsWithFmtp(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() < 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "a=fmtp:"[i]) return false;
  }
  return true;
}

// The parameters of `cap` that name no receiver level of their own.
inline std::string Written(const H264Capability& cap) {
  std::string out;
  if (!cap.profile_level_id_absent) out += "profile-level-id=" + cap.profile_level_id + ";";
  if (!cap.packetization_mode_absent) {
    out += "packetization-mode=" + std::to_string(cap.packetization_mode) + ";";
  }
  if (!cap.level_asymmetry_absent) {
    out +=
        cap.level_asymmetry_allowed ? "level-asymmetry-allowed=1;" : "level-asymmetry-allowed=0;";
  }
  if (cap.max_fs != 0) out += "max-fs=" + std::to_string(cap.max_fs) + ";";
  if (cap.max_mbps != 0) out += "max-mbps=" + std::to_string(cap.max_mbps);
  return out;
}

inline int FuzzFmtp(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cap = ParseH264Capability(text);
  if (!StartsWithFmtp(text)) {
    auto prefixed = ParseH264Capability("a=fmtp:102 " + std::string(text));
    if (prefixed.has_value() != cap.has_value() || (cap && *prefixed != *cap)) std::abort();
  }
  if (!cap) return 0;
  if (!cap->Parsed() || cap->profile_level_id.size() != 6 || !LowerHex(cap->profile_level_id) ||
      cap->packetization_mode < 0 || cap->packetization_mode > 2 ||
      cap->receiver_max_level.Rank() < cap->level.Rank() || cap->max_fs < 0 || cap->max_mbps < 0) {
    std::abort();
  }
  for (std::size_t i = 0; i < cap->unsupported_extensions.size(); ++i) {
    if (!cap->unsupported_extensions[i].starts_with("max-")) std::abort();
    if (i > 0 && !(cap->unsupported_extensions[i - 1] < cap->unsupported_extensions[i])) {
      std::abort();
    }
  }
  if (!cap->max_recv_level_present && cap->unsupported_extensions.empty()) {
    auto again = ParseH264Capability(Written(*cap));
    if (!again || *again != *cap) std::abort();
  }
  const H264Capability wide = AssumeH264ReceiverCeiling(*cap);
  if (wide.receiver_max_level.Rank() < cap->receiver_max_level.Rank() ||
      AssumeH264ReceiverCeiling(wide) != wide) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::video::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::video::fuzz::FuzzFmtp(data, size);
}
#endif
