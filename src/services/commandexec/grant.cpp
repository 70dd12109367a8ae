#include "services/commandexec/grant.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "core/codec.h"
#include "core/format.h"
#include "foundation/brand/keys.h"

#ifndef QV_ELEVATION_GRANT_KEYS
#define QV_ELEVATION_GRANT_KEYS ""
#endif

namespace qv::commandexec {
namespace {

constexpr std::string_view kGrantDomain = "quorvane-elevation-grant-v1\n";

Error GrantInvalid(std::string_view what) { return Errorf("%w: %s", ErrGrantInvalid(), what); }

// A field of the signed message may not contain anything that could move a
// line boundary: C0 controls, DEL, NEL and the Unicode line and paragraph
// separators.
bool CleanField(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return false;
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return false;
    }
  }
  return true;
}

bool Ed25519Verify(std::string_view key, std::string_view message, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

const Error& ErrGrantInvalid() {
  static const Error err = Error::New("elevation grant invalid");
  return err;
}
const Error& ErrElevationUnsupported() {
  static const Error err = Error::New("administrator elevation is not supported on this host");
  return err;
}
const Error& ErrElevationNotGranted() {
  static const Error err = Error::New("administrator rights were not granted");
  return err;
}
const Error& ErrElevatedRunnerFailed() {
  static const Error err = Error::New("elevated command runner failed");
  return err;
}

std::string ElevationErrorWord(const Error& err, std::string_view fallback) {
  if (Is(err, ErrElevationUnsupported())) return "elevation_unsupported";
  if (Is(err, ErrElevationNotGranted())) return "elevation_not_granted";
  if (Is(err, ErrElevatedRunnerFailed())) return "elevation_runner_failed";
  return std::string(fallback);
}

Result<std::string> ParseElevationGrantKey(std::string_view text) {
  auto key = Base64StdDecode(text);
  if (!key || key->size() != 32 || brand::IsSmallOrderKey(HexEncode(*key))) {
    return Fail(GrantInvalid("public key"));
  }
  return std::move(*key);
}

std::vector<std::string> ParseElevationGrantKeys(std::string_view list) {
  std::vector<std::string> keys;
  for (const std::string& item : brand::SplitKeys(list)) {
    if (auto key = ParseElevationGrantKey(item)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<std::string> BrandElevationGrantKeys() {
  return ParseElevationGrantKeys(QV_ELEVATION_GRANT_KEYS);
}

bool ValidJobOrGrantId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidCommandDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md.data());
  return HexEncode(std::span<const std::uint8_t>(md.data(), md.size()));
}

std::string GrantSignedMessage(std::string_view session_id, std::uint64_t generation,
                               std::string_view grant_id, std::string_view digest,
                               std::string_view expires_at) {
  std::string m(kGrantDomain);
  m.append(session_id).append("\n");
  m.append(std::to_string(generation)).append("\n");
  m.append(grant_id).append("\n");
  m.append(digest).append("\n");
  m.append(expires_at);
  return m;
}

Result<void> VerifyGrantSignature(const std::vector<std::string>& keys, std::string_view grant_id,
                                  std::string_view session_id, std::uint64_t generation,
                                  std::string_view digest, std::string_view expires_at,
                                  std::string_view signature) {
  if (keys.empty()) return Fail(GrantInvalid("no public key"));
  if (!ValidJobOrGrantId(grant_id) || !ValidCommandDigest(digest) || !CleanField(grant_id) ||
      !CleanField(session_id) || !CleanField(digest) || !CleanField(expires_at) ||
      generation == 0) {
    return Fail(GrantInvalid("shape"));
  }
  auto sig = Base64StdDecode(signature);
  if (!sig || sig->size() != 64) return Fail(GrantInvalid("signature shape"));
  const std::string message =
      GrantSignedMessage(session_id, generation, grant_id, digest, expires_at);
  for (const std::string& key : keys) {
    if (key.size() != 32) continue;
    if (Ed25519Verify(key, message, *sig)) return {};
  }
  return Fail(GrantInvalid("signature"));
}

}  // namespace qv::commandexec
