#include "rtc/peer/media_engine.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace qv::rtc::peer {

std::string_view MediaKindText(MediaKind kind) {
  return kind == MediaKind::kVideo ? "video" : "audio";
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

// The value of `key` in a ';'-separated fmtp text.
std::optional<std::string> FmtpValue(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto semi = fmtp.find(';');
    std::string_view item = fmtp.substr(0, semi);
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && EqualFold(item.substr(0, eq), key))
      return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

// The profile of an H.264 profile-level-id (profile_idc and the constraint
// byte), without the level; baseline without a value (RFC 6184).
std::string H264Profile(const std::optional<std::string>& profile_level_id) {
  std::string value = profile_level_id.value_or("42e01f");
  if (value.size() != 6) return value;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return value.substr(0, 4);
}

}  // namespace

std::string_view CodecParameters::Name() const {
  const auto slash = mime_type.find('/');
  return slash == std::string::npos ? std::string_view(mime_type)
                                    : std::string_view(mime_type).substr(slash + 1);
}

bool CodecsMatch(const CodecParameters& local, const CodecParameters& other) {
  if (!EqualFold(local.Name(), other.Name()) || local.clock_rate != other.clock_rate) return false;
  if (local.channels != 0 && other.channels != 0 && other.channels != local.channels) return false;
  const std::string_view name = local.Name();
  const auto same = [&](std::string_view key, std::string_view absent) {
    return FmtpValue(local.fmtp, key).value_or(std::string(absent)) ==
           FmtpValue(other.fmtp, key).value_or(std::string(absent));
  };
  if (EqualFold(name, "H264")) {
    // The level is not part of the match: the answer takes the offer's, and
    // with level asymmetry each side may send at its own.
    return same("packetization-mode", "0") && same("level-asymmetry-allowed", "0") &&
           H264Profile(FmtpValue(local.fmtp, "profile-level-id")) ==
               H264Profile(FmtpValue(other.fmtp, "profile-level-id"));
  }
  if (EqualFold(name, "H265")) return same("profile-id", "1") && same("tier-flag", "0");
  if (EqualFold(name, "AV1")) return same("profile", "0");
  return true;
}

bool CodecsMatch(const CodecParameters& local, const sdp::Codec& remote) {
  return CodecsMatch(local, FromSdp(remote, MediaKind::kVideo));
}

bool IsDynamicPayloadType(int payload_type) {
  return (payload_type >= 35 && payload_type <= 63) || (payload_type >= 96 && payload_type <= 127);
}

CodecParameters FromSdp(const sdp::Codec& codec, MediaKind kind) {
  CodecParameters out;
  out.mime_type = std::string(MediaKindText(kind)) + "/" + codec.name;
  out.clock_rate = codec.clock_rate;
  out.channels = codec.channels ? static_cast<uint16_t>(*codec.channels) : 0;
  out.fmtp = codec.fmtp.value_or("");
  out.feedback = codec.feedback;
  out.payload_type = codec.payload_type;
  return out;
}

Result<void> MediaEngine::RegisterCodec(CodecParameters codec, MediaKind kind) {
  const auto slash = codec.mime_type.find('/');
  if (slash == std::string::npos || slash + 1 == codec.mime_type.size()) {
    return Fail(Errorf("peer: codec %q has no mime type", codec.mime_type));
  }
  if (!EqualFold(std::string_view(codec.mime_type).substr(0, slash), MediaKindText(kind))) {
    return Fail(Errorf("peer: codec %q is not a %s codec", codec.mime_type, MediaKindText(kind)));
  }
  if (codec.clock_rate == 0)
    return Fail(Errorf("peer: codec %q has no clock rate", codec.mime_type));
  if (!IsDynamicPayloadType(codec.payload_type)) {
    return Fail(Errorf("peer: codec %q: payload type %d is not dynamic", codec.mime_type,
                       codec.payload_type));
  }
  for (const auto* rows : {&video_, &audio_}) {
    for (const auto& row : *rows) {
      if (row.payload_type == codec.payload_type) {
        return Fail(
            Errorf("peer: payload type %d is taken by %s", codec.payload_type, row.mime_type));
      }
    }
  }
  (kind == MediaKind::kVideo ? video_ : audio_).push_back(std::move(codec));
  return {};
}

}  // namespace qv::rtc::peer
