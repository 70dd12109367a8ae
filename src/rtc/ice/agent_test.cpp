#include "rtc/ice/agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/ice/testing/agent_fixture.h"

namespace qv::rtc::ice::agent_fixture {
namespace {

TEST_F(IceAgentTest, ConnectsWithTrickledCandidatesAndCarriesDatagramsBothWays) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  ASSERT_NE(a.agent->LocalCredentials().ufrag, b.agent->LocalCredentials().ufrag);
  Connect(a, b);

  ExpectDatagramsFlow(a, b, "a-to-b");
  ExpectDatagramsFlow(b, a, "b-to-a");

  // Every candidate is a loopback host candidate in SDP form, stamped with
  // the mid and the current ufrag.
  {
    std::lock_guard lock(a.rec.mu);
    ASSERT_FALSE(a.rec.candidates.empty());
    for (const auto& c : a.rec.candidates) {
      EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
      EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
      EXPECT_NE(c.candidate.find(" typ host"), std::string::npos) << c.candidate;
      EXPECT_EQ(c.sdp_mid, "0");
      EXPECT_EQ(c.sdp_mline_index, 0);
      EXPECT_EQ(c.username_fragment, a.agent->LocalCredentials().ufrag);
    }
    EXPECT_EQ(a.rec.gathering.front(), GatheringState::kGathering);
    EXPECT_EQ(a.rec.gathering.back(), GatheringState::kComplete);
    EXPECT_TRUE(a.rec.Reached(ConnectionState::kChecking));
  }

  // The selected pair joins the two agents' sockets.
  auto pa = a.agent->Selected();
  auto pb = b.agent->Selected();
  ASSERT_TRUE(pa.has_value());
  ASSERT_TRUE(pb.has_value());
  EXPECT_EQ(pa->local.address, "127.0.0.1");
  EXPECT_EQ(pa->local.protocol, "udp");
  EXPECT_EQ(pa->local.type, "host");
  EXPECT_EQ(pa->local.relay_protocol, "");
  EXPECT_EQ(pa->remote.address, pb->local.address);
  EXPECT_EQ(pa->remote.port, pb->local.port);
  EXPECT_EQ(pb->remote.port, pa->local.port);
  {
    std::lock_guard lock(a.rec.mu);
    ASSERT_FALSE(a.rec.pairs.empty());
    EXPECT_EQ(a.rec.pairs.back().local, pa->local);
  }

  // With both ends of candidates signalled, a nominated pair is "completed".
  EXPECT_TRUE(a.rec.WaitFor([&] { return a.rec.Last() == ConnectionState::kCompleted; }));

  // Receivers and callbacks run on the loop thread.
  const auto loop_thread = LoopThread();
  std::lock_guard lock(b.rec.mu);
  for (auto id : b.rec.receive_threads) EXPECT_EQ(id, loop_thread);
  for (auto id : b.rec.callback_threads) EXPECT_EQ(id, loop_thread);
}

TEST_F(IceAgentTest, CandidatePairsCountWhatTheSelectedPairCarried) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  EXPECT_TRUE(a.agent->CandidatePairs().empty());
  Connect(a, b);
  ExpectDatagramsFlow(a, b, "to-b");
  ExpectDatagramsFlow(b, a, "to-a");

  const auto pairs = a.agent->CandidatePairs();
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(std::ranges::count_if(pairs, [](const auto& p) { return p.selected; }), 1);
  const auto selected = std::ranges::find_if(pairs, [](const auto& p) { return p.selected; });
  auto pa = a.agent->Selected();
  ASSERT_TRUE(pa.has_value());
  EXPECT_EQ(selected->local.port, pa->local.port);
  EXPECT_EQ(selected->remote.port, pa->remote.port);
  EXPECT_EQ(selected->state, "succeeded");
  EXPECT_TRUE(selected->nominated);

  // Loopback loses nothing: what a counts as sent is what b's receiver got,
  // and the other way round.
  uint64_t sent = 0, sent_bytes = 0, received = 0, received_bytes = 0;
  for (const auto& p : pairs) {
    sent += p.packets_sent;
    sent_bytes += p.bytes_sent;
    received += p.packets_received;
    received_bytes += p.bytes_received;
  }
  auto total = [](Recorder& rec, uint64_t* bytes) {
    std::lock_guard lock(rec.mu);
    *bytes = 0;
    for (const auto& r : rec.received) *bytes += r.size();
    return static_cast<uint64_t>(rec.received.size());
  };
  uint64_t b_bytes = 0, a_bytes = 0;
  EXPECT_EQ(sent, total(b.rec, &b_bytes));
  EXPECT_EQ(sent_bytes, b_bytes);
  EXPECT_EQ(received, total(a.rec, &a_bytes));
  EXPECT_EQ(received_bytes, a_bytes);
  EXPECT_TRUE(selected->last_packet_sent.has_value());
  EXPECT_TRUE(selected->last_packet_received.has_value());

  // A check went out as the pair came up, so the round trip is known soon
  // after; on loopback it is well under a millisecond or so.
  std::optional<std::chrono::microseconds> rtt;
  EXPECT_TRUE(a.rec.WaitFor([&] { return (rtt = a.agent->PathRoundTrip()).has_value(); }, 2000ms));
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GT(rtt->count(), 0);
  EXPECT_LT(*rtt, 100ms);
}

TEST_F(IceAgentTest, IdlePairStaysUpOnConsentChecksAlone) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  Connect(a, b);
  // No data for longer than the failed timeout: only our consent checks and
  // their answers keep the pair alive.
  const bool dropped = a.rec.WaitFor([&] { return !IsUp(a.rec.Last()); }, 2500ms) ||
                       b.rec.WaitFor([&] { return !IsUp(b.rec.Last()); }, 10ms);
  EXPECT_FALSE(dropped) << "a=" << ConnectionStateText(a.agent->State())
                        << " b=" << ConnectionStateText(b.agent->State());
}

TEST_F(IceAgentTest, ClosedPeerGoesDisconnectedThenFailedOnTime) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  Connect(a, b);
  ExpectDatagramsFlow(a, b, "x");

  const auto closed_at = Clock::now();
  a.agent->Close();
  ASSERT_TRUE(b.rec.WaitFor([&] { return b.rec.Reached(ConnectionState::kFailed); }, 4000ms))
      << ConnectionStateText(b.agent->State());

  std::lock_guard lock(b.rec.mu);
  std::optional<Clock::time_point> disconnected_at, failed_at;
  for (const auto& [state, at] : b.rec.states) {
    if (at < closed_at) continue;
    if (state == ConnectionState::kDisconnected && !disconnected_at) disconnected_at = at;
    if (state == ConnectionState::kFailed && !failed_at) failed_at = at;
  }
  ASSERT_TRUE(disconnected_at.has_value());
  ASSERT_TRUE(failed_at.has_value());
  EXPECT_LT(*disconnected_at, *failed_at);
  // 1 s and 2 s of silence, judged a few times a second.
  EXPECT_GE(*disconnected_at - closed_at, 800ms);
  EXPECT_LE(*disconnected_at - closed_at, 1800ms);
  EXPECT_GE(*failed_at - closed_at, 1800ms);
  EXPECT_LE(*failed_at - closed_at, 2900ms);
  // A failed pair carries nothing more.
  EXPECT_FALSE(b.agent->Transport().Send(Bytes("late")));
  EXPECT_EQ(a.agent->State(), ConnectionState::kClosed);
}

TEST_F(IceAgentTest, LivenessTimeoutsRunOnTheInjectedClock) {
  FakeClock clock;
  Settings settings = LoopbackSettings();
  settings.disconnected_timeout = 5000ms;
  settings.failed_timeout = 10000ms;
  settings.keepalive_interval = 2000ms;
  Side a, b;
  Make(a, true, settings, &clock);
  Make(b, false, settings, &clock);
  Connect(a, b);
  ExpectDatagramsFlow(a, b, "x");
  a.agent->Close();

  // Everything the clock's timers posted to the loop has run once this has.
  auto drain_loop = [&] {
    // Shared with the task: it may still be inside set_value when we wake.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    ASSERT_TRUE(loop_->Post([done] { done->set_value(); }));
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  };
  // Steps of 250 ms of fake time: `until` is where the step ends.
  auto advance_to = [&](std::chrono::milliseconds until, std::chrono::milliseconds& at) {
    while (at < until) {
      clock.Advance(250ms);
      at += 250ms;
      drain_loop();
    }
  };
  std::chrono::milliseconds at{0};
  advance_to(4750ms, at);
  EXPECT_TRUE(IsUp(b.agent->State())) << ConnectionStateText(b.agent->State());
  advance_to(5250ms, at);
  EXPECT_EQ(b.agent->State(), ConnectionState::kDisconnected);
  advance_to(9750ms, at);
  EXPECT_EQ(b.agent->State(), ConnectionState::kDisconnected);
  advance_to(10250ms, at);
  EXPECT_EQ(b.agent->State(), ConnectionState::kFailed);
  // One consent check as the pair came up, then one every 2 s of fake time.
  const auto consent = b.agent->Consent();
  EXPECT_GE(consent.requests_sent, 5u);
  EXPECT_LE(consent.requests_sent, 6u);
  uint64_t pair_requests = 0;
  for (const auto& pair : b.agent->CandidatePairs()) pair_requests += pair.consent_requests_sent;
  EXPECT_EQ(pair_requests, consent.requests_sent);
  EXPECT_FALSE(b.agent->Transport().Send(Bytes("late")));
}

int64_t ReadSysctl(const char* path) {
  std::ifstream in(path);
  int64_t value = 0;
  in >> value;
  return value;
}

TEST_F(IceAgentTest, SelectedSocketGetsLargeBuffersAndCountsDrops) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  EXPECT_FALSE(b.agent->SelectedSocket().has_value());
  Connect(a, b);
  ExpectDatagramsFlow(a, b, "x");
  auto socket = b.agent->SelectedSocket();
  ASSERT_TRUE(socket.has_value());
  // The kernel reports twice what it granted; without privilege it grants at
  // most the sysctl ceiling.
  constexpr int64_t kAsked = 4 * 1024 * 1024;
  const bool privileged = geteuid() == 0;
  const int64_t receive_cap =
      privileged ? kAsked : std::min(kAsked, ReadSysctl("/proc/sys/net/core/rmem_max"));
  const int64_t send_cap =
      privileged ? kAsked : std::min(kAsked, ReadSysctl("/proc/sys/net/core/wmem_max"));
  EXPECT_GE(socket->receive_buffer, 2 * receive_cap);
  EXPECT_GE(socket->send_buffer, 2 * send_cap);
  ASSERT_TRUE(socket->receive_drops.has_value());
  const uint64_t drops_before = *socket->receive_drops;

  // With the loop held nobody reads b's socket: a burst past its buffer is
  // dropped by the kernel, and counted.
  // Shared with the loop's task, which may still run when we move on.
  auto held = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto is_held = held->get_future();
  ASSERT_TRUE(loop_->Post([held, released = release->get_future().share()] {
    held->set_value();
    released.wait();
  }));
  is_held.wait();
  const std::string payload(1200, 'd');
  for (int i = 0; i < 20000; ++i) a.agent->Transport().Send(Bytes(payload));
  const auto during = b.agent->SelectedSocket();
  release->set_value();
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->receive_drops.has_value());
  EXPECT_GT(*during->receive_drops, drops_before);
  RecordProperty("drops", static_cast<int>(*during->receive_drops - drops_before));
}

TEST_F(IceAgentTest, CloseIsBoundedIdempotentAndSilencesCallbacks) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  Connect(a, b);

  const auto start = Clock::now();
  b.agent->Close();
  b.agent->Close();
  EXPECT_LT(Clock::now() - start, 1s);
  size_t received, callbacks;
  {
    std::lock_guard lock(b.rec.mu);
    received = b.rec.received.size();
    callbacks = b.rec.callback_threads.size();
  }
  // The peer keeps sending and keeps its own consent checks going; nothing
  // reaches b's receiver or callbacks any more.
  for (int i = 0; i < 20; ++i) a.agent->Transport().Send(Bytes("after close"));
  EXPECT_FALSE(b.agent->Transport().Send(Bytes("closed")));
  EXPECT_FALSE(b.rec.WaitFor(
      [&] {
        return b.rec.received.size() != received || b.rec.callback_threads.size() != callbacks;
      },
      1200ms));
  EXPECT_EQ(b.agent->State(), ConnectionState::kClosed);
  EXPECT_FALSE(b.agent->GatherCandidates().has_value());
  EXPECT_FALSE(b.agent->Restart().has_value());
}

TEST_F(IceAgentTest, CloseFromInsideItsOwnCallbackDoesNotDeadlock) {
  Side a, b;
  Make(a, true);
  std::atomic<Agent*> self{nullptr};
  std::atomic<bool> closed_inside{false};
  AgentCallbacks cb = b.rec.Callbacks();
  cb.on_selected_pair = [&](const SelectedPair&) {
    if (Agent* agent = self.load()) {
      agent->Close();
      closed_inside = true;
      b.rec.Add([] {});
    }
  };
  auto agent = Agent::Create(loop_, LoopbackSettings(), AgentConfig{}, cb);
  ASSERT_TRUE(agent.has_value());
  b.agent = std::move(*agent);
  self = b.agent.get();
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()).has_value());
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()).has_value());
  ASSERT_TRUE(a.agent->GatherCandidates().has_value());
  ASSERT_TRUE(b.agent->GatherCandidates().has_value());
  bool a_end = false, b_end = false;
  const auto deadline = Clock::now() + 10s;
  while (!closed_inside && Clock::now() < deadline) {
    Forward(a, b, a_end);
    Forward(b, a, b_end);
    b.rec.WaitFor([&] { return closed_inside.load(); }, 20ms);
  }
  EXPECT_TRUE(closed_inside);
  EXPECT_EQ(b.agent->State(), ConnectionState::kClosed);
}

// A UDP middlebox on loopback that can black-hole traffic. Each agent sees the
// other only through it: a datagram from `a` to port_for_a() leaves port_for_b()
// towards `b`, and back.
class PausableRelay {
 public:
  PausableRelay(uint16_t a_port, uint16_t b_port) : a_port_(a_port), b_port_(b_port) {
    fd_a_ = Bind();
    fd_b_ = Bind();
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~PausableRelay() {
    thread_.request_stop();
    thread_.join();
    close(fd_a_);
    close(fd_b_);
  }
  uint16_t port_for_a() const { return PortOf(fd_a_); }
  uint16_t port_for_b() const { return PortOf(fd_b_); }
  void SetPaused(bool paused) { paused_ = paused; }

 private:
  static int Bind() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return fd;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  static void SendTo(int fd, const uint8_t* data, size_t n, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void Run(std::stop_token st) {
    uint8_t buf[2048];
    while (!st.stop_requested()) {
      pollfd p[2] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || paused_) continue;
        if (i == 0) {
          SendTo(fd_b_, buf, static_cast<size_t>(n), b_port_);
        } else {
          SendTo(fd_a_, buf, static_cast<size_t>(n), a_port_);
        }
      }
    }
  }

  const uint16_t a_port_;
  const uint16_t b_port_;
  int fd_a_ = -1;
  int fd_b_ = -1;
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

// The candidate with its address and port replaced.
CandidateInit Via(CandidateInit c, uint16_t port) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= c.candidate.size()) {
    const size_t sp = c.candidate.find(' ', start);
    tokens.push_back(c.candidate.substr(start, sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  tokens[4] = "127.0.0.1";
  tokens[5] = std::to_string(port);
  c.candidate.clear();
  for (const auto& t : tokens) c.candidate += (c.candidate.empty() ? "" : " ") + t;
  return c;
}

uint16_t PortOf(const CandidateInit& c) {
  auto line = ParseCandidateLine(c.candidate);
  return line ? line->port : 0;
}

TEST_F(IceAgentTest, SilenceGoesDisconnectedAndTrafficBringsItBack) {
  Side a, b;
  // A failed timeout well beyond the pause keeps a slow machine from
  // reaching "failed" before the relay resumes.
  Settings settings = LoopbackSettings();
  settings.failed_timeout = 4000ms;
  Make(a, true, settings);
  Make(b, false, settings);
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()).has_value());
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()).has_value());
  ASSERT_TRUE(a.agent->GatherCandidates().has_value());
  ASSERT_TRUE(b.agent->GatherCandidates().has_value());
  ASSERT_TRUE(a.rec.WaitFor([&] { return a.rec.gathering_done > 0; }));
  ASSERT_TRUE(b.rec.WaitFor([&] { return b.rec.gathering_done > 0; }));
  CandidateInit ca, cb;
  {
    std::lock_guard la(a.rec.mu);
    std::lock_guard lb(b.rec.mu);
    ASSERT_EQ(a.rec.candidates.size(), 1u);
    ASSERT_EQ(b.rec.candidates.size(), 1u);
    ca = a.rec.candidates[0];
    cb = b.rec.candidates[0];
  }
  PausableRelay relay(PortOf(ca), PortOf(cb));
  ASSERT_TRUE(a.agent->AddRemoteCandidate(Via(cb, relay.port_for_a())).has_value());
  ASSERT_TRUE(b.agent->AddRemoteCandidate(Via(ca, relay.port_for_b())).has_value());
  ASSERT_TRUE(a.agent->AddRemoteEndOfCandidates().has_value());
  ASSERT_TRUE(b.agent->AddRemoteEndOfCandidates().has_value());
  ASSERT_TRUE(a.rec.WaitFor([&] { return IsUp(a.rec.Last()); }));
  ASSERT_TRUE(b.rec.WaitFor([&] { return IsUp(b.rec.Last()); }));
  ExpectDatagramsFlow(a, b, "through-relay");

  relay.SetPaused(true);
  EXPECT_TRUE(
      a.rec.WaitFor([&] { return a.rec.Last() == ConnectionState::kDisconnected; }, 1800ms));
  relay.SetPaused(false);
  // Consent checks get through again before the failed timeout.
  EXPECT_TRUE(a.rec.WaitFor([&] { return IsUp(a.rec.Last()); }, 2500ms))
      << ConnectionStateText(a.agent->State());
  EXPECT_FALSE(a.rec.Reached(ConnectionState::kFailed));
  ExpectDatagramsFlow(b, a, "after-silence");
}

// Gathers alone and returns the candidates once gathering is done.
class GatherTest : public IceAgentTest {
 protected:
  std::vector<CandidateInit> Gather(Settings settings) {
    Side side;
    Make(side, false, std::move(settings));
    if (!side.agent) return {};
    EXPECT_TRUE(side.agent->GatherCandidates().has_value());
    EXPECT_TRUE(side.rec.WaitFor([&] { return side.rec.gathering_done > 0; }));
    std::lock_guard lock(side.rec.mu);
    EXPECT_EQ(side.rec.gathering_done, 1);
    EXPECT_FALSE(side.rec.gathering.empty());
    if (!side.rec.gathering.empty()) {
      EXPECT_EQ(side.rec.gathering.back(), GatheringState::kComplete);
    }
    return side.rec.candidates;
  }
};

TEST_F(GatherTest, FiltersDecideWhichAddressesYieldCandidates) {
  const auto refuse_names = [](std::string_view) { return false; };
  const auto refuse_ips = [](const std::string&) { return false; };
  const auto only_lo = [](std::string_view name) { return name == "lo"; };
  const auto only_v4_loopback = [](const std::string& ip) { return ip == "127.0.0.1"; };
  const struct {
    const char* name;
    bool allow_loopback;
    std::function<bool(std::string_view)> interfaces;
    std::function<bool(const std::string&)> addresses;
    bool want_candidates;
  } kCases[] = {
      {"interface filter refuses all", true, refuse_names, only_v4_loopback, false},
      {"address filter refuses all", true, only_lo, refuse_ips, false},
      {"loopback not allowed", false, only_lo, only_v4_loopback, false},
      {"loopback admitted", true, only_lo, only_v4_loopback, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s = LoopbackSettings();
    s.allow_loopback = c.allow_loopback;
    s.interface_filter = c.interfaces;
    s.address_filter = c.addresses;
    const auto candidates = Gather(s);
    EXPECT_EQ(!candidates.empty(), c.want_candidates);
    for (const auto& cand : candidates) {
      EXPECT_NE(cand.candidate.find(" 127.0.0.1 "), std::string::npos) << cand.candidate;
    }
  }
}

// A UDP socket on loopback standing in for a STUN server: it only counts what
// arrives.
class FakeStunServer {
 public:
  FakeStunServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeStunServer() { close(fd_); }
  uint16_t port() const { return port_; }

  // True when a STUN Binding request arrives within `bound`.
  bool BindingRequestWithin(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    uint8_t buf[1500];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n >= 20 && buf[0] == 0x00 && buf[1] == 0x01;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(GatherTest, StunGoesOnlyToConfiguredServers) {
  FakeStunServer server;
  {
    SCOPED_TRACE("no servers");
    const auto candidates = Gather(LoopbackSettings());
    for (const auto& c : candidates) {
      EXPECT_EQ(c.candidate.find("typ srflx"), std::string::npos) << c.candidate;
    }
    EXPECT_FALSE(server.BindingRequestWithin(300ms));
  }
  {
    // The same rig with the server configured does reach it, so the silence
    // above is not the rig's.
    SCOPED_TRACE("one stun server");
    Settings s = LoopbackSettings();
    s.ice_servers = {IceServer{{"stun:127.0.0.1:" + std::to_string(server.port())}, "", ""}};
    Side side;
    Make(side, false, s);
    ASSERT_TRUE(side.agent->GatherCandidates().has_value());
    EXPECT_TRUE(server.BindingRequestWithin(3000ms));
  }
}

TEST_F(IceAgentTest, ServerNamesResolveOffTheCallersThreadAndBadServersAreSkipped) {
  FakeStunServer server;
  // Shared with the resolver thread, which may outlive a failed test.
  struct Resolver {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<std::string> asked;     // guarded by mu
    std::set<std::thread::id> threads;  // guarded by mu
  };
  auto resolver = std::make_shared<Resolver>();
  struct ReleaseAtEnd {
    std::shared_ptr<Resolver> r;
    ~ReleaseAtEnd() {
      try {
        r->release.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{resolver};

  AgentConfig config;
  config.resolve = [resolver](const std::string& host) -> Result<std::string> {
    {
      std::lock_guard lock(resolver->mu);
      resolver->asked.push_back(host);
      resolver->threads.insert(std::this_thread::get_id());
    }
    resolver->released.wait();
    if (host == "stun.test") return std::string("127.0.0.1");
    return Fail(Error::New("no such host"));
  };
  Settings s = LoopbackSettings();
  s.ice_servers = {IceServer{{"stun:nowhere.test:3478", "stun:", "http://example.com",
                              "stun:stun.test:" + std::to_string(server.port())},
                             "",
                             ""}};
  Recorder rec;
  // Create and GatherCandidates return while the resolver is held.
  auto agent = Agent::Create(loop_, s, config, rec.Callbacks());
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  ASSERT_TRUE((*agent)->GatherCandidates().has_value());
  EXPECT_FALSE(server.BindingRequestWithin(200ms)) << "gathered before the servers were known";
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.gathering_done, 0);
  }

  resolver->release.set_value();
  // The unresolvable name and the two unparsable URLs are skipped; the one
  // that resolves is used.
  EXPECT_TRUE(server.BindingRequestWithin(3000ms));
  std::lock_guard lock(resolver->mu);
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"nowhere.test", "stun.test"}));
  EXPECT_FALSE(resolver->threads.contains(std::this_thread::get_id()));
}

TEST_F(IceAgentTest, RefusesBadRemoteCandidates) {
  Side a;
  Make(a, false);
  ASSERT_TRUE(a.agent->SetRemoteCredentials({"abcd", "0123456789abcdef012345"}).has_value());
  const struct {
    const char* name;
    std::string candidate;
    std::string ufrag;
    bool ok;
  } kCases[] = {
      {"valid host", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "", true},
      {"valid with a= and extensions",
       "a=candidate:2 1 UDP 1686052607 127.0.0.1 50001 typ srflx raddr 127.0.0.1 rport 50000 "
       "generation 0 network-cost 999",
       "abcd", true},
      {"mdns is skipped, not refused",
       "candidate:3 1 udp 2122260223 0b8f2a1c-7f15-4a0e-9d1e-0123456789ab.local 50002 typ host", "",
       true},
      {"garbage", "hello world", "", false},
      {"empty", "", "", false},
      {"absurd port", "candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", "", false},
      {"unknown type", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ bogus", "", false},
      {"unknown transport", "candidate:1 1 sctp 2122260223 127.0.0.1 50000 typ host", "", false},
      {"dns name", "candidate:1 1 udp 2122260223 example.com 50000 typ host", "", false},
      {"second component", "candidate:1 2 udp 2122260223 127.0.0.1 50000 typ host", "", false},
      {"truncated", "candidate:1 1 udp 2122260223 127.0.0.1", "", false},
      {"other generation", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "zzzz", false},
      {"huge", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host " + std::string(4000, 'x'),
       "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto added = a.agent->AddRemoteCandidate(
        CandidateInit{.candidate = c.candidate, .sdp_mid = "0", .username_fragment = c.ufrag});
    EXPECT_EQ(added.has_value(), c.ok) << (added ? "" : added.error().Text());
  }
  EXPECT_FALSE(a.agent->SetRemoteCredentials({"ab", "short"}).has_value());

  // What was accepted is recorded; the mDNS name as unresolved, not present.
  const auto remotes = a.agent->RemoteCandidates();
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0].address, "127.0.0.1");
  EXPECT_TRUE(remotes[0].resolved);
  EXPECT_EQ(remotes[1].type, "srflx");
  EXPECT_TRUE(remotes[1].resolved);
  EXPECT_EQ(remotes[2].address, "0b8f2a1c-7f15-4a0e-9d1e-0123456789ab.local");
  EXPECT_EQ(remotes[2].port, 50002);
  EXPECT_FALSE(remotes[2].resolved);
  // A new remote generation starts its own record.
  ASSERT_TRUE(a.agent->SetRemoteCredentials({"efgh", "0123456789abcdef012345"}).has_value());
  EXPECT_TRUE(a.agent->RemoteCandidates().empty());
}

// coturn on loopback, started per test. Without the binary the test fails and
// says so: CI installs coturn.
class TurnServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/turnserver";

  // A port picked free can be taken again, by a test running beside this
  // one, before the server binds it; a fresh port is then tried.
  bool Start(std::string* why) {
    if (access(kBinary, X_OK) != 0) {
      *why = std::string(kBinary) + " missing: install the Debian package coturn";
      return false;
    }
    char dir_template[] = "/tmp/qv-turn-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      *why = "mkdtemp failed";
      return false;
    }
    dir_ = dir_template;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!Spawn(why)) return false;
      if (AnswersStun(5s)) return true;
      *why = "turnserver did not answer on 127.0.0.1:" + std::to_string(port_) + "\n" + LogTail();
      Stop();
    }
    return false;
  }

  ~TurnServer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  uint16_t port() const { return port_; }

  // The end of the server's own log, for a failure message.
  std::string LogTail() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      if (!entry.path().filename().string().starts_with("log")) continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    constexpr size_t kTail = 4000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
  }

 private:
  bool Spawn(std::string* why) {
    port_ = FreeUdpPort();
    const std::string port = "--listening-port=" + std::to_string(port_);
    const std::string pid = "--pidfile=" + dir_ + "/pid";
    const std::string db = "--userdb=" + dir_ + "/db";
    const std::string log = "--log-file=" + dir_ + "/log";
    std::vector<std::string> args = {kBinary,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     port,
                                     "--lt-cred-mech",
                                     "--user=qv:secret",
                                     "--realm=qv.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     pid,
                                     db,
                                     log,
                                     "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      *why = "posix_spawn turnserver failed";
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 2s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    }
    pid_ = -1;
  }

  static uint16_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  // Sends Binding requests until one is answered or `bound` passes.
  bool AnswersStun(std::chrono::milliseconds bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    const uint8_t request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                 3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
    bool answered = false;
    const auto deadline = Clock::now() + bound;
    while (!answered && Clock::now() < deadline) {
      sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        uint8_t buf[1500];
        answered = recv(fd, buf, sizeof(buf), 0) >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
      }
    }
    close(fd);
    return answered;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

// The relay's tests are not about liveness: on a loaded machine the relay is
// another process that may not run for a second, and that must not fail the
// pair under test.
Settings PatientLoopbackSettings() {
  Settings s = LoopbackSettings();
  s.disconnected_timeout = 5s;
  s.failed_timeout = 10s;
  return s;
}

TEST_F(IceAgentTest, RelaysThroughTurn) {
  TurnServer turn;
  std::string why;
  ASSERT_TRUE(turn.Start(&why)) << why;
  struct LogOnFailure {
    const TurnServer& turn;
    ~LogOnFailure() {
      if (::testing::Test::HasFailure()) std::cerr << "turnserver's log:\n" << turn.LogTail();
    }
  } log_on_failure{turn};

  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    Settings relayed = PatientLoopbackSettings();
    relayed.relay_only = true;
    relayed.ice_servers = {
        IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=" + transport},
                  "qv",
                  "secret"}};
    Side a, b;
    Make(a, true, relayed);
    Make(b, false, PatientLoopbackSettings());
    Connect(a, b);
    ExpectDatagramsFlow(a, b, "via-turn-a");
    ExpectDatagramsFlow(b, a, "via-turn-b");

    {
      std::lock_guard lock(a.rec.mu);
      ASSERT_FALSE(a.rec.candidates.empty());
      for (const auto& c : a.rec.candidates) {
        EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
      }
    }
    auto pa = a.agent->Selected();
    auto pb = b.agent->Selected();
    ASSERT_TRUE(pa.has_value() && pb.has_value());
    EXPECT_EQ(pa->local.type, "relay");
    EXPECT_EQ(pa->local.protocol, "udp");  // the relayed address is always UDP
    EXPECT_EQ(pa->local.relay_protocol, transport);
    EXPECT_EQ(pa->local.url, relayed.ice_servers[0].urls[0]);
    EXPECT_EQ(pb->remote.type, "relay");
    EXPECT_EQ(pb->remote.port, pa->local.port);
    EXPECT_NE(pa->local.port, turn.port());
  }

  // TURN URLs that mix UDP and TCP: each relay candidate still names its own
  // server's protocol and URL.
  const std::string base = "turn:127.0.0.1:" + std::to_string(turn.port());
  const std::string udp_url = base + "?transport=udp";
  const std::string tcp_url = base + "?transport=tcp";
  std::set<std::string> seen;
  for (const bool udp_first : {true, false}) {
    SCOPED_TRACE(udp_first ? "udp first" : "tcp first");
    Settings relayed = PatientLoopbackSettings();
    relayed.relay_only = true;
    relayed.ice_servers = {IceServer{
        udp_first ? std::vector{udp_url, tcp_url} : std::vector{tcp_url, udp_url}, "qv", "secret"}};
    Side a, b;
    Make(a, true, relayed);
    Make(b, false, PatientLoopbackSettings());
    Connect(a, b);
    ExpectDatagramsFlow(a, b, "mixed");
    auto locals = a.agent->LocalCandidates();
    ASSERT_TRUE(locals.has_value()) << locals.error().Text();
    size_t relays = 0;
    for (const auto& c : *locals) {
      if (c.type != "relay") continue;
      ++relays;
      ASSERT_FALSE(c.relay_protocol.empty());
      EXPECT_EQ(c.url, c.relay_protocol == "udp" ? udp_url : tcp_url);
      seen.insert(c.relay_protocol);
    }
    EXPECT_GT(relays, 0u);
    auto pa = a.agent->Selected();
    ASSERT_TRUE(pa.has_value());
    EXPECT_EQ(pa->local.url, pa->local.relay_protocol == "udp" ? udp_url : tcp_url);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"tcp", "udp"}));
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

void ConnectAndCloseOnce() {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop.has_value());
  Recorder ra, rb;
  auto a =
      Agent::Create(*loop, LoopbackSettings(), AgentConfig{.controlling = true}, ra.Callbacks());
  auto b = Agent::Create(*loop, LoopbackSettings(), AgentConfig{}, rb.Callbacks());
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE((*a)->SetRemoteCredentials((*b)->LocalCredentials()).has_value());
  ASSERT_TRUE((*b)->SetRemoteCredentials((*a)->LocalCredentials()).has_value());
  ASSERT_TRUE((*a)->GatherCandidates().has_value());
  ASSERT_TRUE((*b)->GatherCandidates().has_value());
  ASSERT_TRUE(ra.WaitFor([&] { return ra.gathering_done > 0; }));
  ASSERT_TRUE(rb.WaitFor([&] { return rb.gathering_done > 0; }));
  for (const auto& c : ra.candidates) ASSERT_TRUE((*b)->AddRemoteCandidate(c).has_value());
  for (const auto& c : rb.candidates) ASSERT_TRUE((*a)->AddRemoteCandidate(c).has_value());
  EXPECT_TRUE(ra.WaitFor([&] { return IsUp(ra.Last()); }));
  (*a)->Close();
  (*b)->Close();
}

TEST(IceAgentResources, NoThreadsOrDescriptorsLeftAfterClose) {
  // A first round lets GLib and libnice make their once-per-process state.
  ConnectAndCloseOnce();
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 3; ++i) ConnectAndCloseOnce();
  // Sockets close when libnice's asynchronous close finishes, just after.
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline &&
         (CountEntries("/proc/self/task") > threads || CountEntries("/proc/self/fd") > fds)) {
    std::this_thread::yield();
  }
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace qv::rtc::ice::agent_fixture
