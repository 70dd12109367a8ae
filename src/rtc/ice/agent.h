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
  // The host answers, so it starts controlled. The role survives ICE
  // restarts, whoever offers them (RFC 8445 section 9 flushes all state
  // "excluding the roles"); a conflict with the peer is settled by the
  // tie-breakers of RFC 8445 section 7.3.1.1 inside libnice.
  bool controlling = false;
  // Stamped on every local candidate: with BUNDLE, the first bundled m-line.
  std::string sdp_mid = "0";
  int sdp_mline_index = 0;
};

class Agent {
 public:
  // Resolves the TURN and STUN server names (this may block on DNS) and
  // creates the libnice agent on the loop. A server URL that does not parse
  // or resolve fails creation.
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
  // on_gathering_done. A second call does nothing.
  Result<void> GatherCandidates();

  // Refuses a line that does not read as a candidate, a component other than
  // 1 and a candidate of another ICE generation (username_fragment set and not
  // the current remote one). An mDNS (".local") candidate is skipped with a
  // log line: the peer's checks reveal it as peer-reflexive.
  Result<void> AddRemoteCandidate(const CandidateInit& candidate);
  Result<void> AddRemoteEndOfCandidates();

  // ICE restart: new local credentials and a new round of local candidates;
  // the remote side's credentials and candidates must follow. The selected
  // pair keeps carrying data until the new checks replace it.
  Result<void> Restart();
  // The same with the local credentials the caller already announced.
  Result<void> Restart(const Credentials& local);

  ConnectionState State() const;
  std::optional<SelectedPair> Selected() const;
  ConsentStats Consent() const;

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
