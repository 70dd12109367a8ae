// The header extensions a session negotiated (SDP a=extmap rows, RFC 8285):
// which local id carries which URI, and typed access to the elements the
// send path writes (transport-wide sequence number, mid, abs-send-time).
// A plain value; built once per negotiation and read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::rtp {

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kVideoOrientationUri = "urn:3gpp:video-orientation";
inline constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kTimeOffsetUri = "urn:ietf:params:rtp-hdrext:toffset";
inline constexpr std::string_view kAbsCaptureTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::string_view kVideoContentTypeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type";
inline constexpr std::string_view kVideoTimingUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-timing";

enum class ExtensionType {
  kUnknown,
  kTransportWideCc,
  kAbsSendTime,
  kSdesMid,
  kRtpStreamId,
  kRepairedRtpStreamId,
  kPlayoutDelay,
  kVideoOrientation,
  kAudioLevel,
  kTimeOffset,
  kAbsCaptureTime,
  kVideoContentType,
  kVideoTiming,
  kCount,  // not a type
};

// kUnknown for a URI we do not interpret.
ExtensionType ExtensionTypeFromUri(std::string_view uri);
// "" for kUnknown.
std::string_view ExtensionUri(ExtensionType type);

// The RFC 8285 limits on a mid value carried in an element.
inline constexpr std::size_t kMaxMidSize = 255;

class ExtensionMap {
 public:
  ExtensionMap() = default;

  // From negotiated rows. Refuses an id outside 1..255 and an id or a known
  // URI mapped twice in different ways; an identical repeated row is kept once.
  static Result<ExtensionMap> FromExtmaps(std::span<const sdp::Extmap> rows);

  Result<void> Register(int id, std::string_view uri);

  std::optional<uint8_t> IdOf(ExtensionType type) const;
  std::optional<uint8_t> IdOf(std::string_view uri) const;
  // nullopt when the id is not mapped.
  std::optional<std::string_view> UriOf(uint8_t id) const;
  ExtensionType TypeOf(uint8_t id) const;
  bool Empty() const { return count_ == 0; }

 private:
  std::array<std::string, 256> uris_;
  // Kept beside the URIs so that the per-packet lookups do not compare text.
  std::array<uint8_t, static_cast<std::size_t>(ExtensionType::kCount)> type_ids_{};
  std::size_t count_ = 0;
};

// Transport-wide sequence number: a 2-byte big-endian element.
// Set fails when the map has no id for the extension.
Result<void> SetTransportSequenceNumber(RtpHeader& header, const ExtensionMap& map, uint16_t seq);
// nullopt when not negotiated or absent from the packet; an error when the
// element is not 2 bytes.
Result<std::optional<uint16_t>> GetTransportSequenceNumber(const RtpHeader& header,
                                                           const ExtensionMap& map);
// The same read by the element's id, for a caller that holds the id and not
// a map; nullopt when absent or not 2 bytes.
std::optional<uint16_t> TransportSequenceNumberAt(const RtpHeader& header, uint8_t id);

// sdes:mid (RFC 8843): the mid's text, 1..255 bytes (the one-byte form takes
// up to 16).
Result<void> SetMid(RtpHeader& header, const ExtensionMap& map, std::string_view mid);
Result<std::optional<std::string>> GetMid(const RtpHeader& header, const ExtensionMap& map);

// abs-send-time: 24 bits, 6.18 fixed-point seconds. `send_time_us` is any
// monotonic microsecond count; only its low 64 s survive.
Result<void> SetAbsSendTime(RtpHeader& header, const ExtensionMap& map, uint64_t send_time_us);
Result<std::optional<uint32_t>> GetAbsSendTime(const RtpHeader& header, const ExtensionMap& map);

}  // namespace qv::rtc::rtp
