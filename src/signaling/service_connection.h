// The product's signaling client as the host controller makes it: the TLS
// WebSocket dialer built from the build settings (the endpoint handed in,
// DefaultServerURL() by default; the extra trust anchors only from
// ExtraTrustAnchorFile(), never from anything given at run time) and the
// Client over it. End-to-end drivers use exactly this, so what they test is
// the product's wiring.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "foundation/hostfacts/hostfacts.h"
#include "identity/hostkey/prover.h"
#include "platform/keystore/keystore.h"
#include "signaling/build_settings.h"
#include "signaling/client.h"
#include "signaling/websocket_dialer.h"

namespace qv::signaling {

class NetContext;

// What this machine says about itself at registration: the host name, the
// machine id "<host name>-<pid>", the device id, "linux", the OS version
// ("<OS product> <version>", the product alone when the system names no
// version) and the host facts of a portable install.
AgentInfo LocalAgentInfo(const Clock& clock);

// The same from the parts read off the machine.
AgentInfo MakeAgentInfo(std::string_view hostname, long pid, std::string device_id,
                        hostfacts::Facts facts);

// The dialer's settings for `url`: the build's trust anchors and the
// protocol's 45 s handshake timeout.
WebSocketDialerOptions ServiceDialerOptions(std::string url);

// The host key's prover over the host-key item of `backend` (the user's key
// store unless the caller names another), bound to this machine's device id
// and logging to the program's log; the key is loaded, or made, on first use.
// ErrNoKeyStorage when this build or machine has no key store.
Result<std::shared_ptr<hostkey::LocalProver>> HostKeyProver(
    const Clock& clock, std::shared_ptr<platform::KeyStore> backend = nullptr);

// Owns the dialer and the client over it (the client goes first).
class ServiceConnection {
 public:
  // `net` and `clock` must outlive this; nothing is dialled until
  // client().Connect(). With `host_prover`, every signaling session the
  // service opens with a host challenge is answered with the host proof, and
  // the registration names the key's algorithm.
  ServiceConnection(NetContext& net, AgentInfo agent, Clock& clock,
                    std::string server_url = std::string(DefaultServerURL()),
                    ClientOptions options = {},
                    std::shared_ptr<hostkey::LocalProver> host_prover = nullptr);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  Client& client() { return *client_; }

 private:
  std::unique_ptr<Dialer> dialer_;
  std::unique_ptr<Client> client_;
};

}  // namespace qv::signaling
