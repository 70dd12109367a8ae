// Connection requests and consent on the fake clock: the intake's order of
// checks and refusal words, the consent timer and its cap, decisions racing
// each other and the timer, the commit, and the user's revoke.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/codec.h"
#include "identity/pqsession/initiator_test_util.h"
#include "signaling/client_test_fixture.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;
using testing_fixture::ClientTest;

// One ordered record of what the window and the peers saw.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class RecordingHandler final : public ConsentHandler {
 public:
  explicit RecordingHandler(Events& events) : events_(events) {}
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override {
    events_.Add("closed:" + request_id + ":" + reason);
  }
  void OnConsentRequest(const ConsentRequest& r) override {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    events_.Add("request:" + r.request_id);
  }
  std::mutex mu;
  std::vector<ConsentRequest> requests;

 private:
  Events& events_;
};

class EventPeer final : public Peer {
 public:
  explicit EventPeer(Events& events) : events_(events) {}
  Result<std::string> HandleOffer(const std::string&) override { return std::string("{}"); }
  Result<void> HandleAnswer(const std::string&) override { return {}; }
  Result<std::string> GetPendingLocalOffer() override { return std::string(); }
  Result<void> AddICECandidate(const std::string&) override { return {}; }
  std::optional<webrtc::diagnostics::RemoteCandidateDiagnostic> DescribeRemoteCandidate(
      const std::string&) override {
    return std::nullopt;
  }
  void TriggerIceRestart(const std::string&) override {}
  void Close() override { events_.Add("peer_closed"); }

 private:
  Events& events_;
};

// Standing permissions as a test sets them.
class TestSeams final : public ClientSeams {
 public:
  bool key_grant = false;
  StandingDecision ticket = StandingDecision::Refused("no_ticket");
  std::vector<std::string> ticket_rights;
  // Successive answers of the ticket epoch; the last one repeats.
  std::vector<std::uint64_t> epochs{7};
  StandingDecision reattach = StandingDecision::Refused("no_approval");
  bool reattach_key_differs = false;
  StandingDecision preapproval = StandingDecision::Refused("no_preapproval");
  std::vector<std::string> cleared_reattach;
  bool audio_supported = false;

  bool KeyGrantExistsLocked() override { return key_grant; }
  bool AudioSupported() override { return audio_supported; }
  std::uint64_t RestartTicketEpochLocked() override {
    const std::uint64_t e = epochs[std::min(epoch_reads_, epochs.size() - 1)];
    ++epoch_reads_;
    return e;
  }
  StandingDecision RestartTicketDecisionLocked(const std::string&, const std::string&,
                                               const std::vector<std::string>&,
                                               std::chrono::system_clock::time_point) override {
    return ticket;
  }
  std::vector<std::string> UseRestartTicketLocked() override { return ticket_rights; }
  bool ReattachKeyDiffersLocked(const std::string&,
                                const std::shared_ptr<const pqsession::OperatorKey>&) override {
    return reattach_key_differs;
  }
  StandingDecision ReattachDecisionLocked(const std::string&, const std::vector<std::string>&,
                                          std::chrono::system_clock::time_point) override {
    return reattach;
  }
  StandingDecision PreApprovalEligibleLocked(std::chrono::system_clock::time_point) override {
    return preapproval;
  }
  StandingDecision UsePreApprovalLocked(const ConsentRequestRef&) override { return preapproval; }
  bool ClearReattachApprovalLocked(const std::string& id) override {
    cleared_reattach.push_back(id);
    return true;
  }

 private:
  std::size_t epoch_reads_ = 0;
};

class ConsentTest : public ClientTest {
 protected:
  ConsentTest() {
    client_.reset();
    seams_ = &seams;
    Fresh();
    client_->SetStateHandler([this](const SessionState& s) {
      events.Add("state:" + s.state + ":" + s.reason + ":" + s.code);
      std::lock_guard lock(mu_);
      states.push_back(s);
    });
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    ClientTestAccess::SetCode(*client_, "123456");
    handler = std::make_shared<RecordingHandler>(events);
    client_->SetConsentHandler(handler);
    client_key = Base64UrlEncode(op.spki());
  }
  ~ConsentTest() override { client_.reset(); }

  // A client whose link stays up however far a test moves the clock.
  void Fresh() {
    NewClient();
    ClientTestAccess::SetReadWait(*client_, 24h);
  }

  ConnectionRequestPayload Request(const std::string& id = "r1") {
    ConnectionRequestPayload p;
    p.request_id = id;
    p.session_id = "s1";
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = std::vector<std::string>{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + 60s);
    p.client_key = client_key;
    return p;
  }

  // Delivers the request and waits until the reader has handled it.
  void Deliver(const ConnectionRequestPayload& p) {
    link->DeliverText(EncodeMessage(MakeMessage("connection_request", p)));
    Sync(*link, 2);
  }

  // The decisions written so far, as "type:request:reason:detail".
  std::vector<std::string> Decisions() {
    std::vector<std::string> out;
    for (const auto& frame : link->Written()) {
      auto m = DecodeMessage(frame);
      if (!m || (m->type != "connection_deny" && m->type != "connection_approve")) continue;
      auto d = DecodePayload<ConnectionDecisionPayload>(m->payload);
      if (!d) continue;
      out.push_back(m->type + ":" + d->request_id + ":" + d->reason + ":" + d->detail);
    }
    return out;
  }
  std::optional<ConnectionDecisionPayload> LastApprove() {
    std::optional<ConnectionDecisionPayload> out;
    for (const auto& frame : link->Written()) {
      auto m = DecodeMessage(frame);
      if (m && m->type == "connection_approve") {
        out = DecodePayload<ConnectionDecisionPayload>(m->payload).value();
      }
    }
    return out;
  }
  std::vector<SessionState> AllStates() {
    std::lock_guard lock(mu_);
    return states;
  }

  TestSeams seams;
  Events events;
  std::shared_ptr<RecordingHandler> handler;
  std::shared_ptr<FakeLink> link;
  pqsession::testing::OperatorPair op;
  std::string client_key;
  std::mutex mu_;
  std::vector<SessionState> states;
};

TEST_F(ConsentTest, IntakeRefusesInItsOrderOfChecks) {
  struct Case {
    const char* name;
    std::function<void(ConnectionRequestPayload&)> setup;
    std::string want;  // the decision written, "" for none
  };
  const Case kCases[] = {
      {"expiry not RFC 3339", [](ConnectionRequestPayload& p) { p.expires_at = "in a minute"; },
       "connection_deny:r1:invalid_expiry:"},
      {"expiry missing", [](ConnectionRequestPayload& p) { p.expires_at = ""; },
       "connection_deny:r1:invalid_expiry:"},
      {"expired",
       [this](ConnectionRequestPayload& p) { p.expires_at = FormatRFC3339(clock_.Now()); },
       "connection_deny:r1:expired:"},
      {"another session", [](ConnectionRequestPayload& p) { p.session_id = "s2"; },
       "connection_deny:r1:session_mismatch:"},
      {"another session, expired too",
       [this](ConnectionRequestPayload& p) {
         p.session_id = "s2";
         p.expires_at = FormatRFC3339(clock_.Now() - 1s);
       },
       "connection_deny:r1:expired:"},
      {"no request id: nothing is sent", [](ConnectionRequestPayload& p) { p.request_id = ""; },
       ""},
      {"approved session before a mismatch",
       [this](ConnectionRequestPayload& p) {
         ClientTestAccess::Approve(*client_, "s1", "proof", 1);
         p.session_id = "s2";
       },
       "connection_deny:r1:session_already_approved:"},
      {"a key grant makes the host busy",
       [this](ConnectionRequestPayload&) { seams.key_grant = true; },
       "connection_deny:r1:request_already_pending:"},
      {"busy before approved",
       [this](ConnectionRequestPayload&) {
         seams.key_grant = true;
         ClientTestAccess::Approve(*client_, "s1", "proof", 1);
       },
       "connection_deny:r1:request_already_pending:"},
      {"a key request while a key grant exists",
       [this](ConnectionRequestPayload& p) {
         seams.key_grant = true;
         p.auth = "key";
       },
       "connection_deny:r1:key_busy:"},
      {"a key request without the access list", [](ConnectionRequestPayload& p) { p.auth = "key"; },
       "connection_deny:r1:key_not_joined:"},
      {"no operator key", [](ConnectionRequestPayload& p) { p.client_key = ""; },
       "connection_deny:r1:client_key:"},
      {"an operator key that does not parse",
       [](ConnectionRequestPayload& p) { p.client_key = "not-a-key"; },
       "connection_deny:r1:client_key:"},
      {"owner reach on a locked screen",
       [this](ConnectionRequestPayload& p) {
         client_->SetPreApprovalLockProbe([] { return true; });
         p.owner_reach = std::vector<std::string>{"locked"};
       },
       "connection_deny:r1:host_locked:no_reach"},
      {"a pre-approval on a locked screen",
       [this](ConnectionRequestPayload&) {
         client_->SetPreApprovalLockProbe([] { return true; });
         seams.preapproval.approved = true;
       },
       "connection_deny:r1:host_locked:"},
      {"no handler and no standing permission",
       [this](ConnectionRequestPayload&) { client_->SetConsentHandler(nullptr); },
       "connection_deny:r1:no_local_consent_provider:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    seams = TestSeams{};
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    handler = std::make_shared<RecordingHandler>(events);
    client_->SetConsentHandler(handler);
    ConnectionRequestPayload p = Request();
    c.setup(p);
    Deliver(p);
    const std::vector<std::string> want =
        c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want};
    EXPECT_EQ(Decisions(), want);
    EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "");
    EXPECT_TRUE(handler->requests.empty());
  }
}

TEST_F(ConsentTest, RefusalsLeaveThePendingConsentAlone) {
  Deliver(Request("r1"));
  ASSERT_EQ(ClientTestAccess::PendingConsent(*client_), "r1");
  auto second = Request("r2");
  second.session_id = "s2";  // busy comes first
  Deliver(second);
  EXPECT_EQ(Decisions(), std::vector<std::string>{"connection_deny:r2:request_already_pending:"});
  EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "r1");
  ASSERT_TRUE(client_->Approve("r1").has_value());
}

// The service may confirm before the approving thread goes on after its
// write: the window must still see "approving" before "active".
TEST_F(ConsentTest, AConfirmationThatOvertakesTheApprovalIsShownAfterIt) {
  Deliver(Request("r1"));
  link->SetOnWrite([this](const std::string& frame) {
    if (frame.find("\"connection_approve\"") == std::string::npos) return;
    link->DeliverText(
        R"({"type":"session_connected","payload":{"session_id":"s1","request_id":"r1",)"
        R"("admin_id":"admin-1","generation":1,"resume_proof":"p1"}})");
    Sync(*link, 2);
  });
  ASSERT_TRUE(client_->Approve("r1").has_value());
  link->SetOnWrite(nullptr);
  std::vector<std::string> shown;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : states) shown.push_back(s.state);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"requesting", "approving", "active"}));
}

TEST_F(ConsentTest, KeyFaultsAreDeniedWithTheParsersWords) {
  const struct {
    std::string key;
    const char* logged;
  } cases[] = {
      {"", "no operator key pinned for this approval"},
      {std::string(161, 'A'), "client_key too long"},
      {"not base64url!", "client_key: "},
      {"AAAA", "client_key: "},  // decodes, but is no SubjectPublicKeyInfo
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string id = "k" + std::to_string(++n);
    auto p = Request(id);
    p.client_key = c.key;
    Deliver(p);
    EXPECT_TRUE(log_.Await("[OPKEY] request " + id + " denied: " + c.logged));
    EXPECT_EQ(Decisions().back(), "connection_deny:" + id + ":client_key:");
  }
}

TEST_F(ConsentTest, LockRefusalShowsTheCodeAgain) {
  client_->SetPreApprovalLockProbe([] { return true; });
  auto p = Request();
  p.owner_reach = std::vector<std::string>{"locked"};
  Deliver(p);
  EXPECT_EQ(events.All(), std::vector<std::string>{"state:waiting::123456"});
  EXPECT_TRUE(log_.Await("[OWNERREACH] refused: host_locked detail=no_reach"));

  // The same request on an unlocked screen goes to the user.
  client_->SetPreApprovalLockProbe([] { return false; });
  Deliver(Request("r2"));
  EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "r2");
}

TEST_F(ConsentTest, ConsentLapsesAtTheCappedExpiry) {
  const struct {
    const char* name;
    std::chrono::seconds ahead;
    std::chrono::seconds lapses_after;
  } kCases[] = {
      {"ten minutes ahead is capped at 120 s", 600s, 120s},
      {"121 s ahead is capped", 121s, 120s},
      {"30 s ahead is kept", 30s, 30s},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("r%d", ++n);
    events.Clear();
    const auto arrival = clock_.Now();
    auto p = Request(id);
    p.expires_at = FormatRFC3339(arrival + c.ahead);
    Deliver(p);
    ASSERT_EQ(handler->requests.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(handler->requests.back().expires_at, arrival + c.lapses_after);
    clock_.Advance(c.lapses_after - 1s);
    EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), id);
    clock_.Advance(1s);
    EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "");
    EXPECT_EQ(events.All(), (std::vector<std::string>{
                                "request:" + id, "state:requesting::", "closed:" + id + ":expired",
                                "state:waiting:request_expired:123456"}));
    EXPECT_EQ(Decisions().back(), "connection_deny:" + id + ":expired:");
  }
}

// Each decision races the others and the timer: the first to find the
// request pending acts, every later one finds it gone.
TEST_F(ConsentTest, ExactlyOneDecisionActs) {
  using Step = std::function<Result<void>()>;
  const Step approve = [this]() { return client_->Approve("r1"); };
  const Step deny = [this]() { return client_->Deny("r1", ""); };
  const Step timer = [this]() -> Result<void> {
    clock_.Advance(60s);
    return {};
  };
  const Step revoke = [this]() -> Result<void> {
    client_->Revoke();
    return {};
  };
  const struct {
    const char* name;
    Step first;
    Step second;
    bool second_decides;  // the second step is a decision that must fail
    std::string closed;   // the one consent-closed notice
    std::string decision;
  } kCases[] = {
      {"approve, then deny", approve, deny, true, "closed:r1:approved", "connection_approve:r1::"},
      {"approve twice", approve, approve, true, "closed:r1:approved", "connection_approve:r1::"},
      {"deny, then approve", deny, approve, true, "closed:r1:denied",
       "connection_deny:r1:denied_by_host:"},
      {"timer, then approve", timer, approve, true, "closed:r1:expired",
       "connection_deny:r1:expired:"},
      {"approve, then the timer", approve, timer, false, "closed:r1:approved",
       "connection_approve:r1::"},
      {"revoke, then approve", revoke, approve, true, "closed:r1:revoked_by_host", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    client_->SetStateHandler([](const SessionState&) {});
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    client_->SetConsentHandler(handler);
    Deliver(Request("r1"));
    events.Clear();
    ASSERT_TRUE(c.first().has_value());
    auto second = c.second();
    if (c.second_decides) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().Text(), "consent request is not pending");
    }
    std::vector<std::string> closed;
    for (const auto& e : events.All()) {
      if (e.starts_with("closed:")) closed.push_back(e);
    }
    EXPECT_EQ(closed, std::vector<std::string>{c.closed});
    const std::vector<std::string> want =
        c.decision.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.decision};
    EXPECT_EQ(Decisions(), want);
  }
}

TEST_F(ConsentTest, ApprovalPastTheExpiryBecomesTheExpiry) {
  Deliver(Request("r1"));
  // The wall clock jumps; the monotonic deadline alone would still hold.
  clock_.SetWall(clock_.Now() + 61s);
  events.Clear();
  auto r = client_->Approve("r1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "consent request expired");
  EXPECT_EQ(events.All(), std::vector<std::string>{"closed:r1:expired"});
  EXPECT_EQ(Decisions(), std::vector<std::string>{"connection_deny:r1:expired:"});
  EXPECT_EQ(ClientTestAccess::ApprovedRequest(*client_), "");
}

TEST_F(ConsentTest, CommitSendsTheRightsAndMakesAFreshPolicy) {
  const struct {
    const char* name;
    bool audio_supported;
    std::optional<std::vector<std::string>> rights;  // none: Approve
    std::optional<std::vector<std::string>> sent;
  } kCases[] = {
      {"Approve sends no list", false, std::nullopt, std::nullopt},
      {"audio without support is dropped", false,
       std::vector<std::string>{"view", "control", "audio"},
       std::vector<std::string>{"view", "control"}},
      {"audio with support is kept", true, std::vector<std::string>{"view", "audio"},
       std::vector<std::string>{"view", "audio"}},
      {"an empty list stays empty", false, std::vector<std::string>{}, std::vector<std::string>{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    seams = TestSeams{};
    client_->SetStateHandler([this](const SessionState& s) {
      std::lock_guard lock(mu_);
      states.push_back(s);
    });
    link = Connected();
    ClientTestAccess::Approve(*client_, "s0", "proof", 1);
    const auto old_policy = ClientTestAccess::H264Policy(*client_);
    // The earlier approval ends (its policy is revoked), then a request comes.
    client_->Revoke();
    ASSERT_FALSE(old_policy->IsActive());
    ClientTestAccess::SetSession(*client_, "s1");
    client_->SetConsentHandler(handler);
    seams.audio_supported = c.audio_supported;
    auto p = Request("r1");
    p.permissions = std::vector<std::string>{"view", "control", "audio"};
    p.operator_verified = true;
    p.operator_name = "Ada Lovelace";
    Deliver(p);
    const std::uint64_t fence = ClientTestAccess::GrantGeneration(*client_);
    auto r = c.rights ? client_->ApproveWithPermissions("r1", c.rights) : client_->Approve("r1");
    ASSERT_TRUE(r.has_value());
    auto sent = LastApprove();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->permissions, c.sent);
    EXPECT_EQ(sent->source, "");
    auto policy = ClientTestAccess::H264Policy(*client_);
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(policy->IsActive());
    EXPECT_NE(policy, old_policy);
    EXPECT_EQ(ClientTestAccess::GrantGeneration(*client_), fence + 1);
    const auto all = AllStates();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().state, "approving");
    EXPECT_EQ(all.back().admin_id, "admin-1");
    EXPECT_EQ(all.back().admin_email, "op@example.com");
    EXPECT_EQ(all.back().admin_name, "Ada Lovelace");
    EXPECT_EQ(all.back().code, "");
  }
}

TEST_F(ConsentTest, StandingPermissionsApproveWithoutTheDialog) {
  auto same_key = [this] {
    return std::shared_ptr<const pqsession::OperatorKey>(
        pqsession::P256OperatorKey::FromClientKey(client_key).value());
  };
  const struct {
    const char* name;
    std::function<void(ConnectionRequestPayload&)> setup;
    std::string source;               // "" : the dialog is asked
    std::vector<std::string> rights;  // what "connection_approve" carries
    std::string line;                 // a log line the path leaves
  } kCases[] = {
      {"a valid ticket",
       [&](ConnectionRequestPayload& p) {
         p.restart_ticket = "t";
         seams.ticket.approved = true;
         seams.ticket.key = same_key();
         seams.ticket_rights = {"view"};
       },
       "ticket",
       {"view"},
       "[RESTART] auto-approved by restart ticket requested=[view control] granted=[view]"},
      {"a ticket for another operator key goes to the user",
       [&](ConnectionRequestPayload& p) {
         p.restart_ticket = "t";
         seams.ticket.approved = true;
       },
       "",
       {},
       "[RESTART] ticket rejected: client_key"},
      {"require_consent skips a valid ticket and clears reattach",
       [&](ConnectionRequestPayload& p) {
         p.restart_ticket = "t";
         p.require_consent = true;
         seams.ticket.approved = true;
         seams.ticket.key = same_key();
       },
       "",
       {},
       "[REATTACH] not eligible: server_requires_consent (reattach=not_eligible)"},
      {"a reattach approval",
       [&](ConnectionRequestPayload&) {
         seams.reattach.approved = true;
         seams.reattach.rights = {"view", "control"};
         seams.reattach.until = "2030-01-01T00:00:00Z";
       },
       "reattach",
       {"view", "control"},
       ""},
      {"a reattach approval for another key",
       [&](ConnectionRequestPayload&) {
         seams.reattach.approved = true;
         seams.reattach_key_differs = true;
       },
       "",
       {},
       "[REATTACH] not eligible: client_key (reattach=not_eligible)"},
      {"a pre-approval",
       [&](ConnectionRequestPayload&) {
         seams.preapproval.approved = true;
         seams.preapproval.rights = {"control"};
       },
       "preapproval",
       {"control"},
       "[PREAPPROVAL] approved for operator"},
      {"a computer connect never uses a pre-approval",
       [&](ConnectionRequestPayload& p) {
         p.via = "computer";
         seams.preapproval.approved = true;
       },
       "",
       {},
       "[PREAPPROVAL] not used: computer connect shows the dialog; arming kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    seams = TestSeams{};
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    handler = std::make_shared<RecordingHandler>(events);
    client_->SetConsentHandler(handler);
    auto p = Request();
    c.setup(p);
    Deliver(p);
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.Await(c.line));
    }
    if (c.source.empty()) {
      EXPECT_EQ(Decisions(), std::vector<std::string>{});
      EXPECT_EQ(handler->requests.size(), 1u);
      EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "r1");
      continue;
    }
    auto sent = LastApprove();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->source, c.source);
    EXPECT_EQ(sent->permissions, std::optional<std::vector<std::string>>(c.rights));
    EXPECT_TRUE(handler->requests.empty());
    EXPECT_EQ(ClientTestAccess::ApprovedRequest(*client_), "r1");
    // No screen-lock probe: a ticket or reattach entry is lock-gated, as is
    // every pre-approval entry.
    EXPECT_TRUE(ClientTestAccess::LockGated(*client_));
  }
  EXPECT_EQ(seams.cleared_reattach, std::vector<std::string>{});
}

TEST_F(ConsentTest, RequireConsentClearsTheOperatorsReattachApproval) {
  auto p = Request();
  p.require_consent = true;
  Deliver(p);
  EXPECT_EQ(seams.cleared_reattach, std::vector<std::string>{"admin-1"});
  EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), "r1");
}

// A ticket whose epoch moves between the intake and the commit is fenced.
// The request must then be answered: asked of the user, or refused with a
// word; never left pending where nobody sees it.
TEST_F(ConsentTest, FencedAutomaticApprovalIsAskedOrRefused) {
  const struct {
    const char* name;
    bool with_handler;
    std::vector<std::string> decisions;
    std::size_t asked;
  } kCases[] = {
      {"with a handler the user is asked", true, {}, 1},
      {"without one the request is refused",
       false,
       {"connection_deny:r1:no_local_consent_provider:"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    seams = TestSeams{};
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    handler = std::make_shared<RecordingHandler>(events);
    if (c.with_handler) client_->SetConsentHandler(handler);
    seams.ticket.approved = true;
    seams.ticket.key = pqsession::P256OperatorKey::FromClientKey(client_key).value();
    seams.epochs = {1, 2};
    auto p = Request();
    p.restart_ticket = "t";
    Deliver(p);
    EXPECT_TRUE(
        log_.Await("[RESTART] auto-approval cancelled locally; falling back to local consent"));
    EXPECT_EQ(Decisions(), c.decisions);
    EXPECT_EQ(handler->requests.size(), c.asked);
    EXPECT_EQ(ClientTestAccess::PendingConsent(*client_), c.with_handler ? "r1" : "");
    EXPECT_EQ(ClientTestAccess::ApprovedRequest(*client_), "");
    if (c.with_handler) {
      // The user's answer still reaches the request.
      EXPECT_TRUE(client_->Approve("r1").has_value());
    }
  }
}

TEST_F(ConsentTest, RevokeTearsDownInOrder) {
  Deliver(Request("r1"));
  ASSERT_TRUE(client_->Approve("r1").has_value());
  const auto policy = ClientTestAccess::H264Policy(*client_);
  ClientTestAccess::SetPeer(*client_, std::make_shared<EventPeer>(events));
  const std::size_t written = link->Written().size();
  events.Clear();
  client_->Revoke();
  EXPECT_EQ(events.All(),
            (std::vector<std::string>{"peer_closed", "state:ended:revoked_by_host:"}));
  EXPECT_FALSE(policy->IsActive());
  EXPECT_EQ(ClientTestAccess::H264Policy(*client_), nullptr);
  EXPECT_EQ(ClientTestAccess::ApprovedRequest(*client_), "");
  ASSERT_TRUE(link->AwaitWritten(written + 1));
  const std::string frame = link->Written().back();
  EXPECT_EQ(
      frame,
      R"({"type":"session_revoke","payload":{"session_id":"s1","reason":"revoked_by_host"}})");

  // With a consent pending, the revoke closes it first.
  ClientTestAccess::SetSession(*client_, "s1");
  Deliver(Request("r2"));
  events.Clear();
  client_->Revoke();
  EXPECT_EQ(events.All(), (std::vector<std::string>{"closed:r2:revoked_by_host",
                                                    "state:ended:revoked_by_host:"}));
  EXPECT_FALSE(client_->Approve("r2").has_value());
}

TEST_F(ConsentTest, RevokeWithoutASessionSendsNothing) {
  ClientTestAccess::SetSession(*client_, "");
  const std::size_t written = link->Written().size();
  client_->Revoke();
  EXPECT_EQ(AllStates().back().state, "ended");
  EXPECT_EQ(AllStates().back().session_id, "");
  Sync(*link, 2);
  EXPECT_EQ(link->Written().size(), written);
}

TEST_F(ConsentTest, RevokeAndCloseWritesOnceThenCloses) {
  Deliver(Request("r1"));
  ASSERT_TRUE(client_->Approve("r1").has_value());
  EXPECT_TRUE(client_->RevokeAndClose(2s));
  EXPECT_EQ(
      link->Written().back(),
      R"({"type":"session_revoke","payload":{"session_id":"s1","reason":"revoked_by_host"}})");
  EXPECT_TRUE(client_->Done().IsClosed());
  EXPECT_FALSE(client_->RevokeAndClose(2s));

  Fresh();
  link = Connected();
  const std::size_t written = link->Written().size();
  EXPECT_FALSE(client_->RevokeAndClose(2s));  // no signaling session
  EXPECT_TRUE(client_->Done().IsClosed());
  EXPECT_EQ(link->Written().size(), written);
}

// What the service says about the operator is shown only in vetted form;
// whatever fails is left out, and the request itself is unaffected.
TEST_F(ConsentTest, IdentityFieldsAreVettedBeforeTheDialog) {
  const struct {
    const char* name;
    std::string email;
    std::string op_name;
    std::string want_email;
    std::string want_name;
  } kCases[] = {
      {"plain", "op@example.com", "Ada Lovelace", "op@example.com", "Ada Lovelace"},
      // JSON escapes: the service's text as it arrives on the wire.
      {"control characters", R"(op\n@example.com)", R"(Ada\u0007 Love\u0000lace)", "",
       "Ada Lovelace"},
      {"bidi override", R"(op@exa\u202emple.com)", R"(Ada \u202eecalevoL)", "", "Ada ecalevoL"},
      {"Cyrillic a inside a Latin word", R"(op@ex\u0430mple.com)", R"(\u0410da Lovelace)", "", ""},
      {"a name that is contact data", "op@example.com", "call www.example.com", "op@example.com",
       ""},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("r%d", ++n);
    const std::string frame = R"({"type":"connection_request","payload":{"request_id":")" + id +
                              R"(","session_id":"s1","admin_id":"admin-1","admin_email":")" +
                              c.email + R"(","permissions":["view"],"expires_at":")" +
                              FormatRFC3339(clock_.Now() + 60s) +
                              R"(","operator_verified":true,"operator_name":")" + c.op_name +
                              R"(","client_key":")" + client_key + R"("}})";
    link->DeliverText(frame);
    Sync(*link, 2);
    ASSERT_EQ(handler->requests.size(), static_cast<std::size_t>(n));
    const ConsentRequest& r = handler->requests.back();
    EXPECT_EQ(r.admin_email, c.want_email);
    ASSERT_TRUE(r.identity.has_value());
    EXPECT_EQ(r.identity->name, c.want_name);
    EXPECT_EQ(r.OperatorDisplayName(), c.want_name);
    EXPECT_EQ(AllStates().back().admin_email, c.want_email);
    ASSERT_TRUE(client_->Deny(id, "").has_value());
    // A second answer to a decided request changes nothing.
    const std::size_t written = link->Written().size();
    const std::size_t published = AllStates().size();
    EXPECT_FALSE(client_->Deny(id, "").has_value());
    EXPECT_FALSE(client_->Approve(id).has_value());
    EXPECT_EQ(link->Written().size(), written);
    EXPECT_EQ(AllStates().size(), published);
  }
}

}  // namespace
}  // namespace qv::signaling
