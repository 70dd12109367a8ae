#include "webrtc/diagnostics/trace.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace qv::webrtc::diagnostics {
namespace {

constexpr std::string_view kCanaryPrefix = "diag-canary-";
constexpr std::size_t kCanaryLength = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string TraceLine(std::string_view canary, std::string_view stage, std::string_view outcome,
                      std::int64_t dur_us, std::uint64_t seq, int remaining) {
  json::Value v = json::Value::object();
  v["v"] = 1;
  json::PutIfNotEmpty(v, "canary", canary);
  v["stage"] = stage;
  v["outcome"] = outcome;
  v["dur_us"] = dur_us;
  v["seq"] = seq;
  v["budget_remaining"] = remaining;
  return "[DIAGNOSTICS_TRACE] " + json::Write(v);
}

}  // namespace

bool ValidDiagnosticsCanary(std::string_view text) {
  if (text.size() != kCanaryLength || text.substr(0, kCanaryPrefix.size()) != kCanaryPrefix) {
    return false;
  }
  for (char c : text.substr(kCanaryPrefix.size())) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string CanaryFromMessage(const json::Value& msg) {
  if (!msg.is_object()) return {};
  auto it = msg.find("request_id");
  if (it == msg.end() || !it->is_string()) return {};
  const auto& s = it->get_ref<const std::string&>();
  return ValidDiagnosticsCanary(s) ? s : std::string{};
}

std::string CanaryFromRaw(std::string_view raw) {
  std::size_t from = 0;
  while (true) {
    const auto at = raw.find(kCanaryPrefix, from);
    if (at == std::string_view::npos || raw.size() - at < kCanaryLength) return {};
    const auto candidate = raw.substr(at, kCanaryLength);
    const bool digit_follows = raw.size() > at + kCanaryLength && IsDigit(raw[at + kCanaryLength]);
    if (ValidDiagnosticsCanary(candidate) && !digit_follows) return std::string(candidate);
    from = at + kCanaryPrefix.size();
  }
}

void TraceState::Record(std::string_view canary, std::string_view stage, std::string_view outcome,
                        Clock::MonoTime start) {
  if (!ValidDiagnosticsCanary(canary)) return;
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (exhausted_ || events_ >= kTraceEventBudget) return;
    const bool new_canary = canaries_.count(std::string(canary)) == 0;
    if ((new_canary && canaries_.size() >= kTraceCanaryBudget) ||
        events_ + 1 == kTraceEventBudget) {
      // The last event of the budget says that the budget ended.
      exhausted_ = true;
      events_ = kTraceEventBudget;
      line = TraceLine("", "budget", "exhausted", 0, ++seq_, 0);
    } else {
      if (new_canary) canaries_.insert(std::string(canary));
      ++events_;
      const auto dur =
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Monotonic() - start).count();
      line =
          TraceLine(canary, stage, outcome, dur < 0 ? 0 : dur, ++seq_, kTraceEventBudget - events_);
    }
  }
  if (emit_) {
    emit_(line);
  } else {
    log::Print(line);
  }
}

}  // namespace qv::webrtc::diagnostics
