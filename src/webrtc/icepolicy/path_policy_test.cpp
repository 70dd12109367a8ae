#include "webrtc/icepolicy/path_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/fake_clock.h"
#include "core/format.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::webrtc::icepolicy {
namespace {

using ::testing::ElementsAre;

TEST(PathPolicyTest, CeilingForThePath) {
  const struct {
    PathPolicy policy;
    PathKind path;
    std::int64_t want_kbps;
  } kCases[] = {
      {{3, 0, 5000}, PathKind::kRelay, 0},         {{3, 0, 5000}, PathKind::kDirect, 5000},
      {{3, 0, 5000}, PathKind::kUnknown, 0},  // unknown counts as relayed
      {{3, 2000, 5000}, PathKind::kUnknown, 2000}, {{3, 50, 0}, PathKind::kRelay, 100},
      {{3, 0, 250000}, PathKind::kDirect, 100000}, {{3, -5, -1}, PathKind::kDirect, 0},
      {{3, 100000, 100}, PathKind::kDirect, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Sprintf("relay=%d direct=%d path=%s", c.policy.relay_kbps, c.policy.direct_kbps,
                         PathKindText(c.path)));
    EXPECT_EQ(CeilingKbps(c.policy, c.path), c.want_kbps);
  }
}

TEST(PathPolicyTest, StateMovesOnlyForward) {
  PathCeilingState s;
  EXPECT_FALSE(s.Snapshot().has_value());
  auto p = s.SetPath(PathKind::kRelay);
  EXPECT_TRUE(p.changed);
  EXPECT_FALSE(p.has_policy);
  EXPECT_EQ(s.Bps(), 0);

  auto r = s.SetPolicy({3, 0, 5000});
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(r.same_version);
  EXPECT_FALSE(r.bps_changed);  // relayed: no ceiling either way
  p = s.SetPath(PathKind::kDirect);
  EXPECT_TRUE(p.changed && p.bps_changed && p.has_policy);
  EXPECT_EQ(s.Bps(), 5'000'000);
  p = s.SetPath(PathKind::kDirect);
  EXPECT_FALSE(p.changed);

  EXPECT_FALSE(s.SetPolicy({2, 100, 100}).applied);  // older: ignored
  EXPECT_EQ(s.Bps(), 5'000'000);
  r = s.SetPolicy({3, 0, 5000});
  EXPECT_TRUE(r.applied && r.same_version);
  EXPECT_FALSE(r.bps_changed);
  EXPECT_EQ(s.Snapshot(), (PathSnapshot{3, PathKind::kDirect, 5000}));
  EXPECT_EQ(json::Write(PathPolicyStatusJson(*s.Snapshot())),
            R"({"ceiling_kbps":5000,"path":"direct","version":3})");
}

// Streams as quality control and the monitor set would expose them.
class FakeTargets final : public CeilingTargets {
 public:
  bool ManualQualityOwnsPrimary() override { return manual.load(); }
  std::optional<StreamRate> Primary() override {
    std::lock_guard lock(mu);
    return primary;
  }
  Result<void> ApplyPrimary(std::int64_t bps) override {
    std::lock_guard lock(mu);
    calls.push_back(Sprintf("primary %d", bps / 1000));
    if (fail_primary) return Fail(Error::New("encoder busy"));
    primary->bps = bps;
    return {};
  }
  std::vector<std::pair<int, StreamRate>> Monitors() override {
    std::lock_guard lock(mu);
    return monitors;
  }
  Result<void> ApplyMonitor(int id, std::int64_t bps) override {
    std::lock_guard lock(mu);
    calls.push_back(Sprintf("monitor %d %d", id, bps / 1000));
    for (auto& [mid, rate] : monitors) {
      if (mid == id) rate.bps = bps;
    }
    return {};
  }
  void Reapplied() override { ++reapplied; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::optional<StreamRate> primary = StreamRate{3'000'000, 3'000'000};
  std::vector<std::pair<int, StreamRate>> monitors = {{2, {4'000'000, 6'000'000}}};
  std::vector<std::string> calls;
  bool fail_primary = false;
  std::atomic<bool> manual{false};
  std::atomic<int> reapplied{0};
};

class PathCeilingTest : public ::testing::Test {
 public:
  std::unique_ptr<PathCeiling> Make() {
    PathCeiling::Options o;
    o.clock = &clock_;
    o.generation = 9;
    o.targets = targets_;
    o.on_applied = [this](std::uint64_t gen, std::uint64_t version, std::string path,
                          std::int64_t kbps) {
      std::lock_guard lock(mu_);
      acks_.push_back(Sprintf("%d/%d %s %d", gen, version, path, kbps));
      if (throw_in_ack_) throw std::runtime_error("boom");
    };
    return std::make_unique<PathCeiling>(std::move(o));
  }
  std::vector<std::string> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }
  bool AwaitAcks(std::size_t n) {
    return test::WaitUntil([&] { return Acks().size() >= n; });
  }

  test::LogCapture logs_;
  FakeClock clock_;
  std::shared_ptr<FakeTargets> targets_ = std::make_shared<FakeTargets>();
  std::mutex mu_;
  std::vector<std::string> acks_;
  bool throw_in_ack_ = false;
};

TEST_F(PathCeilingTest, InitialPolicyLowersTheStartAndIsAcknowledged) {
  auto pc = Make();
  pc->Init(PathPolicy{1, 1000, 5000});
  EXPECT_THAT(targets_->Calls(), ElementsAre("primary 1000"));
  EXPECT_TRUE(
      logs_.Has("[PATHPOLICY] initial version=1 relay_kbps=1000 direct_kbps=5000 "
                "path=unknown ceiling_kbps=1000 start_kbps=1000"));
  ASSERT_TRUE(AwaitAcks(1));
  EXPECT_THAT(Acks(), ElementsAre("9/1 unknown 1000"));
  EXPECT_EQ(json::Write(PathPolicyStatusJson(*pc->Status())),
            R"({"ceiling_kbps":1000,"path":"unknown","version":1})");
}

TEST_F(PathCeilingTest, PathChangeReappliesToThePrimaryAndEveryMonitor) {
  auto pc = Make();
  pc->Init(PathPolicy{1, 1000, 5000});
  ASSERT_TRUE(AwaitAcks(1));  // an acknowledgement reports the state when it goes out
  pc->NotePathSelected(/*relayed=*/false);
  ASSERT_TRUE(test::WaitUntil([&] { return targets_->reapplied.load() == 1; }));
  // The primary goes back to its request (3000 is under the direct 5000);
  // the monitor asked for 6000 and gets the ceiling.
  EXPECT_THAT(targets_->Calls(), ElementsAre("primary 1000", "primary 3000", "monitor 2 5000"));
  EXPECT_TRUE(logs_.Has("[PATHPOLICY] path=direct ceiling_kbps=5000"));
  EXPECT_TRUE(logs_.Has(
      "[PATHPOLICY] reapplied (path) primary 1000->3000 kbps (requested 3000, ceiling 5000)"));
  ASSERT_TRUE(AwaitAcks(2));
  EXPECT_THAT(Acks(), ElementsAre("9/1 unknown 1000", "9/1 direct 5000"));

  // ICE restart onto a relay: the relayed ceiling comes back.
  pc->NotePathSelected(/*relayed=*/true);
  ASSERT_TRUE(test::WaitUntil([&] { return targets_->reapplied.load() == 2; }));
  EXPECT_THAT(targets_->Calls(), ElementsAre("primary 1000", "primary 3000", "monitor 2 5000",
                                             "primary 1000", "monitor 2 1000"));
  ASSERT_TRUE(AwaitAcks(3));
  EXPECT_EQ(Acks().back(), "9/1 relay 1000");
  EXPECT_EQ(pc->Bps(), 1'000'000);
}

TEST_F(PathCeilingTest, OlderVersionsAreIgnoredAndARepeatIsAcknowledgedAgain) {
  auto pc = Make();
  pc->SetPathPolicy({3, 0, 5000});
  ASSERT_TRUE(AwaitAcks(1));
  pc->SetPathPolicy({2, 100, 100});
  EXPECT_TRUE(logs_.Has("[PATHPOLICY] ignored older version=2"));
  pc->SetPathPolicy({3, 0, 5000});
  ASSERT_TRUE(AwaitAcks(2));
  EXPECT_THAT(Acks(), ElementsAre("9/3 unknown 0", "9/3 unknown 0"));
  EXPECT_TRUE(
      logs_.Has("[PATHPOLICY] update version=3 relay_kbps=0 direct_kbps=5000 "
                "path=unknown ceiling_kbps=0 changed=false"));
  EXPECT_EQ(targets_->reapplied.load(), 0);  // the ceiling never changed
}

TEST_F(PathCeilingTest, ManualQualityDefersOneReapplyHoweverManyChanges) {
  auto pc = Make();
  targets_->manual = true;
  for (std::uint64_t v = 1; v <= 20; ++v) {
    pc->SetPathPolicy({v, static_cast<std::int64_t>(500 + v), 5000});
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.AwaitPendingTimers(1, std::chrono::seconds(10)));
    clock_.Advance(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(targets_->Calls().empty());
  targets_->manual = false;
  // The loop sees the release at its next retry (or at once, when it was
  // between two).
  ASSERT_TRUE(test::WaitUntil([&] {
    if (targets_->reapplied.load() == 1) return true;
    if (clock_.PendingTimers() > 0) clock_.Advance(std::chrono::milliseconds(250));
    return false;
  }));
  EXPECT_THAT(targets_->Calls(), ElementsAre("primary 520", "monitor 2 520"));
  EXPECT_TRUE(logs_.Has("reapplied (policy) primary 3000->520 kbps"));
  // Nothing left over: no second loop re-applies again.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(targets_->reapplied.load(), 1);
}

TEST_F(PathCeilingTest, FailuresAreLoggedPerStreamAndCallbackPanicsContained) {
  throw_in_ack_ = true;
  targets_->fail_primary = true;
  auto pc = Make();
  pc->SetPathPolicy({1, 200, 200});
  ASSERT_TRUE(test::WaitUntil([&] { return targets_->reapplied.load() == 1; }));
  EXPECT_TRUE(logs_.Has("[PATHPOLICY] reapply (policy) primary 3000 kbps failed: encoder busy"));
  EXPECT_THAT(targets_->Calls(), ElementsAre("primary 200", "monitor 2 200"));
  ASSERT_TRUE(logs_.Await("[PATHPOLICY] ack callback panic: boom"));
  pc->Close();
  pc->SetPathPolicy({2, 300, 300});  // after close: no re-apply
  EXPECT_EQ(targets_->reapplied.load(), 1);
}

}  // namespace
}  // namespace qv::webrtc::icepolicy
