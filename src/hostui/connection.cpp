// The connection lifecycle: one signaling client at a time, made with the
// host's identity and handlers, connected, watched until it ends and then
// replaced; and the intake of what it reports into the status.
#include <algorithm>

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

void ClientConsentHandler::OnConsentClosed(const std::string& request_id,
                                           const std::string& reason) {
  if (intake_) intake_->OnConsentClosed(from_, request_id, reason);
}

void ClientConsentHandler::OnConsentRequest(const signaling::ConsentRequest& request) {
  if (intake_) intake_->OnConsentRequest(from_, request);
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
        if (dropped) retired_ = dropped.get();
        status_.pending = false;
      }
    }
    if (state.Missing()) {
      // The gate connects again once the permissions are back.
      if (consent_) consent_->DropPending();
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
  InstallHandlers(client, install);
  capture_.ConfigureDesktopBackend(*client, install);

  {
    std::unique_lock lock(mu_);
    if (connect_gen_ != *gen || quitting_) {
      lock.unlock();
      client->Close();
      return;
    }
    client_ = client;
    install_ = install;
    retired_ = nullptr;
    lost_ = nullptr;
    status_ = uistate::Status{};
    consent_open_ = false;
  }
  if (consent_) consent_->DropPending();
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
  Spawn([this, client = std::move(client)](std::stop_token st) mutable {
    WatchClient(std::move(client), st);
  });
}

void Controller::InstallHandlers(const std::shared_ptr<signaling::Client>& client,
                                 const desktopinstall::State& install) {
  signaling::Client* from = client.get();
  // TODO(issue 46): the diagnostics uploader, emergency notices, audio
  // status, abuse-report acknowledgements and the owner-reach probe join
  // here once the client offers their slots.
  client->SetConsentHandler(std::make_shared<ClientConsentHandler>(consent_, *client));
  client->SetStateHandler([line = line_, from](const signaling::SessionState& s) {
    line->Call([&](Controller& c) { c.HandleSessionState(from, s); });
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
    client->SetHostProver(std::move(prover));
  }
  // TODO(issue 46): the computer-state handler of account linking.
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
    closed_on_purpose_.push_back(client.get());
  }
  return client->RevokeAndClose(kRevokeLimit);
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
  {
    std::unique_lock lock(mu_);
    if (!ReportsToStatusLocked(from, &st)) return;
    auto& s = status_;
    s.connected = true;
    s.state = st.state;
    if (!st.session_id.empty()) s.session_id = st.session_id;
    if (!st.code.empty()) s.session_code = st.code;
    // The client reports no reattach, return, upload or pre-approval
    // details yet; they stay empty.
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
  Notify();
  if (st.state == "ended") {
    capture_.RetireBrokerTo("own");
  } else if (st.state == "active") {
    capture_.ActivateCommittedBrokerTarget();
  } else if (st.state == "suspended" || st.state == "recovering") {
    capture_.RetireBrokerTo("");
  }
  // TODO(issue 46): keep-awake follows the pre-approval and the fraud report
  // observes the state here, once the session actions and fraud reports land.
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

}  // namespace qv::hostui
