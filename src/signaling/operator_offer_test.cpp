#include "signaling/operator_offer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/codec.h"
#include "core/json.h"
#include "identity/pqsession/initiator_test_util.h"

namespace qv::signaling {
namespace {

using pqsession::testing::OperatorPair;

// The fingerprint bytes 00 01 .. 1f and their SDP form.
std::string Fingerprint() {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += static_cast<char>(i);
  return fp;
}

std::string FingerprintLine(std::string_view algorithm, std::string_view bytes) {
  std::string hex = HexEncode(bytes);
  std::string line = "a=fingerprint:" + std::string(algorithm) + " ";
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) line += ':';
    line += hex.substr(i, 2);
  }
  return line + "\r\n";
}

// An offer's "sdp" member: the JSON the viewer's stack sends.
std::string OfferJSON(const std::string& session_lines, const std::string& media_lines) {
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session_lines +
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                          "c=IN IP4 0.0.0.0\r\na=mid:0\r\n" +
                          media_lines;
  json::Value v = json::Value::object();
  v["type"] = "offer";
  v["sdp"] = sdp;
  return json::Write(v);
}

std::string GoodOfferJSON() { return OfferJSON("", FingerprintLine("sha-256", Fingerprint())); }

TEST(OperatorOfferTest, TranscriptLaysOutEachFieldAfterItsLength) {
  const std::string fp = Fingerprint();
  const std::string want = std::string("quorvane-operator-offer-v1\n") +
                           std::string("\0\0\0\x02", 4) + "s1" + std::string("\0\0\0\x01", 4) +
                           "7" + std::string("\0\0\0\x20", 4) + fp;
  const std::string got = OperatorOfferTranscript("s1", 7, fp);
  EXPECT_EQ(got.size(), 74u);
  EXPECT_EQ(HexEncode(got), HexEncode(want));

  // Generations in decimal without leading zeros, lengths that need more
  // than the lowest byte.
  EXPECT_EQ(OperatorOfferTranscript("", 0, fp).substr(27, 9),
            std::string("\0\0\0\0\0\0\0\x01", 8) + "0");
  const std::string max = OperatorOfferTranscript("s", 18446744073709551615ull, fp);
  EXPECT_EQ(max.substr(32, 24), std::string("\0\0\0\x14", 4) + "18446744073709551615");
  const std::string long_id(300, 'x');
  EXPECT_EQ(OperatorOfferTranscript(long_id, 1, fp).substr(27, 4), std::string("\0\0\x01\x2c", 4));
}

TEST(OperatorOfferTest, FingerprintNeedsOneSHA256Value) {
  const std::string fp = Fingerprint();
  std::string other = fp;
  other[31] = '\x7f';
  const struct {
    const char* name;
    std::string sdp_json;
    bool ok;
  } kCases[] = {
      {"media level", GoodOfferJSON(), true},
      {"session and media level, equal",
       OfferJSON(FingerprintLine("sha-256", fp), FingerprintLine("sha-256", fp)), true},
      {"two differing values",
       OfferJSON(FingerprintLine("sha-256", fp), FingerprintLine("sha-256", other)), false},
      {"sha-1", OfferJSON("", FingerprintLine("sha-1", fp.substr(0, 20))), false},
      {"sha-1 beside sha-256",
       OfferJSON(FingerprintLine("sha-256", fp), FingerprintLine("sha-1", fp.substr(0, 20))),
       false},
      {"no fingerprint", OfferJSON("", ""), false},
      {"not JSON", "v=0\r\n", false},
      {"JSON without sdp", R"({"type":"offer"})", false},
      {"sdp not a string", R"({"type":"offer","sdp":7})", false},
      {"JSON array", R"(["sdp"])", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = OfferFingerprint(c.sdp_json);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, fp);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrOfferFingerprint()));
      EXPECT_EQ(got.error().Text(), "offer has no single sha-256 DTLS fingerprint");
    }
  }
}

TEST(OperatorOfferTest, VerifiesTheSignatureOverTheTranscript) {
  OperatorPair op;
  OperatorPair stranger;
  const std::string fp = Fingerprint();
  const std::string sig = op.Sign(OperatorOfferTranscript("s1", 7, fp));

  auto offer = [&](std::string key_sig) {
    SDPPayload p;
    p.session_id = "s1";
    p.generation = 7;
    p.sdp = GoodOfferJSON();
    p.key_sig = std::move(key_sig);
    return p;
  };
  SDPPayload other_generation = offer(Base64UrlEncode(sig));
  other_generation.generation = 8;
  SDPPayload other_session = offer(Base64UrlEncode(sig));
  other_session.session_id = "s2";
  SDPPayload other_fingerprint = offer(Base64UrlEncode(sig));
  std::string fp2 = fp;
  fp2[0] = '\x55';
  other_fingerprint.sdp = OfferJSON("", FingerprintLine("sha-256", fp2));
  SDPPayload differing = offer(Base64UrlEncode(sig));
  differing.sdp = OfferJSON(FingerprintLine("sha-256", fp), FingerprintLine("sha-256", fp2));
  SDPPayload sha1 = offer(Base64UrlEncode(sig));
  sha1.sdp = OfferJSON("", FingerprintLine("sha-1", fp.substr(0, 20)));

  const std::string kNoKey = "no operator key pinned for this approval";
  const std::string kNoSig = "offer carries no key_sig";
  const std::string kBadSig = "offer key_sig does not verify with the pinned operator key";
  const std::string kNoFp = "offer has no single sha-256 DTLS fingerprint";
  const pqsession::OperatorKey* key = op.public_key().get();
  const struct {
    const char* name;
    const pqsession::OperatorKey* key;
    SDPPayload offer;
    std::optional<std::string> error;  // nullopt: answers the fingerprint
  } kCases[] = {
      {"signed by the pinned key", key, offer(Base64UrlEncode(sig)), std::nullopt},
      {"no key", nullptr, offer(Base64UrlEncode(sig)), kNoKey},
      {"no key and no key_sig", nullptr, offer(""), kNoKey},
      {"no key_sig", key, offer(""), kNoSig},
      {"no key_sig and no fingerprint", key,
       [&] {
         auto p = offer("");
         p.sdp = "{}";
         return p;
       }(),
       kNoSig},
      {"padded base64url", key, offer(Base64UrlEncode(sig) + "="), kBadSig},
      {"standard base64", key, offer(Base64StdEncode(sig)), kBadSig},
      {"bad base64 before a bad fingerprint", key,
       [&] {
         auto p = offer("!!");
         p.sdp = "{}";
         return p;
       }(),
       kBadSig},
      {"63 bytes", key, offer(Base64UrlEncode(sig.substr(0, 63))), kBadSig},
      {"65 bytes", key, offer(Base64UrlEncode(sig + '\0')), kBadSig},
      {"DER signature", key,
       offer(Base64UrlEncode(op.SignDER(OperatorOfferTranscript("s1", 7, fp)))), kBadSig},
      {"another key's signature", key,
       offer(Base64UrlEncode(stranger.Sign(OperatorOfferTranscript("s1", 7, fp)))), kBadSig},
      {"checked with another key", stranger.public_key().get(), offer(Base64UrlEncode(sig)),
       kBadSig},
      {"signature of another generation", key, other_generation, kBadSig},
      {"signature of another session", key, other_session, kBadSig},
      {"signature of another fingerprint", key, other_fingerprint, kBadSig},
      {"two differing fingerprints", key, differing, kNoFp},
      {"sha-1 fingerprint", key, sha1, kNoFp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyOperatorOffer(c.key, c.offer);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, fp);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), *c.error);
  }

  // The fixed errors keep their identity for callers that branch on them.
  EXPECT_TRUE(Is(VerifyOperatorOffer(nullptr, offer("")).error(), ErrNoOperatorKey()));
  EXPECT_TRUE(Is(VerifyOperatorOffer(key, offer("")).error(), ErrOfferWithoutKeySig()));
  EXPECT_TRUE(Is(VerifyOperatorOffer(key, offer("AA")).error(), ErrOfferKeySigInvalid()));
  EXPECT_TRUE(Is(VerifyOperatorOffer(key, sha1).error(), ErrOfferFingerprint()));
}

// An SPKI of another kind of key, made here so the test needs no files.
std::string SPKIOf(const char* type, const char* curve) {
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

TEST(ParseOperatorKeyTest, AnswersWithTheTextsOfEachFault) {
  OperatorPair op;
  const std::string good = Base64UrlEncode(op.spki());
  const struct {
    const char* name;
    std::string client_key;
    std::optional<std::string> error;  // nullopt: parses to op's key
  } kCases[] = {
      {"P-256 SPKI", good, std::nullopt},
      {"empty", "", "no operator key pinned for this approval"},
      {"161 characters", std::string(161, 'A'), "client_key too long"},
      {"padded", good + "==", "client_key: " + Base64UrlDecode(good + "==").error().Text()},
      {"standard alphabet", "ab+c", "client_key: illegal base64 data at input byte 2"},
      {"not DER", Base64UrlEncode("not a key"), "client_key: malformed SubjectPublicKeyInfo"},
      {"raw point", Base64UrlEncode(op.spki().substr(op.spki().size() - 65)),
       "client_key: malformed SubjectPublicKeyInfo"},
      {"trailing byte", Base64UrlEncode(op.spki() + "x"),
       "client_key: trailing data after the SubjectPublicKeyInfo"},
      {"P-384", Base64UrlEncode(SPKIOf("EC", "P-384")), "client_key is not an ECDSA P-256 key"},
      {"Ed25519", Base64UrlEncode(SPKIOf("ED25519", nullptr)),
       "client_key is not an ECDSA P-256 key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOperatorKey(c.client_key);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ((*got)->SPKI(), op.spki());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), *c.error);
  }
  EXPECT_TRUE(Is(ParseOperatorKey("").error(), ErrNoOperatorKey()));
}

}  // namespace
}  // namespace qv::signaling
