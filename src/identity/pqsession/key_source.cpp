#include "identity/pqsession/key_source.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "identity/pqsession/errors.h"

namespace qv::pqsession {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once; EVP_KDF objects are reference-counted and thread-safe.
EVP_KDF* Hkdf() {
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

Error KdfError(std::string_view what) {
  return Error::New("pqsession: HKDF " + std::string(what) + " failed");
}

// One HKDF step in `mode` (EVP_KDF_HKDF_MODE_EXTRACT_ONLY or _EXPAND_ONLY).
bool RunHkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
             std::string_view info, std::span<std::uint8_t, 32> out) {
  if (Hkdf() == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

Result<std::shared_ptr<KeySource>> KeySource::Extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm) {
  std::shared_ptr<KeySource> ks(new KeySource());
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, ks->prk_.span())) {
    return Fail(KdfError("extract"));
  }
  ks->live_ = true;
  return ks;
}

KeySource::~KeySource() = default;  // prk_ wipes itself

Result<Secret32> KeySource::Expand(std::string_view info) const {
  Secret32 out;
  std::lock_guard lock(mu_);
  if (!live_) return Fail(ErrRecordRejected());
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk_.span(), {}, info, out.span())) {
    return Fail(KdfError("expand"));
  }
  return out;
}

void KeySource::Destroy() {
  std::lock_guard lock(mu_);
  OPENSSL_cleanse(prk_.data(), prk_.size());
  live_ = false;
}

bool KeySource::Destroyed() const {
  std::lock_guard lock(mu_);
  return !live_;
}

Result<void> HmacSha256(std::span<const std::uint8_t> key, std::string_view prefix,
                        std::span<const std::uint8_t> message, std::span<std::uint8_t, 32> out) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) return Fail(Error::New("pqsession: HMAC unavailable"));
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(prefix.data()),
                     prefix.size()) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Fail(Error::New("pqsession: HMAC failed"));
  }
  return {};
}

}  // namespace qv::pqsession
