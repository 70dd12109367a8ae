#include "rtc/sdp/candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::rtc::sdp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CandidateTest, ParsesBrowserLines) {
  const struct {
    const char* name;
    std::string_view line;
    Candidate want;
    std::string_view written;  // Write(want)
  } kCases[] = {
      {"chromium host with extensions",
       "candidate:3988356652 1 udp 2122260223 127.0.0.1 48893 typ host generation 0 network-id 1 "
       "network-cost 50",
       {"3988356652", 1, CandidateTransport::kUdp, 2122260223, "127.0.0.1", 48893,
        CandidateType::kHost, std::nullopt, std::nullopt, std::nullopt,
        Pairs{{"generation", "0"}, {"network-id", "1"}, {"network-cost", "50"}}},
       "candidate:3988356652 1 udp 2122260223 127.0.0.1 48893 typ host generation 0 network-id 1 "
       "network-cost 50"},
      {"with a= prefix, tcp active",
       "a=candidate:320055992 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0",
       {"320055992", 1, CandidateTransport::kTcp, 1518280447, "127.0.0.1", 9, CandidateType::kHost,
        std::nullopt, std::nullopt, "active", Pairs{{"generation", "0"}}},
       "candidate:320055992 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0"},
      {"mdns host",
       "candidate:1 1 udp 2122260223 2f8a61c4-5e3b-4d2a-9c1f-7b6e5d4c3b2a.local 54321 typ host",
       {"1", 1, CandidateTransport::kUdp, 2122260223, "2f8a61c4-5e3b-4d2a-9c1f-7b6e5d4c3b2a.local",
        54321, CandidateType::kHost, std::nullopt, std::nullopt, std::nullopt, Pairs{}},
       "candidate:1 1 udp 2122260223 2f8a61c4-5e3b-4d2a-9c1f-7b6e5d4c3b2a.local 54321 typ host"},
      {"relay with related address and ufrag",
       "candidate:3701452291 2 udp 41885439 203.0.113.20 61010 typ relay raddr 198.51.100.7 rport "
       "54321 generation 0 ufrag Zq7N",
       {"3701452291", 2, CandidateTransport::kUdp, 41885439, "203.0.113.20", 61010,
        CandidateType::kRelay, "198.51.100.7", 54321, std::nullopt,
        Pairs{{"generation", "0"}, {"ufrag", "Zq7N"}}},
       "candidate:3701452291 2 udp 41885439 203.0.113.20 61010 typ relay raddr 198.51.100.7 rport "
       "54321 generation 0 ufrag Zq7N"},
      {"upper-case transport and type, ipv6, trailing CR",
       "candidate:1 1 UDP 1686052863 2001:db8::7 50012 typ SRFLX raddr 0.0.0.0 rport 0\r",
       {"1", 1, CandidateTransport::kUdp, 1686052863, "2001:db8::7", 50012, CandidateType::kSrflx,
        "0.0.0.0", 0, std::nullopt, Pairs{}},
       "candidate:1 1 udp 1686052863 2001:db8::7 50012 typ srflx raddr 0.0.0.0 rport 0"},
      {"rport before raddr, extension between",
       "candidate:a+/B 256 udp 0 10.0.0.1 1 typ prflx rport 7 x y raddr 10.0.0.2",
       {"a+/B", 256, CandidateTransport::kUdp, 0, "10.0.0.1", 1, CandidateType::kPrflx, "10.0.0.2",
        7, std::nullopt, Pairs{{"x", "y"}}},
       "candidate:a+/B 256 udp 0 10.0.0.1 1 typ prflx raddr 10.0.0.2 rport 7 x y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCandidate(c.line);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Write(*got), c.written);
    auto again = ParseCandidate(Write(*got));
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *got);
  }
}

TEST(CandidateTest, ExtensionLookup) {
  auto c = ParseCandidate("candidate:1 1 udp 1 10.0.0.1 1 typ host generation 3 ufrag abc");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Extension("ufrag"), "abc");
  EXPECT_EQ(c->Extension("generation"), "3");
  EXPECT_FALSE(c->Extension("network-id"));
}

TEST(CandidateTest, RefusesMalformedLines) {
  const std::string too_many = [] {
    std::string s = "candidate:1 1 udp 1 10.0.0.1 1 typ host";
    for (std::size_t i = 0; i <= kMaxCandidateExtensions; ++i) s += " k" + std::to_string(i) + " v";
    return s;
  }();
  const struct {
    const char* name;
    std::string line;
    std::string_view error;
  } kCases[] = {
      {"empty", "", "sdp: candidate: missing \"candidate:\""},
      {"other attribute", "a=mid:0", "sdp: candidate: missing \"candidate:\""},
      {"too few fields", "candidate:1 1 udp 1 10.0.0.1 1 typ", "sdp: candidate: too few fields"},
      {"double blank", "candidate:1  1 udp 1 10.0.0.1 1 typ host",
       "sdp: candidate: too few fields"},
      {"dangling extension", "candidate:1 1 udp 1 10.0.0.1 1 typ host generation",
       "sdp: candidate: extension without a value"},
      {"foundation with a dot", "candidate:1.2 1 udp 1 10.0.0.1 1 typ host",
       "sdp: candidate: bad foundation \"1.2\""},
      {"foundation too long", "candidate:" + std::string(33, 'a') + " 1 udp 1 10.0.0.1 1 typ host",
       "sdp: candidate: foundation over 32 characters"},
      {"component 0", "candidate:1 0 udp 1 10.0.0.1 1 typ host",
       "sdp: candidate: bad component \"0\""},
      {"component 257", "candidate:1 257 udp 1 10.0.0.1 1 typ host",
       "sdp: candidate: bad component \"257\""},
      {"transport tls", "candidate:1 1 tls 1 10.0.0.1 1 typ host",
       "sdp: candidate: unsupported transport \"tls\""},
      {"priority over 32 bits", "candidate:1 1 udp 4294967296 10.0.0.1 1 typ host",
       "sdp: candidate: bad priority \"4294967296\""},
      {"hostname not mdns", "candidate:1 1 udp 1 example.com 1 typ host",
       "sdp: candidate: bad address \"example.com\""},
      {"bare .local", "candidate:1 1 udp 1 .local 1 typ host",
       "sdp: candidate: bad address \".local\""},
      {"bad mdns label", "candidate:1 1 udp 1 a_b.local 1 typ host",
       "sdp: candidate: bad address \"a_b.local\""},
      {"ipv4 out of range", "candidate:1 1 udp 1 256.0.0.1 1 typ host",
       "sdp: candidate: bad address \"256.0.0.1\""},
      {"port 65536", "candidate:1 1 udp 1 10.0.0.1 65536 typ host",
       "sdp: candidate: bad port \"65536\""},
      {"no typ", "candidate:1 1 udp 1 10.0.0.1 1 type host", "sdp: candidate: missing \"typ\""},
      {"unknown type", "candidate:1 1 udp 1 10.0.0.1 1 typ peer",
       "sdp: candidate: unknown type \"peer\""},
      {"bad raddr", "candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr x rport 0",
       "sdp: candidate: bad raddr \"x\""},
      {"bad rport", "candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 0.0.0.0 rport 70000",
       "sdp: candidate: bad rport \"70000\""},
      {"repeated raddr", "candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 0.0.0.0 raddr 0.0.0.0",
       "sdp: candidate: repeated raddr"},
      {"bad tcptype", "candidate:1 1 tcp 1 10.0.0.1 1 typ host tcptype both",
       "sdp: candidate: bad tcptype \"both\""},
      {"too many extensions", too_many, "sdp: candidate: too many extensions"},
      {"over 1024 bytes", "candidate:1 1 udp 1 10.0.0.1 1 typ host x " + std::string(1024, 'y'),
       "sdp: candidate: line over 1024 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCandidate(c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace qv::rtc::sdp
