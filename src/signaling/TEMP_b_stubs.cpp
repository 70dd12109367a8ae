// TEMPORARY stand-ins for the URL filter and the operator-offer check that
// another branch is writing; just enough for the bridge's tests. Removed once
// that branch is merged.

#include "signaling/TEMP_b_stubs.h"

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/json.h"
#include "core/log.h"

namespace qv::signaling {

std::vector<std::string> SafeICEURLsFor(std::string_view server_url,
                                        const std::vector<std::string>& urls) {
  (void)server_url;
  std::vector<std::string> kept;
  for (const auto& u : urls) {
    // Stand-in rule: only names under example.com count as public.
    if (u.find("example.com") != std::string::npos) {
      kept.push_back(u);
    } else {
      log::Print("[ICE] dropped a STUN/TURN URL from the server that names no public host");
    }
  }
  return kept;
}

std::string OperatorOfferTranscript(std::string_view session_id, std::uint64_t generation,
                                    std::string_view fingerprint) {
  auto u32 = [](std::string& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  };
  std::string out = "quorvane-operator-offer-v1\n";
  const std::string gen = std::to_string(generation);
  u32(out, session_id.size());
  out += session_id;
  u32(out, gen.size());
  out += gen;
  u32(out, fingerprint.size());
  out += fingerprint;
  return out;
}

Result<std::string> OfferFingerprint(std::string_view sdp_json) {
  static const Error err = Error::New("offer has no single sha-256 DTLS fingerprint");
  auto v = json::Parse(sdp_json);
  if (!v || !v->is_object() || !v->contains("sdp") || !(*v)["sdp"].is_string()) return Fail(err);
  // Stand-in reader: the first "a=fingerprint:sha-256 " line's 32 bytes.
  const std::string sdp = (*v)["sdp"].get<std::string>();
  const std::string mark = "a=fingerprint:sha-256 ";
  const auto at = sdp.find(mark);
  if (at == std::string::npos) return Fail(err);
  std::string out;
  for (std::size_t i = at + mark.size(); i + 1 < sdp.size() && out.size() < 32; i += 3) {
    out += static_cast<char>(std::stoi(sdp.substr(i, 2), nullptr, 16));
  }
  if (out.size() != 32) return Fail(err);
  return out;
}

Result<std::string> VerifyOperatorOffer(const pqsession::OperatorKey* key,
                                        const SDPPayload& offer) {
  if (key == nullptr) return Fail(Error::New("no operator key pinned for this approval"));
  if (offer.key_sig.empty()) return Fail(Error::New("offer carries no key_sig"));
  static const Error bad = Error::New("offer key_sig does not verify with the pinned operator key");
  auto sig = Base64UrlDecode(offer.key_sig);
  if (!sig) return Fail(bad);
  auto fp = OfferFingerprint(offer.sdp);
  if (!fp) return fp;
  if (!key->Verify(OperatorOfferTranscript(offer.session_id, offer.generation, *fp), *sig)) {
    return Fail(bad);
  }
  return *fp;
}

}  // namespace qv::signaling
