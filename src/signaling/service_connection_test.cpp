#include "signaling/service_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/fake_clock.h"
#include "foundation/deviceid/deviceid.h"
#include "signaling/build_settings.h"

namespace qv::signaling {
namespace {

TEST(ServiceConnectionTest, AgentInfoFromTheMachinesParts) {
  const struct {
    const char* name;
    const char* product;
    const char* version;
    const char* want_os_version;
  } cases[] = {
      {"product and version", "Debian GNU Linux", "12", "Debian GNU Linux 12"},
      {"rolling release without a version", "Arch Linux", "", "Arch Linux"},
      {"no os-release", "Linux", "", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostfacts::Facts facts;
    facts.arch = "amd64";
    facts.os_product = c.product;
    facts.os_display_version = c.version;
    const AgentInfo agent = MakeAgentInfo("box", 4242, "dev-1", facts);
    EXPECT_EQ(agent.machine_id, "box-4242");
    EXPECT_EQ(agent.hostname, "box");
    EXPECT_EQ(agent.device_id, "dev-1");
    EXPECT_EQ(agent.os, "linux");
    EXPECT_EQ(agent.os_version, c.want_os_version);
    EXPECT_EQ(agent.facts.arch, "amd64");
    EXPECT_EQ(agent.facts.os_product, c.product);
  }
}

TEST(ServiceConnectionTest, LocalAgentInfoReadsThisMachine) {
  FakeClock clock;
  const AgentInfo agent = LocalAgentInfo(clock);
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(agent.hostname, name);
  EXPECT_EQ(agent.machine_id, std::string(name) + "-" + std::to_string(getpid()));
  EXPECT_EQ(agent.device_id, deviceid::Get());
  EXPECT_EQ(agent.os, "linux");
  const hostfacts::Facts facts = hostfacts::Collect(hostfacts::BundleMode(), clock);
  EXPECT_EQ(agent.facts.os_product, facts.os_product);
  EXPECT_EQ(agent.facts.os_build, facts.os_build);
  EXPECT_EQ(agent.facts.install_mode, "portable");
  EXPECT_FALSE(agent.os_version.empty());
}

TEST(ServiceConnectionTest, DialerTakesTheBuildsTrustAnchorsOnly) {
  const WebSocketDialerOptions options = ServiceDialerOptions("wss://example.test/ws");
  EXPECT_EQ(options.url, "wss://example.test/ws");
  EXPECT_EQ(options.extra_trust_anchors.string(), ExtraTrustAnchorFile());
  EXPECT_EQ(options.handshake_timeout, std::chrono::seconds(45));
}

}  // namespace
}  // namespace qv::signaling
