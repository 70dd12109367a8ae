#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp/sdp.h"

namespace qv::rtc::sdp {
namespace {

constexpr std::string_view kHead = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";

// One media section parsed from `lines` (after a minimal session head).
MediaDescription Section(std::string_view m_line, std::string_view lines) {
  auto d = Parse(std::string(kHead) + std::string(m_line) + "\n" + std::string(lines));
  EXPECT_TRUE(d) << d.error().Text();
  if (!d || d->media.empty()) return {};
  return d->media.front();
}

TEST(SdpCodecsTest, FoldsRtpmapFmtpAndFeedbackInMLineOrder) {
  const MediaDescription m = Section("m=audio 9 UDP/TLS/RTP/SAVPF 111 0 101 96",
                                     "a=rtcp-fb:* transport-cc\n"
                                     "a=rtpmap:96 VP8/90000\n"
                                     "a=rtpmap:111 opus/48000/2\n"
                                     "a=rtcp-fb:111 nack pli\n"
                                     "a=fmtp:111 minptime=10; useinbandfec=1;stereo=1;\n"
                                     "a=rtpmap:101 telephone-event/8000\n"
                                     "a=fmtp:101 0-15\n"
                                     "a=rtpmap:35 H264/90000\n"
                                     "a=fmtp:35 profile-level-id=42e01f\n"
                                     "a=rtcp-fb:35 goog-remb\n"
                                     "a=rtcp-fb:* ccm fir\n");
  auto codecs = m.Codecs();
  ASSERT_TRUE(codecs) << codecs.error().Text();
  ASSERT_EQ(codecs->size(), 4u);

  const Codec& opus = (*codecs)[0];
  EXPECT_EQ(opus.payload_type, 111);
  EXPECT_EQ(opus.name, "opus");
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2u);
  EXPECT_EQ(opus.fmtp, "minptime=10; useinbandfec=1;stereo=1;");
  EXPECT_EQ(opus.parameters, (std::vector<std::pair<std::string, std::string>>{
                                 {"minptime", "10"}, {"useinbandfec", "1"}, {"stereo", "1"}}));
  EXPECT_EQ(opus.Parameter("useinbandfec"), "1");
  EXPECT_FALSE(opus.Parameter("sprop-stereo"));
  // Wildcard rows apply to every codec, in attribute order with the others.
  EXPECT_EQ(opus.feedback, (std::vector<Feedback>{
                               {"transport-cc", std::nullopt}, {"nack", "pli"}, {"ccm", "fir"}}));

  const Codec& pcmu = (*codecs)[1];  // static payload type, no rtpmap
  EXPECT_EQ(pcmu.payload_type, 0);
  EXPECT_EQ(pcmu.name, "PCMU");
  EXPECT_EQ(pcmu.clock_rate, 8000u);
  EXPECT_FALSE(pcmu.fmtp);

  const Codec& dtmf = (*codecs)[2];
  EXPECT_EQ(dtmf.name, "telephone-event");
  EXPECT_FALSE(dtmf.channels);
  EXPECT_EQ(dtmf.parameters, (std::vector<std::pair<std::string, std::string>>{{"0-15", ""}}));

  EXPECT_EQ((*codecs)[3].name, "VP8");
  // 35 is not on the m-line: its rows fold into nothing.
  for (const Codec& c : *codecs) EXPECT_NE(c.payload_type, 35);
}

TEST(SdpCodecsTest, DataChannelSectionHasNoCodecs) {
  const MediaDescription m = Section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "");
  auto codecs = m.Codecs();
  ASSERT_TRUE(codecs);
  EXPECT_TRUE(codecs->empty());
}

TEST(SdpCodecsTest, RefusesMalformedRows) {
  const struct {
    const char* name;
    std::string_view rows;
    std::string_view error;
  } kCases[] = {
      {"rtpmap payload type 200", "a=rtpmap:200 VP8/90000\n",
       "sdp: rtpmap: payload type \"200\" not in 0..127"},
      {"fmtp payload type text", "a=fmtp:x apt=96\n",
       "sdp: fmtp: payload type \"x\" not in 0..127"},
      {"rtcp-fb payload type 128", "a=rtcp-fb:128 nack\n",
       "sdp: rtcp-fb: payload type \"128\" not in 0..127"},
      {"rtpmap without clock", "a=rtpmap:96 VP8\n", "sdp: rtpmap: malformed encoding \"VP8\""},
      {"rtpmap zero clock", "a=rtpmap:96 VP8/0\n", "sdp: rtpmap: bad clock rate \"0\""},
      {"rtpmap bad channels", "a=rtpmap:96 opus/48000/x\n", "sdp: rtpmap: bad channel count \"x\""},
      {"rtpmap twice", "a=rtpmap:96 VP8/90000\na=rtpmap:96 VP9/90000\n",
       "sdp: rtpmap: payload type 96 mapped twice"},
      {"rtpmap twice for an unlisted type", "a=rtpmap:50 VP8/90000\na=rtpmap:50 VP9/90000\n",
       "sdp: rtpmap: payload type 50 mapped twice"},
      {"fmtp twice", "a=fmtp:96 a=1\na=fmtp:96 a=2\n", "sdp: fmtp: payload type 96 has two rows"},
      {"rtcp-fb without type", "a=rtcp-fb:96\n", "sdp: rtcp-fb: missing feedback type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto codecs = Section("m=video 9 UDP/TLS/RTP/SAVPF 96", c.rows).Codecs();
    ASSERT_FALSE(codecs);
    EXPECT_EQ(codecs.error().Text(), c.error);
  }
}

TEST(SdpMediaTest, DirectionDefaultsAndEdits) {
  MediaDescription m = Section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:0\na=rtcp-mux\n");
  EXPECT_EQ(m.GetDirection(), Direction::kSendRecv);
  m.SetDirection(Direction::kRecvOnly);
  EXPECT_EQ(m.GetDirection(), Direction::kRecvOnly);
  EXPECT_EQ(m.attributes.back(), (Attribute{"recvonly", std::nullopt}));

  // Replacing keeps the place of the first direction and drops the others.
  m = Section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:0\na=sendonly\na=rtcp-mux\na=inactive\n");
  EXPECT_EQ(m.GetDirection(), Direction::kInactive);
  m.SetDirection(Direction::kSendRecv);
  EXPECT_EQ(m.attributes,
            (std::vector<Attribute>{
                {"mid", "0"}, {"sendrecv", std::nullopt}, {"rtcp-mux", std::nullopt}}));
  EXPECT_EQ(ParseDirection("recvonly"), Direction::kRecvOnly);
  EXPECT_FALSE(ParseDirection("RECVONLY"));
}

TEST(SdpMediaTest, ReadsTransportAttributes) {
  const MediaDescription m = Section(
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "a=ice-ufrag:Zq7N\na=ice-pwd:8cYh3kR0qS1fTn2wXy4uVb5m\na=ice-options:trickle  renomination\n"
      "a=setup:actpass\na=mid:data\na=sctp-port:5000\na=max-message-size:262144\n"
      "a=candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host\n"
      "a=candidate:2 1 udp 1686052607 198.51.100.7 50000 typ srflx raddr 0.0.0.0 rport 0\n"
      "a=end-of-candidates\na=rtcp-mux\n");
  EXPECT_EQ(m.Mid(), "data");
  EXPECT_EQ(m.IceUfrag(), "Zq7N");
  EXPECT_EQ(m.IcePwd(), "8cYh3kR0qS1fTn2wXy4uVb5m");
  EXPECT_EQ(m.IceOptions(), (std::vector<std::string>{"trickle", "renomination"}));
  EXPECT_EQ(m.Setup(), SetupRole::kActPass);
  EXPECT_EQ(m.SctpPort(), 5000);
  EXPECT_EQ(m.MaxMessageSize(), 262144u);
  EXPECT_TRUE(m.EndOfCandidates());
  EXPECT_TRUE(m.RtcpMux());
  EXPECT_FALSE(m.RtcpRsize());
  auto candidates = m.Candidates();
  ASSERT_TRUE(candidates) << candidates.error().Text();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[1].type, CandidateType::kSrflx);
  EXPECT_EQ((*candidates)[1].related_address, "0.0.0.0");

  MediaDescription more = m;
  Candidate relay = (*candidates)[1];
  relay.type = CandidateType::kRelay;
  relay.address = "203.0.113.20";
  more.AddCandidate(relay);
  EXPECT_EQ(more.attributes.back(),
            (Attribute{"candidate",
                       "2 1 udp 1686052607 203.0.113.20 50000 typ relay raddr 0.0.0.0 rport 0"}));
  auto three = more.Candidates();
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ(three->back(), relay);

  const MediaDescription bare =
      Section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
              "a=setup:sideways\na=sctp-port:99999\n"
              "a=max-message-size:-1\na=candidate:1 1 udp 1 x 1 typ host\n");
  EXPECT_FALSE(bare.Mid());
  EXPECT_FALSE(bare.Setup());
  EXPECT_FALSE(bare.SctpPort());
  EXPECT_FALSE(bare.MaxMessageSize());
  EXPECT_FALSE(bare.EndOfCandidates());
  auto bad = bare.Candidates();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "sdp: candidate: bad address \"x\"");
}

TEST(SdpMediaTest, ReadsRtpRows) {
  const MediaDescription m = Section(
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "a=extmap:6/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\n"
      "a=extmap:200 urn:x with attributes\n"
      "a=msid:stream-a track-b\na=msid:-\n"
      "a=ssrc-group:FID 2882400001 2882400002\n"
      "a=ssrc:2882400001 cname:Qx3mB9vKp2LwYt7R\n"
      "a=ssrc:2882400001 msid:stream-a track-b\n"
      "a=ssrc:2882400002 x-flag\n");
  auto extmaps = m.Extmaps();
  ASSERT_TRUE(extmaps) << extmaps.error().Text();
  EXPECT_EQ(*extmaps,
            (std::vector<Extmap>{
                {4, std::nullopt,
                 "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                 std::nullopt},
                {6, Direction::kRecvOnly,
                 "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", std::nullopt},
                {200, std::nullopt, "urn:x", "with attributes"},
            }));
  auto msids = m.Msids();
  ASSERT_TRUE(msids);
  EXPECT_EQ(*msids, (std::vector<Msid>{{"stream-a", "track-b"}, {"-", std::nullopt}}));
  auto groups = m.SsrcGroups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<SsrcGroup>{{"FID", {2882400001u, 2882400002u}}}));
  auto ssrcs = m.Ssrcs();
  ASSERT_TRUE(ssrcs);
  EXPECT_EQ(*ssrcs, (std::vector<SsrcAttribute>{
                        {2882400001u, "cname", "Qx3mB9vKp2LwYt7R"},
                        {2882400001u, "msid", "stream-a track-b"},
                        {2882400002u, "x-flag", std::nullopt},
                    }));
}

TEST(SdpMediaTest, RefusesMalformedRtpRows) {
  const struct {
    const char* name;
    std::string_view row;
    std::string_view error;
  } kCases[] = {
      {"extmap id 0", "a=extmap:0 urn:x", "sdp: extmap: bad id \"0\""},
      {"extmap id 256", "a=extmap:256 urn:x", "sdp: extmap: bad id \"256\""},
      {"extmap direction", "a=extmap:1/both urn:x", "sdp: extmap: bad direction \"both\""},
      {"extmap without uri", "a=extmap:1", "sdp: extmap: missing URI"},
      {"msid with three fields", "a=msid:a b c", "sdp: malformed msid attribute"},
      {"msid empty", "a=msid:", "sdp: malformed msid attribute"},
      {"ssrc over 32 bits", "a=ssrc:4294967296 cname:x", "sdp: ssrc: bad SSRC \"4294967296\""},
      {"ssrc without attribute", "a=ssrc:1", "sdp: ssrc: missing attribute"},
      {"ssrc empty attribute", "a=ssrc:1 :x", "sdp: ssrc: missing attribute"},
      {"ssrc-group without ssrcs", "a=ssrc-group:FID", "sdp: malformed ssrc-group attribute"},
      {"ssrc-group bad ssrc", "a=ssrc-group:FID 1 x", "sdp: ssrc-group: bad SSRC \"x\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const MediaDescription m = Section("m=video 9 UDP/TLS/RTP/SAVPF 96", std::string(c.row) + "\n");
    Error err = Error::New("none");
    if (auto r = m.Extmaps(); !r) err = r.error();
    if (auto r = m.Msids(); !r) err = r.error();
    if (auto r = m.Ssrcs(); !r) err = r.error();
    if (auto r = m.SsrcGroups(); !r) err = r.error();
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(SdpSessionTest, GroupsAndIceFallback) {
  auto d = Parse(std::string(kHead) +
                 "a=group:BUNDLE 0 1\na=group:LS 0 1\na=group:BUNDLE  2\n"
                 "a=ice-ufrag:sess\na=ice-pwd:sesspwd\na=ice-options:trickle\n"
                 "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:0\n"
                 "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:1\na=ice-ufrag:own\na=ice-pwd:ownpwd\n");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Groups(),
            (std::vector<Group>{{"BUNDLE", {"0", "1"}}, {"LS", {"0", "1"}}, {"BUNDLE", {"2"}}}));
  EXPECT_EQ(d->BundleGroups(), (std::vector<std::vector<std::string>>{{"0", "1"}, {"2"}}));
  EXPECT_EQ(IceParametersFor(*d, d->media[0]), (IceParameters{"sess", "sesspwd", {"trickle"}}));
  EXPECT_EQ(IceParametersFor(*d, d->media[1]), (IceParameters{"own", "ownpwd", {"trickle"}}));
  ASSERT_NE(d->FindMedia("1"), nullptr);
  EXPECT_EQ(d->FindMedia("1")->media, "video");
  EXPECT_EQ(d->FindMedia("2"), nullptr);
}

TEST(SdpAttributeEditTest, SetReplaceRemove) {
  std::vector<Attribute> a = {
      {"mid", "0"}, {"candidate", "1"}, {"setup", "actpass"}, {"candidate", "2"}, {"setup", "x"}};
  SetAttribute(a, "setup", "active");
  EXPECT_EQ(a, (std::vector<Attribute>{
                   {"mid", "0"}, {"candidate", "1"}, {"setup", "active"}, {"candidate", "2"}}));
  SetAttribute(a, "rtcp-mux");
  EXPECT_EQ(a.back(), (Attribute{"rtcp-mux", std::nullopt}));

  EXPECT_TRUE(ReplaceAttribute(a, "candidate", "2", "3"));
  EXPECT_FALSE(ReplaceAttribute(a, "candidate", "2", "4"));
  EXPECT_EQ(AttributeValues(a, "candidate"), (std::vector<std::string_view>{"1", "3"}));

  EXPECT_EQ(RemoveAttributes(a, "candidate", "1"), 1u);
  EXPECT_EQ(RemoveAttributes(a, "candidate", "1"), 0u);
  AddAttribute(a, "candidate", "5");
  EXPECT_EQ(RemoveAttributes(a, "candidate"), 2u);
  EXPECT_FALSE(HasAttribute(a, "candidate"));
  ASSERT_NE(FindAttribute(a, "setup"), nullptr);
  EXPECT_EQ(FindAttribute(a, "setup")->value, "active");
  EXPECT_EQ(
      a, (std::vector<Attribute>{{"mid", "0"}, {"setup", "active"}, {"rtcp-mux", std::nullopt}}));
}

TEST(SdpAttributeEditTest, EditsShowInTheWrittenText) {
  auto d = Parse(std::string(kHead) +
                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                 "a=setup:actpass\na=mid:0\n");
  ASSERT_TRUE(d);
  SetAttribute(d->media[0].attributes, "setup", "passive");
  AddAttribute(d->media[0].attributes, "end-of-candidates");
  const std::string text = Write(*d);
  EXPECT_NE(text.find("\r\na=setup:passive\r\na=mid:0\r\na=end-of-candidates\r\n"),
            std::string::npos)
      << text;
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->media[0].Setup(), SetupRole::kPassive);
  EXPECT_TRUE(back->media[0].EndOfCandidates());
}

}  // namespace
}  // namespace qv::rtc::sdp
