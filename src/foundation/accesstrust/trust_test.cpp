#include "foundation/accesstrust/trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace qv::accesstrust {
namespace {

TEST(CodedErrorTest, TextsInPublishedOrder) {
  const char* const kWant[] = {
      "malformed",
      "alg_unknown",
      "alg_not_allowed",
      "alg_mismatch",
      "key_mismatch",
      "bad_signature",
      "hybrid_incomplete",
      "client_data",
      "origin",
      "rp_id",
      "flags",
      "challenge",
      "firm_mismatch",
      "chain_broken",
      "chain_signer",
      "chain_no_keys",
      "rollback",
      "wrong_computer",
      "signer_inactive",
      "invite_invalid",
      "too_many_devices",
      "not_listed",
      "expired",
      "device_removed",
      "transcript",
      "replay",
      "touch_required",
      "delegation_delay",
  };
  static_assert(std::size(kWant) == kCodeCount);
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    const Code code = AllCodes()[i];
    SCOPED_TRACE(kWant[i]);
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    EXPECT_EQ(CodeText(code), kWant[i]);
    EXPECT_EQ(Err(code).Text(), std::string("accesstrust: ") + kWant[i]);
  }
}

TEST(CodedErrorTest, SharedValuesCompareByIdentity) {
  for (Code code : AllCodes()) {
    SCOPED_TRACE(std::string(CodeText(code)));
    EXPECT_TRUE(Err(code).SameAs(Err(code)));
    for (Code other : AllCodes()) {
      if (other != code) {
        EXPECT_FALSE(Is(Err(code), Err(other)));
      }
    }
    // A wrapped code is still recognised, with its code.
    const Error wrapped = Errorf("verify list: %w", Err(code));
    EXPECT_TRUE(Is(wrapped, Err(code)));
    EXPECT_EQ(CodeOf(wrapped), code);
    const CodedError* value = As<CodedError>(wrapped);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->code, CodeText(code));
  }
  // Same text, different value: not a coded error.
  EXPECT_EQ(CodeOf(Error::New("accesstrust: expired")), std::nullopt);
  EXPECT_EQ(CodeOf(Error::WithValue("accesstrust: expired", CodedError{"expired"})), std::nullopt);
}

TEST(VocabularyTest, AcceptsExactlyTheListedNames) {
  const struct {
    const char* name;
    const NameSet& set;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  } kCases[] = {
      {"rights",
       Rights(),
       {"view", "control", "file_transfer", "run_commands"},
       {"", "View", "file-transfer", "run_command", "release"}},
      {"purposes", Purposes(), {"access", "release"}, {"", "Access", "view", "access "}},
      {"algorithms",
       SignatureAlgorithms(),
       {"ed25519", "ed25519+mldsa65", "ecdsa-p256-sha256", "webauthn-es256", "webauthn-rs256"},
       {"", "Ed25519", "mldsa65", "ecdsa-p256", "webauthn-ps256", "ed25519 "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set.size(), c.accepted.size());
    for (const auto& name : c.accepted) EXPECT_TRUE(c.set.contains(name)) << name;
    for (const auto& name : c.refused) EXPECT_FALSE(c.set.contains(name)) << name;
  }
}

TEST(ShortFingerprintTest, BlocksOfPaddedBase32) {
  // The bytes 0..31; their base32 (from Python's base64.b32encode) is
  // AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ====.
  const std::string fp = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string kAll = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ-====";
  const struct {
    const char* name;
    std::string fingerprint;
    int groups;
    std::string want;
  } kCases[] = {
      {"six groups", fp, 6, "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO"},
      {"one group", fp, 1, "AAAQ"},
      {"thirteen groups", fp, 13, kAll.substr(0, 13 * 5 - 1)},
      {"fourteen takes the padding block", fp, 14, kAll},
      {"more than fourteen", fp, 100, kAll},
      {"zero groups", fp, 0, ""},
      {"negative groups", fp, -3, ""},
      {"31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", 6, ""},
      {"33 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", 6, ""},
      {"padded", fp + "=", 6, ""},
      {"standard alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH+8", 6, ""},
      {"stray low bits", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", 6, ""},
      {"line feed", fp.substr(0, 20) + "\n" + fp.substr(20), 6, ""},
      {"empty", "", 6, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortFingerprint(c.fingerprint, c.groups), c.want);
  }
}

}  // namespace
}  // namespace qv::accesstrust
