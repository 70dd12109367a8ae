#include "rtc/ice/candidate.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::rtc::ice {
namespace {

TEST(CandidateLineTest, ReadsStrictly) {
  struct Want {
    std::string transport;
    std::string address;
    uint16_t port;
    std::string type;
    bool mdns;
  };
  const struct {
    const char* name;
    std::string line;
    std::optional<Want> want;  // nullopt: refused
  } kCases[] = {
      {"host", "candidate:842163049 1 udp 1677729535 192.0.2.7 61665 typ host",
       Want{"udp", "192.0.2.7", 61665, "host", false}},
      {"a= prefix and CRLF",
       "a=candidate:1 1 UDP 1 192.0.2.7 1 typ srflx raddr 0.0.0.0 rport 0\r\n",
       Want{"udp", "192.0.2.7", 1, "srflx", false}},
      {"ipv6 relay",
       "candidate:2 1 udp 41885439 2001:db8::5 3478 typ relay raddr 2001:db8::1 rport 9",
       Want{"udp", "2001:db8::5", 3478, "relay", false}},
      {"tcp active port 9", "candidate:3 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active",
       Want{"tcp", "192.0.2.7", 9, "host", false}},
      {"mdns",
       "candidate:4 1 udp 2122260223 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54400 typ host "
       "generation 0",
       Want{"udp", "1f4712db-ea17-4bcf-a596-105139dfd8bf.local", 54400, "host", true}},
      {"unknown extension kept apart", "candidate:5 1 udp 5 192.0.2.7 5 typ prflx network-id 3",
       Want{"udp", "192.0.2.7", 5, "prflx", false}},
      {"port beyond 16 bits", "candidate:1 1 udp 1 192.0.2.7 65536 typ host", std::nullopt},
      {"port wraps to small", "candidate:1 1 udp 1 192.0.2.7 4294967297 typ host", std::nullopt},
      {"udp port 0", "candidate:1 1 udp 1 192.0.2.7 0 typ host", std::nullopt},
      {"negative port", "candidate:1 1 udp 1 192.0.2.7 -1 typ host", std::nullopt},
      {"priority zero", "candidate:1 1 udp 0 192.0.2.7 5 typ host", std::nullopt},
      {"priority beyond 32 bits", "candidate:1 1 udp 4294967296 192.0.2.7 5 typ host",
       std::nullopt},
      {"component zero", "candidate:1 0 udp 1 192.0.2.7 5 typ host", std::nullopt},
      {"unknown type", "candidate:1 1 udp 1 192.0.2.7 5 typ relayed", std::nullopt},
      {"typ missing", "candidate:1 1 udp 1 192.0.2.7 5 host", std::nullopt},
      {"dns name", "candidate:1 1 udp 1 host.example.org 5 typ host", std::nullopt},
      {"fake .local", "candidate:1 1 udp 1 a b.local 5 typ host", std::nullopt},
      {"double blank", "candidate:1 1 udp 1  192.0.2.7 5 typ host", std::nullopt},
      {"trailing blank", "candidate:1 1 udp 1 192.0.2.7 5 typ host ", std::nullopt},
      {"odd extensions", "candidate:1 1 udp 1 192.0.2.7 5 typ host generation", std::nullopt},
      {"bad rport", "candidate:1 1 udp 1 192.0.2.7 5 typ srflx raddr 192.0.2.1 rport 99999",
       std::nullopt},
      {"bad raddr", "candidate:1 1 udp 1 192.0.2.7 5 typ srflx raddr evil.example rport 1",
       std::nullopt},
      {"bad foundation", "candidate:a*b 1 udp 1 192.0.2.7 5 typ host", std::nullopt},
      {"long foundation", "candidate:" + std::string(33, 'f') + " 1 udp 1 192.0.2.7 5 typ host",
       std::nullopt},
      {"no prefix", "1 1 udp 1 192.0.2.7 5 typ host", std::nullopt},
      {"empty", "", std::nullopt},
      {"binary", std::string("candidate:\0\xff\x01 1 udp", 19), std::nullopt},
      {"huge", "candidate:1 1 udp 1 192.0.2.7 5 typ host " + std::string(2000, 'x') + " y",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCandidateLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (!got) continue;
    EXPECT_EQ(got->transport, c.want->transport);
    EXPECT_EQ(got->address, c.want->address);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->type, c.want->type);
    EXPECT_EQ(got->mdns, c.want->mdns);
  }
}

}  // namespace
}  // namespace qv::rtc::ice
