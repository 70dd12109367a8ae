// Standing permissions and the session extras on the fake clock: restart
// tickets and reattach approvals with their lifetimes and refusal words, the
// constant-time ticket comparison, the lock gate's opening rule, elevation
// grants, diagnostics requests and abuse-report acknowledgements.
#include "signaling/standing.h"

#include <gtest/gtest.h>

#include <future>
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
using Strings = std::vector<std::string>;

TEST(SecretsEqualTest, ReadsEveryStoredByteWhateverThePresentedValue) {
  const struct {
    const char* name;
    std::string_view stored;
    std::string_view presented;
    bool want;
  } kCases[] = {
      {"equal", "ticket-0123", "ticket-0123", true},
      {"first byte differs", "ticket-0123", "Xicket-0123", false},
      {"last byte differs", "ticket-0123", "ticket-0124", false},
      {"shorter", "ticket-0123", "ticket-012", false},
      {"longer", "ticket-0123", "ticket-01234", false},
      {"prefix of nothing", "ticket-0123", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> read;
    EXPECT_EQ(SecretsEqual(c.stored, c.presented, [&](std::size_t i) { read.push_back(i); }),
              c.want);
    // No early exit: every stored index, in order, whatever differed.
    ASSERT_EQ(read.size(), c.stored.size());
    for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], i);
  }
}

TEST(OperatorLogIDTest, IsTheFirstEightBytesOfTheDigest) {
  EXPECT_EQ(OperatorLogID("abc"), "ba7816bf8f01cfea");
}

class RecordingConsent final : public ConsentHandler {
 public:
  void OnConsentRequest(const ConsentRequest& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r.request_id);
  }
  void OnConsentClosed(const std::string&, const std::string&) override {}
  Strings Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  Strings requests;
};

class StandingTest : public ClientTest {
 protected:
  StandingTest() {
    ClientTestAccess::SetReadWait(*client_, 24h);
    link = Connected();
    ClientTestAccess::SetSession(*client_, "s1");
    handler = std::make_shared<RecordingConsent>();
    client_->SetConsentHandler(handler);
    client_key = Base64UrlEncode(op.spki());
  }
  ~StandingTest() override { client_.reset(); }

  void Deliver(const std::string& type, const std::string& payload) {
    link->DeliverText(EncodeMessage(Message{type, payload}));
    Sync(*link, 2);
  }

  ConnectionRequestPayload Request(const std::string& id, const std::string& session) {
    ConnectionRequestPayload p;
    p.request_id = id;
    p.session_id = session;
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = Strings{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + 60s);
    p.client_key = client_key;
    return p;
  }

  void Confirm(const std::string& request, const std::string& session) {
    SessionConnectedPayload c;
    c.session_id = session;
    c.request_id = request;
    c.admin_id = "admin-1";
    c.agent_id = "agent";
    c.admin_instance = "admin-inst";
    c.resume_proof = "proof";
    c.generation = 1;
    c.permissions = Strings{"view", "control"};
    Deliver("session_connected", EncodePayload(c));
  }

  // The user approves r1 on s1 in the dialog and the service confirms it.
  void ApprovedSession() {
    Deliver("connection_request", EncodePayload(Request("r1", "s1")));
    ASSERT_EQ(handler->Requests(), Strings{"r1"});
    ASSERT_TRUE(client_->ApproveWithPermissions("r1", Strings{"view", "control"}));
    Confirm("r1", "s1");
    ASSERT_TRUE(log_.Has("[REATTACH] approval recorded for operator"));
  }

  // The service ends the session; the client drops the link and registers
  // anew on the next one.
  void Ended(const std::string& session, const std::string& reason) {
    auto next = std::make_shared<FakeLink>(clock_);
    dialer_.PushLink(next);
    ConnectionStatePayload end;
    end.session_id = session;
    end.reason = reason;
    link->DeliverText(EncodeMessage(MakeMessage("session_ended", end)));
    ASSERT_TRUE(link->AwaitClosed());
    ASSERT_TRUE(next->AwaitWritten(1));
    link = next;
  }

  void Created(const std::string& session) {
    SessionCreatedPayload created;
    created.session_id = session;
    created.code = "654321";
    Deliver("session_created", EncodePayload(created));
  }

  // The session ends for a technical restart and a new one is created.
  void RestartedAs(const std::string& session) {
    Ended("s1", "technical_restart");
    Created(session);
  }

  RestartTicketPayload Ticket(const std::string& value, std::chrono::seconds ahead = 1h) {
    RestartTicketPayload t;
    t.session_id = "s1";
    t.ticket = value;
    t.operator_id = "admin-1";
    t.permissions = Strings{"view", "view", "control", "file_transfer"};
    t.expires_at = FormatRFC3339(clock_.Now() + ahead);
    return t;
  }

  // Payloads of the frames of one type written so far.
  Strings Sent(const std::string& type) {
    Strings out;
    for (const auto& frame : link->Written()) {
      auto m = DecodeMessage(frame);
      if (m && m->type == type) out.push_back(m->payload);
    }
    return out;
  }
  std::optional<ConnectionDecisionPayload> Approval(const std::string& request) {
    for (const auto& p : Sent("connection_approve")) {
      auto d = DecodePayload<ConnectionDecisionPayload>(p);
      if (d && d->request_id == request) return *d;
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeLink> link;
  std::shared_ptr<RecordingConsent> handler;
  pqsession::testing::OperatorPair op;
  std::string client_key;
};

// ---- Restart tickets ----------------------------------------------------------------

TEST_F(StandingTest, RefusedTicketsAreAnsweredWithTheirWord) {
  ApprovedSession();
  const struct {
    const char* name;
    std::function<void(RestartTicketPayload&)> edit;
    std::string want;
  } kCases[] = {
      {"unparseable expiry", [](RestartTicketPayload& t) { t.expires_at = "soon"; },
       "invalid_expiry"},
      {"expired before any session check",
       [this](RestartTicketPayload& t) {
         t.expires_at = FormatRFC3339(clock_.Now() - 1s);
         t.session_id = "other";
       },
       "ticket_expired"},
      {"another session", [](RestartTicketPayload& t) { t.session_id = "other"; },
       "session_mismatch"},
      {"no session", [](RestartTicketPayload& t) { t.session_id.clear(); }, "session_mismatch"},
      {"another operator", [](RestartTicketPayload& t) { t.operator_id = "admin-2"; },
       "operator_mismatch"},
      {"empty ticket", [](RestartTicketPayload& t) { t.ticket.clear(); }, "ticket_empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RestartTicketPayload t = Ticket("tkt");
    c.edit(t);
    const std::size_t before = Sent("restart_ticket_ack").size();
    Deliver("restart_ticket", EncodePayload(t));
    const Strings acks = Sent("restart_ticket_ack");
    ASSERT_EQ(acks.size(), before + 1);
    auto ack = DecodePayload<RestartTicketAckPayload>(acks.back()).value();
    EXPECT_FALSE(ack.accepted);
    EXPECT_EQ(ack.reason, c.want);
    EXPECT_TRUE(log_.Has("[RESTART] ticket rejected: " + c.want));
  }
  EXPECT_FALSE(client_->CancelPendingRestart()) << "a refused ticket is never stored";
}

TEST_F(StandingTest, TicketForAnUnapprovedSessionIsRefused) {
  Deliver("restart_ticket", EncodePayload(Ticket("tkt")));
  auto ack = DecodePayload<RestartTicketAckPayload>(Sent("restart_ticket_ack").back()).value();
  EXPECT_EQ(ack.reason, "session_not_approved");
}

TEST_F(StandingTest, StoredTicketHoldsAtMostItsLifetime) {
  ApprovedSession();
  Deliver("restart_ticket", EncodePayload(Ticket("secret-ticket")));
  auto ack = DecodePayload<RestartTicketAckPayload>(Sent("restart_ticket_ack").back()).value();
  EXPECT_TRUE(ack.accepted);
  EXPECT_EQ(ack.reason, "");
  EXPECT_TRUE(AwaitState("restart_pending", ""));
  EXPECT_TRUE(log_.Has("[RESTART] ticket stored for operator admin-1"));
  EXPECT_FALSE(log_.Has("secret-ticket")) << "the ticket is never logged";

  const Strings asked{"view", "control", "audio"};
  auto decide = [&](const std::string& presented, const std::string& admin, const Strings& rights) {
    return ClientTestAccess::WithStanding(*client_, [&](StandingPermissions& s) {
      return s.RestartTicketDecisionLocked(presented, admin, rights, clock_.Now());
    });
  };
  // Kept rights: in the approval, duplicates dropped, order kept.
  auto yes = decide("secret-ticket", "admin-1", asked);
  ASSERT_TRUE(yes.approved);
  EXPECT_EQ(yes.rights, (Strings{"view", "control"}));
  const struct {
    const char* name;
    std::string presented, admin;
    Strings rights;
    std::string want;
  } kRefusals[] = {
      {"none presented", "", "admin-1", asked, ""},
      {"one byte off", "secret-tickeT", "admin-1", asked, "ticket_mismatch"},
      {"shorter", "secret-ticke", "admin-1", asked, "ticket_mismatch"},
      {"longer", "secret-tickets", "admin-1", asked, "ticket_mismatch"},
      {"another operator", "secret-ticket", "admin-2", asked, "wrong_operator"},
      {"beyond its rights", "secret-ticket", "admin-1", Strings{"view", "file_transfer"},
       "permissions_exceed_ticket"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto d = decide(c.presented, c.admin, c.rights);
    EXPECT_FALSE(d.approved);
    EXPECT_EQ(d.reason, c.want);
  }
  // The boundary: a nanosecond before the five minutes it holds; at them it
  // is gone, by its timer.
  clock_.Advance(300s - 1ns);
  EXPECT_TRUE(decide("secret-ticket", "admin-1", asked).approved);
  clock_.Advance(1ns);
  EXPECT_TRUE(log_.Has("[RESTART] ticket expired"));
  EXPECT_TRUE(AwaitState("active", "restart_ticket_expired"));
  EXPECT_EQ(decide("secret-ticket", "admin-1", asked).reason, "no_ticket");
}

TEST_F(StandingTest, ReplayedOrReplacedTicketsDoNotApprove) {
  ApprovedSession();
  Deliver("restart_ticket", EncodePayload(Ticket("first", 120s)));
  Deliver("restart_ticket", EncodePayload(Ticket("second")));
  auto decide = [&](const std::string& presented) {
    return ClientTestAccess::WithStanding(*client_, [&](StandingPermissions& s) {
      auto d = s.RestartTicketDecisionLocked(presented, "admin-1", Strings{"view"}, clock_.Now());
      if (d.approved) s.UseRestartTicketLocked();
      return d.reason;
    });
  };
  EXPECT_EQ(decide("first"), "ticket_mismatch");
  // The first's timer no longer clears anything.
  clock_.Advance(120s);
  EXPECT_FALSE(log_.Has("[RESTART] ticket expired"));
  EXPECT_EQ(decide("second"), "");
  EXPECT_EQ(decide("second"), "ticket_used");
}

TEST_F(StandingTest, ViewerRestartComesBackOnItsTicketWithoutAQuestion) {
  ApprovedSession();
  Deliver("restart_ticket", EncodePayload(Ticket("tkt-1")));
  RestartedAs("s2");
  auto states = States();
  EXPECT_TRUE(states.back().restarting) << "the window shows the pending restart";
  auto r2 = Request("r2", "s2");
  r2.restart_ticket = "tkt-1";
  r2.permissions = Strings{"view", "control", "audio"};
  Deliver("connection_request", EncodePayload(r2));
  EXPECT_EQ(handler->Requests(), Strings{"r1"}) << "no second question";
  auto approve = Approval("r2");
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->source, "ticket");
  EXPECT_EQ(approve->permissions, (Strings{"view", "control"}));
}

TEST_F(StandingTest, CancelledTicketsStopTheRestart) {
  ApprovedSession();
  Deliver("restart_ticket", EncodePayload(Ticket("tkt-1")));
  EXPECT_TRUE(client_->CancelPendingRestart());
  EXPECT_TRUE(log_.Has("[RESTART] pending ticket cancelled by local user"));
  EXPECT_TRUE(AwaitState("restart_cancelled", ""));
  EXPECT_FALSE(client_->CancelPendingRestart());

  Deliver("restart_ticket", EncodePayload(Ticket("tkt-2")));
  Deliver("restart_ticket_cancel", R"({"session_id":"s1"})");
  EXPECT_TRUE(log_.Has("[RESTART] pending ticket cancelled by server: restart_not_completed"));
  RestartedAs("s2");
  auto r2 = Request("r2", "s2");
  r2.restart_ticket = "tkt-2";
  Deliver("connection_request", EncodePayload(r2));
  // The ticket is gone; the operator's reattach approval lets them back.
  auto approve = Approval("r2");
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->source, "reattach");
}

// ---- Reattach approvals ---------------------------------------------------------------

TEST_F(StandingTest, ReattachHoldsFifteenMinutesOnBothClocks) {
  ApprovedSession();
  auto decide = [&](const Strings& rights) {
    return ClientTestAccess::WithStanding(*client_, [&](StandingPermissions& s) {
      return s.ReattachDecisionLocked("admin-1", rights, clock_.Now());
    });
  };
  auto yes = decide(Strings{"view", "control", "audio", "view"});
  ASSERT_TRUE(yes.approved);
  EXPECT_EQ(yes.rights, (Strings{"view", "control"}));
  EXPECT_EQ(yes.until, FormatRFC3339(clock_.Now() + 900s));
  const struct {
    const char* name;
    std::string admin;
    Strings rights;
    std::string want;
  } kRefusals[] = {
      {"no identity", "", Strings{"view"}, "missing_identity"},
      {"unknown operator", "admin-2", Strings{"view"}, "no_approval"},
      {"beyond the approval", "admin-1", Strings{"file_transfer"}, "permissions_exceed_approval"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto d = ClientTestAccess::WithStanding(*client_, [&](StandingPermissions& s) {
      return s.ReattachDecisionLocked(c.admin, c.rights, clock_.Now());
    });
    EXPECT_EQ(d.reason, c.want);
  }
  // A wall clock set back an hour does not lengthen the window.
  clock_.SetWall(clock_.Now() - 1h);
  clock_.Advance(900s - 1ns);
  EXPECT_TRUE(decide(Strings{"view"}).approved);
  clock_.Advance(1ns);
  EXPECT_EQ(decide(Strings{"view"}).reason, "no_approval") << "the timer removed it";
  EXPECT_TRUE(log_.Has("[REATTACH] approval expired for operator"));
}

TEST_F(StandingTest, DroppedOperatorReattachesUntilTheUserClears) {
  ApprovedSession();
  RestartedAs("s2");
  auto notices = client_->StandingApprovals().reattach;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].operator_name, "op@example.com");
  EXPECT_EQ(States().back().reattach_operator, "op@example.com");

  Deliver("connection_request", EncodePayload(Request("r2", "s2")));
  auto approve = Approval("r2");
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->source, "reattach");
  EXPECT_EQ(handler->Requests(), Strings{"r1"});

  // The user's clearing: the service learns of an empty list.
  Ended("s2", "technical_restart");
  const std::size_t written = link->Written().size();
  EXPECT_TRUE(client_->ClearReattachApprovals());
  EXPECT_TRUE(log_.Has("[REATTACH] all approvals cleared by local user"));
  EXPECT_TRUE(AwaitState("reattach_cleared", ""));
  // Sent from a task of its own.
  ASSERT_TRUE(link->AwaitWritten(written + 1));
  const Strings records = Sent("reattach_state");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], R"({"records":[]})");
  EXPECT_FALSE(client_->ClearReattachApprovals());
  Sync(*link, 2);
  EXPECT_EQ(Sent("reattach_state").size(), 1u) << "nothing cleared, nothing sent";
  Created("s3");
  Deliver("connection_request", EncodePayload(Request("r3", "s3")));
  EXPECT_FALSE(Approval("r3"));
  EXPECT_EQ(handler->Requests(), (Strings{"r1", "r3"}));
}

TEST_F(StandingTest, ReturningOperatorWithAnotherKeySeesTheDialog) {
  ApprovedSession();
  RestartedAs("s2");
  pqsession::testing::OperatorPair other;
  auto r2 = Request("r2", "s2");
  r2.client_key = Base64UrlEncode(other.spki());
  Deliver("connection_request", EncodePayload(r2));
  EXPECT_FALSE(Approval("r2"));
  EXPECT_TRUE(log_.Has("[REATTACH] not eligible: client_key (reattach=not_eligible)"));
  EXPECT_EQ(handler->Requests(), (Strings{"r1", "r2"}));
}

// ---- Lock gate ------------------------------------------------------------------------

TEST_F(StandingTest, LockGateOpensAtTheFirstUnlockedReadingOnly) {
  ClientTestAccess::Approve(*client_, "s1", "proof", 1);
  std::atomic<int> readings{0};
  std::vector<bool> script;  // successive lock readings; the last repeats
  std::mutex script_mu;
  client_->SetPreApprovalLockProbe([&] {
    std::lock_guard lock(script_mu);
    const int i = readings++;
    return script[std::min<std::size_t>(i, script.size() - 1)];
  });
  auto blocked = client_->LockGateBlockedFor("req-1");
  script = {true};
  EXPECT_FALSE(blocked()) << "an ungated session is never blocked";
  EXPECT_EQ(readings.load(), 0);

  ClientTestAccess::SetLockGated(*client_, true);
  EXPECT_TRUE(client_->LockGated());
  EXPECT_FALSE(client_->LockGateBlockedFor("another-request")());
  {
    std::lock_guard lock(script_mu);
    script = {true, true, false, true, false};
    readings = 0;
  }
  EXPECT_TRUE(blocked());
  EXPECT_TRUE(blocked());
  EXPECT_FALSE(blocked()) << "first unlocked reading opens it";
  EXPECT_FALSE(blocked()) << "locking again does not close it";
  EXPECT_FALSE(client_->LockGated());
  EXPECT_EQ(log_.Count("[LOCKGATE] Windows unlocked: commands, files and the clipboard open for "
                       "this session"),
            1);
}

TEST_F(StandingTest, LockGateWithoutAProbeStaysShut) {
  ClientTestAccess::Approve(*client_, "s1", "proof", 1);
  ClientTestAccess::SetLockGated(*client_, true);
  auto blocked = client_->LockGateBlockedFor("req-1");
  EXPECT_TRUE(blocked());
  EXPECT_TRUE(blocked());
  client_->SetLockGateActiveProbe([] { return false; });
  client_->SetPreApprovalLockProbe([] { return false; });
  EXPECT_TRUE(blocked()) << "an inactive gate probe keeps it shut";
}

// ---- Elevation grants, diagnostics, abuse acknowledgements, audio -----------------------

ElevationGrantPayload Grant(Clock& clock) {
  ElevationGrantPayload g;
  g.session_id = "s1";
  g.grant_id = "g1";
  g.request_id = "req-1";
  g.admin_id = "admin-1";
  g.generation = 1;
  g.task_id = "t";
  g.command_sha256 = std::string(64, 'a');
  g.expires_at = FormatRFC3339(clock.Now() + 1h);
  g.signature = "AAAA";
  return g;
}

TEST_F(StandingTest, ElevationGrantsAreCheckedInOrder) {
  const struct {
    const char* name;
    std::function<void(ElevationGrantPayload&)> edit;
    bool approved, console;
    std::string want;
  } kCases[] = {
      // Before the approval: the cases after it keep it.
      {"not approved", [](ElevationGrantPayload&) {}, false, true, "session_not_approved"},
      {"unparseable expiry", [](ElevationGrantPayload& g) { g.expires_at = "x"; }, true, true,
       "invalid_expiry"},
      {"expired", [this](ElevationGrantPayload& g) { g.expires_at = FormatRFC3339(clock_.Now()); },
       true, true, "grant_expired"},
      {"another session", [](ElevationGrantPayload& g) { g.session_id = "s9"; }, true, true,
       "session_mismatch"},
      {"another operator", [](ElevationGrantPayload& g) { g.admin_id = "admin-2"; }, true, true,
       "operator_mismatch"},
      {"another request", [](ElevationGrantPayload& g) { g.request_id = "req-9"; }, true, true,
       "approval_mismatch"},
      {"no console", [](ElevationGrantPayload&) {}, true, false, "command_host_unavailable"},
      {"bad signature", [](ElevationGrantPayload&) {}, true, true, "grant_refused"},
  };
  commandexec::Config cfg;
  cfg.session_id = "s1";
  cfg.request_id = "req-1";
  cfg.admin_id = "admin-1";
  cfg.clock = &clock_;
  std::shared_ptr<commandexec::Host> console(commandexec::Host::New(std::move(cfg)).value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientTestAccess::SetSession(*client_, "s1");
    if (c.approved) ClientTestAccess::Approve(*client_, "s1", "proof", 1);
    ClientTestAccess::SetCommandHost(*client_, c.console ? console : nullptr);
    ElevationGrantPayload g = Grant(clock_);
    c.edit(g);
    Deliver("elevation_grant", EncodePayload(g));
    auto ack = DecodePayload<ElevationGrantAckPayload>(Sent("elevation_grant_ack").back()).value();
    EXPECT_FALSE(ack.accepted);
    EXPECT_EQ(ack.reason, c.want);
    EXPECT_EQ(ack.grant_id, "g1");
    EXPECT_TRUE(log_.Has("[ELEVATION] grant rejected: " + c.want));
  }
  const std::size_t acks = Sent("elevation_grant_ack").size();
  Deliver("elevation_grant", R"({"session_id":7})");
  EXPECT_EQ(Sent("elevation_grant_ack").size(), acks) << "an unparseable grant gets no answer";
  ClientTestAccess::SetCommandHost(*client_, nullptr);
  (void)console->Close();
}

class RecordingUploader final : public DiagnosticsUploadHandler {
 public:
  void HandleRequest(const diagupload::Request& r) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  std::mutex mu;
  std::vector<diagupload::Request> requests;
};

TEST_F(StandingTest, DiagnosticsRequestsReachTheUploaderOfTheirSession) {
  DiagUploadRequestPayload p;
  p.session_id = "s1";
  p.report_id = "rep";
  p.upload_token = "secret-token";
  p.expires_at = FormatRFC3339(clock_.Now() + 10min);
  p.max_bytes = 1000;
  p.since_seconds = 60;
  p.trigger = "manual";
  Deliver("diag_upload_request", EncodePayload(p));
  EXPECT_TRUE(log_.Has("[DIAG] ignoring host report request: uploader unavailable"));

  auto uploader = std::make_shared<RecordingUploader>();
  client_->SetDiagnosticsUploader(uploader);
  auto bad = p;
  bad.expires_at = "tomorrow";
  bad.session_id = "s9";
  Deliver("diag_upload_request", EncodePayload(bad));
  EXPECT_TRUE(log_.Has("[DIAG] ignoring host report request: invalid expiry"));
  EXPECT_FALSE(log_.Has("[DIAG] ignoring host report request: session mismatch"));
  bad.expires_at = p.expires_at;
  Deliver("diag_upload_request", EncodePayload(bad));
  EXPECT_TRUE(log_.Has("[DIAG] ignoring host report request: session mismatch"));
  EXPECT_TRUE(uploader->requests.empty());

  Deliver("diag_upload_request", EncodePayload(p));
  ASSERT_EQ(uploader->requests.size(), 1u);
  EXPECT_EQ(uploader->requests[0].upload_token, "secret-token");
  EXPECT_EQ(uploader->requests[0].max_bytes, 1000);
  EXPECT_TRUE(
      log_.Has("[DIAG] host log requested by the server (trigger=manual); shown in the "
               "window"));
  EXPECT_FALSE(log_.Has("secret-token"));
  EXPECT_EQ(States().back().diag_uploaded_at, FormatRFC3339(clock_.Now()));
}

TEST_F(StandingTest, AbuseReportAcknowledgementsReachTheController) {
  std::vector<AbuseReportAckPayload> acks;
  client_->SetAbuseReportAckHandler([&](const AbuseReportAckPayload& a) { acks.push_back(a); });
  Deliver("abuse_report_ack", R"({"session_id":"s1","request_id":"r1","status":"received"})");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].request_id, "r1");
  EXPECT_EQ(acks[0].status, "received");
  Deliver("abuse_report_ack", R"({"session_id":1})");
  EXPECT_EQ(acks.size(), 1u);
}

TEST_F(StandingTest, AudioOffIsRecordedOnlyForAnApproval) {
  EXPECT_FALSE(client_->TurnOffAudio());
  EXPECT_FALSE(log_.Has("[AUDIO]"));
  ClientTestAccess::Approve(*client_, "s1", "proof", 1);
  std::vector<audiohost::Status> statuses;
  client_->SetAudioStatusHandler([&](const audiohost::Status& s) { statuses.push_back(s); });
  EXPECT_FALSE(client_->TurnOffAudio()) << "no audio host on this platform";
  EXPECT_TRUE(log_.Has("[AUDIO] «Выключить звук»: off for this approval (host=false)"));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], audiohost::Status{});
}

TEST_F(StandingTest, PreApprovalIsNotInThisBuild) {
  auto armed = client_->ArmPreApproval(1h);
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().Text(), "temporary access is not in this build");
  EXPECT_FALSE(client_->PreApprovalStatus().first);
  EXPECT_FALSE(client_->DisarmPreApproval("user"));
  EXPECT_FALSE(client_->DismissPreApprovalReceipt());
  // Each new session is told that nothing is armed.
  Created("s2");
  EXPECT_EQ(Sent("preapproval_state"), Strings{R"({"armed":false})"});
}

TEST_F(StandingTest, ApprovalAwaitsConfirmationUntilTheServiceConfirms) {
  EXPECT_FALSE(client_->ApprovalAwaitingConfirmation());
  Deliver("connection_request", EncodePayload(Request("r1", "s1")));
  ASSERT_TRUE(client_->ApproveWithPermissions("r1", Strings{"view", "control"}));
  EXPECT_TRUE(client_->ApprovalAwaitingConfirmation());
  Confirm("r1", "s1");
  EXPECT_FALSE(client_->ApprovalAwaitingConfirmation());
  EXPECT_EQ(client_->ReachSession(), (std::pair<std::string, std::string>{"s1", ""}));
  EXPECT_FALSE(client_->EndReachGrant("x"));
}

// ---- Broker grants ----------------------------------------------------------------------

TEST_F(StandingTest, BrokerGrantsAreBoundToTheApprovalAndAnswered) {
  BrokerGrantRequestPayload p;
  p.operation = "activate";
  std::stop_source never;
  auto fails_with = [&](const BrokerGrantRequestPayload& req) {
    auto r = client_->RequestBrokerGrant(never.get_token(), req);
    return r ? std::string("ok") : r.error().Text();
  };
  EXPECT_EQ(fails_with(p), "signaling: broker grant requires the approved request");
  p.expected_approval_request_id = "req-1";
  EXPECT_EQ(fails_with(p), "signaling: broker grant is not bound to the current approval");
  ClientTestAccess::Approve(*client_, "s1", "proof", 4);
  p.expected_generation = 3;
  EXPECT_EQ(fails_with(p), "signaling: broker grant is not bound to the current approval");
  EXPECT_TRUE(Sent("broker_grant_request").empty()) << "nothing is sent for an unbound request";

  // Asks on a task of its own; resolves once the request is on the wire to
  // its correlation id and the pending answer.
  auto ask = [&] {
    const std::size_t written = link->Written().size();
    p.expected_generation = 4;
    auto pending = std::async(std::launch::async, [this, &never, req = p] {
      return client_->RequestBrokerGrant(never.get_token(), req);
    });
    EXPECT_TRUE(link->AwaitWritten(written + 1));
    const auto req = DecodePayload<BrokerGrantRequestPayload>(Sent("broker_grant_request").back());
    EXPECT_TRUE(req.has_value());
    EXPECT_EQ(req->operation, "activate");
    EXPECT_EQ(req->expected_generation, 4u);
    return std::make_pair(req->correlation_id, std::move(pending));
  };
  auto answer = [&](const std::string& id, const std::string& rest) {
    Deliver("broker_grant_response", R"({"correlation_id":")" + id + "\"" + rest + "}");
  };

  auto [granted_id, granted] = ask();
  answer("someone-else", R"(,"ticket":"stray")");
  answer(granted_id, R"(,"ticket":"t1","reason":"fresh","generation":4)");
  auto got = granted.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ticket, "t1");
  EXPECT_EQ(got->reason, "fresh");
  EXPECT_EQ(got->generation, 4u);

  auto [refused_id, refused] = ask();
  answer(refused_id, "");
  auto no = refused.get();
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "signaling: broker grant denied: ");
  ASSERT_TRUE(As<BrokerGrantDenied>(no.error()));
  EXPECT_EQ(As<BrokerGrantDenied>(no.error())->reason, "");

  // The approval ends while a request waits: it fails at once, and the
  // late answer finds no waiter.
  auto [ended_id, ended] = ask();
  client_->Revoke();
  auto gone = ended.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "signaling: broker grant denied: approval_ended");
  answer(ended_id, R"(,"ticket":"late")");
}

}  // namespace
}  // namespace qv::signaling
