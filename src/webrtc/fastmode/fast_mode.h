// The control side of fast mode (the primary stream on the GPU pipeline
// child): the viewer's request ("fast" in a quality request), the entry
// checks and their refusal reasons, and the "fast_path" report of which path
// is live. This host has no GPU pipeline child (gpupipe::ChildEntryInstalled
// is false), so every entry is refused ("no_child_entry", or
// "scale_not_100" first), "fast_mode_v1" is never advertised, and what runs
// is the refusal, the operator's "cpu" choice and its report.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::webrtc::fastmode {

// "fast mode refused: <reason>[ (<detail>)]".
Error FastModeRefusal(std::string_view reason, std::string_view detail = {});
// The refusal's reason word, or "" for any other error.
std::string RefusalReason(const Error& e);

// What the entry checks read of the peer, in the order they are checked.
struct EntryPlan {
  bool encoder_available = false;  // not closed, a primary encoder and a video track
  bool already_gpu = false;        // the primary encoder is the GPU-path encoder
  bool superseded = false;         // an automatic attempt's encoder is no longer primary
  bool capture_gdi = false;        // the capture backend names itself "gdi"
  bool backoff = false;            // the process-wide back-off latch
  double scale = 1.0;
  bool child_entry_installed = false;
  std::string target_monitor;  // the captured monitor's device name
  // Admission.
  bool switch_on = true;       // the "GPU_PIPELINE" feature switch
  std::string capture_source;  // effective: "session", "service", "console"
  bool av1_offered = false;
};

// The entry checks; success means the GPU path may start (or is on).
// `hardware` is the probe (monitor) -> refusal, reached only past every
// other check.
Result<void> CheckEntry(const EntryPlan& plan,
                        const std::function<Result<void>(const std::string&)>& hardware);

// The plan's platform answers for this host.
bool ChildEntryInstalled();

// {"type":"fast_path","path","reason"}.
std::string FastPathMessage(std::string_view path, std::string_view reason);

// The live path as last reported and what the viewer was last told.
// Thread-safe.
class FastPathState {
 public:
  // Records the path; true when it changed.
  bool Report(std::string_view path, std::string_view reason);
  // The "fast_path" message due on channel `channel_id` (a path reported
  // and not yet sent on that channel), marked sent; nullopt when none is due.
  std::optional<std::string> TakeDue(std::uintptr_t channel_id);
  void SetOperatorCPU(bool on);
  bool OperatorCPU() const;

 private:
  mutable std::mutex mu_;
  std::string path_;            // guarded by mu_
  std::string reason_;          // guarded by mu_
  std::string sent_path_;       // guarded by mu_
  std::uintptr_t sent_on_ = 0;  // guarded by mu_
  bool operator_cpu_ = false;   // guarded by mu_
};

// A "quality_request" carrying "fast".
struct FastRequest {
  bool fast = false;
  bool other_change = false;  // preset, bitrate, fps, scale, monitor scales or config
};

struct FastAnswer {
  bool applied = false;
  std::string message;  // the success message, or the refusal's text
};

// The request as the quality handler hands it over. `plan` reads the peer
// when entering; `announce` sends the "fast_path" message when one is due.
FastAnswer HandleFastModeRequest(const FastRequest& request, FastPathState& state,
                                 const std::function<EntryPlan()>& plan,
                                 const std::function<void()>& announce);

}  // namespace qv::webrtc::fastmode
