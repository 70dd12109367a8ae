#include "identity/hostkey/statements.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/codec.h"
#include "identity/hostkey/errors.h"

namespace qv::hostkey {
namespace {

using namespace std::string_literals;

constexpr std::string_view kKfp = "EH7DDX5BKSRGCYTL7BKAI36SE4";

TEST(PurposeTest, SevenExactValuesAndTheirPrefixes) {
  for (std::string_view p :
       {"claim", "proof", "enroll", "rotate", "unenroll", "pqsession", "signin-proof"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(PurposeValid(p));
  }
  for (std::string_view p : {"", "Proof", "PROOF", "proof ", "access_claim", "signin_proof"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(PurposeValid(p));
  }
  EXPECT_EQ(PurposePrefix("proof"), "quorvane-host-proof-v1\n");
  EXPECT_EQ(PurposePrefix("anything"), "quorvane-host-anything-v1\n");
}

// Every expected text below is written out from the statement layout: the
// purpose's prefix, then the lines joined by single line feeds, nothing after
// the last.
TEST(StatementTest, BuildersWriteTheExactBytes) {
  const ProofParams proof{"example.com:8443", "sess-1", "inst-2", "chal\tlenge"};
  EnrollStart start{.origin = "xn--bcher-kva.example",
                    .pkce_challenge = "pkce",
                    .loopback_port = 49152,
                    .key_scope = "user",
                    .device_id = "0123456789abcdef0123456789abcdef",
                    .hostname = "Zo\xc3\xab's Mac",
                    .os = "Debian GNU/Linux 12",
                    .ts = 1767225600};
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } kCases[] = {
      {"session proof", ProofStatement(proof, kKfp),
       "quorvane-host-proof-v1\nexample.com:8443\nsess-1\ninst-2\nchal\tlenge\n"
       "EH7DDX5BKSRGCYTL7BKAI36SE4"},
      {"sign-in proof", SigninProofStatement(proof, kKfp),
       "quorvane-host-signin-proof-v1\nexample.com:8443\nsess-1\ninst-2\nchal\tlenge\n"
       "EH7DDX5BKSRGCYTL7BKAI36SE4"},
      {"enrollment start", EnrollStartStatement(start, kKfp),
       "quorvane-host-enroll-v1\nstart\nxn--bcher-kva.example\nEH7DDX5BKSRGCYTL7BKAI36SE4\npkce\n"
       "49152\nuser\n0123456789abcdef0123456789abcdef\nZo\xc3\xab's Mac\nDebian GNU/Linux 12\n"
       "1767225600"},
      {"enrollment decline", EnrollDeclineStatement({"example.com", "enr_1"}, kKfp),
       "quorvane-host-enroll-v1\ndecline\nexample.com\nenr_1\nEH7DDX5BKSRGCYTL7BKAI36SE4"},
      {"enrollment finish", EnrollFinishStatement({"example.com", "enr_1", "code9"}, kKfp),
       "quorvane-host-enroll-v1\nfinish\nexample.com\nenr_1\nEH7DDX5BKSRGCYTL7BKAI36SE4\ncode9"},
      {"enrollment complete without nonce",
       EnrollCompleteStatement({"example.com", "enr_1", "own_2", ""}, kKfp),
       "quorvane-host-enroll-v1\ncomplete\nexample.com\nenr_1\nEH7DDX5BKSRGCYTL7BKAI36SE4\nown_2"},
      {"enrollment complete with nonce",
       EnrollCompleteStatement({"example.com", "enr_1", "own_2", "n0"}, kKfp),
       "quorvane-host-enroll-v1\ncomplete\nexample.com\nenr_1\nEH7DDX5BKSRGCYTL7BKAI36SE4\nown_2\n"
       "n0"},
      {"unenroll",
       UnenrollStatement({"example.com", "cmp_3", 1767225601, "AAAAAAAAAAAAAAAAAAAAAA"}, kKfp),
       "quorvane-host-unenroll-v1\nexample.com\ncmp_3\nEH7DDX5BKSRGCYTL7BKAI36SE4\n1767225601\n"
       "AAAAAAAAAAAAAAAAAAAAAA"},
      {"rotation start",
       RotateStartStatement({"example.com", "cmp_3", "sess_4", "OLD", "NEW", "dev", 7}),
       "quorvane-host-rotate-v1\nstart\nexample.com\ncmp_3\nsess_4\nOLD\nNEW\ndev\n7"},
      {"rotation",
       RotateStatement(
           {"example.com", "cmp_3", "sess_4", "own_2", "OLD", "NEW", "machine", "dev", 8}),
       "quorvane-host-rotate-v1\ncomplete\nexample.com\ncmp_3\nsess_4\nown_2\nOLD\nNEW\nmachine\n"
       "dev\n8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // Integers in decimal without sign or leading zeros, whatever their size.
  start.loopback_port = 1024;
  start.ts = 9223372036854775807;
  EXPECT_TRUE(EnrollStartStatement(start, kKfp)
                  .ends_with("\n1024\nuser\n"s + start.device_id + "\n" + start.hostname + "\n" +
                             start.os + "\n9223372036854775807"));
}

TEST(StatementTest, PQSessionIsThePrefixAndTheRawHash) {
  std::string hash(32, '\0');
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<char>(0xe0 + i % 16);
  auto statement = PQSessionStatement(hash);
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->size(), 59u);
  EXPECT_EQ(*statement, "quorvane-host-pqsession-v1\n" + hash);
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    auto refused = PQSessionStatement(std::string(n, 'h'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "hostkey: statement refused: pqsession hash must be 32 bytes");
    EXPECT_TRUE(Is(refused.error(), ErrStatementRefused()));
  }
}

// nullopt: accepted; otherwise the exact refusal text.
using Want = std::optional<std::string>;

void ExpectValidation(const Result<void>& got, const Want& want) {
  if (!want) {
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return;
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "hostkey: statement refused: " + *want);
  EXPECT_TRUE(Is(got.error(), ErrStatementRefused()));
}

TEST(ValidateTest, ProofFieldsRefuseOnlyLineBreaksAndZeros) {
  const ProofParams good{"example.com", "s", "i", "c"};
  const struct {
    const char* name;
    void (*edit)(ProofParams&);
    Want want;
  } kCases[] = {
      {"good", [](ProofParams&) {}, std::nullopt},
      {"tab passes", [](ProofParams& p) { p.session_id = "a\tb"; }, std::nullopt},
      {"other control passes", [](ProofParams& p) { p.instance_id = "a\x01\x7f"; }, std::nullopt},
      {"256 bytes", [](ProofParams& p) { p.challenge = std::string(256, 'c'); }, std::nullopt},
      {"257 bytes", [](ProofParams& p) { p.challenge = std::string(257, 'c'); },
       "bad host_challenge"},
      {"line feed", [](ProofParams& p) { p.session_id = "a\nb"; }, "bad session_id"},
      {"carriage return", [](ProofParams& p) { p.instance_id = "a\rb"; }, "bad instance_id"},
      {"zero byte", [](ProofParams& p) { p.origin = "a\0b"s; }, "bad origin"},
      {"empty", [](ProofParams& p) { p.origin = ""; }, "bad origin"},
      {"first bad field in declaration order",
       [](ProofParams& p) {
         p.challenge = "";
         p.session_id = "";
       },
       "bad session_id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProofParams p = good;
    c.edit(p);
    ExpectValidation(p.Validate(), c.want);
  }
}

TEST(ValidateTest, EnrollStartChecksInOrder) {
  const EnrollStart good{.origin = "example.com",
                         .pkce_challenge = "pkce",
                         .loopback_port = 40000,
                         .key_scope = "user",
                         .device_id = std::string(64, 'd'),
                         .hostname = "mac",
                         .os = std::string(50, 'o'),
                         .ts = 1};
  const struct {
    const char* name;
    void (*edit)(EnrollStart&);
    Want want;
  } kCases[] = {
      {"good", [](EnrollStart&) {}, std::nullopt},
      {"machine scope", [](EnrollStart& in) { in.key_scope = "machine"; }, std::nullopt},
      {"port 1024", [](EnrollStart& in) { in.loopback_port = 1024; }, std::nullopt},
      {"port 65535", [](EnrollStart& in) { in.loopback_port = 65535; }, std::nullopt},
      {"port 1023", [](EnrollStart& in) { in.loopback_port = 1023; }, "bad loopback port"},
      {"port 65536", [](EnrollStart& in) { in.loopback_port = 65536; }, "bad loopback port"},
      {"ts 0", [](EnrollStart& in) { in.ts = 0; }, "bad timestamp"},
      {"ts negative", [](EnrollStart& in) { in.ts = -5; }, "bad timestamp"},
      {"scope empty", [](EnrollStart& in) { in.key_scope = ""; }, "bad key scope"},
      {"scope case", [](EnrollStart& in) { in.key_scope = "User"; }, "bad key scope"},
      {"tab refused", [](EnrollStart& in) { in.hostname = "a\tb"; }, "bad hostname"},
      {"DEL refused", [](EnrollStart& in) { in.pkce_challenge = "a\x7f"; }, "bad pkce_challenge"},
      {"U+0085 passes", [](EnrollStart& in) { in.hostname = "a\xc2\x85z"; }, std::nullopt},
      {"invalid UTF-8 passes", [](EnrollStart& in) { in.hostname = "a\xff\xfez"; }, std::nullopt},
      {"empty os", [](EnrollStart& in) { in.os = ""; }, "bad os"},
      {"os 51 bytes", [](EnrollStart& in) { in.os = std::string(51, 'o'); }, "field too long"},
      {"device id 65 bytes", [](EnrollStart& in) { in.device_id = std::string(65, 'd'); },
       "field too long"},
      {"port before timestamp",
       [](EnrollStart& in) {
         in.ts = 0;
         in.loopback_port = 80;
       },
       "bad loopback port"},
      {"scope before fields",
       [](EnrollStart& in) {
         in.origin = "";
         in.key_scope = "x";
       },
       "bad key scope"},
      {"fields in declaration order",
       [](EnrollStart& in) {
         in.os = "";
         in.hostname = "";
         in.device_id = "";
       },
       "bad device_id"},
      {"bad field before length",
       [](EnrollStart& in) {
         in.os = std::string(51, 'o');
         in.hostname = "";
       },
       "bad hostname"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EnrollStart in = good;
    c.edit(in);
    ExpectValidation(in.Validate(), c.want);
  }
}

TEST(ValidateTest, EnrollDeclineFinishAndComplete) {
  ExpectValidation(EnrollDecline{"o", "e"}.Validate(), std::nullopt);
  ExpectValidation(EnrollDecline{"o", ""}.Validate(), "bad enroll_id");
  ExpectValidation(EnrollDecline{"", ""}.Validate(), "bad origin");
  ExpectValidation(EnrollFinish{"o", "e", "c"}.Validate(), std::nullopt);
  ExpectValidation(EnrollFinish{"o", "e", "c\n"}.Validate(), "bad code");
  ExpectValidation(EnrollFinish{"o", "e", std::string(257, 'c')}.Validate(), "bad code");

  ExpectValidation(EnrollComplete{"o", "e", "w", ""}.Validate(), std::nullopt);
  ExpectValidation(EnrollComplete{"o", "e", "w", std::string(256, 'n')}.Validate(), std::nullopt);
  ExpectValidation(EnrollComplete{"o", "e", "w", std::string(257, 'n')}.Validate(), "bad nonce");
  ExpectValidation(EnrollComplete{"o", "e", "w", "a\nb"}.Validate(), "bad nonce");
  ExpectValidation(EnrollComplete{"o", "e", "", "a\nb"}.Validate(), "bad owner_id");
}

TEST(ValidateTest, UnenrollNonceAndOrder) {
  const std::string nonce22(22, 'A');
  const struct {
    const char* name;
    Unenroll in;
    Want want;
  } kCases[] = {
      {"good", {"o", "c", 1, nonce22}, std::nullopt},
      {"64 characters", {"o", "c", 1, std::string(64, '_')}, std::nullopt},
      {"whole alphabet", {"o", "c", 1, "ABCXYZabcxyz0189-_ABCXYZ"}, std::nullopt},
      {"21 characters", {"o", "c", 1, std::string(21, 'A')}, "bad nonce"},
      {"65 characters", {"o", "c", 1, std::string(65, 'A')}, "bad nonce"},
      {"plus sign", {"o", "c", 1, nonce22 + "+"}, "bad nonce"},
      {"padding", {"o", "c", 1, nonce22 + "=="}, "bad nonce"},
      {"empty", {"o", "c", 1, ""}, "bad nonce"},
      {"timestamp first", {"", "", 0, ""}, "bad timestamp"},
      {"nonce before fields", {"", "", 1, ""}, "bad nonce"},
      {"origin", {"", "c", 1, nonce22}, "bad origin"},
      {"computer id", {"o", "c\x1f", 1, nonce22}, "bad computer_id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectValidation(c.in.Validate(), c.want);
  }
}

TEST(ValidateTest, RotationsCheckTimestampScopeFieldsThenPair) {
  const RotationStart start{"o", "c", "s", "OLD", "NEW", std::string(64, 'd'), 1};
  ExpectValidation(start.Validate(), std::nullopt);
  RotationStart s = start;
  s.new_kfp = "OLD";
  ExpectValidation(s.Validate(), "bad rotation");
  s = start;
  s.device_id = std::string(65, 'd');
  ExpectValidation(s.Validate(), "bad rotation");
  s = start;
  s.ts = 0;
  s.origin = "";
  ExpectValidation(s.Validate(), "bad timestamp");
  s = start;
  s.old_kfp = "";
  s.new_kfp = "";
  ExpectValidation(s.Validate(), "bad old_kfp");

  const Rotation rotation{"o", "c", "s", "w", "OLD", "NEW", "user", "d", 1};
  ExpectValidation(rotation.Validate(), std::nullopt);
  Rotation r = rotation;
  r.key_scope = "root";
  r.owner_id = "";
  ExpectValidation(r.Validate(), "bad key scope");
  r = rotation;
  r.owner_id = "";
  r.device_id = "";
  ExpectValidation(r.Validate(), "bad owner_id");
  r = rotation;
  r.old_kfp = r.new_kfp;
  ExpectValidation(r.Validate(), "bad rotation");
}

TEST(NonceTest, TwentyTwoFreshBase64UrlCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto nonce = NewNonce();
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(nonce->size(), 22u);
    auto raw = Base64UrlDecode(*nonce);
    ASSERT_TRUE(raw.has_value()) << *nonce;
    EXPECT_EQ(raw->size(), 16u);
    // What NewNonce makes always passes the unenroll check.
    ExpectValidation(Unenroll{"o", "c", 1, *nonce}.Validate(), std::nullopt);
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(AccessTest, PrefixesAndFingerprint) {
  const std::string pub =
      *HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Computed with Python's hashlib and base64.
  constexpr std::string_view kAccessFp = "w5qbHkAuILwzxDlN1H4GX4SE7V8_6vHj1-9-WQSs-F4";
  EXPECT_EQ(AccessFingerprint(pub), kAccessFp);
  EXPECT_EQ(AccessPrefix(kAccessClaim, pub).value_or(""),
            "quorvane-access-v1\ncomputer-claim\ned25519\n" + std::string(kAccessFp) + "\n");
  EXPECT_EQ(AccessPrefix(kAccessApplied, pub).value_or(""),
            "quorvane-access-v1\napplied\ned25519\n" + std::string(kAccessFp) + "\n");
  auto refused = AccessPrefix("Access_claim", pub);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "hostkey: statement refused: not an access purpose \"Access_claim\"");
}

}  // namespace
}  // namespace qv::hostkey
