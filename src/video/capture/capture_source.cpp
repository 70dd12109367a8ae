#include "video/capture/capture_source.h"

#include <array>
#include <cstring>

#include "core/format.h"
#include "core/log.h"
#include "platform/capture/factory.h"
#include "video/contracts/errors.h"
#include "video/contracts/test_pattern.h"

namespace qv::video {

namespace {

// The test-pattern build switch; the capture never turns it on.
constexpr bool kTestPatternCapture = false;

// A needed size above this is not a screen frame.
constexpr std::int64_t kMaxCaptureFrameBytes = std::int64_t{1} << 30;

using ErrorBuffer = std::array<char, platform::kErrorBufferSize>;

}  // namespace

// ---- ScreenCaptureKitSource ---------------------------------------------------

ScreenCaptureKitSource::ScreenCaptureKitSource(std::unique_ptr<platform::CaptureSession> capture,
                                               int width, int height, CaptureConfig config,
                                               std::shared_ptr<CaptureTelemetry> telemetry)
    : capture_(std::move(capture)),
      width_(width),
      height_(height),
      config_(config),
      telemetry_(std::move(telemetry)) {
  if (capture_ != nullptr) {
    capture_->SetFrameListener([slot = listener_] {
      std::function<void()> listener;
      {
        std::lock_guard lock(slot->mu);
        listener = slot->listener;
      }
      if (listener) listener();
    });
  }
}

void ScreenCaptureKitSource::SetFrameListener(std::function<void()> listener) {
  std::lock_guard lock(listener_->mu);
  listener_->listener = std::move(listener);
}

ScreenCaptureKitSource::~ScreenCaptureKitSource() { Stop(); }

void ScreenCaptureKitSource::Start(FrameCallback) {}

void ScreenCaptureKitSource::Stop() {
  std::shared_ptr<platform::CaptureSession> capture;
  std::shared_ptr<CaptureTelemetry> telemetry;
  {
    std::lock_guard lock(capture_mu_);
    capture = std::move(capture_);
    telemetry = std::move(telemetry_);
  }
  Release(telemetry);
  // A read still in progress on another thread holds the session: it ends
  // with that read, never under it.
}

void ScreenCaptureKitSource::Close() { Stop(); }

FrameSize ScreenCaptureKitSource::GetResolution() const { return {width_, height_}; }

Result<VersionedBGRAFrame> ScreenCaptureKitSource::CaptureFrameRevision() {
  std::shared_ptr<platform::CaptureSession> capture;
  std::shared_ptr<CaptureTelemetry> held;
  {
    std::lock_guard lock(capture_mu_);
    capture = capture_;
    held = telemetry_;
  }
  if (capture == nullptr) return Fail(Error::New("capturer not initialized"));
  // Counting goes to the record held at start even if it was released.
  CaptureTelemetry* telemetry = held.get();
  auto inc_error = [&] {
    if (telemetry != nullptr) telemetry->IncError();
  };
  if (telemetry != nullptr) telemetry->IncCall();

  for (int attempt = 0; attempt < 2; ++attempt) {
    ErrorBuffer error{};
    platform::FrameReadout out;
    std::span<std::uint8_t> dst;
    if (!bgra_buffer_.empty()) dst = bgra_buffer_;
    const int rc = capture->ReadFrame(dst, !bgra_valid_, out, error);
    switch (rc) {
      case platform::kFrameTooSmall: {
        if (out.size < 1 || out.size > kMaxCaptureFrameBytes) {
          inc_error();
          return Fail(Error::New(Sprintf("invalid capture frame size %d", out.size)));
        }
        bgra_buffer_.assign(static_cast<std::size_t>(out.size), 0);
        bgra_valid_ = false;
        if (attempt == 1) {
          return Fail(Error::New("capture frame buffer did not grow after a size change"));
        }
        continue;
      }
      case platform::kFrameNew:
      case platform::kFrameRepeated: {
        const auto length = static_cast<std::int64_t>(bgra_buffer_.size());
        if (out.size < 0 || out.size > length) {
          inc_error();
          return Fail(
              Error::New(Sprintf("capture frame size %d outside buffer %d", out.size, length)));
        }
        width_ = out.width;
        height_ = out.height;
        bgra_valid_ = true;
        if (rc == platform::kFrameRepeated) {
          ++repeated_frames_;
          if (telemetry != nullptr) {
            telemetry->IncRepeated();
            telemetry->IncCached();
          }
          if (repeated_frames_ == 60 || repeated_frames_ == 300) {
            log::Printf(
                "[CAPTURE] Warning: %d consecutive repeated frames - ScreenCaptureKit may be "
                "stuck",
                repeated_frames_);
          }
        } else {
          repeated_frames_ = 0;
          if (telemetry != nullptr) {
            telemetry->IncNew();
            telemetry->AddCopy(out.size);
          }
        }
        VersionedBGRAFrame frame;
        frame.frame.data =
            std::span<const std::uint8_t>(bgra_buffer_.data(), static_cast<std::size_t>(out.size));
        frame.frame.width = out.width;
        frame.frame.height = out.height;
        frame.revision = out.revision;
        frame.grabbed_at_us = out.grabbed_at_us;
        frame.stored_at_us = out.stored_at_us;
        return frame;
      }
      case platform::kFrameNone:
        inc_error();
        return VersionedBGRAFrame{};
      case platform::kFrameStopped: {
        inc_error();
        std::string text = platform::ReadErrorText(error);
        if (text.empty()) text = "ScreenCaptureKit stream stopped";
        return Fail(Errorf("%w: %s", ErrCaptureStopped(), text));
      }
      default:
        inc_error();
        return Fail(Error::New(Sprintf("capture frame failed with result %d", rc)));
    }
  }
  // Unreachable: the second -2 returns above.
  return Fail(Error::New("capture frame buffer did not grow after a size change"));
}

Result<VersionedBGRAFrame> ScreenCaptureKitSource::CaptureBGRARevision() {
  return CaptureFrameRevision();
}

Result<BGRAFrame> ScreenCaptureKitSource::CaptureBGRA() {
  auto frame = CaptureFrameRevision();
  if (!frame) return Fail(frame.error());
  return frame->frame;
}

Result<RGBAImage> ScreenCaptureKitSource::Capture() {
  auto got = CaptureFrameRevision();
  if (!got) return Fail(got.error());
  const BGRAFrame& frame = got->frame;
  if (frame.Empty()) return RGBAImage{};
  const auto need = FrameBytes(frame.width, frame.height);
  if (frame.width <= 0 || frame.height <= 0 || !need ||
      static_cast<std::int64_t>(frame.data.size()) < *need) {
    return Fail(Error::New(Sprintf("invalid capture geometry %dx%d with %d bytes", frame.width,
                                   frame.height, frame.data.size())));
  }
  RGBAImage image;
  image.width = frame.width;
  image.height = frame.height;
  image.pix.resize(static_cast<std::size_t>(*need));
  const std::uint8_t* src = frame.data.data();
  std::uint8_t* dst = image.pix.data();
  for (std::int64_t i = 0; i < *need; i += 4) {
    dst[i] = src[i + 2];
    dst[i + 1] = src[i + 1];
    dst[i + 2] = src[i];
    dst[i + 3] = src[i + 3];
  }
  return image;
}

// ---- CaptureErrorSource -------------------------------------------------------

Error CaptureErrorSource::Unavailable() {
  if (!once_) {
    once_ = true;
    log::Printf("[CAPTURE] ScreenCaptureKit unavailable: %s", reason_);
  }
  return Errorf("%w: %s", ErrCaptureUnavailable(), reason_);
}

Result<RGBAImage> CaptureErrorSource::Capture() { return Fail(Unavailable()); }
Result<BGRAFrame> CaptureErrorSource::CaptureBGRA() { return Fail(Unavailable()); }

// ---- Making sources -----------------------------------------------------------

std::unique_ptr<CaptureSource> NewCaptureSourceWith(const CaptureConfig& config,
                                                    platform::CaptureBackend& backend,
                                                    TelemetryRegistry& registry) {
  ErrorBuffer error{};
  int width = 0;
  int height = 0;
  auto session = backend.CreateCapture(config.monitor, config.fps, width, height, error);
  if (session == nullptr) {
    std::string reason = platform::ReadErrorText(error);
    if (reason.empty()) reason = "ScreenCaptureKit capture could not start";
    log::Printf("[CAPTURE] ScreenCaptureKit capture failed, refusing to send synthetic video: %s",
                reason);
    return std::make_unique<CaptureErrorSource>(std::move(reason));
  }
  log::Printf("ScreenCaptureKit capture initialized: %dx%d", width, height);
  const int rate = config.fps >= 1 && config.fps <= 60 ? config.fps : 60;
  auto telemetry = registry.RegisterCapture("screencapturekit", width, height, rate);
  telemetry->SetMonitorID(config.monitor);
  return std::make_unique<ScreenCaptureKitSource>(std::move(session), width, height, config,
                                                  std::move(telemetry));
}

platform::CaptureBackend& ProcessCaptureBackend() {
  static platform::CaptureBackend* backend = platform::NewSystemCaptureBackend().release();
  return *backend;
}

std::unique_ptr<CaptureSource> NewCaptureSource(const CaptureConfig& config) {
  return NewCaptureSourceWith(config, ProcessCaptureBackend(), TelemetryRegistry::Process());
}

std::unique_ptr<CaptureSource> GetCaptureSource(const CaptureConfig& config) {
  if constexpr (kTestPatternCapture) {
    return std::make_unique<TestPatternSource>(config.width, config.height);
  }
  return NewCaptureSource(config);
}

void SetCaptureQueueLabels(std::string_view reverse_domain_prefix) {
  const std::string prefix(reverse_domain_prefix);
  ProcessCaptureBackend().SetQueueLabels(prefix + ".host.capture-exclusion",
                                         prefix + ".host.screencapture");
}

// ---- Native capture errors ----------------------------------------------------

std::string String(NativeCaptureStage stage) {
  switch (static_cast<int>(stage)) {
    case 1:
      return "invalid_context";
    case 2:
      return "acquire_next_frame";
    case 3:
      return "query_texture";
    case 4:
      return "map_staging";
    default:
      return "unknown";
  }
}

Error MakeNativeCaptureError(NativeCaptureError record) {
  return Error::WithValue("failed to capture frame", std::move(record));
}

}  // namespace qv::video
