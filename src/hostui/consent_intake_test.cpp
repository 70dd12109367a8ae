#include "hostui/consent_intake.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "hostui/test_fakes.h"
#include "testing/log_capture.h"

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSessionClient;

// The controller as the intake sees it: a current client, the blocked set,
// and what the intake reported.
class IntakeHost final : public ConsentHost {
 public:
  std::shared_ptr<SessionClient> CurrentClient() override { return current; }
  bool Quitting() override { return quitting; }
  bool IsLinkedOwner(const std::string& admin_id) override { return admin_id == owner; }
  bool OperatorBlocked(const std::string& admin_id) override { return admin_id == blocked; }
  void ConsentChanged(bool arrived) override { changes.push_back(arrived); }
  void ConsentApproved(const signaling::ConsentRequest& request,
                       const std::vector<std::string>& granted) override {
    approved.push_back(request.request_id);
    granted_rights = granted;
  }
  void Post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void RunTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  std::shared_ptr<SessionClient> current;
  bool quitting = false;
  std::string owner;
  std::string blocked;
  std::vector<bool> changes;
  std::vector<std::string> approved;
  std::vector<std::string> granted_rights;
  std::deque<std::function<void()>> tasks;
};

signaling::ConsentRequest Request(std::string id,
                                  std::vector<std::string> rights = {"view", "control"}) {
  signaling::ConsentRequest r;
  r.request_id = std::move(id);
  r.session_id = "s1";
  r.admin_id = "admin-1";
  r.admin_email = "tech@example.com";
  r.permissions = std::move(rights);
  return r;
}

class ConsentIntakeTest : public ::testing::Test {
 protected:
  ConsentIntakeTest() { host_.current = client_; }

  // The request delivered by the current client and shown by the window.
  void Shown(const signaling::ConsentRequest& r) {
    intake_.OnConsentRequest(client_, r);
    intake_.MarkConsentShown(r.request_id);
  }

  FakeClock clock_;
  IntakeHost host_;
  std::shared_ptr<FakeSessionClient> client_ = std::make_shared<FakeSessionClient>();
  ConsentIntake intake_{host_, clock_};
  qv::test::LogCapture log_;
};

TEST_F(ConsentIntakeTest, ApprovalWaitsThreeSecondsFromTheFirstShowing) {
  const struct {
    const char* name;
    bool shown;
    std::chrono::milliseconds redeliver_after;  // 0: delivered once
    std::chrono::milliseconds approve_after;    // after the first showing
    bool accepted;
  } kCases[] = {
      {"2.9 s after showing", true, 0ms, 2900ms, false},
      {"3.0 s after showing", true, 0ms, 3000ms, true},
      {"never shown", false, 0ms, 10000ms, false},
      {"same id again 2 s later", true, 2000ms, 3000ms, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    IntakeHost host;
    auto client = std::make_shared<FakeSessionClient>();
    host.current = client;
    ConsentIntake intake(host, clock);
    intake.OnConsentRequest(client, Request("r1"));
    if (c.shown) intake.MarkConsentShown("r1");
    if (c.redeliver_after > 0ms) {
      clock.Advance(c.redeliver_after);
      intake.OnConsentRequest(client, Request("r1"));
      intake.MarkConsentShown("r1");
      clock.Advance(c.approve_after - c.redeliver_after);
    } else {
      clock.Advance(c.approve_after);
    }
    if (!c.shown) {
      EXPECT_EQ(intake.ConsentApproveWait("r1"), ConsentIntake::kApproveDelay);
    }
    auto got = intake.Approve("r1", {"view", "control"});
    EXPECT_EQ(got.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(client->Calls(), std::vector<std::string>{"approve r1 view,control"});
      EXPECT_FALSE(intake.Pending().has_value());
      EXPECT_EQ(host.approved, std::vector<std::string>{"r1"});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrApproveTooEarly()));
      EXPECT_TRUE(client->Calls().empty());
      EXPECT_TRUE(intake.Pending().has_value());
    }
  }
}

TEST_F(ConsentIntakeTest, ApprovalPassesOnlyTheRequestedRightsInCanonicalOrder) {
  const struct {
    const char* name;
    std::vector<std::string> requested;
    std::vector<std::string> chosen;
    std::string want_call;  // "": refused with "consent permissions changed"
  } kCases[] = {
      {"audio dropped",
       {"audio", "view", "control"},
       {"audio", "view", "control"},
       "approve r1 view,control"},
      {"reordered choice", {"view", "control"}, {"control", "view"}, ""},
      {"shorter choice", {"view", "control"}, {"view"}, ""},
      {"unknown name dropped", {"view", "bogus"}, {"view", "bogus"}, "approve r1 view"},
      {"canonical order",
       {"run_commands", "file_transfer", "view"},
       {"run_commands", "file_transfer", "view"},
       "approve r1 view,file_transfer,run_commands"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client_->ClearCalls();
    Shown(Request("r1", c.requested));
    clock_.Advance(3s);
    auto got = intake_.Approve("r1", c.chosen);
    if (c.want_call.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrConsentPermissionsChanged()));
      EXPECT_TRUE(client_->Calls().empty());
      intake_.Clear();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(client_->Calls(), std::vector<std::string>{c.want_call});
    }
  }
}

// A decision that fails must leave the card with its buttons: the request
// stays pending and undecided, and the failure is there to show.
TEST_F(ConsentIntakeTest, FailedDecisionLeavesTheRequestUndecidedWithItsFailure) {
  const Error refused = Error::New("consent request expired");
  const struct {
    const char* name;
    bool approve;
    const char* id;
  } kCases[] = {{"approve", true, "r1"}, {"deny", false, "r2"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client_->approve_result = Fail(refused);
    client_->deny_result = Fail(refused);
    host_.changes.clear();
    Shown(Request(c.id));
    clock_.Advance(3s);
    auto got = c.approve ? intake_.Approve(c.id, {"view", "control"}) : intake_.DenyConsent(c.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(refused));
    EXPECT_FALSE(intake_.ConsentDecided(c.id));
    ASSERT_TRUE(intake_.Pending().has_value());
    EXPECT_EQ(intake_.DecisionFailure(c.id), "consent request expired");
    EXPECT_EQ(host_.changes.back(), false);  // the failure was published
    EXPECT_TRUE(host_.approved.empty());

    // The retry that goes through decides it.
    client_->approve_result = {};
    client_->deny_result = {};
    auto again = c.approve ? intake_.Approve(c.id, {"view", "control"}) : intake_.DenyConsent(c.id);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(intake_.ConsentDecided(c.id));
    EXPECT_FALSE(intake_.Pending().has_value());
    EXPECT_EQ(intake_.DecisionFailure(c.id), "");
    host_.approved.clear();
  }
}

// A request is answered through the client that delivered it, never through
// whichever client is current when the user decides.
TEST_F(ConsentIntakeTest, RequestStaysWithTheClientThatDeliveredIt) {
  auto old_client = std::make_shared<FakeSessionClient>();
  host_.current = old_client;
  intake_.OnConsentRequest(old_client, Request("r1"));
  intake_.MarkConsentShown("r1");
  clock_.Advance(3s);

  // Reconnect: the controller holds a new client before the old one closed.
  host_.current = client_;
  auto approve = intake_.Approve("r1", {"view", "control"});
  ASSERT_FALSE(approve.has_value());
  EXPECT_TRUE(Is(approve.error(), ErrStaleConsent()));
  auto deny = intake_.DenyConsent("r1");
  ASSERT_FALSE(deny.has_value());
  EXPECT_TRUE(Is(deny.error(), ErrStaleConsent()));
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_TRUE(old_client->Calls().empty());

  // A late request of the old client is not taken up over the new one's.
  intake_.OnConsentRequest(client_, Request("r2"));
  intake_.OnConsentRequest(old_client, Request("r3"));
  ASSERT_TRUE(intake_.Pending().has_value());
  EXPECT_EQ(intake_.Pending()->request_id, "r2");
  EXPECT_TRUE(log_.Has("[CONSENT] request r3 from a replaced connection ignored"));

  // Nor does the old client's closing of an id drop the new client's request.
  intake_.OnConsentClosed(old_client, "r2", "client_closed");
  ASSERT_TRUE(intake_.Pending().has_value());
  intake_.OnConsentClosed(client_, "r2", "expired");
  EXPECT_FALSE(intake_.Pending().has_value());
  EXPECT_TRUE(log_.Has("[CONSENT] request closed (expired)"));
}

TEST_F(ConsentIntakeTest, HandlerHandsOverTheClientItWasMadeFor) {
  std::shared_ptr<SessionClient> as_session = client_;
  auto handler = intake_.HandlerFor(as_session);
  handler->OnConsentRequest(Request("r1"));
  ASSERT_TRUE(intake_.Pending().has_value());
  intake_.MarkConsentShown("r1");
  clock_.Advance(3s);
  ASSERT_TRUE(intake_.Approve("r1", {"view", "control"}).has_value());
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"approve r1 view,control"});

  handler->OnConsentRequest(Request("r2"));
  handler->OnConsentClosed("r2", "client_closed");
  EXPECT_FALSE(intake_.Pending().has_value());
}

TEST_F(ConsentIntakeTest, StaleApprovalsAreRefused) {
  const struct {
    const char* name;
    std::function<void()> make_stale;
  } kCases[] = {
      {"quitting", [this] { host_.quitting = true; }},
      {"no client now", [this] { host_.current.reset(); }},
      {"closed by the client", [this] { intake_.OnConsentClosed(client_, "r1", "client_closed"); }},
      {"cleared by End", [this] { intake_.Clear(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.quitting = false;
    host_.current = client_;
    Shown(Request("r1"));
    clock_.Advance(3s);
    c.make_stale();
    auto got = intake_.Approve("r1", {"view", "control"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrStaleConsent()));
    EXPECT_EQ(got.error().Text(), "stale consent request");
    EXPECT_TRUE(client_->Calls().empty());
    intake_.Clear();
  }
  EXPECT_TRUE(log_.Has("[CONSENT] discarding approval from a stale connection"));
}

TEST_F(ConsentIntakeTest, ReportedOperatorIsDeniedThroughItsClientAndNeverPending) {
  host_.blocked = "admin-1";
  intake_.OnConsentRequest(client_, Request("r1"));
  EXPECT_FALSE(intake_.Pending().has_value());
  EXPECT_TRUE(host_.changes.empty());
  EXPECT_TRUE(log_.Has("[FRAUD] request r1 of a reported operator denied"));
  // Denied from a task of its own, not from inside the client's delivery.
  EXPECT_TRUE(client_->Calls().empty());
  host_.RunTasks();
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"deny r1 denied_by_host"});
}

TEST_F(ConsentIntakeTest, OwnerClaimStandsOnlyForTheLinkedOwner) {
  auto r = Request("r1");
  r.operator_is_owner = true;
  intake_.OnConsentRequest(client_, r);
  EXPECT_FALSE(intake_.Pending()->operator_is_owner);
  host_.owner = "admin-1";
  intake_.OnConsentRequest(client_, r);
  EXPECT_TRUE(intake_.Pending()->operator_is_owner);
}

}  // namespace
}  // namespace qv::hostui
