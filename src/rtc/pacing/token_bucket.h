// The token-bucket pacing decisions of one peer connection: three queues
// (audio, prioritised retransmissions, media), per-queue limits that drop
// whole frames, retransmission detection by a per-stream history of what was
// queued, and a 5 ms refill at a rate that follows the bandwidth estimate and
// the encoders' configured bitrates. Holds no thread, no lock and no clock:
// TokenBucketPacer owns it and feeds it the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "rtc/pacing/rtp_facts.h"

namespace qv::rtc::pacing {

// How a video packet was classified when it was queued.
enum class WriteDisposition : int {
  kNewMedia = 0,
  kRetransmission = 1,
  kDuplicate = 2,  // a retransmission of a packet that is still queued
};

struct PacketKey {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  bool operator==(const PacketKey&) const = default;
};

struct PacketKeyHash {
  std::size_t operator()(const PacketKey& k) const noexcept {
    std::uint64_t v = (std::uint64_t{k.ssrc} << 32) ^ (std::uint64_t{k.timestamp} << 16) ^ k.seq;
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<std::size_t>(v);
  }
};

// The pacing rate from its inputs (all b/s): 2.5 x the estimate, or 2.5 x
// the manual floor when higher; 1.5 x the encoders' sum (1.0 x while the
// manual target is -1, the floor gate holding a live-capable encoder); never
// below 600 kb/s; and, with media queued, fast enough to empty the queue in
// 2 s, up to 4 x the encoders' sum.
std::int64_t ComputePacingRate(std::int64_t gcc, std::int64_t encoder, std::int64_t manual,
                               std::int64_t queued_bytes);

class TokenBucket {
 public:
  static constexpr std::chrono::milliseconds kTick{5};
  static constexpr std::int64_t kMinPacingRate = 600'000;
  static constexpr double kPacingFactor = 2.5;
  static constexpr double kEncoderPacingFactor = 1.5;
  // The bucket holds at most this long of sending at the rate.
  static constexpr double kBurstSeconds = 0.040;
  static constexpr std::size_t kMaxMediaPackets = 8192;
  static constexpr std::int64_t kMaxMediaBytes = 4 << 20;
  static constexpr std::size_t kMaxRtxPackets = 512;
  static constexpr std::int64_t kMaxRtxBytes = 1 << 20;
  static constexpr std::size_t kMaxAudioPackets = 10;
  static constexpr std::int64_t kMaxAudioBytes = 32768;
  static constexpr std::chrono::milliseconds kMaxAudioWait{100};
  static constexpr std::size_t kHistoryLimit = 2048;
  static constexpr std::size_t kMaxHistories = 32;
  static constexpr std::size_t kMaxAudioWaitSamples = 512;

  struct Packet {
    std::vector<std::uint8_t> bytes;
    RtpFacts facts;
    bool retx = false;
    bool audio = false;
    Clock::MonoTime enqueued{};  // audio only
    int probe_cluster = -1;      // the probe cluster it left in; -1: none
    std::int64_t cost() const { return static_cast<std::int64_t>(facts.size); }
  };

  struct EnqueueResult {
    WriteDisposition disposition = WriteDisposition::kNewMedia;  // video only
    bool audio = false;
    std::size_t media_dropped = 0;       // media packets removed by the overflow rule
    std::vector<PacketKey> rtx_dropped;  // oldest first
    std::size_t audio_dropped = 0;
  };

  // What a tick or an audio wake lets out, in send order.
  struct Due {
    std::vector<Packet> packets;
    std::size_t audio_dropped = 0;  // audio that waited too long
  };

  struct Counters {
    std::int64_t dropped_frames = 0, dropped_pkts = 0, dropped_bytes = 0;
    std::int64_t rtx_dup_dropped = 0, rtx_dropped = 0;
    std::int64_t audio_dropped = 0;
  };

  // Audio queue waits since the last read.
  struct AudioWaits {
    std::vector<std::chrono::nanoseconds> waits;  // at most kMaxAudioWaitSamples
    std::chrono::nanoseconds max{0};
    bool active = false;
  };

  TokenBucket(std::int64_t initial_bps, Clock::MonoTime now);

  // Copies nothing: the packet's bytes move into the queue. `audio` puts it
  // in the audio queue, which is never classified.
  EnqueueResult Enqueue(std::vector<std::uint8_t> bytes, const RtpFacts& facts, bool audio,
                        Clock::MonoTime now);

  // Publishes the rate for the current inputs and restarts the refill.
  void Refresh(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual);
  // One tick: refill, then audio, every retransmission the level allows, then
  // media. A packet leaves while the level is above zero, even when its cost
  // drives it below: the deficit delays what follows.
  void Step(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual, Due& out);
  // The refill alone: the rate for the inputs, and the level grown by the
  // time since the last refill, up to the burst cap.
  void Refill(Clock::MonoTime now, std::int64_t encoder, std::int64_t manual);
  // Audio never waits for a tick, but still uses the bucket.
  void DrainAudio(Clock::MonoTime now, Due& out);
  // The next repair or media packet for a probe cluster, which sends at its
  // own rate instead of the level's. It takes the level down to zero at
  // most: the cluster's bytes leave no debt for the media after it. False
  // with nothing queued.
  bool TakeForProbe(Due& out);

  void SetTarget(std::int64_t bps) { gcc_target_ = bps; }
  std::int64_t target() const { return gcc_target_; }
  // Turning priority off forgets the histories: every later packet is media.
  void SetRtxPriority(bool on);
  bool rtx_priority() const { return rtx_priority_; }

  // Empties the queues, tables and bucket; counters stay.
  void Clear();

  std::int64_t pacing_rate() const { return effective_bps_; }
  double tokens() const { return tokens_; }
  double burst_cap() const { return burst_cap_; }
  std::int64_t queued_bytes() const { return queued_bytes_; }
  std::size_t queued_packets() const { return queue_.size(); }
  std::int64_t rtx_bytes() const { return rtx_bytes_; }
  std::size_t rtx_packets() const { return rtx_.size(); }
  std::size_t audio_packets() const { return audio_.size(); }
  const Counters& counters() const { return counters_; }
  std::size_t histories() const { return histories_.size(); }
  // Reads and resets the audio waits.
  AudioWaits TakeAudioWaits();

 private:
  // Packets queued per stream, newest last, for telling a retransmission
  // from new media. Bounded; re-adding an entry makes it the newest.
  class SeqHistory {
   public:
    void Add(std::uint64_t key);
    bool Contains(std::uint64_t key) const { return entries_.contains(key); }
    void Forget(std::uint64_t key) { entries_.erase(key); }
    bool Empty() const { return entries_.empty(); }
    std::uint64_t last_use = 0;

   private:
    std::unordered_map<std::uint64_t, std::uint64_t> entries_;   // key -> stamp
    std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;  // (key, stamp), oldest first
    std::uint64_t next_stamp_ = 0;
  };

  static std::uint64_t HistoryKey(std::uint16_t seq, std::uint32_t ts) {
    return (std::uint64_t{seq} << 32) | ts;
  }
  void RememberSeq(const PacketKey& key);
  void ForgetSeq(const PacketKey& key);
  void CountKey(const PacketKey& key);
  void UncountKey(const PacketKey& key);
  std::size_t EnforceQueueLimits();
  void EnforceRtxLimits(std::vector<PacketKey>& dropped);
  std::size_t EnforceAudioLimits(Clock::MonoTime now);
  void TakeWhileTokens(std::deque<Packet>& q, std::int64_t& bytes, Due& out);

  std::int64_t gcc_target_;
  std::int64_t effective_bps_ = 0;
  bool rtx_priority_ = true;
  double tokens_ = 0;
  double burst_cap_ = 0;
  Clock::MonoTime last_update_;

  std::deque<Packet> queue_;
  std::int64_t queued_bytes_ = 0;
  std::deque<Packet> rtx_;
  std::int64_t rtx_bytes_ = 0;
  std::deque<Packet> audio_;
  std::int64_t audio_bytes_ = 0;
  std::unordered_map<PacketKey, int, PacketKeyHash> queued_keys_;
  std::unordered_map<std::uint32_t, SeqHistory> histories_;
  std::uint64_t history_clock_ = 0;

  Counters counters_;
  AudioWaits audio_waits_;
};

}  // namespace qv::rtc::pacing
