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
// control and its broker owner are only called without mu_. The consent
// intake, session actions and fraud reports reach the controller through
// Parts; their readers may run under mu_, and they call Parts with their own
// locks released.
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
#include "hostui/account.h"
#include "hostui/capture_source.h"
#include "hostui/consent_intake.h"
#include "hostui/desktopinstall/state.h"
#include "hostui/effects.h"
#include "hostui/fraud_reports.h"
#include "hostui/hostbroker/prover.h"
#include "hostui/link_clipboard.h"
#include "hostui/session_actions.h"
#include "hostui/session_client.h"
#include "hostui/start_question.h"
#include "hostui/uistate/status.h"
#include "hostui/update_check.h"
#include "platform/clipboard/pasteboard.h"
#include "platform/permissions/permissions.h"
#include "signaling/client.h"
#include "signaling/consent.h"

namespace qv::hostui {

// Makes one signaling client for the server URL and the host identity;
// nothing is dialled until Connect. The product makes it over the process's
// network context (signaling::ServiceConnection); tests over a fake dialer.
// The last reference to a client may fall on any task, one of the client's
// own included (a handler's copy that outlived the client's replacement):
// the pointer's owner must then let the client go elsewhere.
using ClientFactory = std::function<std::shared_ptr<signaling::Client>(
    const std::string& server_url, const signaling::AgentInfo& agent)>;

// Taps on what every client the controller makes reports, each called after
// the controller took the report, on the client's task: for a log or a test
// driver that follows the raw protocol beside the window. Any may be empty.
struct ClientTaps {
  // Every session state of every client, also of one being closed.
  std::function<void(const signaling::SessionState&)> state;
  // Every consent request and closing, after the intake took it.
  std::shared_ptr<signaling::ConsentHandler> consent;
  // A client's Connect returned connected.
  std::function<void()> connected;
};

struct Snapshot {
  uistate::View view;
  uistate::Chrome chrome;
  std::optional<signaling::ConsentRequest> pending;
  // Why the last decision on the pending request failed; empty when none did.
  std::string consent_failure;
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
  // How long a request must have been shown before an approval counts;
  // zero or less: no delay.
  std::chrono::nanoseconds consent_approve_delay = ConsentIntake::kApproveDelay;
  // The keep-awake hold and the Downloads folder of the session actions.
  SessionActions::Options actions;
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
  ClientTaps taps;
  // The account row's state file, account requests, host name and login
  // item; the controller fills in the server URL and the clock.
  AccountOptions account;
  // The clipboard the sign-in link is copied to; null: the shell copies it
  // itself through the account's hooks. It must outlive the controller.
  platform::Pasteboard* link_pasteboard = nullptr;
  // Takes the service's requests for the host's log; null: such requests
  // are logged and ignored.
  std::shared_ptr<signaling::DiagnosticsUploadHandler> diagnostics;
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
  // Once it returns, the listener is not running and never runs again, so
  // its owner may go (a call of its own from inside the listener does not
  // wait for itself).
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
  // Whether the window decided the request (an answer went through).
  bool ConsentDecided(const std::string& request_id) const;
  std::chrono::nanoseconds ConsentApproveDelay() const { return intake_.ApproveDelay(); }
  // Whether consent requests are shown inside the window.
  bool ConsentInWindow() const { return consent_in_window_; }
  // The controller's wall clock, for texts that count down to a moment.
  Clock::WallTime Now() const { return clock_.Now(); }
  // Each marks the request decided only when the client took the answer; a
  // failure leaves it pending with its text in the snapshot.
  Result<void> ApproveConsent(const std::string& request_id,
                              const std::vector<std::string>& permissions, bool allow_audio);
  Result<void> DenyConsent(const std::string& request_id);
  // The window's record of requests it decided (see ConsentIntake).
  void MarkConsentDecided(const std::string& request_id);

  // ---- Session actions (forwarded to the session actions) ----
  void CopyCode();
  // Blocks while the client writes its revoke (at most kRevokeLimit).
  void End();
  void TurnOffAudio();
  // Each tells whether there was anything to clear or cancel.
  bool ClearReattach();
  bool CancelRestart();
  void Reconnect();
  Result<FileOffer> BeginFileOffer();
  void SendFileFor(const FileOffer& offer, const std::string& path);
  void SendFile(const std::string& path);
  void OpenFolder();
  void ToggleDetails();
  void CancelPreApproval();
  void DismissPreApprovalReceipt();

  // ---- Fraud reports (forwarded to the fraud reports) ----
  Result<void> ReportFraud();
  Result<void> ReportFraudConsent(const std::string& request_id);
  void DismissFraudReceipt();

  // ---- Account (forwarded to the account) ----
  AccountView AccountRow() { return account_.View(); }
  Result<void> AccountAction() { return account_.Action(); }
  Result<void> EnrollOpenBrowser() { return account_.EnrollOpenBrowser(); }
  Result<void> EnrollCopyLink() { return account_.EnrollCopyLink(); }
  Result<void> CancelEnroll() { return account_.CancelEnroll(); }
  std::optional<std::string> EnrollLink() { return account_.EnrollLink(); }
  bool MarkEnrollLinkCopied(const std::string& link) { return account_.MarkEnrollLinkCopied(link); }
  void SetEnrollLinkReadyHook(std::function<void()> hook) {
    account_.SetEnrollLinkReadyHook(std::move(hook));
  }
  void SetEnrollLinkEndHook(std::function<void()> hook) {
    account_.SetEnrollLinkEndHook(std::move(hook));
  }
  Result<void> AnswerOwnerConfirm(bool yes) { return account_.AnswerOwnerConfirm(yes); }
  // The permanent-access card's sign-in (only into a running linking).
  Result<void> StartPermanentLink(bool copy) { return account_.StartPermanentLink(copy); }
  Result<void> Rekey() { return account_.Rekey(); }
  Result<void> Unenroll() { return account_.Unenroll(); }
  AutostartView AutostartRow() { return account_.Autostart(); }
  void DismissOwnerChange() { account_.DismissOwnerChange(); }
  void SetFirmNotifier(std::function<void(const std::string&, const std::string&)> notify) {
    account_.SetFirmNotifier(std::move(notify));
  }
  Result<void> SetAutostartOn(bool on) { return account_.SetAutostartOn(on); }

  // ---- Installed mode and the start question (installed_mode.cpp) ----
  // The window's install or remove action; nothing while install is
  // disabled (always, in the product on this platform).
  void InstallOrUninstall();
  void SetAskAtStart(bool ask);
  std::optional<StartQuestion> StartQuestionView();
  void AnswerStartQuestion(bool yes);

  // ---- Owner reach: off in this build ----
  // What the client's owner-reach probe would answer: no access list and no
  // lock-screen reach exist here, so never capable, with or without a client.
  bool OwnerReachCapable() const { return false; }
  // The idle limits of a reach grant: (30 minutes, 12 hours).
  static constexpr std::pair<std::chrono::minutes, std::chrono::hours> OwnerReachIdleCap() {
    return {std::chrono::minutes(30), std::chrono::hours(12)};
  }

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
  // How the owned components reach the controller; nested so it may read
  // the controller's state under mu_.
  class Parts final : public ConsentHost, public ActionsHost, public FraudHost, public AccountHost {
   public:
    explicit Parts(Controller& c) : c_(c) {}
    // Shared by the three hosts.
    std::shared_ptr<SessionClient> CurrentClient() override;
    bool Quitting() override { return c_.Quitting(); }
    void Changed() override;
    std::shared_ptr<Effects> WindowEffects() override { return c_.effects_; }
    // ConsentHost:
    bool IsLinkedOwner(const std::string& admin_id) override;
    bool OperatorBlocked(const std::string& admin_id) override;
    void ConsentChanged(bool arrived) override;
    void ConsentApproved(const signaling::ConsentRequest& request,
                         const std::vector<std::string>& granted) override;
    void Post(std::function<void()> task) override;
    // ActionsHost:
    std::string SessionCode() override;
    std::string FileDestination() override;
    std::shared_ptr<SessionClient> ClearSessionForEnd() override;
    std::shared_ptr<SessionClient> DropClient() override;
    void ReconnectStatus() override;
    void StartConnect() override;
    void RestartCancelled() override;
    void PreApprovalCleared() override;
    void AudioStatus(bool granted, bool capturing, bool paused, bool off) override;
    void FileOfferFailed(const std::string& reason) override;
    // FraudHost:
    std::string Language() override { return c_.Language(); }
    bool SessionActive(const std::string& session_id) override;
    std::string ActiveAdmin() override;
    std::optional<signaling::ConsentRequest> PendingConsent() override;
    void DenyConsent(const std::string& request_id) override;
    void End() override;
    // AccountHost:
    std::optional<AccountClient> CurrentAccountClient() override;
    bool SessionBusy() override;
    void Reconnect() override { c_.Reconnect(); }
    void Spawn(std::function<void(std::stop_token)> task) override { c_.Spawn(std::move(task)); }

   private:
    Controller& c_;
  };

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
                       const std::shared_ptr<SessionClient>& session,
                       const desktopinstall::State& install);
  // Notes that the controller ends `client` on purpose; mu_ held.
  void NoteClosedOnPurposeLocked(const signaling::Client* client);
  // Copies the fraud reports' view into the status; mu_ held.
  void RefreshFraudViewLocked();
  void WatchClient(std::shared_ptr<signaling::Client> client, std::stop_token stop);
  void HandleSessionState(const signaling::Client* from, const signaling::SessionState& state);
  void HandleFileEvent(const signaling::Client* from, const filetransfer::Event& event);
  void HandleNetworkHint(const signaling::Client* from, bool blocked);
  void RefreshFileStatus();
  // Whether a report of `from` may change the status now; mu_ held.
  bool ReportsToStatusLocked(const signaling::Client* from,
                             const signaling::SessionState* state) const;

  UpdateHooks UpdateCheckHooks();
  void DecideStartQuestion();
  void ReleaseStart();
  void Install();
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
  // What every client's handlers hold instead of the controller itself.
  const std::shared_ptr<ControllerLine> line_;
  const std::function<desktopinstall::State()> install_state_;
  const hostbroker::ProverEnv prover_env_;
  const ClientTaps taps_;
  const std::shared_ptr<signaling::DiagnosticsUploadHandler> diagnostics_;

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
  // client_ as the owned components call it; set and cleared with client_.
  std::shared_ptr<SessionClient> session_;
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
  bool quitting_ = false;
  bool connecting_ = false;
  std::uint64_t connect_gen_ = 0;
  // One subscription: the threads calling it right now, so that cancelling
  // can wait for them.
  struct Listener {
    explicit Listener(std::function<void()> f) : call(std::move(f)) {}
    const std::function<void()> call;
    std::mutex mu;
    std::condition_variable idle;
    bool live = true;                      // guarded by mu
    std::vector<std::thread::id> calling;  // guarded by mu
  };
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners_;
  std::uint64_t next_listener_id_ = 0;
  // ---- end of mu_ ----

  // ---- Owned parts, each with its own lock ----
  // The broker gate (never selected on this platform) and the lock probes.
  CaptureSourceControl capture_;
  // The update check and offer; its hooks reach back into this controller,
  // so it is closed before anything it reads goes away.
  std::unique_ptr<UpdateChecker> updates_;

  // The consent intake, the session actions and the fraud reports. Each
  // takes its own lock under mu_, never the other way round.
  Parts parts_;
  ConsentIntake intake_;
  SessionActions actions_;
  FraudReports fraud_;
  // The account row; its tasks are the controller's, joined before it goes.
  Account account_;
  std::optional<LinkClipboard> link_clipboard_;
  StartGate start_;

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
