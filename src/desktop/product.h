// The product's window run: the host with the window's effects and the
// platform's permission panes, relaunch, keep-awake and login item, the
// application object over it (its payload, its account adapter, the
// pasteboard, system notices, the browser) and the embedded page, run by the
// shell until the application quits. The product's entry and the window
// test harness both run exactly this.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/account_port.h"
#include "desktop/host.h"
#include "desktop/window/window.h"

namespace qv::desktop {

struct ProductRun {
  // The arguments after the program path.
  std::vector<std::string> args;
  // The single-instance identity; the product's own unless a test names another.
  std::string application_id;
  // The host's options (server, folders, approve delay); the run fills in
  // the effects and the platform layers.
  HostOptions host;
  // See WindowOptions::automation.
  bool automation = false;
  // Called after each view payload is built; optional (a bench's mark).
  std::function<void()> view_served;
};

// The account half of the controller as the application object reaches it.
std::shared_ptr<AccountPort> ControllerAccountPort(hostui::Controller& controller);

// The embedded page's files as the window asks for them.
AssetLookup EmbeddedPage();

// Runs the window until quit; SIGINT and SIGTERM quit it as closing would.
// Returns the process's exit status (1 without a display).
int RunProduct(ProductRun run);

}  // namespace qv::desktop
