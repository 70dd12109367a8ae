// Scripted capture backend and display list for tests of the capture logic
// above the native contract. A test pushes frames, size changes and stops
// into a running capture through its FakeCaptureController, exactly where
// the sample worker of a real backend would store them. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/capture/capture_backend.h"
#include "platform/capture/display_list.h"
#include "platform/capture/frame_store.h"

namespace qv::platform {

// The running side of one fake capture. Outlives its session safely.
class FakeCaptureController {
 public:
  // Stores a frame filled with one BGRA colour.
  void PushSolid(int width, int height, std::uint32_t bgra);
  // Stores the given packed frame (4 × width × height bytes).
  void PushFrame(std::span<const std::uint8_t> pixels, int width, int height);
  // The system ends the stream with `reason`.
  void StopWithError(std::string_view reason);
  // Run once inside the next ReadFrame, before it reads: lets a test change
  // the frame between the two reads of one exchange.
  void BeforeNextRead(std::function<void()> hook);

  bool destroyed() const;
  int reads() const;

 private:
  friend class FakeCaptureBackend;
  friend class FakeCaptureSession;
  FrameStore store_;
  mutable std::mutex mu_;
  std::function<void()> hook_;  // guarded by mu_
  bool destroyed_ = false;      // guarded by mu_
  int reads_ = 0;               // guarded by mu_
};

class FakeCaptureBackend final : public CaptureBackend {
 public:
  struct Display {
    int width = 0;
    int height = 0;
  };

  explicit FakeCaptureBackend(std::vector<Display> displays = {{1920, 1080}});

  // The next CreateCapture fails with `text` (a "code: detail" text).
  void FailNextStart(std::string text);

  // CaptureBackend:
  std::unique_ptr<CaptureSession> CreateCapture(int display_index, int fps, int& width, int& height,
                                                std::span<char> error) override;
  void SetQueueLabels(std::string_view exclusion_label, std::string_view sample_label) override;
  void SetExcludedWindows(std::span<const std::uint32_t> window_ids) override;

  // The controller of the most recent capture, null before the first.
  std::shared_ptr<FakeCaptureController> last_capture() const;
  int last_fps() const;
  std::string sample_label() const;

 private:
  mutable std::mutex mu_;
  std::vector<Display> displays_;                      // guarded by mu_
  std::optional<std::string> fail_next_;               // guarded by mu_
  std::shared_ptr<FakeCaptureController> last_;        // guarded by mu_
  int last_fps_ = 0;                                   // guarded by mu_
  std::string exclusion_label_ = "capture-exclusion";  // guarded by mu_
  std::string sample_label_ = "screencapture";         // guarded by mu_
};

// Plays scripted topologies: each Enumerate answers the current one.
class FakeDisplayList final : public DisplayList {
 public:
  void SetMonitors(std::vector<NativeMonitor> monitors);
  void FailWith(std::string text);  // every Enumerate fails until SetMonitors

  // DisplayList:
  int Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) override;

 private:
  std::mutex mu_;
  std::vector<NativeMonitor> monitors_;  // guarded by mu_
  std::optional<std::string> failure_;   // guarded by mu_
};

}  // namespace qv::platform
