// The "video-pipeline/1" document. Keys are written in the order the
// document declares them; optional keys are left out when empty or absent.
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {

namespace {

json::Value StageCountersJSON(const StageCounters& s) {
  json::Value v = json::Value::object();
  v["calls"] = s.calls;
  v["bytes"] = s.bytes;
  json::PutIfNotEmpty(v, "bytesSemantics", s.bytes_semantics);
  return v;
}

json::Value SubmissionsJSON(const EncoderSubmissionTelemetry& s) {
  json::Value v = json::Value::object();
  v["attempts"] = s.attempts;
  v["successes"] = s.successes;
  v["failures"] = s.failures;
  v["accepted"] = s.accepted;
  v["acceptanceFailures"] = s.acceptance_failures;
  v["acceptanceTimeouts"] = s.acceptance_timeouts;
  return v;
}

void PutRate(json::Value& v, std::string_view key, const std::optional<double>& rate) {
  if (rate) json::PutIfNotZero(v, key, *rate);
}

}  // namespace

json::Value CaptureTelemetrySnapshotJSON(const CaptureTelemetrySnapshot& s) {
  json::Value v = json::Value::object();
  v["instanceId"] = s.instance_id;
  json::PutIfNotEmpty(v, "backend", s.backend);
  v["monitorId"] = s.monitor_id;
  v["width"] = s.width;
  v["height"] = s.height;
  v["format"] = s.format;
  v["configuredFps"] = s.configured_fps;
  v["calls"] = s.calls;
  v["newFrames"] = s.new_frames;
  v["repeatedFrames"] = s.repeated_frames;
  v["timeouts"] = s.timeouts;
  v["errors"] = s.errors;
  v["cachedFrameReturns"] = s.cached_frame_returns;
  v["copyResource"] = StageCountersJSON(s.copy_resource);
  v["mapReadback"] = StageCountersJSON(s.map_readback);
  v["unmapCalls"] = s.unmap_calls;
  PutRate(v, "measuredNewFramesPerSecond", s.measured_new_frames_per_second);
  return v;
}

json::Value EncoderTelemetrySnapshotJSON(const EncoderTelemetrySnapshot& s) {
  json::Value v = json::Value::object();
  v["instanceId"] = s.instance_id;
  json::PutIfNotEmpty(v, "codec", s.codec);
  v["hardware"] = s.hardware;
  v["width"] = s.width;
  v["height"] = s.height;
  v["configuredFps"] = s.configured_fps;
  json::PutIfNotEmpty(v, "inputPath", s.input_path);
  v["gpuConversionAvailable"] = s.gpu_conversion_available;
  v["instrumented"] = s.instrumented;
  json::PutListIfNotEmpty(v, "unsupportedMetrics", s.unsupported_metrics);
  if (s.submissions) v["submissions"] = SubmissionsJSON(*s.submissions);
  v["calls"] = s.calls;
  v["bgraInputs"] = s.bgra_inputs;
  v["rgbaInputs"] = s.rgba_inputs;
  v["encodeAttempts"] = s.encode_attempts;
  v["encodeSuccesses"] = s.encode_successes;
  v["encodeFailures"] = s.encode_failures;
  v["needMoreInput"] = s.need_more_input;
  v["outputFrames"] = s.output_frames;
  v["outputBytes"] = s.output_bytes;
  v["keyframes"] = s.keyframes;
  v["errors"] = s.errors;
  v["gpuConversions"] = StageCountersJSON(s.gpu_conversions);
  v["gpuFailures"] = s.gpu_failures;
  v["cpuBgraConversions"] = s.cpu_bgra_conversions;
  v["cpuRgbaConversions"] = s.cpu_rgba_conversions;
  PutRate(v, "measuredFramesPerSecond", s.measured_frames_per_second);
  return v;
}

json::Value VideoPipelineSnapshotJSON(const VideoPipelineSnapshot& s) {
  json::Value v = json::Value::object();
  v["schema"] = s.schema;
  v["generatedAt"] = FormatRFC3339Nano(s.generated_at);
  v["pid"] = s.pid;
  v["liveCaptures"] = s.live_captures;
  v["liveEncoders"] = s.live_encoders;
  v["createdCaptures"] = s.created_captures;
  v["releasedCaptures"] = s.released_captures;
  v["createdEncoders"] = s.created_encoders;
  v["releasedEncoders"] = s.released_encoders;
  v["instrumentedEncoderCodecs"] = s.instrumented_encoder_codecs;
  v["encoderRegistrySemantics"] = s.encoder_registry_semantics;
  json::Value captures = json::Value::array();
  for (const auto& c : s.captures) captures.push_back(CaptureTelemetrySnapshotJSON(c));
  v["captures"] = std::move(captures);
  json::Value encoders = json::Value::array();
  for (const auto& e : s.encoders) encoders.push_back(EncoderTelemetrySnapshotJSON(e));
  v["encoders"] = std::move(encoders);
  return v;
}

}  // namespace qv::video
