// The desktop shell's run as the process entry calls it, after the installer
// modes and the log: the display, the single-instance lock, the
// composition, the application object and the window, until quit.
//
// Main thread only; returns the process's exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "desktop/app/app.h"
#include "desktop/window/window.h"

namespace qv::desktop {

// What the entry composes for the window: the controller (built with
// `effects` as its Effects) and what the application object is given.
struct Composition {
  hostui::Controller* controller = nullptr;
  std::shared_ptr<WindowEffects> effects;
  AppOptions app;
  // Called once the window has closed and the controller is shut down.
  std::function<void()> stop;
};

struct DesktopRun {
  // The arguments after the program path.
  std::vector<std::string> args;
  // The single-instance identity; empty: no lock.
  std::string application_id;
  std::string title;
  AssetLookup assets;
  // Builds the composition; only the first instance calls it, so a second
  // start never connects anywhere. `effects` are the ones to build the
  // controller with.
  std::function<Result<Composition>(std::shared_ptr<WindowEffects> effects)> compose;
  // See WindowOptions::automation.
  bool automation = false;
};

// Without a display, or when the toolkit or the composition fails, writes
// "Error: " and the reason to standard error and returns 1. A second start
// hands its arguments to the first instance and returns its answer.
int RunDesktop(DesktopRun run);

}  // namespace qv::desktop
