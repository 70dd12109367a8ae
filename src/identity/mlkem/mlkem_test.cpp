#include "identity/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "identity/mlkem/test_vectors.h"

namespace qv::mlkem {
namespace {

using testing::Hex;
using testing::ToHex;
using Bytes = std::vector<std::uint8_t>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A SHAKE instance straight from OpenSSL, independent of the package's own
// hashing code.
class Shake {
 public:
  explicit Shake(const char* name) : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex2(ctx_.get(), EVP_get_digestbyname(name), nullptr);
  }
  template <class B>
  Shake& Absorb(const B& bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    return *this;
  }
  Bytes Squeeze(std::size_t n) {
    Bytes out(n);
    EVP_DigestFinalXOF(ctx_.get(), out.data(), n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// The implicit-rejection secret J(z || c) of FIPS 203.
Bytes RejectionSecret(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct) {
  return Shake("SHAKE256").Absorb(dk.subspan(kDecapsulationKeySize - 32)).Absorb(ct).Squeeze(32);
}

Bytes Seed(std::uint8_t first) {
  Bytes seed(kSeedSize);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 7 * i);
  return seed;
}

// Sets coefficient `index` of the encoded t-hat in ek to `value` (12 bits).
void SetCoefficient(Bytes& ek, int index, std::uint32_t value) {
  std::uint8_t* b = ek.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    b[0] = static_cast<std::uint8_t>(value);
    b[1] = static_cast<std::uint8_t>((b[1] & 0xf0) | (value >> 8));
  } else {
    b[1] = static_cast<std::uint8_t>((b[1] & 0x0f) | ((value & 0x0f) << 4));
    b[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

// The C2SP accumulated vectors: every KeyGen, Encaps and Decaps output of a
// long deterministic run is hashed, so one digest checks thousands of
// known answers (final FIPS 203, including the k byte appended to d).
TEST(KnownAnswerTest, AccumulatedVectorsHashToThePublishedDigest) {
  const auto groups = testing::ReadVectorFile("mlkem768_cctv.txt");
  int checked = 0;
  for (const auto& g : groups) {
    if (!g.contains("count")) continue;
    const int count = std::stoi(g.at("count"));
    SCOPED_TRACE(count);
    const std::size_t per_test = kSeedSize + kMessageSize + kCiphertextSize;
    const Bytes stream = Shake("SHAKE128").Squeeze(per_test * count);
    Shake acc("SHAKE128");
    for (int t = 0; t < count; ++t) {
      const std::span<const std::uint8_t> draw(stream.data() + t * per_test, per_test);
      auto key = KeyGen(draw.first(kSeedSize));
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      auto enc = Encapsulate(key->EncapsulationKey(), draw.subspan(kSeedSize, kMessageSize));
      ASSERT_TRUE(enc.has_value()) << enc.error().Text();
      auto dec = key->Decapsulate(enc->ciphertext);
      ASSERT_TRUE(dec.has_value());
      ASSERT_TRUE(std::equal(dec->data(), dec->data() + 32, enc->shared_secret.data())) << t;
      auto rejected = key->Decapsulate(draw.subspan(kSeedSize + kMessageSize));
      ASSERT_TRUE(rejected.has_value());
      acc.Absorb(key->EncapsulationKey()).Absorb(key->Bytes()).Absorb(enc->ciphertext);
      acc.Absorb(enc->shared_secret).Absorb(*rejected);
    }
    EXPECT_EQ(ToHex(acc.Squeeze(32)), g.at("hash"));
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

// A seed whose matrix needs far more SHAKE128 output than usual, past the
// first read of the sampler.
TEST(KnownAnswerTest, UnluckySamplingVector) {
  const auto groups = testing::ReadVectorFile("mlkem768_cctv.txt");
  const auto it = std::find_if(groups.begin(), groups.end(),
                               [](const testing::Group& g) { return g.contains("d"); });
  ASSERT_NE(it, groups.end());
  const auto& v = *it;
  Bytes seed = Hex(v.at("d"));
  const Bytes z = Hex(v.at("z"));
  seed.insert(seed.end(), z.begin(), z.end());

  auto key = KeyGen(seed);
  ASSERT_TRUE(key.has_value());
  const auto dk = key->Bytes();
  EXPECT_EQ(ToHex(std::span(dk.data() + kDecapsulationKeySize - 64, 32)), v.at("ek_hash"));
  EXPECT_EQ(ToHex(std::span(dk.data() + kDecapsulationKeySize - 32, 32)), v.at("z"));

  auto enc = Encapsulate(key->EncapsulationKey(), Hex(v.at("m")));
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(ToHex(enc->ciphertext), v.at("c"));
  EXPECT_EQ(ToHex(enc->shared_secret), v.at("K"));
  auto dec = key->Decapsulate(Hex(v.at("c")));
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(ToHex(*dec), v.at("K"));
}

TEST(MlkemTest, RandomKeysAgreeAndDifferEachTime) {
  auto a = KeyGen();
  auto b = KeyGen();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::equal(a->EncapsulationKey().begin(), a->EncapsulationKey().end(),
                          b->EncapsulationKey().begin()));
  auto e1 = Encapsulate(a->EncapsulationKey());
  auto e2 = Encapsulate(a->EncapsulationKey());
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(ToHex(e1->ciphertext), ToHex(e2->ciphertext));
  auto d1 = a->Decapsulate(e1->ciphertext);
  ASSERT_TRUE(d1);
  EXPECT_EQ(ToHex(*d1), ToHex(e1->shared_secret));
  // The other key cannot open it: it gets its own rejection secret.
  auto other = b->Decapsulate(e1->ciphertext);
  ASSERT_TRUE(other);
  EXPECT_NE(ToHex(*other), ToHex(e1->shared_secret));
  EXPECT_EQ(ToHex(*other), ToHex(RejectionSecret(b->Bytes().span(), e1->ciphertext)));
}

class ImplicitRejectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = KeyGen(Seed(1));
    ASSERT_TRUE(key);
    key_ = std::make_unique<DecapsulationKey>(std::move(*key));
    auto enc = Encapsulate(key_->EncapsulationKey(), Bytes(kMessageSize, 0x42));
    ASSERT_TRUE(enc);
    ct_.assign(enc->ciphertext.begin(), enc->ciphertext.end());
    secret_ = ToHex(enc->shared_secret);
  }
  std::unique_ptr<DecapsulationKey> key_;
  Bytes ct_;
  std::string secret_;
};

TEST_F(ImplicitRejectionTest, AnyChangedByteGivesTheRejectionSecret) {
  const struct {
    const char* name;
    std::size_t offset;
    std::uint8_t flip;
  } kCases[] = {
      {"first byte of u", 0, 0x01},
      {"last byte of u", 959, 0x80},
      {"first byte of v", 960, 0x10},
      {"last byte", kCiphertextSize - 1, 0xff},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bad = ct_;
    bad[c.offset] ^= c.flip;
    auto got = key_->Decapsulate(bad);
    ASSERT_TRUE(got.has_value()) << "implicit rejection must not report an error";
    EXPECT_NE(ToHex(*got), secret_);
    EXPECT_EQ(ToHex(*got), ToHex(RejectionSecret(key_->Bytes().span(), bad)));
  }
  auto good = key_->Decapsulate(ct_);
  ASSERT_TRUE(good);
  EXPECT_EQ(ToHex(*good), secret_);
}

TEST_F(ImplicitRejectionTest, TheRejectionSecretDependsOnZ) {
  // z is the last 32 bytes of dk and outside the hash check: changing it
  // keeps the key valid and changes only the rejection secret.
  auto dk = key_->Bytes();
  dk.data()[kDecapsulationKeySize - 1] ^= 1;
  auto changed = DecapsulationKey::FromBytes(dk.span());
  ASSERT_TRUE(changed);
  Bytes bad = ct_;
  bad[5] ^= 4;
  auto a = key_->Decapsulate(bad);
  auto b = changed->Decapsulate(bad);
  ASSERT_TRUE(a && b);
  EXPECT_NE(ToHex(*a), ToHex(*b));
  auto good = changed->Decapsulate(ct_);
  ASSERT_TRUE(good);
  EXPECT_EQ(ToHex(*good), secret_);
}

TEST(DecapsulationKeyTest, EncodedKeyRoundTripsAndIsChecked) {
  auto key = KeyGen(Seed(9));
  ASSERT_TRUE(key);
  const auto dk = key->Bytes();
  auto again = DecapsulationKey::FromBytes(dk.span());
  ASSERT_TRUE(again);
  EXPECT_EQ(ToHex(again->EncapsulationKey()), ToHex(key->EncapsulationKey()));
  EXPECT_EQ(ToHex(again->Bytes()), ToHex(dk));
  auto enc = Encapsulate(key->EncapsulationKey());
  ASSERT_TRUE(enc);
  auto ss = Decapsulate(dk.span(), enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ToHex(*ss), ToHex(enc->shared_secret));

  const struct {
    const char* name;
    std::size_t offset;  // byte flipped in dk
    bool valid;
  } kCases[] = {
      {"s-hat", 0, true},  // not covered by any check of FIPS 203 §7.3
      {"ek's t-hat", 1152, false},
      {"ek's rho", 1152 + 1152 + 3, false},
      {"stored H(ek)", 2336 + 31, false},
      {"z", 2368, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bad(dk.data(), dk.data() + dk.size());
    bad[c.offset] ^= 0x01;
    auto got = DecapsulationKey::FromBytes(bad);
    EXPECT_EQ(got.has_value(), c.valid);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidDecapsulationKey()));
    }
  }
}

TEST(DecapsulationKeyTest, RefusesAStoredEkOutsideTheModulusEvenWithAMatchingHash) {
  auto key = KeyGen(Seed(3));
  ASSERT_TRUE(key);
  const auto dk = key->Bytes();
  Bytes bad(dk.data(), dk.data() + dk.size());
  Bytes ek(bad.begin() + 1152, bad.begin() + 1152 + kEncapsulationKeySize);
  SetCoefficient(ek, 17, 4000);
  std::copy(ek.begin(), ek.end(), bad.begin() + 1152);
  // Store the hash of the altered ek, so only the modulus check can object.
  Bytes hash(32);
  unsigned int len = 0;
  EVP_Digest(ek.data(), ek.size(), hash.data(), &len, EVP_sha3_256(), nullptr);
  std::copy(hash.begin(), hash.end(), bad.begin() + 2336);
  auto got = DecapsulationKey::FromBytes(bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidDecapsulationKey()));
}

// FIPS 203 §7.2: an encapsulation key whose t-hat holds a value >= q is
// refused; q - 1 is the largest value allowed.
TEST(EncapsulationKeyTest, ModulusCheckAtEveryPosition) {
  auto key = KeyGen(Seed(5));
  ASSERT_TRUE(key);
  const Bytes ek(key->EncapsulationKey().begin(), key->EncapsulationKey().end());
  const Bytes m(kMessageSize, 7);
  for (int index = 0; index < 768; ++index) {
    for (std::uint32_t value : {3328u, 3329u, 4095u}) {
      Bytes bad = ek;
      SetCoefficient(bad, index, value);
      const bool valid = value < 3329;
      auto checked = CheckEncapsulationKey(bad);
      ASSERT_EQ(checked.has_value(), valid) << "index " << index << " value " << value;
      if (index % 97 == 0 || index == 767) {
        auto enc = Encapsulate(bad, m);
        ASSERT_EQ(enc.has_value(), valid) << "index " << index << " value " << value;
        if (!enc) {
          EXPECT_TRUE(Is(enc.error(), ErrInvalidEncapsulationKey()));
        }
      }
    }
  }
  // Every out-of-range value at the first and last coefficient.
  for (std::uint32_t value = 3329; value < 4096; ++value) {
    for (int index : {0, 767}) {
      Bytes bad = ek;
      SetCoefficient(bad, index, value);
      ASSERT_FALSE(CheckEncapsulationKey(bad).has_value()) << index << " " << value;
    }
  }
}

TEST(SizeTest, WrongSizesAreRefusedWithTheirError) {
  auto key = KeyGen(Seed(2));
  ASSERT_TRUE(key);
  const Bytes ek(key->EncapsulationKey().begin(), key->EncapsulationKey().end());
  const auto dk_secret = key->Bytes();
  const Bytes dk(dk_secret.data(), dk_secret.data() + dk_secret.size());
  auto enc = Encapsulate(ek);
  ASSERT_TRUE(enc);
  const Bytes ct(enc->ciphertext.begin(), enc->ciphertext.end());
  const struct {
    const char* name;
    Result<void> (*run)(const Bytes& ek, const Bytes& dk, const Bytes& ct, const DecapsulationKey&);
    const Error& want;
  } kCases[] = {
      {"short seed",
       [](auto&, auto&, auto&, auto&) -> Result<void> {
         auto r = KeyGen(Bytes(kSeedSize - 1, 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidSeed()},
      {"long seed",
       [](auto&, auto&, auto&, auto&) -> Result<void> {
         auto r = KeyGen(Bytes(kSeedSize + 1, 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidSeed()},
      {"empty ek",
       [](auto&, auto&, auto&, auto&) -> Result<void> {
         auto r = Encapsulate(Bytes{});
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidEncapsulationKey()},
      {"ek one byte short",
       [](auto& ek, auto&, auto&, auto&) -> Result<void> {
         auto r = Encapsulate(std::span(ek).first(ek.size() - 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidEncapsulationKey()},
      {"ek one byte long",
       [](auto& ek, auto&, auto&, auto&) -> Result<void> {
         Bytes longer = ek;
         longer.push_back(0);
         auto r = Encapsulate(longer, Bytes(kMessageSize, 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidEncapsulationKey()},
      {"short m",
       [](auto& ek, auto&, auto&, auto&) -> Result<void> {
         auto r = Encapsulate(ek, Bytes(kMessageSize - 1, 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidSeed()},
      {"ct one byte short",
       [](auto&, auto&, auto& ct, auto& key) -> Result<void> {
         auto r = key.Decapsulate(std::span(ct).first(ct.size() - 1));
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidCiphertext()},
      {"ct one byte long",
       [](auto&, auto& dk, auto& ct, auto&) -> Result<void> {
         Bytes longer = ct;
         longer.push_back(0);
         auto r = Decapsulate(dk, longer);
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidCiphertext()},
      {"dk one byte short",
       [](auto&, auto& dk, auto& ct, auto&) -> Result<void> {
         auto r = Decapsulate(std::span(dk).first(dk.size() - 1), ct);
         if (!r) return Fail(r.error());
         return {};
       },
       ErrInvalidDecapsulationKey()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.run(ek, dk, ct, *key);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
  }
}

TEST(SecretBytesTest, ErrorTextsAreThePackagesOwn) {
  EXPECT_EQ(ErrInvalidEncapsulationKey().Text(), "mlkem: invalid encapsulation key");
  EXPECT_EQ(ErrInvalidDecapsulationKey().Text(), "mlkem: invalid decapsulation key");
  EXPECT_EQ(ErrInvalidCiphertext().Text(), "mlkem: invalid ciphertext size");
  EXPECT_EQ(ErrInvalidSeed().Text(), "mlkem: invalid seed size");
}

}  // namespace
}  // namespace qv::mlkem
