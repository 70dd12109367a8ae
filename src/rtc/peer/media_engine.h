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

// Whether a remote row can carry what `local` describes (RFC 6184 for H.264:
// same packetization mode and profile, any level; RFC 7798 for H.265: same
// profile; AV1: same profile; others by name and clock rate).
bool CodecsMatch(const CodecParameters& local, const sdp::Codec& remote);

// The row a remote description's codec would be on our side: its payload
// type, name, rate and parameters.
CodecParameters FromSdp(const sdp::Codec& codec, MediaKind kind);

class MediaEngine {
 public:
  // Refuses an incomplete row, a payload type outside 96..127 (or a static
  // one the name does not own) and a payload type used twice.
  Result<void> RegisterCodec(CodecParameters codec, MediaKind kind);
  const std::vector<CodecParameters>& Codecs(MediaKind kind) const {
    return kind == MediaKind::kVideo ? video_ : audio_;
  }

 private:
  std::vector<CodecParameters> video_;
  std::vector<CodecParameters> audio_;
};

}  // namespace qv::rtc::peer
