#include "identity/mlkem/xwing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/format.h"
#include "identity/mlkem/keccak.h"

namespace qv::mlkem {
namespace {

constexpr std::size_t kX25519Offset = kEncapsulationKeySize;  // in the public key
constexpr std::size_t kCtXOffset = kCiphertextSize;           // in the ciphertext
static_assert(kX25519Offset + kX25519KeySize == kXWingPublicKeySize);
static_assert(kCtXOffset + kX25519KeySize == kXWingCiphertextSize);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey PrivateKey(std::span<const std::uint8_t, kX25519KeySize> priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

// The public half of a private key (X25519(priv, 9)); OpenSSL computes it
// when the private key is loaded.
bool PublicOf(EVP_PKEY* key, std::span<std::uint8_t, kX25519KeySize> pub) {
  std::size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size();
}

// X25519(key, peer). OpenSSL already fails on an all-zero result; the
// explicit check keeps the refusal independent of that.
bool X25519(EVP_PKEY* key, std::span<const std::uint8_t, kX25519KeySize> peer,
            std::span<std::uint8_t, kX25519KeySize> shared) {
  Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (peer_key == nullptr) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t len = shared.size();
  const bool derived = ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  static constexpr std::array<std::uint8_t, kX25519KeySize> kZero{};
  if (!derived || CRYPTO_memcmp(shared.data(), kZero.data(), kZero.size()) == 0) {
    Wipe(shared.data(), shared.size());
    return false;
  }
  return true;
}

Error XWingInternal(const char* what) { return Errorf("%w: %s", ErrInternal(), what); }

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
bool Combine(std::span<const std::uint8_t> ss_m, std::span<const std::uint8_t> ss_x,
             std::span<const std::uint8_t> ct_x, std::span<const std::uint8_t> pk_x,
             SharedSecret& out) {
  internal::Keccak keccak;
  keccak.Sha3_256({ss_m, ss_x, ct_x, pk_x, kXWingLabel}, out.span());
  return keccak.ok();
}

template <class EncapsulateFn>
Result<XWingEncapsulation> EncapsulateWith(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> x25519_ephemeral,
                                           EncapsulateFn&& encapsulate) {
  if (public_key.size() != kXWingPublicKeySize) return Fail(ErrInvalidXWingPublicKey());
  if (x25519_ephemeral.size() != kX25519KeySize) return Fail(ErrInvalidSeed());
  const auto pk_m = public_key.first(kEncapsulationKeySize);
  const auto pk_x = public_key.subspan<kX25519Offset, kX25519KeySize>();
  const auto eph = x25519_ephemeral.first<kX25519KeySize>();
  if (auto checked = CheckEncapsulationKey(pk_m); !checked) {
    return Fail(Errorf("%w: %w", ErrInvalidXWingPublicKey(), checked.error()));
  }

  XWingEncapsulation out;
  const auto ct_x = std::span<std::uint8_t, kXWingCiphertextSize>(out.ciphertext)
                        .subspan<kCtXOffset, kX25519KeySize>();
  Pkey eph_key = PrivateKey(eph);
  if (eph_key == nullptr || !PublicOf(eph_key.get(), ct_x)) {
    return Fail(XWingInternal("X25519 key import failed"));
  }
  SecretBytes<kX25519KeySize> ss_x;
  if (!X25519(eph_key.get(), pk_x, ss_x.span())) return Fail(ErrX25519Refused());

  Result<Encapsulation> m = encapsulate(pk_m);
  if (!m) return Fail(m.error());
  std::copy(m->ciphertext.begin(), m->ciphertext.end(), out.ciphertext.begin());
  if (!Combine(m->shared_secret.span(), ss_x.span(), ct_x, pk_x, out.shared_secret)) {
    return Fail(XWingInternal("SHA3-256 failed"));
  }
  return out;
}

}  // namespace

void XWingPrivateKey::PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

const Error& ErrInvalidXWingPublicKey() {
  static const Error err = Error::New("mlkem: invalid X-Wing public key");
  return err;
}

const Error& ErrX25519Refused() {
  static const Error err = Error::New("mlkem: X25519 refused the peer key");
  return err;
}

Encapsulator RandomEncapsulator() {
  return [](std::span<const std::uint8_t> ek) { return Encapsulate(ek); };
}

Result<X25519PrivateKey> NewX25519PrivateKey() {
  X25519PrivateKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(XWingInternal("RAND_bytes failed"));
  }
  return key;
}

Result<XWingPrivateKey> XWingKeyGen() {
  SecretBytes<kXWingSeedSize> seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Fail(XWingInternal("RAND_bytes failed"));
  }
  return XWingKeyGen(seed.span());
}

Result<XWingPrivateKey> XWingKeyGen(std::span<const std::uint8_t> seed) {
  if (seed.size() != kXWingSeedSize) return Fail(ErrInvalidSeed());
  // SHAKE256(seed, 96) = d || z || sk_X
  SecretBytes<kSeedSize + kX25519KeySize> expanded;
  {
    internal::Keccak keccak;
    keccak.Shake256({seed}, expanded.span());
    if (!keccak.ok()) return Fail(XWingInternal("SHAKE256 failed"));
  }
  auto mlkem = KeyGen(expanded.span().first<kSeedSize>());
  if (!mlkem) return Fail(mlkem.error());

  Pkey x25519 = PrivateKey(expanded.span().subspan<kSeedSize, kX25519KeySize>());
  if (x25519 == nullptr) return Fail(XWingInternal("X25519 key import failed"));
  XWingPrivateKey key(std::move(*mlkem),
                      std::unique_ptr<EVP_PKEY, XWingPrivateKey::PkeyFree>(x25519.release()));
  std::copy(seed.begin(), seed.end(), key.seed_.data());
  const auto ek = key.mlkem_.EncapsulationKey();
  std::copy(ek.begin(), ek.end(), key.public_key_.begin());
  if (!PublicOf(key.x25519_.get(),
                std::span(key.public_key_).subspan<kX25519Offset, kX25519KeySize>())) {
    return Fail(XWingInternal("X25519 public key failed"));
  }
  return key;
}

Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key) {
  auto eph = NewX25519PrivateKey();
  if (!eph) return Fail(eph.error());
  return EncapsulateWith(public_key, eph->span(),
                         [](std::span<const std::uint8_t> ek) { return Encapsulate(ek); });
}

Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> eseed) {
  if (eseed.size() != kXWingEncapsulationSeedSize) return Fail(ErrInvalidSeed());
  const auto m = eseed.first(kMessageSize);
  return EncapsulateWith(public_key, eseed.subspan(kMessageSize),
                         [m](std::span<const std::uint8_t> ek) { return Encapsulate(ek, m); });
}

Result<XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> x25519_ephemeral,
                                            const Encapsulator& encapsulate) {
  if (!encapsulate) return Fail(XWingInternal("no ML-KEM encapsulator"));
  return EncapsulateWith(public_key, x25519_ephemeral, encapsulate);
}

Result<SharedSecret> XWingDecapsulate(const XWingPrivateKey& key,
                                      std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kXWingCiphertextSize) return Fail(ErrInvalidCiphertext());
  auto ss_m = key.mlkem_.Decapsulate(ciphertext.first(kCiphertextSize));
  if (!ss_m) return Fail(ss_m.error());
  const auto ct_x = ciphertext.subspan<kCtXOffset, kX25519KeySize>();
  SecretBytes<kX25519KeySize> ss_x;
  if (!X25519(key.x25519_.get(), ct_x, ss_x.span())) return Fail(ErrX25519Refused());
  SharedSecret out;
  if (!Combine(ss_m->span(), ss_x.span(), ct_x,
               std::span(key.public_key_).subspan<kX25519Offset, kX25519KeySize>(), out)) {
    return Fail(XWingInternal("SHA3-256 failed"));
  }
  return out;
}

}  // namespace qv::mlkem
