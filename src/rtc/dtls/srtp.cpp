#include "rtc/dtls/srtp.h"

namespace qv::rtc::dtls {
namespace {

constexpr SrtpProfileInfo kProfiles[] = {
    {SrtpProfile::kAes128CmSha1_80, "SRTP_AES128_CM_SHA1_80", 16, 14},
    {SrtpProfile::kAes128CmSha1_32, "SRTP_AES128_CM_SHA1_32", 16, 14},
    {SrtpProfile::kAeadAes128Gcm, "SRTP_AEAD_AES_128_GCM", 16, 12},
    {SrtpProfile::kAeadAes256Gcm, "SRTP_AEAD_AES_256_GCM", 32, 12},
};

}  // namespace

const SrtpProfileInfo* FindSrtpProfile(SrtpProfile profile) {
  for (const auto& info : kProfiles) {
    if (info.profile == profile) return &info;
  }
  return nullptr;
}

std::string_view SrtpProfileName(SrtpProfile profile) {
  const SrtpProfileInfo* info = FindSrtpProfile(profile);
  return info != nullptr ? info->openssl_name : "";
}

Result<SrtpKeyMaterial> SplitSrtpKeyBlock(SrtpProfile profile, std::span<const uint8_t> block,
                                          bool local_is_client) {
  const SrtpProfileInfo* info = FindSrtpProfile(profile);
  if (info == nullptr) return Fail(Error::New("dtls: no SRTP profile was negotiated"));
  const size_t k = info->key_bytes;
  const size_t s = info->salt_bytes;
  if (block.size() != 2 * (k + s))
    return Fail(Error::New("dtls: SRTP key block has the wrong size"));
  auto part = [&](size_t at, size_t len) {
    auto p = block.subspan(at, len);
    return std::vector<uint8_t>(p.begin(), p.end());
  };
  auto client_key = part(0, k);
  auto server_key = part(k, k);
  auto client_salt = part(2 * k, s);
  auto server_salt = part(2 * k + s, s);
  SrtpKeyMaterial keys;
  keys.profile = profile;
  keys.local_key = local_is_client ? std::move(client_key) : std::move(server_key);
  keys.remote_key = local_is_client ? std::move(server_key) : std::move(client_key);
  keys.local_salt = local_is_client ? std::move(client_salt) : std::move(server_salt);
  keys.remote_salt = local_is_client ? std::move(server_salt) : std::move(client_salt);
  return keys;
}

}  // namespace qv::rtc::dtls
