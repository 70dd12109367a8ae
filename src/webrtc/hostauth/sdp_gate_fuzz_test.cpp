// The SDP gate's fuzz entry point under the normal build: scripts of
// descriptions, proofs and stack refusals, and how many the gate admits.
#define QV_FUZZ_NO_ENTRY_POINT
#include "webrtc/hostauth/sdp_gate_fuzz.cc"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qv::webrtc::hostauth::fuzz {
namespace {

constexpr uint8_t kOffer = 0, kAnswer = 1, kProof = 4, kStackRefuses = 8;

std::string Fp(const std::string& byte) {
  std::string out = byte;
  for (int i = 1; i < 32; ++i) out += ":" + byte;
  return out;
}

const std::string kGateApp =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
const std::string kGateVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n";
const std::string kGateInactiveAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=inactive\r\n";

std::string GateSdp(const std::string& fp, std::initializer_list<std::string> sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!fp.empty()) s += "a=fingerprint:sha-256 " + fp + "\r\n";
  for (const auto& m : sections) s += m;
  return s;
}

struct Step {
  uint8_t flags;
  std::string sdp;
};

std::vector<uint8_t> Script(bool fallback, std::initializer_list<Step> steps) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(fallback ? 1 : 0)};
  for (const auto& s : steps) {
    out.push_back(s.flags);
    out.push_back(static_cast<uint8_t>(s.sdp.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.sdp.size()));
    out.insert(out.end(), s.sdp.begin(), s.sdp.end());
  }
  return out;
}

TEST(SdpGateFuzzTest, ScriptsAdmitWhatTheGateAllows) {
  const std::string a = GateSdp(Fp("AA"), {kGateApp});
  const std::string a_video = GateSdp(Fp("AA"), {kGateApp, kGateVideo});
  const std::string b = GateSdp(Fp("BB"), {kGateApp});
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    int admitted;
  } kCases[] = {
      {"nothing", {}, 0},
      {"a fallback byte alone", {1}, 0},
      {"the first offer", Script(false, {{kOffer, a}}), 1},
      {"an answer first", Script(false, {{kAnswer, a}}), 0},
      {"a re-offer before the proof", Script(false, {{kOffer, a}, {kOffer, a}}), 1},
      {"re-offers with media after the proof",
       Script(false, {{kOffer, a}, {kProof | kOffer, a_video}, {kAnswer, a_video}}), 3},
      {"a new fingerprint after the proof", Script(false, {{kOffer, a}, {kProof | kOffer, b}}), 1},
      {"a stack refusal pins nothing", Script(false, {{kStackRefuses, a}, {kOffer, b}}), 1},
      {"media in the first offer", Script(false, {{kOffer, a_video}}), 0},
      {"inactive audio without the allowance",
       Script(false, {{kOffer, GateSdp(Fp("AA"), {kGateApp, kGateInactiveAudio})}}), 0},
      {"inactive audio with it",
       Script(true, {{kOffer, GateSdp(Fp("AA"), {kGateApp, kGateInactiveAudio})}}), 1},
      {"no fingerprint", Script(false, {{kOffer, GateSdp("", {kGateApp})}}), 0},
      {"a length beyond the input", {0, kOffer, 0xff, 0xff, 'v', '='}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunGateScript(c.input), c.admitted);
  }
}

}  // namespace
}  // namespace qv::webrtc::hostauth::fuzz
