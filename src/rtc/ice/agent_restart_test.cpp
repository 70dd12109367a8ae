// ICE restarts: a new generation reconnects, and it takes the role it is given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/ice/agent.h"
#include "rtc/ice/testing/agent_fixture.h"

namespace qv::rtc::ice::agent_fixture {

void IceAgentTest::RestartReconnects(bool swap_roles) {
  Side a, b;
  Make(a, true);
  Make(b, false);
  Connect(a, b);
  ExpectDatagramsFlow(a, b, "before");

  const Credentials old_a = a.agent->LocalCredentials();
  const Credentials old_b = b.agent->LocalCredentials();
  size_t a_states, b_states, a_pairs;
  {
    std::lock_guard la(a.rec.mu);
    a.rec.gathering_done = 0;
    a_states = a.rec.states.size();
    a_pairs = a.rec.pairs.size();
    std::lock_guard lb(b.rec.mu);
    b.rec.gathering_done = 0;
    b_states = b.rec.states.size();
  }
  const auto b_role = swap_roles ? std::optional<bool>(true) : std::nullopt;
  const auto a_role = swap_roles ? std::optional<bool>(false) : std::nullopt;
  ASSERT_TRUE(b.agent->Restart(b_role).has_value());  // the host offers the restart
  ASSERT_TRUE(a.agent->Restart(a_role).has_value());
  EXPECT_NE(a.agent->LocalCredentials().ufrag, old_a.ufrag);
  EXPECT_NE(b.agent->LocalCredentials().pwd, old_b.pwd);
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()).has_value());
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()).has_value());
  Pump(a, b);
  // "completed" comes back only when the new
  // generation's checks have nominated a pair.
  const auto completed_since = [](Recorder& r, size_t from) {
    for (size_t i = from; i < r.states.size(); ++i) {
      if (r.states[i].first == ConnectionState::kCompleted) return true;
    }
    return false;
  };
  EXPECT_TRUE(a.rec.WaitFor([&] { return completed_since(a.rec, a_states); }));
  EXPECT_TRUE(b.rec.WaitFor([&] { return completed_since(b.rec, b_states); }));
  EXPECT_TRUE(a.rec.WaitFor([&] { return a.rec.pairs.size() > a_pairs; }));

  {
    // The new generation announces its candidates under the new ufrag.
    std::lock_guard lock(b.rec.mu);
    EXPECT_EQ(b.rec.candidates.back().username_fragment, b.agent->LocalCredentials().ufrag);
  }
  ExpectDatagramsFlow(a, b, "after-a");
  ExpectDatagramsFlow(b, a, "after-b");

  // A candidate of the old generation is refused.
  CandidateInit stale;
  {
    std::lock_guard lock(b.rec.mu);
    stale = b.rec.candidates.front();
  }
  stale.username_fragment = old_b.ufrag;
  EXPECT_FALSE(a.agent->AddRemoteCandidate(stale).has_value());
}

namespace {

TEST_F(IceAgentTest, RestartReconnectsAndDatagramsFlowAgain) {
  // Roles kept, or swapped as a restart offered by the controlled side swaps
  // them (which rebuilds both agents' streams).
  for (const bool swap_roles : {false, true}) {
    SCOPED_TRACE(swap_roles ? "roles swapped" : "roles kept");
    RestartReconnects(swap_roles);
  }
}

// The role an agent's first connectivity check claims at a bare UDP socket
// posing as the remote candidate: true for ICE-CONTROLLING, false for
// ICE-CONTROLLED, nullopt when no check arrives within `bound`.
std::optional<bool> FirstCheckClaimsControlling(int fd, std::chrono::milliseconds bound) {
  constexpr uint16_t kIceControlled = 0x8029;
  constexpr uint16_t kIceControlling = 0x802A;
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    uint8_t buf[1500];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A Binding request with the magic cookie.
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01 || buf[4] != 0x21 || buf[5] != 0x12) continue;
    for (size_t at = 20; at + 4 <= static_cast<size_t>(n);) {
      const uint16_t type = static_cast<uint16_t>(buf[at] << 8 | buf[at + 1]);
      const size_t len = static_cast<size_t>(buf[at + 2] << 8 | buf[at + 3]);
      if (type == kIceControlling) return true;
      if (type == kIceControlled) return false;
      at += 4 + (len + 3) / 4 * 4;
    }
  }
  return std::nullopt;
}

// Browsers take the role of an ICE restart from its offer and answer: the
// offerer controls the new generation. An agent that kept its controlled
// role through a restart it offered met a browser that had just become
// controlled too; when the tie-breakers asked the browser to switch, it did
// not, nothing was nominated and ICE failed.
TEST_F(IceAgentTest, RestartTakesTheRoleItIsGiven) {
  const Credentials remote_before{"rmt1", "remotepasswordnumberone1"};
  const Credentials remote_after{"rmt2", "remotepasswordnumbertwo2"};
  const Credentials offered{"rstA", "restartpasswordof22chars"};
  const struct {
    const char* name;
    bool created_controlling;
    bool restart;
    std::optional<bool> restart_role;
    bool want_controlling;
  } cases[] = {
      {"no restart, controlled", false, false, std::nullopt, false},
      {"no restart, controlling", true, false, std::nullopt, true},
      {"a restart we offered", false, true, true, true},
      {"a restart we answered", true, true, false, false},
      {"a restart in the role we have", false, true, false, false},
      {"a restart that keeps the role", false, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct CloseAtEnd {
      int fd;
      ~CloseAtEnd() { close(fd); }
    } close_at_end{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Side side;
    Make(side, c.created_controlling);
    ASSERT_TRUE(side.agent->SetRemoteCredentials(remote_before).has_value());
    ASSERT_TRUE(side.agent->GatherCandidates().has_value());
    ASSERT_TRUE(side.rec.WaitFor([&] { return side.rec.gathering_done > 0; }));
    Credentials remote = remote_before;
    if (c.restart) {
      ASSERT_TRUE(side.agent->Restart(offered, c.restart_role).has_value());
      EXPECT_EQ(side.agent->LocalCredentials().ufrag, offered.ufrag);
      ASSERT_TRUE(side.agent->SetRemoteCredentials(remote_after).has_value());
      remote = remote_after;
      // The new generation announces candidates under the offered ufrag.
      ASSERT_TRUE(side.rec.WaitFor([&] { return side.rec.gathering_done > 1; }));
      std::lock_guard lock(side.rec.mu);
      EXPECT_EQ(side.rec.candidates.back().username_fragment, offered.ufrag);
    }
    const CandidateInit candidate{.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 " +
                                               std::to_string(ntohs(addr.sin_port)) + " typ host",
                                  .sdp_mid = "0",
                                  .sdp_mline_index = 0,
                                  .username_fragment = remote.ufrag};
    ASSERT_TRUE(side.agent->AddRemoteCandidate(candidate).has_value());
    const auto claims = FirstCheckClaimsControlling(fd, 3000ms);
    ASSERT_TRUE(claims.has_value()) << "no check reached the remote candidate";
    EXPECT_EQ(*claims, c.want_controlling);
  }
}

}  // namespace
}  // namespace qv::rtc::ice::agent_fixture
