#include "signaling/ice_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace qv::signaling {
namespace {

constexpr std::string_view kDropped =
    "[ICE] dropped a STUN/TURN URL from the server that names no public host";

TEST(SafeICEURLTest, KeepsOnlyWellFormedURLsNamingAPublicHost) {
  const struct {
    const char* name;
    std::string url;
    bool want;
  } kCases[] = {
      // Shapes that pass.
      {"name, port, udp transport", "turn:turn.example.com:3478?transport=udp", true},
      {"turns over tcp", "turns:relay.example.net:5349?transport=tcp", true},
      {"stun without port", "stun:stun.example.org", true},
      {"stuns with port", "stuns:stun.example.org:5349", true},
      {"upper-case scheme and host, trailing dot", "TURN:TURN.EXAMPLE.COM.:3478", true},
      {"hyphen and digits in labels", "stun:stun-1.a2.example.com", true},
      {"public IPv4 literal with port", "turn:8.8.8.8:3478", true},
      {"public IPv6 literal in brackets", "turn:[2001:4860:4860::8888]:3478", true},
      {"public IPv6 literal in brackets, no port", "stun:[2606:4700::1111]", true},
      {"port 65535", "stun:stun.example.org:65535", true},
      {"port 1", "stun:stun.example.org:1", true},
      {"63-byte label", "stun:" + std::string(63, 'a') + ".example.com", true},

      // Scheme and query.
      {"no colon", "turn.example.com", false},
      {"other scheme", "http:turn.example.com", false},
      {"empty scheme", ":turn.example.com", false},
      {"turns with tls transport", "turns:relay.example.net:5349?transport=tls", false},
      {"stun with a query", "stun:stun.example.org:3478?transport=udp", false},
      {"transport value in upper case", "turn:turn.example.com?transport=UDP", false},
      {"transport key in upper case", "turn:turn.example.com?TRANSPORT=udp", false},
      {"empty query", "turn:turn.example.com?", false},
      {"two query keys", "turn:turn.example.com?transport=udp&x=1", false},

      // Characters.
      {"user information", "turn:user@turn.example.com:3478", false},
      {"path", "turn:turn.example.com:3478/path", false},
      {"backslash", "turn:turn.example.com\\x", false},
      {"fragment", "turn:turn.example.com#x", false},
      {"percent", "turn:turn%2eexample.com", false},
      {"space", "turn:turn.example.com :3478", false},
      {"control byte", "turn:turn.example.com\t", false},
      {"DEL byte", "turn:turn.example.com\x7f", false},
      {"empty", "", false},

      // Host and port.
      {"unbracketed IPv6 literal", "turn:2001:4860:4860::8888", false},
      {"unbracketed IPv6 literal with port", "turn:2001:4860:4860::8888:3478", false},
      {"no closing bracket", "turn:[2001:4860:4860::8888:3478", false},
      {"junk after the bracket", "turn:[2001:4860:4860::8888]3478", false},
      {"stray bracket", "turn:turn.exa]mple.com:3478", false},
      {"two colons", "turn:turn.example.com:3478:1", false},
      {"empty host", "turn::3478", false},
      {"empty bracketed host", "turn:[]:3478", false},
      {"nothing after the scheme", "turn:", false},
      {"empty port", "turn:turn.example.com:", false},
      {"empty port after brackets", "turn:[2001:4860:4860::8888]:", false},
      {"port 0", "turn:turn.example.com:0", false},
      {"port with a leading zero", "turn:turn.example.com:03478", false},
      {"port above 65535", "turn:turn.example.com:65536", false},
      {"huge port", "turn:turn.example.com:99999999999", false},
      {"signed port", "turn:turn.example.com:+3478", false},
      {"port with a letter", "turn:turn.example.com:34a", false},

      // Literal addresses outside public space.
      {"private 10/8", "turn:10.1.2.3:3478", false},
      {"private 172.16/12", "turn:172.31.255.1:3478", false},
      {"private 192.168/16", "turn:192.168.1.1:3478", false},
      {"shared 100.64/10", "turn:100.100.1.1:3478", false},
      {"benchmarking 198.18/15", "turn:198.19.0.1:3478", false},
      {"IETF 192.0.0/24", "turn:192.0.0.9:3478", false},
      {"link-local IPv4", "turn:169.254.1.1:3478", false},
      {"loopback IPv4", "turn:127.0.0.1:3478", false},
      {"unspecified IPv4", "turn:0.0.0.0:3478", false},
      {"broadcast", "turn:255.255.255.255:3478", false},
      {"multicast IPv4", "turn:224.0.0.1:3478", false},
      {"loopback IPv6", "turn:[::1]:3478", false},
      {"link-local IPv6", "turn:[fe80::1]:3478", false},
      {"unique local IPv6", "turn:[fd00::1]:3478", false},
      {"multicast IPv6", "turn:[ff02::1]:3478", false},
      {"mapped private IPv4", "turn:[::ffff:10.0.0.1]:3478", false},
      {"mapped loopback IPv4", "turn:[::ffff:127.0.0.1]:3478", false},
      {"mapped shared IPv4", "turn:[::ffff:100.64.0.1]:3478", false},
      {"mapped link-local IPv4", "turn:[::ffff:169.254.0.1]:3478", false},
      {"IPv4-compatible IPv6", "turn:[::8.8.8.8]:3478", false},
      {"translated IPv4", "turn:[::ffff:0:808:808]:3478", false},
      {"NAT64", "turn:[64:ff9b::808:808]:3478", false},
      {"local-use NAT64", "turn:[64:ff9b:1::1]:3478", false},
      {"6to4", "turn:[2002:808:808::1]:3478", false},
      {"site-local IPv6", "turn:[fec0::1]:3478", false},
      {"zoned IPv6", "turn:[fe80::1%25eth0]:3478", false},

      // Names.
      {"single label", "turn:relay:3478", false},
      {"single label with trailing dot", "turn:relay.:3478", false},
      {"all-digit last label", "turn:relay.123:3478", false},
      {"IPv4 with a leading zero", "turn:010.1.2.3:3478", false},
      {"short IPv4 form", "turn:10.1:3478", false},
      {"0x last label", "turn:relay.0x7f:3478", false},
      {"0X last label", "turn:relay.0X7F:3478", false},
      {"two trailing dots", "turn:relay.example.com..:3478", false},
      {"empty label", "turn:relay..example.com:3478", false},
      {"64-byte label", "stun:" + std::string(64, 'a') + ".example.com", false},
      {"underscore", "turn:my_relay.example.com:3478", false},
      {"non-ASCII byte", "turn:r\xc3\xa9lay.example.com:3478", false},
      {"ends in .localhost", "turn:relay.localhost:3478", false},
      {"ends in .local", "turn:relay.local:3478", false},
      {"ends in .lan", "turn:relay.lan:3478", false},
      {"ends in .internal", "turn:relay.corp.internal:3478", false},
      {"ends in .intranet", "turn:relay.intranet:3478", false},
      {"ends in .localdomain", "turn:relay.localdomain:3478", false},
      {"ends in .home.arpa", "turn:relay.home.arpa:3478", false},
      {"equals home.arpa", "turn:home.arpa:3478", false},
      {"ends in .home", "turn:relay.home:3478", false},
      {"ends in .corp, upper case, trailing dot", "turn:RELAY.CORP.:3478", false},
      {"a blocked word not as a suffix", "turn:local.example.com:3478", true},
      {"a blocked word inside the last label", "turn:relay.mycorp:3478", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeICEURL(c.url), c.want) << c.url;
  }
}

TEST(SafeICEURLTest, LengthLimitIs512Bytes) {
  const std::string head = "turn:";
  const std::string tail = ".example.com:3478";
  // A name of 63-byte labels, the last one shorter, to the wanted length.
  auto url_of = [&](std::size_t total) {
    const std::size_t host_size = total - head.size() - tail.size();
    std::string host;
    while (host_size - host.size() > 63) host += std::string(63, 'a') + '.';
    host.append(host_size - host.size(), 'b');
    return head + host + tail;
  };
  const std::string at_limit = url_of(512);
  const std::string over = url_of(513);
  ASSERT_EQ(at_limit.size(), 512u);
  ASSERT_EQ(over.size(), 513u);
  EXPECT_TRUE(SafeICEURL(at_limit));
  EXPECT_FALSE(SafeICEURL(over));
}

TEST(PublicICEAddrTest, JudgesAddressesByTheirBytes) {
  const struct {
    const char* addr;
    bool want;
  } kCases[] = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},  // just below shared space
      {"100.128.0.0", true},     // just above it
      {"198.17.255.255", true},  // just below benchmarking space
      {"198.20.0.0", true},      // just above it
      {"172.15.255.255", true},  // just below 172.16/12
      {"172.32.0.0", true},      // just above it
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},  // mapped public IPv4
      {"64:ff9b:2::1", true},    // outside the /48
      {"100.64.0.0", false},
      {"198.18.0.0", false},
      {"192.0.0.255", false},
      {"127.255.255.254", false},
      {"::ffff:192.168.0.1", false},
      {"::", false},
      {"::2", false},  // in ::/96
      {"fc00::1", false},
      {"fe80::1%1", false},  // zoned
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(PublicICEAddr(std::string_view(c.addr)), c.want);
  }
  const auto zoned = boost::asio::ip::make_address_v6(
      boost::asio::ip::make_address_v6("2001:4860:4860::8888").to_bytes(), 3);
  EXPECT_FALSE(PublicICEAddr(boost::asio::ip::address(zoned)));
}

TEST(ServerOnLoopbackTest, LooksAtTheHostOfTheServerURL) {
  const struct {
    const char* url;
    bool want;
  } kCases[] = {
      {"wss://127.0.0.1:8443/ws", true},
      {"wss://127.2.3.4/ws", true},
      {"wss://localhost:8443/ws", true},
      {"wss://LocalHost/ws", true},
      {"wss://[::1]:8443/ws", true},
      {"wss://[::ffff:127.0.0.1]:8443/ws", true},
      {"ws://127.0.0.1:8080/ws", true},
      {"wss://user@127.0.0.1/ws", true},
      {"wss://signal.example.com/ws", false},
      {"wss://localhost.example.com/ws", false},
      {"wss://10.0.0.1/ws", false},
      {"wss://[::1/ws", false},
      {"wss://127.0.0.1:port/ws", false},
      {"127.0.0.1:8443", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ServerOnLoopback(c.url), c.want);
  }
}

TEST(LoopbackICEURLTest, AcceptsLoopbackLiteralsHeldToTheOtherRules) {
  const struct {
    const char* url;
    bool want;
  } kCases[] = {
      {"turn:127.0.0.1:3478?transport=udp", true},
      {"turn:127.0.0.1:3478", true},
      {"stun:127.0.0.1", true},
      {"turn:[::1]:3478?transport=tcp", true},
      {"turn:[::ffff:127.0.0.1]:3478", true},
      {"TURN:127.0.0.1:3478", true},
      {"turn:127.0.0.1:0", false},
      {"turn:127.0.0.1:03478", false},
      {"turn:127.0.0.1:3478?transport=tls", false},
      {"stun:127.0.0.1:3478?transport=udp", false},
      {"http:127.0.0.1:3478", false},
      {"turn:user@127.0.0.1:3478", false},
      {"turn:127.0.0.1:3478/x", false},
      {"turn:127.0.0.1 :3478", false},
      {"turn:localhost:3478", false},
      {"turn:10.0.0.1:3478", false},
      {"turn:8.8.8.8:3478", false},
      {"turn.127.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LoopbackICEURL(c.url), c.want);
  }
}

TEST(SafeICEURLsForTest, KeepsOrderAndLogsEachDropWithoutTheURL) {
  const std::vector<std::string> urls = {
      "stun:stun.example.org:3478",
      "turn:127.0.0.1:3478?transport=udp",
      "turn:192.168.1.1:3478",
      "turns:relay.example.net:5349?transport=tcp",
  };
  const struct {
    const char* server;
    std::vector<std::string> want;
  } kCases[] = {
      {"wss://signal.example.com/ws", {urls[0], urls[3]}},
      {"wss://127.0.0.1:8443/ws", {urls[0], urls[1], urls[3]}},
      {"wss://localhost/ws", {urls[0], urls[1], urls[3]}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    test::LogCapture logs;
    EXPECT_EQ(SafeICEURLsFor(c.server, urls), c.want);
    EXPECT_EQ(logs.Count(kDropped), static_cast<int>(urls.size() - c.want.size()));
    EXPECT_FALSE(logs.Has("192.168.1.1"));
  }
}

TEST(SafeICEURLsForTest, EveryURLDroppedLeavesNone) {
  test::LogCapture logs;
  EXPECT_TRUE(SafeICEURLsFor("wss://signal.example.com/ws",
                             {"turn:10.0.0.1:3478", "stun:relay.local", "turn:127.0.0.1:3478"})
                  .empty());
  EXPECT_EQ(logs.Count(kDropped), 3);
  EXPECT_TRUE(SafeICEURLsFor("wss://signal.example.com/ws", {}).empty());
}

}  // namespace
}  // namespace qv::signaling
