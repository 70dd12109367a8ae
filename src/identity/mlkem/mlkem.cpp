#include "identity/mlkem/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "identity/mlkem/keccak.h"

namespace qv::mlkem {
namespace {

using internal::Bytes;
using internal::Keccak;
using internal::kK;
using internal::kN;
using internal::kPolyBytes;
using internal::kPolyCompressedU;
using internal::kPolyCompressedV;
using internal::Matrix;
using internal::Poly;
using internal::PolyVec;

constexpr std::size_t kPkeKeySize = kK * kPolyBytes;                        // 1152
constexpr std::size_t kDkEkOffset = kPkeKeySize;                            // ek
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;  // H(ek)
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;                      // z
static_assert(kDkZOffset + 32 == kDecapsulationKeySize);
static_assert(kK * kPolyCompressedU + kPolyCompressedV == kCiphertextSize);

// SHAKE128 is read in whole blocks of 168 bytes. Three blocks hold 336
// candidates for the 256 coefficients of a matrix entry; they fall short for
// fewer than one entry in a hundred, and then the stream is squeezed again,
// longer. (OpenSSL 3.0 squeezes an XOF only once, so a longer read restarts
// it.) kMaxStream is out of reach of any real seed.
constexpr std::size_t kShakeBlock = 168;
constexpr std::size_t kFirstStream = 3 * kShakeBlock;
constexpr std::size_t kMaxStream = 32 * kShakeBlock;

Error Internal(const char* what) { return Errorf("%w: %s", ErrInternal(), what); }

// Wipes a secret temporary on every way out of its scope.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& value) : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(&value_, sizeof(T)); }

 private:
  T& value_;
};

// Â[i][j] = SampleNTT(rho || j || i); the transpose swaps the index bytes.
// False only if the XOF ran past kMaxStream.
bool SampleMatrix(Keccak& keccak, Bytes rho, bool transposed, Matrix& a) {
  std::array<std::uint8_t, kMaxStream> stream;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const std::uint8_t index[2] = {static_cast<std::uint8_t>(transposed ? i : j),
                                     static_cast<std::uint8_t>(transposed ? j : i)};
      std::size_t len = kFirstStream;
      for (;;) {
        const auto out = std::span(stream).first(len);
        keccak.Shake128({rho, index}, out);
        if (internal::SampleNtt(out, a[i][j]) == kN) break;
        if (len == kMaxStream) return false;
        len = std::min(2 * len, kMaxStream);
      }
    }
  }
  return true;
}

// SamplePolyCBD_2(PRF_2(sigma, nonce)).
void SampleNoise(Keccak& keccak, Bytes sigma, std::uint8_t nonce, Poly& p) {
  std::array<std::uint8_t, internal::kCbdBytes> buf;
  const WipeOnExit wipe_buf(buf);
  const std::uint8_t n[1] = {nonce};
  keccak.Shake256({sigma, n}, buf);
  internal::SampleCbd2(buf, p);
}

// Decodes the 1152 bytes of a t-hat or s-hat; false when a value is >= q.
bool DecodeVector(Bytes in, PolyVec& v) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) {
    ok &= internal::Decode12(in.subspan(i * kPolyBytes).first<kPolyBytes>(), v[i]);
  }
  return ok;
}

void EncodeVector(const PolyVec& v, std::span<std::uint8_t> out) {
  for (int i = 0; i < kK; ++i) {
    internal::Encode12(v[i], out.subspan(i * kPolyBytes).first<kPolyBytes>());
  }
}

// K-PKE.Encrypt (FIPS 203 Algorithm 14) with t-hat and the transposed matrix
// already decoded.
void Encrypt(Keccak& keccak, const PolyVec& t_hat, const Matrix& a_transposed,
             std::span<const std::uint8_t, 32> m, Bytes r,
             std::span<std::uint8_t, kCiphertextSize> ct) {
  PolyVec y, e1, u;
  Poly e2, mu, v;
  const WipeOnExit wipe_y(y);
  const WipeOnExit wipe_e1(e1);
  const WipeOnExit wipe_u(u);
  const WipeOnExit wipe_e2(e2);
  const WipeOnExit wipe_mu(mu);
  const WipeOnExit wipe_v(v);
  std::uint8_t nonce = 0;
  for (auto& p : y) SampleNoise(keccak, r, nonce++, p);
  for (auto& p : e1) SampleNoise(keccak, r, nonce++, p);
  SampleNoise(keccak, r, nonce++, e2);
  for (auto& p : y) internal::Ntt(p);

  for (int i = 0; i < kK; ++i) {
    internal::MultiplyAccumulate(u[i], a_transposed[i], y);
    internal::InvNttToMont(u[i]);
    internal::Add(u[i], e1[i]);
    internal::Reduce(u[i]);
    internal::CompressU(u[i], ct.subspan(i * kPolyCompressedU).first<kPolyCompressedU>());
  }
  internal::MultiplyAccumulate(v, t_hat, y);
  internal::InvNttToMont(v);
  internal::FromMessage(m, mu);
  internal::Add(v, e2);
  internal::Add(v, mu);
  internal::Reduce(v);
  internal::CompressV(v, ct.subspan<kK * kPolyCompressedU, kPolyCompressedV>());
}

// K-PKE.Decrypt (Algorithm 15).
void Decrypt(const PolyVec& s_hat, std::span<const std::uint8_t, kCiphertextSize> ct,
             std::span<std::uint8_t, 32> m) {
  PolyVec u;
  Poly v, w;
  const WipeOnExit wipe_v(v);
  const WipeOnExit wipe_w(w);
  for (int i = 0; i < kK; ++i) {
    internal::DecompressU(ct.subspan(i * kPolyCompressedU).first<kPolyCompressedU>(), u[i]);
    internal::Ntt(u[i]);
  }
  internal::DecompressV(ct.subspan<kK * kPolyCompressedU, kPolyCompressedV>(), v);
  internal::MultiplyAccumulate(w, s_hat, u);
  internal::InvNttToMont(w);
  internal::Sub(v, w);
  internal::Reduce(v);
  internal::ToMessage(v, m);
}

// All ones when a != b, all zeros otherwise, for a CRYPTO_memcmp result.
std::uint8_t NonZeroMask(int diff) {
  std::uint32_t d = static_cast<std::uint32_t>(diff);
  d = (d | (0u - d)) >> 31;
  // Keeps the compiler from turning the select below into a branch.
  __asm__("" : "+r"(d));
  return static_cast<std::uint8_t>(0u - d);
}

}  // namespace

void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

const Error& ErrInvalidEncapsulationKey() {
  static const Error err = Error::New("mlkem: invalid encapsulation key");
  return err;
}
const Error& ErrInvalidDecapsulationKey() {
  static const Error err = Error::New("mlkem: invalid decapsulation key");
  return err;
}
const Error& ErrInvalidCiphertext() {
  static const Error err = Error::New("mlkem: invalid ciphertext size");
  return err;
}
const Error& ErrInvalidSeed() {
  static const Error err = Error::New("mlkem: invalid seed size");
  return err;
}
const Error& ErrInternal() {
  static const Error err = Error::New("mlkem: internal failure");
  return err;
}

DecapsulationKey::~DecapsulationKey() {
  Wipe(dk_.data(), dk_.size());
  Wipe(&s_hat_, sizeof(s_hat_));
}

std::span<const std::uint8_t, kEncapsulationKeySize> DecapsulationKey::EncapsulationKey() const {
  return std::span(dk_).subspan<kDkEkOffset, kEncapsulationKeySize>();
}

SecretBytes<kDecapsulationKeySize> DecapsulationKey::Bytes() const {
  SecretBytes<kDecapsulationKeySize> out;
  std::memcpy(out.data(), dk_.data(), dk_.size());
  return out;
}

Result<void> DecapsulationKey::Expand() {
  const auto dk = std::span<const std::uint8_t>(dk_);
  // Values >= q in s-hat are reduced like ByteDecode12 does; only the public
  // half is held to the modulus check.
  DecodeVector(dk.first(kPkeKeySize), s_hat_);
  if (!DecodeVector(dk.subspan(kDkEkOffset, kPkeKeySize), t_hat_)) {
    return Fail(ErrInvalidDecapsulationKey());
  }
  Keccak keccak;
  if (!SampleMatrix(keccak, dk.subspan(kDkEkOffset + kPkeKeySize, 32), true, a_transposed_)) {
    return Fail(Internal("matrix sampling ran out"));
  }
  if (!keccak.ok()) return Fail(Internal("SHAKE128 failed"));
  return {};
}

Result<DecapsulationKey> DecapsulationKey::FromBytes(std::span<const std::uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return Fail(ErrInvalidDecapsulationKey());
  std::array<std::uint8_t, 32> hash;
  Keccak keccak;
  keccak.Sha3_256({dk.subspan(kDkEkOffset, kEncapsulationKeySize)}, hash);
  if (!keccak.ok()) return Fail(Internal("SHA3-256 failed"));
  if (CRYPTO_memcmp(hash.data(), dk.data() + kDkHashOffset, hash.size()) != 0) {
    return Fail(ErrInvalidDecapsulationKey());
  }
  DecapsulationKey key;
  std::copy(dk.begin(), dk.end(), key.dk_.begin());
  if (auto expanded = key.Expand(); !expanded) return Fail(expanded.error());
  return key;
}

Result<SharedSecret> DecapsulationKey::Decapsulate(std::span<const std::uint8_t> ciphertext) const {
  if (ciphertext.size() != kCiphertextSize) return Fail(ErrInvalidCiphertext());
  const auto c = ciphertext.first<kCiphertextSize>();
  const auto dk = std::span<const std::uint8_t>(dk_);

  Keccak keccak;
  std::array<std::uint8_t, 32> m;
  std::array<std::uint8_t, 64> kr;
  std::array<std::uint8_t, 32> rejected;
  CiphertextBytes again;
  const WipeOnExit wipe_m(m);
  const WipeOnExit wipe_kr(kr);
  const WipeOnExit wipe_rejected(rejected);
  const WipeOnExit wipe_again(again);
  Decrypt(s_hat_, c, m);
  // (K', r') = G(m' || h)
  keccak.Sha3_512({m, dk.subspan(kDkHashOffset, 32)}, kr);
  // K-bar = J(z || c)
  keccak.Shake256({dk.subspan(kDkZOffset, 32), c}, rejected);
  Encrypt(keccak, t_hat_, a_transposed_, m, std::span(kr).subspan<32, 32>(), again);

  const std::uint8_t mask = NonZeroMask(CRYPTO_memcmp(c.data(), again.data(), kCiphertextSize));
  SharedSecret result;
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    result.data()[i] = static_cast<std::uint8_t>((kr[i] & ~mask) | (rejected[i] & mask));
  }
  if (!keccak.ok()) return Fail(Internal("SHA-3 digest failed"));
  return result;
}

Result<DecapsulationKey> KeyGen() {
  SecretBytes<kSeedSize> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Fail(Internal("RAND_bytes failed"));
  }
  return KeyGen(seed.span());
}

Result<DecapsulationKey> KeyGen(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail(ErrInvalidSeed());
  const auto d = seed.first<32>();
  const auto z = seed.subspan<32, 32>();

  DecapsulationKey key;
  auto dk = std::span<std::uint8_t>(key.dk_);
  Keccak keccak;
  // (rho, sigma) = G(d || k)
  std::array<std::uint8_t, 64> rho_sigma;
  PolyVec e;
  const WipeOnExit wipe_rho_sigma(rho_sigma);
  const WipeOnExit wipe_e(e);
  const std::uint8_t k[1] = {kK};
  keccak.Sha3_512({d, k}, rho_sigma);
  const auto rho = std::span<const std::uint8_t>(rho_sigma).first(32);
  const auto sigma = std::span<const std::uint8_t>(rho_sigma).subspan(32);

  Matrix a;
  if (!SampleMatrix(keccak, rho, false, a)) return Fail(Internal("matrix sampling ran out"));
  std::uint8_t nonce = 0;
  for (auto& p : key.s_hat_) SampleNoise(keccak, sigma, nonce++, p);
  for (auto& p : e) SampleNoise(keccak, sigma, nonce++, p);
  for (auto& p : key.s_hat_) internal::Ntt(p);
  for (auto& p : e) internal::Ntt(p);
  for (int i = 0; i < kK; ++i) {
    internal::MultiplyAccumulate(key.t_hat_[i], a[i], key.s_hat_);
    internal::ToMont(key.t_hat_[i]);
    internal::Add(key.t_hat_[i], e[i]);
    internal::Reduce(key.t_hat_[i]);
  }
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) key.a_transposed_[i][j] = a[j][i];
  }

  // dk = dk_PKE || ek || H(ek) || z, with ek = ByteEncode12(t-hat) || rho.
  EncodeVector(key.s_hat_, dk.first(kPkeKeySize));
  EncodeVector(key.t_hat_, dk.subspan(kDkEkOffset, kPkeKeySize));
  std::copy(rho.begin(), rho.end(), dk.begin() + kDkEkOffset + kPkeKeySize);
  keccak.Sha3_256({dk.subspan(kDkEkOffset, kEncapsulationKeySize)},
                  dk.subspan<kDkHashOffset, 32>());
  std::copy(z.begin(), z.end(), dk.begin() + kDkZOffset);

  if (!keccak.ok()) return Fail(Internal("SHA-3 digest failed"));
  return key;
}

Result<void> CheckEncapsulationKey(std::span<const std::uint8_t> encapsulation_key) {
  if (encapsulation_key.size() != kEncapsulationKeySize) return Fail(ErrInvalidEncapsulationKey());
  PolyVec t_hat;
  if (!DecodeVector(encapsulation_key.first(kPkeKeySize), t_hat)) {
    return Fail(ErrInvalidEncapsulationKey());
  }
  return {};
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encapsulation_key) {
  SecretBytes<kMessageSize> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    return Fail(Internal("RAND_bytes failed"));
  }
  return Encapsulate(encapsulation_key, m.span());
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> encapsulation_key,
                                  std::span<const std::uint8_t> m) {
  if (encapsulation_key.size() != kEncapsulationKeySize) return Fail(ErrInvalidEncapsulationKey());
  if (m.size() != kMessageSize) return Fail(ErrInvalidSeed());
  PolyVec t_hat;
  if (!DecodeVector(encapsulation_key.first(kPkeKeySize), t_hat)) {
    return Fail(ErrInvalidEncapsulationKey());
  }
  Keccak keccak;
  Matrix a_transposed;
  if (!SampleMatrix(keccak, encapsulation_key.subspan(kPkeKeySize), true, a_transposed)) {
    return Fail(Internal("matrix sampling ran out"));
  }
  // (K, r) = G(m || H(ek))
  std::array<std::uint8_t, 32> h;
  keccak.Sha3_256({encapsulation_key}, h);
  std::array<std::uint8_t, 64> kr;
  const WipeOnExit wipe_kr(kr);
  keccak.Sha3_512({m, h}, kr);

  Encapsulation out;
  Encrypt(keccak, t_hat, a_transposed, m.first<32>(), std::span(kr).subspan<32, 32>(),
          out.ciphertext);
  std::copy_n(kr.begin(), kSharedSecretSize, out.shared_secret.data());
  if (!keccak.ok()) return Fail(Internal("SHA-3 digest failed"));
  return out;
}

Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                 std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return Fail(ErrInvalidCiphertext());
  auto key = DecapsulationKey::FromBytes(decapsulation_key);
  if (!key) return Fail(key.error());
  return key->Decapsulate(ciphertext);
}

}  // namespace qv::mlkem
