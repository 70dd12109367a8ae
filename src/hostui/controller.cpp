// The controller's object, its start sequence with the privacy-permission
// gate, change notification, shutdown and the read accessors.
#include "hostui/controller.h"

#include <algorithm>
#include <utility>

#include "foundation/i18n/i18n.h"
#include "hostui/hostlabels/hostlabels.h"
#include "hostui/uistate/view_model.h"

namespace qv::hostui {

using uistate::PermissionState;

std::function<PermissionState()> PlatformPermissionsFn(
    std::shared_ptr<platform::Permissions> source) {
  return [source = std::move(source)] {
    const auto p = source->Read();
    PermissionState state;
    state.supported = true;
    state.screen_recording = p.screen_capture;
    state.accessibility = p.accessibility;
    state.screen_recording_needs_relaunch = p.relaunch_needed;
    return state;
  };
}

Controller::Controller(Options o)
    : clock_(o.clock ? *o.clock : RealClock()),
      server_url_(std::move(o.server_url)),
      version_(std::move(o.version)),
      effects_(std::move(o.effects)),
      os_version_(std::move(o.os_version)),
      install_disabled_(o.install_disabled),
      consent_in_window_(o.consent_in_window),
      permissions_fn_(std::move(o.permissions)),
      open_perms_fn_(std::move(o.open_permissions)),
      relaunch_fn_(std::move(o.relaunch)),
      new_client_(std::move(o.new_client)),
      agent_info_(std::move(o.agent_info)),
      line_(std::make_shared<ControllerLine>(*this)),
      install_state_(o.install_state
                         ? std::move(o.install_state)
                         : std::function<desktopinstall::State()>(&desktopinstall::CurrentState)),
      prover_env_(std::move(o.prover)),
      taps_(std::move(o.taps)),
      diagnostics_(std::move(o.diagnostics)),
      language_(uistate::NormalizeLanguage(o.language)),
      install_(install_state_()),
      capture_(o.lock_source),
      parts_(*this),
      intake_(parts_, clock_, o.consent_approve_delay),
      actions_(parts_, clock_, std::move(o.actions)),
      fraud_(parts_, clock_),
      account_(parts_, [&] {
        AccountOptions a = std::move(o.account);
        a.server_url = server_url_;
        a.clock = &clock_;
        return a;
      }()) {
  if (permissions_fn_) permissions_ = permissions_fn_();
  if (o.link_pasteboard != nullptr) {
    link_clipboard_.emplace(account_, *o.link_pasteboard);
    link_clipboard_->Attach();
  }
  updates_ = std::make_unique<UpdateChecker>(
      clock_,
      UpdateCheckerOptions{.server_url = server_url_,
                           .version = version_,
                           .metadata_path = std::move(o.metadata_path),
                           .install_disabled = install_disabled_},
      UpdateCheckHooks());
}

Controller::~Controller() {
  Shutdown();
  // The clients closed; those that live on no longer reach this controller.
  line_->Cut();
  // The checker's loop and download task call back into the controller.
  updates_->Close();
  JoinTasks();
}

UpdateHooks Controller::UpdateCheckHooks() {
  UpdateHooks hooks;
  hooks.quitting = [this] { return Quitting(); };
  hooks.notify = [this] { Notify(); };
  hooks.upgrade_blocked = [this] { return UpgradeBlocked(); };
  hooks.language = [this] { return Language(); };
  if (effects_) {
    hooks.open_url = [effects = effects_](const std::string& url) { return effects->OpenURL(url); };
  }
  hooks.install_state = install_state_;
  return hooks;
}

// A session or a request on screen must not be interrupted by a download
// page or an upgrade.
bool Controller::UpgradeBlocked() const {
  std::shared_lock lock(mu_);
  return status_.active || status_.pending || consent_open_;
}

// ---- Tasks ----

std::stop_source Controller::Spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return {};
  std::erase_if(tasks_, [](Task& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), finished](std::stop_token st) {
    body(st);
    finished->store(true);
  });
  auto stop = thread.get_stop_source();
  tasks_.push_back({std::move(finished), std::move(thread)});
  return stop;
}

void Controller::JoinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  // Joined as the vector goes; a task never joins itself, since none of
  // them destroys the controller.
}

// ---- Life ----

void Controller::Start() {
  if (!start_.Hold(install_disabled_, effects_ != nullptr)) {
    StartNow();
    return;
  }
  Notify();
  Spawn([this](std::stop_token) { DecideStartQuestion(); });
}

void Controller::StartNow() {
  bool granted = false;
  {
    std::unique_lock lock(mu_);
    status_.local_permissions = permissions_;
    granted = permissions_.Granted();
  }
  Notify();
  SyncPermissionPolling();
  if (granted) Spawn([this](std::stop_token) { Connect(); });
  updates_->StartUpdateCheck();
}

void Controller::Shutdown() {
  std::shared_ptr<signaling::Client> client;
  {
    std::unique_lock lock(mu_);
    if (quitting_) return;
    quitting_ = true;
    client = std::move(client_);
    session_.reset();
    status_.pending = false;
    intake_.Clear();
  }
  account_.Shutdown();
  SyncPermissionPolling();
  if (client) RevokeAndCloseClient(client);
  capture_.RetireBrokerTo("");
}

bool Controller::Quitting() const {
  std::shared_lock lock(mu_);
  return quitting_;
}

// ---- Change notification ----

std::function<void()> Controller::Subscribe(std::function<void()> listener) {
  if (!listener) return [] {};
  auto entry = std::make_shared<Listener>(std::move(listener));
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    id = ++next_listener_id_;
    listeners_.emplace_back(id, entry);
  }
  return [this, id, entry] {
    {
      std::unique_lock lock(mu_);
      std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
    }
    std::unique_lock lock(entry->mu);
    entry->live = false;
    const auto self = std::this_thread::get_id();
    entry->idle.wait(lock, [&] {
      return std::ranges::all_of(entry->calling, [&](std::thread::id t) { return t == self; });
    });
  };
}

void Controller::Notify() {
  std::vector<std::shared_ptr<Listener>> calls;
  {
    std::shared_lock lock(mu_);
    calls.reserve(listeners_.size());
    for (const auto& l : listeners_) calls.push_back(l.second);
  }
  const auto self = std::this_thread::get_id();
  for (const auto& l : calls) {
    {
      std::lock_guard lock(l->mu);
      if (!l->live) continue;
      l->calling.push_back(self);
    }
    l->call();
    {
      std::lock_guard lock(l->mu);
      l->calling.erase(std::ranges::find(l->calling, self));
    }
    l->idle.notify_all();
  }
}

void Controller::UpdateStatus(const std::function<void(uistate::Status&)>& change) {
  {
    std::unique_lock lock(mu_);
    change(status_);
    RefreshFraudViewLocked();
  }
  Notify();
  // A linking never runs beside a request or a session.
  account_.AbortEnrollIfBusy();
}

// ---- Permission gate ----

bool Controller::ClearExpiredPermissionPendingLocked() {
  if (!permission_pending_ || clock_.Now() < permission_pending_until_) return false;
  ClearPermissionPendingLocked();
  return true;
}

void Controller::ClearPermissionPendingLocked() {
  permission_pending_ = false;
  permission_pending_since_ = {};
  permission_pending_until_ = {};
  permission_pending_start_ = {};
  status_.permission_pending = false;
}

void Controller::PublishPermissions(PermissionState state) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    changed = ClearExpiredPermissionPendingLocked();
    if (permission_pending_) {
      auto plain = state;
      plain.screen_recording_relaunch_suggested = false;
      if (plain != permission_pending_start_) {
        ClearPermissionPendingLocked();
        changed = true;
      }
    }
    if (screen_relaunch_suggested_ && state.supported && !state.screen_recording) {
      state.screen_recording_relaunch_suggested = true;
    }
    if (state != status_.local_permissions) changed = true;
    permissions_ = state;
    status_.local_permissions = state;
  }
  if (changed) Notify();
  SyncPermissionPolling();
}

uistate::PermissionState Controller::ReadPermissions() {
  if (!permissions_fn_) return {};
  auto state = permissions_fn_();
  PublishPermissions(state);
  std::shared_lock lock(mu_);
  return permissions_;
}

void Controller::CheckPermissionsNow() {
  if (!permissions_fn_) return;
  const auto state = permissions_fn_();
  bool was_pending = false;
  {
    std::unique_lock lock(mu_);
    was_pending = permission_pending_;
    if (was_pending) ClearPermissionPendingLocked();
    if (screen_settings_opened_ && state.supported && !state.screen_recording) {
      screen_relaunch_suggested_ = true;
    }
  }
  if (was_pending) Notify();
  PublishPermissions(state);
  StartHostingIfReady();
}

Result<void> Controller::OpenPermissionSettings(const std::string& kind) {
  static const Error unavailable = Error::New("privacy settings are unavailable");
  if (!open_perms_fn_) return Fail(unavailable);
  {
    std::unique_lock lock(mu_);
    ClearExpiredPermissionPendingLocked();
    if (permission_pending_) return {};
    permission_pending_ = true;
    permission_pending_since_ = clock_.Now();
    permission_pending_until_ = permission_pending_since_ + kPermissionPendingFor;
    permission_pending_start_ = permissions_;
    permission_pending_start_.screen_recording_relaunch_suggested = false;
    status_.permission_pending = true;
  }
  Notify();
  auto opened = open_perms_fn_(kind);
  if (!opened) {
    {
      std::unique_lock lock(mu_);
      if (permission_pending_) ClearPermissionPendingLocked();
    }
    Notify();
    return Fail(opened.error());
  }
  std::unique_lock lock(mu_);
  if (kind == "screen" && *opened) screen_settings_opened_ = true;
  return {};
}

Result<void> Controller::Relaunch() {
  static const Error unavailable = Error::New("relaunch is unavailable");
  static const Error not_now = Error::New("relaunch is not available now");
  {
    std::unique_lock lock(mu_);
    if (!relaunch_fn_) return Fail(unavailable);
    const auto& p = permissions_;
    const bool offered =
        p.supported && !p.screen_recording &&
        (p.screen_recording_needs_relaunch || p.screen_recording_relaunch_suggested) &&
        !status_.active && !status_.pending && !consent_open_ && !quitting_;
    if (!offered) return Fail(not_now);
    if (relaunch_started_) return {};
    relaunch_started_ = true;
  }
  if (auto ok = relaunch_fn_(); !ok) {
    std::unique_lock lock(mu_);
    relaunch_started_ = false;
    return ok;
  }
  return {};
}

void Controller::SyncPermissionPolling() {
  std::unique_lock lock(mu_);
  if (permissions_fn_ && !quitting_ && permissions_.Missing() && !status_.active) {
    if (permission_polling_) return;
    auto stop = Spawn([this](std::stop_token st) { PermissionPollLoop(st); });
    if (!stop.stop_possible()) return;  // the controller is going
    permission_polling_ = true;
    permission_poll_stop_ = std::move(stop);
    return;
  }
  if (permission_polling_) {
    permission_poll_stop_.request_stop();
    permission_polling_ = false;
    permission_poll_stop_ = std::stop_source(std::nostopstate);
  }
}

void Controller::PermissionPollLoop(std::stop_token stop) {
  while (clock_.SleepFor(kPermissionPollInterval, stop)) {
    if (Quitting() || !permissions_fn_) return;
    PublishPermissions(permissions_fn_());
    StartHostingIfReady();
    std::shared_lock lock(mu_);
    if (!permission_polling_ || stop.stop_requested()) return;
  }
}

void Controller::StartHostingIfReady() {
  {
    std::shared_lock lock(mu_);
    if (!permissions_.Granted() || client_ || connecting_ || quitting_) return;
  }
  Spawn([this](std::stop_token) { Connect(); });
}

// ---- Read accessors ----

uistate::Status Controller::Status() {
  RefreshFileStatus();
  std::shared_lock lock(mu_);
  return status_;
}

uistate::View Controller::View() {
  return uistate::ComputeLang(Status(), clock_.Now(), Language());
}

Snapshot Controller::GetSnapshot() {
  RefreshFileStatus();
  Snapshot snap;
  {
    std::shared_lock lock(mu_);
    snap.view = uistate::ComputeLang(status_, clock_.Now(), language_);
    snap.chrome = ChromeLocked();
    snap.pending = intake_.Pending();
    if (snap.pending) snap.consent_failure = intake_.DecisionFailure(snap.pending->request_id);
  }
  snap.copied = actions_.Copied();
  return snap;
}

uistate::Chrome Controller::Chrome() const {
  std::shared_lock lock(mu_);
  return ChromeLocked();
}

uistate::Chrome Controller::ChromeLocked() const {
  const auto [version_text, build_text] = VersionParts(language_, version_);
  const UpdateView update = updates_->View();
  uistate::ChromeInput in;
  in.lang = language_;
  in.details_expanded = actions_.DetailsExpanded();
  in.installed = install_.installed;
  in.recovery_pending = install_.recovery_pending;
  in.version_line = hostlabels::For(language_).VersionLine(
      version_text, build_text, install_.installed && install_.running_installed,
      install_.service_installed);
  in.update_mode = update.candidate;
  in.update_version = update.version;
  in.update_dismissed = update.dismissed;
  in.update_error_text = update.error_text;
  in.panel_status_text = update.panel_status;
  in.action_in_flight = update.action_in_flight;
  in.upgrade_in_flight = update.upgrade_in_flight;
  in.consent_busy = status_.active || status_.pending || consent_open_;
  in.update_check_done = update.check_done;
  in.update_check_ok = update.check_ok;
  in.install_disabled = install_disabled_;
  in.managed_by_msi = install_.managed_by_msi;
  return uistate::ChromeForLang(in);
}

std::string Controller::Language() const {
  std::shared_lock lock(mu_);
  return language_;
}

void Controller::SetLanguage(const std::string& code) {
  if (uistate::NormalizeLanguage(code) != code) return;  // not a catalogue language
  std::string old;
  {
    std::unique_lock lock(mu_);
    if (code == language_) return;
    old = std::exchange(language_, code);
    status_.error = i18n::Retranslate(old, code, status_.error);
  }
  // The update error and panel lines are the checker's.
  updates_->Retranslate(old, code);
  Notify();
}

std::optional<signaling::ConsentRequest> Controller::PendingConsent() { return intake_.Pending(); }

std::shared_ptr<signaling::Client> Controller::CurrentClient() const {
  std::shared_lock lock(mu_);
  return client_;
}

bool Controller::IsCurrentClient(const signaling::Client* client) const {
  if (!client) return false;
  std::shared_lock lock(mu_);
  return !quitting_ && client == client_.get();
}

bool Controller::Copied() const { return actions_.Copied(); }

bool Controller::DetailsExpanded() const { return actions_.DetailsExpanded(); }

// ---- Update offer ----

void Controller::DismissUpdate() { updates_->DismissUpdate(); }

void Controller::Upgrade() { updates_->Upgrade(); }

// ---- Consent: the intake decides ----

void Controller::MarkConsentShown(const std::string& request_id) {
  intake_.MarkConsentShown(request_id);
}

std::chrono::nanoseconds Controller::ConsentApproveWait(const std::string& request_id) {
  return intake_.ConsentApproveWait(request_id);
}

bool Controller::ConsentDecided(const std::string& request_id) const {
  return intake_.ConsentDecided(request_id);
}

Result<void> Controller::ApproveConsent(const std::string& request_id,
                                        const std::vector<std::string>& permissions,
                                        bool allow_audio) {
  return intake_.ApproveConsent(request_id, permissions, allow_audio);
}

Result<void> Controller::DenyConsent(const std::string& request_id) {
  return intake_.DenyConsent(request_id);
}

void Controller::MarkConsentDecided(const std::string& request_id) {
  intake_.MarkConsentDecided(request_id);
}

// ---- Session actions ----

void Controller::CopyCode() { actions_.CopyCode(); }
void Controller::End() { actions_.End(); }
void Controller::TurnOffAudio() { actions_.TurnOffAudio(); }
bool Controller::ClearReattach() { return actions_.ClearReattach(); }
void Controller::CancelPreApproval() { actions_.CancelPreApproval(); }
void Controller::DismissPreApprovalReceipt() { actions_.DismissPreApprovalReceipt(); }
bool Controller::CancelRestart() { return actions_.CancelRestart(); }
void Controller::Reconnect() { actions_.Reconnect(); }
Result<FileOffer> Controller::BeginFileOffer() { return actions_.BeginFileOffer(); }
void Controller::SendFileFor(const FileOffer& offer, const std::string& path) {
  actions_.SendFileFor(offer, path);
}
void Controller::SendFile(const std::string& path) { actions_.SendFile(path); }
void Controller::OpenFolder() { actions_.OpenFolder(); }
void Controller::ToggleDetails() { actions_.ToggleDetails(); }

// ---- Fraud reports ----

Result<void> Controller::ReportFraud() { return fraud_.ReportFraud(); }
Result<void> Controller::ReportFraudConsent(const std::string& request_id) {
  return fraud_.ReportFraudConsent(request_id);
}
void Controller::DismissFraudReceipt() { fraud_.DismissFraudReceipt(); }

void Controller::RefreshFraudViewLocked() {
  const FraudView v = fraud_.View(status_.active, status_.session_id);
  status_.fraud_report = {
      .active = v.active, .recent_operator = v.recent_operator, .receipt = v.receipt};
}

}  // namespace qv::hostui
