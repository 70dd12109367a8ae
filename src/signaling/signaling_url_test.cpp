#include "signaling/signaling_url.h"

#include <gtest/gtest.h>

#include "signaling/build_settings.h"

namespace qv::signaling {
namespace {

TEST(ParseSignalingURLTest, AcceptsOnlyWssEndpointsOnWs) {
  const struct {
    const char* url;
    bool ok;
    const char* host = "";
    const char* port = "";
    const char* host_header = "";
    const char* target = "";
  } kCases[] = {
      {"wss://127.0.0.1:8443/ws", true, "127.0.0.1", "8443", "127.0.0.1:8443", "/ws"},
      {"wss://signal.example.com/ws", true, "signal.example.com", "443", "signal.example.com",
       "/ws"},
      {"wss://[::1]:9000/ws?v=2", true, "::1", "9000", "[::1]:9000", "/ws?v=2"},
      {"wss://h.example/ws/agent", true, "h.example", "443", "h.example", "/ws/agent"},
      {"ws://127.0.0.1:8443/ws", false},
      {"https://127.0.0.1/ws", false},
      {"WSS://127.0.0.1/ws", false},
      {"wss://127.0.0.1:8443", false},
      {"wss://127.0.0.1/", false},
      {"wss://127.0.0.1/wsx", false},
      {"wss://127.0.0.1/api/ws", false},
      {"wss:///ws", false},
      {"wss://:8443/ws", false},
      {"wss://host:/ws", false},
      {"wss://host:0/ws", false},
      {"wss://host:65536/ws", false},
      {"wss://host:80a/ws", false},
      {"wss://user@host/ws", false},
      {"wss://host/ws#frag", false},
      {"wss://ho st/ws", false},
      {"wss://[::1/ws", false},
      {"wss://[not-v6]/ws", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = ParseSignalingURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->host_header, c.host_header);
    EXPECT_EQ(got->target, c.target);
  }
}

TEST(BuildSettingsTest, DefaultServerURLIsASignalingURL) {
  EXPECT_TRUE(ParseSignalingURL(DefaultServerURL()).has_value()) << DefaultServerURL();
}

}  // namespace
}  // namespace qv::signaling
