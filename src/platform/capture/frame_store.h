// The latest frame of one capture and the read rule of the native contract,
// shared by every backend: the sample worker stores frames, the owner reads
// them. Thread-safe: one mutex guards the frame and the read mark, and the
// stop reason is published under it before the stopped flag.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capture_backend.h"

namespace qv::platform {

class FrameStore {
 public:
  // Stores a packed BGRA frame of width × height (`pixels` holds exactly
  // 4 × width × height bytes, rows `stride` bytes apart). A frame of no
  // pixels is dropped and the previous one stays.
  void Store(const std::uint8_t* pixels, std::int64_t stride, int width, int height);

  // Stores a frame the caller fills in place: `fill` gets the frame buffer
  // (resized to 4 × width × height) while the lock is held. `grabbed_at_us`
  // (Unix microseconds) is when the grab of this frame began, 0 unknown.
  // The listener is told after the lock is released.
  template <class Fill>
  void StoreWith(int width, int height, Fill&& fill, std::int64_t grabbed_at_us = 0) {
    {
      std::lock_guard lock(mu_);
      if (!ResizeLocked(width, height)) return;
      fill(std::span<std::uint8_t>(buffer_));
      grabbed_at_us_ = grabbed_at_us;
      CommitLocked();
    }
    NotifyListener();
  }

  // See CaptureSession::SetFrameListener.
  void SetListener(FrameListener listener);

  // Marks the stream stopped; the first reason stays. Later reads answer
  // kFrameStopped with it.
  void Stop(std::string_view reason);
  bool stopped() const;

  // The read of the native contract (see CaptureSession::ReadFrame).
  int Read(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out, std::span<char> error);

 private:
  bool ResizeLocked(int width, int height);
  void CommitLocked();
  void NotifyListener();

  mutable std::mutex mu_;
  std::vector<std::uint8_t> buffer_;  // guarded by mu_
  int width_ = 0;                     // guarded by mu_
  int height_ = 0;                    // guarded by mu_
  bool has_frame_ = false;            // guarded by mu_
  std::uint64_t frame_counter_ = 0;   // guarded by mu_
  std::uint64_t last_read_ = 0;       // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  std::string stop_error_;            // guarded by mu_
  std::int64_t grabbed_at_us_ = 0;    // guarded by mu_
  std::int64_t stored_at_us_ = 0;     // guarded by mu_

  // Its own lock, so a listener never runs under mu_.
  std::mutex listener_mu_;
  FrameListener listener_;  // guarded by listener_mu_
};

}  // namespace qv::platform
