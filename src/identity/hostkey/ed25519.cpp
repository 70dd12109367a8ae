#include "identity/hostkey/ed25519.h"

#include <openssl/evp.h>

namespace qv::hostkey::internal {
namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<Ed25519Key> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kSeedBytes) return Fail(Error::New("hostkey: seed must be 32 bytes"));
  Ed25519Key key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return Fail(Error::New("hostkey: cannot make an Ed25519 key"));
  return key;
}

Result<std::string> Ed25519PublicKey(evp_pkey_st* key) {
  std::string public_key(kPublicKeyBytes, '\0');
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &len) !=
          1 ||
      len != kPublicKeyBytes) {
    return Fail(Error::New("hostkey: cannot derive the Ed25519 public key"));
  }
  return public_key;
}

Result<std::string> Ed25519Sign(evp_pkey_st* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return Fail(Error::New("hostkey: cannot start an Ed25519 signature"));
  }
  std::string sig(kSignatureBytes, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != kSignatureBytes) {
    return Fail(Error::New("hostkey: Ed25519 signing failed"));
  }
  return sig;
}

}  // namespace qv::hostkey::internal
