// The screen capture source of package video: pulls the latest frame of one
// display from the native capture backend into a buffer it reuses, numbers
// frames by revision, counts repeats and feeds the capture counters. When
// the capture cannot start, the source made instead fails every frame
// request with the reason: the capture never substitutes synthetic video.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/capture_backend.h"
#include "video/contracts/capture.h"
#include "video/telemetry/pipeline_telemetry.h"

namespace qv::video {

struct CaptureConfig {
  int width = 0;    // kept with the source; does not steer the capture
  int height = 0;   // likewise
  int fps = 0;      // held to 1..60 by the backend (below 1: 60)
  int quality = 0;  // kept; not read
  int monitor = 0;  // capture index of the display (MonitorInfo::capture_index)
  int monitor_id = 0;
  bool use_monitor_id = false;
};

// A live capture. One owner calls it from one task at a time; Stop and
// Close never overlap a capture call.
class ScreenCaptureKitSource final : public VersionedBGRACaptureSource,
                                     public FrameNotifyingCaptureSource {
 public:
  ScreenCaptureKitSource(std::unique_ptr<platform::CaptureSession> capture, int width, int height,
                         CaptureConfig config, std::shared_ptr<CaptureTelemetry> telemetry);
  ~ScreenCaptureKitSource() override;

  // CaptureSource:
  Result<RGBAImage> Capture() override;
  void Close() override;
  FrameSize GetResolution() const override;
  void Start(FrameCallback callback) override;  // frames are pulled: nothing to do
  void Stop() override;

  // BGRACaptureSource:
  Result<BGRAFrame> CaptureBGRA() override;
  // VersionedBGRACaptureSource:
  Result<VersionedBGRAFrame> CaptureBGRARevision() override;
  // FrameNotifyingCaptureSource (may be called from any thread):
  void SetFrameListener(std::function<void()> listener) override;

  const CaptureConfig& config() const { return config_; }
  int repeated_frames() const { return repeated_frames_; }

 private:
  Result<VersionedBGRAFrame> CaptureFrameRevision();

  // Shared with the capture's worker, which may outlive a Stop by a call.
  struct ListenerSlot {
    std::mutex mu;
    std::function<void()> listener;  // guarded by mu
  };
  const std::shared_ptr<ListenerSlot> listener_ = std::make_shared<ListenerSlot>();

  // Stop may come from another thread while a frame is read: the read
  // holds the session (and the telemetry record) until it ends.
  std::mutex capture_mu_;
  std::shared_ptr<platform::CaptureSession> capture_;  // guarded by capture_mu_
  int width_;
  int height_;
  CaptureConfig config_;
  std::shared_ptr<CaptureTelemetry> telemetry_;  // guarded by capture_mu_
  std::vector<std::uint8_t> bgra_buffer_;
  bool bgra_valid_ = false;
  int repeated_frames_ = 0;
};

// The stand-in for a capture that could not start.
class CaptureErrorSource final : public BGRACaptureSource {
 public:
  explicit CaptureErrorSource(std::string reason) : reason_(std::move(reason)) {}

  // CaptureSource:
  Result<RGBAImage> Capture() override;
  void Close() override {}
  FrameSize GetResolution() const override { return {}; }
  void Start(FrameCallback) override {}
  void Stop() override {}
  // BGRACaptureSource:
  Result<BGRAFrame> CaptureBGRA() override;

  const std::string& reason() const { return reason_; }

 private:
  Error Unavailable();

  std::string reason_;
  bool once_ = false;
};

// Starts a capture of `config.monitor` on `backend`, registering its
// counters in `registry`; a CaptureErrorSource when it does not start.
std::unique_ptr<CaptureSource> NewCaptureSourceWith(const CaptureConfig& config,
                                                    platform::CaptureBackend& backend,
                                                    TelemetryRegistry& registry);

// NewCaptureSourceWith on the process's capture backend and telemetry registry.
std::unique_ptr<CaptureSource> NewCaptureSource(const CaptureConfig& config);

// The source the desktop backend and the stream producers open: a test
// pattern under the (off) test-pattern build switch, else NewCaptureSource.
std::unique_ptr<CaptureSource> GetCaptureSource(const CaptureConfig& config);

// Names the process backend's queues after the service domain in reverse
// form: "<prefix>.host.capture-exclusion" and "<prefix>.host.screencapture".
void SetCaptureQueueLabels(std::string_view reverse_domain_prefix);

// The process's capture backend, chosen by platform/capture's factory.
platform::CaptureBackend& ProcessCaptureBackend();

// ---- Native capture errors --------------------------------------------------

enum class NativeCaptureStage : int {
  kInvalidContext = 1,
  kAcquireNextFrame = 2,
  kQueryTexture = 3,
  kMapStaging = 4,
};
std::string String(NativeCaptureStage stage);

// The record of a backend that fails in a numbered stage. Nothing on this
// platform makes one; warm-pipeline diagnostics look for it with As<>.
struct NativeCaptureError {
  std::string backend;
  NativeCaptureStage stage{};
  std::uint32_t hresult = 0;
};
// An Error with text "failed to capture frame" carrying `record`.
Error MakeNativeCaptureError(NativeCaptureError record);

}  // namespace qv::video
