#include "signaling/service_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/context.h"
#include "core/fake_clock.h"
#include "foundation/deviceid/deviceid.h"
#include "identity/hostkey/store.h"
#include "platform/keystore/fake_keystore.h"
#include "signaling/build_settings.h"
#include "signaling/net_context.h"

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

TEST(ServiceConnectionTest, HostKeyProverKeepsItsKeyInTheGivenStore) {
  FakeClock clock;
  auto backend = std::make_shared<platform::FakeKeyStore>();
  hostkey::ProofParams params;
  params.origin = "127.0.0.1:8443";
  params.session_id = "s1";
  params.instance_id = "i1";
  params.challenge = "c1";

  auto first = HostKeyProver(clock, backend);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto proof = (*first)->Prove(Context::Background(), params);
  ASSERT_TRUE(proof.has_value()) << proof.error().Text();
  EXPECT_EQ(proof->alg, "Ed25519");
  std::string item;
  EXPECT_EQ(backend->Read(hostkey::HostKeyService(), hostkey::kKeychainAccount, item),
            platform::kKeyStatusOk);
  EXPECT_FALSE(item.empty());

  // A later run over the same store proves with the same key.
  auto second = HostKeyProver(clock, backend);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  auto again = (*second)->Prove(Context::Background(), params);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->public_key, proof->public_key);
  EXPECT_EQ(again->kfp, proof->kfp);
}

TEST(ServiceConnectionTest, TheGivenProverSignsForTheClient) {
  FakeClock clock;
  NetContext net;
  auto prover = HostKeyProver(clock, std::make_shared<platform::FakeKeyStore>());
  ASSERT_TRUE(prover.has_value()) << prover.error().Text();
  const auto agent = MakeAgentInfo("box", 1, "dev-1", {});
  ServiceConnection with(net, agent, clock, "wss://example.test/ws", {}, *prover);
  EXPECT_NE(with.client().PQPrimary(), nullptr);
  ServiceConnection without(net, agent, clock, "wss://example.test/ws");
  EXPECT_EQ(without.client().PQPrimary(), nullptr);
}

}  // namespace
}  // namespace qv::signaling
