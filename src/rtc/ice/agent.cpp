#include "rtc/ice/agent.h"

#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "rtc/ice/agent_impl.h"
#include "rtc/ice/consent.h"
#include "rtc/ice/local_addresses.h"

namespace qv::rtc::ice {

Error ClosedError() {
  static const Error err = Error::New("ice: agent closed");
  return err;
}

Error BusyError() {
  static const Error err = Error::New("ice: event loop did not answer in time");
  return err;
}

namespace {

std::string AddressText(const NiceAddress& addr) {
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&addr, text);
  return text;
}

std::string TypeText(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "host";
}

bool IsIceText(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

std::string_view ConnectionStateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kChecking:
      return "checking";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kCompleted:
      return "completed";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  return "new";
}

std::string_view GatheringStateText(GatheringState state) {
  switch (state) {
    case GatheringState::kNew:
      return "new";
    case GatheringState::kGathering:
      return "gathering";
    case GatheringState::kComplete:
      return "complete";
  }
  return "new";
}

Result<void> Agent::Impl::Init() {
  auto flags = static_cast<NiceAgentOption>(
      NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION |
      (settings_.renomination ? NICE_AGENT_OPTION_SUPPORT_RENOMINATION : 0));
  agent_ = nice_agent_new_full(loop_->Context(), NICE_COMPATIBILITY_RFC5245, flags);
  if (agent_ == nullptr) return Fail(Error::New("ice: libnice refused to create an agent"));
  // UPnP would broadcast on the LAN; ICE-TCP would open listening sockets the
  // browser peer does not use.
  g_object_set(agent_, "controlling-mode", config_.controlling ? TRUE : FALSE, "upnp", FALSE,
               "ice-tcp", FALSE, "force-relay", settings_.relay_only ? TRUE : FALSE, nullptr);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&Impl::OnGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&Impl::OnComponentState), this);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&Impl::OnNewCandidate), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&Impl::OnSelectedPair), this);

  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return Fail(Error::New("ice: libnice refused to add a stream"));
  if (!nice_agent_attach_recv(agent_, stream_, kComponent, loop_->Context(), &Impl::OnReceive,
                              this)) {
    return Fail(Error::New("ice: libnice refused to attach the receiver"));
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    return Fail(Error::New("ice: no local credentials"));
  }
  {
    std::lock_guard lock(mu_);
    local_ = Credentials{ufrag, pwd};
  }
  g_free(ufrag);
  g_free(pwd);
  {
    std::unique_lock lock(send_mu_);
    send_agent_ = agent_;
  }

  consent_every_ = std::max(settings_.keepalive_interval, std::chrono::milliseconds(20));
  consent_timer_ = LoopTimer(consent_every_, &Impl::ConsentTick);
  // Judge often enough that a timeout is reported within a fifth of the
  // shorter timeout, but never spin.
  judge_every_ = std::clamp(settings_.disconnected_timeout / 5, std::chrono::milliseconds(20),
                            std::chrono::milliseconds(250));
  judge_timer_ = LoopTimer(judge_every_, &Impl::JudgeTick);

  if (std::ranges::all_of(pending_,
                          [](const PendingServer& p) { return IsIpLiteral(p.parsed.host); })) {
    ApplyServers(ResolveServers(pending_, nullptr));
    return {};
  }
  // DNS may take seconds: a thread of its own does it, holding the agent only
  // weakly, so a closed agent does not wait for it and it finds nothing to
  // apply to.
  std::thread([weak = weak_from_this(), loop = loop_, pending = pending_,
               resolve = config_.resolve] {
    auto servers = ResolveServers(pending, resolve);
    if (weak.expired()) return;
    loop->Post([weak, servers = std::move(servers)]() mutable {
      if (auto self = weak.lock()) self->ApplyServers(std::move(servers));
    });
  }).detach();
  return {};
}

// Loop thread: hands the servers to libnice before anything is gathered.
void Agent::Impl::ApplyServers(std::vector<ResolvedServer> servers) {
  if (agent_ == nullptr || closed_.load() || servers_ready_) return;
  servers_ = std::move(servers);
  const ResolvedServer* stun = nullptr;
  for (const ResolvedServer& s : servers_) {
    if (s.kind == ServerKind::kStun) {
      if (stun == nullptr) {
        stun = &s;
      } else {
        log::Printf("[ICE] agent: only one STUN server is used; ignoring %s", s.url);
      }
    }
  }
  if (stun != nullptr) {
    g_object_set(agent_, "stun-server", stun->ip.c_str(), "stun-server-port", guint{stun->port},
                 nullptr);
  }
  SetRelays();
  servers_ready_ = true;
  if (gather_waiting_) {
    gather_waiting_ = false;
    StartGathering();
  }
}

// Loop thread: the TURN servers of the current stream.
void Agent::Impl::SetRelays() {
  for (const ResolvedServer& s : servers_) {
    if (s.kind != ServerKind::kTurn) continue;
    const NiceRelayType type = s.protocol == RelayProtocol::kUdp   ? NICE_RELAY_TYPE_TURN_UDP
                               : s.protocol == RelayProtocol::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                   : NICE_RELAY_TYPE_TURN_TLS;
    if (!nice_agent_set_relay_info(agent_, stream_, kComponent, s.ip.c_str(), s.port,
                                   s.username.c_str(), s.credential.c_str(), type)) {
      log::Printf("[ICE] agent: libnice refused the TURN server %s; skipped", s.url);
    }
  }
}

std::unique_ptr<Timer> Agent::Impl::LoopTimer(std::chrono::milliseconds every,
                                              void (Impl::*tick)()) {
  return clock_.AfterFunc(every, [weak = weak_from_this(), tick] {
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    self->loop_->Post([self, tick] {
      // Teardown ran first: the timers are gone and stay gone.
      if (self->agent_ == nullptr || self->closed_.load()) return;
      (self.get()->*tick)();
    });
  });
}

Result<void> Agent::Impl::Gather() {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr || closed_.load()) return Fail(ClosedError());
  if (gathering_started_) return {};
  gathering_started_ = true;
  EmitGathering(GatheringState::kGathering);
  if (!servers_ready_) {
    log::Print("[ICE] agent: gathering waits for the ICE servers' names to resolve");
    gather_waiting_ = true;
    return {};
  }
  StartGathering();
  return {};
}

void Agent::Impl::StartGathering() {
  auto all = ListInterfaceAddresses();
  if (!all) {
    log::Printf("[ICE] agent: warning: %v", all.error());
    all = std::vector<InterfaceAddress>{};
  }
  const auto admitted = AdmitAddresses(*all, settings_);
  for (const InterfaceAddress& a : admitted) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.ip.c_str()) ||
        !nice_agent_add_local_address(agent_, &addr)) {
      log::Printf("[ICE] agent: warning: libnice refused local address %s (%s)", a.ip, a.ifname);
    }
  }
  log::Printf("[ICE] agent: gathering on %d local address(es)", static_cast<int>(admitted.size()));
  // With nothing admitted there is nothing to gather (libnice would
  // enumerate every interface on its own); a libnice refusal ends the round
  // the same way, so the gathering state still completes.
  if (admitted.empty() || !nice_agent_gather_candidates(agent_, stream_)) {
    if (!admitted.empty()) log::Print("[ICE] agent: libnice could not start gathering");
    local_gathering_done_ = true;
    loop_->Post([self = shared_from_this()] {
      self->EmitGathering(GatheringState::kComplete);
      self->EmitGatheringDone();
    });
  }
}

Result<void> Agent::Impl::SetRemote(const Credentials& remote) {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr) return Fail(ClosedError());
  if (!IsIceText(remote.ufrag, 4, 256) || !IsIceText(remote.pwd, 22, 256)) {
    return Fail(Error::New("ice: bad remote credentials"));
  }
  if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(),
                                         remote.pwd.c_str())) {
    return Fail(Error::New("ice: libnice refused the remote credentials"));
  }
  std::lock_guard lock(mu_);
  // A new remote generation's candidates start afresh.
  if (remote_.ufrag != remote.ufrag) remote_candidates_.clear();
  remote_ = remote;
  return {};
}

Result<void> Agent::Impl::AddRemote(const CandidateLine& line, const std::string& text) {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr) return Fail(ClosedError());
  const std::string sdp = "a=" + text;
  NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str());
  if (candidate == nullptr)
    return Fail(Error::New("ice: bad remote candidate: libnice refused it"));
  GSList list{candidate, nullptr};
  const int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, &list);
  nice_candidate_free(candidate);
  if (added < 0) return Fail(Error::New("ice: libnice refused the remote candidate"));
  (void)line;
  return {};
}

Result<void> Agent::Impl::RemoteDone() {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr) return Fail(ClosedError());
  if (!nice_agent_peer_candidate_gathering_done(agent_, stream_)) {
    return Fail(Error::New("ice: libnice refused the end of remote candidates"));
  }
  remote_end_ = true;
  Reevaluate();
  return {};
}

// Loop thread: replaces the stream by a new one in the given role. libnice
// changes the role only while no stream has left its first state, and a
// stream's restart keeps it; so the old stream goes (its sockets, candidates
// and selected pair with it) before the role is set and the new one made.
Result<void> Agent::Impl::RebuildStream(bool controlling) {
  ReleaseWatchedSocket();
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_->Context(), nullptr, nullptr);
  guint fresh = 0;
  {
    std::unique_lock lock(send_mu_);
    nice_agent_remove_stream(agent_, stream_);
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    fresh = nice_agent_add_stream(agent_, 1);
    stream_ = fresh;
  }
  if (fresh == 0) return Fail(Error::New("ice: libnice refused to add a stream"));
  if (!nice_agent_attach_recv(agent_, stream_, kComponent, loop_->Context(), &Impl::OnReceive,
                              this)) {
    return Fail(Error::New("ice: libnice refused to attach the receiver"));
  }
  if (servers_ready_) SetRelays();
  log::Printf("[ICE] agent: restart takes the %s role on a new stream",
              controlling ? "controlling" : "controlled");
  have_pair_ = false;
  nice_ready_ = false;
  local_gathering_done_ = false;
  base_ = ConnectionState::kChecking;
  {
    std::lock_guard lock(mu_);
    selected_.reset();
    for (auto& record : pairs_) {
      if (!record.selected) continue;
      AddLiveLocked(record);
      record.selected = false;
      record.nominated = false;
    }
    selected_fd_ = -1;
  }
  return {};
}

Result<void> Agent::Impl::RestartOnLoop(std::optional<Credentials> local,
                                        std::optional<bool> controlling) {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr) return Fail(ClosedError());
  gboolean now = FALSE;
  g_object_get(agent_, "controlling-mode", &now, nullptr);
  const bool rebuild = controlling.has_value() && (now != FALSE) != *controlling;
  if (rebuild) {
    if (auto r = RebuildStream(*controlling); !r) return r;
  } else if (!nice_agent_restart_stream(agent_, stream_)) {
    return Fail(Error::New("ice: libnice refused to restart the stream"));
  }
  if (local && !nice_agent_set_local_credentials(agent_, stream_, local->ufrag.c_str(),
                                                 local->pwd.c_str())) {
    return Fail(Error::New("ice: libnice refused the new local credentials"));
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    return Fail(Error::New("ice: no local credentials"));
  }
  {
    std::lock_guard lock(mu_);
    local_ = Credentials{ufrag, pwd};
  }
  g_free(ufrag);
  g_free(pwd);
  log::Print("[ICE] agent: restart, new local credentials");
  remote_end_ = false;
  // A pair that lost consent gets a fresh chance with the new checks; a
  // working one keeps its state until they conclude.
  if (consent_lost_ || base_ == ConnectionState::kFailed) {
    consent_lost_ = false;
    base_ = ConnectionState::kChecking;
  } else if (base_ == ConnectionState::kCompleted) {
    base_ = ConnectionState::kConnected;
  }
  liveness_.Reset(clock_.Monotonic());
  Reevaluate();

  if (!gathering_started_) return {};
  if (rebuild) {
    // A gathering still waiting for the servers' names starts on the new
    // stream once they are known.
    if (gather_waiting_) return {};
    // The new stream gathers its own candidates, under the new credentials,
    // on the local addresses the agent already holds.
    EmitGathering(GatheringState::kGathering);
    if (!nice_agent_gather_candidates(agent_, stream_)) {
      log::Print("[ICE] agent: libnice could not start gathering");
      local_gathering_done_ = true;
      loop_->Post([self = shared_from_this()] {
        self->EmitGathering(GatheringState::kComplete);
        self->EmitGatheringDone();
      });
    }
    return {};
  }
  // libnice keeps the stream's sockets and allocations through a restart and
  // will not gather again, so the new generation announces the same
  // candidates under the new credentials.
  loop_->Post([self = shared_from_this()] {
    if (self->closed_.load()) return;
    self->EmitGathering(GatheringState::kGathering);
    GSList* locals = nice_agent_get_local_candidates(self->agent_, self->stream_, kComponent);
    for (GSList* it = locals; it != nullptr; it = it->next) {
      self->EmitCandidate(static_cast<NiceCandidate*>(it->data));
    }
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    self->EmitGathering(GatheringState::kComplete);
    self->EmitGatheringDone();
  });
  return {};
}

// Returns once nothing of ours can run again; `finalized` is set when libnice
// has let go of its sockets (after its asynchronous close).
void Agent::Impl::Teardown(std::shared_ptr<std::promise<void>> finalized) {
  if (agent_ == nullptr) {
    finalized->set_value();
    return;
  }
  // Their calls only post to the loop, so waiting for one is short; a call
  // posted already finds agent_ gone.
  if (consent_timer_) consent_timer_->Stop();
  if (judge_timer_) judge_timer_->Stop();
  g_signal_handlers_disconnect_by_data(agent_, this);
  ReleaseWatchedSocket();
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_->Context(), nullptr, nullptr);
  {
    std::unique_lock lock(send_mu_);
    send_agent_ = nullptr;
  }
  {
    std::lock_guard lock(receiver_mu_);
    receiver_.reset();
  }
  g_object_weak_ref(
      G_OBJECT(agent_),
      [](gpointer data, GObject*) {
        auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
        (*promise)->set_value();
        delete promise;
      },
      new std::shared_ptr<std::promise<void>>(std::move(finalized)));
  // Releases TURN allocations; the close task holds the agent until it is
  // done, and the agent's sockets close when the last reference goes.
  nice_agent_close_async(agent_, nullptr, nullptr);
  g_object_unref(agent_);
  agent_ = nullptr;
}

void Agent::Impl::Close() {
  std::shared_future<void> done;
  {
    std::lock_guard lock(close_mu_);
    if (!close_done_.valid()) {
      closed_.store(true);
      {
        std::lock_guard state_lock(mu_);
        reported_ = ConnectionState::kClosed;
      }
      auto finalized = std::make_shared<std::promise<void>>();
      close_done_ = finalized->get_future().share();
      auto teardown = [self = shared_from_this(), finalized] { self->Teardown(finalized); };
      if (loop_->IsCurrent()) {
        teardown();
      } else if (!loop_->Post(teardown)) {
        finalized->set_value();
      }
    }
    done = close_done_;
  }
  // On the loop thread the close cannot finish under us: callbacks are off
  // already, the sockets follow when the loop next runs.
  if (loop_->IsCurrent()) return;
  if (done.wait_for(kCallBound) != std::future_status::ready) {
    log::Print("[ICE] agent: close still releasing; teardown continues in the background");
  }
}

bool Agent::Impl::Send(std::span<const uint8_t> packet) {
  if (closed_.load() || consent_gone_.load() || packet.empty() || packet.size() > kMaxDatagram) {
    return false;
  }
  std::shared_lock lock(send_mu_);
  if (send_agent_ == nullptr) return false;
  const gint sent =
      nice_agent_send(send_agent_, stream_, kComponent, static_cast<guint>(packet.size()),
                      reinterpret_cast<const gchar*>(packet.data()));
  if (sent != static_cast<gint>(packet.size())) return false;
  live_packets_sent_.fetch_add(1, std::memory_order_relaxed);
  live_bytes_sent_.fetch_add(packet.size(), std::memory_order_relaxed);
  live_last_sent_ns_.store(clock_.Monotonic().time_since_epoch().count(),
                           std::memory_order_relaxed);
  return true;
}

void Agent::Impl::SetReceiver(PacketReceiver receiver) {
  std::lock_guard lock(receiver_mu_);
  if (closed_.load() || !receiver) {
    receiver_.reset();
    return;
  }
  receiver_ = std::make_shared<const PacketReceiver>(std::move(receiver));
}

void Agent::Impl::OnReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load()) return;
  const std::span<const uint8_t> packet(reinterpret_cast<const uint8_t*>(buf), len);
  const auto now = self->clock_.Monotonic();
  if (auto id = BindingResponseId(packet)) {
    // Our consent checks come back here because libnice does not know their
    // transactions; they are ours alone, never the layers' above.
    if (self->liveness_.Answered(*id, now)) {
      self->consent_answered_++;
      if (auto rtt = self->liveness_.last_round_trip()) {
        // A round trip under a microsecond still shows as measured.
        self->consent_rtt_us_.store(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()));
      }
      self->Reevaluate();
    }
    return;
  }
  self->liveness_.Alive(now);
  self->live_packets_received_.fetch_add(1, std::memory_order_relaxed);
  self->live_bytes_received_.fetch_add(len, std::memory_order_relaxed);
  self->live_last_received_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  self->Reevaluate();
  std::shared_ptr<const PacketReceiver> receiver;
  {
    std::lock_guard lock(self->receiver_mu_);
    receiver = self->receiver_;
  }
  if (receiver && !self->closed_.load()) (*receiver)(packet);
}

void Agent::Impl::OnGatheringDone(NiceAgent*, guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load()) return;
  self->local_gathering_done_ = true;
  self->EmitGathering(GatheringState::kComplete);
  self->EmitGatheringDone();
  self->Reevaluate();
}

void Agent::Impl::OnComponentState(NiceAgent*, guint, guint component, guint state, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load() || component != kComponent) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      self->nice_ready_ = false;
      // During a restart the old pair still carries data: stay connected.
      if (!self->Connected()) self->base_ = ConnectionState::kChecking;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      self->nice_ready_ = state == NICE_COMPONENT_STATE_READY;
      if (!self->Connected()) {
        self->liveness_.Reset(self->clock_.Monotonic());
        self->base_ = ConnectionState::kConnected;
      }
      if (!self->nice_ready_) self->base_ = ConnectionState::kConnected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self->nice_ready_ = false;
      self->base_ = ConnectionState::kFailed;
      break;
    default:  // DISCONNECTED and GATHERING say nothing about connectivity
      break;
  }
  self->Reevaluate();
}

void Agent::Impl::OnNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load() || candidate->component_id != kComponent) return;
  self->EmitCandidate(candidate);
}

void Agent::Impl::OnSelectedPair(NiceAgent*, guint, guint component, NiceCandidate* local,
                                 NiceCandidate* remote, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load() || component != kComponent) return;
  SelectedPair pair{self->Describe(local, true), self->Describe(remote, false)};
  self->local_priority_ = local->priority;
  self->have_pair_ = true;
  self->liveness_.Alive(self->clock_.Monotonic());
  self->WatchSelectedSocket();
  {
    std::lock_guard lock(self->mu_);
    self->selected_ = pair;
    self->RecordSelectedLocked(pair);
  }
  log::Printf("[ICE] agent: selected pair %s %s:%d <-> %s %s:%d", pair.local.type,
              pair.local.address, pair.local.port, pair.remote.type, pair.remote.address,
              pair.remote.port);
  if (self->callbacks_.on_selected_pair) self->callbacks_.on_selected_pair(pair);
  self->Reevaluate();
}

void Agent::Impl::EmitCandidate(NiceCandidate* candidate) {
  if (closed_.load()) return;
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, candidate);
  if (sdp == nullptr) return;
  std::string text(sdp);
  g_free(sdp);
  if (text.starts_with("a=")) text.erase(0, 2);
  CandidateInit init{.candidate = std::move(text),
                     .sdp_mid = config_.sdp_mid,
                     .sdp_mline_index = config_.sdp_mline_index,
                     .username_fragment = LocalCredentials().ufrag};
  if (callbacks_.on_local_candidate) callbacks_.on_local_candidate(init);
}

void Agent::Impl::EmitGathering(GatheringState state) {
  if (closed_.load()) return;
  if (callbacks_.on_gathering_state) callbacks_.on_gathering_state(state);
}

void Agent::Impl::EmitGatheringDone() {
  if (closed_.load()) return;
  if (callbacks_.on_gathering_done) callbacks_.on_gathering_done();
}

// libnice keeps which server a relay candidate came from to itself, but the
// candidate's priority tells how it reaches it: libnice gives a relay over
// UDP the type preference 30 and one over TCP or TLS 20 (RFC 8445 leaves
// relay preferences to the agent). Among servers of that protocol, one alone
// is the one; else the one whose address the relayed address is.
const ResolvedServer* Agent::Impl::RelayServerOf(
    const NiceCandidate* c, std::optional<ice::RelayProtocol>* protocol) const {
  constexpr uint32_t kUdpRelayTypePreference = 30;
  std::vector<const ResolvedServer*> turn;
  for (const ResolvedServer& s : servers_) {
    if (s.kind == ServerKind::kTurn) turn.push_back(&s);
  }
  const bool over_udp = (c->priority >> 24) == kUdpRelayTypePreference;
  std::vector<const ResolvedServer*> same;
  for (const ResolvedServer* s : turn) {
    if ((s->protocol == ice::RelayProtocol::kUdp) == over_udp) same.push_back(s);
  }
  // A libnice that numbered otherwise: trust a single configured server.
  if (same.empty() && turn.size() == 1) same = turn;
  *protocol = std::nullopt;
  if (!same.empty() && std::ranges::all_of(same, [&](const ResolvedServer* s) {
        return s->protocol == same.front()->protocol;
      })) {
    *protocol = same.front()->protocol;
  }
  if (same.size() == 1) return same.front();
  const std::string relayed = AddressText(c->addr);
  const ResolvedServer* found = nullptr;
  for (const ResolvedServer* s : same) {
    if (s->ip != relayed) continue;
    if (found != nullptr) return nullptr;
    found = s;
  }
  if (found != nullptr) *protocol = found->protocol;
  return found;
}

CandidateInfo Agent::Impl::Describe(const NiceCandidate* c, bool local) const {
  CandidateInfo info;
  info.type = TypeText(c->type);
  info.address = AddressText(c->addr);
  info.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  info.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  info.priority = c->priority;
  if (local && c->type == NICE_CANDIDATE_TYPE_RELAYED) {
    std::optional<ice::RelayProtocol> protocol;
    if (const ResolvedServer* server = RelayServerOf(c, &protocol)) info.url = server->url;
    if (protocol) info.relay_protocol = std::string(RelayProtocolText(*protocol));
  }
  return info;
}

// Agent

Agent::Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() { Close(); }

Result<std::unique_ptr<Agent>> Agent::Create(std::shared_ptr<EventLoop> loop, Settings settings,
                                             AgentConfig config, AgentCallbacks callbacks) {
  if (!loop) return Fail(Error::New("ice: no event loop"));
  auto pending = ParseServers(settings.ice_servers);
  auto impl = std::make_shared<Impl>(std::move(loop), std::move(settings), std::move(config),
                                     std::move(callbacks), std::move(pending));
  auto created = impl->Call<void>([impl] { return impl->Init(); });
  if (!created) {
    impl->Close();
    return Fail(created.error());
  }
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Credentials Agent::LocalCredentials() const { return impl_->LocalCredentials(); }

Result<void> Agent::SetRemoteCredentials(const Credentials& remote) {
  return impl_->Call<void>([impl = impl_, remote] { return impl->SetRemote(remote); });
}

Result<void> Agent::GatherCandidates() {
  // Gather() fails only once closed (a refusal by libnice ends the round
  // with gathering complete), so nothing need wait for it.
  return impl_->Start<void>([impl = impl_] { return impl->Gather(); });
}

Result<void> Agent::AddRemoteCandidate(const CandidateInit& candidate) {
  auto line = ParseCandidateLine(candidate.candidate);
  if (!line) return Fail(line.error());
  if (line->mdns) {
    log::Printf(
        "[ICE] agent: mDNS candidate %s recorded unresolved (left to peer-reflexive "
        "discovery)",
        line->address);
    if (line->component == kComponent) impl_->RecordRemote(*line);
    return {};
  }
  if (line->component != kComponent) {
    return Fail(Errorf("ice: remote candidate for component %d; only 1 is used (rtcp-mux)",
                       line->component));
  }
  const std::string remote_ufrag = impl_->RemoteUfrag();
  if (!candidate.username_fragment.empty() && !remote_ufrag.empty() &&
      candidate.username_fragment != remote_ufrag) {
    return Fail(Error::New("ice: remote candidate of another ICE generation"));
  }
  std::string text = candidate.candidate;
  if (text.starts_with("a=")) text.erase(0, 2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  auto added =
      impl_->Call<void>([impl = impl_, line = *line, text] { return impl->AddRemote(line, text); });
  if (added) impl_->RecordRemote(*line);
  return added;
}

std::vector<CandidateInfo> Agent::RemoteCandidates() const { return impl_->RemoteCandidates(); }

Result<void> Agent::AddRemoteEndOfCandidates() {
  return impl_->Call<void>([impl = impl_] { return impl->RemoteDone(); });
}

Result<void> Agent::Restart(std::optional<bool> controlling) {
  return impl_->Call<void>(
      [impl = impl_, controlling] { return impl->RestartOnLoop(std::nullopt, controlling); });
}

Result<void> Agent::Restart(const Credentials& local, std::optional<bool> controlling) {
  return impl_->Call<void>(
      [impl = impl_, local, controlling] { return impl->RestartOnLoop(local, controlling); });
}

ConnectionState Agent::State() const { return impl_->State(); }

std::optional<SelectedPair> Agent::Selected() const { return impl_->Selected(); }

Result<std::vector<CandidateInfo>> Agent::LocalCandidates() const {
  return impl_->Call<std::vector<CandidateInfo>>(
      [impl = impl_] { return impl->LocalCandidatesOnLoop(); });
}

ConsentStats Agent::Consent() const { return impl_->Consent(); }

std::optional<SocketStats> Agent::SelectedSocket() const { return impl_->SelectedSocket(); }

std::vector<CandidatePairStats> Agent::CandidatePairs() const { return impl_->CandidatePairs(); }

std::optional<std::chrono::microseconds> Agent::PathRoundTrip() const {
  return impl_->PathRoundTrip();
}

DatagramTransport& Agent::Transport() { return *impl_; }

void Agent::Close() { impl_->Close(); }

}  // namespace qv::rtc::ice
