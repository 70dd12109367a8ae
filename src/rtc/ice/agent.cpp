#include "rtc/ice/agent.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "rtc/ice/consent.h"
#include "rtc/ice/local_addresses.h"

namespace qv::rtc::ice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr guint kComponent = 1;
// How long a caller waits for the loop to run its request.
constexpr auto kCallBound = std::chrono::milliseconds(900);
constexpr size_t kMaxDatagram = 65535;

Error ClosedError() {
  static const Error err = Error::New("ice: agent closed");
  return err;
}

Error BusyError() {
  static const Error err = Error::New("ice: event loop did not answer in time");
  return err;
}

struct ResolvedServer {
  ServerKind kind;
  std::string ip;
  uint16_t port;
  RelayProtocol protocol;
  std::string username;
  std::string credential;
};

Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Fail(Errorf("ice: resolve %q: %s", host, std::string(gai_strerror(rc))));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = found->ai_family == AF_INET
                         ? static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr)
                         : static_cast<const void*>(
                               &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  const bool ok = inet_ntop(found->ai_family, addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (!ok) return Fail(Errorf("ice: resolve %q: bad address", host));
  return std::string(text);
}

Result<std::vector<ResolvedServer>> ResolveServers(const std::vector<IceServer>& servers) {
  std::vector<ResolvedServer> out;
  if (servers.empty()) {
    log::Print("[ICE] agent: no ICE servers, so no STUN at all");
  }
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto parsed = ParseServerUrl(url);
      if (!parsed) return Fail(parsed.error());
      auto ip = Resolve(parsed->host);
      if (!ip) return Fail(ip.error());
      out.push_back(ResolvedServer{.kind = parsed->kind,
                                   .ip = *ip,
                                   .port = parsed->port,
                                   .protocol = parsed->protocol,
                                   .username = server.username,
                                   .credential = server.credential});
      log::Printf("[ICE] agent: server %s", url);
    }
  }
  return out;
}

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

// Loop-thread state has no lock: only the loop thread touches it. `mu_` guards
// what the getters read from other threads; `send_mu_` guards the agent
// pointer that Send uses from any thread; `receiver_mu_` the receiver.
class Agent::Impl : public DatagramTransport, public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::shared_ptr<EventLoop> loop, Settings settings, AgentConfig config,
       AgentCallbacks callbacks, std::vector<ResolvedServer> servers)
      : loop_(std::move(loop)),
        settings_(std::move(settings)),
        config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        servers_(std::move(servers)),
        liveness_(settings_.disconnected_timeout, settings_.failed_timeout) {}

  // Runs fn on the loop and returns its result, inline when already there.
  template <class T>
  Result<T> Call(std::function<Result<T>()> fn) {
    if (closed_.load()) return Fail(ClosedError());
    if (loop_->IsCurrent()) return fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // A call whose caller gave up must not take effect later behind its
    // back: whichever of the two comes first, the run or the giving up, wins.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    if (!loop_->Post([promise, claimed, fn = std::move(fn)] {
          if (claimed->exchange(true)) return;
          promise->set_value(fn());
        })) {
      return Fail(ClosedError());
    }
    if (future.wait_for(kCallBound) != std::future_status::ready) {
      if (!claimed->exchange(true)) return Fail(BusyError());
      // It started just now: it is applied, so its result is the answer.
    }
    return future.get();
  }

  Result<void> Init();  // loop thread
  Result<void> Gather();
  Result<void> SetRemote(const Credentials& remote);
  Result<void> AddRemote(const CandidateLine& line, const std::string& text);
  Result<void> RemoteDone();
  Result<void> RestartOnLoop(std::optional<Credentials> local);
  void Teardown(std::shared_ptr<std::promise<void>> finalized);
  void Close();

  Credentials LocalCredentials() const {
    std::lock_guard lock(mu_);
    return local_;
  }
  std::string RemoteUfrag() const {
    std::lock_guard lock(mu_);
    return remote_.ufrag;
  }
  ConnectionState State() const {
    std::lock_guard lock(mu_);
    return reported_;
  }
  std::optional<SelectedPair> Selected() const {
    std::lock_guard lock(mu_);
    return selected_;
  }
  ConsentStats Consent() const {
    ConsentStats stats;
    stats.requests_sent = consent_sent_.load();
    stats.responses_received = consent_answered_.load();
    if (const int64_t us = consent_rtt_us_.load(); us > 0) {
      stats.round_trip_time = std::chrono::microseconds(us);
    }
    return stats;
  }

  // DatagramTransport:
  bool Send(std::span<const uint8_t> packet) override;
  void SetReceiver(PacketReceiver receiver) override;

 private:
  static void OnGatheringDone(NiceAgent*, guint, gpointer self);
  static void OnComponentState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer self);
  static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                             gpointer self);
  static void OnReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  static gboolean OnConsentTick(gpointer self);
  static gboolean OnJudgeTick(gpointer self);

  void EmitCandidate(NiceCandidate* candidate);
  void EmitGathering(GatheringState state);
  void EmitGatheringDone();
  void Reevaluate();
  void SendConsent();
  void WatchSelectedSocket();
  void ReadSocketStamp();
  void ReleaseWatchedSocket();
  CandidateInfo Describe(const NiceCandidate* c, bool local) const;
  std::string_view RelayProtocol() const;
  bool Connected() const {
    return base_ == ConnectionState::kConnected || base_ == ConnectionState::kCompleted;
  }

  const std::shared_ptr<EventLoop> loop_;
  const Settings settings_;
  const AgentConfig config_;
  const AgentCallbacks callbacks_;
  const std::vector<ResolvedServer> servers_;

  std::atomic<bool> closed_{false};
  // Mirrors consent_lost_ for Send on other threads (RFC 7675: no sending
  // once consent has expired).
  std::atomic<bool> consent_gone_{false};
  // Consent statistics, written on the loop thread and read anywhere.
  std::atomic<uint64_t> consent_sent_{0};
  std::atomic<uint64_t> consent_answered_{0};
  std::atomic<int64_t> consent_rtt_us_{0};  // 0: not measured yet

  // Loop thread only.
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  GSource* consent_timer_ = nullptr;
  GSource* judge_timer_ = nullptr;
  bool gathering_started_ = false;
  bool local_gathering_done_ = false;
  bool remote_end_ = false;
  bool nice_ready_ = false;
  bool consent_lost_ = false;
  bool have_pair_ = false;
  uint32_t local_priority_ = 0;
  // The selected pair's local socket, watched for the arrival time of the
  // last datagram the kernel handed to libnice (SIOCGSTAMPNS).
  GSocket* watched_ = nullptr;
  std::chrono::system_clock::time_point last_stamp_{};
  ConnectionState base_ = ConnectionState::kNew;  // what libnice says
  Liveness liveness_;

  mutable std::mutex mu_;
  Credentials local_;                                 // guarded by mu_
  Credentials remote_;                                // guarded by mu_
  ConnectionState reported_ = ConnectionState::kNew;  // guarded by mu_
  std::optional<SelectedPair> selected_;              // guarded by mu_

  std::shared_mutex send_mu_;
  NiceAgent* send_agent_ = nullptr;  // guarded by send_mu_

  std::mutex receiver_mu_;
  std::shared_ptr<const PacketReceiver> receiver_;  // guarded by receiver_mu_

  std::mutex close_mu_;
  std::shared_future<void> close_done_;  // guarded by close_mu_
};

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
  const ResolvedServer* stun = nullptr;
  for (const ResolvedServer& s : servers_) {
    if (s.kind == ServerKind::kStun) {
      if (stun == nullptr) {
        stun = &s;
      } else {
        log::Printf("[ICE] agent: only one STUN server is used; ignoring %s:%d", s.ip, s.port);
      }
    }
  }
  if (stun != nullptr) {
    g_object_set(agent_, "stun-server", stun->ip.c_str(), "stun-server-port", guint{stun->port},
                 nullptr);
  }

  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&Impl::OnGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&Impl::OnComponentState), this);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&Impl::OnNewCandidate), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&Impl::OnSelectedPair), this);

  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return Fail(Error::New("ice: libnice refused to add a stream"));
  for (const ResolvedServer& s : servers_) {
    if (s.kind != ServerKind::kTurn) continue;
    const NiceRelayType type = s.protocol == RelayProtocol::kUdp   ? NICE_RELAY_TYPE_TURN_UDP
                               : s.protocol == RelayProtocol::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                   : NICE_RELAY_TYPE_TURN_TLS;
    if (!nice_agent_set_relay_info(agent_, stream_, kComponent, s.ip.c_str(), s.port,
                                   s.username.c_str(), s.credential.c_str(), type)) {
      return Fail(Errorf("ice: libnice refused the TURN server %s:%d", s.ip, s.port));
    }
  }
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

  const auto consent_every = std::max(settings_.keepalive_interval, std::chrono::milliseconds(20));
  consent_timer_ = g_timeout_source_new(static_cast<guint>(consent_every.count()));
  g_source_set_callback(consent_timer_, &Impl::OnConsentTick, this, nullptr);
  g_source_attach(consent_timer_, loop_->Context());
  // Judge often enough that a timeout is reported within a fifth of the
  // shorter timeout, but never spin.
  const auto judge_every =
      std::clamp(settings_.disconnected_timeout / 5, std::chrono::milliseconds(20),
                 std::chrono::milliseconds(250));
  judge_timer_ = g_timeout_source_new(static_cast<guint>(judge_every.count()));
  g_source_set_callback(judge_timer_, &Impl::OnJudgeTick, this, nullptr);
  g_source_attach(judge_timer_, loop_->Context());
  return {};
}

Result<void> Agent::Impl::Gather() {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr || closed_.load()) return Fail(ClosedError());
  if (gathering_started_) return {};
  gathering_started_ = true;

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
  EmitGathering(GatheringState::kGathering);
  if (admitted.empty()) {
    // libnice would enumerate every interface on its own; with nothing
    // admitted there is nothing to gather.
    local_gathering_done_ = true;
    loop_->Post([self = shared_from_this()] {
      self->EmitGathering(GatheringState::kComplete);
      self->EmitGatheringDone();
    });
    return {};
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return Fail(Error::New("ice: libnice could not start gathering"));
  }
  return {};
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

Result<void> Agent::Impl::RestartOnLoop(std::optional<Credentials> local) {
  // A request that was queued behind Close finds the agent gone.
  if (agent_ == nullptr) return Fail(ClosedError());
  if (!nice_agent_restart_stream(agent_, stream_)) {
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
  liveness_.Reset(Clock::now());
  Reevaluate();

  if (!gathering_started_) return {};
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
  for (GSource** timer : {&consent_timer_, &judge_timer_}) {
    if (*timer != nullptr) {
      g_source_destroy(*timer);
      g_source_unref(*timer);
      *timer = nullptr;
    }
  }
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
  return sent == static_cast<gint>(packet.size());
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
  const auto now = Clock::now();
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
  self->Reevaluate();
  std::shared_ptr<const PacketReceiver> receiver;
  {
    std::lock_guard lock(self->receiver_mu_);
    receiver = self->receiver_;
  }
  if (receiver && !self->closed_.load()) (*receiver)(packet);
}

gboolean Agent::Impl::OnConsentTick(gpointer data) {
  static_cast<Impl*>(data)->SendConsent();
  return G_SOURCE_CONTINUE;
}

gboolean Agent::Impl::OnJudgeTick(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A callback may drop the last Agent; stay alive until we return.
  const auto keep = self->shared_from_this();
  if (self->closed_.load()) return G_SOURCE_CONTINUE;
  self->ReadSocketStamp();
  self->Reevaluate();
  return G_SOURCE_CONTINUE;
}

// libnice consumes every STUN message on the pair, the answers to our consent
// checks included (they match none of its transactions), and it has no event
// for them. The kernel still knows when the socket last delivered a datagram:
// a check answered, the peer's own checks, data. That time is the pair's
// evidence of life.
void Agent::Impl::WatchSelectedSocket() {
  ReleaseWatchedSocket();
  // NULL for a relayed pair: its traffic then shows only as data.
  watched_ = nice_agent_get_selected_socket(agent_, stream_, kComponent);
  last_stamp_ = {};
  // The first query switches timestamping on for the socket.
  ReadSocketStamp();
}

void Agent::Impl::ReleaseWatchedSocket() {
  if (watched_ != nullptr) {
    g_object_unref(watched_);
    watched_ = nullptr;
  }
}

void Agent::Impl::ReadSocketStamp() {
  if (watched_ == nullptr) return;
  timespec ts{};
  if (ioctl(g_socket_get_fd(watched_), SIOCGSTAMPNS, &ts) != 0) return;
  const auto stamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  if (stamp <= last_stamp_) return;
  last_stamp_ = stamp;
  const auto age = std::chrono::system_clock::now() - stamp;
  const auto now = Clock::now();
  liveness_.Alive(age > std::chrono::system_clock::duration::zero()
                      ? now - std::chrono::duration_cast<Clock::duration>(age)
                      : now);
}

void Agent::Impl::SendConsent() {
  if (closed_.load() || !have_pair_ || !Connected() || consent_lost_) return;
  Credentials local;
  Credentials remote;
  {
    std::lock_guard lock(mu_);
    local = local_;
    remote = remote_;
  }
  if (remote.ufrag.empty()) return;
  TransactionId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return;
  gboolean controlling = FALSE;
  g_object_get(agent_, "controlling-mode", &controlling, nullptr);
  // The tie-breaker that can never win a conflict: a consent check must not
  // make the peer switch roles (RFC 8445 section 7.3.1.1).
  const uint64_t tie_breaker = controlling ? 0 : std::numeric_limits<uint64_t>::max();
  const auto request = BuildBindingRequest(id, remote.ufrag + ":" + local.ufrag, remote.pwd,
                                           local_priority_, controlling, tie_breaker);
  liveness_.Sent(id, Clock::now());
  consent_sent_++;
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(request.size()),
                  reinterpret_cast<const gchar*>(request.data()));
}

void Agent::Impl::Reevaluate() {
  if (closed_.load()) return;
  if (nice_ready_ && base_ == ConnectionState::kConnected && remote_end_ && local_gathering_done_) {
    base_ = ConnectionState::kCompleted;
  }
  ConnectionState next = base_;
  if (Connected() && have_pair_) {
    switch (liveness_.Judge(Clock::now())) {
      case Liveness::Verdict::kAlive:
        break;
      case Liveness::Verdict::kDisconnected:
        next = ConnectionState::kDisconnected;
        break;
      case Liveness::Verdict::kFailed:
        // RFC 7675: consent expired; stop sending until a restart.
        if (!consent_lost_) log::Print("[ICE] agent: consent expired on the selected pair");
        consent_lost_ = true;
        break;
    }
  }
  if (consent_lost_) next = ConnectionState::kFailed;
  consent_gone_.store(consent_lost_);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (reported_ != ConnectionState::kClosed && reported_ != next) {
      reported_ = next;
      changed = true;
    }
  }
  if (changed) {
    log::Printf("[ICE] agent: connection state %s", std::string(ConnectionStateText(next)));
    if (callbacks_.on_connection_state && !closed_.load()) callbacks_.on_connection_state(next);
  }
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
        self->liveness_.Reset(Clock::now());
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
  self->liveness_.Alive(Clock::now());
  self->WatchSelectedSocket();
  {
    std::lock_guard lock(self->mu_);
    self->selected_ = pair;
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

// libnice keeps which server a relay candidate came from to itself (and the
// candidates its signals hand out carry no trace of it), so the protocol is
// known only when every configured TURN server is reached the same way.
std::string_view Agent::Impl::RelayProtocol() const {
  std::optional<ice::RelayProtocol> only;
  for (const ResolvedServer& s : servers_) {
    if (s.kind != ServerKind::kTurn) continue;
    if (only && *only != s.protocol) return "";
    only = s.protocol;
  }
  return only ? RelayProtocolText(*only) : "";
}

CandidateInfo Agent::Impl::Describe(const NiceCandidate* c, bool local) const {
  CandidateInfo info;
  info.type = TypeText(c->type);
  info.address = AddressText(c->addr);
  info.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  info.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  if (local && c->type == NICE_CANDIDATE_TYPE_RELAYED) {
    info.relay_protocol = std::string(RelayProtocol());
  }
  return info;
}

// Agent

Agent::Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() { Close(); }

Result<std::unique_ptr<Agent>> Agent::Create(std::shared_ptr<EventLoop> loop, Settings settings,
                                             AgentConfig config, AgentCallbacks callbacks) {
  if (!loop) return Fail(Error::New("ice: no event loop"));
  auto servers = ResolveServers(settings.ice_servers);
  if (!servers) return Fail(servers.error());
  auto impl = std::make_shared<Impl>(std::move(loop), std::move(settings), std::move(config),
                                     std::move(callbacks), std::move(*servers));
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
  return impl_->Call<void>([impl = impl_] { return impl->Gather(); });
}

Result<void> Agent::AddRemoteCandidate(const CandidateInit& candidate) {
  auto line = ParseCandidateLine(candidate.candidate);
  if (!line) return Fail(line.error());
  if (line->mdns) {
    log::Printf("[ICE] agent: skipping mDNS candidate %s (left to peer-reflexive discovery)",
                line->address);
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
  return impl_->Call<void>(
      [impl = impl_, line = *line, text] { return impl->AddRemote(line, text); });
}

Result<void> Agent::AddRemoteEndOfCandidates() {
  return impl_->Call<void>([impl = impl_] { return impl->RemoteDone(); });
}

Result<void> Agent::Restart() {
  return impl_->Call<void>([impl = impl_] { return impl->RestartOnLoop(std::nullopt); });
}

Result<void> Agent::Restart(const Credentials& local) {
  return impl_->Call<void>([impl = impl_, local] { return impl->RestartOnLoop(local); });
}

ConnectionState Agent::State() const { return impl_->State(); }

std::optional<SelectedPair> Agent::Selected() const { return impl_->Selected(); }

ConsentStats Agent::Consent() const { return impl_->Consent(); }

DatagramTransport& Agent::Transport() { return *impl_; }

void Agent::Close() { impl_->Close(); }

}  // namespace qv::rtc::ice
