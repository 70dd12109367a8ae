#include "foundation/access/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/format.h"

namespace qv::access {
namespace {

using namespace std::chrono_literals;

// 2026-03-04T05:06:07.123456789Z
Time At() {
  auto t = ParseRFC3339("2026-03-04T05:06:07.123456789Z");
  EXPECT_TRUE(t.has_value());
  return t.value_or(Time{});
}

// Writes `record`, compares with `want`, and reads `want` back into an equal
// record.
template <class T>
void ExpectWire(const T& record, std::string_view want) {
  EXPECT_EQ(json::Write(ToJSON(record)), want);
  auto parsed = json::Parse(want);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  T back;
  auto read = FromJSON(*parsed, back);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_TRUE(back == record);
}

TEST(RecordJsonTest, ZeroValuesKeepOnlyTheAlwaysWrittenKeys) {
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  {
    SCOPED_TRACE("Status");
    ExpectWire(Status{}, R"({"state":"","joined":false,"joined_at":)" + zero +
                             R"(,"chain_seq":0,"access_version":0,"applied_at":)" + zero +
                             R"(,"join_guard":false,"live":false,"busy":false})");
  }
  {
    SCOPED_TRACE("Event");
    ExpectWire(Event{}, R"({"kind":"","at":)" + zero + "}");
  }
  const struct {
    const char* name;
    std::function<std::string()> write;
    std::string want;
  } kCases[] = {
      {"Revoked", [] { return json::Write(ToJSON(Revoked{})); },
       R"({"request_id":"","reason":""})"},
      {"Left", [] { return json::Write(ToJSON(Left{})); }, R"({"firm":"","claim":""})"},
      {"OwnJoin", [] { return json::Write(ToJSON(OwnJoin{})); },
       R"({"firm":"","seq":0,"head":""})"},
      {"JoinInfo", [] { return json::Write(ToJSON(JoinInfo{})); }, R"({"status":""})"},
      {"JoinCheck", [] { return json::Write(ToJSON(JoinCheck{})); },
       R"({"request_id":"","token":"","firm":""})"},
      {"JoinInfoReport", [] { return json::Write(ToJSON(JoinInfoReport{})); },
       R"({"request_id":"","status":""})"},
      {"BeginJoinResult", [] { return json::Write(ToJSON(BeginJoinResult{})); },
       R"({"firm":"","firm_short":"","seq":0,"head":""})"},
      {"PendingJoin", [] { return json::Write(ToJSON(PendingJoin{})); },
       R"({"request_id":"","firm":"","seq":0,"head":"","claim":"","how":""})"},
      {"GrantInfo", [] { return json::Write(ToJSON(GrantInfo{})); },
       R"({"person":"","device":"","rights":null,"touch":false,"access_version":0,"purpose":""})"},
      {"Challenge", [] { return json::Write(ToJSON(Challenge{})); },
       R"({"challenge_id":"","computer":"","session":"","request":"","person":"","purpose":"",)"
       R"("host_nonce":"","touch":false,"expires_in_s":0})"},
      {"VerifyResult", [] { return json::Write(ToJSON(VerifyResult{})); },
       R"({"status":"","challenges":0})"},
      {"ApplyResult", [] { return json::Write(ToJSON(ApplyResult{})); },
       R"({"status":"","chain_seq":0,"access_version":0})"},
      {"ReleaseResult", [] { return json::Write(ToJSON(ReleaseResult{})); }, R"({"status":""})"},
      {"RaiseRequest", [] { return json::Write(ToJSON(RaiseRequest{})); },
       R"({"kind":"","in_session":""})"},
      {"BeginRequest", [] { return json::Write(ToJSON(BeginRequest{})); },
       R"({"request_id":"","session_id":"","person":"","purpose":"","client_key":null})"},
      {"ChallengeRequest", [] { return json::Write(ToJSON(ChallengeRequest{})); },
       R"({"request_id":"","fp_host":null,"fp_client":null})"},
      {"VerifyRequest", [] { return json::Write(ToJSON(VerifyRequest{})); },
       R"({"challenge_id":"","proof":null})"},
      {"ReproveRequest", [] { return json::Write(ToJSON(ReproveRequest{})); },
       R"({"request_id":"","purpose":""})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }
}

TEST(RecordJsonTest, FullStatusInDeclaredKeyOrder) {
  Status s;
  s.state = "joined";
  s.joined = true;
  s.firm = "F";
  s.firm_short = "FS";
  s.firm_name = "Firm <&>";
  s.computer_fp = "CFP";
  s.computer_short = "CS";
  s.kfp = "K";
  s.key_rotate_pending = true;
  s.how = "invite";
  s.joined_at = At();
  s.chain_seq = 18446744073709551615u;
  s.access_version = 7;
  s.list_applied = true;
  s.applied_at = At() + 1s;
  s.touch = true;
  s.code = "c";
  s.join_guard = true;
  s.guard_kind = "own";
  s.guard_own =
      OwnJoin{.firm = "F", .seq = 2, .head = "h", .firm_name = "", .account = "a", .nonce = ""};
  s.join_check = JoinCheck{.request_id = "r", .token = "t", .firm = "F"};
  s.join_info = JoinInfo{.status = "ok", .firm_name = "N"};
  s.begun = BeginJoinResult{
      .firm = "F", .firm_short = "FS", .seq = 3, .head = "h3", .token = "", .firm_name = ""};
  s.pending_join = PendingJoin{.request_id = "r",
                               .firm = "F",
                               .seq = 4,
                               .head = "h4",
                               .claim = "cl",
                               .how = "qr",
                               .token = "tk"};
  s.join_result = "done";
  s.msi_tainted = true;
  s.msi_code = "m";
  s.left = Left{.firm = "old", .claim = "c0"};
  s.live = true;
  s.busy = true;
  s.revoked = {Revoked{.request_id = "r1", .reason = "gone", .code = ""},
               Revoked{.request_id = "r2", .reason = "bad", .code = "expired"}};
  ExpectWire(
      s,
      R"({"state":"joined","joined":true,"firm":"F","firm_short":"FS",)"
      R"("firm_name":"Firm \u003c\u0026\u003e","computer_fp":"CFP","computer_short":"CS",)"
      R"("kfp":"K","key_rotate_pending":true,"how":"invite",)"
      R"("joined_at":"2026-03-04T05:06:07.123456789Z","chain_seq":18446744073709551615,)"
      R"("access_version":7,"list_applied":true,"applied_at":"2026-03-04T05:06:08.123456789Z",)"
      R"("touch":true,"code":"c","join_guard":true,"guard_kind":"own",)"
      R"("guard_own":{"firm":"F","seq":2,"head":"h","account":"a"},)"
      R"("join_check":{"request_id":"r","token":"t","firm":"F"},)"
      R"("join_info":{"status":"ok","firm_name":"N"},)"
      R"("begun":{"firm":"F","firm_short":"FS","seq":3,"head":"h3"},)"
      R"("pending_join":{"request_id":"r","firm":"F","seq":4,"head":"h4","claim":"cl","how":"qr","token":"tk"},)"
      R"("join_result":"done","msi_tainted":true,"msi_code":"m",)"
      R"("left":{"firm":"old","claim":"c0"},"live":true,"busy":true,)"
      R"("revoked":[{"request_id":"r1","reason":"gone"},{"request_id":"r2","reason":"bad","code":"expired"}]})");
}

TEST(RecordJsonTest, FullSmallerRecords) {
  {
    SCOPED_TRACE("Event");
    ExpectWire(Event{.kind = "grant",
                     .request_id = "r",
                     .person = "p",
                     .name = "n",
                     .device = "d",
                     .device_name = "dn",
                     .purpose = "access",
                     .code = "c",
                     .at = At(),
                     .count = -2},
               R"({"kind":"grant","request_id":"r","person":"p","name":"n","device":"d",)"
               R"("device_name":"dn","purpose":"access","code":"c",)"
               R"("at":"2026-03-04T05:06:07.123456789Z","count":-2})");
  }
  const GrantInfo grant{.person = "p",
                        .name = "n",
                        .device = "d",
                        .device_name = "dn",
                        .rights = {"view", "control"},
                        .until = Time{},
                        .touch = true,
                        .access_version = 9,
                        .purpose = "release"};
  {
    SCOPED_TRACE("GrantInfo with a zero until");
    ExpectWire(grant, R"({"person":"p","name":"n","device":"d","device_name":"dn",)"
                      R"("rights":["view","control"],"until":"0001-01-01T00:00:00Z","touch":true,)"
                      R"("access_version":9,"purpose":"release"})");
  }
  {
    SCOPED_TRACE("VerifyResult");
    ExpectWire(VerifyResult{.status = "granted",
                            .code = "c",
                            .retry_after = 1500ms,
                            .challenges = 3,
                            .touch_again = true,
                            .grant = grant},
               R"({"status":"granted","code":"c","retry_after":1500000000,"challenges":3,)"
               R"("touch_again":true,"grant":)" +
                   json::Write(ToJSON(grant)) + "}");
  }
  {
    SCOPED_TRACE("Challenge");
    ExpectWire(Challenge{.id = "i",
                         .computer = "c",
                         .session = "s",
                         .request = "r",
                         .person = "p",
                         .purpose = "access",
                         .host_nonce = "n",
                         .touch = true,
                         .expires_in_s = 60},
               R"({"challenge_id":"i","computer":"c","session":"s","request":"r","person":"p",)"
               R"("purpose":"access","host_nonce":"n","touch":true,"expires_in_s":60})");
  }
  {
    SCOPED_TRACE("ApplyResult");
    ExpectWire(ApplyResult{.status = "applied",
                           .receipt = std::string("\x00\xff", 2),
                           .code = "c",
                           .firm = "F",
                           .chain_seq = 1,
                           .access_version = 2,
                           .revoked = {Revoked{.request_id = "r", .reason = "x", .code = ""}}},
               R"({"status":"applied","receipt":"AP8=","code":"c","firm":"F","chain_seq":1,)"
               R"("access_version":2,"revoked":[{"request_id":"r","reason":"x"}]})");
  }
  {
    SCOPED_TRACE("ReleaseResult");
    ExpectWire(
        ReleaseResult{.status = "released", .code = "c", .claim = "cl", .key_replaced = true},
        R"({"status":"released","code":"c","claim":"cl","key_replaced":true})");
  }
  {
    SCOPED_TRACE("RaiseRequest");
    ExpectWire(RaiseRequest{.kind = "join",
                            .in_session = "s1",
                            .own = OwnJoin{.firm = "F",
                                           .seq = 1,
                                           .head = "h",
                                           .firm_name = "N",
                                           .account = "a",
                                           .nonce = "n"}},
               R"({"kind":"join","in_session":"s1","own":{"firm":"F","seq":1,"head":"h",)"
               R"("firm_name":"N","account":"a","nonce":"n"}})");
  }
  {
    SCOPED_TRACE("BeginRequest");
    ExpectWire(BeginRequest{.request_id = "r",
                            .session_id = "s",
                            .person = "p",
                            .purpose = "access",
                            .client_key = "abc",
                            .label = "l"},
               R"({"request_id":"r","session_id":"s","person":"p","purpose":"access",)"
               R"("client_key":"YWJj","label":"l"})");
  }
  {
    SCOPED_TRACE("ChallengeRequest");
    ExpectWire(ChallengeRequest{.request_id = "r", .fp_host = "a", .fp_client = "ab"},
               R"({"request_id":"r","fp_host":"YQ==","fp_client":"YWI="})");
  }
  {
    SCOPED_TRACE("VerifyRequest");
    ExpectWire(VerifyRequest{.challenge_id = "c", .proof = "p", .touch = "t"},
               R"({"challenge_id":"c","proof":"cA==","touch":"dA=="})");
  }
  {
    SCOPED_TRACE("ReproveRequest");
    ExpectWire(
        ReproveRequest{.request_id = "r", .purpose = "release", .fp_host = "h", .fp_client = "c"},
        R"({"request_id":"r","purpose":"release","fp_host":"aA==","fp_client":"Yw=="})");
  }
  {
    SCOPED_TRACE("JoinInfoReport");
    ExpectWire(JoinInfoReport{.request_id = "r", .status = "s", .firm_name = "N"},
               R"({"request_id":"r","status":"s","firm_name":"N"})");
  }
}

TEST(RecordJsonTest, ReadsLikeAStructDecoder) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    Status want;  // when ok
  } kCases[] = {
      {"unknown keys ignored, nulls leave zero",
       R"({"state":"s","extra":{"a":1},"firm":null,"guard_own":null,"revoked":null})", true,
       [] {
         Status want;
         want.state = "s";
         return want;
       }()},
      {"null is an empty record", "null", true, Status{}},
      {"offset time is read as its instant",
       R"({"joined_at":"2026-03-04T07:06:07.123456789+02:00"})", true,
       [] {
         Status want;
         want.joined_at = At();
         return want;
       }()},
      {"string for a bool", R"({"joined":"true"})", false, {}},
      {"negative sequence", R"({"chain_seq":-1})", false, {}},
      {"fractional sequence", R"({"chain_seq":1.5})", false, {}},
      {"time not RFC 3339", R"({"joined_at":"yesterday"})", false, {}},
      {"time as a number", R"({"applied_at":0})", false, {}},
      {"nested record of the wrong type", R"({"guard_own":{"seq":"1"}})", false, {}},
      {"nested record that is a list", R"({"left":[]})", false, {}},
      {"list that is an object", R"({"revoked":{}})", false, {}},
      {"bad list element", R"({"revoked":[{"reason":5}]})", false, {}},
      {"not an object", "[]", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value());
    Status got;
    got.state = "stale";  // must not survive the read
    auto read = FromJSON(*v, got);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().Text());
    if (c.ok && read) {
      EXPECT_TRUE(got == c.want) << json::Write(ToJSON(got));
    }
    if (!read) {
      const std::string& text = read.error().Text();
      EXPECT_TRUE(text.starts_with("json: ") || text.starts_with("parsing time")) << text;
    }
  }
}

TEST(RecordJsonTest, BytesAreStrictStandardBase64) {
  const char* const kBad[] = {
      R"({"proof":"cA"})",    // missing padding
      R"({"proof":"c-_="})",  // URL alphabet
      R"({"proof":"cB=="})",  // stray low bits
      R"({"proof":7})",
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    VerifyRequest got;
    auto read = FromJSON(*json::Parse(text), got);
    EXPECT_FALSE(read.has_value());
  }
}

}  // namespace
}  // namespace qv::access
