#include "rtc/dtls/srtp.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qv::rtc::dtls {
namespace {

std::vector<uint8_t> Counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SrtpKeyBlockTest, SplitsClientKeyServerKeyClientSaltServerSalt) {
  const struct {
    SrtpProfile profile;
    size_t key, salt;
  } kCases[] = {
      {SrtpProfile::kAes128CmSha1_80, 16, 14},
      {SrtpProfile::kAes128CmSha1_32, 16, 14},
      {SrtpProfile::kAeadAes128Gcm, 16, 12},
      {SrtpProfile::kAeadAes256Gcm, 32, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(SrtpProfileName(c.profile));
    const auto block = Counting(0, 2 * (c.key + c.salt));
    const auto client_key = Counting(0, c.key);
    const auto server_key = Counting(static_cast<uint8_t>(c.key), c.key);
    const auto client_salt = Counting(static_cast<uint8_t>(2 * c.key), c.salt);
    const auto server_salt = Counting(static_cast<uint8_t>(2 * c.key + c.salt), c.salt);

    auto as_client = SplitSrtpKeyBlock(c.profile, block, true);
    ASSERT_TRUE(as_client.has_value());
    EXPECT_EQ(as_client->profile, c.profile);
    EXPECT_EQ(as_client->local_key, client_key);
    EXPECT_EQ(as_client->remote_key, server_key);
    EXPECT_EQ(as_client->local_salt, client_salt);
    EXPECT_EQ(as_client->remote_salt, server_salt);

    auto as_server = SplitSrtpKeyBlock(c.profile, block, false);
    ASSERT_TRUE(as_server.has_value());
    EXPECT_EQ(as_server->local_key, server_key);
    EXPECT_EQ(as_server->remote_key, client_key);
    EXPECT_EQ(as_server->local_salt, server_salt);
    EXPECT_EQ(as_server->remote_salt, client_salt);

    EXPECT_FALSE(SplitSrtpKeyBlock(c.profile, Counting(0, block.size() - 1), true).has_value());
  }
  EXPECT_FALSE(SplitSrtpKeyBlock(SrtpProfile::kNone, {}, true).has_value());
  EXPECT_EQ(SrtpProfileName(SrtpProfile::kAeadAes128Gcm), "SRTP_AEAD_AES_128_GCM");
  EXPECT_EQ(SrtpProfileName(static_cast<SrtpProfile>(0x0042)), "");
}

}  // namespace
}  // namespace qv::rtc::dtls
