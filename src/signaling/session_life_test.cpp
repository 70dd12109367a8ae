// The session cases on the fake clock: creation, confirmation and its checks,
// cancellation, suspension and resumption, media generations, the end, and
// the order in which the window sees the states.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "signaling/client.h"
#include "signaling/client_test_fixture.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;
using Access = ClientTestAccess;
using testing_fixture::ClientTest;

class SessionLifeTest : public ClientTest {
 protected:
  SessionLifeTest() {
    auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    EXPECT_TRUE(dir.has_value());
    downloads_.emplace(std::move(*dir));
    download_root_ = [this]() -> Result<std::string> { return downloads_->path().string(); };
    client_.reset();
    NewClient();
    link_ = Connected();
  }

  static std::string Frame(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
  }
  // Delivers one message and waits until the reader has handled it.
  void Deliver(const std::string& type, const std::string& payload) {
    link_->DeliverText(Frame(type, payload));
    Sync(*link_, 2);
  }
  // A new signaling session "s1" with code "123456" and instance "inst-1".
  void Created() {
    Deliver("session_created", R"({"session_id":"s1","code":"123456","instance_id":"inst-1"})");
  }
  // The service's confirmation of the approval of "req-1" by "admin-1".
  void Confirm(const std::string& extra = R"("generation":4,"resume_proof":"p4")") {
    Deliver("session_connected",
            R"({"session_id":"s1","request_id":"req-1","admin_id":"admin-1",)" + extra + "}");
  }
  std::size_t CountStates(const std::string& state) {
    std::size_t n = 0;
    for (const auto& s : States()) n += s.state == state;
    return n;
  }
  std::size_t CountWritten(const std::string& type) {
    std::size_t n = 0;
    for (const auto& f : link_->Written()) n += TypeOf(f) == type;
    return n;
  }

  std::optional<ScopedTempDir> downloads_;
  std::shared_ptr<FakeLink> link_;
};

TEST_F(SessionLifeTest, CreationShowsTheCodeWithoutLoggingIt) {
  Created();
  auto waiting = LastState("waiting", "");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->session_id, "s1");
  EXPECT_EQ(waiting->code, "123456");
  EXPECT_EQ(client_->SessionCode().Take(), "123456");
  EXPECT_EQ(client_->InstanceID(), "inst-1");
  EXPECT_TRUE(log_.Has("Session created: s1"));
  EXPECT_FALSE(log_.Has("123456"));
}

TEST_F(SessionLifeTest, ASecondSessionReplacesTheApprovalAndItsHosts) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::vector<std::string>{"view", "run_commands"});
  Confirm(R"("permissions":["run_commands"],"generation":4,"resume_proof":"p4")");
  ASSERT_NE(Access::CommandHost(*client_), nullptr);
  Deliver("session_created", R"({"session_id":"s2","code":"654321"})");
  EXPECT_EQ(Access::CommandHost(*client_), nullptr);
  EXPECT_EQ(Access::CurrentState(*client_).state, "waiting");
  EXPECT_EQ(Access::CurrentState(*client_).code, "654321");
  EXPECT_EQ(Access::ResumeGeneration(*client_), 0u);
  // A confirmation of the replaced approval, or of one never given, is
  // ignored.
  for (const char* session : {"s1", "s2"}) {
    SCOPED_TRACE(session);
    const std::size_t states = States().size();
    const int ignored = log_.Count("Ignoring session_connected without matching local approval");
    Deliver("session_connected", std::string(R"({"session_id":")") + session +
                                     R"(","request_id":"req-1","admin_id":"admin-1"})");
    EXPECT_EQ(States().size(), states);
    EXPECT_EQ(log_.Count("Ignoring session_connected without matching local approval"),
              ignored + 1);
    EXPECT_FALSE(Access::ApprovedPermissions(*client_).has_value());
  }
}

TEST_F(SessionLifeTest, ConfirmationNeedsTheApprovedOperatorEmail) {
  const struct {
    const char* approved;
    const char* sent;
    bool confirmed;
  } kCases[] = {
      {"ann@Example.com", "ann@example.COM", true},   // the domain in any case
      {"ann@example.com", "Ann@example.com", false},  // the mailbox as written
      {"ann@example.com", "bob@example.com", false},
      {"ann@example.com", "", true},                // the service names no address
      {"ann@example.com", "not an address", true},  // cleaned to none
      {"", "bob@example.com", true},                // none was approved
  };
  Created();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.approved) + " / " + c.sent);
    Access::ApproveAs(*client_, "s1", c.approved, std::nullopt);
    const std::size_t active = CountStates("active");
    const int refused =
        log_.Count("Ignoring session_connected for an operator e-mail other than the approved one");
    Confirm(std::string(R"("admin_email":")") + c.sent + R"(","generation":4,"resume_proof":"p")");
    EXPECT_EQ(CountStates("active"), active + (c.confirmed ? 1 : 0));
    EXPECT_EQ(Access::ResumeGeneration(*client_), c.confirmed ? 4u : 0u);
    EXPECT_EQ(Access::ApprovedPermissions(*client_).has_value(), c.confirmed);
    EXPECT_EQ(log_.Count("Ignoring session_connected for an operator e-mail other than the "
                         "approved one"),
              refused + (c.confirmed ? 0 : 1));
  }
}

TEST_F(SessionLifeTest, ConfirmedRightsAreClampedAndAnEmptyListIsRecorded) {
  using List = std::vector<std::string>;
  const struct {
    const char* name;
    std::optional<List> local;
    const char* sent;  // the permissions key, or "" for none
    std::optional<List> recorded;
    const char* state;
  } kCases[] = {
      {"empty list with a local approval", List{"view", "control"}, R"("permissions":[],)", List{},
       "active"},
      {"empty list without one", std::nullopt, R"("permissions":[],)", List{}, "active"},
      {"beyond the local approval", List{"view", "control"},
       R"("permissions":["view","file_transfer"],)", std::nullopt, "waiting"},
      {"only view and control without a local approval", std::nullopt,
       R"("permissions":["view","file_transfer","control"],)", List{"view", "control"}, "active"},
      {"no list, no local approval", std::nullopt, "", List{"view", "control"}, "active"},
      {"no list, a local approval", List{"view", "run_commands"}, "", List{"view"}, "active"},
  };
  Created();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Access::ApproveAs(*client_, "s1", "", c.local);
    Confirm(std::string(c.sent) + R"("generation":4,"resume_proof":"p")");
    EXPECT_EQ(Access::ApprovedPermissions(*client_), c.recorded);
    EXPECT_EQ(Access::CurrentState(*client_).state, c.state);
  }
  EXPECT_EQ(log_.Count("Ignoring session_connected with rights beyond the local approval"), 1);
}

TEST_F(SessionLifeTest, AConfirmationAfterASuspensionHandsTheConsoleBack) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::vector<std::string>{"view", "run_commands"});
  Confirm(R"("permissions":["run_commands"],"generation":4,"resume_proof":"p4")");
  auto console = Access::CommandHost(*client_);
  ASSERT_NE(console, nullptr);
  Deliver("session_suspended", R"({"session_id":"s1","reason":"peer_lost","generation":4})");
  ASSERT_TRUE(Access::Suspended(*client_));
  EXPECT_EQ(CountWritten("agent_resume"), 1u);
  // The service confirms the resumed session with a new proof.
  Confirm(R"("permissions":["run_commands"],"generation":4,"resume_proof":"p5")");
  EXPECT_FALSE(Access::Suspended(*client_));
  EXPECT_EQ(Access::CommandHost(*client_), console);

  // Owned with the sender: the console's send loop may outlive this test.
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::string sent;
  };
  auto sink = std::make_shared<Sink>();
  ASSERT_TRUE(console->SetSenderForGeneration("t", 4, [sink](std::string_view bytes) {
    std::lock_guard lock(sink->mu);
    sink->sent += bytes;
    sink->cv.notify_all();
    return true;
  }));
  console->HandleMessageFor(
      "t", 4,
      R"({"type":"command_submit","session_id":"s1","generation":4,"job_id":"job-after-resume",)"
      R"("command":"true"})");
  // A fenced console refuses the job; a handed-back one runs it to its end.
  std::unique_lock lock(sink->mu);
  EXPECT_TRUE(sink->cv.wait_for(lock, 10s, [&] {
    return sink->sent.find("rejected") != std::string::npos ||
           sink->sent.find("completed") != std::string::npos;
  }));
  EXPECT_EQ(sink->sent.find("rejected"), std::string::npos) << sink->sent;
}

TEST_F(SessionLifeTest, StatesReachTheWindowInPublicationOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_in_handler = false;
  bool second_published = false;
  std::vector<SessionState> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  client_->SetStateHandler([&](const SessionState& s) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::unique_lock lock(mu);
    if (s.reason == "first") {
      first_in_handler = true;
      cv.notify_all();
      // Held until the other task's publication has returned.
      cv.wait_for(lock, 10s, [&] { return second_published; });
    }
    seen.push_back(s);
    inside.fetch_sub(1);
  });
  SessionState first;
  first.state = "waiting";
  first.reason = "first";
  std::thread task([&] { Access::Publish(*client_, first); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_in_handler; }));
  }
  SessionState second;
  second.state = "active";
  second.reason = "second";
  Access::Publish(*client_, second);
  {
    std::lock_guard lock(mu);
    second_published = true;
  }
  cv.notify_all();
  task.join();
  // The handler refers to this test's locals.
  client_->SetStateHandler(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].reason, "first");
  EXPECT_EQ(seen[1].reason, "second");
  EXPECT_LT(seen[0].seq, seen[1].seq);
  EXPECT_FALSE(overlapped);
}

TEST_F(SessionLifeTest, CancellationShowsTheSessionItIsAbout) {
  const struct {
    const char* name;
    const char* payload;
    bool acted;
    const char* session;
    const char* code;
  } kCases[] = {
      {"no session id: the current one", R"({"request_id":"req-1","reason":"operator_cancelled"})",
       true, "s1", "123456"},
      {"the current session", R"({"request_id":"req-1","session_id":"s1","reason":"x"})", true,
       "s1", "123456"},
      {"another session", R"({"request_id":"req-1","session_id":"s9","reason":"x"})", false, "",
       ""},
      {"another request", R"({"request_id":"req-7","reason":"x"})", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Created();
    Access::ApproveAs(*client_, "s1", "", std::nullopt);
    const auto policy = Access::H264Policy(*client_);
    const std::size_t before = States().size();
    Deliver("connection_request_cancelled", c.payload);
    // The approval's H.264 session policy ends with it, and only then.
    EXPECT_EQ(policy->IsActive(), !c.acted);
    const auto states = States();
    if (!c.acted) {
      EXPECT_EQ(states.size(), before);
      EXPECT_TRUE(log_.Has("Ignoring unrelated connection_request_cancelled"));
      EXPECT_EQ(Access::CurrentState(*client_).state, "approving");
      continue;
    }
    ASSERT_EQ(states.size(), before + 1);
    EXPECT_EQ(states.back().state, "waiting");
    EXPECT_EQ(states.back().session_id, c.session);
    EXPECT_EQ(states.back().code, c.code);
    // The approval is gone; the host stays reachable under its code.
    EXPECT_EQ(Access::CurrentState(*client_).state, "waiting");
    EXPECT_EQ(Access::SessionID(*client_), "s1");
  }
}

TEST_F(SessionLifeTest, ASuspensionShowsTheExpiryTheHostKeeps) {
  const auto now = clock_.Now();
  const struct {
    const char* reason;
    std::optional<Clock::WallTime> running;
    std::optional<std::chrono::seconds> server;  // from now
    Clock::WallTime shown;
  } kCases[] = {
      {"far_future", std::nullopt, 600s, now + 120s},  // capped at max(120 s, lease)
      {"within_the_cap", std::nullopt, 90s, now + 90s},
      {"no_expiry", std::nullopt, std::nullopt, now + 60s},  // the lease
      {"only_shortens", now + 30s, 100s, now + 30s},
      {"shorter", now + 100s, 45s, now + 45s},
  };
  Created();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    Access::ApproveAs(*client_, "s1", "", std::nullopt);
    Confirm();
    Access::SetResumeExpiry(*client_, c.running);
    std::string payload = std::string(R"({"session_id":"s1","reason":")") + c.reason + R"(")";
    if (c.server) payload += R"(,"expires_at":")" + FormatRFC3339Nano(now + *c.server) + R"(")";
    Deliver("session_suspended", payload + "}");
    auto shown = LastState("suspended", c.reason);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->expires_at, c.shown);
    EXPECT_EQ(Access::ResumeExpiry(*client_), c.shown);
    auto recovering = LastState("recovering", "peer_confirmation");
    ASSERT_TRUE(recovering.has_value());
    EXPECT_EQ(recovering->expires_at, c.shown);
  }
}

TEST_F(SessionLifeTest, ASuspensionWhoseExpiryHasPassedEndsTheRecovery) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::nullopt);
  Confirm();
  const std::size_t suspended = CountStates("suspended");
  // Not RFC 3339: the message is not read at all.
  Deliver("session_suspended", R"({"session_id":"s1","reason":"r","expires_at":"soon"})");
  EXPECT_EQ(CountStates("suspended"), suspended);
  EXPECT_FALSE(Access::Suspended(*client_));

  Deliver("session_suspended", R"({"session_id":"s1","reason":"r","expires_at":")" +
                                   FormatRFC3339Nano(clock_.Now() - 5s) + R"("})");
  clock_.Advance(1ms);
  ASSERT_TRUE(AwaitState("ended", "recovery_expired"));
  EXPECT_EQ(LastState("ended", "recovery_expired")->session_id, "s1");
}

TEST_F(SessionLifeTest, ANewMediaGenerationIsAcknowledgedAndBounded) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::nullopt);
  Confirm(R"("generation":4,"resume_proof":"p4","permissions":["view"])");
  const auto now = clock_.Now();
  Deliver("media_generation",
          R"({"session_id":"s1","attempt_id":"a1","generation":5,"instance_id":"inst-1",)"
          R"("resume_proof":"p5"})");
  ASSERT_EQ(CountWritten("media_generation_ack"), 1u);
  EXPECT_EQ(link_->Written().back(),
            R"({"type":"media_generation_ack","payload":{"session_id":"s1","attempt_id":"a1",)"
            R"("instance_id":"inst-1","generation":5}})");
  auto recovering = LastState("recovering", "");
  ASSERT_TRUE(recovering.has_value());
  EXPECT_EQ(recovering->expires_at, now + 60s);
  EXPECT_TRUE(Access::Suspended(*client_));
  // Unconfirmed, the new generation ends with its lease.
  clock_.Advance(60s);
  ASSERT_TRUE(AwaitState("ended", "recovery_expired"));
}

TEST_F(SessionLifeTest, StaleOrForeignMessagesChangeNothing) {
  const struct {
    const char* name;
    const char* type;
    const char* payload;
  } kCases[] = {
      {"generation going backwards", "media_generation",
       R"({"session_id":"s1","generation":3,"instance_id":"inst-1","resume_proof":"p3"})"},
      {"same generation, other proof", "media_generation",
       R"({"session_id":"s1","generation":4,"instance_id":"inst-1","resume_proof":"px"})"},
      {"another instance", "media_generation",
       R"({"session_id":"s1","generation":5,"instance_id":"inst-2","resume_proof":"p5"})"},
      {"no proof", "media_generation",
       R"({"session_id":"s1","generation":5,"instance_id":"inst-1","resume_proof":""})"},
      {"rights beyond the approval", "media_generation",
       R"({"session_id":"s1","generation":5,"instance_id":"inst-1","resume_proof":"p5",)"
       R"("permissions":["file_transfer"]})"},
      {"suspension of another session", "session_suspended",
       R"({"session_id":"s9","reason":"r","generation":4})"},
      {"suspension of an older generation", "session_suspended",
       R"({"session_id":"s1","reason":"r","generation":3})"},
      {"resume demanded for an older generation", "resume_required",
       R"({"session_id":"s1","reason":"r","generation":3})"},
      {"resume demanded for another session", "resume_required",
       R"({"session_id":"s9","reason":"r","generation":4})"},
      {"resumed at another generation", "session_resumed", R"({"session_id":"s1","generation":5})"},
      {"pending while not suspended", "resume_pending", R"({"session_id":"s1","generation":4})"},
      {"rejection of an older generation", "resume_rejected",
       R"({"session_id":"s1","generation":3,"reason":"r"})"},
      {"end of another session", "session_ended", R"({"session_id":"s9","reason":"r"})"},
      {"end of an older generation", "session_ended",
       R"({"session_id":"s1","generation":3,"reason":"r"})"},
      {"confirmation of another request", "session_connected",
       R"({"session_id":"s1","request_id":"req-9","admin_id":"admin-1","generation":7})"},
  };
  Created();
  Access::ApproveAs(*client_, "s1", "", std::vector<std::string>{"view"});
  Confirm(R"("generation":4,"resume_proof":"p4","permissions":["view"])");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t states = States().size();
    const std::size_t written = link_->Written().size();
    Deliver(c.type, c.payload);
    EXPECT_EQ(States().size(), states);
    EXPECT_EQ(link_->Written().size(), written);
    EXPECT_FALSE(link_->Closed());
    EXPECT_FALSE(Access::Suspended(*client_));
    EXPECT_EQ(Access::ResumeGeneration(*client_), 4u);
    EXPECT_EQ(Access::CurrentState(*client_).state, "active");
  }
  EXPECT_EQ(log_.Count("Refusing media_generation with rights beyond the immutable approval"), 1);
}

TEST_F(SessionLifeTest, AResumeIsDemandedOnlyForTheCurrentGeneration) {
  const struct {
    std::uint64_t generation;
    bool resumes;
  } kCases[] = {{3, false}, {0, true}, {4, true}, {5, true}};
  Created();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.generation);
    Access::ApproveAs(*client_, "s1", "", std::nullopt);
    Confirm();
    const std::size_t resumes = CountWritten("agent_resume");
    Deliver("resume_required",
            Sprintf(R"({"session_id":"s1","reason":"rr","generation":%d})", c.generation));
    EXPECT_EQ(CountWritten("agent_resume"), resumes + (c.resumes ? 1 : 0));
    EXPECT_EQ(Access::Suspended(*client_), c.resumes);
  }
}

TEST_F(SessionLifeTest, AResumedSessionIsActiveAgain) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::nullopt);
  Confirm();
  const auto now = clock_.Now();
  Deliver("session_suspended", R"({"session_id":"s1","reason":"r"})");
  Deliver("resume_pending", R"({"session_id":"s1","generation":4,"expires_at":")" +
                                FormatRFC3339Nano(now + 20s) + R"("})");
  EXPECT_EQ(LastState("recovering", "")->expires_at, now + 20s);
  Deliver("session_resumed", R"({"session_id":"s1","generation":4})");
  EXPECT_EQ(States().back().state, "active");
  EXPECT_FALSE(Access::Suspended(*client_));
  EXPECT_FALSE(Access::ResumeExpiry(*client_).has_value());
  // No recovery timer is left: the heartbeat and the reader's deadline.
  EXPECT_EQ(clock_.PendingTimers(), 2u);
}

TEST_F(SessionLifeTest, TheEndOfASessionRegistersTheHostAnew) {
  const struct {
    const char* name;
    const char* type;
    const char* payload;
    const char* reason;
  } kCases[] = {
      {"ended", "session_ended", R"({"session_id":"s1","reason":"operator_ended"})",
       "session_ended"},
      {"ended, unreadable", "session_ended", R"("x")", "session_ended"},
      {"resume rejected", "resume_rejected",
       R"({"session_id":"s1","generation":4,"reason":"proof_mismatch"})", "proof_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Created();
    Access::ApproveAs(*client_, "s1", "", std::nullopt);
    Confirm();
    auto next = std::make_shared<FakeLink>(clock_);
    dialer_.PushLink(next);
    link_->DeliverText(Frame(c.type, c.payload));
    ASSERT_TRUE(link_->AwaitClosed());
    ASSERT_TRUE(AwaitState("ended", c.reason));
    EXPECT_EQ(LastState("ended", c.reason)->session_id, "s1");
    ASSERT_TRUE(next->AwaitWritten(1));
    EXPECT_EQ(TypeOf(next->Written()[0]), "agent_register");
    EXPECT_EQ(Access::SessionID(*client_), "");
    EXPECT_EQ(Access::CurrentState(*client_).state, "waiting");
    link_ = next;
  }
}

TEST_F(SessionLifeTest, FileOffersHoldOnlyForTheApprovalTheyBeganIn) {
  Created();
  Access::ApproveAs(*client_, "s1", "", std::vector<std::string>{"view", "file_transfer"});
  EXPECT_FALSE(client_->BeginFileOffer().has_value());  // not confirmed yet
  Confirm(R"("permissions":["file_transfer"],"generation":4,"resume_proof":"p4")");
  ASSERT_NE(Access::FileHost(*client_), nullptr);
  EXPECT_TRUE(client_->FileStatus().second);
  EXPECT_FALSE(client_->CommandStatus().second);
  auto ticket = client_->BeginFileOffer();
  ASSERT_TRUE(ticket.has_value());
  Deliver("media_generation",
          R"({"session_id":"s1","attempt_id":"a","generation":5,"instance_id":"inst-1",)"
          R"("resume_proof":"p5"})");
  auto offered = client_->OfferFileFor(*ticket, (downloads_->path() / "a.txt").string());
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().Text(), "the approved session changed while choosing a file");
  auto begun = client_->BeginFileOffer();
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().Text(), "file transfer is not approved for this session");
  EXPECT_FALSE(client_->FileStatus().second);
}

}  // namespace
}  // namespace qv::signaling
