#include "signaling/operator_offer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/format.h"
#include "core/json.h"
#include "webrtc/sdp_fingerprint.h"

namespace qv::signaling {
namespace {

constexpr std::string_view kOfferTranscriptLabel = "quorvane-operator-offer-v1\n";

void AppendU32BE(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void AppendField(std::string& out, std::string_view field) {
  AppendU32BE(out, field.size());
  out += field;
}

// Nothing, or what keeps the DER from being exactly one SubjectPublicKeyInfo;
// which kind of key it holds is P256OperatorKey's to judge.
Result<void> WholeSPKI(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(Error::New("malformed SubjectPublicKeyInfo"));
  EVP_PKEY_free(key);
  if (p != begin + der.size()) {
    return Fail(Error::New("trailing data after the SubjectPublicKeyInfo"));
  }
  return {};
}

}  // namespace

const Error& ErrNoOperatorKey() {
  static const Error err = Error::New("no operator key pinned for this approval");
  return err;
}

const Error& ErrOfferWithoutKeySig() {
  static const Error err = Error::New("offer carries no key_sig");
  return err;
}

const Error& ErrOfferKeySigInvalid() {
  static const Error err = Error::New("offer key_sig does not verify with the pinned operator key");
  return err;
}

const Error& ErrOfferFingerprint() {
  static const Error err = Error::New("offer has no single sha-256 DTLS fingerprint");
  return err;
}

Result<std::shared_ptr<pqsession::P256OperatorKey>> ParseOperatorKey(std::string_view client_key) {
  if (client_key.empty()) return Fail(ErrNoOperatorKey());
  if (client_key.size() > kMaxClientKeyChars) return Fail(Error::New("client_key too long"));
  auto der = Base64UrlDecode(client_key);
  if (!der) return Fail(Errorf("client_key: %w", der.error()));
  if (auto whole = WholeSPKI(*der); !whole) return Fail(Errorf("client_key: %w", whole.error()));
  auto key = pqsession::P256OperatorKey::FromSPKI(*der);
  if (!key) return Fail(Error::New("client_key is not an ECDSA P-256 key"));
  return *key;
}

std::string OperatorOfferTranscript(std::string_view session_id, std::uint64_t generation,
                                    std::string_view fingerprint) {
  const std::string generation_text = std::to_string(generation);
  std::string out;
  out.reserve(kOfferTranscriptLabel.size() + 12 + session_id.size() + generation_text.size() +
              fingerprint.size());
  out += kOfferTranscriptLabel;
  AppendField(out, session_id);
  AppendField(out, generation_text);
  AppendField(out, fingerprint);
  return out;
}

Result<std::string> OfferFingerprint(std::string_view sdp_json) {
  auto parsed = json::Parse(sdp_json);
  if (!parsed || !parsed->is_object()) return Fail(ErrOfferFingerprint());
  json::ObjectReader reader(*parsed);
  const std::string sdp = reader.String("sdp").value_or("");
  if (!reader.ok()) return Fail(ErrOfferFingerprint());
  auto fingerprint = webrtc::SDPFingerprintSHA256(sdp);
  if (!fingerprint) return Fail(ErrOfferFingerprint());
  return *fingerprint;
}

Result<std::string> VerifyOperatorOffer(const pqsession::OperatorKey* key,
                                        const SDPPayload& offer) {
  if (key == nullptr) return Fail(ErrNoOperatorKey());
  if (offer.key_sig.empty()) return Fail(ErrOfferWithoutKeySig());
  auto signature = Base64UrlDecode(offer.key_sig);
  if (!signature) return Fail(ErrOfferKeySigInvalid());
  auto fingerprint = OfferFingerprint(offer.sdp);
  if (!fingerprint) return Fail(fingerprint.error());
  const std::string transcript =
      OperatorOfferTranscript(offer.session_id, offer.generation, *fingerprint);
  if (!key->Verify(transcript, *signature)) return Fail(ErrOfferKeySigInvalid());
  return *fingerprint;
}

}  // namespace qv::signaling
