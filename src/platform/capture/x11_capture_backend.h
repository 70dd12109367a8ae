// Screen capture of X11 RandR monitors behind the native capture contract.
// Each capture has its own X connection and a serial sample worker (a
// thread named by the sample label) that does all of the capture's X
// traffic, from opening the connection to closing it. The worker grabs at
// most `fps` times a second and stores a new frame only when the monitor's
// content or the cursor over it changed; it ends the stream, with its
// reason, when the server goes away, the monitor is removed or a grab is
// refused.
//
// On a still screen the worker does not tick at the full rate: after a
// second without a change it only looks at the cursor every 100 ms, and a
// damage event from the server wakes it at once (the rate cap still holds).
//
// A server that stops answering never blocks the owner: a read finds the
// worker stuck in a request for longer than `reply` and stops the stream
// ("the X server stopped answering"), destroying a session returns within
// `close`, and a start gives up after `start`. In each case the connection
// is shut down so the worker ends too; the shared memory is detached on our
// side and freed when the server lets go of it.
//
// Window exclusion: a grab of the root window cannot hide single windows,
// so the excluded set is kept and has no effect (nothing in the agent sets
// one).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/capture/capture_backend.h"

namespace qv::platform {

struct X11CaptureTimeouts {
  // Opening the connection, finding the monitor and the first grab.
  std::chrono::milliseconds start{10'000};
  // One grab step (a few requests and their replies) in progress.
  std::chrono::milliseconds reply{2'000};
  // Destroying a session: the worker's last requests and its goodbye.
  std::chrono::milliseconds close{2'000};
};

class X11CaptureBackend final : public CaptureBackend {
 public:
  // `display_name` empty means $DISPLAY.
  explicit X11CaptureBackend(std::string display_name = "", X11CaptureTimeouts timeouts = {});

  // CaptureBackend:
  std::unique_ptr<CaptureSession> CreateCapture(int display_index, int fps, int& width, int& height,
                                                std::span<char> error) override;
  void SetQueueLabels(std::string_view exclusion_label, std::string_view sample_label) override;
  void SetExcludedWindows(std::span<const std::uint32_t> window_ids) override;

  std::uint64_t exclusion_generation() const;

 private:
  const std::string display_name_;
  const X11CaptureTimeouts timeouts_;
  mutable std::mutex mu_;
  std::string exclusion_label_ = "capture-exclusion";  // guarded by mu_
  std::string sample_label_ = "screencapture";         // guarded by mu_
  std::set<std::uint32_t> excluded_;                   // guarded by mu_
  std::uint64_t generation_ = 0;                       // guarded by mu_
};

}  // namespace qv::platform
