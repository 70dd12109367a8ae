#include "rtc/peer/local_description.h"

#include <string_view>

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace qv::rtc::peer {

namespace {

constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";

sdp::MediaDescription RefusedSection(const sdp::MediaDescription& remote, std::string_view mid) {
  sdp::MediaDescription out;
  out.media = remote.media;
  out.port = 0;
  out.protocol = remote.protocol;
  out.formats = remote.formats;
  out.connections.push_back(sdp::Connection{});
  if (!mid.empty()) sdp::AddAttribute(out.attributes, "mid", std::string(mid));
  if (remote.IsRtp()) sdp::AddAttribute(out.attributes, "inactive");
  return out;
}

sdp::MediaDescription DataSection(std::string_view mid, std::string_view protocol, const LocalParameters& local) {
  sdp::MediaDescription out;
  out.media = "application";
  out.port = 9;
  out.protocol = std::string(protocol);
  out.formats = {std::string(kDataChannelFormat)};
  out.connections.push_back(sdp::Connection{});
  auto& a = out.attributes;
  sdp::AddAttribute(a, "ice-ufrag", local.ice_ufrag);
  sdp::AddAttribute(a, "ice-pwd", local.ice_pwd);
  sdp::AddAttribute(a, "ice-options", "trickle");
  sdp::AddAttribute(a, "fingerprint", "sha-256 " + local.fingerprint);
  sdp::AddAttribute(a, "setup", std::string(sdp::ToString(local.setup)));
  sdp::AddAttribute(a, "mid", std::string(mid));
  sdp::AddAttribute(a, "sctp-port", std::to_string(local.sctp_port));
  sdp::AddAttribute(a, "max-message-size", std::to_string(local.max_message_size));
  return out;
}

sdp::SessionDescription Skeleton(const LocalParameters& local) {
  sdp::SessionDescription out;
  out.origin.username = "-";
  out.origin.session_id = local.session_id;
  out.origin.session_version = std::to_string(local.session_version);
  out.session_name = "-";
  return out;
}

void AddBundle(sdp::SessionDescription& out, const std::vector<std::string>& mids) {
  if (mids.empty()) return;
  std::string value = "BUNDLE";
  for (const auto& mid : mids) value += " " + mid;
  out.attributes.insert(out.attributes.begin(), sdp::Attribute{"group", value});
}

}  // namespace

bool IsDataSection(const sdp::MediaDescription& section) {
  if (section.media != "application") return false;
  for (const auto& format : section.formats) {
    if (format == kDataChannelFormat) return true;
  }
  return false;
}

namespace {

// The codecs the host can send, by rtpmap name. A section whose offer shares
// none of them is refused.
bool Supported(const sdp::MediaDescription& section, const sdp::Codec& codec) {
  const auto is = [&](std::string_view name) {
    return std::ranges::equal(codec.name, name, [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  };
  if (section.media == "video") return is("VP8") || is("H264") || is("H265") || is("AV1");
  if (section.media == "audio") return is("opus");
  return false;
}

// A media section the host accepts without sending on it yet: the offer's
// supported codec rows, "inactive" (or "recvonly" to a sending offer, which
// the host never gets from the viewer), bundled with the rest.
std::optional<sdp::MediaDescription> MediaSection(const sdp::MediaDescription& remote, std::string_view mid,
                                                  const LocalParameters& local) {
  auto codecs = remote.Codecs();
  if (!codecs) return std::nullopt;
  sdp::MediaDescription out;
  out.media = remote.media;
  out.port = 9;
  out.protocol = remote.protocol;
  out.connections.push_back(sdp::Connection{});
  auto& a = out.attributes;
  sdp::AddAttribute(a, "ice-ufrag", local.ice_ufrag);
  sdp::AddAttribute(a, "ice-pwd", local.ice_pwd);
  sdp::AddAttribute(a, "ice-options", "trickle");
  sdp::AddAttribute(a, "fingerprint", "sha-256 " + local.fingerprint);
  sdp::AddAttribute(a, "setup", std::string(sdp::ToString(local.setup)));
  sdp::AddAttribute(a, "mid", std::string(mid));
  const sdp::Direction offered = remote.GetDirection();
  const bool remote_sends = offered == sdp::Direction::kSendRecv || offered == sdp::Direction::kSendOnly;
  sdp::AddAttribute(a, remote_sends ? "recvonly" : "inactive");
  sdp::AddAttribute(a, "rtcp-mux");
  if (remote.RtcpRsize()) sdp::AddAttribute(a, "rtcp-rsize");
  for (const auto& codec : *codecs) {
    if (!Supported(remote, codec)) continue;
    const std::string pt = std::to_string(codec.payload_type);
    out.formats.push_back(pt);
    std::string rtpmap = pt + " " + codec.name + "/" + std::to_string(codec.clock_rate);
    if (codec.channels) rtpmap += "/" + std::to_string(*codec.channels);
    sdp::AddAttribute(a, "rtpmap", rtpmap);
    for (const auto& fb : codec.feedback) {
      sdp::AddAttribute(a, "rtcp-fb", pt + " " + fb.type + (fb.parameter ? " " + *fb.parameter : ""));
    }
    if (codec.fmtp) sdp::AddAttribute(a, "fmtp", pt + " " + *codec.fmtp);
  }
  if (out.formats.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool AcceptsSection(const sdp::MediaDescription& remote) {
  if (remote.port == 0) return false;
  if (IsDataSection(remote)) return true;
  return remote.IsRtp() && (remote.media == "video" || remote.media == "audio");
}

Result<sdp::SessionDescription> BuildAnswer(const sdp::SessionDescription& offer, const LocalParameters& local) {
  sdp::SessionDescription out = Skeleton(local);
  std::vector<std::string> bundled;
  bool have_data = false;
  for (const auto& remote : offer.media) {
    const std::string mid(remote.Mid().value_or(""));
    std::optional<sdp::MediaDescription> accepted;
    if (AcceptsSection(remote) && !mid.empty()) {
      if (IsDataSection(remote)) {
        // One data section is all a peer connection carries.
        if (!have_data) accepted = DataSection(mid, remote.protocol, local);
        have_data = true;
      } else {
        accepted = MediaSection(remote, mid, local);
      }
    } else if (AcceptsSection(remote)) {
      return Fail(Errorf("peer: an offered %s section has no mid", remote.media));
    }
    if (!accepted) {
      out.media.push_back(RefusedSection(remote, mid));
      continue;
    }
    out.media.push_back(std::move(*accepted));
    bundled.push_back(mid);
  }
  if (bundled.empty()) return Fail(Errorf("peer: the offer has no section the host can accept"));
  AddBundle(out, bundled);
  return out;
}

Result<sdp::SessionDescription> BuildOffer(const sdp::SessionDescription& current, const LocalParameters& params) {
  // An offerer leaves the DTLS role to the answer (RFC 5763 section 5).
  LocalParameters local = params;
  local.setup = sdp::SetupRole::kActPass;
  sdp::SessionDescription out = Skeleton(local);
  std::vector<std::string> bundled;
  for (const auto& section : current.media) {
    const std::string mid(section.Mid().value_or(""));
    if (section.port == 0) {
      out.media.push_back(RefusedSection(section, mid));
      continue;
    }
    // The negotiated section again, with this offer's transport parameters.
    sdp::MediaDescription again = section;
    auto& a = again.attributes;
    sdp::SetAttribute(a, "ice-ufrag", local.ice_ufrag);
    sdp::SetAttribute(a, "ice-pwd", local.ice_pwd);
    sdp::SetAttribute(a, "fingerprint", "sha-256 " + local.fingerprint);
    sdp::SetAttribute(a, "setup", std::string(sdp::ToString(local.setup)));
    sdp::RemoveAttributes(a, "candidate");
    sdp::RemoveAttributes(a, "end-of-candidates");
    out.media.push_back(std::move(again));
    bundled.push_back(mid);
  }
  if (bundled.empty()) return Fail(Errorf("peer: nothing negotiated to offer again"));
  AddBundle(out, bundled);
  return out;
}

sdp::SessionDescription BuildInitialOffer(const LocalParameters& local) {
  sdp::SessionDescription out = Skeleton(local);
  out.media.push_back(DataSection("0", "UDP/DTLS/SCTP", local));
  AddBundle(out, {"0"});
  return out;
}

std::string BundleTag(const sdp::SessionDescription& description) {
  for (const auto& group : description.BundleGroups()) {
    if (!group.empty()) return group.front();
  }
  return "";
}

}  // namespace qv::rtc::peer
