// What a capture-source switch needs of a desktop backend (the capture of a
// desktop broker, or this process's own), and the substitutes a peer uses
// when the backend's capture or input cannot be had.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/input/controller.h"
#include "video/capture/capture_source.h"
#include "video/capture/monitors.h"

namespace qv::webrtc::capturesource {

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // The broker's current capture target ("console" or anything else, which
  // counts as "service"); none for a backend without one.
  virtual std::optional<std::string> Target() const { return std::nullopt; }
  virtual Result<std::vector<video::MonitorInfo>> EnumerateMonitors() = 0;
  virtual Result<std::unique_ptr<video::CaptureSource>> NewCapture(
      const video::CaptureConfig& config) = 0;
};

// The backend's target as a kind: "console" only when it says so.
std::string BackendKind(const DesktopBackend& backend);

// This process's own displays and capture.
class LocalDesktopBackend final : public DesktopBackend {
 public:
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors() override;
  Result<std::unique_ptr<video::CaptureSource>> NewCapture(
      const video::CaptureConfig& config) override;
};

// Stands in for a capture the backend could not open: keeps its size and
// fails every frame with "capture source unavailable". `reason` is
// "service_busy" when the service served another session, else empty.
class UnavailableCaptureSource final : public video::CaptureSource {
 public:
  UnavailableCaptureSource(int width, int height, std::string reason)
      : size_{width, height}, reason_(std::move(reason)) {}
  Result<video::RGBAImage> Capture() override;
  void Close() override {}
  video::FrameSize GetResolution() const override { return size_; }
  void Start(video::FrameCallback) override {}
  void Stop() override {}
  const std::string& Reason() const { return reason_; }

 private:
  video::FrameSize size_;
  std::string reason_;
};

// Stands in for an input controller the backend could not open: every event
// succeeds and does nothing, the screen is zero, no monitor ever changes,
// and a relative move fails as the input package says.
class UnavailableInputController final : public input::Controller, public input::RelativeMover {
 public:
  bool ActiveMonitorRemoved() override { return false; }
  Result<void> Close() override { return {}; }
  input::ScreenInfo GetScreenInfo() override { return {}; }
  Result<void> KeyDown(std::string_view, std::string_view, int) override { return {}; }
  Result<void> KeyUp(std::string_view, std::string_view, int) override { return {}; }
  bool MonitorsChanged() override { return false; }
  Result<void> MouseDown(int) override { return {}; }
  Result<void> MouseUp(int) override { return {}; }
  Result<void> MoveTo(int, int) override { return {}; }
  Result<void> Scroll(int, int) override { return {}; }
  Result<void> SetActiveMonitor(std::uint32_t) override { return {}; }
  input::RelativeMover* AsRelativeMover() override { return this; }
  Result<void> MoveRelative(int dx, int dy) override;
};

}  // namespace qv::webrtc::capturesource
