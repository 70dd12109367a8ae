#include "identity/mlkem/xwing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "identity/mlkem/test_vectors.h"

namespace qv::mlkem {
namespace {

using testing::Hex;
using testing::ToHex;
using Bytes = std::vector<std::uint8_t>;

Bytes Filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + 13 * i);
  return b;
}

// draft-connolly-cfrg-xwing-kem-08, Appendix C: key derivation from the
// seed, derandomised encapsulation and decapsulation.
TEST(XWingKnownAnswerTest, DraftVectors) {
  const auto vectors = testing::ReadVectorFile("xwing_draft08.txt");
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("seed"));
    auto key = XWingKeyGen(Hex(v.at("seed")));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(ToHex(key->PublicKey()), v.at("pk"));

    auto enc = XWingEncapsulate(Hex(v.at("pk")), Hex(v.at("eseed")));
    ASSERT_TRUE(enc.has_value()) << enc.error().Text();
    EXPECT_EQ(ToHex(enc->ciphertext), v.at("ct"));
    EXPECT_EQ(ToHex(enc->shared_secret), v.at("ss"));

    auto dec = XWingDecapsulate(*key, Hex(v.at("ct")));
    ASSERT_TRUE(dec.has_value()) << dec.error().Text();
    EXPECT_EQ(ToHex(*dec), v.at("ss"));
  }
}

TEST(XWingTest, RandomKeysAgree) {
  auto key = XWingKeyGen();
  ASSERT_TRUE(key);
  auto enc = XWingEncapsulate(key->PublicKey());
  ASSERT_TRUE(enc);
  auto dec = XWingDecapsulate(*key, enc->ciphertext);
  ASSERT_TRUE(dec);
  EXPECT_EQ(ToHex(*dec), ToHex(enc->shared_secret));
  // The same seed gives the same key.
  auto again = XWingKeyGen(key->Seed().span());
  ASSERT_TRUE(again);
  EXPECT_EQ(ToHex(again->PublicKey()), ToHex(key->PublicKey()));
}

// The combiner on its own: a fixed ML-KEM half injected, so the expected
// secret is SHA3-256 over known pieces in the order and with the label of
// the handshake's definition.
TEST(XWingTest, CombinerHashesTheHalvesThenTheLabel) {
  auto key = XWingKeyGen(Filled(32, 1));
  ASSERT_TRUE(key);
  const Bytes eph = Filled(32, 77);
  const Bytes ss_m = Filled(32, 200);
  const Bytes ct_m = Filled(kCiphertextSize, 9);
  Bytes seen_ek;
  auto fixed = [&](std::span<const std::uint8_t> ek) -> Result<Encapsulation> {
    seen_ek.assign(ek.begin(), ek.end());
    Encapsulation e;
    std::copy(ct_m.begin(), ct_m.end(), e.ciphertext.begin());
    std::copy(ss_m.begin(), ss_m.end(), e.shared_secret.data());
    return e;
  };
  auto enc = XWingEncapsulate(key->PublicKey(), eph, fixed);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(ToHex(seen_ek), ToHex(key->PublicKey().first(kEncapsulationKeySize)));
  EXPECT_EQ(ToHex(std::span(enc->ciphertext).first(kCiphertextSize)), ToHex(ct_m));

  // ct_X and ss_X through OpenSSL directly.
  EVP_PKEY* e = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, eph.data(), 32);
  Bytes ct_x(32);
  std::size_t len = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(e, ct_x.data(), &len), 1);
  const auto pk_x = key->PublicKey().last(32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk_x.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(e, nullptr);
  Bytes ss_x(32);
  len = 32;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, ss_x.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(e);
  EXPECT_EQ(ToHex(std::span(enc->ciphertext).last(32)), ToHex(ct_x));

  Bytes input;
  for (const Bytes& part : {ss_m, ss_x, ct_x, Bytes(pk_x.begin(), pk_x.end())}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  const std::string label = "\\.//^\\";
  ASSERT_EQ(label.size(), 6u);
  input.insert(input.end(), label.begin(), label.end());
  Bytes want(32);
  unsigned int out_len = 0;
  EVP_Digest(input.data(), input.size(), want.data(), &out_len, EVP_sha3_256(), nullptr);
  EXPECT_EQ(ToHex(enc->shared_secret), ToHex(want));
}

// Small-order X25519 points give an all-zero shared secret; the handshake
// treats that as a failure. The encapsulator must not run for a refused key.
TEST(XWingTest, RefusesBadPublicKeysBeforeEncapsulating) {
  auto key = XWingKeyGen(Filled(32, 3));
  ASSERT_TRUE(key);
  const Bytes pk(key->PublicKey().begin(), key->PublicKey().end());
  auto with_x = [&](std::initializer_list<std::uint8_t> prefix, std::uint8_t last) {
    Bytes b = pk;
    std::fill(b.begin() + kEncapsulationKeySize, b.end(), 0);
    std::copy(prefix.begin(), prefix.end(), b.begin() + kEncapsulationKeySize);
    b.back() = last;
    return b;
  };
  Bytes bad_mlkem = pk;
  bad_mlkem[0] = 0xff;
  bad_mlkem[1] |= 0x0f;  // first coefficient 4095

  const struct {
    const char* name;
    Bytes pk;
    const Error& want;
  } kCases[] = {
      {"point 0", with_x({0}, 0), ErrX25519Refused()},
      {"point 1", with_x({1}, 0), ErrX25519Refused()},
      // The order-8 point of RFC 7748's list of small-order points.
      {"order 8",
       with_x({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
               0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
               0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8},
              0x00),
       ErrX25519Refused()},
      {"p - 1",
       with_x({0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
              0x7f),
       ErrX25519Refused()},
      {"ML-KEM coefficient 4095", bad_mlkem, ErrInvalidEncapsulationKey()},
      {"short", Bytes(pk.begin(), pk.end() - 1), ErrInvalidXWingPublicKey()},
      {"long",
       [&] {
         Bytes b = pk;
         b.push_back(0);
         return b;
       }(),
       ErrInvalidXWingPublicKey()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto counting = [&](std::span<const std::uint8_t> ek) {
      ++calls;
      return Encapsulate(ek);
    };
    auto got = XWingEncapsulate(c.pk, Filled(32, 5), counting);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(calls, 0);
    auto plain = XWingEncapsulate(c.pk);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(Is(plain.error(), c.want)) << plain.error().Text();
  }
  auto bad = XWingEncapsulate(bad_mlkem);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidXWingPublicKey()));
}

TEST(XWingTest, EncapsulatorErrorsPassThroughUnchanged) {
  auto key = XWingKeyGen(Filled(32, 4));
  ASSERT_TRUE(key);
  const Error mine = Error::New("test: encapsulator down");
  auto failing = [&](std::span<const std::uint8_t>) -> Result<Encapsulation> { return Fail(mine); };
  auto got = XWingEncapsulate(key->PublicKey(), Filled(32, 6), failing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(mine));

  auto no_fn = XWingEncapsulate(key->PublicKey(), Filled(32, 6), Encapsulator());
  ASSERT_FALSE(no_fn);
  EXPECT_TRUE(Is(no_fn.error(), ErrInternal()));

  // The default encapsulator with a fresh ephemeral key from the package.
  auto eph = NewX25519PrivateKey();
  ASSERT_TRUE(eph);
  auto fresh = XWingEncapsulate(key->PublicKey(), eph->span(), RandomEncapsulator());
  ASSERT_TRUE(fresh);
  auto opened = XWingDecapsulate(*key, fresh->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ToHex(*opened), ToHex(fresh->shared_secret));

  auto short_eph = XWingEncapsulate(key->PublicKey(), Filled(31, 6), RandomEncapsulator());
  ASSERT_FALSE(short_eph);
  EXPECT_TRUE(Is(short_eph.error(), ErrInvalidSeed()));
}

TEST(XWingTest, DecapsulationRefusesWrongSizesAndSmallOrderPoints) {
  auto key = XWingKeyGen(Filled(32, 8));
  ASSERT_TRUE(key);
  auto enc = XWingEncapsulate(key->PublicKey());
  ASSERT_TRUE(enc);
  const Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());

  auto short_ct = XWingDecapsulate(*key, std::span(ct).first(ct.size() - 1));
  ASSERT_FALSE(short_ct);
  EXPECT_TRUE(Is(short_ct.error(), ErrInvalidCiphertext()));

  Bytes zero_x = ct;
  std::fill(zero_x.end() - 32, zero_x.end(), 0);
  auto refused = XWingDecapsulate(*key, zero_x);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrX25519Refused()));

  // A changed ML-KEM half is not an error: both secrets differ instead.
  Bytes changed = ct;
  changed[100] ^= 1;
  auto other = XWingDecapsulate(*key, changed);
  ASSERT_TRUE(other);
  EXPECT_NE(ToHex(*other), ToHex(enc->shared_secret));
  Bytes changed_x = ct;
  changed_x[kCiphertextSize] ^= 2;
  auto other_x = XWingDecapsulate(*key, changed_x);
  ASSERT_TRUE(other_x);
  EXPECT_NE(ToHex(*other_x), ToHex(enc->shared_secret));

  auto bad_seed = XWingKeyGen(Filled(31, 1));
  ASSERT_FALSE(bad_seed);
  EXPECT_TRUE(Is(bad_seed.error(), ErrInvalidSeed()));
  auto bad_eseed = XWingEncapsulate(key->PublicKey(), Filled(63, 1));
  ASSERT_FALSE(bad_eseed);
  EXPECT_TRUE(Is(bad_eseed.error(), ErrInvalidSeed()));
}

// One key object serves concurrent decapsulations: the handshake's callers
// run on several tasks.
TEST(XWingTest, OneKeyServesSeveralThreadsAtOnce) {
  auto key = XWingKeyGen(Filled(32, 12));
  ASSERT_TRUE(key);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<XWingEncapsulation> encs;
  for (int i = 0; i < kThreads; ++i) {
    auto enc = XWingEncapsulate(key->PublicKey());
    ASSERT_TRUE(enc);
    encs.push_back(std::move(*enc));
  }
  std::vector<int> agreed(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          auto ss = XWingDecapsulate(*key, encs[t].ciphertext);
          if (ss && ToHex(*ss) == ToHex(encs[t].shared_secret)) ++agreed[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(agreed[t], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace qv::mlkem
