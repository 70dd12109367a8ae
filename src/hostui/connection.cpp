// The connection lifecycle: one signaling client at a time, made with the
// host's identity and handlers, connected, watched until it ends and then
// replaced; the intake of what it reports into the status; and what the
// owned components (consent intake, session actions, fraud reports) ask of
// the controller.
#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/controller.h"
#include "signaling/service_connection.h"

namespace qv::hostui {

namespace {

// Ends the attempt's "connecting" mark on every way out of Connect.
class ConnectGuard {
 public:
  ConnectGuard(std::function<void()> end) : end_(std::move(end)) {}
  ~ConnectGuard() { Release(); }
  void Release() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

void ClearSessionFields(uistate::Status& s) {
  s.active = false;
  s.active_admin.clear();
  s.active_admin_name.clear();
  s.admin_name_for.clear();
  s.recovering = false;
  s.recovering_since = {};
  s.pending = false;
  s.resume_deadline.clear();
  s.permissions.clear();
}

// A client's consent handler: the intake's own for that client, reached
// through the controller's line so that a client outliving the controller
// calls nothing freed.
class LineConsentHandler final : public signaling::ConsentHandler {
 public:
  LineConsentHandler(std::shared_ptr<ControllerLine> line,
                     std::shared_ptr<signaling::ConsentHandler> intake,
                     std::shared_ptr<signaling::ConsentHandler> tap)
      : line_(std::move(line)), intake_(std::move(intake)), tap_(std::move(tap)) {}

  void OnConsentRequest(const signaling::ConsentRequest& request) override {
    line_->Call([&](Controller&) {
      intake_->OnConsentRequest(request);
      if (tap_) tap_->OnConsentRequest(request);
    });
  }
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override {
    line_->Call([&](Controller&) {
      intake_->OnConsentClosed(request_id, reason);
      if (tap_) tap_->OnConsentClosed(request_id, reason);
    });
  }

 private:
  const std::shared_ptr<ControllerLine> line_;
  const std::shared_ptr<signaling::ConsentHandler> intake_;
  const std::shared_ptr<signaling::ConsentHandler> tap_;
};

}  // namespace

Controller* ControllerLine::Enter() {
  std::lock_guard lock(mu_);
  if (controller_ != nullptr) ++inside_;
  return controller_;
}

void ControllerLine::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

void ControllerLine::Cut() {
  std::unique_lock lock(mu_);
  controller_ = nullptr;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

std::optional<std::uint64_t> Controller::BeginConnect() {
  std::unique_lock lock(mu_);
  if (quitting_ || connecting_) return std::nullopt;
  connecting_ = true;
  return ++connect_gen_;
}

void Controller::EndConnect(std::uint64_t generation) {
  std::unique_lock lock(mu_);
  if (connect_gen_ == generation) connecting_ = false;
}

signaling::AgentInfo Controller::HostIdentity() {
  auto agent = agent_info_ ? agent_info_() : signaling::LocalAgentInfo(clock_);
  agent.os = "linux";
  if (!os_version_.empty()) agent.os_version = os_version_;
  return agent;
}

void Controller::Connect() {
  capture_.RetireBrokerTo("");
  const auto gen = BeginConnect();
  if (!gen) return;
  ConnectGuard guard([this, g = *gen] { EndConnect(g); });
  // The account state is read once per process, before the first client
  // reports a computer state.
  account_.LoadLocalState();

  if (permissions_fn_) {
    const auto state = permissions_fn_();
    std::shared_ptr<signaling::Client> dropped;
    {
      std::unique_lock lock(mu_);
      permissions_ = state;
      status_.local_permissions = state;
      if (connect_gen_ != *gen) return;
      if (state.Missing()) {
        dropped = std::move(client_);
        session_.reset();
        if (dropped) retired_ = dropped.get();
        status_.pending = false;
        intake_.Clear();
      }
    }
    if (state.Missing()) {
      // The gate connects again once the permissions are back.
      if (dropped) dropped->Close();
      UpdateStatus([](uistate::Status& s) {
        s.connected = false;
        s.state.clear();
        s.error.clear();
        ClearSessionFields(s);
      });
      return;
    }
  }

  if (!new_client_) return;
  const desktopinstall::State install = install_state_();
  auto client = new_client_(server_url_, HostIdentity());
  if (!client) return;
  const auto session = WrapClient(client);
  InstallHandlers(client, session, install);
  capture_.ConfigureDesktopBackend(*client, install);

  // The client this one replaces may be held nowhere else: it goes after the
  // lock is released, since closing it reports back into the controller.
  std::shared_ptr<signaling::Client> replaced;
  std::shared_ptr<SessionClient> replaced_session;
  {
    std::unique_lock lock(mu_);
    if (connect_gen_ != *gen || quitting_) {
      lock.unlock();
      client->Close();
      return;
    }
    replaced = std::exchange(client_, client);
    replaced_session = std::exchange(session_, session);
    install_ = install;
    retired_ = nullptr;
    lost_ = nullptr;
    status_ = uistate::Status{};
    consent_open_ = false;
    // A request of an earlier client can no longer be answered.
    intake_.Clear();
    RefreshFraudViewLocked();
  }
  replaced_session.reset();
  replaced.reset();
  Notify();

  if (auto ok = client->Connect(); !ok) {
    std::string lost;
    {
      std::unique_lock lock(mu_);
      // Closed before it connected: no watcher will look for it.
      std::erase(closed_on_purpose_, client.get());
      if (client_ != client || quitting_) return;
      lost = i18n::T(language_, "host.error.connectionLost");
    }
    UpdateStatus([&](uistate::Status& s) {
      s.connected = false;
      s.error = lost;
    });
    return;
  }
  guard.Release();
  if (taps_.connected) taps_.connected();
  Spawn([this, client = std::move(client)](std::stop_token st) mutable {
    WatchClient(std::move(client), st);
  });
}

void Controller::InstallHandlers(const std::shared_ptr<signaling::Client>& client,
                                 const std::shared_ptr<SessionClient>& session,
                                 const desktopinstall::State& install) {
  signaling::Client* from = client.get();
  // TODO(issue 46): emergency notices and the owner-reach probe join here
  // once the client offers their slots.
  client->SetAbuseReportAckHandler([line = line_](const signaling::AbuseReportAckPayload& a) {
    line->Call([&](Controller& c) { c.fraud_.HandleAbuseReportAck(a); });
  });
  client->SetAudioStatusHandler([line = line_](const audiohost::Status& a) {
    line->Call(
        [&](Controller& c) { c.parts_.AudioStatus(a.granted, a.capturing, a.paused, a.off); });
  });
  if (diagnostics_) client->SetDiagnosticsUploader(diagnostics_);
  client->SetConsentHandler(
      std::make_shared<LineConsentHandler>(line_, intake_.HandlerFor(session), taps_.consent));
  client->SetStateHandler([line = line_, from](const signaling::SessionState& s) {
    line->Call([&](Controller& c) {
      c.HandleSessionState(from, s);
      if (c.taps_.state) c.taps_.state(s);
    });
  });
  client->SetFileEventHandler([line = line_, from](const filetransfer::Event& e) {
    line->Call([&](Controller& c) { c.HandleFileEvent(from, e); });
  });
  client->SetNetworkHintHandler([line = line_, from](bool blocked) {
    line->Call([&](Controller& c) { c.HandleNetworkHint(from, blocked); });
  });
  capture_.InstallLockProbes(*client);
  // An unsigned build, or one without a key store, gets no prover: the
  // client then runs without host proofs.
  if (auto prover =
          hostbroker::HostProver(install.running_installed, install.installed, prover_env_)) {
    account_.SetEnroller(prover);
    client->SetHostProver(std::move(prover));
  } else {
    account_.SetEnroller(nullptr);
  }
  client->SetComputerStateHandler([line = line_, from](const signaling::ComputerStatePayload& p) {
    line->Call([&](Controller& c) { c.account_.OnComputerState(from, p); });
  });
}

void Controller::WatchClient(std::shared_ptr<signaling::Client> client, std::stop_token stop) {
  if (!client->Done().Wait(stop)) return;
  bool on_purpose = false;
  std::string lost;
  {
    std::unique_lock lock(mu_);
    const auto it = std::find(closed_on_purpose_.begin(), closed_on_purpose_.end(), client.get());
    on_purpose = it != closed_on_purpose_.end();
    if (on_purpose) closed_on_purpose_.erase(it);
    if (client_ != client || quitting_) return;
    lost = i18n::T(language_, "host.error.connectionLost");
    if (!on_purpose) lost_ = client.get();
  }
  // A client the controller closed itself (the user ended the session) has
  // already shown how it ended; only a client that ended on its own lost
  // the connection.
  if (!on_purpose) {
    UpdateStatus([&](uistate::Status& s) {
      s.connected = false;
      s.state = "ended";
      s.error = lost;
      ClearSessionFields(s);
    });
  }
  Spawn([this](std::stop_token) { Connect(); });
}

bool Controller::RevokeAndCloseClient(const std::shared_ptr<signaling::Client>& client) {
  if (!client) return false;
  {
    std::unique_lock lock(mu_);
    NoteClosedOnPurposeLocked(client.get());
  }
  return client->RevokeAndClose(kRevokeLimit);
}

void Controller::NoteClosedOnPurposeLocked(const signaling::Client* client) {
  if (client) closed_on_purpose_.push_back(client);
}

bool Controller::ReportsToStatusLocked(const signaling::Client* from,
                                       const signaling::SessionState* state) const {
  if (quitting_ || !from || from == lost_) return false;
  if (from == client_.get()) return true;
  // A client let go of still ends visibly until its successor is adopted;
  // anything else it says is stale.
  return state && state->state == "ended" && !client_ && from == retired_;
}

void Controller::HandleSessionState(const signaling::Client* from,
                                    const signaling::SessionState& st) {
  std::shared_ptr<SessionClient> session;
  {
    std::unique_lock lock(mu_);
    if (!ReportsToStatusLocked(from, &st)) return;
    if (from == client_.get()) session = session_;
    auto& s = status_;
    s.connected = true;
    s.state = st.state;
    if (!st.session_id.empty()) s.session_id = st.session_id;
    if (!st.code.empty()) s.session_code = st.code;
    // The standing facts ride on every state; pre-approval is not in this
    // build and stays empty.
    s.restarting = st.restarting;
    s.reattach_notices.clear();
    for (const auto& n : st.reattach_notices) {
      auto until = ParseRFC3339(n.until);
      s.reattach_notices.push_back({n.operator_name, until ? *until : uistate::Time{}});
    }
    s.returned.reset();
    if (st.returned) {
      auto at = ParseRFC3339(st.returned->at);
      s.returned = uistate::ReturnedNotice{st.returned->operator_name, at ? *at : uistate::Time{}};
    }
    if (auto at = ParseRFC3339(st.diag_uploaded_at); at) s.diag_uploaded_at = *at;
    const auto lost = [&] { return i18n::T(language_, "host.error.connectionLost"); };
    if (st.state == "ended") {
      ClearSessionFields(s);
      s.error = st.reason == "transport_lost" ? lost() : std::string();
    } else if (st.state == "active" || st.state == "approving") {
      s.active = true;
      if (st.session_id != s.admin_session_id) {
        s.active_admin.clear();
        s.active_admin_name.clear();
        s.admin_name_for.clear();
        s.admin_session_id = st.session_id;
      }
      if (!st.admin_email.empty()) {
        s.active_admin = st.admin_email;
        if (s.admin_name_for != st.admin_email) {
          s.active_admin_name.clear();
          s.admin_name_for.clear();
        }
      }
      if (st.state == "approving") {
        s.active_admin_name.clear();
        s.admin_name_for.clear();
        if (!st.admin_name.empty() && !st.admin_email.empty()) {
          s.active_admin_name = st.admin_name;
          s.admin_name_for = st.admin_email;
        }
      }
      s.recovering = false;
      s.recovering_since = {};
      s.resume_deadline.clear();
      s.pending = false;
      s.error.clear();
    } else if (st.state == "waiting") {
      ClearSessionFields(s);
      s.local_network_blocked = false;
      s.error.clear();
    } else if (st.state == "suspended" || st.state == "recovering") {
      if (!s.recovering) s.recovering_since = clock_.Now();
      s.active = true;
      s.recovering = true;
      s.resume_deadline = st.expires_at ? FormatRFC3339(*st.expires_at) : std::string();
      s.pending = false;
      s.error.clear();
    } else if (st.state == "requesting" || st.state == "restart_pending") {
      s.error.clear();
    }
  }
  // The reportable session follows the states of the current client only.
  if (session) fraud_.ObserveState(session, st);
  UpdateStatus([](uistate::Status&) {});
  if (st.state == "ended") {
    capture_.RetireBrokerTo("own");
  } else if (st.state == "active") {
    capture_.ActivateCommittedBrokerTarget();
  } else if (st.state == "suspended" || st.state == "recovering") {
    capture_.RetireBrokerTo("");
  }
  // TODO(issue 46): keep-awake follows the pre-approval once the client
  // reports it.
}

void Controller::HandleFileEvent(const signaling::Client* from, const filetransfer::Event& e) {
  {
    std::unique_lock lock(mu_);
    if (!ReportsToStatusLocked(from, nullptr)) return;
    auto& f = status_.file;
    f.direction = e.direction;
    if (!e.name.empty()) f.name = e.name;
    if (e.total > 0) f.total = e.total;
    f.bytes = e.bytes;
    if (!e.destination.empty()) f.destination = e.destination;
    f.error = e.error;
    if (e.state == "ended") {
      f = {};
    } else if (e.state == "failed" || e.state == "complete") {
      f.active = false;
    } else if (e.state == "offered" || e.state == "started" || e.state == "progress") {
      f.active = true;
    }
  }
  Notify();
}

void Controller::HandleNetworkHint(const signaling::Client* from, bool blocked) {
  {
    std::unique_lock lock(mu_);
    if (!ReportsToStatusLocked(from, nullptr)) return;
    status_.local_network_blocked = blocked;
  }
  Notify();
}

void Controller::RefreshFileStatus() {
  const auto client = CurrentClient();
  if (!client) return;
  const auto [st, present] = client->FileStatus();
  std::unique_lock lock(mu_);
  if (client_ != client) return;
  auto& f = status_.file;
  if (!present) {
    f = {};
    return;
  }
  f.granted = true;
  if (!st.destination.empty()) f.destination = st.destination;
  if (st.active) {
    f.active = true;
    f.direction = st.direction;
    f.name = st.name;
    f.bytes = st.bytes;
    f.total = st.total;
  }
}

// ---- What the owned components ask of the controller ----

std::shared_ptr<SessionClient> Controller::Parts::CurrentClient() {
  std::shared_lock lock(c_.mu_);
  return c_.quitting_ ? nullptr : c_.session_;
}

// The fraud reports' view lives in the status, so every change refreshes it.
void Controller::Parts::Changed() {
  c_.UpdateStatus([](uistate::Status&) {});
}

// Only the personal account linked on this computer counts as its owner.
bool Controller::Parts::IsLinkedOwner(const std::string& admin_id) {
  return c_.account_.LocalOwnerIs(admin_id);
}

std::optional<AccountClient> Controller::Parts::CurrentAccountClient() {
  std::shared_ptr<signaling::Client> client = c_.CurrentClient();
  if (!client) return std::nullopt;
  AccountClient a;
  a.id = client.get();
  a.state = client->ComputerState();
  a.enroll_modes = client->EnrollModes();
  a.proven_kfp = client->ProvenKFP();
  return a;
}

bool Controller::Parts::SessionBusy() {
  const bool held = c_.intake_.Pending().has_value();
  std::shared_lock lock(c_.mu_);
  const auto& s = c_.status_;
  return s.pending || s.active || s.recovering || s.restarting || c_.consent_open_ || held;
}

bool Controller::Parts::OperatorBlocked(const std::string& admin_id) {
  return c_.fraud_.IsBlocked(admin_id);
}

void Controller::Parts::ConsentChanged(bool arrived) {
  c_.UpdateStatus([&](uistate::Status& s) {
    s.pending = c_.intake_.Pending().has_value();
    if (arrived) s.error.clear();
  });
}

void Controller::Parts::ConsentApproved(const signaling::ConsentRequest& request,
                                        const std::vector<std::string>&) {
  c_.fraud_.NoteApproved(request);
}

void Controller::Parts::Post(std::function<void()> task) {
  c_.Spawn([task = std::move(task)](std::stop_token) { task(); });
}

std::string Controller::Parts::SessionCode() {
  std::shared_lock lock(c_.mu_);
  return c_.status_.session_code;
}

std::string Controller::Parts::FileDestination() {
  std::shared_lock lock(c_.mu_);
  return c_.status_.file.destination;
}

// The client stays current and closes; its end is no lost connection, so the
// watcher connects again without the "No connection" card.
std::shared_ptr<SessionClient> Controller::Parts::ClearSessionForEnd() {
  std::unique_lock lock(c_.mu_);
  c_.intake_.Clear();
  ClearSessionFields(c_.status_);
  c_.fraud_.NoteEnded();
  if (c_.quitting_) return nullptr;
  c_.NoteClosedOnPurposeLocked(c_.client_.get());
  c_.RefreshFraudViewLocked();
  return c_.session_;
}

std::shared_ptr<SessionClient> Controller::Parts::DropClient() {
  std::unique_lock lock(c_.mu_);
  // A connect attempt under way is superseded and adopts nothing.
  ++c_.connect_gen_;
  c_.connecting_ = false;
  auto old = std::exchange(c_.session_, nullptr);
  if (auto client = std::exchange(c_.client_, nullptr)) c_.retired_ = client.get();
  c_.intake_.Clear();
  c_.status_.pending = false;
  return old;
}

void Controller::Parts::ReconnectStatus() {
  c_.capture_.RetireBrokerTo("");
  c_.UpdateStatus([](uistate::Status& s) {
    s.connected = false;
    s.state.clear();
    s.session_code.clear();
    s.error.clear();
    ClearSessionFields(s);
  });
}

void Controller::Parts::StartConnect() {
  c_.Spawn([c = &c_](std::stop_token) { c->Connect(); });
}

void Controller::Parts::RestartCancelled() {
  c_.UpdateStatus([](uistate::Status& s) { s.restarting = false; });
}

void Controller::Parts::PreApprovalCleared() {
  c_.UpdateStatus([](uistate::Status& s) {
    s.pre_approval_armed = false;
    s.pre_approval_expires_at.clear();
    s.pre_approval_granted_at.clear();
  });
}

void Controller::Parts::AudioStatus(bool granted, bool capturing, bool paused, bool off) {
  c_.UpdateStatus([&](uistate::Status& s) {
    s.audio = {.granted = granted, .capturing = capturing, .paused = paused, .off = off};
  });
}

void Controller::Parts::FileOfferFailed(const std::string& reason) {
  c_.UpdateStatus([&](uistate::Status& s) {
    s.file.active = true;
    s.file.error = reason;
  });
}

bool Controller::Parts::SessionActive(const std::string& session_id) {
  std::shared_lock lock(c_.mu_);
  return c_.status_.active && c_.status_.session_id == session_id;
}

std::string Controller::Parts::ActiveAdmin() {
  std::shared_lock lock(c_.mu_);
  return c_.status_.active_admin;
}

std::optional<signaling::ConsentRequest> Controller::Parts::PendingConsent() {
  return c_.intake_.Pending();
}

void Controller::Parts::DenyConsent(const std::string& request_id) {
  (void)c_.intake_.DenyConsent(request_id);
}

void Controller::Parts::End() { c_.actions_.End(); }

}  // namespace qv::hostui
