// The handshake transcript: every value of both sides and of the enclosing
// session, length-prefixed, hashed once with SHA-256. Both ends compute it
// independently, so its byte layout is a wire contract.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::pqsession {

inline constexpr std::string_view kModeWebRTC = "webrtc";
inline constexpr std::string_view kModeRelay = "relay";

using Hash32 = std::array<std::uint8_t, 32>;

struct TranscriptInput {
  std::string mode;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string operator_spki;  // DER
  std::string host_key;       // 32 bytes
  std::string fp_browser;     // 32 bytes ("webrtc") or empty ("relay")
  std::string fp_host;        // same rule
  std::vector<std::string> channels;
  std::string browser_nonce;  // 32 bytes
  std::string pk;             // 1216 bytes
  std::string host_nonce;     // 32 bytes
  std::string ct;             // 1120 bytes

  // ErrInvalidTranscript unless every rule above holds, the session id and
  // SPKI are not empty and there is at least one channel.
  Result<void> Validate() const;
};

// The labels sorted in ascending byte order and joined with ",".
std::string ChannelsField(std::vector<std::string> channels);

// The transcript bytes, after Validate.
Result<std::string> Transcript(const TranscriptInput& in);
// SHA-256 of Transcript(in).
Result<Hash32> TranscriptHash(const TranscriptInput& in);

}  // namespace qv::pqsession
