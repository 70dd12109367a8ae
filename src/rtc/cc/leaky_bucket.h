// Leaky-bucket pacing decisions: packets wait in a FIFO and leave at the
// pacing rate, at most a 5 ms burst at a time, except that a packet which has
// waited the longest allowed queue time leaves regardless, so a collapsed
// estimate cannot stall the stream. Holds no thread and reads no clock; not
// thread-safe (LeakyBucketPacer guards it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace qv::rtc::cc {

struct PacedPacket {
  std::vector<std::uint8_t> data;
};

struct LeakyBucketConfig {
  std::int64_t initial_bps = 2'000'000;       // the estimator's target before it sets one
  double multiplier = 2.5;                    // pacing rate = target x multiplier
  std::chrono::microseconds max_burst{5000};  // longest stretch sent back to back
  std::chrono::milliseconds max_queue_time{2000};
  std::size_t max_queue_packets = 8192;
  std::int64_t min_pacing_bps = 10'000;
};

class LeakyBucket {
 public:
  using MonoTime = Clock::MonoTime;

  explicit LeakyBucket(LeakyBucketConfig config);

  // The estimator's target; the pacing rate follows from it.
  void SetTargetBitrate(std::int64_t bps, MonoTime now);
  std::int64_t PacingRateBps() const { return pacing_bps_; }

  // False, and nothing queued, when the queue already holds its limit.
  bool Enqueue(PacedPacket packet, MonoTime now);

  // Packets that may leave at `now`, in queue order.
  std::vector<PacedPacket> TakeDue(MonoTime now);

  // When TakeDue will next have something; nullopt with an empty queue.
  std::optional<MonoTime> NextSendTime(MonoTime now) const;

  std::size_t QueuedPackets() const { return queue_.size(); }
  std::int64_t QueuedBytes() const { return queued_bytes_; }
  // How long the oldest packet has waited; zero with an empty queue.
  std::chrono::nanoseconds QueueAge(MonoTime now) const;

  // Empties the queue and returns what it held.
  std::vector<PacedPacket> Clear();

 private:
  struct Queued {
    PacedPacket packet;
    MonoTime enqueued;
  };

  void Drain(MonoTime now);
  double BurstBytes() const;

  const LeakyBucketConfig config_;
  std::int64_t pacing_bps_;
  std::deque<Queued> queue_;
  std::int64_t queued_bytes_ = 0;
  double debt_bytes_ = 0;  // sent but not yet paid for at the pacing rate
  std::optional<MonoTime> last_drain_;
};

}  // namespace qv::rtc::cc
