#include "webrtc/fastmode/fast_mode.h"

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "video/gpupipe/probe.h"

namespace qv::webrtc::fastmode {
namespace {

constexpr std::string_view kRefusalPrefix = "fast mode refused: ";

}  // namespace

Error FastModeRefusal(std::string_view reason, std::string_view detail) {
  if (detail.empty()) return Error::New(std::string(kRefusalPrefix) + std::string(reason));
  return Errorf("fast mode refused: %s (%s)", reason, detail);
}

std::string RefusalReason(const Error& e) {
  std::string_view text = e.Text();
  if (text.substr(0, kRefusalPrefix.size()) != kRefusalPrefix) return {};
  text.remove_prefix(kRefusalPrefix.size());
  return std::string(text.substr(0, text.find(' ')));
}

bool ChildEntryInstalled() { return gpupipe::ChildEntryInstalled(); }

Result<void> CheckEntry(const EntryPlan& p,
                        const std::function<Result<void>(const std::string&)>& hardware) {
  if (!p.encoder_available) return Fail(Error::New("encoder not available"));
  if (p.already_gpu) return {};
  if (p.superseded) return Fail(Error::New("GPU path superseded by a media change"));
  if (p.capture_gdi) return Fail(FastModeRefusal("capture_gdi"));
  if (p.backoff) return Fail(FastModeRefusal("backoff"));
  if (p.scale != 1.0) return Fail(FastModeRefusal("scale_not_100"));
  if (!p.child_entry_installed) return Fail(FastModeRefusal("no_child_entry"));
  if (p.target_monitor.empty()) return Fail(FastModeRefusal("hardware", "monitor-not-found"));
  if (!p.switch_on) return Fail(FastModeRefusal("switch_off"));
  if (p.capture_source != "session") return Fail(FastModeRefusal("not_session_source"));
  if (!p.av1_offered) return Fail(FastModeRefusal("no_av1_offer"));
  if (hardware) return hardware(p.target_monitor);
  return Fail(FastModeRefusal("hardware", "unsupported"));
}

std::string FastPathMessage(std::string_view path, std::string_view reason) {
  json::Value v = json::Value::object();
  v["type"] = "fast_path";
  v["path"] = path;
  v["reason"] = reason;
  return json::Write(v);
}

bool FastPathState::Report(std::string_view path, std::string_view reason) {
  std::lock_guard lock(mu_);
  const bool changed = path_ != path;
  path_ = path;
  reason_ = reason;
  return changed;
}

std::optional<std::string> FastPathState::TakeDue(std::uintptr_t channel_id) {
  std::lock_guard lock(mu_);
  if (path_.empty() || (sent_path_ == path_ && sent_on_ == channel_id)) return std::nullopt;
  sent_path_ = path_;
  sent_on_ = channel_id;
  return FastPathMessage(path_, reason_);
}

void FastPathState::SetOperatorCPU(bool on) {
  std::lock_guard lock(mu_);
  operator_cpu_ = on;
}

bool FastPathState::OperatorCPU() const {
  std::lock_guard lock(mu_);
  return operator_cpu_;
}

FastAnswer HandleFastModeRequest(const FastRequest& request, FastPathState& state,
                                 const std::function<EntryPlan()>& plan,
                                 const std::function<void()>& announce) {
  if (request.other_change) {
    return {.applied = false, .message = "fast must be the only change of a quality request"};
  }
  if (request.fast) {
    state.SetOperatorCPU(false);
    // No GPU path is ever on here, so entering is the whole story.
    auto entered = CheckEntry(plan(), {});
    if (!entered) {
      log::Printf("[FASTMODE] request fast=%t refused: %v", true, entered.error());
      return {.applied = false, .message = entered.error().Text()};
    }
    return {.applied = true, .message = "GPU path on"};
  }
  state.SetOperatorCPU(true);
  // Leaving is immediate while the primary encoder is not the GPU-path one.
  state.Report("cpu", "operator");
  if (announce) announce();
  return {.applied = true, .message = "GPU path off (operator)"};
}

}  // namespace qv::webrtc::fastmode
