#include "webrtc/quality/quality_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::webrtc {
namespace {

// Records which way each request took; answers nothing itself.
class RecordingWays final : public QualityRequestWays {
 public:
  void Manual(const QualityRequestV2& r) override { took.push_back("manual " + r.request_id); }
  void ExplicitAuto(const QualityRequestV2& r) override {
    took.push_back("explicit " + r.request_id);
  }
  void AutoScale(const QualityRequestV2& r) override { took.push_back("scale " + r.request_id); }
  void Fast(const QualityRequestV2& r) override { took.push_back("fast " + r.request_id); }
  void EpochChanged() override { took.push_back("epoch changed"); }
  std::vector<std::string> took;
};

class QualityProtocolTest : public ::testing::Test {
 protected:
  json::Value Handle(std::string_view text) {
    const std::size_t before = sent_.size();
    HandleQualityRequest(arbiter_, ways_, json::Value::parse(text));
    if (sent_.size() == before) return nullptr;
    EXPECT_EQ(sent_.size(), before + 1) << "one answer at most";
    return json::Value::parse(sent_.back());
  }

  std::vector<std::string> sent_;
  QualityArbiter arbiter_{[this](std::string_view b) { sent_.emplace_back(b); }};
  RecordingWays ways_;
};

std::string Config(std::string_view patch) {
  json::Value c = json::Value::parse(R"({"mode":"full_auto",
    "bitrate":{"mode":"range","value":0,"min":100,"max":30000},
    "fps":{"mode":"range","value":0,"min":10,"max":30},
    "scale":{"mode":"range","value":0,"min":75,"max":100},
    "smoothing_decrease":0.9,"smoothing_increase":0.2,"min_change_percent":5,
    "min_change_interval":2000})");
  c.merge_patch(json::Value::parse(patch));
  return c.dump();
}

TEST_F(QualityProtocolTest, ChecksInOrderAndRoutes) {
  const std::string e = R"("type":"quality_request","connection_epoch":"E1",)";
  const struct {
    const char* name;
    std::string body;  // members after the epoch
    const char* want;  // "rejected: reason", a way, or "" for no answer at all
  } kCases[] = {
      {"manual with values",
       R"("request_id":"a","mode":"manual","bitrate":4000,"fps":30,"scale":0.5)", "manual a"},
      {"bitrate and fps 0 are absent", R"("request_id":"a","mode":"manual","bitrate":0,"fps":0)",
       "manual a"},
      {"limits pass", R"("request_id":"a","mode":"manual","bitrate":100000,"fps":60,"scale":0.3)",
       "manual a"},
      {"capitalised member names", R"("Request_ID":"a","MODE":"manual")", "manual a"},
      {"capital mode value", R"("request_id":"a","mode":"MANUAL")", "rejected: invalid mode"},
      {"unknown mode", R"("request_id":"a","mode":"turbo")", "rejected: invalid mode"},
      {"bitrate -5", R"("request_id":"a","mode":"manual","bitrate":-5)",
       "rejected: bitrate outside supported limits"},
      {"bitrate 100001", R"("request_id":"a","mode":"manual","bitrate":100001)",
       "rejected: bitrate outside supported limits"},
      {"fps 61", R"("request_id":"a","mode":"manual","fps":61)", "rejected: unsupported fps"},
      {"scale 0.29", R"("request_id":"a","mode":"manual","scale":0.29)",
       "rejected: scale outside supported limits"},
      {"scale 0 is present", R"("request_id":"a","mode":"manual","scale":0)",
       "rejected: scale outside supported limits"},
      {"scale null is absent", R"("request_id":"a","mode":"manual","scale":null)", "manual a"},
      {"monitor -1",
       R"("request_id":"a","mode":"manual","monitor_scales":[{"monitor_id":-1,"scale":0.5}])",
       "rejected: monitor scale outside supported limits"},
      {"duplicate monitor",
       R"("request_id":"a","mode":"manual","monitor_scales":[{"monitor_id":2,"scale":0.5},{"monitor_id":2,"scale":0.6}])",
       "rejected: duplicate monitor scale"},
      {"bitrate as text", R"("request_id":"a","mode":"manual","bitrate":"4000")",
       "rejected: malformed quality request"},
      {"fraction for an integer", R"("request_id":"a","mode":"manual","fps":29.97)",
       "rejected: malformed quality request"},
      {"non-boolean fast", R"("request_id":"a","mode":"manual","fast":1)",
       "rejected: malformed quality request"},
      {"malformed with a 129-byte id",
       R"("request_id":")" + std::string(129, 'x') + R"(","mode":"manual","bitrate":"x")", ""},
      {"missing id", R"("mode":"manual")", ""},
      {"fast false alone", R"("request_id":"a","fast":false)", "fast a"},
      {"auto scale", R"("request_id":"a","mode":"auto_settings","scale":0.5)", "scale a"},
      {"auto monitor scale",
       R"("request_id":"a","mode":"full_auto","monitor_scales":[{"monitor_id":1,"scale":0.5}])",
       "scale a"},
      {"auto with empty monitor list", R"("request_id":"a","mode":"full_auto","monitor_scales":[])",
       "explicit a"},
      {"auto with config ignores scale",
       R"("request_id":"a","mode":"auto_settings","scale":0.5,"config":)" + Config("{}"),
       "explicit a"},
      {"auto without anything", R"("request_id":"a","mode":"full_auto")", "explicit a"},
      {"config fps min 0",
       R"("request_id":"a","mode":"full_auto","config":)" + Config(R"({"fps":{"min":0}})"),
       "rejected: fps config outside supported limits"},
      {"config without scale",
       R"("request_id":"a","mode":"full_auto","config":)" + Config(R"({"scale":null})"),
       R"(rejected: invalid scale mode "")"},
      {"config mode",
       R"("request_id":"a","mode":"full_auto","config":)" + Config(R"({"mode":"x"})"),
       R"(rejected: invalid quality mode "x")"},
      // Several parameters wrong at once: always the first in the fixed
      // order bitrate, fps, scale.
      {"config errors in a fixed order",
       R"("request_id":"a","mode":"full_auto","config":)" +
           Config(R"({"scale":{"mode":"zoom"},"fps":{"min":50,"max":40},"bitrate":{"min":-1}})"),
       "rejected: negative bitrate bound"},
      {"config smoothing",
       R"("request_id":"a","mode":"full_auto","config":)" + Config(R"({"smoothing_increase":1.5})"),
       "rejected: smoothing alpha outside [0,1]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ways_.took.clear();
    // A fresh peer for each case, so the epoch pin and ledger start empty.
    std::vector<std::string> sent;
    QualityArbiter arbiter([&](std::string_view b) { sent.emplace_back(b); });
    HandleQualityRequest(arbiter, ways_, json::Value::parse("{" + e + c.body + "}"));
    const std::string want = c.want;
    if (want.rfind("rejected: ", 0) == 0) {
      ASSERT_EQ(sent.size(), 1u);
      const auto a = json::Value::parse(sent[0]);
      EXPECT_EQ(a["status"], "rejected");
      EXPECT_EQ(a["reason"], want.substr(10));
      EXPECT_EQ(a["revision"], 0);
      EXPECT_TRUE(ways_.took.empty());
    } else if (want.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(ways_.took.empty());
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(ways_.took, std::vector<std::string>{want});
    }
  }
}

TEST_F(QualityProtocolTest, AnswersCarryTheDeclaredMembersInOrder) {
  const json::Value a =
      Handle(R"({"type":"quality_request","request_id":"r1","connection_epoch":"E","mode":"x"})");
  EXPECT_EQ(a.dump(),
            R"({"connection_epoch":"E","mode":"x","origin":"user","reason":"invalid mode",)"
            R"("request_id":"r1","revision":0,"status":"rejected","type":"quality_result"})");
  EffectiveQuality eff{4000, "H264", 30, "software", 1920, 1080, 1.0, true};
  arbiter_.TerminalResult({"E", "r2", "manual"}, "applied", "manual quality request applied", eff,
                          true);
  EXPECT_EQ(sent_.back(),
            R"({"connection_epoch":"E","effective":{"bitrate":4000,"codec":"H264","fps":30,)"
            R"("hardware":false,"hardware_status":"software","height":1080,"scale":1,)"
            R"("seamless":true,"width":1920},"mode":"manual","origin":"user",)"
            R"("reason":"manual quality request applied","request_id":"r2","revision":1,)"
            R"("status":"applied","type":"quality_result"})");
}

TEST_F(QualityProtocolTest, RepeatsGetTheFirstAnswerByteForByteUntilForgotten) {
  const std::string first =
      R"({"type":"quality_request","request_id":"r","connection_epoch":"E","mode":"bad"})";
  Handle(first);
  const std::string answer = sent_.back();
  // Same key, different content: the stored answer again, no way taken.
  Handle(R"({"type":"quality_request","request_id":"r","connection_epoch":"E","mode":"manual"})");
  EXPECT_EQ(sent_.back(), answer);
  EXPECT_TRUE(ways_.took.empty());
  // 64 newer answers push it out of the ledger.
  for (int i = 0; i < 64; ++i) {
    arbiter_.TerminalResult({"E", "n" + std::to_string(i), "manual"}, "rejected", "x", std::nullopt,
                            false);
  }
  Handle(R"({"type":"quality_request","request_id":"r","connection_epoch":"E","mode":"manual"})");
  EXPECT_EQ(ways_.took, std::vector<std::string>{"manual r"});
}

TEST_F(QualityProtocolTest, TheFirstEpochIsPinnedEvenWhenRejected) {
  Handle(R"({"type":"quality_request","request_id":"a","connection_epoch":"E1","mode":"bad"})");
  arbiter_.TerminalResult({"E1", "b", "manual"}, "applied", "ok", std::nullopt, true);
  for (const char* id : {"c", "d"}) {
    const json::Value a = Handle(std::string(R"({"type":"quality_request","request_id":")") + id +
                                 R"(","connection_epoch":"E2","mode":"manual"})");
    EXPECT_EQ(a["status"], "superseded");
    EXPECT_EQ(a["reason"], "connection epoch changed");
    EXPECT_EQ(a["revision"], 1);
  }
  EXPECT_EQ(ways_.took, (std::vector<std::string>{"epoch changed", "epoch changed"}));
  EXPECT_EQ(arbiter_.Snapshot().epoch, "E1");
  // A repeat of a superseded request is not a new epoch change.
  Handle(R"({"type":"quality_request","request_id":"c","connection_epoch":"E2","mode":"manual"})");
  EXPECT_EQ(ways_.took.size(), 2u);
}

TEST_F(QualityProtocolTest, RevisionMetaAndSuppressedAutomaticCommits) {
  EXPECT_EQ(arbiter_.Snapshot().origin, "session_start");
  EXPECT_EQ(arbiter_.Snapshot().reason, "session_start");
  arbiter_.RecordCommit("auto_adaptation", "bandwidth adaptation committed");
  EXPECT_EQ(arbiter_.Snapshot().revision, 1u);
  arbiter_.SetSuppressAuto(true);
  arbiter_.RecordCommit("auto_adaptation", "bandwidth adaptation committed");
  EXPECT_EQ(arbiter_.Snapshot().revision, 1u);
  arbiter_.SetSuppressAuto(false);
  EXPECT_EQ(arbiter_.TerminalResult({"E", "x", "manual"}, "applied", "r", std::nullopt, true), 2u);
  EXPECT_EQ(arbiter_.Snapshot().origin, "user");
}

TEST(QualityRequestTest, PrintedForm) {
  QualityRequestV2 r;
  r.request_id = "a";
  r.connection_epoch = "E";
  r.mode = "manual";
  r.preset_id = "  hd \n";
  EXPECT_EQ(r.String(), "quality_request(id=a epoch=E mode=manual preset=hd)");
}

}  // namespace
}  // namespace qv::webrtc
