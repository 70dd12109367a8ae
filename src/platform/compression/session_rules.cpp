#include <unistd.h>

#include <string>

#include "core/format.h"
#include "platform/compression/compression_session.h"
#include "platform/compression/native_log.h"

namespace qv::platform {

void NativeLog(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

namespace {

bool ExplicitLevel(int level_idc) {
  switch (level_idc) {
    case 30:
    case 31:
    case 32:
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
    case 52:
      return true;
    default:
      return false;
  }
}

int NormalKind(int kind) {
  switch (kind) {
    case kProfileKindMain:
    case kProfileKindBaseline:
    case kProfileKindConstrainedBaseline:
      return kind;
    default:
      return kProfileKindHigh;
  }
}

}  // namespace

ProfileLevel H264ProfileLevelFor(int kind, int level_idc) {
  kind = NormalKind(kind);
  if (kind == kProfileKindConstrainedBaseline || !ExplicitLevel(level_idc)) {
    return H264AutoLevelFor(kind);
  }
  return {kind, level_idc};
}

ProfileLevel H264AutoLevelFor(int kind) { return {NormalKind(kind), 0}; }

std::string H264ProfileLevelName(ProfileLevel pl) {
  const char* name = "High";
  switch (NormalKind(pl.kind)) {
    case kProfileKindMain:
      name = "Main";
      break;
    case kProfileKindBaseline:
      name = "Baseline";
      break;
    case kProfileKindConstrainedBaseline:
      name = "ConstrainedBaseline";
      break;
    default:
      break;
  }
  if (pl.Automatic()) return Sprintf("H264_%s_AutoLevel", name);
  return Sprintf("H264_%s_%d_%d", name, pl.level_idc / 10, pl.level_idc % 10);
}

int EffectiveKeyframeInterval(int keyframe_interval, int fps) {
  if (keyframe_interval > 0) return keyframe_interval;
  if (fps > 0) return fps;
  return 1;
}

std::int64_t PtsFromElapsedNs(std::int64_t elapsed_ns, std::int64_t last_pts) {
  if (elapsed_ns < 0) elapsed_ns = 0;
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t ticks = (elapsed_ns / kNs) * 90000 + ((elapsed_ns % kNs) * 90000) / kNs;
  return ticks > last_pts ? ticks : last_pts + 1;
}

bool ShouldRearmKeyframe(bool carried_request, int status, bool sample_present, int info_flags) {
  if (!carried_request) return false;
  return status != kSessionOK || !sample_present || (info_flags & kInfoFrameDropped) != 0;
}

bool ShouldRearmExtractFailure(bool carried_request) { return carried_request; }

bool AvccIsComplete(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return false;
    const std::size_t n = (std::size_t{data[off]} << 24) | (std::size_t{data[off + 1]} << 16) |
                          (std::size_t{data[off + 2]} << 8) | std::size_t{data[off + 3]};
    off += 4;
    if (n > data.size() - off) return false;
    off += n;
  }
  return true;
}

}  // namespace qv::platform
