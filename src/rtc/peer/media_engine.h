// The codecs a peer connection can send, as rows with payload types, format
// parameters and RTCP feedback, and the rules that match them to a remote
// description's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {

enum class MediaKind { kAudio, kVideo };
std::string_view MediaKindText(MediaKind kind);  // "audio", "video"

// ASCII case-insensitive equality, as codec names compare.
bool EqualFold(std::string_view a, std::string_view b);

// One codec row: "video/H264" at 90000 Hz with its fmtp line and feedback.
struct CodecParameters {
  std::string mime_type;  // "video/VP8", "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // audio only; 0 = not stated
  std::string fmtp;       // "level-asymmetry-allowed=1;packetization-mode=1;..."
  std::vector<sdp::Feedback> feedback;
  uint8_t payload_type = 0;

  std::string_view Name() const;  // the part after '/'
  friend bool operator==(const CodecParameters&, const CodecParameters&) = default;
};

// Whether a remote row can carry what `local` describes: the same name,
// clock rate and channels, and the same values of the parameters that change
// what is decodable (H.264, RFC 6184: profile, packetization mode and level
// asymmetry, any level; H.265, RFC 7798: profile and tier; AV1: profile;
// VP8 and the rest: none). Payload types never matter.
bool CodecsMatch(const CodecParameters& local, const CodecParameters& other);
bool CodecsMatch(const CodecParameters& local, const sdp::Codec& remote);

// The payload types RTP/AVP leaves to dynamic use: 96..127, and 35..63 once
// those run out (RFC 3551 section 3; the range browsers also assign from).
bool IsDynamicPayloadType(int payload_type);

// The row a remote description's codec would be on our side: its payload
// type, name, rate and parameters.
CodecParameters FromSdp(const sdp::Codec& codec, MediaKind kind);

class MediaEngine {
 public:
  // Refuses an incomplete row, a payload type outside the dynamic ranges
  // (35..63, 96..127) and a payload type used twice.
  Result<void> RegisterCodec(CodecParameters codec, MediaKind kind);
  const std::vector<CodecParameters>& Codecs(MediaKind kind) const {
    return kind == MediaKind::kVideo ? video_ : audio_;
  }

 private:
  std::vector<CodecParameters> video_;
  std::vector<CodecParameters> audio_;
};

}  // namespace qv::rtc::peer
