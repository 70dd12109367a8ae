// What the desktop shell asks of the system about the privacy permissions
// and its own placement: the grants (never prompting), the system prompt and
// settings pane of a permission, a web link in the user's browser, whether
// the program runs from where grants are not kept, and a relaunch of the
// program. Every call asks the system afresh; implementations keep no state
// and are safe to call from any thread.
//
// LinuxPrivacy (linux_privacy.h) is this platform's; RecordingPrivacy
// (fake_privacy.h) answers what a test sets and records what it was asked.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/permissions/permissions.h"
#include "platform/privacy/prompts.h"

namespace qv::platform {

class PrivacyShell : public PaneBackend {
 public:
  // Screen recording, accessibility and whether a screen grant waits for a
  // restart, from one read.
  virtual PermissionState Permissions() = 0;
  // True when the program runs from a location where grants are not kept.
  virtual bool Translocated() = 0;
  // Opens an http or https link in the user's browser.
  virtual Result<void> OpenURL(const std::string& link) = 0;
  // Starts a new copy of the program once this process has gone; the caller
  // quits right after a success.
  virtual Result<void> Relaunch() = 0;
};

// "unknown privacy permission %q": RequestPermission of a kind other than
// "screen" and "accessibility".
Error UnknownPrivacyPermission(const std::string& kind);

// "could not open the macOS privacy settings pane %q".
Error SettingsPaneError(const std::string& kind);

// "macos: open URL failed (%d)" with one of the OpenURL codes below.
Error OpenURLError(int code);

// Result codes of opening a link.
inline constexpr int kOpenURLOk = 0;
inline constexpr int kOpenURLNotText = 1;    // empty, or not valid UTF-8
inline constexpr int kOpenURLNotURL = 2;     // not a URL that can be parsed
inline constexpr int kOpenURLBadScheme = 3;  // scheme neither http nor https (or none)
inline constexpr int kOpenURLRefused = 4;    // the opener refused or failed

// Checks `link` as an opener would before handing it on: kOpenURLOk when it
// may be opened, else the code that refuses it. The scheme is compared
// lower-cased.
int CheckOpenableURL(std::string_view link);

// The shell's permission decision over `shell`: refuses a bad kind before
// reading anything, then reads the grants and decides with `store` (the
// relaunch flag is the grants' own need for a relaunch).
Result<bool> OpenPermissionPane(PrivacyShell& shell, PromptStore* store, const std::string& kind);

}  // namespace qv::platform
