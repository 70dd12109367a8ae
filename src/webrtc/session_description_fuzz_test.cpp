// The session description readers' fuzz entry point under the normal build:
// each reader with inputs it must take and inputs it must refuse.
#define QV_FUZZ_NO_ENTRY_POINT
#include "webrtc/session_description_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::webrtc::fuzz {
namespace {

std::string Hex(const std::string& byte) {
  std::string out = byte;
  for (int i = 1; i < 32; ++i) out += ":" + byte;
  return out;
}

std::string SessionSdp(const std::string& fingerprint_lines) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + fingerprint_lines +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
}

std::string ReaderInput(Reader reader, const std::string& text) {
  return std::string(1, static_cast<char>(reader)) + text;
}

TEST(SessionDescriptionFuzzTest, ReadersTakeAndRefuse) {
  const std::string aa = SessionSdp("a=fingerprint:sha-256 " + Hex("AA") + "\r\n");
  const std::string bb = SessionSdp("a=fingerprint:SHA-256 " + Hex("bb") + "\r\n");
  const struct {
    const char* name;
    std::string input;
    bool accepted;
  } kCases[] = {
      {"nothing", "", false},
      {"an offer", ReaderInput(kDescription, R"({"type":"offer","sdp":"v=0\r\n"})"), true},
      {"a rollback without sdp", ReaderInput(kDescription, R"({"type":"rollback"})"), true},
      {"an unknown type", ReaderInput(kDescription, R"({"type":"Offer","sdp":""})"), false},
      {"sdp not a string", ReaderInput(kDescription, R"({"type":"offer","sdp":7})"), false},
      {"not JSON", ReaderInput(kDescription, "{\"type\":"), false},
      {"a candidate",
       ReaderInput(kCandidate,
                   R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0",)"
                   R"("sdpMLineIndex":0,"usernameFragment":"abcd"})"),
       true},
      {"a candidate's index not a number", ReaderInput(kCandidate, R"({"sdpMLineIndex":"0"})"),
       false},
      {"a candidate past 4 KiB",
       ReaderInput(kCandidate, R"({"candidate":")" + std::string(5000, 'a') + R"("})"), false},
      {"one fingerprint", ReaderInput(kFingerprint, aa), true},
      {"the same one twice",
       ReaderInput(kFingerprint, SessionSdp("a=fingerprint:sha-256 " + Hex("AA") +
                                            "\r\na=fingerprint:sha-256 " + Hex("aa") + "\r\n")),
       true},
      {"two that differ",
       ReaderInput(kFingerprint, SessionSdp("a=fingerprint:sha-256 " + Hex("AA") +
                                            "\r\na=fingerprint:sha-256 " + Hex("AB") + "\r\n")),
       false},
      {"sha-1", ReaderInput(kFingerprint, SessionSdp("a=fingerprint:sha-1 " + Hex("AA") + "\r\n")),
       false},
      {"31 bytes",
       ReaderInput(kFingerprint,
                   SessionSdp("a=fingerprint:sha-256 " + Hex("AA").substr(3) + "\r\n")),
       false},
      {"two spaces",
       ReaderInput(kFingerprint, SessionSdp("a=fingerprint:sha-256  " + Hex("AA") + "\r\n")),
       false},
      {"no fingerprint", ReaderInput(kFingerprint, SessionSdp("")), false},
      {"a bare LF", ReaderInput(kFingerprint, aa + "a=x\n"), false},
      {"both applied", ReaderInput(kApplied, aa + std::string(1, '\0') + bb), true},
      {"the local one without", ReaderInput(kApplied, aa + std::string(1, '\0') + SessionSdp("")),
       false},
      {"no separator", ReaderInput(kApplied, aa), false},
      {"selectors past the table wrap",
       ReaderInput(static_cast<Reader>(kReaderCount + kFingerprint), aa), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadSessionInput(c.input), c.accepted);
  }
}

}  // namespace
}  // namespace qv::webrtc::fuzz
