// The host's own session descriptions: the answer to a remote offer and the
// offers the host makes (to renegotiate, restart ICE, or, between two peers of
// our own, first). Pure functions over the SDP model, so every rule here is
// tested without a network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/peer/media_engine.h"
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
  std::string session_id;        // decimal, fixed for the peer's life
  uint64_t session_version = 2;  // rises with every new local description
  std::string cname;             // RTCP CNAME of the host's senders
};

// One transceiver as a description sees it.
struct LocalMedia {
  std::string mid;
  MediaKind kind = MediaKind::kVideo;
  sdp::Direction direction = sdp::Direction::kSendRecv;
  bool stopped = false;
  // The transceiver's codec preferences when set (`preferred`), else the
  // media engine's rows, in order.
  std::vector<CodecParameters> codecs;
  bool preferred = false;
  uint32_t ssrc = 0;
  std::string stream_id;
  std::string track_id;
};

// The header extensions the host speaks, by URI; the answer keeps the
// offer's ids for them, a first offer numbers them from 1.
const std::vector<std::string>& SupportedExtensions();

// The answer's direction for a transceiver that wants `local` toward an
// offer that says `offered` (RFC 8829 section 5.3.1).
sdp::Direction AnswerDirection(sdp::Direction local, sdp::Direction offered);
// The direction the remote's answer means for us.
sdp::Direction Reverse(sdp::Direction direction);

bool IsDataSection(const sdp::MediaDescription& section);

// The answer to `offer`: every m-section in the offer's order with its mid;
// the data section and the media sections whose transceiver (found by mid
// through `media`) shares a codec with the offer are accepted and bundled
// behind the first accepted mid; the rest are refused with port 0. Fails when
// nothing is accepted or an acceptable section lacks a mid.
Result<sdp::SessionDescription> BuildAnswer(
    const sdp::SessionDescription& offer, const LocalParameters& local,
    const std::function<const LocalMedia*(std::string_view mid)>& media);

// A host offer: the sections of `current` (the last local description, or
// none) in their order with their mids, then new media sections for `media`
// entries whose mid is not in it, then a data section when `want_data` and
// there is none; setup "actpass". Every media section maps each header
// extension to one id: the one `current` gave it, else the lowest id neither
// `current` nor `remote` (the remote's description in effect, or none) uses.
Result<sdp::SessionDescription> BuildOffer(const sdp::SessionDescription* current,
                                           const LocalParameters& local,
                                           const std::vector<LocalMedia>& media, bool want_data,
                                           const sdp::SessionDescription* remote = nullptr);

// The mid the accepted sections are bundled behind; empty when none.
std::string BundleTag(const sdp::SessionDescription& description);

}  // namespace qv::rtc::peer
