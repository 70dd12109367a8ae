#include "identity/enroll/pkce.h"

#include <gtest/gtest.h>

#include <set>

#include "core/codec.h"

namespace qv::enroll {
namespace {

TEST(PKCETest, ChallengeMatchesRFC7636AppendixB) {
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, ChallengeOfTheRFCsRandomBytes) {
  // The verifier of Appendix B is the base64url of these 32 octets.
  const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier =
      Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(octets), sizeof(octets)));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(PKCEChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, RandomTokensHaveTheirLengthsAndDiffer) {
  const struct {
    std::size_t bytes;
    std::size_t chars;
  } kCases[] = {{kVerifierBytes, 43}, {kStateBytes, 32}, {16, 22}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      auto token = RandomToken(c.bytes);
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(token->size(), c.chars);
      auto decoded = Base64UrlDecode(*token);  // strict: unpadded base64url only
      ASSERT_TRUE(decoded.has_value()) << *token;
      EXPECT_EQ(decoded->size(), c.bytes);
      seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 8u);
  }
}

TEST(PKCETest, CleanseEmptiesTheString) {
  std::string secret = "verifier";
  Cleanse(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace qv::enroll
