#include <gtest/gtest.h>

#include <string>

#include "core/format.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/test_util.h"

namespace qv::rtc::sdp {
namespace {

using testing::Crlf;

constexpr std::string_view kOffer =
    "v=0\n"
    "o=- 0042 7 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "a=x-unknown:with:colons and blanks\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\n"
    "c=IN IP4 0.0.0.0\n"
    "b=AS:2500\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=mid:0\n"
    "a=x-flag\n"
    "a=x-empty:\n"
    "a=rtpmap:96 VP8/90000\n"
    "m=application 9/2 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=mid:1\n"
    "a=sctp-port:5000\n";

TEST(SdpParseTest, KeepsTheStructure) {
  auto d = Parse(kOffer);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->origin, (Origin{"-", "0042", "7", "IN", "IP4", "127.0.0.1"}));
  EXPECT_EQ(d->session_name, "-");
  ASSERT_EQ(d->timings.size(), 1u);
  EXPECT_EQ(d->timings[0], (Timing{"0", "0", {}}));
  const std::vector<Attribute> session_want = {
      {"group", "BUNDLE 0 1"},
      {"extmap-allow-mixed", std::nullopt},
      {"msid-semantic", " WMS"},
      {"x-unknown", "with:colons and blanks"},
  };
  EXPECT_EQ(d->attributes, session_want);

  ASSERT_EQ(d->media.size(), 2u);
  const MediaDescription& video = d->media[0];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.port, 9);
  EXPECT_FALSE(video.port_count);
  EXPECT_EQ(video.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(video.formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(video.connections, (std::vector<Connection>{{"IN", "IP4", "0.0.0.0"}}));
  EXPECT_EQ(video.bandwidths, (std::vector<Bandwidth>{{"AS", "2500"}}));
  const std::vector<Attribute> video_want = {
      {"rtcp", "9 IN IP4 0.0.0.0"}, {"mid", "0"}, {"x-flag", std::nullopt}, {"x-empty", ""},
      {"rtpmap", "96 VP8/90000"},
  };
  EXPECT_EQ(video.attributes, video_want);

  const MediaDescription& app = d->media[1];
  EXPECT_EQ(app.port_count, 2u);
  EXPECT_EQ(app.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_FALSE(app.IsRtp());
}

TEST(SdpParseTest, WriteGivesBackEveryLine) {
  const std::string crlf = Crlf(kOffer);
  for (std::string_view input : {kOffer, std::string_view(crlf)}) {
    auto d = Parse(input);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(Write(*d), crlf);
  }
}

TEST(SdpParseTest, ToleratesLineEndVariants) {
  const std::string crlf = Crlf(kOffer);
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"no final line end", std::string(kOffer.substr(0, kOffer.size() - 1))},
      {"trailing blank lines", crlf + "\r\n\r\n"},
      {"trailing bare LF", crlf + "\n"},
      {"mixed CRLF and LF", std::string(kOffer.substr(0, 20)) + Crlf(kOffer.substr(20))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = Parse(c.text);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(Write(*d), crlf);
  }
}

TEST(SdpParseTest, BuiltDescriptionWritesAndParses) {
  SessionDescription d;
  d.origin.session_id = "123";
  AddAttribute(d.attributes, "group", "BUNDLE 0");
  MediaDescription m;
  m.media = "application";
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  m.connections.push_back(Connection{});
  AddAttribute(m.attributes, "mid", "0");
  d.media.push_back(m);
  const std::string text = Write(d);
  EXPECT_EQ(text,
            "v=0\r\no=- 123 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n");
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, d);
}

constexpr std::string_view kParseHead = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n";

TEST(SdpParseTest, RefusesMalformedLines) {
  const std::string head(kParseHead);
  const struct {
    const char* name;
    std::string text;
    std::string_view error;  // the whole error text
  } kCases[] = {
      {"empty", "", "sdp: empty description"},
      {"only line ends", "\r\n\r\n", "sdp: empty description"},
      {"version 1", "v=1\n", "sdp: line 1: description must start with v=0"},
      {"starts with o", "o=- 1 1 IN IP4 x\n", "sdp: line 1: description must start with v=0"},
      {"no o line", "v=0\ns=-\nt=0 0\n", "sdp: line 2: expected o= line"},
      {"o with five fields", "v=0\no=- 1 1 IN IP4\ns=-\nt=0 0\n", "sdp: line 2: malformed o= line"},
      {"o with letters in the id", "v=0\no=- 1x 1 IN IP4 a\ns=-\nt=0 0\n",
       "sdp: line 2: malformed o= line"},
      {"o with a double blank", "v=0\no=-  1 1 IN IP4 a\ns=-\nt=0 0\n",
       "sdp: line 2: malformed o= line"},
      {"no s line", "v=0\no=- 1 1 IN IP4 a\nt=0 0\n", "sdp: line 3: expected s= line"},
      {"ends after o", "v=0\no=- 1 1 IN IP4 a\n", "sdp: description ends before its s= line"},
      {"no t line", "v=0\no=- 1 1 IN IP4 a\ns=-\na=x\n", "sdp: missing t= line"},
      {"t with one field", "v=0\no=- 1 1 IN IP4 a\ns=-\nt=0\n", "sdp: line 4: malformed t= line"},
      {"t negative", "v=0\no=- 1 1 IN IP4 a\ns=-\nt=-1 0\n", "sdp: line 4: malformed t= line"},
      {"m before t", "v=0\no=- 1 1 IN IP4 a\ns=-\nm=audio 9 RTP/AVP 0\n",
       "sdp: line 4: m= line before the session's t= line"},
      {"m without formats", head + "m=audio 9 RTP/AVP\n",
       "sdp: line 5: m= line needs media, port, protocol and formats"},
      {"m empty", head + "m=\n", "sdp: line 5: m= line needs media, port, protocol and formats"},
      {"port over 65535", head + "m=audio 65536 RTP/AVP 0\n", "sdp: line 5: bad m= port \"65536\""},
      {"port negative", head + "m=audio -9 RTP/AVP 0\n", "sdp: line 5: bad m= port \"-9\""},
      {"port count zero", head + "m=audio 9/0 RTP/AVP 0\n",
       "sdp: line 5: bad m= port count \"9/0\""},
      {"payload type 128", head + "m=audio 9 RTP/AVP 0 128\n",
       "sdp: line 5: payload type \"128\" out of range 0..127"},
      {"payload type not a number", head + "m=video 9 UDP/TLS/RTP/SAVPF VP8\n",
       "sdp: line 5: payload type \"VP8\" out of range 0..127"},
      {"bad protocol", head + "m=audio 9 RTP//AVP 0\n", "sdp: line 5: malformed m= protocol"},
      {"s inside media", head + "m=audio 9 RTP/AVP 0\ns=x\n",
       "sdp: line 6: s= line inside a media section"},
      {"t inside media", head + "m=audio 9 RTP/AVP 0\nt=0 0\n",
       "sdp: line 6: t= line inside a media section"},
      {"unknown type", head + "x=1\n", "sdp: line 5: unknown line type x="},
      {"unknown type in media", head + "m=audio 9 RTP/AVP 0\ny=1\n",
       "sdp: line 6: unknown line type y="},
      {"no equals sign", head + "a:foo\n", "sdp: line 5: not a <type>=<value> line"},
      {"upper-case type", head + "A=foo\n", "sdp: line 5: not a <type>=<value> line"},
      {"blank line inside", head + "\na=foo\n", "sdp: line 5: blank line"},
      {"NUL in a line", head + std::string("a=fo\0o\n", 7),
       "sdp: line 5: control character in line"},
      {"CR in a line", head + "a=fo\ro\n", "sdp: line 5: control character in line"},
      {"attribute without name", head + "a=:foo\n", "sdp: line 5: bad attribute name \"\""},
      {"attribute name with blank", head + "a=foo bar:1\n",
       "sdp: line 5: bad attribute name \"foo bar\""},
      {"attribute before t", "v=0\no=- 1 1 IN IP4 a\ns=-\na=x\nt=0 0\n",
       "sdp: line 5: t= line out of place"},
      {"two s lines", "v=0\no=- 1 1 IN IP4 a\ns=-\ns=-\nt=0 0\n",
       "sdp: line 4: s= line out of place"},
      {"v again", head + "v=0\n", "sdp: line 5: v= line out of place"},
      {"two i lines in media", head + "m=audio 9 RTP/AVP 0\ni=a\ni=b\n",
       "sdp: line 7: i= line out of place"},
      {"c after b in media", head + "m=audio 9 RTP/AVP 0\nb=AS:1\nc=IN IP4 a\n",
       "sdp: line 7: c= line out of place"},
      {"r before t", "v=0\no=- 1 1 IN IP4 a\ns=-\nr=1\nt=0 0\n",
       "sdp: line 4: r= line before any t= line"},
      {"c with two fields", head + "m=audio 9 RTP/AVP 0\nc=IN IP4\n",
       "sdp: line 6: malformed c= line"},
      {"b without value", head + "m=audio 9 RTP/AVP 0\nb=AS\n", "sdp: line 6: malformed b= line"},
      {"b not a number", head + "m=audio 9 RTP/AVP 0\nb=AS:x\n", "sdp: line 6: malformed b= line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = Parse(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST(SdpParseTest, ErrorsQuoteAtMostAShortExcerpt) {
  const std::string huge_port(10000, '7');
  auto d = Parse(std::string(kParseHead) + "m=audio " + huge_port + " RTP/AVP 0\n");
  ASSERT_FALSE(d);
  EXPECT_LT(d.error().Text().size(), 100u) << d.error().Text();
  EXPECT_TRUE(d.error().Text().starts_with("sdp: line 5: bad m= port \"777")) << d.error().Text();
}

TEST(SdpParseTest, CapsWhatAPeerControls) {
  const std::string head(kParseHead);
  // Lines spread over sections so that no other cap is reached first.
  std::string many_lines = head;
  for (int section = 0; section < 201; ++section) {
    many_lines += "m=audio 9 RTP/AVP 0\n";
    for (int i = 0; i < 40; ++i) many_lines += "a=x\n";
  }
  std::string many_media = head;
  for (std::size_t i = 0; i <= kMaxMediaSections; ++i) many_media += "m=audio 9 RTP/AVP 0\n";
  std::string many_attributes = head + "m=audio 9 RTP/AVP 0\n";
  for (std::size_t i = 0; i <= kMaxAttributesPerSection; ++i) many_attributes += "a=x\n";
  std::string many_formats = head + "m=audio 9 RTP/AVP";
  for (std::size_t i = 0; i <= kMaxFormatsPerMedia; ++i) many_formats += " 0";
  many_formats += "\n";
  std::string too_big = head + "a=" + std::string(kMaxSdpBytes, 'x') + "\n";

  const struct {
    const char* name;
    std::string text;
    std::string error;
  } kCases[] = {
      {"bytes", too_big,
       Sprintf("sdp: description of %d bytes is over the 262144-byte limit", too_big.size())},
      {"lines", many_lines, "sdp: more than 8192 lines"},
      {"media sections", many_media, "sdp: more than 256 media sections"},
      {"attributes", many_attributes, "sdp: line 2054: more than 2048 attributes in one section"},
      {"formats", many_formats, "sdp: line 5: more than 128 formats"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = Parse(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.error);
  }

  // Just under each cap still parses.
  std::string at_cap = head + "m=audio 9 RTP/AVP 0\n";
  for (std::size_t i = 0; i < kMaxAttributesPerSection; ++i) at_cap += "a=x\n";
  EXPECT_TRUE(Parse(at_cap));
}

}  // namespace
}  // namespace qv::rtc::sdp
