#include "video/contracts/keyframe_policy.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/log.h"

namespace qv::video {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool KeyframePolicyIsLegacy(std::optional<std::string_view> env_value) {
  if (!env_value) return false;
  std::string_view v = *env_value;
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  constexpr std::string_view kLegacy = "legacy";
  if (v.size() != kLegacy.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLegacy[i]) return false;
  }
  return true;
}

int KeyframeIntervalFramesFor(bool legacy, int fps) {
  const std::int64_t rate = fps < 1 ? 1 : fps;
  const std::int64_t seconds =
      legacy ? kLegacyKeyframeInterval.count() : kDefaultKeyframeInterval.count();
  const std::int64_t frames = rate * seconds;  // < 2^31 × 15: no overflow in 64 bits
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(frames > kMax ? kMax : frames);
}

int VP8MaxIntraBitratePctFor(bool legacy, int fps) {
  if (legacy) return 0;
  const std::int64_t pct = std::int64_t{fps < 1 ? 1 : fps} * 30;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(pct < 300 ? 300 : (pct > kMax ? kMax : pct));
}

bool KeyframePolicyLegacyConfigured() {
  static std::once_flag once;
  static bool legacy = false;
  std::call_once(once, [] {
    const char* env = std::getenv("QUORVANE_KEYFRAME_POLICY");
    legacy = KeyframePolicyIsLegacy(env != nullptr ? std::optional<std::string_view>(env)
                                                   : std::nullopt);
    if (legacy) {
      log::Print(
          "[KEYFRAME] policy=legacy QUORVANE_KEYFRAME_POLICY=legacy (2s periodic keyframe, no "
          "request limit, no VP8 intra cap)");
    } else {
      log::Printf("[KEYFRAME] policy=default safety=%s",
                  std::chrono::nanoseconds(kDefaultKeyframeInterval));
    }
  });
  return legacy;
}

int KeyframeIntervalFrames(int fps) {
  return KeyframeIntervalFramesFor(KeyframePolicyLegacyConfigured(), fps);
}

int VP8MaxIntraBitratePct(int fps) {
  return VP8MaxIntraBitratePctFor(KeyframePolicyLegacyConfigured(), fps);
}

}  // namespace qv::video
