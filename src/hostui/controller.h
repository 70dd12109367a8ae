// The host controller: the one object that runs the host for the window. It
// gates hosting on the privacy permissions, makes, connects and replaces the
// signaling client, turns what the client reports into the published Status,
// and hands consent requests to the consent intake. The shell creates it,
// subscribes to its changes, starts it and shuts it down; everything else is
// pulling snapshots and calling actions.
//
// Threads: any thread may call the public methods. Every change to the
// status goes through UpdateStatus (changed under the write lock of mu_,
// listeners called after it, in subscription order, on the changing thread).
// Nothing calls out while holding mu_: not the listeners, the permission
// functions, the signaling client, nor the effects. Long waits (a connect
// attempt, a client's end, the permission poll) run on tasks of the
// controller's own, joined at destruction.
//
// The parts it owns keep their own locks: the update checker's is taken
// under mu_ (the chrome reads its view there) and never the other way round,
// since the checker calls its hooks with no lock held; the capture-source
// control and its broker owner are only called without mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "foundation/buildinfo/buildinfo.h"
#include "hostui/capture_source.h"
#include "hostui/desktopinstall/state.h"
#include "hostui/hostbroker/prover.h"
#include "hostui/uistate/status.h"
#include "hostui/update_check.h"
#include "platform/clipboard/pasteboard.h"
#include "platform/permissions/permissions.h"
#include "signaling/client.h"
#include "signaling/consent.h"

namespace qv::hostui {

// What the controller asks of the window. The controller works without one.
class Effects {
 public:
  virtual ~Effects() = default;
  // A No/Yes question; true on Yes.
  virtual bool Confirm(const std::string& title, const std::string& text, bool warning) = 0;
  virtual Result<void> CopyText(const std::string& text) = 0;
  virtual Result<void> OpenFolder(const std::string& path) = 0;
  virtual Result<void> OpenURL(const std::string& address) = 0;
  virtual void Quit() = 0;
};

// The consent requests of the signaling clients and the user's decisions on
// them (the pending request, the approve delay, the decided set). The
// controller forwards each client's consent calls here together with the
// client that delivered them, so that an answer goes back through that
// client and no other.
class ConsentIntake {
 public:
  virtual ~ConsentIntake() = default;
  virtual void OnConsentRequest(signaling::Client& from,
                                const signaling::ConsentRequest& request) = 0;
  virtual void OnConsentClosed(signaling::Client& from, const std::string& request_id,
                               const std::string& reason) = 0;
  virtual void MarkConsentShown(const std::string& request_id) = 0;
  virtual std::chrono::nanoseconds ConsentApproveWait(const std::string& request_id) = 0;
  virtual Result<void> ApproveConsent(const std::string& request_id,
                                      const std::vector<std::string>& permissions,
                                      bool allow_audio) = 0;
  virtual Result<void> DenyConsent(const std::string& request_id) = 0;
  // A copy of the pending request, if any.
  virtual std::optional<signaling::ConsentRequest> PendingConsent() = 0;
  // Every client's request is void: a new client was adopted, permissions
  // were withdrawn, or the controller is shutting down. Called without mu_.
  virtual void DropPending() = 0;
};

// Makes one signaling client for the server URL and the host identity;
// nothing is dialled until Connect. The product makes it over the process's
// network context (signaling::ServiceConnection); tests over a fake dialer.
using ClientFactory = std::function<std::shared_ptr<signaling::Client>(
    const std::string& server_url, const signaling::AgentInfo& agent)>;

struct Snapshot {
  uistate::View view;
  uistate::Chrome chrome;
  std::optional<signaling::ConsentRequest> pending;
  bool copied = false;
};

struct Options {
  std::string server_url;
  buildinfo::Version version;
  std::shared_ptr<Effects> effects;
  std::string os_version;  // empty: what the host identity reads off the machine
  bool install_disabled = true;
  bool consent_in_window = true;
  // Reads the privacy permissions; empty: no permission gate.
  std::function<uistate::PermissionState()> permissions;
  // Asks for a permission ("screen" or "accessibility") or opens its
  // settings pane; true when a settings pane opened. Empty: none exists.
  std::function<Result<bool>(const std::string& kind)> open_permissions;
  // Relaunches the application; empty: not possible here.
  std::function<Result<void>()> relaunch;
  std::string language;    // outside the catalogue (or empty): "ru"
  Clock* clock = nullptr;  // null: the system clock
  ClientFactory new_client;
  // The host identity of each attempt; empty: this machine's.
  std::function<signaling::AgentInfo()> agent_info;
  std::shared_ptr<ConsentIntake> consent;
  // The installed-mode state of this copy; empty: desktopinstall::CurrentState.
  std::function<desktopinstall::State()> install_state;
  // Where the update check asks for the metadata of the latest build;
  // empty: the build's default path.
  std::string metadata_path;
  // The screen-lock source the lock probes ask; null: this machine has none,
  // and the screen counts as unlocked. It must outlive the controller.
  platform::LockSource* lock_source = nullptr;
  // What the host prover of each connect is made from; the defaults are the
  // product's (the user's key store, the device-id service).
  hostbroker::ProverEnv prover;
};

class Controller;

// How the handlers a signaling client is given reach the controller. A
// client may outlive the controller (its last reference can sit anywhere,
// and a client reports "ended" once more as it is destroyed), so the
// controller cuts this line before it goes: later calls are dropped, and the
// cut waits for the calls already under way. Calls may nest.
class ControllerLine {
 public:
  explicit ControllerLine(Controller& controller) : controller_(&controller) {}

  template <typename F>
  void Call(F&& f) {
    Controller* c = Enter();
    if (c == nullptr) return;
    f(*c);
    Leave();
  }
  void Cut();

 private:
  Controller* Enter();
  void Leave();

  std::mutex mu_;
  std::condition_variable idle_;
  Controller* controller_;  // guarded by mu_; null once cut
  int inside_ = 0;          // guarded by mu_
};

// How one signaling client reaches the controller with its consent requests:
// each client gets its own, so a request is paired with the client that
// delivered it, whichever client is current by the time it arrives.
class ClientConsentHandler final : public signaling::ConsentHandler {
 public:
  ClientConsentHandler(std::shared_ptr<ConsentIntake> intake, signaling::Client& from)
      : intake_(std::move(intake)), from_(from) {}
  // signaling::ConsentHandler:
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override;
  void OnConsentRequest(const signaling::ConsentRequest& request) override;

 private:
  const std::shared_ptr<ConsentIntake> intake_;
  signaling::Client& from_;
};

class Controller {
 public:
  static constexpr std::chrono::seconds kPermissionPendingFor{30};
  static constexpr std::chrono::seconds kPermissionPollInterval{1};
  // How long a deliberate end may take to tell the service.
  static constexpr std::chrono::seconds kRevokeLimit{2};

  explicit Controller(Options options);
  // Shuts down when the shell did not, and joins the controller's tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Life ----
  void Start();
  void Shutdown();
  bool Quitting() const;

  // ---- Change notification ----
  // Returns the function that cancels the subscription (harmless twice).
  std::function<void()> Subscribe(std::function<void()> listener);

  // ---- Permission gate ----
  void CheckPermissionsNow();
  Result<void> OpenPermissionSettings(const std::string& kind);
  Result<void> Relaunch();
  uistate::PermissionState ReadPermissions();

  // ---- Read accessors ----
  uistate::Status Status();
  uistate::View View();
  Snapshot GetSnapshot();
  uistate::Chrome Chrome() const;
  std::string Language() const;
  void SetLanguage(const std::string& code);
  std::optional<signaling::ConsentRequest> PendingConsent();
  std::shared_ptr<signaling::Client> CurrentClient() const;
  bool IsCurrentClient(const signaling::Client* client) const;
  bool Copied() const;
  bool DetailsExpanded() const;

  // ---- Update offer (the update checker decides) ----
  // The banner's "Not now": hides it for the rest of the process.
  void DismissUpdate();
  // The banner's action: opens the offered download in the browser.
  void Upgrade();

  // ---- Consent (forwarded to the intake) ----
  void MarkConsentShown(const std::string& request_id);
  std::chrono::nanoseconds ConsentApproveWait(const std::string& request_id);
  Result<void> ApproveConsent(const std::string& request_id,
                              const std::vector<std::string>& permissions, bool allow_audio);
  Result<void> DenyConsent(const std::string& request_id);

  // ---- For the session actions ----
  // Applies `change` to the status under the write lock, then notifies.
  void UpdateStatus(const std::function<void(uistate::Status&)>& change);
  void Notify();
  // Ends `client` on the controller's own initiative (the user ended the
  // session): the approved session is revoked within kRevokeLimit and the
  // client closes. Its end is then no lost connection: the watcher connects
  // again without the "No connection" card.
  bool RevokeAndCloseClient(const std::shared_ptr<signaling::Client>& client);

 private:
  // ---- Tasks ----
  std::stop_source Spawn(std::function<void(std::stop_token)> body);
  void JoinTasks();

  // ---- Permission gate (controller.cpp) ----
  void StartNow();
  void PublishPermissions(uistate::PermissionState state);
  bool ClearExpiredPermissionPendingLocked();
  void ClearPermissionPendingLocked();
  void SyncPermissionPolling();
  void PermissionPollLoop(std::stop_token stop);
  void StartHostingIfReady();
  uistate::Chrome ChromeLocked() const;

  // ---- Connection lifecycle (connection.cpp) ----
  void Connect();
  std::optional<std::uint64_t> BeginConnect();
  void EndConnect(std::uint64_t generation);
  signaling::AgentInfo HostIdentity();
  void InstallHandlers(const std::shared_ptr<signaling::Client>& client,
                       const desktopinstall::State& install);
  void WatchClient(std::shared_ptr<signaling::Client> client, std::stop_token stop);
  void HandleSessionState(const signaling::Client* from, const signaling::SessionState& state);
  void HandleFileEvent(const signaling::Client* from, const filetransfer::Event& event);
  void HandleNetworkHint(const signaling::Client* from, bool blocked);
  void RefreshFileStatus();
  // Whether a report of `from` may change the status now; mu_ held.
  bool ReportsToStatusLocked(const signaling::Client* from,
                             const signaling::SessionState* state) const;

  UpdateHooks UpdateCheckHooks();
  bool UpgradeBlocked() const;

  // ---- Fixed at construction ----
  Clock& clock_;
  const std::string server_url_;
  const buildinfo::Version version_;
  const std::shared_ptr<Effects> effects_;
  const std::string os_version_;
  const bool install_disabled_;
  const bool consent_in_window_;
  const std::function<uistate::PermissionState()> permissions_fn_;
  const std::function<Result<bool>(const std::string&)> open_perms_fn_;
  const std::function<Result<void>()> relaunch_fn_;
  const ClientFactory new_client_;
  const std::function<signaling::AgentInfo()> agent_info_;
  const std::shared_ptr<ConsentIntake> consent_;
  // What every client's handlers hold instead of the controller itself.
  const std::shared_ptr<ControllerLine> line_;
  const std::function<desktopinstall::State()> install_state_;
  const hostbroker::ProverEnv prover_env_;

  mutable std::shared_mutex mu_;
  // ---- guarded by mu_ ----
  uistate::PermissionState permissions_;
  std::string language_;
  // The installed-mode state read at construction and by each connect.
  desktopinstall::State install_;
  bool permission_pending_ = false;
  Clock::WallTime permission_pending_since_{};
  Clock::WallTime permission_pending_until_{};
  uistate::PermissionState permission_pending_start_;
  bool screen_settings_opened_ = false;
  bool screen_relaunch_suggested_ = false;
  bool relaunch_started_ = false;
  bool permission_polling_ = false;
  std::stop_source permission_poll_stop_{std::nostopstate};
  std::shared_ptr<signaling::Client> client_;
  // The client the controller last let go of (Reconnect, a superseded
  // attempt) until a newer one is adopted: its final "ended" still counts.
  const signaling::Client* retired_ = nullptr;
  // The client whose end the watcher has shown as a lost connection: what it
  // reports while closing comes too late to count.
  const signaling::Client* lost_ = nullptr;
  // Clients the controller closed on purpose; their end is no lost connection.
  std::vector<const signaling::Client*> closed_on_purpose_;
  bool consent_open_ = false;
  uistate::Status status_;
  bool copied_ = false;
  bool quitting_ = false;
  bool details_expanded_ = false;
  bool connecting_ = false;
  std::uint64_t connect_gen_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  std::uint64_t next_listener_id_ = 0;
  // ---- end of mu_ ----

  // ---- Owned parts, each with its own lock ----
  // The broker gate (never selected on this platform) and the lock probes.
  CaptureSourceControl capture_;
  // The update check and offer; its hooks reach back into this controller,
  // so it is closed before anything it reads goes away.
  std::unique_ptr<UpdateChecker> updates_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;    // guarded by tasks_mu_
  bool tasks_closed_ = false;  // guarded by tasks_mu_
};

// The gate's reading of this platform's permissions: supported, the screen
// and input grants as the display answers them, a restart when the platform
// says one is needed; no application location that could lose the grants.
std::function<uistate::PermissionState()> PlatformPermissionsFn(
    std::shared_ptr<platform::Permissions> source);

}  // namespace qv::hostui
