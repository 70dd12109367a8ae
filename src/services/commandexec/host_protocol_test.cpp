// The console's message protocol: refusals, silent drops, snapshots,
// retention, generations and fencing, and senders that block or call back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "services/commandexec/console_test_util.h"
#include "services/commandexec/host.h"
#include "testing/wait_until.h"

namespace qv::commandexec {
namespace {

using namespace std::chrono_literals;
using testing::Final;
using testing::LiveOutput;
using testing::Recorder;
using testing::RequestText;
using testing::SubmitText;

struct ProtocolConsole {
  explicit ProtocolConsole(Config cfg = {}) {
    cfg.session_id = "sess-1";
    host = Host::New(std::move(cfg)).value();
    host->SetGeneration(1);
    EXPECT_TRUE(host->SetSenderForGeneration("s", 1, rec.Sender()));
  }
  // Sends one message and answers the events it caused.
  std::vector<json::Value> Ask(const std::string& text, const std::string& key = "s",
                               std::uint64_t generation = 1) {
    const std::size_t before = rec.Count();
    host->HandleMessageFor(key, generation, text);
    EXPECT_TRUE(host->Flush(5s));
    auto all = rec.Events();
    return std::vector<json::Value>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  Recorder rec;
  std::unique_ptr<Host> host;
};

json::Value Msg(std::initializer_list<std::pair<const char*, json::Value>> fields) {
  json::Value m = json::Value::object();
  m["type"] = "command_submit";
  m["session_id"] = "sess-1";
  m["generation"] = 1;
  for (const auto& [k, v] : fields) m[k] = v;
  return m;
}

TEST(ConsoleProtocolTest, CreationNeedsASessionId) {
  auto h = Host::New(Config{});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "command session id is required");
}

TEST(ConsoleProtocolTest, RefusesSubmissionsWithTheirReason) {
  const std::string sleep_digest = Sha256Hex("sleep 30");
  const struct {
    const char* name;
    json::Value msg;
    const char* reason;
  } kCases[] = {
      {"id of 7 bytes", Msg({{"job_id", "1234567"}, {"command", "true"}}), "invalid_job_id"},
      {"id of 65 bytes", Msg({{"job_id", std::string(65, 'a')}, {"command", "true"}}),
       "invalid_job_id"},
      {"id with a dot", Msg({{"job_id", "job.12345"}, {"command", "true"}}), "invalid_job_id"},
      {"id with a non-ASCII letter", Msg({{"job_id", "jöb-12345"}, {"command", "true"}}),
       "invalid_job_id"},
      {"empty command", Msg({{"job_id", "job-empty"}, {"command", ""}}), "command_size"},
      {"command of 8193 bytes", Msg({{"job_id", "job-large"}, {"command", std::string(8193, ':')}}),
       "command_size"},
      {"command with NUL", Msg({{"job_id", "job-nul-1"}, {"command", std::string("echo a\0b", 8)}}),
       "command_size"},
      {"elevation without a runner",
       Msg({{"job_id", "job-elev-1"}, {"command", "id"}, {"elevated", true}}),
       "elevation_unsupported"},
      {"digest mismatch",
       Msg({{"job_id", "job-digest"}, {"command", "true"}, {"digest", std::string(64, '0')}}),
       "digest_mismatch"},
      {"same id, other command", Msg({{"job_id", "job-running"}, {"command", "sleep 31"}}),
       "duplicate_conflict"},
      {"another job is active", Msg({{"job_id", "job-second"}, {"command", "true"}}), "busy"},
  };
  ProtocolConsole c;
  auto started = c.Ask(json::Write(
      Msg({{"job_id", "job-running"}, {"command", "sleep 30"}, {"digest", sleep_digest}})));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].value("state", ""), "running");
  EXPECT_EQ(started[0].value("digest", ""), sleep_digest);
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto events = c.Ask(json::Write(tc.msg));
    ASSERT_EQ(events.size(), 1u);
    const json::Value& e = events[0];
    EXPECT_EQ(e.value("state", ""), "rejected");
    EXPECT_EQ(e.value("error", ""), tc.reason);
    EXPECT_EQ(e.value("job_id", "?"), tc.msg.value("job_id", ""));
    // A refusal carries nothing else.
    EXPECT_EQ(e.size(), 6u) << json::Write(e);
  }
  // The same id with the same command (digest in upper case) answers the
  // running job's snapshot, without an exit code.
  std::string upper = sleep_digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto snap = c.Ask(
      json::Write(Msg({{"job_id", "job-running"}, {"command", "sleep 30"}, {"digest", upper}})));
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap[0].value("snapshot_begin", false));
  EXPECT_EQ(snap[0].value("state", ""), "running");
  EXPECT_FALSE(snap[0].contains("exit_code"));
  EXPECT_TRUE(snap[1].value("snapshot_end", false));
}

TEST(ConsoleProtocolTest, BlockedFencedAndAdmissionLimit) {
  std::atomic<bool> blocked{true};
  Config cfg;
  cfg.blocked = [&] { return blocked.load(); };
  cfg.max_jobs = 1;
  ProtocolConsole c(std::move(cfg));
  auto e = c.Ask(SubmitText("job-locked", "true"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value("error", ""), "host_locked");
  blocked = false;
  c.host->Fence();
  e = c.Ask(SubmitText("job-fenced", "true"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value("error", ""), "authority_fenced");
  EXPECT_FALSE(c.host->Resume(2));
  EXPECT_TRUE(c.host->Resume(1));
  c.host->HandleMessageFor("s", 1, SubmitText("job-first", "true"));
  EXPECT_EQ(Final(c.rec.WaitEnd("job-first")).value("state", ""), "completed");
  e = c.Ask(SubmitText("job-second", "true"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value("error", ""), "admission_limit");
  // A fenced console still answers queries.
  c.host->Fence();
  e = c.Ask(RequestText("command_query", "job-first"));
  ASSERT_EQ(e.size(), 2u);  // no output: the first and last events
  EXPECT_EQ(e[0].value("exit_code", -1), 0);
  EXPECT_EQ(e[1].value("exit_code", -1), 0);
}

TEST(ConsoleProtocolTest, DropsWhatItMustNotAnswer) {
  ProtocolConsole c;
  ASSERT_TRUE(c.host->SetCompanionSenderFor("att-1", "conn-1", 1, c.rec.Sender()));
  json::Value big = Msg({{"job_id", "job-big-1"}, {"command", std::string(70000, ':')}});
  const struct {
    const char* name;
    std::string text;
    std::string key;
    std::uint64_t generation;
  } kCases[] = {
      {"not JSON", "{", "s", 1},
      {"an array", "[]", "s", 1},
      {"over 65536 bytes", json::Write(big), "s", 1},
      {"wrong type of a field",
       R"({"type":"command_submit","session_id":"sess-1","generation":"1","job_id":"job-typed1","command":"true"})",
       "s", 1},
      {"unknown sender", SubmitText("job-stranger", "true"), "nobody", 1},
      {"sender of another generation", SubmitText("job-oldgen1", "true"), "s", 2},
      {"wrong session", SubmitText("job-session", "true", 1, "other"), "s", 1},
      {"wrong generation", SubmitText("job-genmsg1", "true", 2), "s", 1},
      {"unknown type", RequestText("command_frobnicate", "job-x1234567"), "s", 1},
      {"cancel without a job id", RequestText("command_cancel", ""), "s", 1},
      {"query without a job id", RequestText("command_query", ""), "s", 1},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(c.Ask(tc.text, tc.key, tc.generation).empty());
  }
  // Unknown jobs and other origins are answered.
  auto e = c.Ask(RequestText("command_query", "job-unknown"));
  ASSERT_EQ(e.size(), 2u);  // both senders
  EXPECT_EQ(e[0].value("error", ""), "unknown_job");
  c.host->HandleMessageFor("s", 1, SubmitText("job-rtc-own", "true"));
  c.rec.WaitEnd("job-rtc-own");
  ASSERT_TRUE(c.host->Flush(5s));
  const std::size_t before = c.rec.Count();
  c.host->HandleCompanionMessage("att-1", "conn-1", 1, RequestText("command_query", "job-rtc-own"));
  ASSERT_TRUE(c.host->Flush(5s));
  auto all = c.rec.Events();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].value("error", ""), "wrong_origin");
  // A companion may not ask for elevation even where a runner exists; here
  // there is none, which is refused first.
  json::Value elev = Msg({{"job_id", "job-comp-el"}, {"command", "id"}, {"elevated", true}});
  c.host->HandleCompanionMessage("att-1", "conn-1", 1, json::Write(elev));
  ASSERT_TRUE(c.host->Flush(5s));
  EXPECT_EQ(c.rec.Events().back().value("error", ""), "elevation_unsupported");
}

TEST(ConsoleProtocolTest, GenerationsGateSendersAndMessages) {
  ProtocolConsole c;
  c.host->SetGeneration(3);
  c.host->SetGeneration(2);  // never backwards
  EXPECT_FALSE(c.host->SetSenderForGeneration("t", 2, c.rec.Sender()));
  EXPECT_TRUE(c.host->SetSenderForGeneration("t", 3, c.rec.Sender()));
  // The old sender of generation 1 is ignored; the new one is heard.
  EXPECT_TRUE(c.Ask(SubmitText("job-gen-old", "true", 1), "s", 1).empty());
  c.host->HandleMessageFor("t", 3, SubmitText("job-gen-new", "echo x", 3));
  auto events = c.rec.WaitEnd("job-gen-new");
  EXPECT_EQ(Final(events).value("generation", 0u), 3u);
}

TEST(ConsoleProtocolTest, RetentionEvictsTheOldestOutputFirst) {
  Config cfg;
  cfg.max_retained_output_bytes = 10;
  ProtocolConsole c(std::move(cfg));
  for (const char* job : {"job-old-1", "job-new-2"}) {
    c.host->HandleMessageFor("s", 1, SubmitText(job, "echo 1234567"));
    ASSERT_EQ(Final(c.rec.WaitEnd(job)).value("state", ""), "completed");
  }
  auto old = c.Ask(RequestText("command_query", "job-old-1"));
  ASSERT_EQ(old.size(), 2u);  // first and last only
  EXPECT_TRUE(old[0].value("output_evicted", false));
  EXPECT_TRUE(old[1].value("output_evicted", false));
  auto kept = c.Ask(RequestText("command_query", "job-new-2"));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].value("data", ""), "1234567\n");
  EXPECT_FALSE(kept[1].contains("seq"));
  EXPECT_FALSE(kept[1].contains("exit_code"));
  EXPECT_EQ(kept[2].value("exit_code", -1), 0);
}

TEST(ConsoleProtocolTest, ASenderThatBlocksHoldsNothingElse) {
  // A send that blocks (a stalled channel) delays only the sender thread:
  // the console keeps taking messages, jobs end, and the status answers.
  std::latch release(1);
  std::atomic<int> sent{0};
  Config cfg;
  cfg.session_id = "sess-1";
  auto host = Host::New(std::move(cfg)).value();
  host->SetGeneration(1);
  ASSERT_TRUE(host->SetSenderForGeneration("slow", 1, [&](std::string_view) {
    release.wait();
    ++sent;
    return true;
  }));
  host->HandleMessageFor("slow", 1, SubmitText("job-blocked", "echo one; echo two >&2"));
  ASSERT_TRUE(qv::test::WaitUntil([&] { return !host->GetStatus().active; }, 10s));
  host->HandleMessageFor("slow", 1, RequestText("command_query", "job-blocked"));
  EXPECT_EQ(host->GetStatus().jobs, 1u);
  release.count_down();
  EXPECT_TRUE(host->Flush(5s));
  EXPECT_GE(sent.load(), 5);
}

TEST(ConsoleProtocolTest, AQueuedSnapshotKeepsItsTextPastEviction) {
  // The final snapshot of the first job is still waiting for a stalled
  // sender when the second job's output evicts the first job's: the
  // snapshot still carries the text it was made with.
  std::latch release(1);
  Recorder rec;
  auto record = rec.Sender();
  Config cfg;
  cfg.session_id = "sess-1";
  cfg.max_retained_output_bytes = 10;
  auto host = Host::New(std::move(cfg)).value();
  host->SetGeneration(1);
  ASSERT_TRUE(host->SetSenderForGeneration("slow", 1, [&](std::string_view bytes) {
    release.wait();
    return record(bytes);
  }));
  for (const char* job : {"job-kept-1", "job-evicts-2"}) {
    // 8 bytes a job: the second one's go over the budget.
    host->HandleMessageFor("slow", 1, SubmitText(job, "echo 1234; echo ab >&2"));
    ASSERT_TRUE(qv::test::WaitUntil([&] { return !host->GetStatus().active; }, 10s));
  }
  host->HandleMessageFor("slow", 1, RequestText("command_query", "job-kept-1"));
  release.count_down();
  ASSERT_TRUE(host->Flush(5s));
  const auto events = rec.For("job-kept-1");
  // Each snapshot runs from its begin to its end; the first is the job's
  // final one, the second the query's after the eviction.
  std::vector<std::vector<json::Value>> snapshots;
  for (const auto& e : events) {
    if (!e.value("snapshot", false)) continue;
    if (e.value("snapshot_begin", false)) snapshots.emplace_back();
    ASSERT_FALSE(snapshots.empty());
    snapshots.back().push_back(e);
  }
  ASSERT_EQ(snapshots.size(), 2u);
  const struct {
    const char* name;
    std::size_t events;
    std::string out, err;
    bool evicted;
  } kWant[] = {{"final", 4, "1234\n", "ab\n", false}, {"query", 2, "", "", true}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kWant[i].name);
    const auto& snap = snapshots[i];
    ASSERT_EQ(snap.size(), kWant[i].events);
    EXPECT_TRUE(snap.back().value("snapshot_end", false));
    std::string out, err;
    for (const auto& e : snap) {
      EXPECT_EQ(e.value("output_evicted", false), kWant[i].evicted);
      (e.value("stream", "") == "stdout" ? out : err) += e.value("data", "");
    }
    EXPECT_EQ(out, kWant[i].out);
    EXPECT_EQ(err, kWant[i].err);
  }
}

TEST(ConsoleProtocolTest, ASenderMayCallBackIntoTheConsole) {
  Config cfg;
  cfg.session_id = "sess-1";
  auto host = Host::New(std::move(cfg)).value();
  host->SetGeneration(1);
  std::atomic<int> calls{0};
  Host* h = host.get();
  ASSERT_TRUE(host->SetSenderForGeneration("echoing", 1, [&, h](std::string_view) {
    (void)h->GetStatus();
    ++calls;
    return true;
  }));
  host->HandleMessageFor("echoing", 1, SubmitText("job-callback", "echo hi"));
  ASSERT_TRUE(qv::test::WaitUntil([&] { return !h->GetStatus().active; }, 10s));
  EXPECT_TRUE(host->Flush(5s));
  EXPECT_GE(calls.load(), 3);
}

TEST(ConsoleProtocolTest, DetachingACompanionCancelsItsJob) {
  ProtocolConsole c;
  ASSERT_TRUE(c.host->SetCompanionSenderFor("att-2", "conn-2", 1, c.rec.Sender()));
  c.host->HandleCompanionMessage("att-2", "conn-2", 1, SubmitText("job-companion", "sleep 30"));
  ASSERT_TRUE(qv::test::WaitUntil([&] { return c.host->GetStatus().active; }, 10s));
  c.host->DetachCompanion("att-2", "conn-other");  // another connection: nothing
  ASSERT_TRUE(c.host->Flush(5s));
  EXPECT_TRUE(c.host->GetStatus().active);
  c.host->DetachCompanion("att-2", "conn-2");
  EXPECT_EQ(Final(c.rec.WaitEnd("job-companion")).value("state", ""), "cancelled");
}

TEST(ConsoleProtocolTest, CloseForgetsJobsAndSenders) {
  ProtocolConsole c;
  c.host->HandleMessageFor("s", 1, SubmitText("job-closing", "echo x"));
  c.rec.WaitEnd("job-closing");
  c.host->Close();
  const Status s = c.host->GetStatus();
  EXPECT_FALSE(s.granted);
  EXPECT_EQ(s.jobs, 0u);
  EXPECT_FALSE(c.host->SetSenderForGeneration("s", 1, c.rec.Sender()));
}

}  // namespace
}  // namespace qv::commandexec
