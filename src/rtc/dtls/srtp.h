// DTLS-SRTP (RFC 5764): the protection profiles offered through use_srtp and
// the split of the exported keying material into per-direction master keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::rtc::dtls {

// The use_srtp protection profiles, by their IANA numbers.
enum class SrtpProfile : uint16_t {
  kNone = 0,
  kAes128CmSha1_80 = 0x0001,
  kAes128CmSha1_32 = 0x0002,
  kAeadAes128Gcm = 0x0007,
  kAeadAes256Gcm = 0x0008,
};

struct SrtpProfileInfo {
  SrtpProfile profile;
  const char* openssl_name;  // also the IANA name
  size_t key_bytes;
  size_t salt_bytes;
};

// nullptr for kNone and unknown numbers.
const SrtpProfileInfo* FindSrtpProfile(SrtpProfile profile);
// "" for kNone.
std::string_view SrtpProfileName(SrtpProfile profile);

inline constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

// The SRTP master keys of one association, split by direction: "local"
// protects what we send.
struct SrtpKeyMaterial {
  SrtpProfile profile = SrtpProfile::kNone;
  std::vector<uint8_t> local_key;
  std::vector<uint8_t> local_salt;
  std::vector<uint8_t> remote_key;
  std::vector<uint8_t> remote_salt;
};

// Splits the exporter output, laid out client key, server key, client salt,
// server salt (RFC 5764 §4.2); `block` must be exactly 2 × (key + salt).
Result<SrtpKeyMaterial> SplitSrtpKeyBlock(SrtpProfile profile, std::span<const uint8_t> block,
                                          bool local_is_client);

}  // namespace qv::rtc::dtls
