// One ICE agent of a peer connection: full ICE with trickle (RFC 8445, RFC
// 8838) on libnice, one stream with one component (rtcp-mux and BUNDLE put
// everything on it).
//
// Threads: every public method may be called from any thread; libnice work
// runs on the EventLoop thread, and the calls that report a result wait for it
// (at most about a second). Callbacks run on the loop thread, never under a
// lock of the agent, so they may call back into it. After Close() returns no
// callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/event_loop.h"
#include "rtc/ice/settings.h"
#include "rtc/transport/datagram.h"

namespace qv::rtc::ice {

// RTCIceConnectionState.
enum class ConnectionState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
std::string_view ConnectionStateText(ConnectionState state);

// RTCIceGatheringState.
enum class GatheringState { kNew, kGathering, kComplete };
std::string_view GatheringStateText(GatheringState state);

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

struct SelectedPair {
  CandidateInfo local;
  CandidateInfo remote;
};

// Our own consent checks on the selected pair (RFC 7675), as statistics see
// them; libnice's own connectivity checks are not counted. Where libnice
// swallows the answers (it does on a host pair), none is counted and no round
// trip is measured: the statistics then take it from RTCP.
struct ConsentStats {
  uint64_t requests_sent = 0;
  uint64_t responses_received = 0;
  // Of the last answered check; nullopt before one is answered.
  std::optional<std::chrono::microseconds> round_trip_time;
};

// RTCIceCandidatePairStats as far as libnice lets us see them. libnice keeps
// its check list to itself: it has no call that lists pairs or their states,
// and it counts nothing about its own connectivity checks. So the agent lists
// every pair libnice has selected in this agent's life (state "succeeded";
// the current one `selected` and `nominated`), and counts on them what
// passes through the agent: the datagrams and bytes of the layers above and
// our own consent checks. Counters libnice cannot give are absent here, not
// zero: requests and responses of libnice's own checks, requests received,
// pairs that never succeeded (frozen, waiting, in progress, failed),
// available bitrates.
struct CandidatePairStats {
  CandidateInfo local;
  CandidateInfo remote;
  std::string state = "succeeded";
  bool nominated = false;
  bool selected = false;
  // Datagrams of the layers above while the pair was selected (consent
  // checks excluded), and when the last one went either way.
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
  std::optional<Clock::MonoTime> last_packet_sent = std::nullopt;
  std::optional<Clock::MonoTime> last_packet_received = std::nullopt;
  // Our consent checks on the pair (RFC 7675), as in ConsentStats.
  uint64_t consent_requests_sent = 0;
  uint64_t consent_responses_received = 0;
  std::optional<std::chrono::microseconds> current_round_trip_time = std::nullopt;
};

// The selected pair's local UDP socket as the kernel sees it. libnice keeps
// the kernel's default buffers (about 208 KiB), which overflow under bulk data
// and media, so the agent asks for a few MiB once a pair is selected.
struct SocketStats {
  // Effective sizes as the kernel reports them (it doubles what was asked
  // and caps it at net.core.rmem_max / wmem_max unless privileged).
  int receive_buffer = 0;
  int send_buffer = 0;
  // Datagrams the kernel dropped on this socket (a full receive buffer), from
  // /proc/net/udp; nullopt when that cannot be read.
  std::optional<uint64_t> receive_drops;
};

// All optional. Fixed at creation so that no event can slip between creating
// the agent and installing a handler.
struct AgentCallbacks {
  std::function<void(const CandidateInit&)> on_local_candidate;
  // End of gathering (the null candidate); also after a restart's regathering.
  std::function<void()> on_gathering_done;
  std::function<void(GatheringState)> on_gathering_state;
  std::function<void(ConnectionState)> on_connection_state;
  std::function<void(const SelectedPair&)> on_selected_pair;
};

struct AgentConfig {
  // The host answers, so it starts controlled. An ICE restart may give the
  // agent another role (Restart's `controlling`); otherwise it keeps this
  // one, and a conflict with the peer is settled by the tie-breakers of
  // RFC 8445 section 7.3.1.1 inside libnice.
  bool controlling = false;
  // Stamped on every local candidate: with BUNDLE, the first bundled m-line.
  std::string sdp_mid = "0";
  int sdp_mline_index = 0;
  // Turns a server's host name into an IP literal; runs on a thread of its
  // own, never the caller's. Empty: the system resolver (getaddrinfo).
  std::function<Result<std::string>(const std::string& host)> resolve = {};
  // Times the liveness rules (disconnected, failed, consent checks) and arms
  // their timers; nullptr is the system clock. On a FakeClock the timeouts
  // pass only when the test advances it (libnice's own checks keep real time).
  Clock* clock = nullptr;
};

class Agent {
 public:
  // Creates the libnice agent on the loop. Server host names are resolved
  // on a thread of the agent's own, so Create never waits for DNS; gathering
  // asked for before they are known starts once they are. A server URL that
  // does not parse, or a name that does not resolve, is logged and skipped:
  // the other servers still serve.
  static Result<std::unique_ptr<Agent>> Create(std::shared_ptr<EventLoop> loop, Settings settings,
                                               AgentConfig config, AgentCallbacks callbacks);
  ~Agent();  // Close()
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The current generation's credentials; they change with Restart(). A
  // call that cannot reach the loop in time fails and never takes effect.
  Credentials LocalCredentials() const;
  Result<void> SetRemoteCredentials(const Credentials& remote);

  // Starts gathering; candidates trickle through on_local_candidate, then
  // on_gathering_done. Returns without waiting for the loop (opening the
  // sockets there takes a few ms that an answer need not wait for); fails
  // only once the agent is closed. A second call does nothing.
  Result<void> GatherCandidates();

  // Refuses a line that does not read as a candidate, a component other than
  // 1 and a candidate of another ICE generation (username_fragment set and not
  // the current remote one). An mDNS (".local") candidate is recorded as
  // unresolved and not given to libnice: the peer's checks reveal it as
  // peer-reflexive.
  Result<void> AddRemoteCandidate(const CandidateInit& candidate);
  Result<void> AddRemoteEndOfCandidates();

  // ICE restart: new local credentials and a new round of local candidates;
  // the remote side's credentials and candidates must follow. The selected
  // pair keeps carrying data until the new checks replace it.
  //
  // `controlling`, when given, is the role of the new generation. Browsers
  // take it from the restart's offer and answer (the offerer controls), so a
  // restart we offer must make us controlling: two controlled agents wait
  // for a nomination that, when the browser declines to switch, never comes.
  // libnice changes the role only on a stream that has never connected, so a
  // change of role rebuilds the stream: new sockets, candidates gathered
  // afresh, and no pair until the new checks find one.
  Result<void> Restart(std::optional<bool> controlling = std::nullopt);
  // The same with the local credentials the caller already announced.
  Result<void> Restart(const Credentials& local, std::optional<bool> controlling = std::nullopt);

  ConnectionState State() const;
  std::optional<SelectedPair> Selected() const;
  // The current generation's local candidates, relay ones with their TURN
  // server's protocol and URL.
  Result<std::vector<CandidateInfo>> LocalCandidates() const;
  // Every remote candidate accepted for the current remote generation, in
  // arrival order; mDNS ones with `resolved` false.
  std::vector<CandidateInfo> RemoteCandidates() const;
  ConsentStats Consent() const;
  // The selected pair's round trip: our last answered consent check's, or,
  // where libnice swallows the answers, the time from our last check to the
  // next datagram the socket delivered (the answer, or something earlier, so
  // never longer than the real one). nullopt until one is known. A check goes
  // out as soon as the pair is up, so this is known a round trip later. Any
  // thread; never waits for the loop.
  std::optional<std::chrono::microseconds> PathRoundTrip() const;
  // Every pair libnice selected, the current one last marked `selected`.
  std::vector<CandidatePairStats> CandidatePairs() const;
  // nullopt while no pair is selected, and for a relayed or TCP pair (libnice
  // does not hand out those sockets).
  std::optional<SocketStats> SelectedSocket() const;

  // The component's datagram path: Send goes out on the selected pair (false
  // before one exists and after failure or close); the receiver runs on the
  // loop thread.
  DatagramTransport& Transport();

  // Bounded (well under a second) and idempotent.
  void Close();

  class Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::rtc::ice
