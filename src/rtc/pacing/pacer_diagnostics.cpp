#include "rtc/pacing/pacer_diagnostics.h"

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::pacing {
namespace {

std::int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::unique_ptr<PacerDiagnostics> PacerDiagnostics::Start(PacerDiagnosticsOptions options) {
  std::unique_ptr<PacerDiagnostics> d(new PacerDiagnostics(std::move(options)));
  auto* self = d.get();
  d->loop_ =
      StartPeriodicLoop(d->opts_.wrapper->clock(), d->opts_.interval, [self] { self->RunOnce(); });
  return d;
}

PacerDiagnostics::PacerDiagnostics(PacerDiagnosticsOptions options) : opts_(std::move(options)) {}

PacerDiagnostics::~PacerDiagnostics() { Close(); }

void PacerDiagnostics::Close() {
  loop_.Close();
  if (!ended_.exchange(true)) FlushLarge();
}

void PacerDiagnostics::Log(std::string_view line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    log::Print(line);
  }
}

void PacerDiagnostics::FlushLarge() {
  for (const auto& e : opts_.wrapper->TakeLargeEvents()) {
    if (e.incomplete) {
      Log(
          Sprintf("[PACER] large frame bytes=%d pkts=%d queue_wait_ms=%d incomplete=1 (first pkt "
                  "enqueue \u2192 now)",
                  e.bytes, e.pkts, Ms(e.wait)));
    } else {
      Log(Sprintf(
          "[PACER] large frame bytes=%d pkts=%d queue_wait_ms=%d (first pkt enqueue \u2192 last "
          "pkt sent)",
          e.bytes, e.pkts, Ms(e.wait)));
    }
  }
}

std::string PacerDiagnostics::Line(const PacerSnapshot& s, const std::string& gcc_target,
                                   const std::string& loss, const std::string& state,
                                   std::int64_t pushback_skipped, bool pushback_active) {
  return Sprintf(
      "[PACER] gcc_target_kbps=%s pacer_kbps=%d nack_budget_kbps=%d queued_bytes=%d "
      "queued_pkts=%d wait_ms_p50=%d wait_ms_max=%d sent_kbps=%d gcc_loss_pct=%s "
      "gcc_delay_state=%s pushback_skipped=%d pushback_active=%d rtx_prio=%d "
      "rtx_dup_dropped=%d rtx_sent=%d%s%s",
      gcc_target, s.pacer_kbps, s.budget_kbps, s.queued_bytes, s.queued_pkts, Ms(s.wait_p50),
      Ms(s.wait_max), s.sent_kbps, loss, state, pushback_skipped, pushback_active ? 1 : 0,
      s.rtx.queued, s.rtx.dup_dropped, s.rtx.sent,
      s.padding_kbps > 0 ? Sprintf(" padding_kbps=%d", s.padding_kbps) : std::string(),
      s.wait_max > std::chrono::milliseconds(150) ? " slow=1" : "");
}

void PacerDiagnostics::RunOnce() {
  if (ended_.load()) return;
  auto& wrapper = *opts_.wrapper;
  const auto now = wrapper.clock().Monotonic();
  if (opts_.closed && opts_.closed()) {
    if (!ended_.exchange(true)) FlushLarge();
    return;
  }
  const PacerSnapshot s = wrapper.SnapshotAndReset(now);
  FlushLarge();
  if (opts_.connected && !opts_.connected()) return;
  std::string target = "n/a", loss = "n/a", state = "n/a";
  if (auto* est = opts_.estimator ? opts_.estimator() : nullptr) {
    target = Sprintf("%d", est->TargetBitrate() / 1000);
    const auto stats = est->GetStats();
    if (auto it = stats.find("averageLoss"); it != stats.end()) {
      if (const auto* v = std::get_if<double>(&it->second)) loss = Sprintf("%.1f", *v * 100);
    }
    if (auto it = stats.find("state"); it != stats.end()) {
      if (const auto* v = std::get_if<std::string>(&it->second)) state = *v;
    }
  }
  auto [skipped, active] =
      opts_.pushback ? opts_.pushback() : std::pair<std::int64_t, bool>{0, false};
  last_sent_kbps_.store(s.sent_kbps);
  Log(Line(s, target, loss, state, skipped, active));
  if (auto audio = wrapper.AudioCounters(); audio && audio->active) {
    Log(
        Sprintf("[PACER] audio queued_pkts=%d sent_pkts=%d sent_bytes=%d dropped_pkts=%d "
                "write_errors=%d wait_ms_p95=%d wait_ms_max=%d",
                audio->queued_pkts, audio->sent, audio->sent_bytes, audio->dropped,
                audio->write_errors, Ms(audio->wait_p95), Ms(audio->wait_max)));
  }
}

}  // namespace qv::rtc::pacing
