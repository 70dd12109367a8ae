#include "signaling/message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/format.h"

namespace qv::signaling {
namespace {

TEST(MessageTest, EncodesTypeFirstAndLeavesOutAnEmptyPayload) {
  EXPECT_EQ(EncodeMessage(Message{"agent_heartbeat", ""}), R"({"type":"agent_heartbeat"})");
  EXPECT_EQ(EncodeMessage(Message{"x<y", R"({ "b" : 1 , "a":[ ] })"}),
            R"({"type":"x\u003cy","payload":{"b":1,"a":[]}})");
}

TEST(MessageTest, DecodesEnvelopes) {
  const struct {
    const char* name;
    std::string frame;
    std::optional<Error> error;  // nullopt: decodes
    std::string type;
    std::string payload;
  } kCases[] = {
      {"type and payload",
       R"({"type":"offer","payload":{"sdp":"v"}})",
       {},
       "offer",
       R"({"sdp":"v"})"},
      {"no payload", R"({"type":"error"})", {}, "error", ""},
      {"null payload kept", R"({"payload":null,"type":"error"})", {}, "error", "null"},
      {"unknown keys ignored", R"({"type":"a","extra":[1,2]})", {}, "a", ""},
      {"empty type", R"({"type":""})", {}, "", ""},
      {"missing type", R"({"payload":{}})", ErrMissingType(), "", ""},
      {"keys match exactly", R"({"Type":"offer"})", ErrMissingType(), "", ""},
      {"type a number", R"({"type":7})", ErrTypeNotString(), "", ""},
      {"type null", R"({"type":null})", ErrTypeNotString(), "", ""},
      {"an array", R"([{"type":"offer"}])", ErrFrameNotObject(), "", ""},
      {"a string", R"("offer")", ErrFrameNotObject(), "", ""},
      {"trailing garbage", R"({"type":"offer"}x)", ErrMalformedFrame(), "", ""},
      {"two objects", R"({"type":"a"}{"type":"b"})", ErrMalformedFrame(), "", ""},
      {"truncated", R"({"type":"offer)", ErrMalformedFrame(), "", ""},
      {"empty", "", ErrMalformedFrame(), "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMessage(c.frame);
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(Is(m.error(), *c.error)) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->payload, c.payload);
  }
}

TEST(MessageTest, EncodesRegistrationInDeclaredOrderWithOmissions) {
  AgentRegisterPayload bare;
  bare.pq_sessions = 1;
  EXPECT_EQ(EncodePayload(bare),
            R"({"machine_id":"","hostname":"","os":"","os_version":"","instance_id":"",)"
            R"("pq_sessions":1})");

  AgentRegisterPayload full;
  full.machine_id = "m";
  full.hostname = "h";
  full.os = "linux";
  full.os_version = "12";
  full.instance_id = "i";
  full.device_id = "d";
  full.build_id = "dev";
  full.build_time_utc = "t";
  full.facts = {"a", "pa", "im", "op", "odv", "ob", "tz", "tzw", "+01:00"};
  full.ws_emergency = 3;
  full.pq_sessions = 1;
  full.host_key_alg = "Ed25519";
  full.os_session_id = 4;
  full.os_session_remote = true;
  full.owner_reach_capable = true;
  EXPECT_EQ(EncodePayload(full),
            R"({"machine_id":"m","hostname":"h","os":"linux","os_version":"12",)"
            R"("instance_id":"i","device_id":"d","build_id":"dev","build_time_utc":"t",)"
            R"("arch":"a","process_arch":"pa","install_mode":"im","os_product":"op",)"
            R"("os_display_version":"odv","os_build":"ob","time_zone":"tz",)"
            R"("time_zone_windows":"tzw","utc_offset":"+01:00","ws_emergency":3,)"
            R"("pq_sessions":1,"host_key_alg":"Ed25519","os_session_id":4,)"
            R"("os_session_remote":true,"owner_reach_capable":true})");
}

TEST(MessageTest, EncodesTheOtherWrittenRecords) {
  ResumePayload resume{"s", "a", "i", 7, "p", "", ""};
  EXPECT_EQ(EncodePayload(resume),
            R"({"session_id":"s","attempt_id":"a","instance_id":"i","generation":7,"proof":"p"})");
  EXPECT_EQ(EncodePayload(ResumeStatePayload{"s", "", 0, "", ""}),
            R"({"session_id":"s","generation":0})");
  EXPECT_EQ(EncodePayload(ErrorPayload{"c", "m", "", "", "", 0, 2}),
            R"({"code":"c","message":"m","total":2})");
  EXPECT_EQ(EncodePayload(SessionCodePayload{"s", "123456"}),
            R"({"session_id":"s","code":"123456"})");
  EXPECT_EQ(EncodePayload(ICERestartRequestPayload{"s", "r", 1}),
            R"({"session_id":"s","reason":"r","generation":1})");
  EXPECT_EQ(EncodePayload(ReattachRevokePayload{}), R"({"operator_ids":null})");
  EXPECT_EQ(EncodePayload(ReattachRevokePayload{std::vector<std::string>{"a"}}),
            R"({"operator_ids":["a"]})");
}

TEST(MessageTest, WrittenRecordsReadBack) {
  ResumePayload resume{"s", "a", "i", 18446744073709551615u, "p", "t", "r"};
  auto back = DecodePayload<ResumePayload>(EncodePayload(resume));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generation, 18446744073709551615u);
  EXPECT_EQ(back->transport, "t");
  EXPECT_EQ(EncodePayload(*back), EncodePayload(resume));

  ErrorPayload err{"c", "m", "d", "r", "i", 1, 2};
  auto err_back = DecodePayload<ErrorPayload>(EncodePayload(err));
  ASSERT_TRUE(err_back.has_value());
  EXPECT_EQ(EncodePayload(*err_back), EncodePayload(err));
}

TEST(MessageTest, PayloadDecodingIsStrict) {
  const struct {
    const char* name;
    std::string payload;
    bool ok;
  } kCases[] = {
      {"a record", R"({"session_id":"s","reason":"r","generation":3})", true},
      {"null is the zero record", "null", true},
      {"unknown keys ignored", R"({"session_id":"s","zzz":{"a":[1]}})", true},
      {"empty payload", "", false},
      {"not an object", R"(["s"])", false},
      {"a string", R"("s")", false},
      {"generation as text", R"({"generation":"3"})", false},
      {"negative generation", R"({"generation":-1})", false},
      {"fractional generation", R"({"generation":1.5})", false},
      {"generation past 64 bits", R"({"generation":18446744073709551616})", false},
      {"reason a number", R"({"reason":5})", false},
      {"trailing garbage", R"({"reason":"r"} x)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodePayload<ICERestartRequestPayload>(c.payload).has_value(), c.ok);
  }
}

TEST(MessageTest, KeysMatchExactly) {
  auto p = DecodePayload<SessionCodePayload>(R"({"Session_ID":"x","CODE":"y","code":"z"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->session_id, "");
  EXPECT_EQ(p->code, "z");
}

TEST(MessageTest, NestedRecordsListsTimesAndRawJSON) {
  auto connected = DecodePayload<SessionConnectedPayload>(
      R"({"session_id":"s","admin_id":"a","permissions":["view",null],)"
      R"("turn_credentials":{"urls":["turn:x"],"username":"u","credential":"c"},)"
      R"("path_policy":{"version":2,"relay_kbps":-1}})");
  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  ASSERT_TRUE(connected->permissions.has_value());
  EXPECT_EQ(*connected->permissions, (std::vector<std::string>{"view", ""}));
  ASSERT_TRUE(connected->turn_credentials.has_value());
  EXPECT_EQ(connected->turn_credentials->username, "u");
  ASSERT_TRUE(connected->path_policy.has_value());
  EXPECT_EQ(connected->path_policy->relay_kbps, -1);

  EXPECT_FALSE(DecodePayload<SessionConnectedPayload>(R"({"turn_credentials":"x"})"));
  EXPECT_FALSE(DecodePayload<SessionConnectedPayload>(R"({"path_policy":{"version":-2}})"));
  EXPECT_FALSE(DecodePayload<SessionConnectedPayload>(R"({"permissions":[1]})"));
  EXPECT_FALSE(DecodePayload<MediaGenerationPayload>(R"({"relay":{"limits":[]}})"));

  auto suspended = DecodePayload<SessionSuspendedPayload>(
      R"({"session_id":"s","expires_at":"2026-01-01T00:01:00.5Z"})");
  ASSERT_TRUE(suspended.has_value());
  ASSERT_TRUE(suspended->expires_at.value.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*suspended->expires_at.value), "2026-01-01T00:01:00.5Z");
  EXPECT_FALSE(DecodePayload<SessionSuspendedPayload>(R"({"expires_at":"tomorrow"})"));
  EXPECT_FALSE(DecodePayload<SessionSuspendedPayload>(R"({"expires_at":5})"));

  auto companion =
      DecodePayload<CompanionEnvelope>(R"({"attachment_id":"a","data":{"k": [1, 2]}})");
  ASSERT_TRUE(companion.has_value());
  EXPECT_EQ(companion->data.text, R"({"k":[1,2]})");
}

}  // namespace
}  // namespace qv::signaling
