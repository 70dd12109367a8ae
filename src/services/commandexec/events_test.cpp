// The hand-laid events against the same events built as JSON trees and
// written by json::Write, the encoder every other message uses.
#include "services/commandexec/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace qv::commandexec {
namespace {

std::string ViaTree(const JobEventFields& f) {
  json::Value m = json::Value::object();
  m["type"] = "command_event";
  m["session_id"] = f.session_id;
  m["generation"] = f.generation;
  m["job_id"] = f.job_id;
  json::PutIfNotEmpty(m, "digest", f.digest);
  m["state"] = f.state;
  json::PutIfNotEmpty(m, "stream", f.stream);
  json::PutU64IfNotZero(m, "seq", f.seq);
  json::PutIfNotEmpty(m, "data", f.data);
  json::PutIfTrue(m, "snapshot", f.snapshot);
  json::PutIfTrue(m, "snapshot_begin", f.begin);
  json::PutIfTrue(m, "snapshot_end", f.end);
  if (f.with_outcome && f.exit_code) m["exit_code"] = *f.exit_code;
  if (f.with_outcome) json::PutIfNotEmpty(m, "error", f.error);
  json::PutIfTrue(m, "truncated", f.truncated);
  json::PutIfTrue(m, "output_evicted", f.evicted);
  json::PutIfTrue(m, "elevated", f.elevated);
  return json::Write(m);
}

JobEventFields Base() {
  JobEventFields f;
  f.session_id = "sess-1";
  f.generation = 7;
  f.job_id = "job-0001";
  f.state = "running";
  return f;
}

TEST(EventsTest, MatchesTheTreeEncoderForEveryKind) {
  struct Case {
    const char* name;
    JobEventFields f;
  };
  std::vector<Case> cases;
  cases.push_back({"start", Base()});
  {
    JobEventFields f = Base();
    f.digest = "ab12";
    f.stream = "stdout";
    f.seq = 18446744073709551615ull;
    f.data = "line one\n";
    cases.push_back({"live chunk, largest seq", f});
  }
  {
    JobEventFields f = Base();
    f.stream = "stderr";
    f.seq = 3;
    // Quotes, backslash, controls, HTML characters, U+2028, non-ASCII and
    // a byte that is not UTF-8.
    f.data = "a\"b\\c\td\re\x01<&>\xe2\x80\xa8 \xc3\xa9\xe2\x82\xac \xff end";
    cases.push_back({"chunk needing escapes", f});
  }
  {
    JobEventFields f = Base();
    f.state = "failed";
    f.snapshot = f.begin = f.with_outcome = true;
    f.exit_code = -1;
    f.error = "process_wait_failed";
    f.truncated = f.evicted = f.elevated = true;
    cases.push_back({"snapshot begin with every flag", f});
  }
  {
    JobEventFields f = Base();
    f.state = "completed";
    f.snapshot = f.end = f.with_outcome = true;
    f.exit_code = 0;
    cases.push_back({"snapshot end, exit code 0", f});
  }
  {
    JobEventFields f = Base();
    f.snapshot = true;
    f.exit_code = 2;  // not written without with_outcome
    f.error = "timeout";
    f.stream = "stdout";
    f.data = "kept";
    cases.push_back({"snapshot chunk", f});
  }
  {
    JobEventFields f = Base();
    f.generation = 0;
    f.job_id = "";
    f.session_id = "s\"x";
    cases.push_back({"empty job id, escaped session", f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = EncodeJobEvent(c.f);
    EXPECT_EQ(got, ViaTree(c.f));
    EXPECT_TRUE(json::Parse(got).has_value());
  }
}

TEST(EventsTest, RefusalCarriesOnlyTheBaseStateAndReason) {
  json::Value m = json::Value::object();
  m["type"] = "command_event";
  m["session_id"] = "sess-1";
  m["generation"] = 4;
  m["job_id"] = "bad.id";
  m["state"] = "rejected";
  m["error"] = "invalid_job_id";
  EXPECT_EQ(EncodeRefusal("sess-1", 4, "bad.id", "invalid_job_id"), json::Write(m));
}

}  // namespace
}  // namespace qv::commandexec
