#include "rtc/pacing/twcc_diagnostics.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "rtc/pacing/rtp_facts.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/rtp_packet.h"

namespace qv::rtc::pacing {

void TwccSendWindow::Record(std::uint16_t seq, Clock::MonoTime at) {
  const std::uint64_t stamp = ++next_stamp_;
  by_seq_[seq] = Entry{at, stamp};
  order_.emplace_back(seq, stamp);
  while (order_.size() > limit_) {
    auto [s, st] = order_.front();
    order_.pop_front();
    if (auto it = by_seq_.find(s); it != by_seq_.end() && it->second.stamp == st) by_seq_.erase(it);
  }
}

std::optional<Clock::MonoTime> TwccSendWindow::Find(std::uint16_t seq) const {
  auto it = by_seq_.find(seq);
  if (it == by_seq_.end()) return std::nullopt;
  return it->second.at;
}

TwccDiagnostics::TwccDiagnostics(Clock& clock, LogFn log, std::chrono::nanoseconds interval)
    : clock_(clock), log_(std::move(log)), interval_(interval) {}

TwccDiagnostics::~TwccDiagnostics() { Close(); }

void TwccDiagnostics::Log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    log::Print(line);
  }
}

void TwccDiagnostics::RecordStreamExtension(std::uint32_t ssrc, std::uint8_t id) {
  if (id == 0) return;
  std::lock_guard lock(ext_mu_);
  ext_ids_[ssrc] = id;
}

void TwccDiagnostics::RecordAudioStream(std::uint32_t ssrc) {
  std::lock_guard lock(ext_mu_);
  if (audio_ssrcs_.insert(ssrc).second) audio_count_.fetch_add(1);
}

bool TwccDiagnostics::IsAudioStream(std::uint32_t ssrc) const {
  if (audio_count_.load() == 0) return false;
  std::lock_guard lock(ext_mu_);
  return audio_ssrcs_.contains(ssrc);
}

std::optional<std::uint8_t> TwccDiagnostics::TransportCcExtensionId(std::uint32_t ssrc) const {
  std::lock_guard lock(ext_mu_);
  auto it = ext_ids_.find(ssrc);
  if (it == ext_ids_.end()) return std::nullopt;
  return it->second;
}

void TwccDiagnostics::NoteSent(std::uint16_t seq, Clock::MonoTime at) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  small_.Record(seq, at);
  large_.Record(seq, at);
}

bool TwccDiagnostics::IsDuplicateLocked(const DedupKey& key, Clock::MonoTime now) {
  auto it = std::ranges::find_if(dedup_, [&](const auto& e) { return e.first == key; });
  if (it != dedup_.end()) {
    if (now - it->second < kDedupWindow) return true;
    dedup_.erase(it);
  }
  dedup_.emplace_back(key, now);
  while (dedup_.size() > kMaxDedup) dedup_.pop_front();
  return false;
}

void TwccDiagnostics::RecordStatusLocked(std::uint16_t seq, bool received, Clock::MonoTime now) {
  ++counts_.reported;
  std::optional<Clock::MonoTime> sent = small_.Find(seq);
  const bool in_small = sent.has_value();
  if (!in_small) {
    ++counts_.not_in_history;
    sent = large_.Find(seq);
    if (sent) {
      ++counts_.evicted;
    } else {
      ++counts_.never_sent;
    }
  }
  if (!received) {
    ++counts_.not_received;
    return;
  }
  ++counts_.received;
  if (!in_small) ++counts_.stack_delta_shift;
  if (sent && late_.size() < kMaxLate) {
    late_.push_back(std::max(now - *sent, Clock::MonoTime::duration::zero()));
  }
}

void TwccDiagnostics::ObserveFeedback(const rtc::rtcp::TransportFeedback& fb, Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto count = static_cast<std::uint16_t>(fb.packets.size());
  if (IsDuplicateLocked(
          {fb.sender_ssrc, fb.media_ssrc, fb.base_sequence_number, count, fb.feedback_packet_count},
          now)) {
    return;
  }
  ++counts_.feedbacks;
  std::uint16_t seq = fb.base_sequence_number;
  std::size_t index = 0;
  auto symbol = [&](rtc::rtcp::TwccSymbol sym) {
    const bool received = sym != rtc::rtcp::TwccSymbol::kNotReceived;
    if (index < count) {
      RecordStatusLocked(seq, received, now);
    } else if (!received && small_.Find(seq)) {
      // Padding symbols of the last chunk that name numbers we did send.
      ++counts_.stack_overrun_in_history;
    }
    ++seq;
    ++index;
  };
  for (const auto& chunk : fb.chunks) {
    const std::size_t n = chunk.SymbolCount();
    if (chunk.GetKind() == rtc::rtcp::TwccChunk::Kind::kRunLength) {
      const auto sym = chunk.Symbol(0);
      for (std::size_t i = 0; i < n; ++i) symbol(sym);
    } else {
      for (std::size_t i = 0; i < n; ++i) symbol(chunk.Symbol(i));
    }
  }
}

void TwccDiagnostics::ObserveRR(double loss_pct) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  counts_.rr_sum += loss_pct;
  ++counts_.rr_count;
}

void TwccDiagnostics::SetStartConditions(std::function<bool()> connected,
                                         std::function<bool()> closed,
                                         std::function<rtc::cc::BandwidthEstimator*()> estimator) {
  std::lock_guard lock(mu_);
  connected_ = std::move(connected);
  closed_fn_ = std::move(closed);
  estimator_ = std::move(estimator);
}

void TwccDiagnostics::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  loop_ = StartPeriodicLoop(clock_, interval_, [this] { RunOnce(); });
}

void TwccDiagnostics::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  loop_.Close();
}

std::optional<double> TwccDiagnostics::LastLoss() const {
  const std::int64_t at = last_loss_unix_ms_.load();
  if (at == 0) return std::nullopt;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  if (now - at > std::chrono::milliseconds(kLossFresh).count()) return std::nullopt;
  return static_cast<double>(last_loss_pct_x100_.load()) / 100.0;
}

TwccSnapshot TwccDiagnostics::SnapshotAndReset() {
  TwccSnapshot s;
  std::vector<std::chrono::nanoseconds> late;
  {
    std::lock_guard lock(mu_);
    s = std::exchange(counts_, {});
    late = std::exchange(late_, {});
  }
  s.late_samples = static_cast<std::int64_t>(late.size());
  if (!late.empty()) {
    std::ranges::sort(late);
    s.late_p50 = late[late.size() / 2];
  }
  return s;
}

std::string TwccDiagnostics::Line(const TwccSnapshot& s, double gcc_loss_pct, double rr_loss_pct) {
  return Sprintf(
      "[TWCC] feedbacks=%d pkts_reported=%d received=%d not_received=%d not_in_history=%d "
      "stack_overrun_in_history=%d stack_delta_shift=%d late_ms_p50=%d gcc_loss_pct=%.1f "
      "rr_loss_pct=%.1f",
      s.feedbacks, s.reported, s.received, s.not_received, s.not_in_history,
      s.stack_overrun_in_history, s.stack_delta_shift,
      std::chrono::duration_cast<std::chrono::milliseconds>(s.late_p50).count(), gcc_loss_pct,
      rr_loss_pct);
}

void TwccDiagnostics::RunOnce() {
  std::function<bool()> connected, closed;
  std::function<rtc::cc::BandwidthEstimator*()> estimator;
  {
    std::lock_guard lock(mu_);
    connected = connected_;
    closed = closed_fn_;
    estimator = estimator_;
  }
  if (closed && closed()) return;
  const TwccSnapshot s = SnapshotAndReset();
  if (s.reported > 0) {
    last_loss_pct_x100_.store(s.not_received * 10000 / s.reported);
    last_loss_unix_ms_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count());
  }
  if (connected && !connected()) return;
  double gcc_loss = 0;
  if (auto* est = estimator ? estimator() : nullptr) {
    const auto stats = est->GetStats();
    if (auto it = stats.find("averageLoss"); it != stats.end()) {
      if (const auto* v = std::get_if<double>(&it->second)) gcc_loss = *v * 100;
    }
  }
  const double rr_loss = s.rr_count < 1 ? 0 : s.rr_sum / static_cast<double>(s.rr_count);
  Log(Line(s, gcc_loss, rr_loss));
}

namespace {

bool IsOpus(std::string_view mime) {
  constexpr std::string_view kOpus = "audio/opus";
  return mime.size() == kOpus.size() &&
         std::equal(mime.begin(), mime.end(), kOpus.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

class TwccTap final : public rtc::media::Interceptor {
 public:
  explicit TwccTap(std::shared_ptr<TwccDiagnostics> diag) : diag_(std::move(diag)) {}

  std::string_view Name() const override { return "twcc-tap"; }

  rtc::media::PacketWriter BindLocalStream(const rtc::media::StreamInfo& info,
                                           rtc::media::PacketWriter writer) override {
    const bool opus = IsOpus(info.mime_type);
    if (opus) diag_->RecordAudioStream(info.ssrc);
    const auto id = info.extensions.IdOf(rtc::rtp::ExtensionType::kTransportWideCc);
    if (!id || *id == 0) return writer;
    if (opus && !info.HasFeedback("transport-cc")) {
      // The viewer sends no transport-wide feedback for this stream: numbers
      // it carried would all read as lost.
      return [id = *id, writer = std::move(writer)](std::vector<std::uint8_t> packet) {
        if (FindExtension(packet, id)) {
          if (auto parsed = rtc::rtp::ParseRtpPacket(packet); parsed) {
            parsed->header.RemoveExtension(id);
            if (auto bytes = rtc::rtp::SerializeRtp(*parsed); bytes) packet = std::move(*bytes);
          }
        }
        return writer(std::move(packet));
      };
    }
    diag_->RecordStreamExtension(info.ssrc, *id);
    return [this, id = *id, writer = std::move(writer)](std::vector<std::uint8_t> packet) {
      if (auto v = FindExtension(packet, id); v && v->size() >= 2) {
        diag_->NoteSent(static_cast<std::uint16_t>((*v)[0] << 8 | (*v)[1]),
                        diag_->clock().Monotonic());
      }
      return writer(std::move(packet));
    };
  }

 private:
  const std::shared_ptr<TwccDiagnostics> diag_;
};

}  // namespace

rtc::media::InterceptorFactory TwccTapInterceptor(std::shared_ptr<TwccDiagnostics> diag) {
  return [diag](const rtc::media::InterceptorContext&)
             -> Result<std::unique_ptr<rtc::media::Interceptor>> {
    if (!diag) return Fail(Error::New("twcc tap: no diagnostics"));
    return std::unique_ptr<rtc::media::Interceptor>(std::make_unique<TwccTap>(diag));
  };
}

}  // namespace qv::rtc::pacing
