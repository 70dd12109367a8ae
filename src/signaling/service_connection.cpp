#include "signaling/service_connection.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <utility>

#include "core/log.h"
#include "foundation/deviceid/deviceid.h"
#include "identity/hostkey/store.h"
#include "signaling/build_settings.h"

namespace qv::signaling {
namespace {

std::string Hostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size()) != 0) return {};
  name.back() = '\0';
  return name.data();
}

}  // namespace

AgentInfo MakeAgentInfo(std::string_view hostname, long pid, std::string device_id,
                        hostfacts::Facts facts) {
  AgentInfo agent;
  agent.hostname = std::string(hostname);
  agent.machine_id = agent.hostname + "-" + std::to_string(pid);
  agent.device_id = std::move(device_id);
  agent.os = "linux";
  // The product with its version, as a Mac says "macOS 14.2"; the product
  // is never empty ("Linux" when the system does not name itself).
  agent.os_version = facts.os_product;
  if (!facts.os_display_version.empty()) {
    if (!agent.os_version.empty()) agent.os_version += ' ';
    agent.os_version += facts.os_display_version;
  }
  agent.facts = std::move(facts);
  return agent;
}

AgentInfo LocalAgentInfo(const Clock& clock) {
  return MakeAgentInfo(Hostname(), static_cast<long>(getpid()), deviceid::Get(),
                       hostfacts::Collect(hostfacts::BundleMode(), clock));
}

WebSocketDialerOptions ServiceDialerOptions(std::string url) {
  WebSocketDialerOptions options;
  options.url = std::move(url);
  options.extra_trust_anchors = std::filesystem::path(std::string(ExtraTrustAnchorFile()));
  options.handshake_timeout = std::chrono::seconds(45);
  return options;
}

Result<std::shared_ptr<hostkey::LocalProver>> HostKeyProver(
    const Clock& clock, std::shared_ptr<platform::KeyStore> backend) {
  auto store = backend ? hostkey::KeychainStore(hostkey::HostKeyService(),
                                                hostkey::SignedIdentity(), std::move(backend))
                       : hostkey::KeychainStore(hostkey::HostKeyService());
  if (!store) return Fail(store.error());
  return hostkey::NewLocalProver(
      std::move(*store), [] { return deviceid::Get(); },
      [](std::string_view line) { log::Print(line); }, &clock);
}

ServiceConnection::ServiceConnection(NetContext& net, AgentInfo agent, Clock& clock,
                                     std::string server_url, ClientOptions options,
                                     std::shared_ptr<hostkey::LocalProver> host_prover)
    : dialer_(NewWebSocketDialer(net, ServiceDialerOptions(server_url))),
      client_(std::make_unique<Client>(std::move(server_url), std::move(agent), *dialer_, clock,
                                       std::move(options))) {
  // Before any dial, so the first registration already names the key.
  if (host_prover) client_->SetHostProver(std::move(host_prover));
}

ServiceConnection::~ServiceConnection() { client_.reset(); }

}  // namespace qv::signaling
