// The GPU path while it runs: the stream's tick that asks the child for the
// next frame and decides when the path must end, the failure classes and the
// process's back-off, and the fall-back that swaps a normal encoder back in
// and reports the path.
//
// The stream owns the tick (one per GPU-path encoder, its thread only); the
// fall-back runs the swap on a task of its own, so the stream that hit the
// failure ends its loop without waiting for the new encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/serial_executor.h"
#include "webrtc/fastmode/gpu_pipe_encoder.h"

namespace qv::webrtc::fastmode {

// "desktop geometry changed", wrapped as "... to WxH".
const Error& ErrDesktopGeometryChanged();
// "no picture from the GPU path", wrapped as "... in <duration>".
const Error& ErrNoPicture();

inline constexpr std::chrono::milliseconds kNoPictureLimit{2500};
inline constexpr std::chrono::minutes kBackoffWindow{10};
inline constexpr int kBackoffFailures = 3;

// "geometry" for a changed desktop, else "failure" (this host probes no
// display and has no secure desktop, so the child's stages decide nothing
// more).
std::string FailureClass(const Error& err);

// Failures of the GPU path within the last 10 minutes; three of them latch
// the path off until the process ends. Thread-safe.
class FastBackoff {
 public:
  explicit FastBackoff(Clock& clock) : clock_(clock) {}
  void Record(const Error& err);
  bool Blocked() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::deque<Clock::MonoTime> times_;  // guarded by mu_
  bool latched_ = false;               // guarded by mu_
};

// The class of a failure once counted: a "failure" that latches the
// back-off becomes "backoff".
std::string NoteFastFailure(FastBackoff& backoff, const Error& err);

// One tick's outcome: a frame to write, nothing this time, or the end of
// the stream's loop.
struct TickResult {
  bool produced = false;
  bool stop = false;
  std::vector<std::uint8_t> frame;
  bool keyframe = false;
  std::uint64_t revision = 0;
  std::chrono::nanoseconds child_time{0};
};

class FastModeTicker {
 public:
  struct Hooks {
    // Ends the GPU path with the error (the fall-back).
    std::function<void(Error)> fallback;
    // The stream's stop signal is closed or the peer is closed.
    std::function<bool()> stopping;
    // A stage duration of the frame ("pipe_acquire", ...); optional.
    std::function<void(std::string_view, std::chrono::microseconds)> stage;
  };
  FastModeTicker(Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

  // One request to the child. `skip_unchanged`: the last published picture
  // may be skipped.
  TickResult Tick(GpuPipeEncoder& enc, bool skip_unchanged);
  std::int64_t IdleSkips() const { return idle_skips_; }

 private:
  Clock& clock_;
  Hooks hooks_;
  bool pictured_ = false;
  std::optional<Clock::MonoTime> no_picture_since_;
  std::int64_t idle_skips_ = 0;
};

// The way back to the normal path after a failure.
class FastModeFallback {
 public:
  struct Hooks {
    // Swaps a normal encoder in for the GPU-path one (the stream's leave).
    std::function<Result<void>()> leave;
    // The "fast_path" report.
    std::function<void(std::string path, std::string reason)> report_path;
    // A later attempt to enter again, with its reason.
    std::function<void(std::string reason)> schedule_retry;
    // Retires the GPU-path encoder now; true when it was still registered.
    std::function<bool()> retire;
    std::function<void(Error)> on_fatal;
  };
  FastModeFallback(FastBackoff& backoff, Hooks hooks)
      : backoff_(backoff), hooks_(std::move(hooks)) {}
  ~FastModeFallback() { tasks_.Close(); }

  // Classifies and logs the failure and starts the way back on a task.
  void Run(const Error& err);
  // Waits for the tasks started so far (tests, and the owner's close).
  void Close() { tasks_.Close(); }

 private:
  FastBackoff& backoff_;
  Hooks hooks_;
  SerialExecutor tasks_{"qv-gpu-fallback"};
};

}  // namespace qv::webrtc::fastmode
