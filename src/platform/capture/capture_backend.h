// The native capture contract: what the capture source of package video asks
// of the screen. It keeps the native layer's shape on purpose (integer result
// codes, "code: detail" start failures written into a caller's buffer, a
// context per running capture whose latest frame is read on demand) so the
// frame exchange above it is written once for every backend.
//
// X11 (x11_capture_backend.h) and a scripted fake (fake_capture_backend.h)
// implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

// Result codes of CaptureSession::ReadFrame.
inline constexpr int kFrameNew = 0;        // copied into the destination
inline constexpr int kFrameRepeated = 1;   // no new frame since the last read
inline constexpr int kFrameNone = -1;      // no frame yet
inline constexpr int kFrameTooSmall = -2;  // destination absent or too small
inline constexpr int kFrameStopped = -3;   // stream stopped or no context

// Texts of start failures and stops are limited to this many characters.
inline constexpr std::size_t kMaxErrorText = 511;
// The size of error buffer every caller of this contract passes.
inline constexpr std::size_t kErrorBufferSize = 512;
inline constexpr std::string_view kUnknownCaptureError = "unknown ScreenCaptureKit error";

// Writes `text` into `buffer` truncated to size - 1 bytes and zero-terminated;
// nothing when the buffer is empty; an empty text is written as
// kUnknownCaptureError.
void WriteErrorText(std::span<char> buffer, std::string_view text);
// The text in `buffer` up to its first zero byte.
std::string ReadErrorText(std::span<const char> buffer);

// What one ReadFrame reports beside its result code.
struct FrameReadout {
  std::int64_t size = 0;  // bytes of the frame (bytes needed for kFrameTooSmall)
  int width = 0;
  int height = 0;
  std::uint64_t revision = 0;
  // Unix microseconds at which the worker began the grab of this frame and
  // stored it; 0 where the backend does not tell.
  std::int64_t grabbed_at_us = 0;
  std::int64_t stored_at_us = 0;
};

// Told on the sample worker's thread after each new frame is stored, never
// under the session's locks; it must be quick and must not call back into
// the session.
using FrameListener = std::function<void()>;

// One running capture: holds only the latest frame of its display, which a
// serial sample worker of its own replaces. ReadFrame may be called from
// any one thread at a time; destroying the session stops the worker, waits
// for it and frees everything it held.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;

  // The latest frame into `dst` (exactly 4 × width × height bytes, stride
  // 4 × width). A repeated frame is copied only when `force_copy` is set.
  // The revision is the count of frames stored + 1, so the first stored
  // frame reads as 2 and a repeated one keeps its revision. kFrameTooSmall
  // does not record the read; kFrameStopped writes its reason into `error`.
  virtual int ReadFrame(std::span<std::uint8_t> dst, bool force_copy, FrameReadout& out,
                        std::span<char> error) = 0;

  // Replaces the listener told of every new frame (empty: none), so a
  // reader can wait for a change instead of polling. A backend that cannot
  // tell keeps the default, which ignores it; a call already in progress
  // may still run once after the replacement.
  virtual void SetFrameListener(FrameListener listener) { (void)listener; }
};

// ReadFrame of `session`, answering kFrameStopped with "capture context is
// not initialized" for a null one.
int ReadCaptureFrame(CaptureSession* session, std::span<std::uint8_t> dst, bool force_copy,
                     FrameReadout& out, std::span<char> error);

// Makes captures. Thread-safe.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Starts capturing the display at `display_index` of the backend's display
  // list at `fps` (below 1 means 60; held to 1..60). On success writes the
  // frame size in pixels; on failure returns null with "code: detail" in
  // `error` (codes: out_of_memory, screen_recording_denied,
  // screen_capture_timeout, screen_capture_content_error, monitor_not_found,
  // capture_session_failed, screen_capture_start_error).
  virtual std::unique_ptr<CaptureSession> CreateCapture(int display_index, int fps, int& width,
                                                        int& height, std::span<char> error) = 0;

  // Labels of the exclusion queue and of every capture's sample worker.
  virtual void SetQueueLabels(std::string_view exclusion_label, std::string_view sample_label) = 0;

  // Windows hidden from every running capture. Nothing in the agent sets
  // any; a backend that cannot hide windows keeps the set and ignores it.
  virtual void SetExcludedWindows(std::span<const std::uint32_t> window_ids) = 0;
};

// The delivery rate a requested one becomes: 60 below 1, then held to 1..60.
int ClampCaptureRate(int fps);

}  // namespace qv::platform
