#include "webrtc/hostauth/sdp_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::webrtc::hostauth {
namespace {

const std::string kFpA =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
    "67:89";
const std::string kFpB =
    "11:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
    "67:89";

const std::string kApp =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";
const std::string kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n";
const std::string kInactiveAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=inactive\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";
const std::string kOther = "m=text 9 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:3\r\n";

std::string Sdp(const std::string& fp, std::vector<std::string> sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!fp.empty()) s += "a=fingerprint:sha-256 " + fp + "\r\n";
  for (const auto& m : sections) s += m;
  return s;
}

// What the stack was asked to apply.
struct Stack {
  int applied = 0;
  std::optional<Error> fail;
  std::function<Result<void>()> Apply() {
    return [this]() -> Result<void> {
      if (fail) return Fail(*fail);
      ++applied;
      return {};
    };
  }
};

std::string Refusal(const Result<void>& r) {
  if (r) return "";
  const GateError* g = AsGateError(r.error());
  return g ? g->reason + ": " + g->detail : "stack: " + r.error().Text();
}

TEST(SdpGateTest, FirstOfferMustBeApplicationOnly) {
  const struct {
    const char* name;
    std::string type;
    std::string sdp;
    bool fallback;
    std::string want;  // "" : applied
  } kCases[] = {
      {"one application section", "offer", Sdp(kFpA, {kApp}), false, ""},
      {"application and video", "offer", Sdp(kFpA, {kApp, kVideo}), false,
       "auth_offer: media m-line in offer 1"},
      {"video first", "offer", Sdp(kFpA, {kVideo, kApp}), false,
       "auth_offer: media m-line in offer 1"},
      {"two application sections", "offer", Sdp(kFpA, {kApp, kApp}), false,
       "auth_offer: offer 1 needs one application section"},
      {"no section", "offer", Sdp(kFpA, {}), false,
       "auth_offer: offer 1 needs one application section"},
      {"unknown kind", "offer", Sdp(kFpA, {kApp, kOther}), false, "auth_offer: unknown m-line"},
      {"an answer first", "answer", Sdp(kFpA, {kApp}), false, "auth_offer: not an offer"},
      {"no fingerprint", "offer", Sdp("", {kApp}), false, "key_dtls"},
      {"inactive audio without the allowance", "offer", Sdp(kFpA, {kApp, kInactiveAudio}), false,
       "auth_offer: media m-line in offer 1"},
      {"inactive audio with the allowance", "offer", Sdp(kFpA, {kApp, kInactiveAudio}), true, ""},
      {"active video with the allowance", "offer", Sdp(kFpA, {kApp, kVideo}), true,
       "auth_offer: media m-line in offer 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SdpGate gate(c.fallback);
    Stack stack;
    const std::string got = Refusal(gate.Apply(c.type, c.sdp, stack.Apply()));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.empty(), c.want.empty()) << got;
    EXPECT_EQ(stack.applied, c.want.empty() ? 1 : 0);
    EXPECT_EQ(gate.ClientFingerprint().size(), c.want.empty() ? 32u : 0u);
  }
}

TEST(SdpGateTest, ReofferOnlyAfterTheProofAndWithTheSameFingerprint) {
  SdpGate gate;
  Stack stack;
  ASSERT_EQ(Refusal(gate.Apply("offer", Sdp(kFpA, {kApp}), stack.Apply())), "");
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpA, {kApp}), stack.Apply())),
            "auth_offer: re-offer before ok");
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpB, {kApp}), stack.Apply())),
            "key_dtls: fingerprint changed on renegotiation");
  gate.MarkVerified();
  // After the proof the re-offer brings the media.
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpA, {kApp, kVideo}), stack.Apply())), "");
  EXPECT_EQ(Refusal(gate.Apply("answer", Sdp(kFpA, {kApp, kVideo}), stack.Apply())), "");
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpB, {kApp, kVideo}), stack.Apply())),
            "key_dtls: fingerprint changed on renegotiation");
  EXPECT_EQ(stack.applied, 3);
}

TEST(SdpGateTest, AStackRefusalLeavesTheGateUntouched) {
  SdpGate gate;
  Stack stack;
  stack.fail = Error::New("jsep: bad offer");
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpA, {kApp}), stack.Apply())),
            "stack: jsep: bad offer");
  EXPECT_TRUE(gate.ClientFingerprint().empty());
  stack.fail.reset();
  // A corrected first offer (even under another certificate) is still the first.
  EXPECT_EQ(Refusal(gate.Apply("offer", Sdp(kFpB, {kApp}), stack.Apply())), "");
}

TEST(SdpGateTest, ErrorTextNamesReasonAndDetail) {
  const Error e = MakeGateError("auth_offer", "answer before ok");
  EXPECT_EQ(e.Text(), "webrtc: hostauth gate: auth_offer (answer before ok)");
  ASSERT_NE(AsGateError(e), nullptr);
  EXPECT_EQ(AsGateError(e)->reason, "auth_offer");
  EXPECT_EQ(AsGateError(Error::New("other")), nullptr);
}

}  // namespace
}  // namespace qv::webrtc::hostauth
