#include "foundation/brand/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec.h"

namespace qv::brand {
namespace {

TEST(SplitKeysTest, KeepsTrimmedNonEmptyItemsInOrder) {
  const struct {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } kCases[] = {
      {"single key", "MCowBQYDK2VwAyEA", {"MCowBQYDK2VwAyEA"}},
      {"empty list", "", {}},
      {"only separators and blanks", " , ,\t,", {}},
      {"blanks, empty item, trailing comma", "  a+b/ ,\tc==\n,, d ,", {"a+b/", "c==", "d"}},
      {"order kept", "z,a,m", {"z", "a", "m"}},
      {"inner blanks stay", " a b ", {"a b"}},
      {"unicode white space", "\u00a0k1\u3000,\u2028k2\u0085", {"k1", "k2"}},
      {"lone continuation byte is not a space", "\x80k\x80", {"\x80k\x80"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitKeys(c.in), c.want);
  }
}

// ---- The small-order table, derived from the curve ---------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn NewBn() { return Bn(BN_new()); }
Bn Word(BN_ULONG w) {
  Bn b = NewBn();
  BN_set_word(b.get(), w);
  return b;
}

// Affine edwards25519, -x^2 + y^2 = 1 + d x^2 y^2 over GF(p), with the
// complete addition law: slow, and plenty for a few thousand operations.
class Curve {
 public:
  struct Point {
    Bn x, y;
  };

  Curve() : ctx_(BN_CTX_new()) {
    // p = 2^255 - 19
    p_ = NewBn();
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    d_ = Mul(Neg(Word(121665)), Inv(Word(121666)));
  }

  const BIGNUM* p() const { return p_.get(); }

  Bn Mod(Bn a) const {
    Bn r = NewBn();
    BN_nnmod(r.get(), a.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Add(const Bn& a, const Bn& b) const {
    Bn r = NewBn();
    BN_mod_add(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Sub(const Bn& a, const Bn& b) const {
    Bn r = NewBn();
    BN_mod_sub(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Mul(const Bn& a, const Bn& b) const {
    Bn r = NewBn();
    BN_mod_mul(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Neg(const Bn& a) const { return Sub(Word(0), a); }
  Bn Inv(const Bn& a) const {
    Bn r = NewBn();
    EXPECT_NE(BN_mod_inverse(r.get(), a.get(), p_.get(), ctx_.get()), nullptr);
    return r;
  }

  Point Identity() const { return {Word(0), Word(1)}; }
  Point Copy(const Point& a) const { return {Bn(BN_dup(a.x.get())), Bn(BN_dup(a.y.get()))}; }
  bool Equal(const Point& a, const Point& b) const {
    return BN_cmp(a.x.get(), b.x.get()) == 0 && BN_cmp(a.y.get(), b.y.get()) == 0;
  }
  bool OnCurve(const Point& a) const {
    const Bn xx = Mul(a.x, a.x), yy = Mul(a.y, a.y);
    return BN_cmp(Sub(yy, xx).get(), Add(Word(1), Mul(d_, Mul(xx, yy))).get()) == 0;
  }

  Point Plus(const Point& a, const Point& b) const {
    const Bn t = Mul(d_, Mul(Mul(a.x, b.x), Mul(a.y, b.y)));
    Bn x = Mul(Add(Mul(a.x, b.y), Mul(a.y, b.x)), Inv(Add(Word(1), t)));
    Bn y = Mul(Add(Mul(a.y, b.y), Mul(a.x, b.x)), Inv(Sub(Word(1), t)));
    return {std::move(x), std::move(y)};
  }

  Point Times(const Point& a, const BIGNUM* k) const {
    Point acc = Identity();
    for (int i = BN_num_bits(k) - 1; i >= 0; --i) {
      acc = Plus(acc, acc);
      if (BN_is_bit_set(k, i)) acc = Plus(acc, a);
    }
    return acc;
  }

  // The point with this y and an even x, when there is one.
  std::optional<Point> FromY(const Bn& y) const {
    const Bn yy = Mul(y, y);
    const Bn xx = Mul(Sub(yy, Word(1)), Inv(Add(Mul(d_, yy), Word(1))));
    Bn x = NewBn();
    if (BN_mod_sqrt(x.get(), xx.get(), p_.get(), ctx_.get()) == nullptr) return std::nullopt;
    Point pt{std::move(x), Mod(Bn(BN_dup(y.get())))};
    if (!OnCurve(pt)) return std::nullopt;  // BN_mod_sqrt may answer for a non-square
    return pt;
  }

 private:
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn p_, d_;
};

// The 32-byte little-endian encoding of `y` (below 2^255) with the sign bit.
std::string Encode(const BIGNUM* y, bool sign) {
  std::string bytes(32, '\0');
  EXPECT_EQ(BN_bn2lebinpad(y, reinterpret_cast<unsigned char*>(bytes.data()), 32), 32);
  if (sign) bytes[31] = static_cast<char>(bytes[31] | 0x80);
  return HexEncode(bytes);
}

// Every 32-byte text that a decoder which reduces y mod p and takes the sign
// bit as given would read as a point of the torsion subgroup.
std::set<std::string> DeriveSmallOrderEncodings() {
  Curve curve;
  // The prime order of the base point's subgroup; the whole group has 8 l
  // points, so l times any point lies in the torsion subgroup.
  BIGNUM* low = nullptr;
  EXPECT_GT(BN_dec2bn(&low, "27742317777372353535851937790883648493"), 0);
  Bn l(low);
  Bn two252 = NewBn();
  BN_set_bit(two252.get(), 252);
  BN_add(l.get(), l.get(), two252.get());

  // A generator of the torsion subgroup: l Q for the first Q whose image has
  // order exactly 8.
  std::optional<Curve::Point> gen;
  for (BN_ULONG y = 2; y < 200 && !gen; ++y) {
    auto q = curve.FromY(Word(y));
    if (!q) continue;
    Curve::Point t = curve.Times(*q, l.get());
    const Curve::Point t4 = curve.Times(t, Word(4).get());
    if (!curve.Equal(t4, curve.Identity())) gen = std::move(t);
  }
  EXPECT_TRUE(gen.has_value());
  if (!gen) return {};

  std::vector<Curve::Point> torsion;
  Curve::Point pt = curve.Identity();
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(curve.OnCurve(pt));
    torsion.push_back(curve.Copy(pt));
    pt = curve.Plus(pt, *gen);
  }
  EXPECT_TRUE(curve.Equal(pt, curve.Identity())) << "8 times the generator is not neutral";
  for (std::size_t i = 0; i < torsion.size(); ++i) {
    for (std::size_t j = i + 1; j < torsion.size(); ++j) {
      EXPECT_FALSE(curve.Equal(torsion[i], torsion[j])) << i << " and " << j;
    }
  }

  Bn two255 = NewBn();
  BN_set_bit(two255.get(), 255);
  std::set<std::string> out;
  for (const auto& point : torsion) {
    // Every spelling of y below 2^255: y itself and, for tiny y, y + p.
    for (Bn y(BN_dup(point.y.get())); BN_cmp(y.get(), two255.get()) < 0;) {
      out.insert(Encode(y.get(), false));
      out.insert(Encode(y.get(), true));
      Bn next = NewBn();
      BN_add(next.get(), y.get(), curve.p());
      y = std::move(next);
    }
  }
  return out;
}

TEST(SmallOrderKeysTest, EqualsTheTorsionEncodingsOfTheCurve) {
  const std::set<std::string> derived = DeriveSmallOrderEncodings();
  ASSERT_EQ(derived.size(), 14u);
  const auto& table = SmallOrderKeys();
  const std::set<std::string> listed(table.begin(), table.end());
  EXPECT_EQ(listed.size(), table.size()) << "duplicate entry";
  EXPECT_EQ(listed, derived);
}

TEST(SmallOrderKeysTest, LooksUpLowerCaseHexOnly) {
  for (const auto& key : SmallOrderKeys()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSmallOrderKey(key));
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    if (upper != key) {
      EXPECT_FALSE(IsSmallOrderKey(upper));
    }
  }
  // The RFC 8032 test key 1, an ordinary point.
  EXPECT_FALSE(IsSmallOrderKey("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_FALSE(IsSmallOrderKey(""));
}

}  // namespace
}  // namespace qv::brand
