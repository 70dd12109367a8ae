#include "platform/capture/x11_capture_backend.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "platform/capture/frame_store.h"
#include "platform/capture/x11_connection.h"
#include "platform/capture/x11_grabber.h"

namespace qv::platform {

namespace {

class X11CaptureSession final : public CaptureSession {
 public:
  X11CaptureSession(std::unique_ptr<XConnection> connection,
                    std::unique_ptr<X11Grabber> grabber, int fps, std::string label)
      : connection_(std::move(connection)),
        grabber_(std::move(grabber)),
        interval_(std::chrono::microseconds(1'000'000 / fps)) {
    StoreGrab();
    worker_ = std::jthread([this, label = std::move(label)](std::stop_token stop) {
      // Thread names hold 15 characters; the label's tail is the telling part.
      const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
      pthread_setname_np(pthread_self(), name.c_str());
      Run(stop);
    });
  }

  ~X11CaptureSession() override {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    grabber_.reset();  // detaches the shared memory while the connection lives
  }

  int ReadFrame(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out,
                std::span<char> error) override {
    return store_.Read(dst, force_copy, out, error);
  }

 private:
  void StoreGrab() {
    store_.StoreWith(grabber_->width(), grabber_->height(),
                     [&](std::span<std::uint8_t> dst) { grabber_->ComposeInto(dst); });
  }

  void Run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      next += interval_;
      auto step = grabber_->Step();
      if (!step) {
        store_.Stop(step.error().Text());
        return;
      }
      if (*step == X11Grabber::Change::kNewFrame) StoreGrab();
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // late: do not try to catch up in a burst
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
  }

  // Destroyed in reverse: the worker first, then the grabber, then the
  // connection it uses.
  std::unique_ptr<XConnection> connection_;
  std::unique_ptr<X11Grabber> grabber_;
  const std::chrono::microseconds interval_;
  FrameStore store_;
  std::jthread worker_;
};

}  // namespace

X11CaptureBackend::X11CaptureBackend(std::string display_name)
    : display_name_(std::move(display_name)) {}

std::unique_ptr<CaptureSession> X11CaptureBackend::CreateCapture(int display_index, int fps,
                                                                 int& width, int& height,
                                                                 std::span<char> error) {
  auto connection = XConnection::Open(display_name_);
  if (!connection) {
    WriteErrorText(error, "screen_capture_content_error: " + connection.error().Text());
    return nullptr;
  }
  auto grabber = X11Grabber::Create(**connection, display_index);
  if (!grabber) {
    WriteErrorText(error, grabber.error().Text());
    return nullptr;
  }
  // The first grab happens here so a start that cannot read the screen
  // fails as a start.
  auto first = (*grabber)->Step();
  if (!first) {
    WriteErrorText(error, "screen_capture_start_error: " + first.error().Text());
    return nullptr;
  }
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = sample_label_;
  }
  width = (*grabber)->width();
  height = (*grabber)->height();
  return std::make_unique<X11CaptureSession>(std::move(*connection), std::move(*grabber),
                                             ClampCaptureRate(fps), std::move(label));
}

void X11CaptureBackend::SetQueueLabels(std::string_view exclusion_label,
                                       std::string_view sample_label) {
  std::lock_guard lock(mu_);
  exclusion_label_ = std::string(exclusion_label.substr(0, 255));
  sample_label_ = std::string(sample_label.substr(0, 255));
}

void X11CaptureBackend::SetExcludedWindows(std::span<const std::uint32_t> window_ids) {
  std::set<std::uint32_t> next(window_ids.begin(), window_ids.end());
  std::lock_guard lock(mu_);
  if (next != excluded_) {
    excluded_ = std::move(next);
    ++generation_;
  }
}

std::uint64_t X11CaptureBackend::exclusion_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace qv::platform
