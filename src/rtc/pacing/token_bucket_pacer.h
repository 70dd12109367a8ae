// The token-bucket pacer of one peer connection: TokenBucket's decisions on
// a 5 ms run loop of the injected clock, in the congestion controller's pacer
// slot. Packets leave through the output in send order (audio, then
// retransmissions, then media); the stack numbers them transport-wide as
// they leave, so the numbers on the wire follow that order.
//
// Thread-safe. The stack's send path calls Enqueue, the estimator
// SetPacingRate and CreateProbeCluster; the run loop sends. Lock order: mu_ is taken before the
// locks of the write notifier, the transport-cc source and the audio
// predicate (they are called under it); drop reporters, log lines and the
// output run with mu_ released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/loop.h"
#include "rtc/media/interceptor.h"
#include "rtc/pacing/padding_planner.h"
#include "rtc/pacing/probe_schedule.h"
#include "rtc/pacing/token_bucket.h"

namespace qv::rtc::pacing {

using LogFn = std::function<void(std::string_view line)>;
using SharedTarget = std::shared_ptr<std::atomic<std::int64_t>>;

struct PacerAudioCounters {
  std::int64_t queued_pkts = 0, sent = 0, sent_bytes = 0, dropped = 0, write_errors = 0;
  std::chrono::nanoseconds wait_p95{0}, wait_max{0};
  bool active = false;
};

struct RetransmitCounters {
  std::int64_t queued = 0;       // retransmissions waiting now
  std::int64_t dup_dropped = 0;  // cumulative
  std::int64_t sent = 0;         // cumulative
};

struct TokenBucketPacerOptions {
  Clock* clock = nullptr;  // required; outlives the pacer
  std::int64_t initial_bps = 2'000'000;
  SharedTarget encoder_target;  // sum of the configured encoder bitrates; may be null
  SharedTarget manual_target;   // manual or automatic floor, -1 or 0; may be null
  bool rtx_priority = true;
  // Pads up to the estimate while the encoders send less (PaddingPlanner);
  // false: padding only for probe clusters.
  bool pad_to_estimate = true;
  LogFn log;  // empty: the process log
};

class TokenBucketPacer final : public rtc::media::PacedSender {
 public:
  using DropReporter = std::function<void(std::size_t packets)>;
  using WriteNotifier = std::function<void(WriteDisposition, const RtpFacts&)>;
  using RetxDropReporter = std::function<void(const PacketKey&)>;
  using TransportCcSource = std::function<std::optional<std::uint8_t>(std::uint32_t ssrc)>;
  using AudioPredicate = std::function<bool(std::uint32_t ssrc)>;
  // Asked for about `bytes` of padding-only packets of a video stream; they
  // come back through Enqueue like any packet. Called on the run loop with
  // no pacing lock held.
  using PaddingSource = std::function<void(std::int64_t bytes)>;

  TokenBucketPacer(TokenBucketPacerOptions options, Output output);
  ~TokenBucketPacer() override;
  TokenBucketPacer(const TokenBucketPacer&) = delete;
  TokenBucketPacer& operator=(const TokenBucketPacer&) = delete;

  // Callbacks, set before packets flow.
  void SetDropReporter(DropReporter f);
  void SetWriteNotifier(WriteNotifier f);
  void SetRetxDropReporter(RetxDropReporter f);
  void SetAudioStreamSource(AudioPredicate f);
  // An empty source turns retransmission priority off: without transport-wide
  // numbers a repair could not be told from the packet it repairs.
  void SetTransportCcSource(TransportCcSource f);
  void SetRtxPriority(bool on);
  // Where padding comes from, for probe clusters and, while the encoders
  // send less than the estimate and padding to it is wanted, for the
  // PaddingPlanner; empty: no padding. May change while packets flow.
  void SetPaddingSource(PaddingSource f);
  // Whether the planner pads up to the estimate (on at construction; never
  // with `pad_to_estimate` off). A probe cluster is padded either way: the
  // estimator reads the link from the cluster's rate, which the media alone
  // seldom fills.
  void SetEstimatePaddingWanted(bool wanted);
  // The path's ceiling (b/s; 0 or below, or null: none), which padding never
  // passes however high the estimate.
  void SetPaddingCeiling(SharedTarget ceiling);

  // Publishes the rate and starts the run loop. A pacer never started sends
  // only when its owner calls Tick (tests, benchmarks).
  void Start();
  // One tick at `now`: what the run loop does every 5 ms.
  void Tick(Clock::MonoTime now);
  // What the run loop does when woken between ticks, by a completed frame
  // or a probe cluster's next packet: what the level allows and what the
  // cluster's rate allows leave; no padding beyond the cluster's.
  void Poll(Clock::MonoTime now);
  // When the run loop should next step for a probe cluster; nullopt: none.
  std::optional<Clock::MonoTime> NextProbeStep() const;

  // rtc::media::PacedSender:
  // The estimator's target; takes effect at the next tick.
  void SetPacingRate(std::int64_t bps) override;
  // Sends the cluster at its rate (no faster than the padding ceiling in
  // force when each packet leaves, also one set after the cluster came):
  // queued repairs and media first, then padding from the padding source
  // beyond the planner's share (a step ahead, as it can leave), until its
  // minimum of packets and bytes left; padding still queued when it ends
  // leaves after it. Each of its packets goes to the output with its id.
  void CreateProbeCluster(const rtc::cc::ProbeCluster& cluster) override;
  // Never blocks: overflow drops the oldest. Fails with "token bucket pacer
  // closed" after Close.
  Result<void> Enqueue(std::vector<std::uint8_t> packet) override;
  // Stops the loop (waiting for a tick in progress, except from the output
  // itself) and drops what is queued; counters stay.
  void Close() override;

  std::int64_t EffectiveBitrate() const { return effective_bps_.load(std::memory_order_relaxed); }
  RetransmitCounters GetRetransmitCounters() const;
  // Reads the audio counters and resets the waits and the active flag.
  PacerAudioCounters AudioCounters();
  TokenBucket::Counters Counters() const;
  std::size_t QueuedPackets() const;
  // Padding bytes asked for so far (for probes included).
  std::int64_t PaddingRequestedBytes() const {
    return padding_requested_.load(std::memory_order_relaxed);
  }
  // Packets sent in probe clusters so far.
  std::int64_t ProbePacketsSent() const { return probe_sent_.load(std::memory_order_relaxed); }

 private:
  // What one step lets out: a tick (media, repairs, audio, then padding);
  // a step between ticks, for a completed frame or a probe (what the level
  // already allows, so the frame does not wait for the next tick, and what
  // a probe cluster's rate allows; padding only for the cluster); audio
  // alone. A probe cluster takes its share on ticks and between them.
  enum class Step { kTick, kBetween, kAudio };
  void Release(Clock::MonoTime now, Step step);
  void Send(TokenBucket::Due& due);
  // Tags and adds the active probe cluster's packets to `due`; the padding
  // bytes the cluster still needs (0: none).
  std::int64_t ProbeLocked(Clock::MonoTime now, TokenBucket::Due& due);
  void Log(std::string_view line) const;
  // One drop line of each kind per 5 s; the first always.
  static bool DropLogDue(Clock::MonoTime now, std::optional<Clock::MonoTime>& last);
  void RunLoop(std::stop_token st);

  Clock& clock_;
  const SharedTarget encoder_target_;
  const SharedTarget manual_target_;
  const LogFn log_;
  const Output output_;
  const bool pad_to_estimate_;

  mutable std::mutex mu_;
  TokenBucket bucket_;                             // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  bool started_ = false;                           // guarded by mu_
  DropReporter drop_reporter_;                     // guarded by mu_
  WriteNotifier write_notifier_;                   // guarded by mu_
  RetxDropReporter retx_drop_reporter_;            // guarded by mu_
  AudioPredicate audio_stream_;                    // guarded by mu_
  TransportCcSource twcc_source_;                  // guarded by mu_
  PaddingSource padding_source_;                   // guarded by mu_
  bool estimate_padding_wanted_ = true;            // guarded by mu_
  SharedTarget padding_ceiling_;                   // guarded by mu_
  PaddingPlanner padding_;                         // guarded by mu_
  ProbeSchedule probe_;                            // guarded by mu_
  bool twcc_source_set_ = false;                   // guarded by mu_
  std::optional<Clock::MonoTime> last_drop_log_;   // guarded by mu_
  std::optional<Clock::MonoTime> last_rtx_log_;    // guarded by mu_
  std::optional<Clock::MonoTime> last_audio_log_;  // guarded by mu_

  std::atomic<std::int64_t> effective_bps_{0};
  std::atomic<std::int64_t> rtx_sent_{0};
  std::atomic<std::int64_t> audio_sent_{0};
  std::atomic<std::int64_t> audio_sent_bytes_{0};
  std::atomic<std::int64_t> padding_requested_{0};
  std::atomic<std::int64_t> probe_sent_{0};

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool audio_wake_ = false;  // guarded by wake_mu_
  bool frame_wake_ = false;  // guarded by wake_mu_
  bool probe_wake_ = false;  // guarded by wake_mu_
  Loop loop_;
};

}  // namespace qv::rtc::pacing
