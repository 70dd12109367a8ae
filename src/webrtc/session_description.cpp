// The session descriptions as the signaling surface carries them, and what
// the post-quantum gate reads of them.
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json.h"
#include "rtc/sdp/sdp.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_fingerprint.h"

namespace qv::webrtc {

using rtc::jsep::SdpType;
using rtc::peer::Description;

namespace {

// The SCTP default when the remote states no a=max-message-size (RFC 8841).
constexpr std::uint64_t kDefaultMaxMessageSize = 65536;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<rtc::ice::CandidateInit> DecodeCandidate(std::string_view text) {
  auto v = json::Parse(text, 4096);
  if (!v) return Fail(v.error());
  json::ObjectReader r(*v);
  rtc::ice::CandidateInit c;
  c.candidate = r.String("candidate").value_or("");
  c.sdp_mid = r.String("sdpMid").value_or("");
  c.sdp_mline_index = r.Int("sdpMLineIndex").value_or(0);
  c.username_fragment = r.String("usernameFragment").value_or("");
  if (!r.ok()) return Fail(*r.error());
  return c;
}

Result<Description> DecodeDescription(std::string_view text) {
  auto v = json::Parse(text, 1 << 20);
  if (!v) return Fail(v.error());
  json::ObjectReader r(*v);
  auto type = r.String("type");
  auto sdp = r.String("sdp");
  if (!r.ok()) return Fail(*r.error());
  Description d;
  d.sdp = sdp.value_or("");
  const std::string t = type.value_or("");
  if (t == "offer") {
    d.type = SdpType::kOffer;
  } else if (t == "answer") {
    d.type = SdpType::kAnswer;
  } else if (t == "pranswer") {
    d.type = SdpType::kPranswer;
  } else if (t == "rollback") {
    d.type = SdpType::kRollback;
  } else {
    return Fail(Errorf("webrtc: unknown session description type %q", t));
  }
  return d;
}

std::string EncodeDescription(const Description& d) {
  json::Value v = json::Value::object();
  v["type"] = std::string(rtc::jsep::ToString(d.type));
  v["sdp"] = d.sdp;
  return json::Write(v);
}

std::vector<std::string_view> CodecLinesOfInterest(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find("\r\n", at);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = sdp.substr(at, end - at);
    at = end + 2;
    if (Lower(line).find("h265") != std::string::npos ||
        (line.size() > 6 && line.starts_with("a=fmtp:") &&
         line.find("profile-id") != std::string_view::npos)) {
      lines.push_back(line);
    }
  }
  return lines;
}

bool SDPSupportsCodec(std::string_view sdp, std::string_view codec) {
  const std::string text = Lower(sdp);
  std::string name(codec);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (name == "H264") return has("h264");
  if (name == "H265" || name == "HEVC") return has("h265") || has("hevc");
  if (name == "AV1") return has("av1");
  if (name == "VP8") return has("vp8");
  if (name == "VP9") return has("vp9");
  return false;
}

Result<std::pair<std::string, std::string>> DescriptionFingerprints(
    const rtc::peer::PeerSurface* pc) {
  auto remote = pc ? pc->RemoteDescription() : std::nullopt;
  auto local = pc ? pc->LocalDescription() : std::nullopt;
  if (!remote || !local) return Fail(Error::New("descriptions not set"));
  auto browser = SDPFingerprintSHA256(remote->sdp);
  if (!browser) return Fail(browser.error());
  auto host = SDPFingerprintSHA256(local->sdp);
  if (!host) return Fail(host.error());
  return std::pair{*browser, *host};
}

std::uint64_t RemoteMaxMessageSize(const rtc::peer::PeerSurface* pc) {
  auto remote = pc ? pc->RemoteDescription() : std::nullopt;
  if (!remote) return kDefaultMaxMessageSize;
  auto parsed = rtc::sdp::Parse(remote->sdp);
  if (!parsed) return kDefaultMaxMessageSize;
  for (const auto& m : parsed->media) {
    if (m.media != "application") continue;
    // 0 means "no limit" in the attribute itself.
    if (auto mms = m.MaxMessageSize()) return *mms;
    return kDefaultMaxMessageSize;
  }
  return kDefaultMaxMessageSize;
}

}  // namespace qv::webrtc
