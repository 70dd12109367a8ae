#include "video/telemetry/pipeline_telemetry.h"

#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "core/clock.h"

namespace qv::video {

namespace telemetry_internal {

struct RegistryState {
  std::mutex mu;
  std::uint64_t last_id = 0;                                            // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<CaptureTelemetry>> captures;  // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<EncoderTelemetry>> encoders;  // guarded by mu
  std::uint64_t created_captures = 0;                                   // guarded by mu
  std::uint64_t released_captures = 0;                                  // guarded by mu
  std::uint64_t created_encoders = 0;                                   // guarded by mu
  std::uint64_t released_encoders = 0;                                  // guarded by mu
};

}  // namespace telemetry_internal

namespace {

using telemetry_internal::RegistryState;

const std::vector<std::string>& DefaultUnsupportedMetrics() {
  static const auto* const names = new std::vector<std::string>{
      "gpuConversions", "gpuFailures", "cpuBgraConversions", "cpuRgbaConversions"};
  return *names;
}

bool IsH264(std::string_view codec) {
  if (codec.size() != 4) return false;
  std::string upper(codec);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "H264";
}

// Removes a released record from its map once; the map may already have lost
// it if the registry went away first.
template <class Record>
void ReleaseFrom(const std::weak_ptr<RegistryState>& weak, std::uint64_t id,
                 std::map<std::uint64_t, std::shared_ptr<Record>> RegistryState::*map,
                 std::uint64_t RegistryState::*released_total) {
  const std::shared_ptr<RegistryState> state = weak.lock();
  if (!state) return;
  std::shared_ptr<Record> removed;  // dropped after the lock
  std::lock_guard lock(state->mu);
  auto& records = (*state).*map;
  auto it = records.find(id);
  if (it == records.end()) return;
  removed = std::move(it->second);
  records.erase(it);
  ++((*state).*released_total);
}

}  // namespace

std::optional<double> MeasuredRate(std::uint64_t count, std::chrono::nanoseconds elapsed) {
  if (count == 0 || elapsed <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(count) / seconds;
}

// ---- CaptureTelemetry ---------------------------------------------------------

CaptureTelemetry::CaptureTelemetry(Key, std::uint64_t id, TelemetryMonoTime started,
                                   std::string backend, int width, int height, int configured_fps,
                                   std::weak_ptr<RegistryState> registry)
    : id_(id),
      started_(started),
      width_(width),
      height_(height),
      configured_fps_(configured_fps),
      registry_(std::move(registry)),
      backend_(std::move(backend)) {}

void CaptureTelemetry::SetMonitorID(int monitor_id) {
  std::unique_lock lock(meta_mu_);
  monitor_id_ = monitor_id;
}

void CaptureTelemetry::SetBackend(std::string_view backend) {
  std::unique_lock lock(meta_mu_);
  backend_ = backend;
}

void CaptureTelemetry::Release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  ReleaseFrom(registry_, id_, &RegistryState::captures, &RegistryState::released_captures);
}

CaptureTelemetrySnapshot CaptureTelemetry::Snapshot(TelemetryMonoTime now) const {
  CaptureTelemetrySnapshot s;
  s.instance_id = id_;
  {
    std::shared_lock lock(meta_mu_);
    s.backend = backend_;
    s.monitor_id = monitor_id_;
  }
  s.width = width_;
  s.height = height_;
  s.configured_fps = configured_fps_;
  s.calls = counters_.Sum(kCalls);
  s.new_frames = counters_.Sum(kNewFrames);
  s.repeated_frames = counters_.Sum(kRepeated);
  s.timeouts = counters_.Sum(kTimeouts);
  s.errors = counters_.Sum(kErrors);
  s.cached_frame_returns = counters_.Sum(kCachedReturns);
  s.copy_resource = {counters_.Sum(kCopyCalls), counters_.Sum(kCopyBytes),
                     std::string(kLogicalFrameBytes)};
  s.map_readback = {counters_.Sum(kMapCalls), counters_.Sum(kMapBytes),
                    std::string(kLogicalFrameBytes)};
  s.unmap_calls = counters_.Sum(kUnmapCalls);
  s.measured_new_frames_per_second = MeasuredRate(s.new_frames, now - started_);
  return s;
}

// ---- EncoderTelemetry ---------------------------------------------------------

EncoderTelemetry::EncoderTelemetry(Key, std::uint64_t id, TelemetryMonoTime started,
                                   std::string codec, std::string hardware, int width, int height,
                                   int configured_fps, std::weak_ptr<RegistryState> registry)
    : id_(id),
      started_(started),
      codec_(std::move(codec)),
      width_(width),
      height_(height),
      configured_fps_(configured_fps),
      registry_(std::move(registry)),
      hardware_(std::move(hardware)) {}

void EncoderTelemetry::SetInputPath(std::string_view path, bool gpu_available) {
  std::unique_lock lock(meta_mu_);
  input_path_ = path;
  gpu_available_ = gpu_available;
}

void EncoderTelemetry::SetHardware(std::string_view hardware) {
  std::unique_lock lock(meta_mu_);
  hardware_ = hardware;
}

void EncoderTelemetry::SetUnsupportedMetrics(std::vector<std::string> names) {
  std::unique_lock lock(meta_mu_);
  unsupported_ = std::move(names);
}

void EncoderTelemetry::EnableSubmissionMetrics() {
  std::unique_lock lock(meta_mu_);
  submissions_ = true;
}

void EncoderTelemetry::SetGPUStats(std::uint64_t gpu_calls, std::uint64_t gpu_failures,
                                   std::uint64_t bytes_a, std::uint64_t bytes_b,
                                   std::uint64_t cpu_bgra, std::uint64_t cpu_rgba) {
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(bytes_a, bytes_b, &bytes)) bytes = UINT64_MAX;
  gpu_calls_.store(gpu_calls, std::memory_order_relaxed);
  gpu_failures_.store(gpu_failures, std::memory_order_relaxed);
  gpu_bytes_.store(bytes, std::memory_order_relaxed);
  cpu_bgra_.store(cpu_bgra, std::memory_order_relaxed);
  cpu_rgba_.store(cpu_rgba, std::memory_order_relaxed);
}

void EncoderTelemetry::Release() {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  ReleaseFrom(registry_, id_, &RegistryState::encoders, &RegistryState::released_encoders);
}

EncoderTelemetrySnapshot EncoderTelemetry::Snapshot(TelemetryMonoTime now) const {
  EncoderTelemetrySnapshot s;
  s.instance_id = id_;
  s.codec = codec_;
  bool submissions = false;
  {
    std::shared_lock lock(meta_mu_);
    s.hardware = hardware_;
    s.input_path = input_path_;
    s.gpu_conversion_available = gpu_available_;
    s.unsupported_metrics = unsupported_;
    submissions = submissions_;
  }
  // Counters that never move for a codec are named, so a reader does not take
  // their zeros for measurements; an H.264 record that named none has none.
  if (s.unsupported_metrics.empty() && !IsH264(s.codec)) {
    s.unsupported_metrics = DefaultUnsupportedMetrics();
  }
  s.width = width_;
  s.height = height_;
  s.configured_fps = configured_fps_;
  if (submissions) {
    s.submissions = EncoderSubmissionTelemetry{
        .attempts = counters_.Sum(kSubmitAttempts),
        .successes = counters_.Sum(kSubmitSuccesses),
        .failures = counters_.Sum(kSubmitFailures),
        .accepted = counters_.Sum(kAccepted),
        .acceptance_failures = counters_.Sum(kAcceptFailures),
        .acceptance_timeouts = counters_.Sum(kAcceptTimeouts),
    };
  }
  s.calls = counters_.Sum(kCalls);
  s.bgra_inputs = counters_.Sum(kBGRAInputs);
  s.rgba_inputs = counters_.Sum(kRGBAInputs);
  s.encode_attempts = counters_.Sum(kEncodeAttempts);
  s.encode_successes = counters_.Sum(kEncodeSuccesses);
  s.encode_failures = counters_.Sum(kEncodeFailures);
  s.need_more_input = counters_.Sum(kNeedMoreInput);
  s.output_frames = counters_.Sum(kOutputFrames);
  s.output_bytes = counters_.Sum(kOutputBytes);
  s.keyframes = counters_.Sum(kKeyframes);
  s.errors = counters_.Sum(kErrors);
  s.gpu_conversions = {gpu_calls_.load(std::memory_order_relaxed),
                       gpu_bytes_.load(std::memory_order_relaxed), ""};
  s.gpu_failures = gpu_failures_.load(std::memory_order_relaxed);
  s.cpu_bgra_conversions = cpu_bgra_.load(std::memory_order_relaxed);
  s.cpu_rgba_conversions = cpu_rgba_.load(std::memory_order_relaxed);
  s.measured_frames_per_second = MeasuredRate(s.output_frames, now - started_);
  return s;
}

// ---- TelemetryRegistry --------------------------------------------------------

TelemetryRegistry::TelemetryRegistry(Clock& clock)
    : clock_(clock), state_(std::make_shared<RegistryState>()) {}

TelemetryRegistry::~TelemetryRegistry() = default;

TelemetryRegistry& TelemetryRegistry::Process() {
  static auto* const registry = new TelemetryRegistry(RealClock());
  return *registry;
}

std::shared_ptr<CaptureTelemetry> TelemetryRegistry::RegisterCapture(std::string_view backend,
                                                                     int width, int height,
                                                                     int configured_fps) {
  const TelemetryMonoTime started = clock_.Monotonic();
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = ++state_->last_id;
  auto record =
      std::make_shared<CaptureTelemetry>(CaptureTelemetry::Key{}, id, started, std::string(backend),
                                         width, height, configured_fps, state_);
  state_->captures.emplace(id, record);
  ++state_->created_captures;
  return record;
}

std::shared_ptr<EncoderTelemetry> TelemetryRegistry::RegisterEncoder(std::string_view codec,
                                                                     std::string_view hardware,
                                                                     int width, int height,
                                                                     int configured_fps) {
  const TelemetryMonoTime started = clock_.Monotonic();
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = ++state_->last_id;
  auto record = std::make_shared<EncoderTelemetry>(EncoderTelemetry::Key{}, id, started,
                                                   std::string(codec), std::string(hardware), width,
                                                   height, configured_fps, state_);
  state_->encoders.emplace(id, record);
  ++state_->created_encoders;
  return record;
}

VideoPipelineSnapshot TelemetryRegistry::Snapshot() const {
  VideoPipelineSnapshot out;
  out.generated_at = clock_.Now();
  out.pid = static_cast<std::int64_t>(::getpid());
  std::vector<std::shared_ptr<CaptureTelemetry>> captures;
  std::vector<std::shared_ptr<EncoderTelemetry>> encoders;
  {
    std::lock_guard lock(state_->mu);
    out.created_captures = state_->created_captures;
    out.released_captures = state_->released_captures;
    out.created_encoders = state_->created_encoders;
    out.released_encoders = state_->released_encoders;
    captures.reserve(state_->captures.size());
    for (const auto& [id, record] : state_->captures) captures.push_back(record);
    encoders.reserve(state_->encoders.size());
    for (const auto& [id, record] : state_->encoders) encoders.push_back(record);
  }
  // The maps already iterate in ascending id; the records are read without
  // the registry lock so a slow snapshot never stalls a registration.
  const TelemetryMonoTime now = clock_.Monotonic();
  out.captures.reserve(captures.size());
  for (const auto& record : captures) out.captures.push_back(record->Snapshot(now));
  out.encoders.reserve(encoders.size());
  for (const auto& record : encoders) out.encoders.push_back(record->Snapshot(now));
  out.live_captures = static_cast<std::int64_t>(out.captures.size());
  out.live_encoders = static_cast<std::int64_t>(out.encoders.size());
  return out;
}

std::shared_ptr<CaptureTelemetry> RegisterCaptureTelemetry(std::string_view backend, int width,
                                                           int height, int configured_fps) {
  return TelemetryRegistry::Process().RegisterCapture(backend, width, height, configured_fps);
}

std::shared_ptr<EncoderTelemetry> RegisterEncoderTelemetry(std::string_view codec,
                                                           std::string_view hardware, int width,
                                                           int height, int configured_fps) {
  return TelemetryRegistry::Process().RegisterEncoder(codec, hardware, width, height,
                                                      configured_fps);
}

VideoPipelineSnapshot SnapshotVideoPipeline() { return TelemetryRegistry::Process().Snapshot(); }

}  // namespace qv::video
