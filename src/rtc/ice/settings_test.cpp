#include "rtc/ice/settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::rtc::ice {
namespace {

TEST(ServerUrlTest, ParsesStunAndTurnUrls) {
  const struct {
    const char* url;
    std::optional<ServerUrl> want;  // nullopt: refused
  } kCases[] = {
      {"stun:stun.example.org",
       ServerUrl{ServerKind::kStun, "stun.example.org", 3478, RelayProtocol::kUdp}},
      {"stun:192.0.2.1:19302",
       ServerUrl{ServerKind::kStun, "192.0.2.1", 19302, RelayProtocol::kUdp}},
      {"stun:[2001:db8::1]:3479",
       ServerUrl{ServerKind::kStun, "2001:db8::1", 3479, RelayProtocol::kUdp}},
      {"turn:turn.example.org",
       ServerUrl{ServerKind::kTurn, "turn.example.org", 3478, RelayProtocol::kUdp}},
      {"turn:turn.example.org:443?transport=udp",
       ServerUrl{ServerKind::kTurn, "turn.example.org", 443, RelayProtocol::kUdp}},
      {"turn:turn.example.org?transport=tcp",
       ServerUrl{ServerKind::kTurn, "turn.example.org", 3478, RelayProtocol::kTcp}},
      {"turns:turn.example.org",
       ServerUrl{ServerKind::kTurn, "turn.example.org", 5349, RelayProtocol::kTls}},
      {"turns:turn.example.org:443?transport=tcp",
       ServerUrl{ServerKind::kTurn, "turn.example.org", 443, RelayProtocol::kTls}},
      {"turns:turn.example.org?transport=udp", std::nullopt},  // DTLS to TURN: unsupported
      {"stuns:stun.example.org", std::nullopt},
      {"stun:stun.example.org?transport=udp", std::nullopt},
      {"turn:turn.example.org?transport=sctp", std::nullopt},
      {"http://example.org", std::nullopt},
      {"stun://stun.example.org", std::nullopt},
      {"turn:user@turn.example.org", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:12ab", std::nullopt},
      {"stun:[2001:db8::1", std::nullopt},
      {"stun:[not-ip]:3478", std::nullopt},
      {"stun:bad_host", std::nullopt},
      {"no scheme", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = ParseServerUrl(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->protocol, c.want->protocol);
  }
}

TEST(ServerUrlTest, RefusesOverlongUrlsWithoutEchoingThem) {
  const std::string url = "turn:" + std::string(5000, 'a');
  auto got = ParseServerUrl(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(got.error().Text().size(), 200u);
}

TEST(SettingsTest, DefaultsAreTheProductTimings) {
  const Settings s;
  EXPECT_TRUE(s.ice_servers.empty());
  EXPECT_EQ(s.disconnected_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.failed_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.keepalive_interval, std::chrono::seconds(2));
  EXPECT_TRUE(s.renomination);
  EXPECT_FALSE(s.allow_loopback);
}

}  // namespace
}  // namespace qv::rtc::ice
