#include "signaling/client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "signaling/client_test_fixture.h"
#include "signaling/fake_transport.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::signaling {

namespace {

using namespace std::chrono_literals;
using Access = ClientTestAccess;
using testing_fixture::ClientTest;
using testing_fixture::RecordingPeer;

TEST_F(ClientTest, DialBackOffDoublesToThirtySecondsWithinTheJitter) {
  const struct {
    double r;
    std::vector<std::chrono::nanoseconds> delays;
    std::vector<std::string> logged;
  } kCases[] = {
      {0.5, {1s, 2s, 4s, 8s, 16s, 30s, 30s}, {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}},
      {0.0,
       {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 24s, 24s},
       {"800ms", "1.6s", "3.2s", "6.4s", "12.8s", "24s", "24s"}},
      {0.75,
       {1100ms, 2200ms, 4400ms, 8800ms, 17600ms, 33s, 33s},
       {"1.1s", "2.2s", "4.4s", "8.8s", "17.6s", "33s", "33s"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.r);
    client_.reset();
    if (connect_.valid()) connect_.wait();
    NewClient(c.r);
    test::LogCapture log;
    const std::size_t dials = dialer_.Dials();
    StartConnect();
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(dialer_.AwaitDials(dials + i + 1));
      dialer_.PushError(Error::New("refused"));
      ASSERT_TRUE(log.Await(
          "Connection failed: refused, retrying in " + c.logged[i] + "...",
          static_cast<int>(std::count(c.logged.begin(), c.logged.begin() + i + 1, c.logged[i]))));
      ASSERT_TRUE(clock_.AwaitPendingTimers(1));
      clock_.Advance(c.delays[i] - 1ns);
      EXPECT_EQ(clock_.PendingTimers(), 1u) << "woke before its delay";
      EXPECT_EQ(dialer_.Dials(), dials + i + 1);
      clock_.Advance(1ns);
      EXPECT_EQ(clock_.PendingTimers(), 0u);
    }
    ASSERT_TRUE(dialer_.AwaitDials(dials + c.delays.size() + 1));
    dialer_.PushLink(std::make_shared<FakeLink>(clock_));
    ASSERT_EQ(connect_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(connect_.get().has_value());
  }
}

TEST_F(ClientTest, CloseEndsConnectAtOnce) {
  // Waiting between dials, and in a dial that does not complete.
  for (bool pending_dial : {false, true}) {
    SCOPED_TRACE(pending_dial);
    client_.reset();
    NewClient();
    const std::size_t dials = dialer_.Dials();
    StartConnect();
    ASSERT_TRUE(dialer_.AwaitDials(dials + 1));
    if (!pending_dial) {
      dialer_.PushError(Error::New("refused"));
      ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    }
    client_->Close();
    const bool at_once = connect_.wait_for(10s) == std::future_status::ready;
    if (!at_once) dialer_.PushError(Error::New("let the test end"));
    EXPECT_TRUE(at_once) << "Connect waited through Close";
    auto result = connect_.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrClientClosed()));
    EXPECT_EQ(result.error().Text(), "signaling client closed");
    EXPECT_TRUE(client_->Done().IsClosed());
  }
}

TEST_F(ClientTest, RegistersWithTheExactBytes) {
  auto link = Connected();
  EXPECT_EQ(link->Written()[0],
            R"({"type":"agent_register","payload":{"machine_id":"host-42","hostname":"host",)"
            R"("os":"linux","os_version":"12","instance_id":"uuid-1","build_id":"dev",)"
            R"("pq_sessions":1}})");
  EXPECT_TRUE(log_.Has("Connected to signaling server"));
}

TEST_F(ClientTest, HeartbeatsEveryTenSecondsWithOnlyTheType) {
  auto link = Connected();
  clock_.Advance(10s);
  ASSERT_TRUE(link->AwaitWritten(2));
  EXPECT_EQ(link->Written()[1], R"({"type":"agent_heartbeat"})");
  Sync(*link, 2);
  clock_.Advance(9s);
  EXPECT_EQ(link->Written().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(link->AwaitWritten(3));
  EXPECT_EQ(link->Written()[2], R"({"type":"agent_heartbeat"})");
}

TEST_F(ClientTest, EveryFrameAndPingRenewsTheReadDeadline) {
  auto link = Connected();
  clock_.Advance(14s);
  Sync(*link, 2);  // read deadline now 29 s
  clock_.Advance(14s);
  EXPECT_FALSE(link->Closed());
  const std::size_t waits = link->ReadWaits();
  link->Ping();
  ASSERT_TRUE(link->AwaitReadWaits(waits + 1));  // 43 s
  clock_.Advance(14s);
  EXPECT_FALSE(link->Closed());
  clock_.Advance(1s);  // 15 s of silence
  EXPECT_TRUE(link->AwaitClosed());
  EXPECT_TRUE(log_.Await("WebSocket read error: fake link: i/o timeout"));
  EXPECT_TRUE(dialer_.AwaitDials(2));
}

TEST_F(ClientTest, FencedWritesDropStaleAttempts) {
  auto link = Connected();
  Access::Approve(*client_, "s1", "proof", 3);
  const PeerAttempt current = Access::CurrentAttempt(*client_);
  EXPECT_TRUE(client_->WriteData("frame-current", &current));

  const struct {
    const char* name;
    void (*change)(PeerAttempt&);
  } kStale[] = {
      {"attempt 0", [](PeerAttempt& a) { a.attempt = 0; }},
      {"another attempt", [](PeerAttempt& a) { ++a.attempt; }},
      {"grant generation", [](PeerAttempt& a) { ++a.grant_generation; }},
      {"media generation", [](PeerAttempt& a) { ++a.media_generation; }},
      {"session", [](PeerAttempt& a) { a.session_id = "s2"; }},
      {"request", [](PeerAttempt& a) { a.request_id = "req-2"; }},
      {"operator", [](PeerAttempt& a) { a.admin_id = "admin-2"; }},
      {"an equal policy that is another object",
       [](PeerAttempt& a) { a.h264_policy = video::NewH264SessionPolicy(false); }},
  };
  for (const auto& c : kStale) {
    SCOPED_TRACE(c.name);
    PeerAttempt stale = current;
    c.change(stale);
    EXPECT_FALSE(client_->WriteData("frame-stale", &stale));
  }
  Access::Fence(*client_);
  EXPECT_FALSE(client_->WriteData("frame-fenced", &current));
  EXPECT_TRUE(client_->WriteData("frame-unfenced"));
  const auto written = link->Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], "frame-current");
  EXPECT_EQ(written[2], "frame-unfenced");
}

TEST_F(ClientTest, AWriteThatMissesItsDeadlineEndsTheConnection) {
  auto link = Connected();
  Sync(*link, 2);
  link->SetWriteBlocks(true);
  auto sent = std::async(std::launch::async, [&] { client_->SendMessage("ping_test"); });
  ASSERT_TRUE(link->AwaitBlockedWrite());
  ASSERT_TRUE(clock_.AwaitPendingTimers(3));
  clock_.Advance(5s);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log_.Await("Failed to send message: fake link: write deadline exceeded"));
  // Closed by the client, so the read loop finds the loss well before 15 s.
  EXPECT_TRUE(link->Closed());
  EXPECT_TRUE(AwaitState("ended", "transport_lost"));
  EXPECT_TRUE(dialer_.AwaitDials(2));
}

TEST_F(ClientTest, ABlockedHeartbeatHoldsNoTimerAndEndsTheConnectionAtItsDeadline) {
  auto link = Connected();
  Sync(*link, 2);
  link->SetWriteBlocks(true);
  // The tick's write waits for its deadline on this clock: a tick run as a
  // timer callback would hold Advance, and every other timer, until then.
  auto advanced = std::async(std::launch::async, [&] { clock_.Advance(10s); });
  ASSERT_EQ(advanced.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(link->AwaitBlockedWrite());
  Sync(*link, 2);  // the read deadline moves past the write's
  clock_.Advance(5s);
  EXPECT_TRUE(log_.Await("Failed to send message: fake link: write deadline exceeded"));
  EXPECT_TRUE(AwaitState("ended", "transport_lost"));
  EXPECT_TRUE(link->Closed());
}

TEST_F(ClientTest, SessionCodesKeepTheNewestAndAreNeverLogged) {
  auto link = Connected();
  Access::SetSession(*client_, "s1");
  link->DeliverText(R"({"type":"session_code","payload":{"session_id":"s1","code":"AAAAAA"}})");
  link->DeliverText(R"({"type":"session_code","payload":{"session_id":"s1","code":"BBBBBBBB"}})");
  // Ignored: too short, too long, another session.
  link->DeliverText(R"({"type":"session_code","payload":{"session_id":"s1","code":"CCCCC"}})");
  link->DeliverText(
      R"({"type":"session_code","payload":{"session_id":"s1","code":"DDDDDDDDDDDDDDDDD"}})");
  link->DeliverText(R"({"type":"session_code","payload":{"session_id":"s2","code":"EEEEEE"}})");
  Sync(*link, 2);
  EXPECT_EQ(client_->SessionCode().TryTake(), std::optional<std::string>("BBBBBBBB"));
  EXPECT_EQ(client_->SessionCode().TryTake(), std::nullopt);
  EXPECT_EQ(log_.Count("Session code rotated: s1"), 2);
  for (const char* code : {"AAAAAA", "BBBBBBBB", "CCCCC", "DDDDDD", "EEEEEE"}) {
    EXPECT_FALSE(log_.Has(code)) << code;
  }
  auto waiting = LastState("waiting", "");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->code, "BBBBBBBB");
}

TEST_F(ClientTest, LossOfAResumableSessionSuspendsAndResumes) {
  auto link = Connected();
  Access::Approve(*client_, "s1", "proof-1", 4);
  auto peer = std::make_shared<RecordingPeer>();
  Access::SetPeer(*client_, peer);
  Sync(*link, 2);
  const auto lost_at = clock_.Now();
  link->Drop();
  ASSERT_TRUE(AwaitState("suspended", "transport_lost"));
  EXPECT_TRUE(peer->closed);
  auto suspended = LastState("suspended", "transport_lost");
  EXPECT_EQ(suspended->session_id, "s1");
  EXPECT_EQ(suspended->expires_at, lost_at + 60s);
  EXPECT_FALSE(client_->CanAcceptOffer("s1"));

  // The link held (it delivered a frame), so the client dials again at once.
  auto link2 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link2);
  ASSERT_TRUE(link2->AwaitWritten(1));
  const std::string resume = link2->Written()[0];
  EXPECT_EQ(TypeOf(resume), "agent_resume");
  EXPECT_EQ(resume, R"({"type":"agent_resume","payload":{"session_id":"s1","attempt_id":"uuid-2",)"
                    R"("instance_id":"uuid-1","generation":4,"proof":"proof-1"}})");
  ASSERT_TRUE(AwaitState("recovering", ""));
  EXPECT_EQ(LastState("recovering", "")->expires_at, lost_at + 60s);

  // A later resume of the same recovery reuses the attempt id.
  client_->BeginResume("peer_confirmation");
  ASSERT_TRUE(link2->AwaitWritten(2));
  EXPECT_EQ(Field(link2->Written()[1], "attempt_id"), "uuid-2");
  ASSERT_TRUE(AwaitState("recovering", "peer_confirmation"));  // published after the write
  EXPECT_EQ(LastState("recovering", "peer_confirmation")->expires_at, lost_at + 60s);
}

TEST_F(ClientTest, LossWithoutAProofEndsTheSessionAndRegistersAgain) {
  auto link = Connected();
  Access::Approve(*client_, "s1", "", 4);
  Sync(*link, 2);
  link->Drop();
  ASSERT_TRUE(AwaitState("ended", "transport_lost"));
  EXPECT_EQ(LastState("ended", "transport_lost")->session_id, "");
  EXPECT_FALSE(LastState("ended", "transport_lost")->expires_at.has_value());
  auto link2 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link2);
  ASSERT_TRUE(link2->AwaitWritten(1));
  EXPECT_EQ(TypeOf(link2->Written()[0]), "agent_register");
}

TEST_F(ClientTest, RecoveryExpiresAtItsLease) {
  SuspendWhileReconnecting();
  clock_.Advance(59s);
  ASSERT_TRUE(AwaitState("ended", "recovery_expired"));
  EXPECT_EQ(LastState("ended", "recovery_expired")->session_id, "s1");
  // With no session left the next connection registers.
  auto link2 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link2);
  ASSERT_TRUE(link2->AwaitWritten(1));
  EXPECT_EQ(TypeOf(link2->Written()[0]), "agent_register");
}

TEST_F(ClientTest, ARecoveryTimerOfAnOldLeaseDoesNothing) {
  SuspendWhileReconnecting();
  Access::SetProof(*client_, "proof-2");  // as a new media generation would
  clock_.Advance(59s);
  // The recovery timer ran; the heartbeat's wait is left.
  EXPECT_TRUE(test::WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_FALSE(LastState("ended", "recovery_expired").has_value());
  EXPECT_EQ(States().size(), 1u);  // "suspended" only
}

TEST_F(ClientTest, AnExpiryThatEndsWhileConnectedClosesTheLink) {
  auto link = Connected();
  Access::Approve(*client_, "s1", "proof-1", 4);
  Sync(*link, 2);
  client_->BeginResume("server_asked");
  ASSERT_TRUE(AwaitState("recovering", "server_asked"));
  // Keep the link alive past the read deadline until the recovery ends.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(12s);
    Sync(*link, 3);
  }
  clock_.Advance(11s);
  Sync(*link, 3);
  EXPECT_FALSE(link->Closed());
  clock_.Advance(1s);  // 60 s
  ASSERT_TRUE(AwaitState("ended", "recovery_expired"));
  EXPECT_TRUE(link->AwaitClosed());
  ASSERT_TRUE(AwaitState("ended", "transport_lost"));
  EXPECT_EQ(LastState("ended", "transport_lost")->session_id, "");
}

TEST_F(ClientTest, ServerRecoveryExpiryIsCapped) {
  const auto now = clock_.Now();
  const struct {
    const char* name;
    std::optional<Clock::WallTime> running;
    Clock::WallTime server;
    Clock::WallTime want;
  } kCases[] = {
      {"ten minutes ahead", std::nullopt, now + 10min, now + 120s},
      {"earlier than the cap", std::nullopt, now + 30s, now + 30s},
      {"later than the running one", now + 60s, now + 90s, now + 60s},
      {"shortens the running one", now + 60s, now + 20s, now + 20s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Access::SetResumeExpiry(*client_, c.running);
    EXPECT_EQ(Access::CapServerExpiry(*client_, c.server), c.want);
  }
}

TEST_F(ClientTest, ALinkThatDropsBeforeAnyMessageBacksOff) {
  auto link = Connected();
  link->Drop();  // accepted, then dropped before the service said anything
  ASSERT_TRUE(log_.Await("Connection dropped before any message, retrying in 1s..."));
  ASSERT_TRUE(clock_.AwaitPendingTimers(2));
  EXPECT_EQ(dialer_.Dials(), 1u);
  auto link2 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link2);
  clock_.Advance(1s);
  ASSERT_TRUE(link2->AwaitWritten(1));
  link2->Drop();
  ASSERT_TRUE(log_.Await("Connection dropped before any message, retrying in 2s..."));
  ASSERT_TRUE(clock_.AwaitPendingTimers(2));
  EXPECT_EQ(dialer_.Dials(), 2u);
  // Once a link holds, the next loss dials at once again.
  auto link3 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link3);
  clock_.Advance(2s);
  ASSERT_TRUE(link3->AwaitWritten(1));
  Sync(*link3, 2);
  auto link4 = std::make_shared<FakeLink>(clock_);
  dialer_.PushLink(link4);
  link3->Drop();
  ASSERT_TRUE(link4->AwaitWritten(1));
  EXPECT_EQ(log_.Count("Connection dropped before any message"), 2);
}

TEST_F(ClientTest, CloseWakesTheReconnectBackOff) {
  auto link = Connected();
  Sync(*link, 2);
  dialer_.PushError(Error::New("refused"));
  link->Drop();
  ASSERT_TRUE(log_.Await("Reconnect failed: refused, retrying in 1s..."));
  client_->Close();
  EXPECT_TRUE(client_->Done().IsClosed());
  auto destroyed = std::async(std::launch::async, [&] { client_.reset(); });
  const bool at_once = destroyed.wait_for(10s) == std::future_status::ready;
  if (!at_once) clock_.Advance(1min);  // let the test end
  EXPECT_TRUE(at_once) << "the read thread slept through Close";
  EXPECT_TRUE(log_.Await("Client closed, stopping reconnect attempts"));
}

TEST_F(ClientTest, CloseEndsTheClientOnce) {
  auto link = Connected();
  client_->Close();
  EXPECT_TRUE(link->Closed());
  EXPECT_TRUE(client_->Done().IsClosed());
  EXPECT_TRUE(log_.Await("WebSocket closed by client"));
  client_->Close();
  EXPECT_EQ(States().size(), 2u);
  SessionState ended;
  ended.state = "ended";
  ended.reason = "client_closed";
  ended.seq = 2;
  EXPECT_EQ(States()[1], ended);
  client_->SendMessage("after_close");
  EXPECT_EQ(link->Written().size(), 1u);
}

}  // namespace
}  // namespace qv::signaling
