#include "platform/capture/frame_store.h"

#include <chrono>
#include <cstring>
#include <new>

namespace qv::platform {

namespace {
// A frame above 1 GiB is not a screen; refuse it rather than allocate.
constexpr std::int64_t kMaxStoredFrame = std::int64_t{1} << 30;
}  // namespace

bool FrameStore::ResizeLocked(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const std::int64_t size = std::int64_t{4} * width * height;  // fits: both below 2^31
  if (size > kMaxStoredFrame) return false;
  if (static_cast<std::int64_t>(buffer_.size()) != size) {
    try {
      buffer_.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return false;  // the previous frame is gone with its size; nothing stored
    }
  }
  width_ = width;
  height_ = height;
  return true;
}

void FrameStore::CommitLocked() {
  has_frame_ = true;
  ++frame_counter_;
  stored_at_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
}

void FrameStore::SetListener(FrameListener listener) {
  std::lock_guard lock(listener_mu_);
  listener_ = std::move(listener);
}

void FrameStore::NotifyListener() {
  FrameListener listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = listener_;
  }
  if (listener) listener();
}

void FrameStore::Store(const std::uint8_t* pixels, std::int64_t stride, int width, int height) {
  if (pixels == nullptr) return;
  StoreWith(width, height, [&](std::span<std::uint8_t> dst) {
    const std::size_t row = std::size_t{4} * static_cast<std::size_t>(width);
    if (stride == static_cast<std::int64_t>(row)) {
      std::memcpy(dst.data(), pixels, dst.size());
      return;
    }
    for (int y = 0; y < height; ++y) {
      std::memcpy(dst.data() + row * static_cast<std::size_t>(y), pixels + stride * y, row);
    }
  });
}

void FrameStore::Stop(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stop_error_ = std::string(reason.substr(0, 255));
  stopped_ = true;
}

bool FrameStore::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int FrameStore::Read(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out,
                     std::span<char> error) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    out = FrameReadout{};
    WriteErrorText(error, stop_error_.empty() ? "ScreenCaptureKit stream stopped" : stop_error_);
    return kFrameStopped;
  }
  if (!has_frame_ || buffer_.empty()) {
    out = FrameReadout{};
    return kFrameNone;
  }
  const bool repeated = frame_counter_ == last_read_;
  out.width = width_;
  out.height = height_;
  out.size = static_cast<std::int64_t>(buffer_.size());
  out.revision = frame_counter_ + 1;
  out.grabbed_at_us = grabbed_at_us_;
  out.stored_at_us = stored_at_us_;
  if (dst.data() == nullptr || dst.size() < buffer_.size()) return kFrameTooSmall;
  if (!repeated || force_copy) std::memcpy(dst.data(), buffer_.data(), buffer_.size());
  last_read_ = frame_counter_;
  return repeated ? kFrameRepeated : kFrameNew;
}

}  // namespace qv::platform
