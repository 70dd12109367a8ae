// Round trips over the captured browser descriptions in testdata/, and the
// fuzzer's property over a table of hostile inputs.

#include "rtc/sdp/round_trip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "rtc/sdp/sdp.h"
#include "rtc/sdp/test_util.h"

// The fuzz target itself, so the table below runs through the same entry
// point a fuzzer drives.
#include "rtc/sdp/sdp_fuzz.cc"

namespace qv::rtc::sdp {
namespace {

using testing::Crlf;
using testing::FixtureDir;
using testing::ReadFile;

struct Fixture {
  std::string name;
  std::string text;
};

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> out;
  for (const auto& entry : std::filesystem::directory_iterator(FixtureDir())) {
    if (entry.path().extension() != ".sdp") continue;
    out.push_back(Fixture{entry.path().filename().string(), ReadFile(entry.path())});
  }
  std::sort(out.begin(), out.end(),
            [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return out;
}

bool IsChromium(const Fixture& f) { return f.name.starts_with("chromium_"); }

TEST(SdpFixtureTest, EveryFixtureWritesBackItsLines) {
  const std::vector<Fixture> fixtures = Fixtures();
  // The captured browser descriptions must be there, or this test proves
  // nothing about real peers.
  ASSERT_TRUE(std::any_of(fixtures.begin(), fixtures.end(), IsChromium))
      << "no chromium_*.sdp in " << FixtureDir();
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.text.empty());
    auto d = Parse(f.text);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(Write(*d), Crlf(f.text));
    auto r = CheckRoundTrip(f.text);
    EXPECT_TRUE(r) << r.error().Text();
  }
}

// What the peer reads from a browser's description: every live section bundled
// with a mid, ICE credentials, parseable candidates and codecs, one pinned
// sha-256 certificate, and SCTP on 5000 for data channels.
TEST(SdpFixtureTest, BrowserDescriptionsAreUnderstood) {
  for (const Fixture& f : Fixtures()) {
    if (!IsChromium(f) && !f.name.starts_with("handmade_chromium_")) continue;
    SCOPED_TRACE(f.name);
    auto d = Parse(f.text);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_FALSE(d->media.empty());
    const auto bundles = d->BundleGroups();
    ASSERT_EQ(bundles.size(), 1u);

    auto fp = RemoteFingerprint(*d);
    ASSERT_TRUE(fp) << fp.error().Text();
    EXPECT_TRUE(FingerprintBytes(fp->value));

    for (const MediaDescription& m : d->media) {
      SCOPED_TRACE(m.media);
      ASSERT_TRUE(m.Mid());
      // A rejected section (port 0) leaves the bundle.
      const bool bundled =
          std::find(bundles[0].begin(), bundles[0].end(), *m.Mid()) != bundles[0].end();
      EXPECT_EQ(bundled, m.port != 0);
      const IceParameters ice = IceParametersFor(*d, m);
      EXPECT_TRUE(ice.ufrag && ice.pwd);
      EXPECT_TRUE(m.Setup());
      auto candidates = m.Candidates();
      ASSERT_TRUE(candidates) << candidates.error().Text();
      for (const Candidate& c : *candidates) {
        // The same line, written from the parsed candidate.
        const std::string written = Write(c);
        EXPECT_TRUE(std::any_of(m.attributes.begin(), m.attributes.end(), [&](const Attribute& a) {
          return a.key == "candidate" && "candidate:" + a.value.value_or("") == written;
        })) << written;
      }
      auto codecs = m.Codecs();
      ASSERT_TRUE(codecs) << codecs.error().Text();
      EXPECT_EQ(codecs->size(), m.IsRtp() ? m.formats.size() : 0u);
      for (const Codec& c : *codecs) {
        EXPECT_FALSE(c.name.empty()) << int{c.payload_type};
        EXPECT_GT(c.clock_rate, 0u);
        // An rtx row names the payload type it repairs, which must be offered.
        if (c.name == "rtx") {
          auto apt = c.Parameter("apt");
          ASSERT_TRUE(apt);
          EXPECT_NE(std::find(m.formats.begin(), m.formats.end(), *apt), m.formats.end());
        }
      }
      EXPECT_TRUE(m.Extmaps());
      EXPECT_TRUE(m.Msids());
      EXPECT_TRUE(m.Ssrcs());
      EXPECT_TRUE(m.SsrcGroups());
      if (m.media == "application") {
        EXPECT_EQ(m.SctpPort(), 5000);
        EXPECT_TRUE(m.MaxMessageSize());
      } else {
        EXPECT_TRUE(m.RtcpMux());
      }
    }
  }
}

// Every prefix of a real description is an error or a valid partial parse:
// never a crash, and what parses still round-trips.
TEST(SdpFixtureTest, TruncatedDescriptionsFailCleanly) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    auto full = Parse(f.text);
    ASSERT_TRUE(full);
    for (std::size_t n = 0; n < f.text.size(); ++n) {
      // Every cut in the session head and around each line end, a sample
      // elsewhere: the whole quadratic sweep is too slow under the sanitizers.
      const std::size_t line_end = f.text.find('\n', n);
      const bool near_line_end = line_end != std::string::npos && line_end - n <= 2;
      if (n >= 400 && !near_line_end && n % 31 != 0) continue;
      const std::string_view prefix = std::string_view(f.text).substr(0, n);
      auto d = Parse(prefix);
      if (d) {
        EXPECT_LE(d->media.size(), full->media.size());
      } else {
        EXPECT_LT(d.error().Text().size(), 120u) << d.error().Text();
      }
      auto r = CheckRoundTrip(prefix);
      ASSERT_TRUE(r) << "prefix " << n << ": " << r.error().Text();
    }
  }
}

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SdpFuzzTest, NastyInputsKeepTheProperty) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string nasty[] = {
      "",
      "\n",
      "\r",
      "\r\r\n",
      std::string("\0", 1),
      "v=0",
      "v=0\r\n",
      "v=0\r\no=",
      "v=0\no=- 1 1 IN IP4 x\ns=",
      head,
      head + "\r\n",
      head + "\n\n\n",
      head + "a=",
      head + "a=:",
      head + "a=x:",
      head + "a=x::::",
      head + "a=x\r\r\n",
      head + "a=\xff\xfe:\x80",
      head + "a=x:\xc0\xaf\xed\xa0\x80",
      head + "s=again\r\n",
      head + "m=",
      head + "m= ",
      head + "m=a b c d",
      head + "m=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\n",
      head + "m=audio 99999999999999999999999 RTP/AVP 0",
      head + "m=audio 9/99999999999 RTP/AVP 0",
      head + "m=audio 9/ RTP/AVP 0",
      head + "m=audio /9 RTP/AVP 0",
      head + "m=audio 9 / 0",
      head + "m=video 9 RTP/AVP 18446744073709551617",
      head + "m=video 9 RTP/AVP -0",
      head + "m=audio 9 RTP/AVP 0\r\nc=IN IP4 1.2.3.4/127/3\r\nc=\r\n",
      head + "m=audio 9 RTP/AVP 0\r\nb=:\r\n",
      head + "m=audio 9 RTP/AVP 0\r\ni=\r\nk=\r\na=rtpmap:0\r\na=fmtp:0\r\na=rtcp-fb:*\r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 /\r\na=rtpmap:0 a//\r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=candidate:\r\na=candidate\r\na=candidate: \r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 1 ::ffff:1.2.3.4 1 typ host raddr\r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=extmap:\r\na=extmap:/\r\na=extmap:1/ x\r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=ssrc:\r\na=ssrc: \r\na=ssrc-group:\r\na=msid: \r\n",
      head + "a=fingerprint:\r\na=fingerprint: \r\na=fingerprint:sha-256 " + Repeat("AA:", 40),
      head + "a=group:\r\na=group: \r\na=group:BUNDLE\r\n",
      head +
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:\r\n"
          "a=max-message-size:99999999999999999999999\r\n",
      head + Repeat("a=x\r\n", 3000),
      head + Repeat("m=audio 9 RTP/AVP 0\r\n", 300),
      head + "a=" + std::string(kMaxSdpBytes, 'y'),
      head + "m=audio 9 RTP/AVP" + Repeat(" 127", 200),
      Repeat("v=0\r\n", 100),
      "o=- 1 1 IN IP4 x\r\nv=0\r\n",
  };
  for (std::size_t i = 0; i < std::size(nasty); ++i) {
    SCOPED_TRACE(i);
    auto r = CheckRoundTrip(nasty[i]);
    EXPECT_TRUE(r) << r.error().Text();
    auto d = Parse(nasty[i]);
    if (!d) {
      EXPECT_LT(d.error().Text().size(), 120u) << d.error().Text();
    }
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(nasty[i].data()),
                                     nasty[i].size()),
              0);
  }
}

// A fixed-seed mutation pass over the fixtures: byte flips, inserted line
// ends and deletions, the shapes a fuzzer starts from.
TEST(SdpFuzzTest, MutatedFixturesKeepTheProperty) {
  std::mt19937 rng(20261216);
  const std::string_view inserts[] = {"\r\n", "\n", " ", ":", "/", "=", "\0", "a=", "m="};
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 300; ++round) {
      std::string text = f.text;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = static_cast<char>(rng() & 0xFF);
            break;
          case 1: {
            const std::string_view ins = inserts[rng() % std::size(inserts)];
            text.insert(at, ins.empty() ? std::string_view("\0", 1) : ins);
            break;
          }
          default:
            text.erase(at, 1 + rng() % 8);
            break;
        }
      }
      auto r = CheckRoundTrip(text);
      ASSERT_TRUE(r) << "round " << round << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace qv::rtc::sdp
