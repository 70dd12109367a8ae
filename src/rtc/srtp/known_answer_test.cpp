// Our packets checked against an SRTP transform written here from the RFCs
// over OpenSSL primitives, itself anchored to the published key-derivation
// vectors of RFC 3711 Appendix B.3. A match proves the key/salt wiring into
// libsrtp (order, direction, salt length) and not only that libsrtp agrees
// with itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string_view>

#include "rtc/srtp/session.h"

namespace qv::rtc::srtp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes AesCtr(const Bytes& key, const Bytes& iv16, const Bytes& in) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv16.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The AES-CM PRF of RFC 3711 §4.3.3 with a key derivation rate of zero:
// keystream under the master key from IV = (salt XOR label at byte 7) || 0^16.
// A 96-bit AEAD master salt is taken as the high bits of the 112-bit field
// (RFC 7714 §11).
Bytes Derive(const Bytes& master_key, const Bytes& master_salt, uint8_t label, size_t len) {
  Bytes iv(16, 0);
  std::copy(master_salt.begin(), master_salt.end(), iv.begin());
  iv[7] ^= label;
  return AesCtr(master_key, iv, Bytes(len, 0));
}

// RFC 3711 §4.1.1 / §4.2: AES-CM over the payload, HMAC-SHA1-80 over the
// header, the ciphertext and the ROC.
Bytes ProtectCm80(const Bytes& master_key, const Bytes& master_salt, const Bytes& rtp,
                  uint32_t roc) {
  const Bytes k_e = Derive(master_key, master_salt, 0x00, 16);
  const Bytes k_a = Derive(master_key, master_salt, 0x01, 20);
  const Bytes k_s = Derive(master_key, master_salt, 0x02, 14);
  Bytes iv(16, 0);
  std::copy(k_s.begin(), k_s.end(), iv.begin());
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= rtp[8 + i];  // SSRC
  const uint8_t index[6] = {
      uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc), rtp[2], rtp[3]};
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= index[i];
  Bytes out(rtp.begin(), rtp.begin() + 12);
  const Bytes payload(rtp.begin() + 12, rtp.end());
  const Bytes enc = AesCtr(k_e, iv, payload);
  out.insert(out.end(), enc.begin(), enc.end());
  Bytes mac_input = out;
  mac_input.insert(mac_input.end(), index, index + 4);
  uint8_t mac[20];
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), k_a.data(), int(k_a.size()), mac_input.data(), mac_input.size(), mac, &mac_len);
  out.insert(out.end(), mac, mac + 10);
  return out;
}

// RFC 7714 §8: AES-GCM with the RTP header as associated data and the IV
// (0^16 || SSRC || ROC || SEQ) XOR salt.
Bytes ProtectGcm(const Bytes& master_key, const Bytes& master_salt, const Bytes& rtp,
                 uint32_t roc) {
  const Bytes k_e = Derive(master_key, master_salt, 0x00, master_key.size());
  const Bytes k_s = Derive(master_key, master_salt, 0x02, 12);
  Bytes iv = {0,
              0,
              rtp[8],
              rtp[9],
              rtp[10],
              rtp[11],
              uint8_t(roc >> 24),
              uint8_t(roc >> 16),
              uint8_t(roc >> 8),
              uint8_t(roc),
              rtp[2],
              rtp[3]};
  for (int i = 0; i < 12; ++i) iv[i] ^= k_s[i];
  const EVP_CIPHER* cipher = k_e.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k_e.data(), iv.data());
  int n = 0;
  EVP_EncryptUpdate(ctx, nullptr, &n, rtp.data(), 12);
  Bytes out(rtp.begin(), rtp.begin() + 12);
  Bytes enc(rtp.size() - 12 + 16);
  EVP_EncryptUpdate(ctx, enc.data(), &n, rtp.data() + 12, int(rtp.size() - 12));
  EVP_EncryptFinal_ex(ctx, enc.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, enc.data() + rtp.size() - 12);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

// RFC 3711 Appendix B.3.
const Bytes kMasterKey = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
const Bytes kMasterSalt = Hex("0EC675AD498AFEEBB6960B3AABE6");

TEST(KnownAnswerTest, ReferenceKeyDerivationMatchesRfc3711) {
  EXPECT_EQ(Derive(kMasterKey, kMasterSalt, 0x00, 16), Hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(Derive(kMasterKey, kMasterSalt, 0x02, 14), Hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(Derive(kMasterKey, kMasterSalt, 0x01, 20),
            Hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

Bytes KnownAnswerRtp(uint16_t seq, size_t payload) {
  Bytes p = {0x80, 0x60, uint8_t(seq >> 8), uint8_t(seq), 0xde, 0xca, 0xfb, 0xad, 0xca, 0xfe,
             0xba, 0xbe};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(0xab ^ i));
  return p;
}

dtls::SrtpKeyMaterial KeysWithLocal(dtls::SrtpProfile profile, const Bytes& key,
                                    const Bytes& salt) {
  dtls::SrtpKeyMaterial k;
  k.profile = profile;
  k.local_key = key;
  k.local_salt = salt;
  // Different remote keys, so that a swap of the directions shows.
  k.remote_key = Bytes(key.size(), 0x5a);
  k.remote_salt = Bytes(salt.size(), 0xa5);
  return k;
}

TEST(KnownAnswerTest, AesCmSha1_80PacketsMatchTheReferenceTransform) {
  auto s =
      Session::Create(KeysWithLocal(dtls::SrtpProfile::kAes128CmSha1_80, kMasterKey, kMasterSalt));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Across the sequence-number wrap, which moves the ROC to 1.
  for (uint16_t seq :
       {uint16_t(65533), uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)}) {
    SCOPED_TRACE(seq);
    auto p = KnownAnswerRtp(seq, 160);
    const Bytes want = ProtectCm80(kMasterKey, kMasterSalt, p, seq < 100 ? 1 : 0);
    ASSERT_TRUE((*s)->ProtectRtp(p).has_value());
    EXPECT_EQ(p, want);
  }
}

TEST(KnownAnswerTest, AeadGcmPacketsMatchTheReferenceTransform) {
  const struct {
    const char* name;
    dtls::SrtpProfile profile;
    Bytes key;
    Bytes salt;
  } kCases[] = {
      {"AES-128-GCM", dtls::SrtpProfile::kAeadAes128Gcm, kMasterKey,
       Bytes(kMasterSalt.begin(), kMasterSalt.begin() + 12)},
      {"AES-256-GCM", dtls::SrtpProfile::kAeadAes256Gcm,
       Hex("E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6C173"),
       Hex("C317F2DABE357793B6960B3A")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = Session::Create(KeysWithLocal(c.profile, c.key, c.salt));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    for (uint16_t seq : {uint16_t(4660), uint16_t(4661)}) {
      auto p = KnownAnswerRtp(seq, 1188);
      const Bytes want = ProtectGcm(c.key, c.salt, p, 0);
      ASSERT_TRUE((*s)->ProtectRtp(p).has_value());
      EXPECT_EQ(p, want);
    }
  }
}

}  // namespace
}  // namespace qv::rtc::srtp
