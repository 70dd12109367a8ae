#include "rtc/peer/local_description.h"

#include <algorithm>
#include <string_view>

#include "core/format.h"

namespace qv::rtc::peer {

namespace {

constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";
constexpr std::string_view kRtpProtocol = "UDP/TLS/RTP/SAVPF";
constexpr std::string_view kDataProtocol = "UDP/DTLS/SCTP";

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

void AddTransport(sdp::MediaDescription& out, std::string_view mid, const LocalParameters& local) {
  out.port = 9;
  out.connections.push_back(sdp::Connection{});
  auto& a = out.attributes;
  sdp::AddAttribute(a, "ice-ufrag", local.ice_ufrag);
  sdp::AddAttribute(a, "ice-pwd", local.ice_pwd);
  sdp::AddAttribute(a, "ice-options", "trickle");
  sdp::AddAttribute(a, "fingerprint", "sha-256 " + local.fingerprint);
  sdp::AddAttribute(a, "setup", std::string(sdp::ToString(local.setup)));
  sdp::AddAttribute(a, "mid", std::string(mid));
}

sdp::MediaDescription DataSection(std::string_view mid, std::string_view protocol,
                                  const LocalParameters& local) {
  sdp::MediaDescription out;
  out.media = "application";
  out.protocol = std::string(protocol);
  out.formats = {std::string(kDataChannelFormat)};
  AddTransport(out, mid, local);
  sdp::AddAttribute(out.attributes, "sctp-port", std::to_string(local.sctp_port));
  sdp::AddAttribute(out.attributes, "max-message-size", std::to_string(local.max_message_size));
  return out;
}

bool Sends(sdp::Direction d) {
  return d == sdp::Direction::kSendRecv || d == sdp::Direction::kSendOnly;
}
bool Receives(sdp::Direction d) {
  return d == sdp::Direction::kSendRecv || d == sdp::Direction::kRecvOnly;
}

sdp::Direction Make(bool send, bool receive) {
  if (send && receive) return sdp::Direction::kSendRecv;
  if (send) return sdp::Direction::kSendOnly;
  if (receive) return sdp::Direction::kRecvOnly;
  return sdp::Direction::kInactive;
}

void AddCodecRows(sdp::MediaDescription& out, const CodecParameters& codec, uint8_t payload_type) {
  const std::string pt = std::to_string(payload_type);
  out.formats.push_back(pt);
  std::string rtpmap =
      pt + " " + std::string(codec.Name()) + "/" + std::to_string(codec.clock_rate);
  if (codec.channels != 0) rtpmap += "/" + std::to_string(codec.channels);
  sdp::AddAttribute(out.attributes, "rtpmap", rtpmap);
  for (const auto& fb : codec.feedback) {
    sdp::AddAttribute(out.attributes, "rtcp-fb",
                      pt + " " + fb.type + (fb.parameter ? " " + *fb.parameter : ""));
  }
  if (!codec.fmtp.empty()) sdp::AddAttribute(out.attributes, "fmtp", pt + " " + codec.fmtp);
}

void AddSender(sdp::MediaDescription& out, const LocalMedia& media) {
  const std::string stream = media.stream_id.empty() ? "-" : media.stream_id;
  sdp::AddAttribute(out.attributes, "msid", stream + " " + media.track_id);
}

void AddSsrc(sdp::MediaDescription& out, const LocalMedia& media, const LocalParameters& local) {
  const std::string ssrc = std::to_string(media.ssrc);
  const std::string stream = media.stream_id.empty() ? "-" : media.stream_id;
  sdp::AddAttribute(out.attributes, "ssrc", ssrc + " cname:" + local.cname);
  sdp::AddAttribute(out.attributes, "ssrc", ssrc + " msid:" + stream + " " + media.track_id);
}

// The accepted answer section for a media m-section, or none when the
// transceiver and the offer share no codec.
std::optional<sdp::MediaDescription> AnswerMedia(const sdp::MediaDescription& remote,
                                                 const LocalMedia& media,
                                                 const LocalParameters& local) {
  auto offered = remote.Codecs();
  if (!offered) return std::nullopt;
  sdp::MediaDescription out;
  out.media = remote.media;
  out.protocol = remote.protocol;
  AddTransport(out, media.mid, local);
  // Each accepted row is the offer's (payload type, format parameters: what
  // the receiver said it decodes) with our row's feedback; with preferences
  // in the preference order, else in the offer's.
  std::vector<std::pair<CodecParameters, uint8_t>> rows;
  const auto accept = [&](const CodecParameters& ours, const sdp::Codec& theirs) {
    if (std::ranges::any_of(rows, [&](const auto& r) { return r.second == theirs.payload_type; }))
      return;
    CodecParameters row = FromSdp(theirs, media.kind);
    row.feedback = ours.feedback;
    rows.emplace_back(std::move(row), theirs.payload_type);
  };
  if (media.preferred) {
    for (const auto& want : media.codecs) {
      // A preference naming an offered row takes that row; otherwise the
      // first offered row of the same codec.
      const sdp::Codec* chosen = nullptr;
      for (const auto& codec : *offered) {
        if (codec.payload_type == want.payload_type && CodecsMatch(want, codec)) chosen = &codec;
      }
      for (const auto& codec : *offered) {
        if (!chosen && CodecsMatch(want, codec)) chosen = &codec;
      }
      if (chosen) accept(want, *chosen);
    }
  } else {
    for (const auto& codec : *offered) {
      for (const auto& have : media.codecs) {
        if (CodecsMatch(have, codec)) {
          accept(have, codec);
          break;
        }
      }
    }
  }
  if (rows.empty()) return std::nullopt;
  auto extmaps = remote.Extmaps();
  if (extmaps) {
    const auto& supported = SupportedExtensions();
    for (const auto& ext : *extmaps) {
      if (std::ranges::find(supported, ext.uri) != supported.end()) {
        sdp::AddAttribute(out.attributes, "extmap", std::to_string(ext.id) + " " + ext.uri);
      }
    }
  }
  const sdp::Direction direction = AnswerDirection(media.direction, remote.GetDirection());
  sdp::AddAttribute(out.attributes, std::string(sdp::ToString(direction)));
  if (Sends(direction)) AddSender(out, media);
  sdp::AddAttribute(out.attributes, "rtcp-mux");
  if (remote.RtcpRsize()) sdp::AddAttribute(out.attributes, "rtcp-rsize");
  for (const auto& [codec, pt] : rows) AddCodecRows(out, codec, pt);
  if (Sends(direction)) AddSsrc(out, media, local);
  return out;
}

// One id per header extension URI for the whole offer. Every section of a
// BUNDLE group shares one RTP session, so a receiver reads an id the same way
// whichever section a packet belongs to (RFC 8285, RFC 8843): ids a
// description in effect already gave a URI stay its own, and a URI new to the
// session takes the lowest id no description in effect uses for anything.
using ExtensionIds = std::vector<std::pair<std::string, uint16_t>>;

ExtensionIds OfferExtensionIds(const sdp::SessionDescription* current,
                               const sdp::SessionDescription* remote) {
  ExtensionIds ids;
  std::vector<uint16_t> taken;
  std::vector<std::pair<std::string, uint16_t>> known;
  for (const auto* description : {current, remote}) {
    if (!description) continue;
    for (const auto& section : description->media) {
      auto rows = section.Extmaps();
      if (!rows) continue;
      for (const auto& row : *rows) {
        taken.push_back(row.id);
        known.emplace_back(row.uri, row.id);
      }
    }
  }
  for (const auto& uri : SupportedExtensions()) {
    // Our own description first: it is what the remote last agreed to.
    const auto it = std::ranges::find(known, uri, &std::pair<std::string, uint16_t>::first);
    if (it != known.end()) {
      ids.emplace_back(uri, it->second);
      continue;
    }
    uint16_t id = 1;
    while (std::ranges::find(taken, id) != taken.end()) ++id;
    taken.push_back(id);
    ids.emplace_back(uri, id);
  }
  return ids;
}

sdp::MediaDescription OfferMedia(const LocalMedia& media, const LocalParameters& local,
                                 const ExtensionIds& extensions) {
  sdp::MediaDescription out;
  out.media = std::string(MediaKindText(media.kind));
  out.protocol = std::string(kRtpProtocol);
  if (media.stopped || media.codecs.empty()) {
    out.port = 0;
    out.connections.push_back(sdp::Connection{});
    out.formats = {"0"};
    sdp::AddAttribute(out.attributes, "mid", media.mid);
    sdp::AddAttribute(out.attributes, "inactive");
    return out;
  }
  AddTransport(out, media.mid, local);
  for (const auto& [uri, id] : extensions) {
    sdp::AddAttribute(out.attributes, "extmap", std::to_string(id) + " " + uri);
  }
  sdp::AddAttribute(out.attributes, std::string(sdp::ToString(media.direction)));
  if (Sends(media.direction)) AddSender(out, media);
  sdp::AddAttribute(out.attributes, "rtcp-mux");
  sdp::AddAttribute(out.attributes, "rtcp-rsize");
  for (const auto& codec : media.codecs) AddCodecRows(out, codec, codec.payload_type);
  if (Sends(media.direction)) AddSsrc(out, media, local);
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

const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> kSupported = {
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "urn:ietf:params:rtp-hdrext:sdes:mid",
  };
  return kSupported;
}

sdp::Direction Reverse(sdp::Direction direction) {
  return Make(Receives(direction), Sends(direction));
}

sdp::Direction AnswerDirection(sdp::Direction local, sdp::Direction offered) {
  const sdp::Direction toward = Reverse(offered);
  return Make(Sends(local) && Sends(toward), Receives(local) && Receives(toward));
}

bool IsDataSection(const sdp::MediaDescription& section) {
  if (section.media != "application") return false;
  return std::ranges::find(section.formats, kDataChannelFormat) != section.formats.end();
}

Result<sdp::SessionDescription> BuildAnswer(
    const sdp::SessionDescription& offer, const LocalParameters& local,
    const std::function<const LocalMedia*(std::string_view mid)>& media) {
  sdp::SessionDescription out = Skeleton(local);
  std::vector<std::string> bundled;
  bool have_data = false;
  for (const auto& remote : offer.media) {
    const std::string mid(remote.Mid().value_or(""));
    std::optional<sdp::MediaDescription> accepted;
    const bool data = IsDataSection(remote);
    const bool rtp = remote.IsRtp() && (remote.media == "video" || remote.media == "audio");
    if (remote.port != 0 && (data || rtp)) {
      if (mid.empty()) return Fail(Errorf("peer: an offered %s section has no mid", remote.media));
      if (data) {
        // One data section is all a peer connection carries.
        if (!have_data) accepted = DataSection(mid, remote.protocol, local);
        have_data = true;
      } else if (const LocalMedia* transceiver = media ? media(mid) : nullptr;
                 transceiver && !transceiver->stopped) {
        accepted = AnswerMedia(remote, *transceiver, local);
      }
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

Result<sdp::SessionDescription> BuildOffer(const sdp::SessionDescription* current,
                                           const LocalParameters& params,
                                           const std::vector<LocalMedia>& media, bool want_data,
                                           const sdp::SessionDescription* remote) {
  // An offerer leaves the DTLS role to the answer (RFC 5763 section 5).
  LocalParameters local = params;
  local.setup = sdp::SetupRole::kActPass;
  sdp::SessionDescription out = Skeleton(local);
  const ExtensionIds extensions = OfferExtensionIds(current, remote);
  std::vector<std::string> bundled;
  bool have_data = false;
  const auto find_media = [&](std::string_view mid) -> const LocalMedia* {
    for (const auto& m : media) {
      if (m.mid == mid) return &m;
    }
    return nullptr;
  };
  const auto add = [&](sdp::MediaDescription section) {
    if (section.port != 0) bundled.emplace_back(section.Mid().value_or(""));
    out.media.push_back(std::move(section));
  };
  if (current) {
    for (const auto& section : current->media) {
      const std::string mid(section.Mid().value_or(""));
      if (IsDataSection(section)) {
        have_data = true;
        add(section.port == 0 ? RefusedSection(section, mid)
                              : DataSection(mid, section.protocol, local));
      } else if (const LocalMedia* m = find_media(mid)) {
        add(OfferMedia(*m, local, extensions));
      } else {
        add(RefusedSection(section, mid));
      }
    }
  }
  for (const auto& m : media) {
    const bool known =
        current && std::ranges::any_of(current->media, [&](const sdp::MediaDescription& s) {
          return s.Mid() == m.mid;
        });
    if (!known && !m.stopped) add(OfferMedia(m, local, extensions));
  }
  if (want_data && !have_data) {
    std::string mid = "0";
    for (int n = 0;; ++n) {
      mid = std::to_string(n);
      if (std::ranges::none_of(out.media,
                               [&](const sdp::MediaDescription& s) { return s.Mid() == mid; }))
        break;
    }
    add(DataSection(mid, kDataProtocol, local));
  }
  if (bundled.empty()) return Fail(Errorf("peer: nothing to offer"));
  AddBundle(out, bundled);
  return out;
}

std::string BundleTag(const sdp::SessionDescription& description) {
  for (const auto& group : description.BundleGroups()) {
    if (!group.empty()) return group.front();
  }
  return "";
}

}  // namespace qv::rtc::peer
