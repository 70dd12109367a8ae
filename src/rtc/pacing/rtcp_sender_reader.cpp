#include "rtc/pacing/rtcp_sender_reader.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::pacing {
namespace {

constexpr std::chrono::seconds kFeedbackLogInterval{1};
constexpr std::chrono::seconds kHighLossLogInterval{10};
// A lossy link brings a receiver report with nearly every NACK (hundreds a
// second at 1 % loss on a 1080p stream): one RR line a second per entry,
// carrying the worst report since the last line so a spike is not hidden.
constexpr std::chrono::seconds kReportLogInterval{1};
constexpr std::chrono::seconds kLegacyRefreshThrottle{1};
constexpr double kHighLossPct = 10;
constexpr int kSustainedReports = 3;

bool Due(std::optional<Clock::MonoTime>& last, Clock::MonoTime now, std::chrono::nanoseconds gap) {
  if (last && now - *last < gap) return false;
  last = now;
  return true;
}

std::string SsrcList(const std::vector<std::uint32_t>& ssrcs) {
  std::string out = "[";
  for (std::size_t i = 0; i < ssrcs.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ssrcs[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view KindName(RtcpSenderKind kind) {
  switch (kind) {
    case RtcpSenderKind::kPrimary:
      return "primary";
    case RtcpSenderKind::kMonitor:
      return "monitor";
  }
  return "unknown";
}

RtcpSenderEntry::RtcpSenderEntry(RtcpSenderRegistry& registry, RtcpSenderKind kind, int monitor_id,
                                 std::function<std::vector<std::uint32_t>()> ssrcs,
                                 Resolver resolve)
    : registry_(registry),
      kind_(kind),
      monitor_id_(monitor_id),
      ssrcs_(std::move(ssrcs)),
      resolve_(std::move(resolve)) {}

std::string RtcpSenderEntry::StreamName() const {
  return kind_ == RtcpSenderKind::kPrimary ? std::string("primary")
                                           : Sprintf("monitor-%d", monitor_id_);
}

bool RtcpSenderEntry::MatchesSsrc(const std::vector<std::uint32_t>& listed) const {
  if (std::ranges::all_of(listed, [](std::uint32_t s) { return s == 0; })) return true;
  std::vector<std::uint32_t> own = ssrcs_ ? ssrcs_() : std::vector<std::uint32_t>{};
  std::erase(own, 0u);
  if (own.empty()) return true;  // not known yet: take all feedback
  return std::ranges::any_of(
      listed, [&](std::uint32_t s) { return std::ranges::find(own, s) != own.end(); });
}

void RtcpSenderEntry::Handle(const rtc::rtcp::Packet& packet) {
  if (removed_.load()) return;
  if (const auto* pli = std::get_if<rtc::rtcp::Pli>(&packet)) {
    HandleFeedback(false, {pli->media_ssrc});
  } else if (const auto* fir = std::get_if<rtc::rtcp::Fir>(&packet)) {
    std::vector<std::uint32_t> ssrcs;
    for (const auto& e : fir->entries) ssrcs.push_back(e.ssrc);
    HandleFeedback(true, std::move(ssrcs));
  } else if (const auto* rr = std::get_if<rtc::rtcp::ReceiverReport>(&packet)) {
    if (kind_ != RtcpSenderKind::kPrimary) return;
    for (const auto& block : rr->report_blocks) {
      if (MatchesSsrc({block.ssrc})) HandleReport(block);
    }
  } else if (const auto* fb = std::get_if<rtc::rtcp::TransportFeedback>(&packet)) {
    if (registry_.opts_.twcc)
      registry_.opts_.twcc->ObserveFeedback(*fb, registry_.opts_.clock->Monotonic());
  } else if (const auto* nack = std::get_if<rtc::rtcp::Nack>(&packet)) {
    std::vector<std::uint32_t> own = ssrcs_ ? ssrcs_() : std::vector<std::uint32_t>{};
    if (std::ranges::find(own, nack->media_ssrc) != own.end()) {
      counters_.nack.fetch_add(1);
      LogFeedback("nack", {nack->media_ssrc}, std::nullopt, false);
    }
  }
}

void RtcpSenderEntry::RequestKeyframeForLateRepair() {
  if (removed_.load()) return;
  RequestRepair("late-nack", {});
}

void RtcpSenderEntry::HandleFeedback(bool fir, std::vector<std::uint32_t> ssrcs) {
  (fir ? counters_.fir : counters_.pli).fetch_add(1);
  if (kind_ == RtcpSenderKind::kPrimary) (fir ? registry_.fir_ : registry_.pli_).fetch_add(1);
  RequestRepair(fir ? "fir" : "pli", ssrcs);
}

void RtcpSenderEntry::RequestRepair(std::string_view event,
                                    const std::vector<std::uint32_t>& ssrcs) {
  const auto& o = registry_.opts_;
  std::optional<RepairTarget> target;
  if (MatchesSsrc(ssrcs) && !(o.closed && o.closed()) && resolve_) target = resolve_();
  if (!target) {
    counters_.refresh_stale.fetch_add(1);
    LogFeedback(event, ssrcs, std::nullopt, false);
    return;
  }
  const bool primary = kind_ == RtcpSenderKind::kPrimary;
  bool issued = false;
  if (o.limiter->LegacyPolicy()) {
    const auto now = o.clock->Monotonic();
    if (last_refresh_ && now - *last_refresh_ < kLegacyRefreshThrottle) {
      counters_.refresh_throttled.fetch_add(1);
    } else {
      counters_.refresh_requested.fetch_add(1);
      issued = o.force_keyframe && o.force_keyframe(target->encoder, primary);
      if (issued) {
        last_refresh_ = now;
      } else {
        counters_.refresh_stale.fetch_add(1);
      }
    }
  } else {
    const auto out = o.limiter->Request(target->encoder, primary, o.force_keyframe);
    issued = out.issued;
    if (out.coalesced) {
      counters_.refresh_throttled.fetch_add(1);
    } else {
      counters_.refresh_requested.fetch_add(1);
      if (!issued) counters_.refresh_stale.fetch_add(1);
    }
  }
  LogFeedback(event, ssrcs, target, issued);
}

void RtcpSenderEntry::HandleReport(const rtc::rtcp::ReportBlock& block) {
  const auto& o = registry_.opts_;
  const double loss = static_cast<double>(block.fraction_lost) / 256.0 * 100.0;
  if (o.twcc) o.twcc->ObserveRR(loss);
  int consecutive;
  {
    std::lock_guard lock(registry_.mu_);
    auto& r = registry_.reports_;
    r.last_loss_pct = loss;
    r.last_jitter = block.jitter;
    r.consecutive_high_loss = loss > kHighLossPct ? r.consecutive_high_loss + 1 : 0;
    consecutive = r.consecutive_high_loss;
  }
  if (o.on_primary_report) o.on_primary_report(block, loss);
  if (loss > kHighLossPct && consecutive >= kSustainedReports) {
    bool due;
    {
      std::lock_guard lock(log_mu_);
      due = Due(last_high_loss_log_, o.clock->Monotonic(), kHighLossLogInterval);
    }
    if (due) {
      registry_.Log(Sprintf(
          "[RTCP] high loss %.1f%% for %d reports; not restarting ICE (congestion is handled by "
          "rate control)",
          loss, consecutive));
    }
  }
  if (loss > 0.5) {
    std::optional<rtc::rtcp::ReportBlock> worst;
    {
      std::lock_guard lock(log_mu_);
      if (!worst_report_ || block.fraction_lost >= worst_report_->fraction_lost)
        worst_report_ = block;
      if (Due(last_report_log_, o.clock->Monotonic(), kReportLogInterval))
        worst = std::exchange(worst_report_, std::nullopt);
    }
    if (worst) {
      registry_.Log(Sprintf("[RTCP:%s] RR: SSRC=%d loss=%.1f%%, totalLost=%d, jitter=%d",
                            o.peer_tag, worst->ssrc,
                            static_cast<double>(worst->fraction_lost) / 256.0 * 100.0,
                            worst->cumulative_lost, worst->jitter));
    }
  }
}

void RtcpSenderEntry::LogFeedback(std::string_view event, const std::vector<std::uint32_t>& ssrcs,
                                  const std::optional<RepairTarget>& target, bool issued) {
  {
    std::lock_guard lock(log_mu_);
    auto& last = event == "nack" ? last_nack_log_ : last_feedback_log_;
    if (!Due(last, registry_.opts_.clock->Monotonic(), kFeedbackLogInterval)) return;
  }
  const auto kf = registry_.opts_.limiter->Snapshot();
  const auto& c = counters_;
  registry_.Log(
      Sprintf("[REPAIR] stream=%s monitor=%d generation=%d encoder=%d track=%d codec=%s event=%s "
              "ssrc=%s issued=%t pli=%d fir=%d nack=%d request=%d throttle=%d stale=%d kfReq=%d "
              "kfNow=%d kfCoalesced=%d kfServed=%d encKF=%d kfWrite=%d kfBytes=%d frameWrite=%d "
              "resends=UNKNOWN",
              StreamName(), target ? target->monitor_id : monitor_id_,
              target ? target->generation : 0, target ? target->encoder_id : 0,
              target ? target->track_id : 0, target ? target->codec : std::string("unknown"), event,
              SsrcList(ssrcs), issued, c.pli.load(), c.fir.load(), c.nack.load(),
              c.refresh_requested.load(), c.refresh_throttled.load(), c.refresh_stale.load(),
              kf.requested, kf.immediate, kf.coalesced, kf.served, c.encoded_keyframes.load(),
              c.keyframe_writes.load(), c.keyframe_bytes.load(), c.frame_writes.load()));
}

void RtcpSenderEntry::LogKeyframe(std::string_view event, const KeyframeNote& n) {
  {
    std::lock_guard lock(log_mu_);
    auto& last = event == "write" ? last_write_log_ : last_encoded_log_;
    if (!Due(last, registry_.opts_.clock->Monotonic(), kFeedbackLogInterval)) return;
  }
  const auto& c = counters_;
  registry_.Log(Sprintf(
      "[REPAIR] stream=%s monitor=%d generation=%d encoder=%d track=%d codec=%s "
      "event=keyframe-%s committed=%t bytes=%d encKF=%d kfWrite=%d kfBytes=%d frameWrite=%d",
      StreamName(), n.monitor_id, n.generation, n.encoder_id, n.track_id, n.codec, event,
      event == "write", n.bytes, c.encoded_keyframes.load(), c.keyframe_writes.load(),
      c.keyframe_bytes.load(), c.frame_writes.load()));
}

void RtcpSenderEntry::NoteFrameWrite(std::int64_t bytes) {
  if (bytes > 0) counters_.frame_writes.fetch_add(1);
}

void RtcpSenderEntry::NoteKeyframeEncoded(const KeyframeNote& note) {
  counters_.encoded_keyframes.fetch_add(1);
  LogKeyframe("encoded", note);
}

void RtcpSenderEntry::NoteKeyframeWrite(const KeyframeNote& note) {
  counters_.keyframe_writes.fetch_add(1);
  counters_.keyframe_bytes.fetch_add(note.bytes);
  LogKeyframe("write", note);
}

RtcpSenderRegistry::RtcpSenderRegistry(RtcpSenderRegistryOptions options)
    : opts_(std::move(options)) {}

void RtcpSenderRegistry::Log(std::string_view line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    log::Print(line);
  }
}

std::shared_ptr<RtcpSenderEntry> RtcpSenderRegistry::Register(
    const void* sender, RtcpSenderKind kind, int monitor_id,
    std::function<std::vector<std::uint32_t>()> ssrcs,
    std::function<std::optional<RepairTarget>()> resolve) {
  if (!sender) return nullptr;
  std::lock_guard lock(mu_);
  if (shutdown_) return nullptr;
  if (auto it = entries_.find(sender); it != entries_.end()) return it->second;
  std::shared_ptr<RtcpSenderEntry> entry(
      new RtcpSenderEntry(*this, kind, monitor_id, std::move(ssrcs), std::move(resolve)));
  entries_[sender] = entry;
  if (kind == RtcpSenderKind::kPrimary) primary_ = entry;
  return entry;
}

void RtcpSenderRegistry::Remove(const void* sender) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(sender);
  if (it == entries_.end()) return;
  it->second->removed_.store(true);
  if (primary_ == it->second) primary_.reset();
  entries_.erase(it);
}

void RtcpSenderRegistry::ShutdownAll() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto& [sender, entry] : entries_) entry->removed_.store(true);
  entries_.clear();
  primary_.reset();
}

std::shared_ptr<RtcpSenderEntry> RtcpSenderRegistry::Primary() const {
  std::lock_guard lock(mu_);
  return primary_;
}

std::shared_ptr<RtcpSenderEntry> RtcpSenderRegistry::EntryFor(const void* sender) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(sender);
  return it == entries_.end() ? nullptr : it->second;
}

PrimaryReportState RtcpSenderRegistry::PrimaryReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

}  // namespace qv::rtc::pacing
