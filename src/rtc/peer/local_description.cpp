#include "rtc/peer/local_description.h"

#include <string_view>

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

bool AcceptsSection(const sdp::MediaDescription& remote) {
  if (remote.port == 0 || remote.media != "application") return false;
  for (const auto& format : remote.formats) {
    if (format == kDataChannelFormat) return true;
  }
  return false;
}

Result<sdp::SessionDescription> BuildAnswer(const sdp::SessionDescription& offer, const LocalParameters& local) {
  sdp::SessionDescription out = Skeleton(local);
  std::vector<std::string> bundled;
  for (const auto& remote : offer.media) {
    const std::string mid(remote.Mid().value_or(""));
    if (!AcceptsSection(remote) || !bundled.empty()) {
      // One data section is all a peer connection carries; later ones are
      // refused like media.
      out.media.push_back(RefusedSection(remote, mid));
      continue;
    }
    if (mid.empty()) return Fail(Errorf("peer: the offer's data section has no mid"));
    out.media.push_back(DataSection(mid, remote.protocol, local));
    bundled.push_back(mid);
  }
  if (bundled.empty()) return Fail(Errorf("peer: the offer has no data channel section"));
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
    if (section.port == 0 || section.media != "application") {
      out.media.push_back(RefusedSection(section, mid));
      continue;
    }
    out.media.push_back(DataSection(mid, section.protocol, local));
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
