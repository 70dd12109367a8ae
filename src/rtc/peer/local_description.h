// The host's own session descriptions: the answer to a remote offer and the
// offers the host makes to renegotiate or restart ICE. Pure functions over
// the SDP model, so every rule here is tested without a network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {

// What the host puts into every m-section it accepts.
struct LocalParameters {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // sha-256, "AB:CD:..."
  sdp::SetupRole setup = sdp::SetupRole::kActive;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 262144;
  std::string session_id;       // decimal, fixed for the peer's life
  uint64_t session_version = 2;  // rises with every new local description
};

// Which remote sections the answer can accept: the data section and audio
// and video sections (answered "inactive" until the host sends on them).
bool AcceptsSection(const sdp::MediaDescription& remote);
bool IsDataSection(const sdp::MediaDescription& section);

// The answer to `offer`: every m-section in the offer's order with its mid,
// the accepted ones bundled behind the first accepted mid, the rest (a second
// data section, media without a codec the host has) refused with port 0.
// Fails when the offer has no section the host can accept or an acceptable
// section lacks a mid.
Result<sdp::SessionDescription> BuildAnswer(const sdp::SessionDescription& offer, const LocalParameters& local);

// A host offer that keeps the negotiated sections (same order, mids and
// media) as `current` (the last local description) shows them, with
// `local`'s credentials and setup "actpass".
Result<sdp::SessionDescription> BuildOffer(const sdp::SessionDescription& current, const LocalParameters& local);

// A first offer with one data section, mid "0".
sdp::SessionDescription BuildInitialOffer(const LocalParameters& local);

// The mid the accepted sections are bundled behind; empty when none.
std::string BundleTag(const sdp::SessionDescription& description);

}  // namespace qv::rtc::peer
