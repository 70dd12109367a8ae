// The desktop shell's run: the toolkit application with its single-instance
// lock, the one window, and the hand-over of a second start to the first.
//
// The first start of the application id holds the lock (on the D-Bus session
// bus) and shows the window, hidden for a login start ("--autostart"). A
// later start hands its arguments to the first and ends: the first ignores a
// login start and otherwise brings its window forward.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "desktop/window/window.h"

typedef struct _GtkApplication GtkApplication;

namespace qv::desktop {

class App;

inline constexpr std::string_view kAutostartFlag = "--autostart";

// True when `args` hold "--autostart" exactly (a value appended does not count).
bool IsLoginStart(const std::vector<std::string>& args);

struct ShellOptions {
  // The single-instance identity; empty: no lock, every start its own window.
  std::string application_id;
  // The arguments after the program path.
  std::vector<std::string> args;
  std::string title;
  AssetLookup assets;
  // See WindowOptions::automation.
  bool automation = false;
};

class Shell {
 public:
  // Opens the display and takes the single-instance lock, or learns that
  // another instance holds it. Fails without a display.
  static Result<std::unique_ptr<Shell>> Open(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Another instance holds the lock: Run hands it this start.
  bool Remote() const;

  // Runs the toolkit until the application quits and returns its exit
  // status. The first instance builds the window over `app`, starts it
  // (App::Startup) and stops it (App::Shutdown) as the loop ends; `app` is
  // not used when Remote.
  int Run(App* app);

  struct Glue;  // the toolkit's callbacks (shell.cpp)

 private:
  explicit Shell(ShellOptions options) : options_(std::move(options)) {}

  const ShellOptions options_;
  GtkApplication* application_ = nullptr;
  App* app_ = nullptr;
  std::unique_ptr<Window> window_;
  std::vector<unsigned> signal_sources_;  // the stop signals' watches
};

}  // namespace qv::desktop
