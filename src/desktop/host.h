// The host agent's composition root: the clock, the network context, the
// host key's store, the X11 clipboard, the session peer of every attempt,
// the desktop's lock source and privacy permissions, and the host controller
// over them, whose client factory makes the product's signaling client. The
// controller owns connecting, reconnecting, consent, the session actions and
// the fraud reports; whoever runs the host (the product's entry, the window,
// the end-to-end driver) drives it through controller().
//
// Threads: Create, Start and Stop on the owner's thread, in that order;
// controller() is safe from any thread between Create and Stop, as the
// controller's own methods are. The controller runs its tasks itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/serial_executor.h"
#include "hostui/account.h"
#include "hostui/controller.h"
#include "hostui/effects.h"
#include "signaling/client.h"
#include "signaling/session_peer.h"

namespace qv::platform {
class LockSource;
}  // namespace qv::platform

namespace qv::signaling {
class NetContext;
}  // namespace qv::signaling

namespace qv::desktop {

struct HostOptions {
  // The signaling endpoint; empty: the build's.
  std::string server_url;
  // The folder of the host key's store; empty: the user's key store.
  std::string keystore_dir;
  // The folder of this computer's account state file; empty: the user's
  // configuration folder.
  std::string state_dir;
  // Where received files go; empty: the user's Downloads folder.
  std::string download_dir;
  // The peers' screen, input and stack (the product's defaults).
  signaling::SessionPeerEnv peers;
  // What the controller asks of the window; null: PlatformEffects, which
  // copies and opens folders but can ask the user nothing.
  std::shared_ptr<hostui::Effects> effects;
  // The window's language; outside the catalogue: English texts.
  std::string language = "en";
  // How long a request must have been shown before an approval counts.
  std::chrono::nanoseconds consent_approve_delay = hostui::ConsentIntake::kApproveDelay;
  // The platform's permission prompts and settings panes, the relaunch, the
  // keep-awake hold of a pre-approval and the login start; empty: none here.
  std::function<Result<bool>(const std::string& kind)> open_permissions;
  std::function<Result<void>()> relaunch;
  std::function<std::function<void()>()> keep_awake_acquire;
  hostui::LoginStart login_start;
  // Taps on every client's raw reports (a driver's or a log's); optional.
  hostui::ClientTaps taps;
  // How long restart tickets and reattach approvals hold; only the
  // end-to-end driver shortens them.
  signaling::StandingLimits standing_limits;
  // Takes the service's requests for the host's log; null: the product's
  // uploader, sending the diagnostic log's ring to the service's origin.
  std::shared_ptr<signaling::DiagnosticsUploadHandler> diagnostics;
};

// The effects this desktop offers without a window: the code goes to the X11
// CLIPBOARD (held by a window of ours for as long as these effects live),
// folders and addresses open with the desktop's opener. Nobody can be asked
// a question (Confirm answers No) and there is no window to quit. Thread-safe.
std::shared_ptr<hostui::Effects> PlatformEffects();

class Host {
 public:
  // Builds everything and the controller; nothing connects before Start.
  static Result<std::unique_ptr<Host>> Create(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Subscribe to the controller first: Start publishes the first status.
  hostui::Controller& controller() { return *controller_; }

  // Starts the controller: the permission gate, then the first connect.
  void Start();
  // Shuts the controller down (the session's "session_revoke" within 2 s,
  // the client closed), destroys it, then the network and the peers' loop.
  // Idempotent; the destructor calls it.
  void Stop();

 private:
  explicit Host(HostOptions options);
  Result<void> Build();
  std::shared_ptr<signaling::Client> NewClient(const std::string& server_url,
                                               const signaling::AgentInfo& agent);

  HostOptions options_;
  // Declared in the order they are built; Stop takes them down in reverse.
  std::unique_ptr<signaling::NetContext> net_;
  std::unique_ptr<platform::LockSource> lock_;
  signaling::ClientOptions client_options_;
  // Where the clients are destroyed: the last reference to one may fall on
  // one of its own tasks (a handler's copy that outlived its replacement),
  // where destroying it would wait for itself.
  std::shared_ptr<SerialExecutor> reaper_;
  std::unique_ptr<hostui::Controller> controller_;
  bool stopped_ = false;  // owner's thread only
};

}  // namespace qv::desktop
