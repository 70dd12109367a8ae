#include "identity/pqsession/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/codec.h"
#include "core/format.h"
#include "identity/hostkey/prover.h"
#include "identity/pqsession/errors.h"

namespace qv::pqsession {
namespace {

constexpr std::size_t kClientKeyMaxChars = 160;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

std::string HostStatement(std::string_view transcript_hash) {
  std::string out(kHostStatementPrefix);
  out += transcript_hash;
  return out;
}

std::string OperatorStatement(std::string_view transcript_hash) {
  std::string out(kOperatorStatementPrefix);
  out += transcript_hash;
  return out;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (key == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_PKEY_free(key);
  return ok;
}

// ---- P256OperatorKey ---------------------------------------------------------

Result<std::shared_ptr<P256OperatorKey>> P256OperatorKey::FromSPKI(std::string_view der) {
  const Error bad = Error::New("pqsession: operator key is not an ECDSA P-256 public key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(bad);
  char group[32] = {};
  std::size_t group_len = 0;
  const bool p256 = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size() &&
                    EVP_PKEY_is_a(key, "EC") &&
                    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                   sizeof group, &group_len) == 1 &&
                    std::string_view(group, group_len) == "prime256v1";
  if (!p256) {
    EVP_PKEY_free(key);
    return Fail(bad);
  }
  return std::shared_ptr<P256OperatorKey>(new P256OperatorKey(std::string(der), key));
}

Result<std::shared_ptr<P256OperatorKey>> P256OperatorKey::FromClientKey(
    std::string_view client_key) {
  if (client_key.empty() || client_key.size() > kClientKeyMaxChars) {
    return Fail(Error::New("pqsession: operator client_key has a bad length"));
  }
  auto der = Base64UrlDecode(client_key);
  if (!der) return Fail(Errorf("pqsession: operator client_key: %w", der.error()));
  return FromSPKI(*der);
}

P256OperatorKey::~P256OperatorKey() { EVP_PKEY_free(key_); }

bool P256OperatorKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* es = ECDSA_SIG_new();
  if (es == nullptr) return false;
  BIGNUM* r = BN_bin2bn(sig, 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// ---- EphemeralSigner ---------------------------------------------------------

Result<std::shared_ptr<EphemeralSigner>> NewEphemeralSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Fail(Error::New("pqsession: Ed25519 key generation failed"));
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != 32) {
    EVP_PKEY_free(key);
    return Fail(Error::New("pqsession: Ed25519 key generation failed"));
  }
  return std::shared_ptr<EphemeralSigner>(new EphemeralSigner(key, std::move(pub)));
}

EphemeralSigner::~EphemeralSigner() { EVP_PKEY_free(key_); }

Result<std::string> EphemeralSigner::PQSessionKey(const Context&) { return public_key_; }

Result<HostSignature> EphemeralSigner::SignPQSession(const Context&,
                                                     std::string_view transcript_hash) {
  if (transcript_hash.size() != 32) return Fail(ErrBadHostSigner());
  const std::string statement = HostStatement(transcript_hash);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) != 1 ||
      len != 64) {
    return Fail(Error::New("pqsession: Ed25519 signing failed"));
  }
  return HostSignature{.public_key = public_key_, .signature = std::move(sig)};
}

// ---- ProverSigner ------------------------------------------------------------

Result<std::string> ProverSigner::PQSessionKey(const Context& ctx) {
  if (!prover_) return Fail(ErrNoHostSigner());
  return prover_->PQSessionKey(ctx);
}

Result<HostSignature> ProverSigner::SignPQSession(const Context& ctx,
                                                  std::string_view transcript_hash) {
  if (!prover_) return Fail(ErrNoHostSigner());
  auto sig = prover_->SignPQSession(ctx, transcript_hash);
  if (!sig) return Fail(sig.error());
  return HostSignature{.public_key = std::move(sig->public_key),
                       .signature = std::move(sig->signature)};
}

}  // namespace qv::pqsession
