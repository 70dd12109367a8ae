#include "webrtc/sdp_fingerprint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::webrtc {
namespace {

const std::string kSdpFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
    "67:89";

std::string FingerprintSdp(std::string session_fp, std::string media_fp) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!session_fp.empty()) s += "a=fingerprint:" + session_fp + "\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
  if (!media_fp.empty()) s += "a=fingerprint:" + media_fp + "\r\n";
  return s;
}

TEST(SDPFingerprintTest, ReadsOneSHA256Value) {
  const std::string want = std::string("\xAB\xCD\xEF\x01\x23\x45\x67\x89", 8);
  const std::string want32 = want + want + want + want;
  std::string lower = kSdpFp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  const struct {
    const char* name;
    std::string sdp;
    std::optional<std::string> error;  // nullopt: reads want32
  } kCases[] = {
      {"media level", FingerprintSdp("", "sha-256 " + kSdpFp), std::nullopt},
      {"session level", FingerprintSdp("sha-256 " + kSdpFp, ""), std::nullopt},
      {"both levels, equal", FingerprintSdp("sha-256 " + kSdpFp, "sha-256 " + lower), std::nullopt},
      {"upper-case algorithm", FingerprintSdp("", "SHA-256 " + kSdpFp), std::nullopt},
      {"lines differ",
       FingerprintSdp("sha-256 " + kSdpFp, "sha-256 " + kSdpFp.substr(0, kSdpFp.size() - 2) + "88"),
       "fingerprint lines differ"},
      {"two blanks", FingerprintSdp("", "sha-256  " + kSdpFp),
       "fingerprint is not one sha-256 value"},
      {"trailing blank", FingerprintSdp("", "sha-256 " + kSdpFp + " "),
       "fingerprint is not one sha-256 value"},
      {"other algorithm", FingerprintSdp("", "sha-1 " + kSdpFp),
       "fingerprint is not one sha-256 value"},
      {"31 bytes", FingerprintSdp("", "sha-256 " + kSdpFp.substr(0, kSdpFp.size() - 3)),
       "fingerprint unreadable"},
      {"not hex", FingerprintSdp("", "sha-256 " + kSdpFp.substr(0, kSdpFp.size() - 2) + "zz"),
       "fingerprint unreadable"},
      {"none", FingerprintSdp("", ""), "no fingerprint"},
      {"bare LF", "v=0\no=- 1 2 IN IP4 127.0.0.1\n", "sdp has a bare LF"},
      {"bare CR", "v=0\rs=-\r\n", "sdp has a bare CR"},
      {"NUL byte", std::string("v=0\r\n\0", 6), "sdp has a NUL byte"},
      {"unreadable", "this is not sdp\r\n", "sdp unreadable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SDPFingerprintSHA256(c.sdp);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, want32);
    }
  }
}

}  // namespace
}  // namespace qv::webrtc
