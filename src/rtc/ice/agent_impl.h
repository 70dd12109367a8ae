// The inside of Agent, shared by its files: agent.cpp (libnice, gathering,
// remote side, restart, close, the datagram path, statistics' records) and
// agent_liveness.cpp (consent checks, the selected socket's evidence of life,
// the reported state). Not for use outside the agent.
#pragma once

#include <linux/sockios.h>
#include <nice/agent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/agent_servers.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/consent.h"
#include "rtc/ice/selected_socket.h"

namespace qv::rtc::ice {

inline constexpr guint kComponent = 1;
// How long a caller waits for the loop to run its request.
inline constexpr auto kCallBound = std::chrono::milliseconds(900);
inline constexpr size_t kMaxDatagram = 65535;

Error ClosedError();
Error BusyError();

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
  Result<void> RestartOnLoop(std::optional<Credentials> local, std::optional<bool> controlling);
  Result<void> RebuildStream(bool controlling);
  void SetRelays();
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

  // Loop thread only; stream_ also read by Send under send_mu_ (shared),
  // changed under it (unique).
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

}  // namespace qv::rtc::ice
