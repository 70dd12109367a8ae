// The pacer the congestion controller holds: it builds the inner pacer (the
// token bucket, or the stack's leaky bucket when the process chose it),
// forwards every call, and watches each media packet from the moment it is
// queued to the moment it leaves. From that come the queue age (read by the
// pushback gate before every frame), the effective pacing rate (which is
// also the retransmission budget) and per-window statistics: queue waits,
// the rate sent, and large frames that waited long.
//
// Thread-safe. Lock order: the inner pacer's lock comes before mu_ (the token
// bucket reports each enqueue under its lock); mu_ is released before every
// call into the inner pacer except the lock-free EffectiveBitrate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "rtc/media/interceptor.h"
#include "rtc/pacing/token_bucket_pacer.h"

namespace qv::rtc::pacing {

struct PacerLargeEvent {
  std::int64_t bytes = 0;
  std::int64_t pkts = 0;
  std::chrono::nanoseconds wait{0};
  bool incomplete = false;
};

// One statistics window.
struct PacerSnapshot {
  std::int64_t pacer_kbps = 0;
  std::int64_t budget_kbps = 0;
  std::int64_t queued_bytes = 0;
  std::int64_t queued_pkts = 0;
  std::chrono::nanoseconds wait_p50{0};
  std::chrono::nanoseconds wait_max{0};
  std::int64_t sent_kbps = 0;     // media and repairs
  std::int64_t padding_kbps = 0;  // padding-only packets
  std::int64_t wait_samples = 0;
  RetransmitCounters rtx;  // zeros without the token bucket
};

struct PacerWrapperOptions {
  Clock* clock = nullptr;  // required; outlives the wrapper
  std::int64_t initial_bps = 2'000'000;
  SharedTarget encoder_target;
  SharedTarget manual_target;
  bool leaky_bucket = false;  // the stack's own pacer instead of the token bucket
  bool rtx_priority = true;
  LogFn log;  // empty: the process log
};

class PacerWrapper final : public rtc::media::PacedSender {
 public:
  static constexpr std::chrono::seconds kExpiry{5};
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr std::size_t kMaxFrames = 1024;
  static constexpr std::size_t kMaxWaits = 8192;
  static constexpr std::size_t kMaxLargeEvents = 16;
  static constexpr std::int64_t kLargeFrameBytes = 20480;
  static constexpr std::chrono::milliseconds kLargeFrameWait{150};
  static constexpr std::chrono::seconds kLargeEventSpacing{2};

  // Packets leave through `output` after the wrapper saw them.
  PacerWrapper(PacerWrapperOptions options, Output output);
  ~PacerWrapper() override;
  PacerWrapper(const PacerWrapper&) = delete;
  PacerWrapper& operator=(const PacerWrapper&) = delete;

  // Forwarded to the token bucket (nothing with the leaky bucket).
  void SetTransportCcSource(TokenBucketPacer::TransportCcSource f);
  void SetAudioStreamSource(TokenBucketPacer::AudioPredicate f);
  // Forwarded to the token bucket; the leaky bucket never pads.
  void SetPaddingSource(TokenBucketPacer::PaddingSource f);
  void SetEstimatePaddingWanted(bool wanted);
  void SetPaddingCeiling(SharedTarget ceiling);
  // Starts the token bucket's run loop.
  void Start();
  // The token bucket, or null when the leaky bucket was chosen.
  TokenBucketPacer* token_bucket() const { return token_bucket_; }

  // rtc::media::PacedSender:
  void SetPacingRate(std::int64_t bps) override;
  // To the token bucket; the leaky bucket sends no padding and ignores it.
  void CreateProbeCluster(const rtc::cc::ProbeCluster& cluster) override;
  Result<void> Enqueue(std::vector<std::uint8_t> packet) override;
  void Close() override;

  // How long the oldest queued media packet has waited; 0 with none.
  std::chrono::nanoseconds QueueAge() const;
  // The inner pacer's rate when it has one above 0; else 1.5 x the last
  // target; else the initial rate.
  std::int64_t EffectiveBitrate() const;
  PacerSnapshot SnapshotAndReset(Clock::MonoTime now);
  std::vector<PacerLargeEvent> TakeLargeEvents();
  // From the token bucket; nullopt with the leaky bucket.
  std::optional<PacerAudioCounters> AudioCounters();

  Clock& clock() const { return clock_; }

 private:
  struct Frame {
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp = 0;
    Clock::MonoTime first_enqueue{}, last_enqueue{}, last_sent{};
    std::int64_t bytes = 0, pkts = 0, sent_bytes = 0, sent_pkts = 0;
    bool marker_seen = false;
    bool reported = false;
  };
  struct Pending {
    std::uint64_t key = 0;  // ssrc << 16 | seq
    Clock::MonoTime enqueued{};
    std::int64_t size = 0;
    std::shared_ptr<Frame> frame;
  };
  using PendingList = std::list<Pending>;

  static std::uint64_t SeqKey(const RtpFacts& f) { return std::uint64_t{f.ssrc} << 16 | f.seq; }
  static std::uint64_t FrameKey(const RtpFacts& f) {
    return std::uint64_t{f.ssrc} << 32 | f.timestamp;
  }

  void NoteInnerWrite(WriteDisposition d, const RtpFacts& facts);
  void NoteDropped(std::size_t count);
  void NoteRetxDropped(const PacketKey& key);
  void ObserveSent(std::span<const std::uint8_t> packet);

  void EnqueueLocked(Clock::MonoTime now, const RtpFacts& facts, bool track_age);
  std::shared_ptr<Frame> FrameLocked(const RtpFacts& facts, Clock::MonoTime now);
  void RemovePendingLocked(PendingList::iterator it);
  void ExpireLocked(Clock::MonoTime now);
  void MaybeCompleteFrameLocked(Frame& frame, Clock::MonoTime now);
  void EnqueueLargeLocked(PacerLargeEvent event, Clock::MonoTime now);

  Clock& clock_;
  const std::int64_t initial_bps_;
  const Output output_;
  std::unique_ptr<rtc::media::PacedSender> inner_;
  TokenBucketPacer* token_bucket_ = nullptr;  // inner_ when it is the token bucket
  bool inner_notifies_ = false;               // set before packets flow

  mutable std::mutex mu_;
  bool closed_ = false;                                                           // guarded by mu_
  std::int64_t target_ = 0;                                                       // guarded by mu_
  bool target_set_ = false;                                                       // guarded by mu_
  PendingList pending_;                                                           // guarded by mu_
  std::unordered_map<std::uint64_t, std::vector<PendingList::iterator>> by_key_;  // guarded by mu_
  std::unordered_map<std::uint64_t, std::shared_ptr<Frame>> frames_;              // guarded by mu_
  std::deque<std::shared_ptr<Frame>> frame_q_;                                    // guarded by mu_
  std::deque<Clock::MonoTime> age_q_;                                             // guarded by mu_
  std::unordered_map<PacketKey, int, PacketKeyHash> retx_pending_;                // guarded by mu_
  TokenBucketPacer::AudioPredicate audio_stream_;    // set before packets flow
  std::int64_t queued_bytes_ = 0, queued_pkts_ = 0;  // guarded by mu_
  Clock::MonoTime window_start_;                     // guarded by mu_
  std::vector<std::chrono::nanoseconds> waits_;      // guarded by mu_
  std::chrono::nanoseconds wait_max_{0};             // guarded by mu_
  std::int64_t sent_bytes_ = 0, sent_pkts_ = 0;      // guarded by mu_
  std::int64_t padding_bytes_ = 0;                   // guarded by mu_
  std::optional<Clock::MonoTime> last_large_;        // guarded by mu_
  std::vector<PacerLargeEvent> large_events_;        // guarded by mu_
};

}  // namespace qv::rtc::pacing
