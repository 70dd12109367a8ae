// Counters that make the video pipeline visible in diagnostics: one record
// per live capture source and one per live encoder, kept in a process-wide
// registry and turned into the "video-pipeline/1" document on demand.
//
// A source or encoder registers its record when it starts, counts into it on
// every frame and releases it in Close. Counting is lock-free and allocation
// free (relaxed atomic additions: the counters are independent and a snapshot
// promises no atomic cut across them). The registry lock is held only for map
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
  std::vector<std::string> unsupported_metrics;  // left out when empty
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
  CaptureTelemetry(Key, std::uint64_t id, TelemetryMonoTime started, std::string backend,
                   int width, int height, int configured_fps,
                   std::weak_ptr<telemetry_internal::RegistryState> registry);
  CaptureTelemetry(const CaptureTelemetry&) = delete;
  CaptureTelemetry& operator=(const CaptureTelemetry&) = delete;

  std::uint64_t id() const { return id_; }
  bool released() const { return released_.load(std::memory_order_acquire); }

  void SetMonitorID(int monitor_id);
  void SetBackend(std::string_view backend);

  void IncCall() { calls_.fetch_add(1, std::memory_order_relaxed); }
  void IncNew() { new_frames_.fetch_add(1, std::memory_order_relaxed); }
  void IncRepeated() { repeated_.fetch_add(1, std::memory_order_relaxed); }
  void IncTimeout() { timeouts_.fetch_add(1, std::memory_order_relaxed); }
  void IncError() { errors_.fetch_add(1, std::memory_order_relaxed); }
  void IncCached() { cached_returns_.fetch_add(1, std::memory_order_relaxed); }
  // Calls +1; bytes + `bytes` when it is above 0.
  void AddCopy(std::int64_t bytes) { AddStage(copy_calls_, copy_bytes_, bytes); }
  void AddMapReadback(std::int64_t bytes) { AddStage(map_calls_, map_bytes_, bytes); }
  void AddUnmap() { unmap_calls_.fetch_add(1, std::memory_order_relaxed); }

  // Leaves the registry; only the first call counts. Later counting still
  // works but is no longer reported.
  void Release();

  // Each field read on its own; `now` measures the new-frame rate.
  CaptureTelemetrySnapshot Snapshot(TelemetryMonoTime now) const;

 private:
  friend class TelemetryRegistry;
  static void AddStage(std::atomic<std::uint64_t>& calls, std::atomic<std::uint64_t>& total,
                       std::int64_t bytes) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (bytes > 0) total.fetch_add(static_cast<std::uint64_t>(bytes), std::memory_order_relaxed);
  }

  // Hot counters first, on their own cache lines away from the metadata a
  // snapshot reads.
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> new_frames_{0};
  std::atomic<std::uint64_t> repeated_{0};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> cached_returns_{0};
  std::atomic<std::uint64_t> copy_calls_{0};
  std::atomic<std::uint64_t> copy_bytes_{0};
  std::atomic<std::uint64_t> map_calls_{0};
  std::atomic<std::uint64_t> map_bytes_{0};
  std::atomic<std::uint64_t> unmap_calls_{0};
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

  void IncCall() { calls_.fetch_add(1, std::memory_order_relaxed); }
  void IncBGRAInput() { bgra_inputs_.fetch_add(1, std::memory_order_relaxed); }
  void IncRGBAInput() { rgba_inputs_.fetch_add(1, std::memory_order_relaxed); }
  void IncSubmitAttempt() { submit_attempts_.fetch_add(1, std::memory_order_relaxed); }
  void IncSubmitSuccess() { submit_successes_.fetch_add(1, std::memory_order_relaxed); }
  void IncSubmitFailure() { submit_failures_.fetch_add(1, std::memory_order_relaxed); }
  void IncAccepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void IncAcceptanceFailure() { accept_failures_.fetch_add(1, std::memory_order_relaxed); }
  void IncAcceptanceTimeout() { accept_timeouts_.fetch_add(1, std::memory_order_relaxed); }
  void IncEncodeAttempt() { encode_attempts_.fetch_add(1, std::memory_order_relaxed); }
  void IncEncodeSuccess() { encode_successes_.fetch_add(1, std::memory_order_relaxed); }
  void IncEncodeFailure() { encode_failures_.fetch_add(1, std::memory_order_relaxed); }
  void IncNeedMoreInput() { need_more_input_.fetch_add(1, std::memory_order_relaxed); }
  void IncError() { errors_.fetch_add(1, std::memory_order_relaxed); }
  // Output frames +1; bytes + `bytes` when above 0; keyframes +1 when flagged.
  void AddOutput(std::int64_t bytes, bool keyframe) {
    output_frames_.fetch_add(1, std::memory_order_relaxed);
    if (bytes > 0) {
      output_bytes_.fetch_add(static_cast<std::uint64_t>(bytes), std::memory_order_relaxed);
    }
    if (keyframe) keyframes_.fetch_add(1, std::memory_order_relaxed);
  }
  // Stores (does not add): GPU calls, GPU failures, GPU bytes as the sum of
  // the two byte counts (saturating), and the processor conversions.
  void SetGPUStats(std::uint64_t gpu_calls, std::uint64_t gpu_failures, std::uint64_t bytes_a,
                   std::uint64_t bytes_b, std::uint64_t cpu_bgra, std::uint64_t cpu_rgba);

  void Release();

  // Each field read on its own; `now` measures the output frame rate.
  EncoderTelemetrySnapshot Snapshot(TelemetryMonoTime now) const;

 private:
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> bgra_inputs_{0};
  std::atomic<std::uint64_t> rgba_inputs_{0};
  std::atomic<std::uint64_t> submit_attempts_{0};
  std::atomic<std::uint64_t> submit_successes_{0};
  std::atomic<std::uint64_t> submit_failures_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> accept_failures_{0};
  std::atomic<std::uint64_t> accept_timeouts_{0};
  std::atomic<std::uint64_t> encode_attempts_{0};
  std::atomic<std::uint64_t> encode_successes_{0};
  std::atomic<std::uint64_t> encode_failures_{0};
  std::atomic<std::uint64_t> need_more_input_{0};
  std::atomic<std::uint64_t> output_frames_{0};
  std::atomic<std::uint64_t> output_bytes_{0};
  std::atomic<std::uint64_t> keyframes_{0};
  std::atomic<std::uint64_t> errors_{0};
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
  std::string hardware_;                     // guarded by meta_mu_
  std::string input_path_;                   // guarded by meta_mu_
  bool gpu_available_ = false;               // guarded by meta_mu_
  std::vector<std::string> unsupported_;     // guarded by meta_mu_
  bool submissions_ = false;                 // guarded by meta_mu_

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

  std::shared_ptr<CaptureTelemetry> RegisterCapture(std::string_view backend, int width,
                                                    int height, int configured_fps);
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
