// The client under test on a fake clock and a scripted transport, shared by
// the client's and the dispatcher's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "signaling/client.h"
#include "signaling/fake_transport.h"
#include "testing/log_capture.h"

namespace qv::signaling {

// The approval and session state that later features set; tests set it here
// directly, as "session_connected" will.
class ClientTestAccess {
 public:
  static void SetSession(Client& c, const std::string& session_id) {
    std::lock_guard lock(c.mu_);
    c.session_id_ = session_id;
  }
  static void Approve(Client& c, const std::string& session_id, const std::string& proof,
                      std::uint64_t generation) {
    std::lock_guard lock(c.mu_);
    c.session_id_ = session_id;
    c.approved_session_id_ = session_id;
    c.approved_request_id_ = "req-1";
    c.approved_admin_id_ = "admin-1";
    c.resume_proof_ = proof;
    c.resume_generation_ = generation;
    c.approved_h264_policy_ = video::NewH264SessionPolicy(false);
  }
  static void SetProof(Client& c, const std::string& proof) {
    std::lock_guard lock(c.mu_);
    c.resume_proof_ = proof;
  }
  static void SetPeer(Client& c, std::shared_ptr<Peer> peer) {
    std::lock_guard lock(c.mu_);
    c.peer_ = std::move(peer);
    c.peer_ready_ = true;
  }
  static PeerAttempt CurrentAttempt(Client& c) {
    std::lock_guard lock(c.mu_);
    c.active_offer_attempt_ = ++c.offer_attempt_;
    PeerAttempt a;
    a.attempt = c.active_offer_attempt_;
    a.grant_generation = c.grant_generation_;
    a.media_generation = c.resume_generation_;
    a.session_id = c.approved_session_id_;
    a.request_id = c.approved_request_id_;
    a.admin_id = c.approved_admin_id_;
    a.h264_policy = c.approved_h264_policy_;
    return a;
  }
  // The operator key the approval pinned, and the rights the service
  // confirmed.
  static void PinKey(Client& c, std::shared_ptr<const pqsession::OperatorKey> key) {
    std::lock_guard lock(c.mu_);
    c.approved_client_key_ = std::move(key);
  }
  static void SetPermissions(Client& c, std::vector<std::string> rights) {
    std::lock_guard lock(c.mu_);
    c.approved_permissions_ = std::move(rights);
  }
  // The ids the service's confirmation carries.
  static void SetConfirmation(Client& c, const std::string& agent_id,
                              const std::string& admin_instance) {
    std::lock_guard lock(c.mu_);
    c.approved_agent_id_ = agent_id;
    c.approved_admin_instance_ = admin_instance;
  }
  static void SetTURN(Client& c, std::optional<TURNCredentials> turn) {
    std::lock_guard lock(c.mu_);
    c.turn_credentials_ = std::move(turn);
  }
  static void SetClipboard(Client& c, std::shared_ptr<clipboard::Watcher> w) {
    std::lock_guard lock(c.mu_);
    c.clipboard_host_ = std::move(w);
  }
  // Installs a backend without the witness refresh SetDesktopBackend starts.
  static void SetBackend(Client& c, std::shared_ptr<webrtc::capturesource::DesktopBackend> b) {
    std::lock_guard lock(c.mu_);
    c.desktop_backend_ = std::move(b);
  }
  static std::size_t BufferedICE(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.pending_ice_.size();
  }
  // Waits for the offers, answers and recoveries queued so far.
  static bool DrainMedia(Client& c) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    if (!c.media_ops_.Post([done] { done->set_value(); })) return false;
    return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  static std::optional<PathPolicy> HeldPathPolicy(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.path_policy_;
  }
  static void Fence(Client& c) {
    std::lock_guard lock(c.mu_);
    c.FenceLocked();
  }
  static void SetResumeExpiry(Client& c, std::optional<Clock::WallTime> t) {
    std::lock_guard lock(c.mu_);
    c.resume_expiry_ = t;
  }
  // The approval as the consent decision leaves it: the operator's cleaned
  // e-mail and, for a local approval, the rights the user granted.
  static void ApproveAs(Client& c, const std::string& session_id, const std::string& email,
                        std::optional<std::vector<std::string>> local_permissions) {
    Approve(c, session_id, "", 0);
    std::lock_guard lock(c.mu_);
    c.approved_admin_email_ = email;
    c.local_approval_set_ = local_permissions.has_value();
    c.local_permissions_ = local_permissions.value_or(std::vector<std::string>{});
    c.approved_permissions_.reset();
  }
  static void Publish(Client& c, SessionState s) { c.PublishState(std::move(s)); }
  static SessionState CurrentState(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.CurrentStateLocked("");
  }
  static std::optional<std::vector<std::string>> ApprovedPermissions(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.approved_permissions_;
  }
  static std::optional<Clock::WallTime> ResumeExpiry(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.resume_expiry_;
  }
  static std::uint64_t ResumeGeneration(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.resume_generation_;
  }
  static bool Suspended(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.suspended_;
  }
  static std::string SessionID(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.session_id_;
  }
  static std::shared_ptr<commandexec::Host> CommandHost(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.command_host_;
  }
  static std::shared_ptr<filetransfer::Host> FileHost(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.file_host_;
  }
  static Clock::WallTime CapServerExpiry(Client& c, Clock::WallTime server) {
    std::lock_guard lock(c.mu_);
    return c.CapServerRecoveryExpiryLocked(server);
  }
  // How long a connection may stay silent; read when the reader starts on it.
  static void SetReadWait(Client& c, std::chrono::nanoseconds d) {
    std::lock_guard lock(c.mu_);
    c.read_wait_ = d;
  }
  static void SetCode(Client& c, const std::string& code) {
    std::lock_guard lock(c.mu_);
    c.session_code_value_ = code;
  }
  static std::shared_ptr<ConsentHandler> ConsentHandlerOf(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.consent_handler_;
  }
  // The pending consent's request id ("" when none).
  static std::string PendingConsent(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.pending_consent_ ? c.pending_consent_->request_id : std::string();
  }
  static std::shared_ptr<video::H264SessionPolicy> H264Policy(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.approved_h264_policy_;
  }
  static std::uint64_t GrantGeneration(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.grant_generation_;
  }
  static bool LockGated(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.lock_gated_;
  }
  static void SetLockGated(Client& c, bool gated) {
    std::lock_guard lock(c.mu_);
    c.lock_gated_ = gated;
  }
  static void SetCommandHost(Client& c, std::shared_ptr<commandexec::Host> host) {
    std::lock_guard lock(c.mu_);
    c.command_host_ = std::move(host);
  }
  static void SetClosed(Client& c) {
    std::lock_guard lock(c.mu_);
    c.closed_ = true;
  }
  // Runs `fn` on the client's standing permissions with the state lock held,
  // as the client's own "Locked" calls do.
  template <class F>
  static auto WithStanding(Client& c, F fn) {
    std::lock_guard lock(c.mu_);
    return fn(*c.standing_);
  }
  static std::string ApprovedRequest(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.approved_request_id_;
  }
};

namespace testing_fixture {

using namespace std::chrono_literals;

// A peer that only records restarts and its close.
class RecordingPeer final : public Peer {
 public:
  Result<std::string> HandleOffer(const std::string&) override { return std::string("{}"); }
  Result<void> HandleAnswer(const std::string&) override { return {}; }
  Result<std::string> GetPendingLocalOffer() override { return std::string(); }
  Result<void> AddICECandidate(const std::string&) override { return {}; }
  std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      const std::string&) override {
    return std::nullopt;
  }
  void TriggerIceRestart(const std::string& reason) override {
    std::lock_guard lock(mu);
    restarts.push_back(reason);
  }
  void Close() override { closed = true; }
  std::mutex mu;
  std::vector<std::string> restarts;
  std::atomic<bool> closed{false};
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { NewClient(); }

  ~ClientTest() override {
    client_.reset();
    if (connect_.valid()) connect_.wait();
  }

  void NewClient(double r = 0.5) {
    ClientOptions options;
    options.random = [r] { return r; };
    options.new_uuid = [this] { return Sprintf("uuid-%d", ++uuids_); };
    options.build = [] {
      buildinfo::Version v;
      v.version = "dev";
      return v;
    };
    options.seams = seams_;
    options.download_root = download_root_;
    options.peer_factory = peer_factory_;
    options.new_clipboard = new_clipboard_;
    options.session_source_start_usable = start_usable_;
    options.session_source_first_frame = first_frame_;
    AgentInfo agent;
    agent.machine_id = "host-42";
    agent.hostname = "host";
    agent.os = "linux";
    agent.os_version = "12";
    client_ = std::make_unique<Client>("wss://example.test/ws", agent, dialer_, clock_, options);
    client_->SetStateHandler([this](const SessionState& s) {
      std::lock_guard lock(states_mu_);
      states_.push_back(s);
      states_cv_.notify_all();
    });
  }

  void StartConnect() {
    connect_ = std::async(std::launch::async, [this] { return client_->Connect(); });
  }

  // Connects over a new link and waits until the reader waits on it.
  std::shared_ptr<FakeLink> Connected() {
    auto link = std::make_shared<FakeLink>(clock_);
    dialer_.PushLink(link);
    StartConnect();
    EXPECT_EQ(connect_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(connect_.get().has_value());
    EXPECT_TRUE(link->AwaitWritten(1));
    // The heartbeat and the reader's idle deadline.
    EXPECT_TRUE(clock_.AwaitPendingTimers(2));
    return link;
  }

  // Delivers a frame the client answers with a log line, and waits for that
  // line: the reader has handled everything delivered before and then waits
  // again with a fresh idle deadline.
  void Sync(FakeLink& link, std::size_t pending_after) {
    const std::string mark = Sprintf("mark-%d", ++marks_);
    link.DeliverText(R"({"type":"error","payload":{"code":")" + mark + R"(","message":"m"}})");
    ASSERT_TRUE(log_.Await("Error from server: " + mark + " - m"));
    ASSERT_TRUE(clock_.AwaitPendingTimers(pending_after));
  }

  void SuspendWhileReconnecting() {
    auto link = Connected();
    ClientTestAccess::Approve(*client_, "s1", "proof-1", 4);
    Sync(*link, 2);
    dialer_.PushError(Error::New("refused"));
    link->Drop();
    ASSERT_TRUE(AwaitState("suspended", "transport_lost"));
    ASSERT_TRUE(log_.Await("Reconnect failed: refused, retrying in 1s..."));
    ASSERT_TRUE(clock_.AwaitPendingTimers(3));
    clock_.Advance(1s);
    ASSERT_TRUE(dialer_.AwaitDials(3));
  }

  bool AwaitState(const std::string& state, const std::string& reason, std::size_t n = 1) {
    std::unique_lock lock(states_mu_);
    return states_cv_.wait_for(lock, 10s, [&] { return CountLocked(state, reason) >= n; });
  }
  std::vector<SessionState> States() {
    std::lock_guard lock(states_mu_);
    return states_;
  }
  std::optional<SessionState> LastState(const std::string& state, const std::string& reason) {
    std::lock_guard lock(states_mu_);
    for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
      if (it->state == state && it->reason == reason) return *it;
    }
    return std::nullopt;
  }

  static std::string Field(const std::string& frame, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const auto at = frame.find(needle);
    if (at == std::string::npos) return "";
    const auto start = at + needle.size();
    return frame.substr(start, frame.find('"', start) - start);
  }
  static std::string TypeOf(const std::string& frame) { return Field(frame, "type"); }

  FakeClock clock_;
  FakeDialer dialer_;
  test::LogCapture log_;
  ClientSeams* seams_ = nullptr;
  std::function<Result<std::string>()> download_root_;
  PeerFactory peer_factory_;
  std::function<std::shared_ptr<clipboard::Watcher>(clipboard::WatcherOptions)> new_clipboard_;
  std::function<bool()> start_usable_;
  std::function<Result<void>()> first_frame_;
  std::unique_ptr<Client> client_;
  std::future<Result<void>> connect_;
  int uuids_ = 0;
  int marks_ = 0;

 private:
  std::size_t CountLocked(const std::string& state, const std::string& reason) {
    std::size_t n = 0;
    for (const auto& s : states_) n += s.state == state && s.reason == reason;
    return n;
  }
  std::mutex states_mu_;
  std::condition_variable states_cv_;
  std::vector<SessionState> states_;
};

}  // namespace testing_fixture

}  // namespace qv::signaling
