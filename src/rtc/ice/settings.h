// What an ICE agent is configured with: its servers, its timing and which
// local addresses it may use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::rtc::ice {

// One entry of the ICE server list as signaling delivers it. `urls` holds
// stun:, turn: and turns: URLs; username and credential apply to TURN only.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Settings {
  // No server means no STUN at all: an implicit public server is never added.
  std::vector<IceServer> ice_servers;

  // No packet and no answered consent check on the selected pair for this long
  // reports "disconnected", then "failed". libnice has no knobs for these, so
  // the agent keeps them itself.
  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds failed_timeout{10000};
  // How often a consent check (a STUN Binding request) goes out on the
  // selected pair; it also keeps NAT bindings open.
  std::chrono::milliseconds keepalive_interval{2000};

  // RTCIceTransportPolicy "relay": only relay candidates are offered and
  // used, so no local address reaches the peer.
  bool relay_only = false;

  // Accept the peer's renomination (the NOMINATION attribute).
  bool renomination = true;

  // Loopback addresses never become candidates unless this is set; only tests
  // set it.
  bool allow_loopback = false;

  // Consulted once per local address at gathering; an empty function admits
  // everything. A host candidate comes only from an address both admit.
  std::function<bool(std::string_view ifname)> interface_filter;
  std::function<bool(const std::string& ip)> address_filter;
};

enum class ServerKind { kStun, kTurn };
enum class RelayProtocol { kUdp, kTcp, kTls };

// One parsed server URL (RFC 7064, RFC 7065). `host` is an IP literal (IPv6
// without brackets) or a DNS name.
struct ServerUrl {
  ServerKind kind = ServerKind::kStun;
  std::string host;
  uint16_t port = 0;
  RelayProtocol protocol = RelayProtocol::kUdp;  // how we reach a TURN server
};

Result<ServerUrl> ParseServerUrl(std::string_view url);

std::string_view RelayProtocolText(RelayProtocol protocol);  // "udp", "tcp", "tls"

}  // namespace qv::rtc::ice
