#include "hostui/fraud_reports.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "hostui/consent_intake.h"
#include "hostui/test_fakes.h"
#include "testing/log_capture.h"

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;
using fakes::FakeEffects;
using fakes::FakeSessionClient;

// The controller with its consent intake and fraud reports wired as it
// wires them: the intake asks the reports for the blocked set, the reports
// deny through the intake.
class FraudFakeController final : public FraudHost, public ConsentHost {
 public:
  explicit FraudFakeController(Clock& clock) : intake(*this, clock), fraud(*this, clock) {}

  // FraudHost:
  std::shared_ptr<SessionClient> CurrentClient() override { return current; }
  std::shared_ptr<Effects> WindowEffects() override { return effects; }
  std::string Language() override { return "en"; }
  bool SessionActive(const std::string& session_id) override {
    return active && session_id == active_session;
  }
  std::string ActiveAdmin() override { return ""; }
  std::optional<signaling::ConsentRequest> PendingConsent() override { return intake.Pending(); }
  void DenyConsent(const std::string& request_id) override { (void)intake.DenyConsent(request_id); }
  void End() override {
    ++ends;
    active = false;
    fraud.NoteEnded();
  }
  void Changed() override { ++changes; }
  // ConsentHost:
  bool Quitting() override { return false; }
  bool IsLinkedOwner(const std::string&) override { return false; }
  bool OperatorBlocked(const std::string& admin_id) override { return fraud.IsBlocked(admin_id); }
  void ConsentChanged(bool) override {}
  void ConsentApproved(const signaling::ConsentRequest& request,
                       const std::vector<std::string>&) override {
    fraud.NoteApproved(request);
  }
  void Post(std::function<void()> task) override { tasks.push_back(std::move(task)); }

  std::shared_ptr<SessionClient> current;
  std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
  bool active = false;
  std::string active_session;
  int ends = 0;
  int changes = 0;
  std::deque<std::function<void()>> tasks;
  ConsentIntake intake;
  FraudReports fraud;
};

signaling::ConsentRequest FraudRequest(std::string id, std::string session = "s1") {
  signaling::ConsentRequest r;
  r.request_id = std::move(id);
  r.session_id = std::move(session);
  r.admin_id = "admin-1";
  r.admin_email = "tech@example.com";
  r.permissions = std::vector<std::string>{"view", "control"};
  return r;
}

signaling::SessionState State(std::string state, std::string session = "") {
  signaling::SessionState s;
  s.session_id = std::move(session);
  s.state = std::move(state);
  return s;
}

signaling::AbuseReportAckPayload Ack(std::string session, std::string request, std::string status,
                                     std::string reason = "") {
  signaling::AbuseReportAckPayload a;
  a.session_id = std::move(session);
  a.request_id = std::move(request);
  a.status = std::move(status);
  a.reason = std::move(reason);
  return a;
}

class FraudReportsTest : public ::testing::Test {
 protected:
  FraudReportsTest() { c_.current = client_; }

  // An approved session s1 through the window.
  void Approved() {
    c_.intake.OnConsentRequest(client_, FraudRequest("r1"));
    c_.intake.MarkConsentShown("r1");
    clock_.Advance(3s);
    ASSERT_TRUE(c_.intake.Approve("r1", {"view", "control"}).has_value());
    c_.active = true;
    c_.active_session = "s1";
    client_->ClearCalls();
  }

  FakeClock clock_;
  FraudFakeController c_{clock_};
  std::shared_ptr<FakeSessionClient> client_ = std::make_shared<FakeSessionClient>();
  qv::test::LogCapture log_;
};

TEST_F(FraudReportsTest, ReportedOperatorIsRefusedAfterwards) {
  c_.intake.OnConsentRequest(client_, FraudRequest("r1"));
  ASSERT_TRUE(c_.fraud.ReportFraudConsent("r1").has_value());
  ASSERT_EQ(c_.effects->confirms.size(), 1u);
  EXPECT_EQ(c_.effects->confirms[0].title, "Report a scammer?");
  EXPECT_NE(c_.effects->confirms[0].text.find("tech@example.com"), std::string::npos);
  EXPECT_EQ(client_->Calls(),
            (std::vector<std::string>{"deny r1 denied_by_host", "abuse_report s1 r1 consent"}));
  EXPECT_TRUE(c_.intake.ConsentDecided("r1"));
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "sending");

  // The same operator asks again: denied without ever being shown.
  client_->ClearCalls();
  c_.intake.OnConsentRequest(client_, FraudRequest("r2", "s2"));
  EXPECT_FALSE(c_.intake.Pending().has_value());
  ASSERT_EQ(c_.tasks.size(), 1u);
  c_.tasks.front()();
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"deny r2 denied_by_host"});
  EXPECT_TRUE(log_.Has("[FRAUD] request r2 of a reported operator denied"));
}

TEST_F(FraudReportsTest, EndedSessionIsReportableForTenMinutes) {
  Approved();
  c_.fraud.ObserveState(client_, State("ended", "s1"));
  clock_.Advance(9min);
  EXPECT_EQ(c_.fraud.View(false, "").recent_operator, "tech@example.com");
  ASSERT_TRUE(c_.fraud.ReportFraud().has_value());
  EXPECT_NE(c_.effects->confirms.back().text.find("A report about tech@example.com"),
            std::string::npos);
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"abuse_report s1 r1 session"});
  EXPECT_EQ(c_.ends, 0);
  // Reported once: nothing more to report.
  auto again = c_.fraud.ReportFraud();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "nothing to report");

  FraudFakeController other(clock_);
  other.current = client_;
  other.intake.OnConsentRequest(client_, FraudRequest("r1"));
  other.intake.MarkConsentShown("r1");
  clock_.Advance(3s);
  ASSERT_TRUE(other.intake.Approve("r1", {"view", "control"}).has_value());
  other.fraud.NoteEnded();
  clock_.Advance(11min);
  auto late = other.fraud.ReportFraud();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrNothingToReport()));
}

TEST_F(FraudReportsTest, LiveReportEndsTheSessionAndIsSentAtTheNextWaiting) {
  Approved();
  ASSERT_TRUE(c_.fraud.View(true, "s1").active);
  ASSERT_TRUE(c_.fraud.ReportFraud().has_value());
  EXPECT_EQ(c_.ends, 1);
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_TRUE(c_.fraud.IsBlocked("admin-1"));

  auto next = std::make_shared<FakeSessionClient>();
  c_.current = next;
  c_.fraud.ObserveState(next, State("waiting"));
  EXPECT_EQ(next->Calls(), std::vector<std::string>{"abuse_report s1 r1 session"});
}

TEST_F(FraudReportsTest, ReceiptFollowsTheAcknowledgementsAndTheExpiry) {
  // Two reports queued 4 minutes apart.
  ASSERT_TRUE(c_.fraud.ReportFraudConsentConfirmed(FraudRequest("r1", "s1")).has_value());
  clock_.Advance(4min);
  ASSERT_TRUE(c_.fraud.ReportFraudConsentConfirmed(FraudRequest("r2", "s2")).has_value());
  // A repeated report changes nothing.
  ASSERT_TRUE(c_.fraud.ReportFraudConsentConfirmed(FraudRequest("r2", "s2")).has_value());
  EXPECT_EQ(client_->Calls(),
            (std::vector<std::string>{"abuse_report s1 r1 consent", "abuse_report s2 r2 consent"}));

  c_.fraud.HandleAbuseReportAck(Ack("s9", "r9", "filed"));
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "sending");
  c_.fraud.HandleAbuseReportAck(Ack("s1", "r1", "duplicate"));
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "sending");
  c_.fraud.DismissFraudReceipt();
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "sending");

  // Nobody acknowledges the second: dropped 10 minutes after its queuing.
  clock_.Advance(6min - 1ms);
  clock_.Advance(4min);
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "sending");
  clock_.Advance(1ms);
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "failed");
  c_.fraud.DismissFraudReceipt();
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "");

  ASSERT_TRUE(c_.fraud.ReportFraudConsentConfirmed(FraudRequest("r3", "s3")).has_value());
  c_.fraud.HandleAbuseReportAck(Ack("s3", "r3", "rejected", "spam"));
  EXPECT_EQ(c_.fraud.View(false, "").receipt, "failed");
  EXPECT_TRUE(log_.Has("[FRAUD] report of session s3 refused: spam"));
}

TEST_F(FraudReportsTest, RefusedSendIsRetriedAtTheNextWaiting) {
  client_->abuse_result = Fail(Error::New("signaling: not registered"));
  ASSERT_TRUE(c_.fraud.ReportFraudConsentConfirmed(FraudRequest("r1")).has_value());
  // Nothing was pending to deny: only the refused send.
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"abuse_report s1 r1 consent"});
  client_->abuse_result = {};
  client_->ClearCalls();
  c_.fraud.ObserveState(client_, State("waiting"));
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"abuse_report s1 r1 consent"});
  // Handed to this client already: not sent again through it.
  c_.fraud.FlushFraudReports();
  EXPECT_EQ(client_->Calls().size(), 1u);
}

}  // namespace
}  // namespace qv::hostui
