#include "webrtc/diagnostics/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.h"

namespace qv::webrtc::diagnostics {
namespace {

std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(MessagesTest, CapabilitiesOmitTheLastThreeWhenFalse) {
  EXPECT_EQ(BuildCapabilities({}).value(),
            R"({"type":"capabilities","diagnostics_v1":true,"installed_broker":false,)"
            R"("capture_sources_v1":false,"capture_console_v1":false})");
  CapabilityFlags all{true, true, true, true, true, true};
  EXPECT_EQ(BuildCapabilities(all).value(),
            R"({"type":"capabilities","diagnostics_v1":true,"installed_broker":true,)"
            R"("capture_sources_v1":true,"capture_console_v1":true,"fast_mode_v1":true,)"
            R"("audio_v1":true,"relative_mouse_v1":true})");
}

TEST(MessagesTest, AgentStatsInItsOrder) {
  AgentStats s;
  s.bytes_sent = 1000;
  s.frames_sent = 30;
  s.rr_loss = 0.25;
  EXPECT_EQ(BuildAgentStats(s).value(),
            R"({"bytes_sent":1000,"fir_count":0,"frames_dropped":0,"frames_sent":30,)"
            R"("pli_count":0,"rr_jitter":0,"rr_loss":0.25,"type":"agent_stats"})");
  s.capture_unusable_since_ms = 1700000000000;
  EXPECT_THAT(
      BuildAgentStats(s).value(),
      testing::HasSubstr(R"("bytes_sent":1000,"capture_unusable_since_ms":1700000000000,)"));
}

TEST(MessagesTest, SnapshotKeysInDeclaredOrder) {
  Diagnostics d;
  d.generated_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  json::Value v = DiagnosticsJson(d);
  EXPECT_THAT(Keys(v),
              testing::ElementsAre("schema", "available", "generatedAt", "generatedAtUnixMs",
                                   "source", "encoder", "counters", "selectedPair", "processMedia",
                                   "videoPipeline", "sessionMedia", "inputGate"));
  EXPECT_EQ(v["generatedAt"], "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(v["generatedAtUnixMs"], 1767225600123);
  EXPECT_EQ(v["source"], "host");
  EXPECT_EQ(json::Write(v["encoder"]),
            R"({"available":false,"hardware":"unknown","bitrate":0,"fps":0,"scale":0,)"
            R"("nativeWidth":0,"nativeHeight":0,"captureFps":0})");
  EXPECT_THAT(Keys(v["counters"]),
              testing::ElementsAre("bytesSent", "framesSent", "framesDropped", "pliCount",
                                   "firCount", "retiredEncoders", "staleWriteCandidates",
                                   "currentGenerationId", "idleEncodeSkips", "idleClockAdvances",
                                   "idleHeartbeatEncodes", "publishedRevisionChanges", "trackBinds",
                                   "trackUnbinds", "idleEligibility"));

  EncoderDiagnostics mon;
  mon.available = true;
  mon.codec = "H264";
  mon.sps = ObservedSPSDiagnostics{.profile_idc = 66,
                                   .constraint_flags = 0xe0,
                                   .level_idc = 31,
                                   .source = "encoder",
                                   .receiver_ceiling = "3.1",
                                   .receiver_ceiling_assumed = false};
  d.monitors = {mon};
  d.tracks = {TrackDiagnostics{.track_id = 4,
                               .monitor_id = 2,
                               .primary = true,
                               .producers = 1,
                               .codec = "",
                               .encoder = "",
                               .hardware = "software"}};
  d.ice_outcome = MediaOutcome{};
  d.audio = json::Value::object();
  v = DiagnosticsJson(d);
  EXPECT_THAT(Keys(v),
              testing::ElementsAre("schema", "available", "generatedAt", "generatedAtUnixMs",
                                   "source", "encoder", "monitors", "tracks", "counters",
                                   "selectedPair", "iceOutcome", "processMedia", "videoPipeline",
                                   "sessionMedia", "inputGate", "audio"));
  EXPECT_EQ(json::Write(v["monitors"][0]["sps"]),
            R"({"profileLevelId":"42e01f","profileIdc":66,"constraintFlags":224,"levelIdc":31,)"
            R"("source":"encoder","receiverCeiling":"3.1"})");
  EXPECT_EQ(json::Write(v["tracks"][0]),
            R"({"trackId":4,"monitorId":2,"primary":true,"producers":1,"hardware":"software"})");
}

TEST(MessagesTest, StatusCarriesTheCanaryOnlyWhenGiven) {
  Diagnostics d;
  auto with = json::Parse(BuildDiagnosticsStatus("diag-canary-0001", d).value()).value();
  EXPECT_THAT(Keys(with), testing::ElementsAre("type", "schema", "request_id", "diagnostics"));
  auto without = json::Parse(BuildDiagnosticsStatus("", d).value()).value();
  EXPECT_THAT(Keys(without), testing::ElementsAre("type", "schema", "diagnostics"));
}

TEST(MessagesTest, AgentStatsFollowThePrimaryNotTheFirstVideoStream) {
  namespace stats = rtc::peer::stats;
  auto out = [](std::uint32_t ssrc, std::uint64_t bytes) {
    stats::OutboundRtp o;
    o.id = Sprintf("OT%d", ssrc);
    o.ssrc = ssrc;
    o.kind = "video";
    o.bytes_sent = bytes;
    o.frames_sent = bytes / 100;
    return o;
  };
  auto rr = [](std::uint32_t ssrc, double loss) {
    stats::RemoteInboundRtp r;
    r.id = Sprintf("RI%d", ssrc);
    r.ssrc = ssrc;
    r.kind = "video";
    r.fraction_lost = loss;
    r.jitter = 0.004;
    return r;
  };
  stats::Report report;
  // The monitor's stream comes first in the report.
  report.entries = {out(222, 5000), rr(222, 0.5), out(111, 9000), rr(111, 0.01)};
  AgentStats s = AgentStatsFromReport(report, 111);
  EXPECT_EQ(s.bytes_sent, 9000u);
  EXPECT_EQ(s.frames_sent, 90u);
  EXPECT_DOUBLE_EQ(s.rr_loss, 0.01);
  EXPECT_DOUBLE_EQ(s.rr_jitter, 0.004);
  // Without the primary's SSRC two video streams are ambiguous: no figures.
  EXPECT_EQ(AgentStatsFromReport(report, 0).bytes_sent, 0u);
  EXPECT_DOUBLE_EQ(AgentStatsFromReport(report, 0).rr_loss, 0);
  stats::Report one;
  one.entries = {out(111, 9000), rr(111, 0.01)};
  EXPECT_EQ(AgentStatsFromReport(one, 0).bytes_sent, 9000u);
  EXPECT_EQ(AgentStatsFromReport(one, 333).bytes_sent, 0u);
}

}  // namespace
}  // namespace qv::webrtc::diagnostics
