// The host agent without its window: the clocks, the network context, the
// host key's prover, the X11 clipboard, the session peer of every attempt
// and the connection to the service, composed once. Until the window and the
// controller land, nobody can consent here: the caller's consent handler
// decides. Both the product's entry and the end-to-end driver run this.
//
// Threads: Start and Stop on the owner's thread; the reconnect loop on a
// thread of its own; Decide's work on the host's decision sequence.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/serial_executor.h"
#include "signaling/client.h"
#include "signaling/consent.h"
#include "signaling/session_peer.h"

namespace qv::platform {
class LockSource;
}  // namespace qv::platform

namespace qv::signaling {
class NetContext;
class ServiceConnection;
}  // namespace qv::signaling

namespace qv::desktop {

class HeadlessHost;

struct HostOptions {
  // The signaling endpoint; empty: the build's.
  std::string server_url;
  // The folder of the host key's store; empty: the user's key store.
  std::string keystore_dir;
  // Where received files go; empty: the user's Downloads folder.
  std::string download_dir;
  // The peers' screen, input and stack (the product's defaults).
  signaling::SessionPeerEnv peers;
  // The consent handler of each client; given the host, whose Decide
  // answers on the current client.
  std::function<std::shared_ptr<signaling::ConsentHandler>(HeadlessHost&)> consent;
  // Each published session state, and each successful Connect; optional.
  std::function<void(const signaling::SessionState&)> on_state;
  std::function<void()> on_connected;
  // Each session code the service sends (for the window; optional).
  std::function<void(const std::string& code)> on_session_code;
  // How long restart tickets and reattach approvals hold; only the
  // end-to-end driver shortens them.
  signaling::StandingLimits standing_limits;
  // Takes the service's requests for the host's log; null: they are logged
  // and ignored.
  std::shared_ptr<signaling::DiagnosticsUploadHandler> diagnostics;
};

class HeadlessHost {
 public:
  // Builds everything and starts connecting; the first Connect runs on the
  // host's own thread.
  static Result<std::unique_ptr<HeadlessHost>> Start(HostOptions options);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Runs `work` later, on the host's decision sequence, with the client of
  // that moment (not at all once stopping). Never on the client's own
  // tasks, so a decision taken from a consent callback lands after the
  // intake that asked.
  void Decide(std::function<void(signaling::Client&)> work);

  // Ends the session (a "session_revoke" within 2 s), closes the client and
  // everything under it in order. Idempotent.
  void Stop();

 private:
  explicit HeadlessHost(HostOptions options);
  Result<void> Build();
  std::shared_ptr<signaling::ServiceConnection> MakeConnection();
  void Run();

  HostOptions options_;
  std::unique_ptr<signaling::NetContext> net_;
  std::shared_ptr<hostkey::LocalProver> prover_;
  signaling::ClientOptions client_options_;
  std::shared_ptr<platform::LockSource> lock_;  // logind's lock state, shared with the probes
  SerialExecutor decisions_{"qv-decide"};

  std::mutex mu_;
  bool stopping_ = false;                                  // guarded by mu_
  std::shared_ptr<signaling::ServiceConnection> current_;  // guarded by mu_
  std::thread runner_;
  bool stopped_ = false;  // owner's thread only
};

// The refusal this host sends while nobody can be asked.
inline constexpr const char* kNoConsentProvider = "no_local_consent_provider";

// Refuses every request at once with kNoConsentProvider.
std::shared_ptr<signaling::ConsentHandler> RefuseEveryRequest(HeadlessHost& host);

}  // namespace qv::desktop
