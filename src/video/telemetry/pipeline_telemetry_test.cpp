#include "video/telemetry/pipeline_telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"

namespace qv::video {
namespace {

using namespace std::chrono_literals;

std::string SnapshotText(const TelemetryRegistry& registry) {
  return json::Write(VideoPipelineSnapshotJSON(registry.Snapshot()));
}

class RegistryTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  TelemetryRegistry registry_{clock_};
};

TEST_F(RegistryTest, InstanceIdsAreSharedByCapturesAndEncodersAndStartAtOne) {
  auto capture = registry_.RegisterCapture("screencapturekit", 640, 480, 30);
  auto encoder = registry_.RegisterEncoder("VP8", "software", 640, 480, 30);
  auto capture2 = registry_.RegisterCapture("screencapturekit", 640, 480, 30);
  EXPECT_EQ(capture->id(), 1u);
  EXPECT_EQ(encoder->id(), 2u);
  EXPECT_EQ(capture2->id(), 3u);
  // Released ids are not handed out again.
  encoder->Release();
  EXPECT_EQ(registry_.RegisterEncoder("VP8", "software", 1, 1, 1)->id(), 4u);
}

TEST_F(RegistryTest, EmptySnapshotStillListsTheInstrumentedCodecs) {
  const std::string want =
      Sprintf(R"({"schema":"video-pipeline/1","generatedAt":"2026-01-01T00:00:00Z","pid":%d,)"
              R"("liveCaptures":0,"liveEncoders":0,"createdCaptures":0,"releasedCaptures":0,)"
              R"("createdEncoders":0,"releasedEncoders":0,)"
              R"("instrumentedEncoderCodecs":["H264","H265","VP8"],)"
              R"("encoderRegistrySemantics":"live instrumented encoder instances only; an empty )"
              R"(encoders list means no encoder is currently live, not that encoder support is )"
              R"(absent; see instrumentedEncoderCodecs","captures":[],"encoders":[]})",
              static_cast<int>(::getpid()));
  EXPECT_EQ(SnapshotText(registry_), want);
}

TEST_F(RegistryTest, SnapshotWritesEveryRecordInDeclaredKeyOrder) {
  auto capture = registry_.RegisterCapture("screencapturekit", 1920, 1080, 60);
  capture->SetMonitorID(3);
  for (int i = 0; i < 3; ++i) capture->IncCall();
  capture->IncNew();
  capture->IncNew();
  capture->IncRepeated();
  capture->IncError();
  capture->IncCached();
  capture->AddCopy(8294400);
  capture->AddCopy(0);   // counts the call, not bytes
  capture->AddCopy(-5);  // likewise
  capture->AddMapReadback(100);
  capture->AddUnmap();

  auto vp8 = registry_.RegisterEncoder("VP8", "software", 640, 480, 30);
  vp8->SetInputPath("rgba", false);
  vp8->IncCall();
  vp8->IncRGBAInput();
  vp8->IncEncodeAttempt();
  vp8->IncEncodeSuccess();
  vp8->IncNeedMoreInput();
  vp8->AddOutput(1000, true);
  vp8->AddOutput(500, false);
  vp8->AddOutput(0, false);

  auto h264 = registry_.RegisterEncoder("H264", "hardware", 1280, 720, 30);
  h264->EnableSubmissionMetrics();
  h264->IncSubmitAttempt();
  h264->IncSubmitAttempt();
  h264->IncSubmitSuccess();
  h264->IncSubmitFailure();
  h264->IncAccepted();
  h264->IncAcceptanceFailure();
  h264->IncAcceptanceTimeout();
  h264->IncBGRAInput();
  h264->IncEncodeFailure();
  h264->IncError();
  h264->SetGPUStats(5, 1, 100, 200, 7, 8);

  clock_.Advance(4s);
  const std::string want = Sprintf(
      R"({"schema":"video-pipeline/1","generatedAt":"2026-01-01T00:00:04Z","pid":%d,)"
      R"("liveCaptures":1,"liveEncoders":2,"createdCaptures":1,"releasedCaptures":0,)"
      R"("createdEncoders":2,"releasedEncoders":0,)"
      R"("instrumentedEncoderCodecs":["H264","H265","VP8"],)"
      R"("encoderRegistrySemantics":"live instrumented encoder instances only; an empty )"
      R"(encoders list means no encoder is currently live, not that encoder support is )"
      R"(absent; see instrumentedEncoderCodecs",)"
      R"("captures":[{"instanceId":1,"backend":"screencapturekit","monitorId":3,)"
      R"("width":1920,"height":1080,"format":"BGRA","configuredFps":60,"calls":3,)"
      R"("newFrames":2,"repeatedFrames":1,"timeouts":0,"errors":1,"cachedFrameReturns":1,)"
      R"("copyResource":{"calls":3,"bytes":8294400,"bytesSemantics":"logical-frame-bytes"},)"
      R"("mapReadback":{"calls":1,"bytes":100,"bytesSemantics":"logical-frame-bytes"},)"
      R"("unmapCalls":1,"measuredNewFramesPerSecond":0.5}],)"
      R"("encoders":[{"instanceId":2,"codec":"VP8","hardware":"software","width":640,)"
      R"("height":480,"configuredFps":30,"inputPath":"rgba","gpuConversionAvailable":false,)"
      R"("instrumented":true,"unsupportedMetrics":["gpuConversions","gpuFailures",)"
      R"("cpuBgraConversions","cpuRgbaConversions"],"calls":1,"bgraInputs":0,"rgbaInputs":1,)"
      R"("encodeAttempts":1,"encodeSuccesses":1,"encodeFailures":0,"needMoreInput":1,)"
      R"("outputFrames":3,"outputBytes":1500,"keyframes":1,"errors":0,)"
      R"("gpuConversions":{"calls":0,"bytes":0},"gpuFailures":0,"cpuBgraConversions":0,)"
      R"("cpuRgbaConversions":0,"measuredFramesPerSecond":0.75},)"
      R"({"instanceId":3,"codec":"H264","hardware":"hardware","width":1280,"height":720,)"
      R"("configuredFps":30,"gpuConversionAvailable":false,"instrumented":true,)"
      R"("submissions":{"attempts":2,"successes":1,"failures":1,"accepted":1,)"
      R"("acceptanceFailures":1,"acceptanceTimeouts":1},"calls":0,"bgraInputs":1,)"
      R"("rgbaInputs":0,"encodeAttempts":0,"encodeSuccesses":0,"encodeFailures":1,)"
      R"("needMoreInput":0,"outputFrames":0,"outputBytes":0,"keyframes":0,"errors":1,)"
      R"("gpuConversions":{"calls":5,"bytes":300},"gpuFailures":1,"cpuBgraConversions":7,)"
      R"("cpuRgbaConversions":8}]})",
      static_cast<int>(::getpid()));
  EXPECT_EQ(SnapshotText(registry_), want);
}

TEST_F(RegistryTest, SettersReplaceMetadataAndFractionalTimesKeepTheirDigits) {
  auto capture = registry_.RegisterCapture("", 10, 10, 5);
  auto encoder = registry_.RegisterEncoder("", "unknown", 10, 10, 5);
  const auto before = registry_.Snapshot();
  ASSERT_EQ(before.captures.size(), 1u);
  EXPECT_EQ(before.captures[0].monitor_id, -1);  // until set
  EXPECT_EQ(json::Write(CaptureTelemetrySnapshotJSON(before.captures[0])).find("backend"),
            std::string::npos);
  EXPECT_EQ(json::Write(EncoderTelemetrySnapshotJSON(before.encoders[0])).find("\"codec\""),
            std::string::npos);

  capture->SetBackend("x11");
  capture->SetMonitorID(7);
  encoder->SetHardware("software");
  encoder->SetInputPath("bgra", true);
  clock_.Advance(1500ms + 250us);
  const auto after = registry_.Snapshot();
  EXPECT_EQ(after.captures[0].backend, "x11");
  EXPECT_EQ(after.captures[0].monitor_id, 7);
  EXPECT_EQ(after.encoders[0].hardware, "software");
  EXPECT_EQ(after.encoders[0].input_path, "bgra");
  EXPECT_TRUE(after.encoders[0].gpu_conversion_available);
  EXPECT_EQ(json::Value(VideoPipelineSnapshotJSON(after))["generatedAt"],
            "2026-01-01T00:00:01.50025Z");
}

TEST_F(RegistryTest, UnsupportedMetricsDefaultForEveryCodecButH264) {
  const std::vector<std::string> kDefault = {"gpuConversions", "gpuFailures", "cpuBgraConversions",
                                             "cpuRgbaConversions"};
  const struct {
    const char* codec;
    std::vector<std::string> set;  // empty: SetUnsupportedMetrics not called
    std::vector<std::string> want;
  } kCases[] = {
      {"VP8", {}, kDefault},
      {"H265", {}, kDefault},
      {"H264", {}, {}},
      {"h264", {}, {}},  // compared in capitals
      {"H264", {"submissions"}, {"submissions"}},
      {"H265", {"submissions", "gpuConversions"}, {"submissions", "gpuConversions"}},
      {"", {}, kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.codec);
    auto record = registry_.RegisterEncoder(c.codec, "software", 2, 2, 30);
    if (!c.set.empty()) record->SetUnsupportedMetrics(c.set);
    EXPECT_EQ(record->Snapshot(clock_.Monotonic()).unsupported_metrics, c.want);
    record->Release();
  }
}

TEST_F(RegistryTest, SetGPUStatsStoresInsteadOfAdding) {
  auto record = registry_.RegisterEncoder("H264", "hardware", 2, 2, 30);
  record->SetGPUStats(10, 2, 1000, 24, 3, 4);
  record->SetGPUStats(11, 0, 5, 6, 1, 0);
  auto s = record->Snapshot(clock_.Monotonic());
  EXPECT_EQ(s.gpu_conversions, (StageCounters{11, 11, ""}));
  EXPECT_EQ(s.gpu_failures, 0u);
  EXPECT_EQ(s.cpu_bgra_conversions, 1u);
  EXPECT_EQ(s.cpu_rgba_conversions, 0u);
  // A sum beyond 64 bits saturates rather than wrapping to a small number.
  record->SetGPUStats(1, 0, UINT64_MAX - 1, 5, 0, 0);
  EXPECT_EQ(record->Snapshot(clock_.Monotonic()).gpu_conversions.bytes, UINT64_MAX);
}

TEST_F(RegistryTest, ReleaseRemovesOnceAndLaterCountingIsHarmless) {
  auto capture = registry_.RegisterCapture("screencapturekit", 8, 8, 30);
  auto encoder = registry_.RegisterEncoder("VP8", "software", 8, 8, 30);
  auto kept = registry_.RegisterEncoder("H265", "hardware", 8, 8, 30);

  capture->Release();
  capture->Release();
  Release(encoder);
  Release(encoder.get());
  EXPECT_TRUE(capture->released());
  EXPECT_TRUE(encoder->released());
  EXPECT_FALSE(kept->released());
  // The owner may still count into a released record.
  capture->IncCall();
  encoder->AddOutput(10, true);

  const auto s = registry_.Snapshot();
  EXPECT_EQ(s.live_captures, 0);
  EXPECT_EQ(s.live_encoders, 1);
  EXPECT_EQ(s.created_captures, 1u);
  EXPECT_EQ(s.released_captures, 1u);
  EXPECT_EQ(s.created_encoders, 2u);
  EXPECT_EQ(s.released_encoders, 1u);
  ASSERT_EQ(s.encoders.size(), 1u);
  EXPECT_EQ(s.encoders[0].instance_id, kept->id());

  // Absent records are ignored.
  Release(std::shared_ptr<CaptureTelemetry>());
  Release(static_cast<EncoderTelemetry*>(nullptr));
}

TEST(RegistryLifetimeTest, RecordOutlivingItsRegistryReleasesQuietly) {
  FakeClock clock;
  std::shared_ptr<EncoderTelemetry> survivor;
  {
    TelemetryRegistry registry(clock);
    survivor = registry.RegisterEncoder("VP8", "software", 2, 2, 30);
  }
  survivor->IncCall();
  survivor->Release();
  EXPECT_TRUE(survivor->released());
}

TEST(MeasuredRateTest, AbsentUnlessCountAndTimeArePositive) {
  const struct {
    const char* name;
    std::uint64_t count;
    std::chrono::nanoseconds elapsed;
    std::optional<double> want;
  } kCases[] = {
      {"no frames", 0, 10s, std::nullopt},
      {"no time", 5, 0ns, std::nullopt},
      {"clock went back", 5, -1s, std::nullopt},
      {"two per second", 10, 5s, 2.0},
      {"sub-second", 3, 1500ms, 2.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MeasuredRate(c.count, c.elapsed), c.want);
  }
}

TEST_F(RegistryTest, RecordWithoutOutputHasNoRateKey) {
  auto encoder = registry_.RegisterEncoder("VP8", "software", 2, 2, 30);
  auto capture = registry_.RegisterCapture("screencapturekit", 2, 2, 30);
  encoder->IncCall();
  capture->IncCall();
  clock_.Advance(10s);
  const std::string text = SnapshotText(registry_);
  EXPECT_EQ(text.find("measuredFramesPerSecond"), std::string::npos);
  EXPECT_EQ(text.find("measuredNewFramesPerSecond"), std::string::npos);
}

TEST_F(RegistryTest, CountersStayExactUnderManyThreads) {
  auto capture = registry_.RegisterCapture("screencapturekit", 2, 2, 30);
  auto encoder = registry_.RegisterEncoder("H264", "hardware", 2, 2, 30);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop_snapshots{false};
  std::thread snapshotter([&] {
    // Snapshots race the counting; each must still see sane values.
    while (!stop_snapshots.load()) {
      const auto s = registry_.Snapshot();
      ASSERT_EQ(s.captures.size(), 1u);
      ASSERT_LE(s.captures[0].calls, std::uint64_t{kThreads} * kPerThread);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        capture->IncCall();
        capture->IncNew();
        capture->AddCopy(4);
        encoder->IncCall();
        encoder->AddOutput(3, i % 10 == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  stop_snapshots = true;
  snapshotter.join();

  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kPerThread;
  const auto c = capture->Snapshot(clock_.Monotonic());
  EXPECT_EQ(c.calls, kTotal);
  EXPECT_EQ(c.new_frames, kTotal);
  EXPECT_EQ(c.copy_resource.calls, kTotal);
  EXPECT_EQ(c.copy_resource.bytes, 4 * kTotal);
  const auto e = encoder->Snapshot(clock_.Monotonic());
  EXPECT_EQ(e.calls, kTotal);
  EXPECT_EQ(e.output_frames, kTotal);
  EXPECT_EQ(e.output_bytes, 3 * kTotal);
  EXPECT_EQ(e.keyframes, kTotal / 10);
}

TEST_F(RegistryTest, ConcurrentRegistrationsAndReleasesBalance) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto capture = registry_.RegisterCapture("screencapturekit", 2, 2, 30);
        auto encoder = registry_.RegisterEncoder("VP8", "software", 2, 2, 30);
        ids[t].push_back(capture->id());
        ids[t].push_back(encoder->id());
        // Two releasers of one record still count one release.
        std::thread twin([&] { capture->Release(); });
        capture->Release();
        twin.join();
        if (i % 2 == 0) encoder->Release();
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto s = registry_.Snapshot();
  constexpr std::uint64_t kMade = std::uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(s.created_captures, kMade);
  EXPECT_EQ(s.released_captures, kMade);
  EXPECT_EQ(s.created_encoders, kMade);
  EXPECT_EQ(s.released_encoders, kMade / 2);
  EXPECT_EQ(s.live_captures, 0);
  EXPECT_EQ(s.live_encoders, static_cast<std::int64_t>(kMade / 2));
  // Every id once, 1..2·kMade.
  std::vector<std::uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2 * kMade);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  // The live list comes out in ascending id.
  for (std::size_t i = 1; i < s.encoders.size(); ++i) {
    ASSERT_LT(s.encoders[i - 1].instance_id, s.encoders[i].instance_id);
  }
}

TEST(ProcessRegistryTest, RegisterAndReleaseThroughTheProcessRegistry) {
  const auto before = SnapshotVideoPipeline();
  auto capture = RegisterCaptureTelemetry("screencapturekit", 4, 4, 60);
  auto encoder = RegisterEncoderTelemetry("VP8", "software", 4, 4, 60);
  auto during = SnapshotVideoPipeline();
  EXPECT_EQ(during.created_captures, before.created_captures + 1);
  EXPECT_EQ(during.created_encoders, before.created_encoders + 1);
  EXPECT_EQ(during.live_captures, before.live_captures + 1);
  EXPECT_EQ(during.live_encoders, before.live_encoders + 1);
  EXPECT_EQ(encoder->id(), capture->id() + 1);
  Release(capture);
  Release(encoder);
  const auto after = SnapshotVideoPipeline();
  EXPECT_EQ(after.released_captures, before.released_captures + 1);
  EXPECT_EQ(after.released_encoders, before.released_encoders + 1);
  EXPECT_EQ(after.live_captures, before.live_captures);
  EXPECT_EQ(after.live_encoders, before.live_encoders);
  EXPECT_EQ(after.pid, static_cast<std::int64_t>(::getpid()));
}

}  // namespace
}  // namespace qv::video
