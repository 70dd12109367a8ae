#include "rtc/srtp/session.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace qv::rtc::srtp {
namespace {

using dtls::SrtpKeyMaterial;
using dtls::SrtpProfile;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

SrtpKeyMaterial Keys(SrtpProfile profile) {
  const dtls::SrtpProfileInfo* info = dtls::FindSrtpProfile(profile);
  SrtpKeyMaterial k;
  k.profile = profile;
  k.local_key = Pattern(info->key_bytes, 0x10);
  k.local_salt = Pattern(info->salt_bytes, 0x20);
  k.remote_key = Pattern(info->key_bytes, 0x30);
  k.remote_salt = Pattern(info->salt_bytes, 0x40);
  return k;
}

SrtpKeyMaterial Mirror(SrtpKeyMaterial k) {
  std::swap(k.local_key, k.remote_key);
  std::swap(k.local_salt, k.remote_salt);
  return k;
}

// An RTP packet: fixed header, `csrcs` CSRCs, an optional one-byte-header
// extension of `ext_words` words, then the payload.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrcs = 0,
                         int ext_words = -1) {
  std::vector<uint8_t> p = {uint8_t(0x80 | (ext_words >= 0 ? 0x10 : 0) | csrcs),
                            96,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0x12,
                            0x34,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  for (int i = 0; i < csrcs * 4; ++i) p.push_back(uint8_t(0xc0 + i));
  if (ext_words >= 0) {
    p.insert(p.end(), {0xbe, 0xde, 0, uint8_t(ext_words)});
    for (int i = 0; i < ext_words * 4; ++i) p.push_back(uint8_t(i));
  }
  auto body = Pattern(payload, uint8_t(seq));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A receiver report with one report block.
std::vector<uint8_t> Rtcp(uint32_t ssrc) {
  std::vector<uint8_t> p = {
      0x81, 201, 0, 7, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  auto block = Pattern(24, 0x55);
  p.insert(p.end(), block.begin(), block.end());
  return p;
}

class SessionTest : public testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    auto a = Session::Create(Keys(GetParam()));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    auto b = Session::Create(Mirror(Keys(GetParam())));
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    sender_ = std::move(*a);
    receiver_ = std::move(*b);
  }

  std::vector<uint8_t> Protected(std::vector<uint8_t> p) {
    auto r = sender_->ProtectRtp(p);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return p;
  }

  std::unique_ptr<Session> sender_;
  std::unique_ptr<Session> receiver_;
};

TEST_P(SessionTest, RtpRoundTripsThroughTheMirroredSession) {
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    size_t header;
  } kCases[] = {
      {"video packet", Rtp(1, 0x11111111, 1188), 12},
      {"empty payload", Rtp(2, 0x11111111, 0), 12},
      {"one payload byte", Rtp(3, 0x11111111, 1), 12},
      {"csrcs", Rtp(4, 0x11111111, 100, 3), 24},
      {"header extension", Rtp(5, 0x11111111, 100, 0, 2), 24},
      {"csrcs and extension", Rtp(6, 0x11111111, 100, 15, 5), 12 + 60 + 4 + 20},
      {"second ssrc", Rtp(1, 0x22222222, 500), 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.packet;
    ASSERT_TRUE(sender_->ProtectRtp(p).has_value());
    ASSERT_EQ(p.size(), c.packet.size() + sender_->rtp_overhead());
    // The header travels in the clear, the payload does not.
    EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.begin() + c.header, p.begin()));
    if (c.packet.size() > c.header + 8) {
      EXPECT_FALSE(std::equal(c.packet.begin() + c.header, c.packet.end(), p.begin() + c.header));
    }
    auto r = receiver_->UnprotectRtp(p);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(p, c.packet);
  }
}

TEST_P(SessionTest, OwnKeysDoNotOpenOwnPackets) {
  // Local keys protect, remote keys unprotect: a packet sent back to its
  // sender must not verify, or the directions are wired the same way.
  auto p = Protected(Rtp(10, 0x1234, 200));
  auto r = sender_->UnprotectRtp(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrAuthFailed())) << r.error().Text();
}

TEST_P(SessionTest, AnyAlteredByteFailsAuthentication) {
  const auto clean = Protected(Rtp(20, 0xabcdef01, 300));
  const struct {
    const char* name;
    size_t at;
  } kCases[] = {
      {"marker and payload type", 1},
      {"timestamp", 5},
      {"first payload byte", 12},
      {"last payload byte", clean.size() - sender_->rtp_overhead() - 1},
      {"tag", clean.size() - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = clean;
    p[c.at] ^= 0x01;
    auto r = receiver_->UnprotectRtp(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrAuthFailed())) << r.error().Text();
    EXPECT_NE(r.error().Text().find("authentication failed"), std::string::npos);
  }
  // A failed forgery must not advance the replay window past the real one.
  auto p = clean;
  EXPECT_TRUE(receiver_->UnprotectRtp(p).has_value());
}

TEST_P(SessionTest, ReplaysAreRefusedAndReorderingInsideTheWindowIsNot) {
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq = 100; seq < 110; ++seq) sent.push_back(Protected(Rtp(seq, 7, 50)));
  // Delivered out of order: all accepted once.
  for (int i : {0, 5, 2, 9, 1, 3, 4, 8, 6, 7}) {
    auto p = sent[i];
    auto r = receiver_->UnprotectRtp(p);
    EXPECT_TRUE(r.has_value()) << i << ": " << r.error().Text();
  }
  for (int i : {0, 9, 4}) {
    auto p = sent[i];
    auto r = receiver_->UnprotectRtp(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrReplayed())) << r.error().Text();
  }
}

TEST_P(SessionTest, VideoSizedReorderingFitsTheWindowButOlderIsRefused) {
  // The window is wider than one large frame: a packet 1000 behind the newest
  // is a late repair and accepted; 1100 behind is older than the window.
  auto early = Protected(Rtp(1000, 9, 20));
  auto older = Protected(Rtp(900, 9, 20));
  std::vector<uint8_t> newest;
  for (uint16_t seq = 1001; seq <= 2000; ++seq) newest = Protected(Rtp(seq, 9, 20));
  ASSERT_TRUE(receiver_->UnprotectRtp(newest).has_value());
  auto r = receiver_->UnprotectRtp(early);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  r = receiver_->UnprotectRtp(older);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrReplayed())) << r.error().Text();
}

TEST_P(SessionTest, RetransmittingTheSamePacketIsAllowedOnSend) {
  const auto packet = Rtp(300, 5, 1000);
  auto first = Protected(packet);
  auto again = Protected(packet);
  // Same index, same payload: the same bytes on the wire.
  EXPECT_EQ(first, again);
  ASSERT_TRUE(receiver_->UnprotectRtp(first).has_value());
  EXPECT_EQ(first, packet);
}

TEST_P(SessionTest, RtcpRoundTripsWithAGrowingIndex) {
  const auto packet = Rtcp(0x01020304);
  const bool aead =
      GetParam() == SrtpProfile::kAeadAes128Gcm || GetParam() == SrtpProfile::kAeadAes256Gcm;
  const size_t tag = sender_->rtcp_overhead() - 4;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t want = 1; want <= 3; ++want) {
    auto p = packet;
    ASSERT_TRUE(sender_->ProtectRtcp(p).has_value());
    ASSERT_EQ(p.size(), packet.size() + sender_->rtcp_overhead());
    // E flag and 31-bit index: before the tag in the AES-CM layout (RFC
    // 3711 §3.4), after it in the AEAD layout (RFC 7714 §9).
    const size_t at = aead ? p.size() - 4 : p.size() - tag - 4;
    const uint32_t word = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 |
                          uint32_t(p[at + 2]) << 8 | uint32_t(p[at + 3]);
    EXPECT_EQ(word, 0x80000000u | want);
    sent.push_back(p);
  }
  for (int i : {2, 0, 1}) {
    auto p = sent[i];
    auto r = receiver_->UnprotectRtcp(p);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(p, packet);
  }
  auto p = sent[1];
  auto r = receiver_->UnprotectRtcp(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrReplayed())) << r.error().Text();

  // The index is authenticated: rewinding it to a fresh value is a forgery.
  auto forged = sent[0];
  const size_t at = aead ? forged.size() - 1 : forged.size() - tag - 1;
  forged[at] = 0x7f;
  r = receiver_->UnprotectRtcp(forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrAuthFailed())) << r.error().Text();
}

TEST_P(SessionTest, ShortAndGarbageInputIsAnErrorNotACrash) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"empty", {}},
      {"one byte", {0x80}},
      {"eleven bytes", std::vector<uint8_t>(11, 0x80)},
      {"version 0", std::vector<uint8_t>(100, 0x00)},
      {"csrc count past the end",
       [] {
         auto p = Rtp(1, 1, 0);
         p[0] |= 0x0f;
         return p;
       }()},
      {"extension length past the end",
       [] {
         auto p = Rtp(1, 1, 0, 0, 0);
         p[14] = 0xff;
         return p;
       }()},
      {"extension flag without extension",
       [] {
         auto p = Rtp(1, 1, 0);
         p[0] |= 0x10;
         return p;
       }()},
      {"header only, no tag", Rtp(1, 1, 0)},
      {"tag-sized", Rtp(1, 1, 3)},
      {"too large", std::vector<uint8_t>(Session::kMaxPacketBytes + 1000, 0x80)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int op = 0; op < 2; ++op) {
      auto p = c.bytes;
      auto r = op == 0 ? receiver_->UnprotectRtp(p) : receiver_->UnprotectRtcp(p);
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().Text().empty());
      EXPECT_TRUE(r.error().Text().starts_with("srtp: ")) << r.error().Text();
    }
  }
  // Protect refuses what is not RTP before libsrtp reads it.
  for (const auto& bytes :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(7, 0x80), std::vector<uint8_t>(40, 0x00)}) {
    auto p = bytes;
    auto r = sender_->ProtectRtp(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrMalformed())) << r.error().Text();
    EXPECT_EQ(p, bytes);
    r = sender_->ProtectRtcp(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrMalformed())) << r.error().Text();
  }
  auto big = Rtp(1, 1, Session::kMaxPacketBytes);
  auto r = sender_->ProtectRtp(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge())) << r.error().Text();

  // Random bytes that look like RTP/RTCP on the first byte.
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> p(rng() % 200);
    for (auto& b : p) b = uint8_t(rng());
    if (!p.empty()) p[0] = uint8_t(0x80 | (p[0] & 0x3f));
    auto copy = p;
    EXPECT_FALSE(receiver_->UnprotectRtp(p).has_value());
    EXPECT_FALSE(receiver_->UnprotectRtcp(copy).has_value());
  }
}

TEST_P(SessionTest, ConcurrentSendersAllVerify) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 300;
  std::vector<std::vector<std::vector<uint8_t>>> out(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPackets; ++i) {
          auto p = Rtp(uint16_t(i), uint32_t(1000 + t), 100);
          if (sender_->ProtectRtp(p).has_value()) out[t].push_back(std::move(p));
          auto c = Rtcp(uint32_t(1000 + t));
          if (sender_->ProtectRtcp(c).has_value()) out[t].push_back(std::move(c));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(out[t].size(), size_t(2 * kPackets));
    for (size_t i = 0; i < out[t].size(); ++i) {
      auto p = out[t][i];
      auto r = i % 2 == 0 ? receiver_->UnprotectRtp(p) : receiver_->UnprotectRtcp(p);
      ASSERT_TRUE(r.has_value()) << t << "/" << i << ": " << r.error().Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionTest,
                         testing::Values(SrtpProfile::kAes128CmSha1_80,
                                         SrtpProfile::kAes128CmSha1_32, SrtpProfile::kAeadAes128Gcm,
                                         SrtpProfile::kAeadAes256Gcm),
                         [](const auto& info) {
                           return std::string(dtls::SrtpProfileName(info.param)).substr(5);
                         });

TEST(SessionOptionsTest, RepeatTransmissionCanBeTurnedOff) {
  SessionOptions options;
  options.allow_repeat_tx = false;
  auto s = Session::Create(Keys(SrtpProfile::kAeadAes128Gcm), options);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto p = Rtp(1, 1, 10);
  auto q = p;
  ASSERT_TRUE((*s)->ProtectRtp(p).has_value());
  auto r = (*s)->ProtectRtp(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrReplayed())) << r.error().Text();
  EXPECT_EQ(q, Rtp(1, 1, 10));
}

TEST(SessionCreateTest, RefusesWhatLibsrtpCannotUse) {
  auto wrong_key = Keys(SrtpProfile::kAes128CmSha1_80);
  wrong_key.remote_key.pop_back();
  auto gcm_salt_for_cm = Keys(SrtpProfile::kAes128CmSha1_80);
  gcm_salt_for_cm.local_salt.resize(12);
  auto none = Keys(SrtpProfile::kAes128CmSha1_80);
  none.profile = SrtpProfile::kNone;
  auto unknown = Keys(SrtpProfile::kAes128CmSha1_80);
  unknown.profile = SrtpProfile(0x0099);
  const struct {
    const char* name;
    SrtpKeyMaterial keys;
    size_t window;
    const char* want;
  } kCases[] = {
      {"short remote key", wrong_key, 1024, "wants 16-byte keys and 14-byte salts"},
      {"12-byte salt for AES-CM", gcm_salt_for_cm, 1024, "wants 16-byte keys"},
      {"no profile", none, 1024, "unsupported protection profile 0"},
      {"unknown profile", unknown, 1024, "unsupported protection profile 153"},
      {"window too small", Keys(SrtpProfile::kAeadAes128Gcm), 32, "replay window 32"},
      {"window too large", Keys(SrtpProfile::kAeadAes128Gcm), 40000, "replay window 40000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionOptions options;
    options.replay_window = c.window;
    auto s = Session::Create(c.keys, options);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
  }
}

TEST(LibraryTest, InitialisedWhileAnySessionLives) {
  ASSERT_FALSE(LibraryInitialized());
  auto a = Session::Create(Keys(SrtpProfile::kAeadAes128Gcm));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(LibraryInitialized());
  auto b = Session::Create(Keys(SrtpProfile::kAes128CmSha1_80));
  ASSERT_TRUE(b.has_value());
  a->reset();
  EXPECT_TRUE(LibraryInitialized());
  // The survivor still works after the other's release.
  auto p = Rtp(1, 1, 10);
  EXPECT_TRUE((*b)->ProtectRtp(p).has_value());
  b->reset();
  EXPECT_FALSE(LibraryInitialized());
  // And comes back for the next session.
  auto c = Session::Create(Keys(SrtpProfile::kAeadAes128Gcm));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(LibraryInitialized());
}

}  // namespace
}  // namespace qv::rtc::srtp
