// The consent intake over the real signaling client on the fake clock: the
// approve delay and the client's 120 s consent cap as the user meets them.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/format.h"
#include "hostui/consent_intake.h"
#include "hostui/session_client.h"
#include "identity/pqsession/initiator_test_util.h"
#include "signaling/client_test_fixture.h"

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;

class LiveIntakeHost final : public ConsentHost {
 public:
  std::shared_ptr<SessionClient> CurrentClient() override { return current; }
  bool Quitting() override { return false; }
  bool IsLinkedOwner(const std::string&) override { return false; }
  bool OperatorBlocked(const std::string&) override { return false; }
  void ConsentChanged(bool) override {}
  void ConsentApproved(const signaling::ConsentRequest&, const std::vector<std::string>&) override {
  }
  void Post(std::function<void()> task) override { task(); }
  std::shared_ptr<SessionClient> current;
};

class ConsentThroughClientTest : public signaling::testing_fixture::ClientTest {
 protected:
  ConsentThroughClientTest() {
    // The link stays up however far a test moves the clock.
    signaling::ClientTestAccess::SetReadWait(*client_, 24h);
    link_ = Connected();
    signaling::ClientTestAccess::SetSession(*client_, "s1");
    signaling::ClientTestAccess::SetCode(*client_, "123456");
    session_ = WrapClient(std::shared_ptr<signaling::Client>(client_.get(), [](auto*) {}));
    host_.current = session_;
    client_->SetConsentHandler(intake_.HandlerFor(session_));
  }
  // The client goes first: closing it still reaches the intake.
  ~ConsentThroughClientTest() override { client_.reset(); }

  void Deliver(const std::string& id, std::chrono::seconds expires_in) {
    signaling::ConnectionRequestPayload p;
    p.request_id = id;
    p.session_id = "s1";
    p.admin_id = "admin-1";
    p.admin_email = "op@example.com";
    p.permissions = std::vector<std::string>{"view", "control"};
    p.expires_at = FormatRFC3339(clock_.Now() + expires_in);
    p.client_key = Base64UrlEncode(op_.spki());
    link_->DeliverText(signaling::EncodeMessage(signaling::MakeMessage("connection_request", p)));
    Sync(*link_, 2);
  }

  // The decisions written so far, as "type:request:reason".
  std::vector<std::string> Decisions() {
    std::vector<std::string> out;
    for (const auto& frame : link_->Written()) {
      auto m = signaling::DecodeMessage(frame);
      if (!m || (m->type != "connection_deny" && m->type != "connection_approve")) continue;
      auto d = signaling::DecodePayload<signaling::ConnectionDecisionPayload>(m->payload);
      if (d) out.push_back(m->type + ":" + d->request_id + ":" + d->reason);
    }
    return out;
  }

  pqsession::testing::OperatorPair op_;
  std::shared_ptr<signaling::FakeLink> link_;
  LiveIntakeHost host_;
  ConsentIntake intake_{host_, clock_};
  std::shared_ptr<SessionClient> session_;
};

TEST_F(ConsentThroughClientTest, ApprovalGoesOutThreeSecondsAfterTheFirstShowing) {
  Deliver("r1", 60s);
  ASSERT_TRUE(intake_.Pending().has_value());
  intake_.MarkConsentShown("r1");
  clock_.Advance(2900ms);
  auto early = intake_.Approve("r1", {"view", "control"});
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), ErrApproveTooEarly()));
  EXPECT_TRUE(Decisions().empty());
  clock_.Advance(100ms);
  ASSERT_TRUE(intake_.Approve("r1", {"view", "control"}).has_value());
  EXPECT_EQ(Decisions(), std::vector<std::string>{"connection_approve:r1:"});
  EXPECT_TRUE(intake_.ConsentDecided("r1"));
  EXPECT_FALSE(intake_.Pending().has_value());
}

TEST_F(ConsentThroughClientTest, RequestLapsesAtTheConsentCap) {
  Deliver("r1", 600s);
  intake_.MarkConsentShown("r1");
  clock_.Advance(119s);
  ASSERT_TRUE(intake_.Pending().has_value());
  clock_.Advance(1s);
  EXPECT_FALSE(intake_.Pending().has_value());
  EXPECT_EQ(Decisions(), std::vector<std::string>{"connection_deny:r1:expired"});
  auto late = intake_.Approve("r1", {"view", "control"});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrStaleConsent()));
  EXPECT_FALSE(intake_.ConsentDecided("r1"));
}

}  // namespace
}  // namespace qv::hostui
