// The producer of one monitor-stream run: on every frame tick it captures
// its monitor, fits the frame to the encoder's size, encodes and writes it
// as a sample pair on the stream's track, until the run is told to stop or
// its write is refused. An unchanged screen is not encoded again except as
// a heartbeat (the primary's idle rule, with a heartbeat of 1 s); with a source that tells of new
// frames an unchanged monitor is not even read between heartbeats. Beside the loop it keeps the
// warm pipeline diagnostics: stage counters, fault flags that turn repeated failures into one event
// line, and a summary every 5 s and at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "webrtc/monitors/monitor_set.h"
#include "webrtc/stream/diagnostic_ids.h"
#include "webrtc/stream/encoder_registry.h"
#include "webrtc/stream/primary_stream.h"
#include "webrtc/stream/write_admission.h"

namespace qv::webrtc {

inline constexpr std::chrono::seconds kWarmSummaryPeriod{5};

// One second divided by the frame rate in whole nanoseconds; a rate below
// 1 counts as 60, as for the primary, so a run never ticks at 1 s / 0.
std::chrono::nanoseconds MonitorFramePeriod(int fps);

// An unchanged warm monitor is encoded again once a second, half as often as
// the primary's heartbeat: its heartbeat encodes are most of what an idle
// warm stream costs, and a preview needs no quicker refresh.
inline constexpr std::chrono::seconds kWarmIdleHeartbeat{1};

// True when an unchanged, published frame on the same binding is past its
// refinement and its warm heartbeat is not yet due (the encode is skipped).
bool WarmHeartbeatNotDue(const IdleEncodeState& idle, std::uint64_t revision, Clock::MonoTime now,
                         bool bound, std::uint64_t bind_epoch);

// When a producer whose source tells of new frames looks at an unchanged
// capture next, after a look at `last_look`: a frame period later until the
// first published frame and while the encoder refines a change, then at the
// warm heartbeat (never sooner than a period).
Clock::MonoTime NextIdleLook(const IdleEncodeState& idle, Clock::MonoTime last_look,
                             std::chrono::nanoseconds period);

// A reason reduced to A-Z a-z 0-9 . _ - (every other byte "_"), at most 64.
std::string CleanReason(std::string_view reason);

enum class WarmStage : int {
  kNone = 0,
  kCaptureOk,
  kCaptureError,
  kCaptureNil,
  kEncodeOk,
  kEncodeError,
  kEncodeEmpty,
  kWriteOk,
  kWriteDenied,
  kWriteError,
  kWriteDropped,
};
std::string_view WarmStageName(WarmStage stage);

// The counters and fault flags of one run; owned by its producer task.
struct WarmPipelineDiag {
  std::uint64_t run_id = 0;
  int monitor_id = 0;
  std::uint64_t track_id = 0;
  std::uint64_t encoder_id = 0;
  std::int64_t capture_calls = 0, capture_errors = 0, capture_nil = 0;
  std::int64_t encode_calls = 0, encode_errors = 0, encode_empty = 0;
  std::int64_t write_attempts = 0, write_success = 0, write_denied = 0, write_errors = 0,
               write_dropped = 0;
  WarmStage last_stage = WarmStage::kNone;
  std::string last_drop_reason, native_stage, hresult, capture_fault;
  bool encode_fault = false, write_fault = false;

  void CaptureFailed(const Error& err);
  void WriteDropped(std::string_view reason);
  // "WARM_PIPELINE event=<event> run=... hresult=..." (lifecycle always
  // "unavailable": no source of this platform reports one).
  std::string Line(std::string_view event) const;
  void LogEvent(std::string_view event) const;
};

// The peer-wide counts of refused monitor writes.
struct MonitorWriteCounters {
  // Refusals the run owner decided (a run was given).
  std::atomic<std::int64_t> admission_denied{0};
  // Every refused monitor write.
  std::atomic<std::int64_t> stale_monitor_writes{0};
};

// What a monitor pair write needs of the peer.
struct MonitorWriteEnv {
  Clock& clock;
  bool peer_closed = false;
  // The peer's H.264 session policy test (WritePolicyActive); empty: active.
  const std::function<bool()>& write_policy_active;
  MonitorWriteCounters& counters;
  // Numbers the admitted writes.
  std::atomic<std::uint64_t>& sequence;
};

// Monitor writes: admitted by the run owner (current run, own track, peer
// open, not told to stop, session policy active), written as a pair on the
// track's sample clock. True when the frame went out on a track that stayed
// bound; a refused admission is counted, logged as a discarded stale sample
// and fails with video::ErrWriteAdmissionDenied. An admitted write is
// counted in the run's observation, numbered from the env's sequence.
Result<bool> WriteMonitorSamplePair(const MonitorWriteEnv& env, MonitorRunOwner& owner,
                                    const std::shared_ptr<MonitorRun>& run, TrackClock& track_clock,
                                    std::span<const std::uint8_t> data);

struct MonitorProducerEnv {
  Clock& clock;
  EncoderRegistry& registry;
  TrackClocks& clocks;
  const std::atomic<bool>& peer_closed;
  // A terminal encoder error of the run: true when it was taken over (the
  // run ends); empty or false: logged, and the next tick goes on.
  std::function<bool(const std::shared_ptr<MonitorRun>& run, const Error& err)> terminal = {};
  // The run's producer state for the process media registry: "running" once
  // it publishes, "closed" when it ends; empty: not reported.
  std::function<void(const MonitorRun& run, std::string_view state)> producer_state = {};
  // Numbers the admitted writes of the peer's monitor runs; null: the run
  // numbers its own.
  std::atomic<std::uint64_t>* write_sequence = nullptr;
  // The peer's H.264 session policy test (WritePolicyActive): once it says
  // no, the run's next write is refused and the run ends. Empty: active.
  std::function<bool()> write_policy_active = {};
  // Where the peer counts refused monitor writes; null: the run counts its
  // own.
  MonitorWriteCounters* write_counters = nullptr;
  // Where the run counts as a producer of its track while it runs; null:
  // the run counts alone.
  ProducerCounts* producers = nullptr;
};

// The task body of one run; returns when the run ends. Always closes the
// run's done.
void RunMonitorProducer(const MonitorProducerEnv& env, MonitorRunOwner& owner,
                        const std::shared_ptr<MonitorRun>& run);

}  // namespace qv::webrtc
