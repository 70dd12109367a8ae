#include "rtc/ice/agent.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "rtc/ice/consent.h"
#include "rtc/ice/local_addresses.h"

namespace qv::rtc::ice {
namespace {

constexpr guint kComponent = 1;
// How long a caller waits for the loop to run its request.
constexpr auto kCallBound = std::chrono::milliseconds(900);
constexpr size_t kMaxDatagram = 65535;
// What the selected socket's buffers are sized to: room for a burst of a
// few hundred milliseconds of media or bulk data at tens of Mb/s.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

Error ClosedError() {
  static const Error err = Error::New("ice: agent closed");
  return err;
}

Error BusyError() {
  static const Error err = Error::New("ice: event loop did not answer in time");
  return err;
}

// A server URL as configured, parsed but not yet resolved.
struct PendingServer {
  std::string url;
  ServerUrl parsed;
  std::string username;
  std::string credential;
};

struct ResolvedServer {
  std::string url;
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

std::vector<PendingServer> ParseServers(const std::vector<IceServer>& servers) {
  std::vector<PendingServer> out;
  if (servers.empty()) {
    log::Print("[ICE] agent: no ICE servers, so no STUN at all");
  }
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto parsed = ParseServerUrl(url);
      if (!parsed) {
        log::Printf("[ICE] agent: skipping ICE server: %v", parsed.error());
        continue;
      }
      out.push_back(PendingServer{.url = url,
                                  .parsed = std::move(*parsed),
                                  .username = server.username,
                                  .credential = server.credential});
    }
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Blocks on DNS for names; a server that does not resolve is logged and
// skipped.
std::vector<ResolvedServer> ResolveServers(
    const std::vector<PendingServer>& pending,
    const std::function<Result<std::string>(const std::string&)>& resolve) {
  std::vector<ResolvedServer> out;
  for (const PendingServer& server : pending) {
    const std::string& host = server.parsed.host;
    auto ip = IsIpLiteral(host) ? Result<std::string>(host)
              : resolve         ? resolve(host)
                                : Resolve(host);
    if (!ip) {
      log::Printf("[ICE] agent: skipping ICE server %s: %v", server.url, ip.error());
      continue;
    }
    out.push_back(ResolvedServer{.url = server.url,
                                 .kind = server.parsed.kind,
                                 .ip = *ip,
                                 .port = server.parsed.port,
                                 .protocol = server.parsed.protocol,
                                 .username = server.username,
                                 .credential = server.credential});
    log::Printf("[ICE] agent: server %s", server.url);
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

// Asks for kSocketBuffer both ways: the privileged form first (it may pass
// net.core.rmem_max), then the ordinary one, which the kernel caps.
void SizeSocketBuffers(int fd) {
  for (const auto& [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

int SocketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : 0;
}

// The "drops" column of the socket with `inode` in /proc/net/udp or udp6.
std::optional<uint64_t> UdpDrops(ino_t inode) {
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> cols;
      for (std::string col; fields >> col;) cols.push_back(col);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (cols.size() < 13 || cols[9] != std::to_string(inode)) continue;
      uint64_t drops = 0;
      const std::string& text = cols.back();
      if (std::from_chars(text.data(), text.data() + text.size(), drops).ec != std::errc{}) {
        return std::nullopt;
      }
      return drops;
    }
  }
  return std::nullopt;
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
       AgentCallbacks callbacks, std::vector<PendingServer> pending)
      : loop_(std::move(loop)),
        settings_(std::move(settings)),
        config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        pending_(std::move(pending)),
        clock_(config_.clock != nullptr ? *config_.clock : RealClock()),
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

  // Runs fn on the loop without waiting for it: for work whose only failure
  // is the agent being closed (fn's own result is dropped).
  template <class T>
  Result<void> Start(std::function<Result<T>()> fn) {
    if (closed_.load()) return Fail(ClosedError());
    if (!loop_->Post([fn = std::move(fn)] { static_cast<void>(fn()); })) return Fail(ClosedError());
    return {};
  }

  Result<void> Init();  // loop thread
  Result<void> Gather();
  void StartGathering();
  void ApplyServers(std::vector<ResolvedServer> servers);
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
  // At most this many remote candidates are recorded per generation.
  static constexpr size_t kMaxRemoteCandidates = 256;
  void RecordRemote(const CandidateLine& line) {
    CandidateInfo info{.type = line.type,
                       .address = line.address,
                       .port = line.port,
                       .protocol = line.transport,
                       .relay_protocol = {},
                       .url = {},
                       .resolved = !line.mdns,
                       .priority = line.priority};
    std::lock_guard lock(mu_);
    if (remote_candidates_.size() < kMaxRemoteCandidates &&
        std::ranges::find(remote_candidates_, info) == remote_candidates_.end()) {
      remote_candidates_.push_back(std::move(info));
    }
  }
  std::vector<CandidateInfo> RemoteCandidates() const {
    std::lock_guard lock(mu_);
    return remote_candidates_;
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
  std::optional<std::chrono::microseconds> PathRoundTrip() const {
    if (const int64_t us = consent_rtt_us_.load(); us > 0) return std::chrono::microseconds(us);
    const int64_t sent_ns = last_check_real_ns_.load();
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = selected_fd_;
    }
    if (sent_ns == 0 || fd < 0) return std::nullopt;
    timespec ts{};
    if (ioctl(fd, SIOCGSTAMPNS, &ts) != 0) return std::nullopt;
    const int64_t stamp_ns = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    if (stamp_ns <= sent_ns) return std::nullopt;
    return std::max(std::chrono::microseconds(1),
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::nanoseconds(stamp_ns - sent_ns)));
  }
  std::vector<CandidatePairStats> CandidatePairs() const {
    std::lock_guard lock(mu_);
    std::vector<CandidatePairStats> out = pairs_;
    for (auto& pair : out) {
      if (!pair.selected) continue;
      AddLiveLocked(pair);
    }
    return out;
  }
  // The selected pair's live counters on top of what its record holds.
  void AddLiveLocked(CandidatePairStats& pair) const {
    pair.packets_sent += live_packets_sent_.load();
    pair.bytes_sent += live_bytes_sent_.load();
    pair.packets_received += live_packets_received_.load();
    pair.bytes_received += live_bytes_received_.load();
    if (const int64_t ns = live_last_sent_ns_.load(); ns != 0) {
      pair.last_packet_sent = Clock::MonoTime(std::chrono::nanoseconds(ns));
    }
    if (const int64_t ns = live_last_received_ns_.load(); ns != 0) {
      pair.last_packet_received = Clock::MonoTime(std::chrono::nanoseconds(ns));
    }
    pair.consent_requests_sent += consent_sent_.load() - consent_sent_base_;
    pair.consent_responses_received += consent_answered_.load() - consent_answered_base_;
    if (const int64_t us = consent_rtt_us_.load(); us > 0) {
      pair.current_round_trip_time = std::chrono::microseconds(us);
    }
  }
  // Loop thread: `pair` is now selected; the previous one keeps what it
  // carried.
  void RecordSelectedLocked(const SelectedPair& pair) {
    for (auto& record : pairs_) {
      if (!record.selected) continue;
      AddLiveLocked(record);
      record.selected = false;
      record.nominated = false;
    }
    live_packets_sent_ = 0;
    live_bytes_sent_ = 0;
    live_packets_received_ = 0;
    live_bytes_received_ = 0;
    live_last_sent_ns_ = 0;
    live_last_received_ns_ = 0;
    consent_sent_base_ = consent_sent_.load();
    consent_answered_base_ = consent_answered_.load();
    consent_rtt_us_ = 0;
    auto same = [&pair](const CandidatePairStats& r) {
      return r.local.address == pair.local.address && r.local.port == pair.local.port &&
             r.local.protocol == pair.local.protocol && r.remote.address == pair.remote.address &&
             r.remote.port == pair.remote.port && r.remote.protocol == pair.remote.protocol;
    };
    auto it = std::ranges::find_if(pairs_, same);
    if (it == pairs_.end()) {
      constexpr size_t kMaxPairs = 64;
      if (pairs_.size() >= kMaxPairs) pairs_.erase(pairs_.begin());
      pairs_.push_back(CandidatePairStats{.local = pair.local, .remote = pair.remote});
      it = std::prev(pairs_.end());
    }
    // The record keeps what it carried before; the live counters restart.
    it->selected = true;
    it->nominated = true;
  }
  std::optional<SocketStats> SelectedSocket() const {
    int fd;
    ino_t inode;
    {
      std::lock_guard lock(mu_);
      if (selected_fd_ < 0) return std::nullopt;
      fd = selected_fd_;
      inode = selected_inode_;
    }
    // libnice may have closed the socket (restart, close) and the number may
    // name another file by now: only the same socket counts.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_ino != inode) return std::nullopt;
    SocketStats stats;
    stats.receive_buffer = SocketOption(fd, SO_RCVBUF);
    stats.send_buffer = SocketOption(fd, SO_SNDBUF);
    stats.receive_drops = UdpDrops(inode);
    return stats;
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
  // The liveness timers run on the injected clock; their calls hop to the
  // loop, which rearms them.
  std::unique_ptr<Timer> LoopTimer(std::chrono::milliseconds every, void (Impl::*tick)());
  void ConsentTick();
  void JudgeTick();

  void EmitCandidate(NiceCandidate* candidate);
  void EmitGathering(GatheringState state);
  void EmitGatheringDone();
  void Reevaluate();
  void SendConsent();
  void WatchSelectedSocket();
  void ReadSocketStamp();
  void ReleaseWatchedSocket();
  CandidateInfo Describe(const NiceCandidate* c, bool local) const;

 public:
  Result<std::vector<CandidateInfo>> LocalCandidatesOnLoop() const {
    if (agent_ == nullptr) return Fail(ClosedError());
    std::vector<CandidateInfo> out;
    GSList* locals = nice_agent_get_local_candidates(agent_, stream_, kComponent);
    for (GSList* it = locals; it != nullptr; it = it->next) {
      out.push_back(Describe(static_cast<NiceCandidate*>(it->data), true));
    }
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return out;
  }

 private:
  const ResolvedServer* RelayServerOf(const NiceCandidate* c,
                                      std::optional<ice::RelayProtocol>* protocol) const;
  bool Connected() const {
    return base_ == ConnectionState::kConnected || base_ == ConnectionState::kCompleted;
  }

  const std::shared_ptr<EventLoop> loop_;
  const Settings settings_;
  const AgentConfig config_;
  const AgentCallbacks callbacks_;
  const std::vector<PendingServer> pending_;
  qv::Clock& clock_;

  std::atomic<bool> closed_{false};
  // Mirrors consent_lost_ for Send on other threads (RFC 7675: no sending
  // once consent has expired).
  std::atomic<bool> consent_gone_{false};
  // Consent statistics, written on the loop thread and read anywhere.
  std::atomic<uint64_t> consent_sent_{0};
  std::atomic<uint64_t> consent_answered_{0};
  std::atomic<int64_t> consent_rtt_us_{0};  // 0: not measured yet
  // When our last consent check left, on the kernel's clock (the socket's
  // receive stamps are on it too); 0: none yet.
  std::atomic<int64_t> last_check_real_ns_{0};
  // The selected pair's traffic since it was selected; folded into its record
  // in pairs_ when another pair is selected.
  std::atomic<uint64_t> live_packets_sent_{0};
  std::atomic<uint64_t> live_bytes_sent_{0};
  std::atomic<uint64_t> live_packets_received_{0};
  std::atomic<uint64_t> live_bytes_received_{0};
  std::atomic<int64_t> live_last_sent_ns_{0};      // monotonic; 0: none
  std::atomic<int64_t> live_last_received_ns_{0};  // monotonic; 0: none
  uint64_t consent_sent_base_ = 0;                 // guarded by mu_: at the current selection
  uint64_t consent_answered_base_ = 0;             // guarded by mu_

  // Loop thread only.
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::unique_ptr<Timer> consent_timer_;
  std::unique_ptr<Timer> judge_timer_;
  std::chrono::milliseconds consent_every_{};
  std::chrono::milliseconds judge_every_{};
  // Servers as resolved; set once, by ApplyServers.
  std::vector<ResolvedServer> servers_;
  bool servers_ready_ = false;
  bool gather_waiting_ = false;  // asked to gather before the servers were known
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
  std::vector<CandidateInfo> remote_candidates_;      // guarded by mu_
  std::vector<CandidatePairStats> pairs_;             // guarded by mu_; the selected one marked
  int selected_fd_ = -1;                              // guarded by mu_
  ino_t selected_inode_ = 0;                          // guarded by mu_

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
  servers_ready_ = true;
  if (gather_waiting_) {
    gather_waiting_ = false;
    StartGathering();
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
  liveness_.Reset(clock_.Monotonic());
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

void Agent::Impl::ConsentTick() {
  SendConsent();
  consent_timer_->Reset(consent_every_);
}

void Agent::Impl::JudgeTick() {
  ReadSocketStamp();
  Reevaluate();
  // Reevaluate's callback may have closed us; Teardown then stopped the timer.
  if (!closed_.load()) judge_timer_->Reset(judge_every_);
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
  int fd = -1;
  ino_t inode = 0;
  if (watched_ != nullptr) {
    fd = g_socket_get_fd(watched_);
    SizeSocketBuffers(fd);
    struct stat st {};
    if (fstat(fd, &st) == 0) inode = st.st_ino;
    log::Printf("[ICE] agent: selected socket buffers receive=%d send=%d",
                SocketOption(fd, SO_RCVBUF), SocketOption(fd, SO_SNDBUF));
  }
  {
    std::lock_guard lock(mu_);
    selected_fd_ = inode != 0 ? fd : -1;
    selected_inode_ = inode;
  }
  // The first query switches timestamping on for the socket.
  ReadSocketStamp();
}

void Agent::Impl::ReleaseWatchedSocket() {
  if (watched_ != nullptr) {
    g_object_unref(watched_);
    watched_ = nullptr;
  }
  std::lock_guard lock(mu_);
  selected_fd_ = -1;
  selected_inode_ = 0;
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
  const auto now = clock_.Monotonic();
  liveness_.Alive(age > std::chrono::system_clock::duration::zero()
                      ? now - std::chrono::duration_cast<qv::Clock::MonoTime::duration>(age)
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
  liveness_.Sent(id, clock_.Monotonic());
  last_check_real_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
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
    switch (liveness_.Judge(clock_.Monotonic())) {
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
    // A check as soon as the pair is up gives the round trip that the DTLS
    // handshake's first retransmission is timed by.
    if ((next == ConnectionState::kConnected || next == ConnectionState::kCompleted) &&
        last_check_real_ns_.load() == 0) {
      SendConsent();
    }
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

Result<void> Agent::Restart() {
  return impl_->Call<void>([impl = impl_] { return impl->RestartOnLoop(std::nullopt); });
}

Result<void> Agent::Restart(const Credentials& local) {
  return impl_->Call<void>([impl = impl_, local] { return impl->RestartOnLoop(local); });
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
