// The Ed25519 primitive under the host key (RFC 8032, no pre-hash, no
// context), on OpenSSL. Internal to the package: everything that signs for
// the host goes through Key::Sign and its purpose checks; this layer exists
// so the raw primitive can be held to the RFC's test vectors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace qv::hostkey::internal {

struct PkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using Ed25519Key = std::unique_ptr<evp_pkey_st, PkeyFree>;

// The private key of a 32-byte seed.
Result<Ed25519Key> Ed25519FromSeed(std::string_view seed);
// Its 32-byte public key.
Result<std::string> Ed25519PublicKey(evp_pkey_st* key);
// The 64-byte signature of `message`.
Result<std::string> Ed25519Sign(evp_pkey_st* key, std::string_view message);

}  // namespace qv::hostkey::internal
