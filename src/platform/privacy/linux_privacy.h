// The privacy shell on a Linux desktop. The X server grants what it grants
// to every client, so there is no system prompt to show and no settings pane
// to open: a request succeeds at once (the next read tells what the display
// allows) and a pane is answered as absent with its error. Links go to the
// user's browser through GIO's opener, started with an argument list and
// never through a shell; a relaunch starts the running binary again with the
// arguments this process was started with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/privacy/privacy.h"

namespace qv::platform {

inline constexpr std::string_view kGioProgram = "/usr/bin/gio";

// `permissions` answers the grants (the X11 permissions in the product).
std::unique_ptr<PrivacyShell> NewLinuxPrivacy(std::shared_ptr<Permissions> permissions);

// Runs `opener open <link>` (opener an absolute path) after CheckOpenableURL
// passed, waiting up to `wait` for it; a non-zero exit is kOpenURLRefused,
// an opener still running then counts as accepted and is reaped later.
Result<void> OpenURLWith(std::string_view opener, const std::string& link,
                         std::chrono::milliseconds wait = std::chrono::seconds(5));

// What a relaunch starts: `executable` with `args` (without the program
// name), once the process `wait_for` has gone or about 5 seconds passed.
struct RelaunchPlan {
  std::string executable;
  std::vector<std::string> args;
  pid_t wait_for = 0;
};

// The plan of the process `pid` whose binary is `executable` and whose
// command line is `cmdline` (NUL-separated, as /proc/<pid>/cmdline holds it).
// "--autostart" is left out: a relaunch the user asked for must bring the
// window up, not start hidden.
RelaunchPlan RelaunchPlanFor(std::string executable, std::string_view cmdline, pid_t pid);

// This process's plan: the binary behind /proc/self/exe with the arguments
// of /proc/self/cmdline.
Result<RelaunchPlan> CurrentRelaunchPlan();

// Starts "/bin/sh" in a session of its own, standard streams on /dev/null,
// which hands the wait and the start to a background child and returns at
// once; the new copy is therefore not this process's child.
Result<void> StartRelaunch(const RelaunchPlan& plan);

}  // namespace qv::platform
