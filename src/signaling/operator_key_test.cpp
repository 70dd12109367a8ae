// The operator's key as the client pins it from a request's "client_key"
// and the handshake verifies with it. Browsers sign with WebCrypto, which
// does not normalise S, so both halves of the S range must verify.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>

#include "core/codec.h"
#include "identity/pqsession/initiator_test_util.h"
#include "identity/pqsession/signer.h"

namespace qv::signaling {
namespace {

using pqsession::P256OperatorKey;
using pqsession::testing::OperatorPair;

// r || (n - s): the other signature over the same digest.
std::string FlipS(const std::string& sig) {
  BIGNUM* n = BN_new();
  BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  BN_sub(s, n, s);
  std::string out = sig.substr(0, 32) + std::string(32, '\0');
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  BN_free(s);
  BN_free(n);
  return out;
}

TEST(OperatorKeyTest, VerifiesOnlyRawSignaturesOfThePinnedKey) {
  OperatorPair op;
  OperatorPair stranger;
  const std::string client_key = Base64UrlEncode(op.spki());
  ASSERT_LE(client_key.size(), 160u);
  auto key = P256OperatorKey::FromClientKey(client_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->SPKI(), op.spki());

  const std::string msg = "quorvane-operator-pq-v1\n" + std::string(32, '\x11');
  const std::string sig = op.Sign(msg);
  const std::string n_hex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  std::string s_is_n = sig.substr(0, 32);
  for (std::size_t i = 0; i < n_hex.size(); i += 2) {
    s_is_n += static_cast<char>(std::stoi(n_hex.substr(i, 2), nullptr, 16));
  }
  const struct {
    const char* name;
    std::string signature;
    bool want;
  } kCases[] = {
      {"r || s", sig, true},
      {"the other half of the S range", FlipS(sig), true},
      {"63 bytes", sig.substr(0, 63), false},
      {"65 bytes", sig + '\0', false},
      {"65 bytes, leading zero", std::string(1, '\0') + sig, false},
      {"DER form", op.SignDER(msg), false},
      {"another key's signature", stranger.Sign(msg), false},
      {"s replaced by the group order", s_is_n, false},
      {"zero r", std::string(32, '\0') + sig.substr(32), false},
      {"zero s", sig.substr(0, 32) + std::string(32, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*key)->Verify(msg, c.signature), c.want);
  }
  EXPECT_FALSE((*key)->Verify(msg + "x", sig));
}

TEST(OperatorKeyTest, ClientKeyIsStrictUnpaddedBase64Url) {
  OperatorPair op;
  const std::string good = Base64UrlEncode(op.spki());
  const struct {
    const char* name;
    std::string client_key;
    bool want;
  } kCases[] = {
      {"unpadded base64url SPKI", good, true},
      {"empty", "", false},
      {"padded", good + "==", false},
      {"standard alphabet", Base64StdEncode(op.spki()), false},
      {"over 160 characters", std::string(161, 'A'), false},
      {"raw point, not SPKI", Base64UrlEncode(op.spki().substr(op.spki().size() - 65)), false},
      {"trailing byte after the SPKI", Base64UrlEncode(op.spki() + "x"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P256OperatorKey::FromClientKey(c.client_key).has_value(), c.want);
  }
}

}  // namespace
}  // namespace qv::signaling
