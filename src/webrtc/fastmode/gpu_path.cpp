#include "webrtc/fastmode/gpu_path.h"

#include "core/format.h"
#include "core/log.h"
#include "video/gpupipe/errors.h"

namespace qv::webrtc::fastmode {
namespace {

// A frame's flag: the GPU timings are present.
constexpr std::uint32_t kFlagGPUTimings = 4;

}  // namespace

const Error& ErrDesktopGeometryChanged() {
  static const Error e = Error::New("desktop geometry changed");
  return e;
}

const Error& ErrNoPicture() {
  static const Error e = Error::New("no picture from the GPU path");
  return e;
}

std::string FailureClass(const Error& err) {
  return Is(err, ErrDesktopGeometryChanged()) ? "geometry" : "failure";
}

void FastBackoff::Record(const Error& err) {
  const auto now = clock_.Monotonic();
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    while (!times_.empty() && now - times_.front() >= kBackoffWindow) times_.pop_front();
    times_.push_back(now);
    if (latched_ || times_.size() < static_cast<std::size_t>(kBackoffFailures)) return;
    latched_ = true;
    count = times_.size();
  }
  log::Printf("[GPUPIPE] %d failures in %v (last: %v): GPU path off until the application restarts",
              count, std::chrono::duration_cast<std::chrono::nanoseconds>(kBackoffWindow), err);
}

bool FastBackoff::Blocked() const {
  std::lock_guard lock(mu_);
  return latched_;
}

std::string NoteFastFailure(FastBackoff& backoff, const Error& err) {
  std::string cls = FailureClass(err);
  if (cls != "failure") return cls;
  backoff.Record(err);
  return backoff.Blocked() ? "backoff" : "failure";
}

TickResult FastModeTicker::Tick(GpuPipeEncoder& enc, bool skip_unchanged) {
  TickResult out;
  const auto started = clock_.Monotonic();
  auto reply = enc.Next(0, skip_unchanged);
  out.child_time = clock_.Monotonic() - started;
  if (!reply) {
    const bool quiet =
        (hooks_.stopping && hooks_.stopping()) || Is(reply.error(), gpupipe::ErrGPUPipeEnded());
    if (!quiet && hooks_.fallback) hooks_.fallback(reply.error());
    out.stop = true;
    return out;
  }
  if (reply->type == gpupipe::kMsgUnchanged) {
    if ((reply->flags & gpupipe::kFrameFlagKey) == 0) {
      ++idle_skips_;
      return out;
    }
    // "No picture yet": only before the first frame does it count.
    if (pictured_) return out;
    const auto now = clock_.Monotonic();
    if (!no_picture_since_) no_picture_since_ = now;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *no_picture_since_);
    if (waited < kNoPictureLimit) return out;
    log::Printf("[GPUPIPE] no first picture after %v: leaving the GPU path (no_picture)", waited);
    if (hooks_.fallback) hooks_.fallback(Errorf("%w in %v", ErrNoPicture(), waited));
    out.stop = true;
    return out;
  }
  if (reply->type == gpupipe::kMsgGeometry) {
    if (hooks_.fallback) {
      hooks_.fallback(
          Errorf("%w to %dx%d", ErrDesktopGeometryChanged(), reply->new_w, reply->new_h));
    }
    out.stop = true;
    return out;
  }
  pictured_ = true;
  if (hooks_.stage) {
    using us = std::chrono::microseconds;
    const auto& t = reply->timings;
    hooks_.stage("pipe_acquire", us(t.acquire_us));
    hooks_.stage("pipe_convert", us(t.convert_us));
    hooks_.stage("pipe_encode", us(t.encode_us));
    if ((reply->flags & kFlagGPUTimings) != 0) {
      hooks_.stage("pipe_gpu_wait", us(t.convert_gpu_us));
      hooks_.stage("pipe_encoder", us(t.encoder_us));
    }
    hooks_.stage("pipe_total", us(t.total_us));
    hooks_.stage("pipe_age", us(t.age_us));
    hooks_.stage("pipe_stale", us(t.stale_us));
  }
  const auto data = reply->Data();
  out.frame.assign(data.begin(), data.end());
  out.keyframe = reply->Key();
  out.revision = reply->revision;
  out.produced = true;
  return out;
}

void FastModeFallback::Run(const Error& err) {
  const std::string cls = NoteFastFailure(backoff_, err);
  log::Printf("[GPUPIPE] fast mode failed (%s): %v; falling back to the normal path", cls, err);
  const std::string reason =
      (cls == "geometry" || cls == "secure_desktop" || cls == "backoff") ? cls : "failure";
  tasks_.Post([this, cls, reason] {
    auto left = hooks_.leave ? hooks_.leave() : Result<void>{};
    if (!left) {
      log::Printf("[GPUPIPE] fallback failed: %v", left.error());
      if (hooks_.retire && hooks_.retire() && hooks_.on_fatal) {
        hooks_.on_fatal(Errorf("GPU path fallback: %w", left.error()));
      }
      return;
    }
    if (hooks_.report_path) hooks_.report_path("cpu", reason);
    if ((cls == "failure" || cls == "probe" || cls == "geometry") && hooks_.schedule_retry) {
      hooks_.schedule_retry("fallback " + cls);
    }
  });
}

}  // namespace qv::webrtc::fastmode
