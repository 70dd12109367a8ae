#include "webrtc/quality/quality_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(QualityStatusTest, SessionStartReport) {
  QualityAdapter adapter(SessionStartQualityConfig());
  adapter.SetManualQuality(1500000, 15, 1.0);
  QualityStatusInput in;
  in.adapter = adapter.GetStatus();
  in.timestamp_ms = 1767225600000;
  const std::string got = json::Write(QualityStatusToJson(in));
  EXPECT_EQ(
      got,
      R"({"config":{"mode":"manual","bitrate":{"mode":"range","value":0,"min":100,"max":30000},)"
      R"("fps":{"mode":"range","value":0,"min":10,"max":30},)"
      R"("scale":{"mode":"range","value":0,"min":75,"max":100},"smoothing_decrease":0.9,)"
      R"("smoothing_increase":0.2,"min_change_percent":5,"min_change_interval":2000},)"
      R"("connection_epoch":"","current":{"bitrate":1500,"fps":15,"scale":1},)"
      R"("estimated_bandwidth":0,"gcc_stats":{"delay_variation":0,"loss_rate":0,)"
      R"("state":"stable"},"manual_fps_max":60,"manual_fps_min":1,"max_bitrate_kbps":100000,)"
      R"("min_scale":0.33,"mode":"manual","origin":"session_start","quality_protocol_version":2,)"
      R"("reason":"session_start","revision":0,"timestamp":1767225600000,"type":"quality_status"})");
}

TEST(QualityStatusTest, AutomaticObject) {
  const struct {
    const char* name;
    AutoStatus in;
    const char* want;
  } kCases[] = {
      {"pending climb and rtt",
       {false, 1500ms, "warmup", 12.5, 2},
       R"({"lan":false,"next_up_ms":1500,"reason":"warmup","rtt_ms":13,"rung":"R2"})"},
      {"climb time passed, no rtt",
       {true, 0ms, "lan", std::nullopt, 4},
       R"({"lan":true,"reason":"lan","rung":"R4"})"},
      {"unknown reason and rung",
       {false, std::nullopt, "mystery", 0.0, 9},
       R"({"lan":false,"reason":"capacity","rung":"R0"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QualityStatusInput in;
    in.adapter = QualityAdapter(DefaultQualityConfig()).GetStatus();
    in.automatic = c.in;
    in.path_policy = PathPolicyStatus{2000, "relay", 3};
    const json::Value v = QualityStatusToJson(in);
    EXPECT_EQ(json::Write(v["auto"]), c.want);
    EXPECT_EQ(v.begin().key(), "auto");
    EXPECT_EQ(json::Write(v["path_policy"]), R"({"ceiling_kbps":2000,"path":"relay","version":3})");
  }
}

}  // namespace
}  // namespace qv::webrtc
