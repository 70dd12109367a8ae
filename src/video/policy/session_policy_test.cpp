#include "video/policy/session_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/format.h"

namespace qv::video {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; long enough never to fire on a slow
// machine, so reaching it means the thing waited for did not happen.
constexpr auto kBound = 10s;

bool WaitClosed(DoneSignal& signal) { return signal.WaitFor(RealClock(), kBound); }

// WithCurrent's three outcomes as text, for readable expectations.
std::string Outcome(const Result<bool>& r) {
  if (!r) return "error: " + r.error().Text();
  return *r ? "current" : "not current";
}

TEST(H264SessionPolicyTest, RevisionRisesOnceForQuarantineAndOnceForRevocation) {
  auto policy = NewH264SessionPolicy(false);
  EXPECT_EQ(policy->Snapshot(), (H264SessionSnapshot{true, false, false, "", 0}));

  EXPECT_TRUE(policy->QuarantineHardware("terminal hardware H.264 failure: boom"));
  EXPECT_EQ(policy->Snapshot(),
            (H264SessionSnapshot{true, true, true, "terminal hardware H.264 failure: boom", 1}));

  EXPECT_FALSE(policy->QuarantineHardware("second"));
  EXPECT_EQ(policy->Snapshot().revision, 1u);
  EXPECT_EQ(policy->Snapshot().quarantine_cause, "terminal hardware H.264 failure: boom");

  policy->Revoke();
  EXPECT_EQ(policy->Snapshot(),
            (H264SessionSnapshot{false, true, true, "terminal hardware H.264 failure: boom", 2}));
  policy->Revoke();
  EXPECT_FALSE(policy->QuarantineHardware("third"));
  EXPECT_EQ(policy->Snapshot().revision, 2u);
}

TEST(H264SessionPolicyTest, RevokedPolicyCanStillBeQuarantined) {
  auto policy = NewH264SessionPolicy(false);
  policy->Revoke();
  EXPECT_EQ(policy->Snapshot().revision, 1u);
  EXPECT_TRUE(policy->QuarantineHardware("late failure"));
  EXPECT_EQ(policy->Snapshot(), (H264SessionSnapshot{false, true, true, "late failure", 2}));
}

TEST(H264SessionPolicyTest, SoftwareOnlyIsFixedAtConstruction) {
  auto policy = NewH264SessionPolicy(true);
  EXPECT_EQ(policy->Snapshot(), (H264SessionSnapshot{true, true, false, "", 0}));
  // A quarantine still counts on a software-only policy.
  EXPECT_TRUE(policy->QuarantineHardware("x"));
  EXPECT_EQ(policy->Snapshot().revision, 1u);
}

TEST(H264SessionPolicyTest, RevokeClosesDoneOnce) {
  auto policy = NewH264SessionPolicy(false);
  EXPECT_TRUE(policy->IsActive());
  EXPECT_FALSE(policy->Done().IsClosed());
  policy->Revoke();
  EXPECT_FALSE(policy->IsActive());
  EXPECT_TRUE(policy->Done().IsClosed());
  // Revoke closed it, so a later close is not the first.
  EXPECT_FALSE(policy->Done().Close());
  policy->Revoke();
  EXPECT_TRUE(policy->Done().IsClosed());
  EXPECT_EQ(policy->Snapshot().revision, 1u);
}

TEST(H264SessionPolicyTest, WithCurrentRunsOnlyWhileTheRevisionHolds) {
  auto policy = NewH264SessionPolicy(false);
  int runs = 0;
  const auto commit = [&]() -> Result<void> {
    ++runs;
    return {};
  };

  EXPECT_EQ(Outcome(policy->WithCurrent(0, commit)), "current");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Outcome(policy->WithCurrent(1, commit)), "not current");
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(policy->QuarantineHardware("x"));
  EXPECT_EQ(Outcome(policy->WithCurrent(0, commit)), "not current");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Outcome(policy->WithCurrent(1, commit)), "current");
  EXPECT_EQ(runs, 2);
  // No function: only the question whether the revision is current.
  EXPECT_EQ(Outcome(policy->WithCurrent(1)), "current");

  policy->Revoke();
  EXPECT_EQ(Outcome(policy->WithCurrent(1, commit)), "not current");
  EXPECT_EQ(Outcome(policy->WithCurrent(2, commit)), "not current");  // inactive
  EXPECT_EQ(runs, 2);
}

TEST(H264SessionPolicyTest, WithCurrentPassesTheCommitErrorThrough) {
  auto policy = NewH264SessionPolicy(false);
  const Error failure = Error::New("stream: publish failed");
  const Result<bool> result =
      policy->WithCurrent(0, [&]() -> Result<void> { return Fail(failure); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), failure));
}

TEST(H264SessionPolicyTest, DiagnosticIdsAreUniqueAndIncreasing) {
  auto a = NewH264SessionPolicy(false);
  auto b = NewH264SessionPolicy(true);
  EXPECT_GT(a->DiagnosticSessionID(), 0u);
  EXPECT_EQ(b->DiagnosticSessionID(), a->DiagnosticSessionID() + 1);

  std::vector<std::uint64_t> ids(8 * 50);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < 50; ++i)
        ids[t * 50 + i] = NewH264SessionPolicy(false)->DiagnosticSessionID();
    });
  }
  threads.clear();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_GT(ids.front(), b->DiagnosticSessionID());
}

TEST(H264SessionPolicyTest, AbsentPolicyAnswers) {
  std::shared_ptr<H264SessionPolicy> none;
  H264SessionPolicy& absent = PolicyOrAbsent(none);
  EXPECT_EQ(&absent, &H264SessionPolicy::Absent());
  EXPECT_FALSE(absent.IsActive());
  EXPECT_EQ(absent.DiagnosticSessionID(), 0u);
  EXPECT_EQ(absent.Snapshot(), H264SessionSnapshot{});
  absent.Revoke();
  EXPECT_FALSE(absent.Done().IsClosed());  // never fires
  EXPECT_FALSE(absent.QuarantineHardware("x"));
  EXPECT_EQ(absent.Snapshot(), H264SessionSnapshot{});
  bool ran = false;
  const auto commit = [&]() -> Result<void> {
    ran = true;
    return {};
  };
  EXPECT_EQ(Outcome(absent.WithCurrent(0, commit)), "not current");
  EXPECT_FALSE(ran);
  EXPECT_EQ(absent.MonitorMediaObservation(1), nullptr);
  EXPECT_EQ(absent.MediaObservations(), SessionMediaObservationSnapshot{});

  auto real = NewH264SessionPolicy(false);
  EXPECT_EQ(&PolicyOrAbsent(real), real.get());
}

TEST(H264SessionPolicyTest, MediaObservationsCarryTheSessionId) {
  auto policy = NewH264SessionPolicy(false);
  EXPECT_EQ(policy->MediaObservations(),
            (SessionMediaObservationSnapshot{policy->DiagnosticSessionID(), {}}));
  auto m = policy->MonitorMediaObservation(7);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(policy->MonitorMediaObservation(7), m);  // made once
  m->BeginAdmittedPair();
  const SessionMediaObservationSnapshot s = policy->MediaObservations();
  EXPECT_EQ(s.session_id, policy->DiagnosticSessionID());
  ASSERT_EQ(s.monitors.size(), 1u);
  EXPECT_EQ(s.monitors[0].monitor_id, 7);
  EXPECT_EQ(s.monitors[0].in_flight_writes, 1);
}

// Every waiter on Done wakes on the first revocation, and the revision rises
// once however many threads revoke and quarantine at the same time.
TEST(H264SessionPolicyConcurrencyTest, RacingRevokesAndQuarantines) {
  for (int round = 0; round < 20; ++round) {
    auto policy = NewH264SessionPolicy(false);
    std::atomic<int> woken{0};
    std::atomic<int> quarantined{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (WaitClosed(policy->Done())) woken.fetch_add(1);
      });
    }
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (policy->QuarantineHardware(Sprintf("reason %d", i))) quarantined.fetch_add(1);
        policy->Revoke();
      });
    }
    threads.clear();  // joins
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(quarantined.load(), 1);
    const H264SessionSnapshot s = policy->Snapshot();
    EXPECT_EQ(s.revision, 2u);
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.quarantined);
  }
}

// A quarantine waits for a running commit, so a commit never runs half
// before and half after it; a revocation does not wait, and the commit still
// completes.
TEST(H264SessionPolicyConcurrencyTest, QuarantineWaitsForACommitAndRevokeDoesNot) {
  auto policy = NewH264SessionPolicy(false);
  DoneSignal in_commit;
  DoneSignal release_commit;
  DoneSignal quarantine_started;
  DoneSignal quarantine_done;
  DoneSignal revoke_done;

  std::jthread committer([&] {
    const Result<bool> r = policy->WithCurrent(0, [&]() -> Result<void> {
      in_commit.Close();
      EXPECT_TRUE(WaitClosed(release_commit));
      // Still before the quarantine, to the very end of the commit.
      EXPECT_FALSE(policy->Snapshot().quarantined);
      return {};
    });
    EXPECT_EQ(Outcome(r), "current");
  });
  ASSERT_TRUE(WaitClosed(in_commit));

  std::jthread quarantiner([&] {
    quarantine_started.Close();
    EXPECT_TRUE(policy->QuarantineHardware("terminal"));
    quarantine_done.Close();
  });
  ASSERT_TRUE(WaitClosed(quarantine_started));

  // Revoke takes only the state lock: it finishes while the commit runs.
  std::jthread revoker([&] {
    policy->Revoke();
    revoke_done.Close();
  });
  ASSERT_TRUE(WaitClosed(revoke_done));
  EXPECT_TRUE(policy->Done().IsClosed());
  // The quarantine is still held up by the commit. This wait is expected to
  // run out; it is short because a correct lock makes it always run out.
  EXPECT_FALSE(quarantine_done.WaitFor(RealClock(), 100ms));

  release_commit.Close();
  EXPECT_TRUE(WaitClosed(quarantine_done));
  committer.join();
  quarantiner.join();
  EXPECT_EQ(policy->Snapshot().revision, 2u);
}

// Commits racing a quarantine: each commit that runs sees an unquarantined
// policy from its start to its end, and none runs after the quarantine.
TEST(H264SessionPolicyConcurrencyTest, CommitsNeverStraddleAQuarantine) {
  auto policy = NewH264SessionPolicy(false);
  std::atomic<bool> quarantine_returned{false};
  std::atomic<int> ran{0};
  std::atomic<int> straddled{0};
  std::atomic<int> after{0};
  DoneSignal some_ran;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const Result<bool> r = policy->WithCurrent(0, [&]() -> Result<void> {
          if (quarantine_returned.load()) after.fetch_add(1);
          const bool at_start = policy->Snapshot().quarantined;
          std::this_thread::yield();
          if (at_start || policy->Snapshot().quarantined) straddled.fetch_add(1);
          if (ran.fetch_add(1) + 1 == 50) some_ran.Close();
          return {};
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  threads.emplace_back([&] {
    EXPECT_TRUE(WaitClosed(some_ran));
    EXPECT_TRUE(policy->QuarantineHardware("mid-stream"));
    quarantine_returned.store(true);
  });
  threads.clear();
  EXPECT_GE(ran.load(), 50);
  EXPECT_EQ(straddled.load(), 0);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(Outcome(policy->WithCurrent(0)), "not current");
}

}  // namespace
}  // namespace qv::video
