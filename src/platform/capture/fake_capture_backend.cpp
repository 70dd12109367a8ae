#include "platform/capture/fake_capture_backend.h"

#include <cstring>
#include <utility>

namespace qv::platform {

void FakeCaptureController::PushSolid(int width, int height, std::uint32_t bgra) {
  store_.StoreWith(width, height, [&](std::span<std::uint8_t> dst) {
    for (std::size_t i = 0; i + 4 <= dst.size(); i += 4) std::memcpy(dst.data() + i, &bgra, 4);
  });
}

void FakeCaptureController::PushFrame(std::span<const std::uint8_t> pixels, int width, int height) {
  if (pixels.size() !=
      std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return;
  }
  store_.Store(pixels.data(), std::int64_t{4} * width, width, height);
}

void FakeCaptureController::StopWithError(std::string_view reason) {
  store_.Stop(reason.empty() ? "ScreenCaptureKit stream stopped unexpectedly" : reason);
}

void FakeCaptureController::BeforeNextRead(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

bool FakeCaptureController::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

int FakeCaptureController::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

class FakeCaptureSession final : public CaptureSession {
 public:
  explicit FakeCaptureSession(std::shared_ptr<FakeCaptureController> controller)
      : controller_(std::move(controller)) {}
  ~FakeCaptureSession() override {
    std::lock_guard lock(controller_->mu_);
    controller_->destroyed_ = true;
  }

  int ReadFrame(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out,
                std::span<char> error) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(controller_->mu_);
      ++controller_->reads_;
      hook = std::exchange(controller_->hook_, nullptr);
    }
    if (hook) hook();
    return controller_->store_.Read(dst, force_copy, out, error);
  }

  void SetFrameListener(FrameListener listener) override {
    controller_->store_.SetListener(std::move(listener));
  }

 private:
  std::shared_ptr<FakeCaptureController> controller_;
};

FakeCaptureBackend::FakeCaptureBackend(std::vector<Display> displays)
    : displays_(std::move(displays)) {}

void FakeCaptureBackend::FailNextStart(std::string text) {
  std::lock_guard lock(mu_);
  fail_next_ = std::move(text);
}

std::unique_ptr<CaptureSession> FakeCaptureBackend::CreateCapture(int display_index, int fps,
                                                                  int& width, int& height,
                                                                  std::span<char> error) {
  std::lock_guard lock(mu_);
  if (fail_next_) {
    WriteErrorText(error, *std::exchange(fail_next_, std::nullopt));
    return nullptr;
  }
  if (display_index < 0 || display_index >= static_cast<int>(displays_.size())) {
    WriteErrorText(error, "monitor_not_found: the selected display is not capturable");
    return nullptr;
  }
  last_fps_ = ClampCaptureRate(fps);
  width = displays_[static_cast<std::size_t>(display_index)].width;
  height = displays_[static_cast<std::size_t>(display_index)].height;
  last_ = std::make_shared<FakeCaptureController>();
  return std::make_unique<FakeCaptureSession>(last_);
}

void FakeCaptureBackend::SetQueueLabels(std::string_view exclusion_label,
                                        std::string_view sample_label) {
  std::lock_guard lock(mu_);
  exclusion_label_ = std::string(exclusion_label.substr(0, 255));
  sample_label_ = std::string(sample_label.substr(0, 255));
}

void FakeCaptureBackend::SetExcludedWindows(std::span<const std::uint32_t>) {}

std::shared_ptr<FakeCaptureController> FakeCaptureBackend::last_capture() const {
  std::lock_guard lock(mu_);
  return last_;
}

int FakeCaptureBackend::last_fps() const {
  std::lock_guard lock(mu_);
  return last_fps_;
}

std::string FakeCaptureBackend::sample_label() const {
  std::lock_guard lock(mu_);
  return sample_label_;
}

void FakeDisplayList::SetMonitors(std::vector<NativeMonitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  failure_.reset();
}

void FakeDisplayList::FailWith(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

int FakeDisplayList::Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) {
  std::lock_guard lock(mu_);
  if (failure_) {
    WriteErrorText(error, *failure_);
    return -1;
  }
  out = monitors_;
  return 0;
}

}  // namespace qv::platform
