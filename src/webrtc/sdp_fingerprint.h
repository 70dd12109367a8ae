// The one reader of the SHA-256 DTLS fingerprint of a session description,
// shared by the post-quantum gate (both transcript fingerprints), the pinned
// certificate checks and the signaling client.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::webrtc {

// Nothing, or "sdp has a NUL byte", "sdp has a bare LF", "sdp has a bare CR".
Result<void> StrictSDPLineEndings(std::string_view sdp);

// The single SHA-256 fingerprint as 32 bytes. Every "a=fingerprint" line,
// session level first and then each media section, must hold exactly one
// "sha-256 XX:XX:..." value, and all of them the same one.
Result<std::string> SDPFingerprintSHA256(std::string_view sdp);

}  // namespace qv::webrtc
