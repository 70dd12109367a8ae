// The controller's update check and update offer: asks the service's
// download endpoint once when hosting starts and then every 4 hours whether
// a newer build of this platform's artifact exists, keeps the state the
// window's update banner, error line, panel line and check line are computed
// from, and carries out the banner's action (opening the official download
// URL in the browser).
//
// The running build's own platform is the one asked about and validated
// against. A platform without an artifact in the update tables (Linux among
// them) is never offered anything: the check answers "not available" and the
// window shows no banner.
//
// Owned by the controller. Thread-safe: the checker loop, the action task and
// the window's calls run concurrently. mu_ guards the result and action
// fields, check_mu_ only the check slot; the two are never held together, and
// the hooks are called with neither held.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/serial_executor.h"
#include "foundation/buildinfo/buildinfo.h"
#include "hostui/desktopinstall/state.h"

namespace qv::hostui {

// What the checker reaches of the controller. Every hook may be empty.
struct UpdateHooks {
  // The controller is shutting down: the checker stops at its next tick.
  std::function<bool()> quitting;
  // Tells the controller's listeners that the update state changed.
  std::function<void()> notify;
  // A session is active, a request is pending or the consent window is open.
  std::function<bool()> upgrade_blocked;
  // The controller's window language code.
  std::function<std::string()> language;
  // The window effects' browser open; empty when there are no effects.
  std::function<Result<void>(const std::string& url)> open_url;
  // The installed-mode state; empty: desktopinstall::CurrentState.
  std::function<desktopinstall::State()> install_state;
};

struct UpdateCheckerOptions {
  std::string server_url;  // the signaling WebSocket URL
  buildinfo::Version version;
  // Where the probe asks for metadata; empty: buildinfo::UpdateMetadataPath().
  std::string metadata_path;
  bool install_disabled = true;
};

// What the window chrome reads of the update state, under one lock.
struct UpdateView {
  std::string candidate;  // "download" or "" (nothing offered)
  std::string version;    // the offered build id
  bool dismissed = false;
  bool check_done = false;
  bool check_ok = false;
  bool action_in_flight = false;
  bool upgrade_in_flight = false;
  std::string error_text;    // already translated; "" = none
  std::string panel_status;  // already translated; "" = none

  bool operator==(const UpdateView&) const = default;
};

class UpdateChecker {
 public:
  static constexpr std::chrono::hours kCheckPeriod{4};
  static constexpr std::chrono::seconds kMinSpacing{30};
  static constexpr std::chrono::seconds kProbeDeadline{5};
  static constexpr std::size_t kProbeBodyLimit = 16384;

  // `clock` times the period, the spacing and the probe; it must outlive the
  // checker. Nothing runs until StartUpdateCheck.
  UpdateChecker(Clock& clock, UpdateCheckerOptions options, UpdateHooks hooks);
  // Stops the checker loop and waits for the action task.
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Starts the checker loop: one check at once, then one every 4 hours until
  // the controller quits or the checker is closed. A later start replaces
  // the loop; the check slot keeps two loops from checking together.
  void StartUpdateCheck();
  void Close();

  // One check, silent on failure: nothing for a development build or an
  // unusable server URL; otherwise probe, check proper, record, notify.
  void RunQuietUpdateCheck();
  // Claims the check slot: refused while a check runs or within 30 s of the
  // end of the last one.
  bool BeginUpdateCheck();
  void FinishUpdateCheck(bool available, std::string version, std::string download_url,
                         bool probe_ok);
  // Whether origin + path answers 200 with artifact metadata that decodes.
  bool ProbeUpdateEndpoint(const std::string& origin, const std::string& path);
  // The check proper for the running build's platform.
  buildinfo::UpdateInfo RunUpdateCheck();

  // The validated download offer, if one stands.
  std::optional<buildinfo::UpdateInfo> UpdateOffered() const;
  // ("download", version) while an offer stands, else two empty texts.
  std::pair<std::string, std::string> UpdateCandidate() const;
  std::optional<std::string> UpdateDownloadURL() const;

  // The window's "Not now": hides the banner for good, clears the error line.
  void DismissUpdate();
  // The banner's action: opens the offered download in the browser, in a
  // task of its own; a failure shows "host.download.pageFailed".
  void Upgrade();

  bool BeginAction();
  bool BeginUpgrade();
  void FinishAction();
  // Re-reads the installed-mode state; a portable copy has no upgrade offer.
  desktopinstall::State RefreshInstalledState();

  // Re-renders the translated lines in a new window language.
  void Retranslate(const std::string& from, const std::string& to);

  UpdateView View() const;

 private:
  std::optional<buildinfo::UpdateInfo> UpdateOfferedLocked() const;
  std::string Text(const std::string& key) const;
  void Notify() const;

  Clock& clock_;
  const UpdateCheckerOptions options_;
  const UpdateHooks hooks_;

  mutable std::mutex mu_;
  buildinfo::UpdateInfo update_info_;  // guarded by mu_
  bool check_done_ = false;            // guarded by mu_
  bool check_ok_ = false;              // guarded by mu_
  bool dismissed_ = false;             // guarded by mu_
  std::string error_text_;             // guarded by mu_
  std::string panel_status_;           // guarded by mu_
  bool action_in_flight_ = false;      // guarded by mu_
  bool upgrade_in_flight_ = false;     // guarded by mu_

  std::mutex check_mu_;
  bool check_in_flight_ = false;               // guarded by check_mu_
  std::optional<Clock::MonoTime> check_last_;  // guarded by check_mu_

  // Ends a probe or check in flight when the checker closes.
  const Context ctx_ = WithCancel(Context::Background());
  std::mutex loop_mu_;
  Loop loop_;  // guarded by loop_mu_
  // Runs the browser open of Upgrade off the window's thread.
  SerialExecutor actions_{"qv-update"};
};

// The two parts of the window's version line: the build id and its build
// time, or "developer build" (in `lang`) and "" for a development build.
std::pair<std::string, std::string> VersionParts(const std::string& lang,
                                                 const buildinfo::Version& version);

}  // namespace qv::hostui
