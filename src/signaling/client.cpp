#include "signaling/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;

double ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string RandomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// Go's Duration.Round(time.Millisecond): halves away from zero.
std::chrono::nanoseconds RoundToMillis(std::chrono::nanoseconds d) {
  const std::int64_t ms = 1'000'000;
  std::int64_t n = d.count();
  std::int64_t r = n % ms;
  if (n < 0) r = -r;
  std::int64_t down = n < 0 ? n + r : n - r;
  if (r + r < ms) return std::chrono::nanoseconds(down);
  return std::chrono::nanoseconds(n < 0 ? down - ms : down + ms);
}

std::chrono::nanoseconds NextBase(std::chrono::nanoseconds base) {
  return std::min<std::chrono::nanoseconds>(2 * base, Client::kMaxBackoff);
}

}  // namespace

const Error& ErrClientClosed() {
  static const Error err = Error::New("signaling client closed");
  return err;
}

Client::Client(std::string server_url, AgentInfo agent, Dialer& dialer, Clock& clock,
               ClientOptions options)
    : server_url_(std::move(server_url)),
      agent_(std::move(agent)),
      dialer_(dialer),
      clock_(clock),
      random_(options.random ? std::move(options.random) : ProcessRandom),
      new_uuid_(options.new_uuid ? std::move(options.new_uuid) : RandomUUID),
      build_(options.build ? std::move(options.build) : buildinfo::Current),
      standing_(options.seams != nullptr
                    ? nullptr
                    : std::make_unique<StandingPermissions>(*this, options.standing_limits)),
      seams_(options.seams != nullptr ? *options.seams : *standing_),
      new_clipboard_(std::move(options.new_clipboard)),
      download_root_(options.download_root ? std::move(options.download_root)
                                           : filetransfer::DefaultRoot),
      peer_factory_(std::move(options.peer_factory)),
      session_source_start_usable_(std::move(options.session_source_start_usable)),
      session_source_first_frame_(std::move(options.session_source_first_frame)) {
  instance_id_ = new_uuid_();
  callback_gate_->client = this;
  if (!session_source_start_usable_) session_source_start_usable_ = [] { return false; };
  if (!session_source_first_frame_) {
    session_source_first_frame_ = []() -> Result<void> {
      return Fail(Error::New("capture: the session source cannot start here"));
    };
  }
  if (!new_clipboard_) {
    new_clipboard_ = [&clock](clipboard::WatcherOptions o) {
      return clipboard::Watcher::New(clock, std::move(o), clipboard::PlatformDeps{});
    };
  }
}

Client::~Client() {
  Close();
  // The offers, answers and recoveries still queued find the client closed.
  media_ops_.Close();
  {
    // Waits for callbacks running now; later ones find no client.
    std::unique_lock gate(callback_gate_->mu);
    callback_gate_->client = nullptr;
  }
  async_.Close();
  {
    std::lock_guard lock(mu_);
    if (recovery_timer_) stale_timers_.push_back(std::move(recovery_timer_));
  }
  DrainStaleTimers();
  std::lock_guard lock(thread_mu_);
  if (reader_.joinable()) reader_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (reach_probe_.joinable()) reach_probe_.join();
  proof_tasks_.clear();  // joins them; Close ended their waits
}

void Client::SetStateHandler(std::function<void(const SessionState&)> handler) {
  std::lock_guard lock(mu_);
  state_handler_ = std::move(handler);
}

void Client::SetNetworkHintHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(mu_);
  network_hint_handler_ = std::move(handler);
}

void Client::EmitNetworkHint(bool hint) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mu_);
    handler = network_hint_handler_;
  }
  if (handler) handler(hint);
}

std::string Client::InstanceID() {
  std::lock_guard lock(mu_);
  return instance_id_;
}

// ---- Connection ---------------------------------------------------------------

bool Client::Stopping() const { return stop_.stop_requested() || done_.IsClosed(); }

bool Client::WaitClosed(std::chrono::nanoseconds d) {
  done_.WaitFor(clock_, d, stop_.get_token());
  return Stopping();
}

std::chrono::nanoseconds Client::Jittered(std::chrono::nanoseconds base) {
  const double r = random_();
  const auto spread =
      static_cast<std::int64_t>((2 * r - 1) * 0.2 * static_cast<double>(base.count()));
  return base + std::chrono::nanoseconds(spread);
}

Result<void> Client::Connect() {
  std::chrono::nanoseconds base = 1s;
  for (;;) {
    if (Stopping()) return Fail(ErrClientClosed());
    auto dialed = dialer_.Dial(stop_.get_token());
    if (dialed) {
      std::shared_ptr<Connection> conn(std::move(*dialed));
      {
        std::unique_lock lock(mu_);
        if (closed_) {
          lock.unlock();
          conn->Close();
          return Fail(ErrClientClosed());
        }
        conn_ = conn;
        ++conn_seq_;
        introduced_ = false;
      }
      log::Print("Connected to signaling server");
      {
        std::lock_guard lock(thread_mu_);
        if (!reader_.joinable()) reader_ = std::jthread([this] { ReadLoop(); });
      }
      SendRegistration();
      MarkIntroduced();
      std::lock_guard lock(thread_mu_);
      if (!heartbeat_.joinable() && !Stopping())
        heartbeat_ = std::jthread([this] { HeartbeatLoop(); });
      return {};
    }
    if (Stopping()) return Fail(ErrClientClosed());
    const auto delay = Jittered(base);
    log::Printf("Connection failed: %v, retrying in %v...", dialed.error(), RoundToMillis(delay));
    if (WaitClosed(delay)) return Fail(ErrClientClosed());
    base = NextBase(base);
  }
}

void Client::ReadLoop() {
  for (;;) {
    std::shared_ptr<Connection> conn;
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      wait = read_wait_ > 0ns ? read_wait_ : kReadWait;
      if (!conn) {
        if (closed_) CloseDone();
        return;
      }
    }
    bool held = false;
    for (;;) {
      auto frame = conn->Read(wait);
      if (!frame) {
        bool closed;
        {
          std::lock_guard lock(mu_);
          closed = closed_;
        }
        if (closed) {
          log::Print("WebSocket closed by client");
          CloseDone();
          return;
        }
        log::Printf("WebSocket read error: %v, invalidating local consent and reconnecting...",
                    frame.error());
        break;
      }
      if (!held) {
        held = true;
        reconnect_base_ = 1s;
      }
      HandleFrame(*frame);
      DrainStaleTimers();
    }
    HandleTransportLoss();
    if (!ReconnectWithBackoff(held)) return;
  }
}

void Client::HandleFrame(const Frame& frame) {
  if (frame.kind == FrameKind::kBinary) {
    log::Printf("Ignoring binary signaling frame (%d bytes)", frame.data.size());
    return;
  }
  auto m = DecodeMessage(frame.data);
  if (!m) {
    // The errors of DecodeMessage are fixed texts that never quote the frame.
    log::Printf("Failed to parse message: %v", m.error());
    return;
  }
  HandleMessage(*m);
}

void Client::HandleTransportLoss() {
  Peers peers;
  bool resumable;
  std::string session_id;
  std::string pending_consent;
  bool preapproval_use = false;
  std::optional<WallTime> expiry;
  std::shared_ptr<clipboard::Watcher> clipboard;
  std::shared_ptr<commandexec::Host> command;
  {
    std::lock_guard lock(mu_);
    peers = TakeLivePeersLocked();
    if (auto taken = TakePendingConsentLocked()) pending_consent = taken->request_id;
    resumable = !approved_session_id_.empty() && !session_id_.empty() && !resume_proof_.empty();
    clipboard = clipboard_host_;
    if (resumable) command = command_host_;
    turn_credentials_.reset();
    seams_.TransportLostLocked(resumable);
    session_id = session_id_;
    if (!approved_session_id_.empty() && !approved_admin_id_.empty()) {
      seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
    }
    preapproval_use = SuspendOrClearLocked(resumable);
  }
  DrainStaleTimers();
  seams_.DropOrphanKeyGrant();
  // Its running work belongs to the old connection.
  if (command) command->Fence();
  seams_.AfterTransportLoss(resumable);
  ClosePeers(peers);
  PauseClipboardWatcher(clipboard);
  if (!pending_consent.empty()) NotifyConsentClosed(pending_consent, "transport_lost");
  if (preapproval_use) seams_.RestorePreApprovalUse();
  if (resumable) {
    {
      std::lock_guard lock(mu_);
      expiry = resume_expiry_;
    }
    EmitState(session_id, "suspended", "transport_lost", expiry);
  } else {
    EmitState("", "ended", "transport_lost");
  }
}

bool Client::ReconnectWithBackoff(bool held) {
  auto stop_reconnecting = [this] {
    log::Print("Client closed, stopping reconnect attempts");
    CloseDone();
    return false;
  };
  std::chrono::nanoseconds base = 1s;
  if (!held) {
    // The link dropped before the service sent anything: a service that
    // accepts and drops at once must not be dialled in a tight loop, so the
    // back-off carries on from where the last dial left it.
    base = reconnect_base_;
    const auto delay = Jittered(base);
    log::Printf("Connection dropped before any message, retrying in %v...", RoundToMillis(delay));
    if (WaitClosed(delay)) return stop_reconnecting();
    base = NextBase(base);
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return stop_reconnecting();
    }
    auto dialed = dialer_.Dial(stop_.get_token());
    if (dialed) {
      std::shared_ptr<Connection> conn(std::move(*dialed));
      {
        std::unique_lock lock(mu_);
        if (closed_) {
          // Nothing would ever read or close it.
          lock.unlock();
          conn->Close();
          return stop_reconnecting();
        }
        conn_ = conn;
        ++conn_seq_;
        introduced_ = false;
      }
      reconnect_base_ = base;
      log::Print("Reconnected to signaling server");
      if (!TryResume()) SendRegistration();
      MarkIntroduced();
      return true;
    }
    const auto delay = Jittered(base);
    log::Printf("Reconnect failed: %v, retrying in %v...", dialed.error(), RoundToMillis(delay));
    if (WaitClosed(delay)) return stop_reconnecting();
    base = NextBase(base);
  }
}

bool Client::TryResume() {
  ResumePayload payload;
  std::string session_id;
  std::optional<WallTime> expiry;
  {
    std::unique_lock lock(mu_);
    if (approved_session_id_.empty() || session_id_.empty() || resume_proof_.empty()) return false;
    if (suspended_ && resume_expiry_ && !(clock_.Now() < *resume_expiry_)) {
      seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
      ClearConsentLocked();
      seams_.ClearRestartTicketLocked();
      session_id_.clear();
      lock.unlock();
      DrainStaleTimers();
      seams_.DropOrphanKeyGrant();
      return false;
    }
    payload = SuspendForResumeLocked();
    session_id = session_id_;
    expiry = resume_expiry_;
  }
  DrainStaleTimers();
  SendMessage("agent_resume", EncodePayload(payload));
  EmitState(session_id, "recovering", "", expiry);
  return true;
}

void Client::BeginResume(const std::string& reason) {
  ResumePayload payload;
  std::string session_id;
  std::optional<WallTime> expiry;
  {
    std::lock_guard lock(mu_);
    if (approved_session_id_.empty() || session_id_.empty() || resume_proof_.empty()) return;
    payload = SuspendForResumeLocked();
    session_id = session_id_;
    expiry = resume_expiry_;
  }
  DrainStaleTimers();
  SendMessage("agent_resume", EncodePayload(payload));
  EmitState(session_id, "recovering", reason, expiry);
}

void Client::SendRegistration() {
  AgentRegisterPayload p;
  bool probe;
  std::shared_ptr<hostkey::Prover> prover;
  {
    std::lock_guard lock(mu_);
    p.instance_id = instance_id_;
    prover = host_prover_;
    probe = seams_.OwnerReachProbeSetLocked();
  }
  // Read at every registration: the controller may have changed the prover.
  if (prover) p.host_key_alg = std::string(prover->Alg());
  const buildinfo::Version build = build_();
  // The answer of the probe the previous registration started: the first
  // registration of a client never claims the capability.
  p.owner_reach_capable = reach_capable_.load();
  if (probe) {
    std::lock_guard lock(thread_mu_);
    if (reach_probe_.joinable()) reach_probe_.join();
    reach_probe_ = std::jthread([this] { reach_capable_.store(seams_.ProbeOwnerReach()); });
  }
  p.machine_id = agent_.machine_id;
  p.hostname = agent_.hostname;
  p.os = agent_.os;
  p.os_version = agent_.os_version;
  p.device_id = agent_.device_id;
  p.build_id = build.version;
  p.build_time_utc = build.build_time_utc;
  p.facts = agent_.facts;
  p.pq_sessions = 1;
  SendMessage("agent_register", EncodePayload(p));
}

void Client::HeartbeatLoop() {
  while (!WaitClosed(kHeartbeatInterval)) {
    std::uint64_t introduced;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // The registration or resume is a connection's first frame.
      if (!introduced_) continue;
      introduced = conn_seq_;
    }
    // A tick never waits behind another writer: that frame keeps the link
    // alive as well.
    WriteFrame(EncodeMessage(Message{"agent_heartbeat", ""}), nullptr, /*wait_for_writer=*/false,
               introduced);
  }
}

void Client::MarkIntroduced() {
  std::lock_guard lock(mu_);
  introduced_ = true;
}

void Client::CloseDone() { done_.Close(); }

void Client::Close() {
  stop_.request_stop();
  Peers peers;
  std::shared_ptr<Connection> conn;
  std::string pending_consent;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    terminal_ = true;
    peers = TakeLivePeersLocked();
    conn = std::move(conn_);
    conn_.reset();
    pending_consent = ClearConsentLocked();
    seams_.ClearRestartTicketLocked();
    seams_.ClearOperatorApprovalsLocked();
    seams_.ClearPreApprovalLocked();
  }
  DrainStaleTimers();
  ClosePeers(peers);
  if (conn) conn->Close();
  if (!pending_consent.empty()) NotifyConsentClosed(pending_consent, "client_closed");
  EmitState("", "ended", "client_closed");
  // Whoever waits for the end (the controller, to connect again) must find
  // every state of this client handed over by then, its last "ended"
  // included; another thread may still be handing them over.
  AwaitStatesDelivered(std::chrono::seconds(2));
  CloseDone();
}

// ---- Writing ------------------------------------------------------------------

void Client::SendMessage(const std::string& type, std::string payload) {
  const std::string frame = EncodeMessage(Message{type, std::move(payload)});
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  WriteFrame(frame, nullptr, /*wait_for_writer=*/true);
}

bool Client::WriteData(const std::string& frame, const PeerAttempt* attempt) {
  return WriteFrame(frame, attempt, /*wait_for_writer=*/true);
}

bool Client::WriteFrame(const std::string& frame, const PeerAttempt* attempt, bool wait_for_writer,
                        std::uint64_t only_on) {
  std::unique_lock writer(write_mu_, std::defer_lock);
  if (wait_for_writer) {
    writer.lock();
  } else if (!writer.try_lock()) {
    return false;
  }
  std::shared_ptr<Connection> conn;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    // Once the client is ending, its revoke is the last frame: a message
    // queued behind it (a background task's state report) would still be
    // writing when the connection closes and cost the peer its close frame.
    if (closed_ || terminal_) return false;
    if (attempt != nullptr && !AttemptCurrentLocked(*attempt)) return false;
    if (only_on != 0 && conn_seq_ != only_on) return false;
    conn = conn_;
    timeout = write_timeout_;
  }
  if (!conn) return false;
  auto written = conn->Write(Frame{FrameKind::kText, frame}, timeout);
  if (!written) {
    log::Printf("Failed to send message: %v", written.error());
    // A write cut off at its deadline may have left half a frame behind: the
    // link cannot carry another one, so end it now and let the read loop run
    // the loss procedure instead of waiting for the read deadline.
    conn->Close();
    return false;
  }
  return true;
}

bool Client::AttemptCurrentLocked(const PeerAttempt& a) const {
  return a.attempt != 0 && a.attempt == active_offer_attempt_ &&
         a.grant_generation == grant_generation_ && a.media_generation == resume_generation_ &&
         a.session_id == session_id_ && a.session_id == approved_session_id_ &&
         !approved_request_id_.empty() && a.request_id == approved_request_id_ &&
         a.admin_id == approved_admin_id_ && a.h264_policy == approved_h264_policy_;
}

// ---- State ----------------------------------------------------------------------

bool Client::CanAcceptOffer(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return CanAcceptOfferLocked(session_id);
}

bool Client::CanAcceptOfferLocked(const std::string& session_id) {
  if (session_id.empty()) return false;
  if (seams_.KeyOriginOrphanLocked()) return false;
  if (closed_ || suspended_) return false;
  return session_id == session_id_ && session_id == approved_session_id_ &&
         !approved_request_id_.empty() && !approved_admin_id_.empty();
}

bool Client::GenerationMatches(const std::string& session_id, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return !session_id.empty() && session_id == session_id_ && !suspended_ && generation != 0 &&
         generation == resume_generation_;
}

void Client::FenceLocked() {
  ++grant_generation_;
  ++offer_attempt_;
}

Client::Peers Client::TakeLivePeersLocked() {
  Peers peers;
  if (peer_) peers.push_back(std::move(peer_));
  peer_.reset();
  for (auto& p : retiring_peers_) peers.push_back(std::move(p));
  retiring_peers_.clear();
  peer_ready_ = false;
  pending_ice_.clear();
  return peers;
}

std::string Client::ClearConsentLocked() {
  std::optional<ConsentRequest> pending = TakePendingConsentLocked();
  approved_session_id_.clear();
  approved_request_id_.clear();
  approved_admin_id_.clear();
  approved_admin_email_.clear();
  approved_client_key_.reset();
  approved_permissions_.reset();
  approved_agent_id_.clear();
  approved_admin_instance_.clear();
  {
    // Closed off the lock: a host's Close may wait for its work.
    DroppedHosts hosts = TakeHostsLocked();
    if (hosts.file) hosts.file->Revoke();
    if (hosts.file || hosts.command || hosts.clipboard) {
      host_closer_.Post([hosts = std::move(hosts)] {
        if (hosts.command) hosts.command->Revoke();
        if (hosts.clipboard) (void)hosts.clipboard->Close();
        if (hosts.file) hosts.file->Close();
        if (hosts.command) hosts.command->Close();
      });
    }
  }
  resume_proof_.clear();
  resume_generation_ = 0;
  resume_attempt_id_.clear();
  resume_expiry_.reset();
  StopRecoveryTimerLocked();
  recovery_lease_ = {};
  suspended_ = false;
  local_approval_set_ = false;
  lock_gated_ = false;
  local_permissions_.clear();
  audio_requested_unsupported_ = false;
  RevokeApprovedH264PolicyLocked();
  offer_fingerprint_.clear();
  ResetCaptureSourceLocked();
  seams_.ClearConsentLocked();
  seams_.StopCompanionRoutesLocked();
  FenceLocked();
  return pending ? pending->request_id : std::string();
}

ResumePayload Client::ResumePayloadLocked() {
  if (resume_attempt_id_.empty()) resume_attempt_id_ = new_uuid_();
  ResumePayload p;
  p.session_id = session_id_;
  p.attempt_id = resume_attempt_id_;
  p.instance_id = instance_id_;
  p.generation = resume_generation_;
  p.proof = resume_proof_;
  return p;
}

bool Client::SuspendOrClearLocked(bool resumable) {
  if (resumable) {
    suspended_ = true;
    FenceLocked();
    seams_.StopCompanionRoutesLocked();
    if (!resume_expiry_) resume_expiry_ = clock_.Now() + RecoveryLeaseLengthLocked();
    ArmRecoveryTimerLocked();
    return false;
  }
  session_id_.clear();
  ClearConsentLocked();
  const bool preapproval_use = seams_.TakePreApprovalUseLocked();
  if (!seams_.RestartTicketSurvivesLocked(clock_.Now())) seams_.ClearRestartTicketLocked();
  return preapproval_use;
}

ResumePayload Client::SuspendForResumeLocked() {
  ResumePayload p = ResumePayloadLocked();
  seams_.MarkOperatorInterruptedLocked(approved_admin_id_);
  suspended_ = true;
  FenceLocked();
  if (!resume_expiry_) resume_expiry_ = clock_.Now() + RecoveryLeaseLengthLocked();
  ArmRecoveryTimerLocked();
  return p;
}

std::chrono::nanoseconds Client::RecoveryLeaseLengthLocked() const {
  return recovery_lease_length_ > 0ns ? recovery_lease_length_
                                      : std::chrono::nanoseconds(kRecoveryLease);
}

Client::WallTime Client::CapServerRecoveryExpiryLocked(WallTime server_expiry) {
  const auto longest =
      std::max<std::chrono::nanoseconds>(kServerRecoveryCap, RecoveryLeaseLengthLocked());
  WallTime out = std::min(server_expiry, clock_.Now() + longest);
  if (resume_expiry_) out = std::min(out, *resume_expiry_);
  return out;
}

void Client::ArmRecoveryTimerLocked() {
  StopRecoveryTimerLocked();
  recovery_lease_ = RecoveryLease{
      .session_id = approved_session_id_,
      .request_id = approved_request_id_,
      .admin_id = approved_admin_id_,
      .generation = resume_generation_,
      .proof = resume_proof_,
      .expires = resume_expiry_.value_or(WallTime{}),
  };
  const auto d = std::max<std::chrono::nanoseconds>(0ns, recovery_lease_.expires - clock_.Now());
  recovery_timer_ = clock_.AfterFunc(d, [this, lease = recovery_lease_] { ExpireRecovery(lease); });
}

void Client::StopRecoveryTimerLocked() {
  if (!recovery_timer_) return;
  // Stop would wait for a callback in progress, and that callback may be
  // waiting for mu_: push the call out of reach instead and destroy the timer
  // once mu_ is released. A callback already past its wait finds its lease
  // replaced and does nothing.
  recovery_timer_->Reset(std::chrono::nanoseconds::max());
  stale_timers_.push_back(std::move(recovery_timer_));
}

void Client::DrainStaleTimers() {
  std::vector<std::unique_ptr<Timer>> stale;
  {
    std::lock_guard lock(mu_);
    stale.swap(stale_timers_);
  }
  stale.clear();
}

void Client::ExpireRecovery(const RecoveryLease& lease) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_ || terminal_ || !suspended_ || !(recovery_lease_ == lease)) return;
    if (approved_session_id_ != lease.session_id || approved_request_id_ != lease.request_id ||
        approved_admin_id_ != lease.admin_id || resume_generation_ != lease.generation ||
        resume_proof_ != lease.proof) {
      return;
    }
    // Forgotten here and destroyed by another thread: this is its callback.
    if (recovery_timer_) stale_timers_.push_back(std::move(recovery_timer_));
    seams_.MarkOperatorInterruptedLocked(lease.admin_id);
    ClearConsentLocked();
    seams_.ClearRestartTicketLocked();
    session_id_.clear();
    conn = conn_;
  }
  seams_.DropKeyGrant(lease.request_id);
  EmitState(lease.session_id, "ended", "recovery_expired");
  // The read loop then finds the loss and, with no session left, registers.
  if (conn) conn->Close();
}

void Client::ClosePeers(const Peers& peers) {
  for (const auto& p : peers) p->Close();
}

}  // namespace qv::signaling
