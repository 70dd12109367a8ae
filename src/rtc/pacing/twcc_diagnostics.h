// Transport-wide feedback as the host sees it. The tap (next to the
// transport, so it sees every packet as it leaves, with the number it really
// carries) learns each local stream's transport-wide extension id and
// whether it is audio, records the send instant of every number, and strips
// the extension from audio streams that negotiated it without transport-wide
// feedback. The diagnostics compare each feedback packet with the recorded
// instants, count received, lost, never-sent and out-of-history packets and
// the delay to feedback, publish the loss of the last window and write a
// "[TWCC]" line every 2 s.
//
// Thread-safe. mu_ and ext_mu_ are never held together; the pacer calls the
// extension source and the audio predicate under its own lock, so its lock
// comes before ext_mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/loop.h"
#include "rtc/cc/estimator.h"
#include "rtc/media/interceptor.h"
#include "rtc/pacing/token_bucket_pacer.h"
#include "rtc/rtcp/transport_feedback.h"

namespace qv::rtc::pacing {

// Send instants by transport-wide number, the oldest leaving first.
class TwccSendWindow {
 public:
  explicit TwccSendWindow(std::size_t limit) : limit_(limit) {}
  void Record(std::uint16_t seq, Clock::MonoTime at);
  std::optional<Clock::MonoTime> Find(std::uint16_t seq) const;
  std::size_t size() const { return by_seq_.size(); }

 private:
  struct Entry {
    Clock::MonoTime at;
    std::uint64_t stamp;
  };
  std::size_t limit_;
  std::deque<std::pair<std::uint16_t, std::uint64_t>> order_;
  std::unordered_map<std::uint16_t, Entry> by_seq_;
  std::uint64_t next_stamp_ = 0;
};

struct TwccSnapshot {
  std::int64_t feedbacks = 0, reported = 0, received = 0, not_received = 0, not_in_history = 0,
               evicted = 0, never_sent = 0, stack_overrun_in_history = 0, stack_delta_shift = 0;
  std::chrono::nanoseconds late_p50{0};
  std::int64_t late_samples = 0;
  double rr_sum = 0;
  std::int64_t rr_count = 0;
};

class TwccDiagnostics {
 public:
  static constexpr std::size_t kSmallWindow = 250;
  static constexpr std::size_t kLargeWindow = 4096;
  static constexpr std::size_t kMaxDedup = 64;
  static constexpr std::chrono::seconds kDedupWindow{2};
  static constexpr std::size_t kMaxLate = 8192;
  static constexpr std::chrono::seconds kLossFresh{5};

  explicit TwccDiagnostics(Clock& clock, LogFn log = {},
                           std::chrono::nanoseconds interval = std::chrono::seconds(2));
  ~TwccDiagnostics();
  TwccDiagnostics(const TwccDiagnostics&) = delete;
  TwccDiagnostics& operator=(const TwccDiagnostics&) = delete;

  // The tap's bookkeeping of local streams.
  void RecordStreamExtension(std::uint32_t ssrc, std::uint8_t id);
  void RecordAudioStream(std::uint32_t ssrc);
  bool IsAudioStream(std::uint32_t ssrc) const;
  std::optional<std::uint8_t> TransportCcExtensionId(std::uint32_t ssrc) const;

  void NoteSent(std::uint16_t seq, Clock::MonoTime at);
  void ObserveFeedback(const rtc::rtcp::TransportFeedback& fb, Clock::MonoTime now);
  // A receiver report's loss of the primary stream, in percent.
  void ObserveRR(double loss_pct);

  void SetStartConditions(std::function<bool()> connected, std::function<bool()> closed,
                          std::function<rtc::cc::BandwidthEstimator*()> estimator);
  void Start();
  // Ends the loop and waits for it; afterwards nothing is recorded, while the
  // extension table stays readable.
  void Close();

  // The transport-wide loss (percent) of the last window that reported
  // statuses, while it is at most 5 s old.
  std::optional<double> LastLoss() const;

  TwccSnapshot SnapshotAndReset();
  // One window, as the loop runs it.
  void RunOnce();
  static std::string Line(const TwccSnapshot& s, double gcc_loss_pct, double rr_loss_pct);

  Clock& clock() const { return clock_; }

 private:
  struct DedupKey {
    std::uint32_t sender_ssrc, media_ssrc;
    std::uint16_t base, count;
    std::uint8_t fb_count;
    bool operator==(const DedupKey&) const = default;
  };
  bool IsDuplicateLocked(const DedupKey& key, Clock::MonoTime now);
  void RecordStatusLocked(std::uint16_t seq, bool received, Clock::MonoTime now);
  void Log(std::string_view line) const;

  Clock& clock_;
  const LogFn log_;
  const std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;
  bool closed_ = false;                                      // guarded by mu_
  bool started_ = false;                                     // guarded by mu_
  std::function<bool()> connected_, closed_fn_;              // guarded by mu_
  std::function<rtc::cc::BandwidthEstimator*()> estimator_;  // guarded by mu_
  TwccSendWindow small_{kSmallWindow};                       // guarded by mu_
  TwccSendWindow large_{kLargeWindow};                       // guarded by mu_
  std::deque<std::pair<DedupKey, Clock::MonoTime>> dedup_;   // guarded by mu_
  TwccSnapshot counts_;                                      // guarded by mu_
  std::vector<std::chrono::nanoseconds> late_;               // guarded by mu_

  mutable std::mutex ext_mu_;
  std::unordered_map<std::uint32_t, std::uint8_t> ext_ids_;  // guarded by ext_mu_
  std::set<std::uint32_t> audio_ssrcs_;                      // guarded by ext_mu_
  std::atomic<std::uint32_t> audio_count_{0};

  std::atomic<std::int64_t> last_loss_pct_x100_{0};
  std::atomic<std::int64_t> last_loss_unix_ms_{0};  // 0: never

  Loop loop_;
};

// The tap stage: register it first, so that it sits next to the transport.
rtc::media::InterceptorFactory TwccTapInterceptor(std::shared_ptr<TwccDiagnostics> diag);

}  // namespace qv::rtc::pacing
