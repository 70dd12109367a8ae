#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp/sdp.h"

namespace qv::rtc::sdp {
namespace {

constexpr std::string_view kFingerprintHead = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
constexpr std::string_view kA =
    "EE:26:D4:87:42:7C:E2:98:19:00:E8:39:45:2E:90:F2:32:C2:11:69:E4:67:61:04:30:00:CE:EA:98:50:35:"
    "96";
constexpr std::string_view kB =
    "B2:14:60:6B:B0:3C:D4:74:EA:16:88:B6:BD:E2:95:C2:80:60:86:81:13:2E:CA:D2:A3:40:E2:7C:21:70:C6:"
    "37";

std::string Fp(std::string_view value, std::string_view algorithm = "sha-256") {
  return "a=fingerprint:" + std::string(algorithm) + " " + std::string(value) + "\n";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 0\n";
constexpr std::string_view kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";

TEST(RemoteFingerprintTest, PinsTheOneCertificate) {
  const std::string a(kA), audio(kAudio), data(kData), head(kFingerprintHead);
  const struct {
    const char* name;
    std::string body;  // after the session head
    std::optional<std::string_view> want;
    std::string_view error;
  } kCases[] = {
      {"every section the same", audio + Fp(kA) + data + Fp(kA), kA, ""},
      {"session level only", Fp(kA) + audio + data, kA, ""},
      {"session level, no sections", Fp(kA), kA, ""},
      {"one section has none", audio + data + Fp(kA), kA, ""},
      {"case differs only", audio + Fp(kA) + data + Fp(Lower(kA), "SHA-256"), kA, ""},
      {"no fingerprint at all", audio + data, std::nullopt, "sdp: no DTLS fingerprint"},
      {"no sections, no fingerprint", "", std::nullopt, "sdp: no DTLS fingerprint"},
      {"two sections differ", audio + Fp(kA) + data + Fp(kB), std::nullopt,
       "sdp: conflicting DTLS fingerprints"},
      {"section overrides a different session one", Fp(kB) + audio + Fp(kA), std::nullopt,
       "sdp: conflicting DTLS fingerprints"},
      {"two in one section", audio + Fp(kA) + Fp(kB), std::nullopt,
       "sdp: conflicting DTLS fingerprints"},
      {"sha-1", audio + Fp("AB:CD", "sha-1"), std::nullopt,
       "sdp: unsupported fingerprint algorithm \"sha-1\""},
      {"sha-256 next to sha-512", audio + Fp(kA) + Fp(kA, "sha-512"), std::nullopt,
       "sdp: unsupported fingerprint algorithm \"sha-512\""},
      {"31 bytes", audio + Fp(a.substr(0, a.size() - 3)), std::nullopt,
       "sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"},
      {"33 bytes", audio + Fp(a + ":00"), std::nullopt,
       "sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"},
      {"not hex", audio + Fp("G" + a.substr(1)), std::nullopt,
       "sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"},
      {"dash separators", audio + Fp(std::string(a).replace(2, 1, "-")), std::nullopt,
       "sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"},
      {"value missing", audio + "a=fingerprint:sha-256\n", std::nullopt,
       "sdp: malformed fingerprint attribute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = Parse(head + c.body);
    ASSERT_TRUE(d) << d.error().Text();
    auto got = RemoteFingerprint(*d);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->value : got.error().Text());
    if (got) {
      EXPECT_EQ(got->algorithm, "sha-256");
      EXPECT_EQ(got->value, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(RemoteFingerprintTest, FixedErrorsKeepTheirIdentity) {
  auto none = Parse(std::string(kFingerprintHead) + std::string(kAudio));
  ASSERT_TRUE(none);
  auto r = RemoteFingerprint(*none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoFingerprint()));
  EXPECT_FALSE(Is(r.error(), ErrConflictingFingerprints()));

  auto two = Parse(std::string(kFingerprintHead) + std::string(kAudio) + Fp(kA) + Fp(kB));
  ASSERT_TRUE(two);
  r = RemoteFingerprint(*two);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConflictingFingerprints()));
}

TEST(FingerprintBytesTest, DecodesThirtyTwoBytes) {
  auto bytes = FingerprintBytes(Lower(kA));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ASSERT_EQ(bytes->size(), 32u);
  EXPECT_EQ((*bytes)[0], 0xEE);
  EXPECT_EQ((*bytes)[1], 0x26);
  EXPECT_EQ((*bytes)[31], 0x96);
  EXPECT_FALSE(FingerprintBytes(""));
  EXPECT_FALSE(FingerprintBytes(std::string(kA) + ":"));
}

}  // namespace
}  // namespace qv::rtc::sdp
