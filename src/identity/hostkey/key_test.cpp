#include "identity/hostkey/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/codec.h"
#include "identity/hostkey/errors.h"

namespace qv::hostkey {
namespace {

std::string Unhex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

std::shared_ptr<const Key> KeyFromHexSeed(std::string_view seed_hex) {
  auto key = Key::FromSeed(Unhex(seed_hex), "dev", std::chrono::system_clock::time_point{});
  EXPECT_TRUE(key.has_value());
  return key.value_or(nullptr);
}

// An independent check that `sig` is a valid Ed25519 signature of `message`
// under `public_key`, through OpenSSL's verifier rather than our signer.
bool Verifies(std::string_view public_key, std::string_view message, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string Sha512(std::string_view s) {
  std::array<unsigned char, SHA512_DIGEST_LENGTH> d{};
  SHA512(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// RFC 8032 section 7.1, TEST 1024: the 1023-byte message.
constexpr std::string_view kTest1024Message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
    "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
    "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
    "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
    "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
    "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
    "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
    "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
    "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
    "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
    "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
    "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
    "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
    "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
    "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

TEST(Ed25519Test, ReproducesRfc8032Vectors) {
  const struct {
    const char* name;
    std::string_view seed, public_key;
    std::string message;
    std::string_view signature;
  } kCases[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
       "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", Unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
       "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", Unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76"
       "0984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", Unhex(kTest1024Message),
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea2"
       "3c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", Sha512("abc"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c"
       "66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  ASSERT_EQ(Unhex(kTest1024Message).size(), 1023u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pkey = internal::Ed25519FromSeed(Unhex(c.seed));
    ASSERT_TRUE(pkey.has_value());
    auto pub = internal::Ed25519PublicKey(pkey->get());
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(HexEncode(*pub), c.public_key);
    auto sig = internal::Ed25519Sign(pkey->get(), c.message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(HexEncode(*sig), c.signature);
    EXPECT_TRUE(Verifies(*pub, c.message, *sig));

    // The host key made from the same seed carries the same public key.
    auto key = KeyFromHexSeed(c.seed);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(HexEncode(key->PublicKey()), c.public_key);
  }
}

TEST(Ed25519Test, SeedsOfOtherLengthsAreRefused) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(internal::Ed25519FromSeed(std::string(n, 'x')).has_value());
    EXPECT_FALSE(Key::FromSeed(std::string(n, 'x'), "", {}).has_value());
  }
}

TEST(FingerprintTest, IsTheFirst26Base32CharactersOfSha256) {
  // Expected values computed by Python's hashlib and base64 modules.
  const struct {
    const char* name;
    std::string input;
    std::string_view want;
  } kCases[] = {
      {"RFC TEST 1 key", Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       "EH7DDX5BKSRGCYTL7BKAI36SE4"},
      {"RFC TEST 2 key", Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
       "HH3RHUFGIQST6BCSSQQ3T5I3TM"},
      {"exactly the bytes given, even none", "", "4OYMIQUY7QOBJGX36TEJS35ZEQ"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprint(c.input), c.want);
  }
  auto key = KeyFromHexSeed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Fingerprint(), "EH7DDX5BKSRGCYTL7BKAI36SE4");
}

TEST(KeyTest, KeepsWhatItWasMadeWith) {
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1772357400));
  auto key = Key::FromSeed(std::string(32, '\x07'), "device-7", created);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->DeviceID(), "device-7");
  EXPECT_EQ((*key)->CreatedAt(), created);
  EXPECT_EQ((*key)->PublicKey().size(), kPublicKeyBytes);
}

class KeySignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = KeyFromHexSeed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    ASSERT_NE(key_, nullptr);
  }
  std::shared_ptr<const Key> key_;
};

TEST_F(KeySignTest, SignsOnlyStatementsOfTheNamedPurpose) {
  const std::string proof_prefix = "quorvane-host-proof-v1\n";
  std::string longest = proof_prefix;
  longest.resize(kMaxStatementBytes, 'x');
  const struct {
    const char* name;
    std::string purpose;
    std::string statement;
    std::optional<std::string> refusal;  // nullopt: signed
  } kCases[] = {
      {"each purpose with its prefix", "claim", "quorvane-host-claim-v1\nabc", std::nullopt},
      {"prefix alone", "pqsession", "quorvane-host-pqsession-v1\n", std::nullopt},
      {"signin-proof", "signin-proof", "quorvane-host-signin-proof-v1\nx", std::nullopt},
      {"exactly 2048 bytes", "proof", longest, std::nullopt},
      {"2049 bytes", "proof", longest + "x", "hostkey: statement refused: not a proof statement"},
      {"another purpose's prefix", "proof", "quorvane-host-signin-proof-v1\nx",
       "hostkey: statement refused: not a proof statement"},
      {"prefix without its line feed", "enroll", "quorvane-host-enroll-v1",
       "hostkey: statement refused: not a enroll statement"},
      {"capital letter", "Proof", proof_prefix + "x",
       "hostkey: statement refused: unknown purpose \"Proof\""},
      {"unknown purpose", "access_claim", "quorvane-host-access_claim-v1\n",
       "hostkey: statement refused: unknown purpose \"access_claim\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sig = key_->Sign(c.purpose, c.statement);
    if (c.refusal) {
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(sig.error().Text(), *c.refusal);
      EXPECT_TRUE(Is(sig.error(), ErrStatementRefused()));
      continue;
    }
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    EXPECT_EQ(sig->size(), kSignatureBytes);
    // The whole statement is what is signed, prefix included.
    EXPECT_TRUE(Verifies(key_->PublicKey(), c.statement, *sig));
  }
}

TEST_F(KeySignTest, SignsAccessDocumentsOfThisKeyOnly) {
  auto prefix = AccessPrefix(kAccessClaim, key_->PublicKey());
  ASSERT_TRUE(prefix.has_value());
  const std::string doc = *prefix + std::string(32, '\x01');
  auto sig = key_->SignAccess(kAccessClaim, doc);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_TRUE(Verifies(key_->PublicKey(), doc, *sig));

  auto other = KeyFromHexSeed("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_NE(other, nullptr);
  auto other_prefix = AccessPrefix(kAccessClaim, other->PublicKey());
  ASSERT_TRUE(other_prefix.has_value());
  const struct {
    const char* name;
    std::string purpose;
    std::string document;
    std::string refusal;
  } kCases[] = {
      {"one byte short", "access_claim", *prefix + std::string(31, '\x01'),
       "hostkey: statement refused: not a access_claim document of this key"},
      {"one byte long", "access_claim", *prefix + std::string(33, '\x01'),
       "hostkey: statement refused: not a access_claim document of this key"},
      {"another key's document", "access_claim", *other_prefix + std::string(32, '\x01'),
       "hostkey: statement refused: not a access_claim document of this key"},
      {"the other access purpose", "access_applied", doc,
       "hostkey: statement refused: not a access_applied document of this key"},
      {"a statement purpose", "proof", doc,
       "hostkey: statement refused: not an access purpose \"proof\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = key_->SignAccess(c.purpose, c.document);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), c.refusal);
    EXPECT_TRUE(Is(refused.error(), ErrStatementRefused()));
  }
}

TEST_F(KeySignTest, RotationsMustNameThisKey) {
  const std::string own = key_->Fingerprint();
  RotationStart start{
      "example.com", "cmp", "sess", "AAAAAAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBBBBBB",
      "dev",         1};
  auto refused = key_->SignRotateStart(start);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: statement refused: rotation does not name this key");
  Rotation rotation{"example.com",
                    "cmp",
                    "sess",
                    "own",
                    "AAAAAAAAAAAAAAAAAAAAAAAAAA",
                    "BBBBBBBBBBBBBBBBBBBBBBBBBB",
                    "user",
                    "dev",
                    1};
  EXPECT_FALSE(key_->SignRotate(rotation).has_value());

  // Named as the old key or as the new one, it signs.
  start.old_kfp = own;
  EXPECT_TRUE(key_->SignRotateStart(start).has_value());
  rotation.new_kfp = own;
  auto signed_rotation = key_->SignRotate(rotation);
  ASSERT_TRUE(signed_rotation.has_value());
  EXPECT_EQ(signed_rotation->kfp, own);
  EXPECT_EQ(signed_rotation->alg, "Ed25519");
  EXPECT_EQ(signed_rotation->public_key, key_->PublicKey());
  EXPECT_EQ(signed_rotation->nonce, "");
  EXPECT_TRUE(Verifies(key_->PublicKey(), RotateStatement(rotation), signed_rotation->signature));
}

TEST_F(KeySignTest, ProofsCarryTheKeyInStandardBase64) {
  ProofParams p{"example.com", "s", "i", "c"};
  auto proof = key_->SignProof(p);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->PublicKeyBase64(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(proof->SignatureBase64().size(), 88u);
  EXPECT_FALSE(proof->console_session.has_value());
  EXPECT_TRUE(
      Verifies(key_->PublicKey(), ProofStatement(p, key_->Fingerprint()), proof->signature));
  // The sign-in proof is a different statement, so a different signature.
  auto signin = key_->SignSigninProof(p);
  ASSERT_TRUE(signin.has_value());
  EXPECT_NE(signin->signature, proof->signature);
  EXPECT_TRUE(
      Verifies(key_->PublicKey(), SigninProofStatement(p, key_->Fingerprint()), signin->signature));
  // A refused input gives only the error.
  p.challenge = "a\nb";
  auto refused = key_->SignProof(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: statement refused: bad host_challenge");
}

}  // namespace
}  // namespace qv::hostkey
