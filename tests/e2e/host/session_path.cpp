#include "session_path.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/log.h"
#include "host_kit.h"

namespace qv::e2e {
void LogPathEvents(session::Callbacks& callbacks) {
  callbacks.on_relay_usage = [](const webrtc::icepolicy::RelayUsage& u) {
    log::Printf("[E2E] relay usage generation=%d sent=%d received=%d protocol=%q", u.generation,
                u.bytes_sent, u.bytes_received, u.relay_protocol);
  };
  callbacks.on_network_hint = [](bool lan_path_possible) {
    log::Printf("[E2E] network hint lan_path_possible=%t", lan_path_possible);
  };
  callbacks.on_path_policy_applied = [](std::uint64_t generation, std::uint64_t v, std::string path,
                                        std::int64_t ceiling_kbps) {
    log::Printf("[PATHPOLICY] applied version=%d path=%s ceiling_kbps=%d generation=%d", v, path,
                ceiling_kbps, generation);
  };
}

bool PathPolicyFromArgs(int argc, char** argv,
                        std::optional<webrtc::icepolicy::PathPolicy>& policy) {
  const std::string text = ArgValue(argc, argv, "--path-policy");
  if (text.empty()) return true;
  unsigned long long version = 0;
  long long relay = 0, direct = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu,%lld,%lld%c", &version, &relay, &direct, &end) != 3) {
    log::Printf("[E2E] --path-policy %q: want <version>,<relay kbps>,<direct kbps>", text);
    return false;
  }
  policy =
      webrtc::icepolicy::PathPolicy{.version = version, .relay_kbps = relay, .direct_kbps = direct};
  return true;
}

bool ApplyPathPolicyMessage(const json::Value& message, webrtc::PeerConnection& peer) {
  json::ObjectReader r(message);
  auto version = r.U64("version");
  auto relay = r.I64("relay_kbps");
  auto direct = r.I64("direct_kbps");
  if (!r.ok() || !version || !relay || !direct) {
    log::Printf("[E2E] path-policy message: want version, relay_kbps and direct_kbps");
    return false;
  }
  log::Printf("[E2E] path policy version=%d relay_kbps=%d direct_kbps=%d", *version, *relay,
              *direct);
  peer.SetPathPolicy(webrtc::icepolicy::PathPolicy{
      .version = *version, .relay_kbps = *relay, .direct_kbps = *direct});
  return true;
}

}  // namespace qv::e2e
