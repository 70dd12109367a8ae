// Counters that make the video pipeline visible in diagnostics: one record
// per live capture source and one per live encoder, kept in a process-wide
// registry and turned into the "video-pipeline/1" document on demand.
//
// A source or encoder registers its record when it starts, counts into it on
// every frame and releases it in Close. Counting takes no lock, allocates
// nothing and, for the first kLanes counting threads, no locked instruction
// either (striped_counters.h); the counters are independent and a snapshot
// promises no atomic cut across them. The registry lock is held only for map
// and total work, never while a record is read.
//
// Records are shared: the registry holds each live one and the owner holds
// its own, so a released record may still be counted into (and is no longer
// reported). An owner that may hold none calls the null-tolerant
// Release(record) below instead of checking first.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "video/telemetry/striped_counters.h"

namespace qv {
class Clock;
}  // namespace qv

namespace qv::video {

namespace telemetry_internal {
struct RegistryState;
}  // namespace telemetry_internal

using TelemetryMonoTime = std::chrono::steady_clock::time_point;

// ---- Snapshot records (the JSON document's shape) ---------------------------

// JSON keys "calls", "bytes", "bytesSemantics" (left out when empty).
struct StageCounters {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::string bytes_semantics;

  friend bool operator==(const StageCounters&, const StageCounters&) = default;
};

inline constexpr std::string_view kLogicalFrameBytes = "logical-frame-bytes";

struct CaptureTelemetrySnapshot {
  std::uint64_t instance_id = 0;
  std::string backend;  // left out when empty
  int monitor_id = -1;
  int width = 0;
  int height = 0;
  std::string format = "BGRA";
  int configured_fps = 0;
  std::uint64_t calls = 0;
  std::uint64_t new_frames = 0;
  std::uint64_t repeated_frames = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t errors = 0;
  std::uint64_t cached_frame_returns = 0;
  StageCounters copy_resource;
  StageCounters map_readback;
  std::uint64_t unmap_calls = 0;
  std::optional<double> measured_new_frames_per_second;

  friend bool operator==(const CaptureTelemetrySnapshot&,
                         const CaptureTelemetrySnapshot&) = default;
};

// JSON keys "attempts", "successes", "failures", "accepted",
// "acceptanceFailures", "acceptanceTimeouts".
struct EncoderSubmissionTelemetry {
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint64_t accepted = 0;
  std::uint64_t acceptance_failures = 0;
  std::uint64_t acceptance_timeouts = 0;

  friend bool operator==(const EncoderSubmissionTelemetry&,
                         const EncoderSubmissionTelemetry&) = default;
};

struct EncoderTelemetrySnapshot {
  std::uint64_t instance_id = 0;
  std::string codec;  // left out when empty
  std::string hardware;
  int width = 0;
  int height = 0;
  int configured_fps = 0;
  std::string input_path;  // left out when empty
  bool gpu_conversion_available = false;
  bool instrumented = true;
  std::vector<std::string> unsupported_metrics;           // left out when empty
  std::optional<EncoderSubmissionTelemetry> submissions;  // only while enabled
  std::uint64_t calls = 0;
  std::uint64_t bgra_inputs = 0;
  std::uint64_t rgba_inputs = 0;
  std::uint64_t encode_attempts = 0;
  std::uint64_t encode_successes = 0;
  std::uint64_t encode_failures = 0;
  std::uint64_t need_more_input = 0;
  std::uint64_t output_frames = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t errors = 0;
  StageCounters gpu_conversions;
  std::uint64_t gpu_failures = 0;
  std::uint64_t cpu_bgra_conversions = 0;
  std::uint64_t cpu_rgba_conversions = 0;
  std::optional<double> measured_frames_per_second;

  friend bool operator==(const EncoderTelemetrySnapshot&,
                         const EncoderTelemetrySnapshot&) = default;
};

inline constexpr std::string_view kVideoPipelineSchema = "video-pipeline/1";
inline constexpr std::string_view kEncoderRegistrySemantics =
    "live instrumented encoder instances only; an empty encoders list means no encoder is "
    "currently live, not that encoder support is absent; see instrumentedEncoderCodecs";

struct VideoPipelineSnapshot {
  std::string schema{kVideoPipelineSchema};
  std::chrono::system_clock::time_point generated_at;
  std::int64_t pid = 0;
  std::int64_t live_captures = 0;
  std::int64_t live_encoders = 0;
  std::uint64_t created_captures = 0;
  std::uint64_t released_captures = 0;
  std::uint64_t created_encoders = 0;
  std::uint64_t released_encoders = 0;
  std::vector<std::string> instrumented_encoder_codecs{"H264", "H265", "VP8"};
  std::string encoder_registry_semantics{kEncoderRegistrySemantics};
  std::vector<CaptureTelemetrySnapshot> captures;  // ascending instance id
  std::vector<EncoderTelemetrySnapshot> encoders;  // ascending instance id
};

// The "video-pipeline/1" document as a JSON tree in its declared key order;
// write it with json::Write. Both lists are written as lists, never null.
json::Value VideoPipelineSnapshotJSON(const VideoPipelineSnapshot& snapshot);
json::Value CaptureTelemetrySnapshotJSON(const CaptureTelemetrySnapshot& snapshot);
json::Value EncoderTelemetrySnapshotJSON(const EncoderTelemetrySnapshot& snapshot);

// count per second over `elapsed`; nullopt when either is not above zero.
std::optional<double> MeasuredRate(std::uint64_t count, std::chrono::nanoseconds elapsed);

// ---- Records -----------------------------------------------------------------

// Counters of one capture source. Any thread may count, set and snapshot.
class alignas(64) CaptureTelemetry {
  struct Key {};

 public:
  CaptureTelemetry(Key, std::uint64_t id, TelemetryMonoTime started, std::string backend, int width,
                   int height, int configured_fps,
                   std::weak_ptr<telemetry_internal::RegistryState> registry);
  CaptureTelemetry(const CaptureTelemetry&) = delete;
  CaptureTelemetry& operator=(const CaptureTelemetry&) = delete;

  std::uint64_t id() const { return id_; }
  bool released() const { return released_.load(std::memory_order_acquire); }

  void SetMonitorID(int monitor_id);
  void SetBackend(std::string_view backend);

  void IncCall() { counters_.Add(kCalls, 1); }
  void IncNew() { counters_.Add(kNewFrames, 1); }
  void IncRepeated() { counters_.Add(kRepeated, 1); }
  void IncTimeout() { counters_.Add(kTimeouts, 1); }
  void IncError() { counters_.Add(kErrors, 1); }
  void IncCached() { counters_.Add(kCachedReturns, 1); }
  // Calls +1; bytes + `bytes` when it is above 0.
  void AddCopy(std::int64_t bytes) { AddStage(kCopyCalls, kCopyBytes, bytes); }
  void AddMapReadback(std::int64_t bytes) { AddStage(kMapCalls, kMapBytes, bytes); }
  void AddUnmap() { counters_.Add(kUnmapCalls, 1); }

  // Leaves the registry; only the first call counts. Later counting still
  // works but is no longer reported.
  void Release();

  // Each field read on its own; `now` measures the new-frame rate.
  CaptureTelemetrySnapshot Snapshot(TelemetryMonoTime now) const;

 private:
  friend class TelemetryRegistry;
  enum Counter : std::size_t {
    kCalls,
    kNewFrames,
    kRepeated,
    kTimeouts,
    kErrors,
    kCachedReturns,
    kCopyCalls,
    kCopyBytes,
    kMapCalls,
    kMapBytes,
    kUnmapCalls,
    kCounterCount,
  };
  void AddStage(Counter calls, Counter total, std::int64_t bytes) {
    counters_.Add(calls, 1);
    if (bytes > 0) counters_.Add(total, static_cast<std::uint64_t>(bytes));
  }

  telemetry_internal::StripedCounters<kCounterCount> counters_;
  std::atomic<bool> released_{false};

  const std::uint64_t id_;
  const TelemetryMonoTime started_;
  const int width_;
  const int height_;
  const int configured_fps_;
  const std::weak_ptr<telemetry_internal::RegistryState> registry_;
  mutable std::shared_mutex meta_mu_;
  std::string backend_;  // guarded by meta_mu_
  int monitor_id_ = -1;  // guarded by meta_mu_
};

// Counters of one encoder. Any thread may count, set and snapshot.
class alignas(64) EncoderTelemetry {
  struct Key {};

 public:
  EncoderTelemetry(Key, std::uint64_t id, TelemetryMonoTime started, std::string codec,
                   std::string hardware, int width, int height, int configured_fps,
                   std::weak_ptr<telemetry_internal::RegistryState> registry);
  EncoderTelemetry(const EncoderTelemetry&) = delete;
  EncoderTelemetry& operator=(const EncoderTelemetry&) = delete;

  std::uint64_t id() const { return id_; }
  bool released() const { return released_.load(std::memory_order_acquire); }

  // The frame form the encoder takes ("rgba", "bgra", ...) and whether a GPU
  // colour conversion is available.
  void SetInputPath(std::string_view path, bool gpu_available);
  void SetHardware(std::string_view hardware);
  // Names of snapshot counters that mean nothing for this encoder (copied).
  void SetUnsupportedMetrics(std::vector<std::string> names);
  void EnableSubmissionMetrics();

  void IncCall() { counters_.Add(kCalls, 1); }
  void IncBGRAInput() { counters_.Add(kBGRAInputs, 1); }
  void IncRGBAInput() { counters_.Add(kRGBAInputs, 1); }
  void IncSubmitAttempt() { counters_.Add(kSubmitAttempts, 1); }
  void IncSubmitSuccess() { counters_.Add(kSubmitSuccesses, 1); }
  void IncSubmitFailure() { counters_.Add(kSubmitFailures, 1); }
  void IncAccepted() { counters_.Add(kAccepted, 1); }
  void IncAcceptanceFailure() { counters_.Add(kAcceptFailures, 1); }
  void IncAcceptanceTimeout() { counters_.Add(kAcceptTimeouts, 1); }
  void IncEncodeAttempt() { counters_.Add(kEncodeAttempts, 1); }
  void IncEncodeSuccess() { counters_.Add(kEncodeSuccesses, 1); }
  void IncEncodeFailure() { counters_.Add(kEncodeFailures, 1); }
  void IncNeedMoreInput() { counters_.Add(kNeedMoreInput, 1); }
  void IncError() { counters_.Add(kErrors, 1); }
  // Output frames +1; bytes + `bytes` when above 0; keyframes +1 when flagged.
  void AddOutput(std::int64_t bytes, bool keyframe) {
    counters_.Add(kOutputFrames, 1);
    if (bytes > 0) counters_.Add(kOutputBytes, static_cast<std::uint64_t>(bytes));
    if (keyframe) counters_.Add(kKeyframes, 1);
  }
  // Stores (does not add): GPU calls, GPU failures, GPU bytes as the sum of
  // the two byte counts (saturating), and the processor conversions.
  void SetGPUStats(std::uint64_t gpu_calls, std::uint64_t gpu_failures, std::uint64_t bytes_a,
                   std::uint64_t bytes_b, std::uint64_t cpu_bgra, std::uint64_t cpu_rgba);

  void Release();

  // Each field read on its own; `now` measures the output frame rate.
  EncoderTelemetrySnapshot Snapshot(TelemetryMonoTime now) const;

 private:
  enum Counter : std::size_t {
    kCalls,
    kBGRAInputs,
    kRGBAInputs,
    kSubmitAttempts,
    kSubmitSuccesses,
    kSubmitFailures,
    kAccepted,
    kAcceptFailures,
    kAcceptTimeouts,
    kEncodeAttempts,
    kEncodeSuccesses,
    kEncodeFailures,
    kNeedMoreInput,
    kOutputFrames,
    kOutputBytes,
    kKeyframes,
    kErrors,
    kCounterCount,
  };

  telemetry_internal::StripedCounters<kCounterCount> counters_;
  // Stored whole by SetGPUStats, never added to.
  std::atomic<std::uint64_t> gpu_calls_{0};
  std::atomic<std::uint64_t> gpu_bytes_{0};
  std::atomic<std::uint64_t> gpu_failures_{0};
  std::atomic<std::uint64_t> cpu_bgra_{0};
  std::atomic<std::uint64_t> cpu_rgba_{0};
  std::atomic<bool> released_{false};

  const std::uint64_t id_;
  const TelemetryMonoTime started_;
  const std::string codec_;
  const int width_;
  const int height_;
  const int configured_fps_;
  const std::weak_ptr<telemetry_internal::RegistryState> registry_;
  mutable std::shared_mutex meta_mu_;
  std::string hardware_;                  // guarded by meta_mu_
  std::string input_path_;                // guarded by meta_mu_
  bool gpu_available_ = false;            // guarded by meta_mu_
  std::vector<std::string> unsupported_;  // guarded by meta_mu_
  bool submissions_ = false;              // guarded by meta_mu_

  friend class TelemetryRegistry;
};

// Null-tolerant release for owners that may hold no record.
inline void Release(CaptureTelemetry* record) {
  if (record != nullptr) record->Release();
}
inline void Release(EncoderTelemetry* record) {
  if (record != nullptr) record->Release();
}
inline void Release(const std::shared_ptr<CaptureTelemetry>& record) { Release(record.get()); }
inline void Release(const std::shared_ptr<EncoderTelemetry>& record) { Release(record.get()); }

// ---- Registry ----------------------------------------------------------------

// The live records and the running totals. Instance ids are shared by
// captures and encoders, start at 1 and never repeat. The process has one
// (Process()); tests make their own on a fake clock. Thread-safe.
class TelemetryRegistry {
 public:
  // `clock` stamps registrations and snapshots and must outlive the
  // registry. Records may outlive it; their Release then does nothing.
  explicit TelemetryRegistry(Clock& clock);
  ~TelemetryRegistry();
  TelemetryRegistry(const TelemetryRegistry&) = delete;
  TelemetryRegistry& operator=(const TelemetryRegistry&) = delete;

  // The process-wide registry on the real clock. Never destroyed.
  static TelemetryRegistry& Process();

  std::shared_ptr<CaptureTelemetry> RegisterCapture(std::string_view backend, int width, int height,
                                                    int configured_fps);
  std::shared_ptr<EncoderTelemetry> RegisterEncoder(std::string_view codec,
                                                    std::string_view hardware, int width,
                                                    int height, int configured_fps);

  VideoPipelineSnapshot Snapshot() const;

 private:
  Clock& clock_;
  std::shared_ptr<telemetry_internal::RegistryState> state_;
};

// The process registry's operations, as capture sources, encoders and the
// peer diagnostics call them.
std::shared_ptr<CaptureTelemetry> RegisterCaptureTelemetry(std::string_view backend, int width,
                                                           int height, int configured_fps);
std::shared_ptr<EncoderTelemetry> RegisterEncoderTelemetry(std::string_view codec,
                                                           std::string_view hardware, int width,
                                                           int height, int configured_fps);
VideoPipelineSnapshot SnapshotVideoPipeline();

}  // namespace qv::video
