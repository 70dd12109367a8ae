#include "webrtc/capturesource/backend.h"

namespace qv::webrtc::capturesource {

std::string BackendKind(const DesktopBackend& backend) {
  const auto target = backend.Target();
  return target && *target == "console" ? "console" : "service";
}

Result<std::vector<video::MonitorInfo>> LocalDesktopBackend::EnumerateMonitors() {
  return video::EnumerateMonitors();
}

Result<std::unique_ptr<video::CaptureSource>> LocalDesktopBackend::NewCapture(
    const video::CaptureConfig& config) {
  // A capture that does not start comes back as a source failing every frame
  // with the reason, which the first-frame check then reports.
  return video::GetCaptureSource(config);
}

Result<video::RGBAImage> UnavailableCaptureSource::Capture() {
  return Fail(Error::New("capture source unavailable"));
}

Result<void> UnavailableInputController::MoveRelative(int, int) {
  return Fail(input::ErrRelativeMoveUnsupported());
}

}  // namespace qv::webrtc::capturesource
