#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "signaling/client.h"
#include "signaling/client_test_fixture.h"

namespace qv::signaling {
namespace {

using Access = ClientTestAccess;
using testing_fixture::ClientTest;

TEST_F(ClientTest, AbuseReportGoesOutOnlyWhileRegistered) {
  auto link = Connected();
  auto before = client_->SendAbuseReport("s1", "r1", "consent");
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(Is(before.error(), ErrNotRegistered()));
  EXPECT_EQ(before.error().Text(), "signaling: not registered");

  Access::SetSession(*client_, "s1");
  ASSERT_TRUE(client_->SendAbuseReport("s1", "r1", "consent").has_value());
  ASSERT_TRUE(link->AwaitWritten(2));
  EXPECT_EQ(link->Written()[1],
            R"({"type":"abuse_report","payload":{"session_id":"s1","request_id":"r1",)"
            R"("category":"scam","stage":"consent"}})");

  client_->Close();
  auto after = client_->SendAbuseReport("s1", "r1", "session");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrNotRegistered()));
  EXPECT_EQ(link->Written().size(), 2u);
}

TEST_F(ClientTest, ActiveApprovalOnlyForACompleteConfirmedApprovalWithViewAndControl) {
  const struct {
    const char* name;
    std::function<void(Client&)> spoil;  // null: the complete approval
    bool want;
  } kCases[] = {
      {"complete", nullptr, true},
      {"another signaling session", [](Client& c) { Access::SetSession(c, "s2"); }, false},
      {"no resume proof", [](Client& c) { Access::SetProof(c, ""); }, false},
      {"no confirmation ids", [](Client& c) { Access::SetConfirmation(c, "", ""); }, false},
      {"rights not confirmed", [](Client& c) { Access::SetPermissions(c, {}); }, false},
      {"view only", [](Client& c) { Access::SetPermissions(c, {"view"}); }, false},
      {"closed", [](Client& c) { c.Close(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NewClient();
    Access::Approve(*client_, "s1", "proof-1", 3);
    Access::SetConfirmation(*client_, "agent-1", "admin-inst-1");
    Access::SetPermissions(*client_, {"view", "control", "file_transfer"});
    if (c.spoil) c.spoil(*client_);
    auto got = client_->ActiveApproval();
    ASSERT_EQ(got.has_value(), c.want);
    if (!got) continue;
    EXPECT_EQ(got->session_id, "s1");
    EXPECT_EQ(got->request_id, "req-1");
    EXPECT_EQ(got->admin_id, "admin-1");
    EXPECT_EQ(got->agent_id, "agent-1");
    EXPECT_EQ(got->admin_instance, "admin-inst-1");
    EXPECT_EQ(got->agent_instance, client_->InstanceID());
    EXPECT_EQ(got->media_generation, 3u);
    EXPECT_EQ(got->permissions, (std::vector<std::string>{"view", "control", "file_transfer"}));
  }
}

}  // namespace
}  // namespace qv::signaling
