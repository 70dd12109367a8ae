// Screen capture of X11 RandR monitors behind the native capture contract.
// Each capture has its own X connection and a serial sample worker (a
// thread named by the sample label) that grabs at most `fps` times a second
// and stores a new frame only when the monitor's content or the cursor over
// it changed. The worker ends the stream, with its reason, when the server
// goes away, the monitor is removed or a grab is refused.
//
// Window exclusion: a grab of the root window cannot hide single windows,
// so the excluded set is kept and has no effect (nothing in the agent sets
// one).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/capture/capture_backend.h"

namespace qv::platform {

class X11CaptureBackend final : public CaptureBackend {
 public:
  // `display_name` empty means $DISPLAY.
  explicit X11CaptureBackend(std::string display_name = "");

  // CaptureBackend:
  std::unique_ptr<CaptureSession> CreateCapture(int display_index, int fps, int& width,
                                                int& height, std::span<char> error) override;
  void SetQueueLabels(std::string_view exclusion_label, std::string_view sample_label) override;
  void SetExcludedWindows(std::span<const std::uint32_t> window_ids) override;

  std::uint64_t exclusion_generation() const;

 private:
  const std::string display_name_;
  mutable std::mutex mu_;
  std::string exclusion_label_ = "capture-exclusion";  // guarded by mu_
  std::string sample_label_ = "screencapture";         // guarded by mu_
  std::set<std::uint32_t> excluded_;                   // guarded by mu_
  std::uint64_t generation_ = 0;                       // guarded by mu_
};

}  // namespace qv::platform
