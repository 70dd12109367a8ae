// Packet groups for the delay-based estimator. The sender's pacer puts packets
// on the wire in short bursts, so single packets say little about queueing;
// packets sent within 5 ms of a group's first are taken as one group, and the
// estimator compares the spacing of consecutive groups at the receiver with
// their spacing at the sender. Not thread-safe: the estimator owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv::rtc::cc {

class InterArrival {
 public:
  using Micros = std::chrono::microseconds;

  struct Deltas {
    Micros send{0};     // last send time of this group minus that of the previous one
    Micros arrival{0};  // completion (last arrival) of this group minus that of the previous one
    Micros arrival_time{0};       // completion of the newer of the two groups, on the remote clock
    std::int64_t size_bytes = 0;  // bytes of this group minus bytes of the previous one
  };

  static constexpr Micros kGroupLength = std::chrono::milliseconds(5);
  // A receiver that delivers a queue in one go looks like a burst: packets
  // arriving within this of each other, earlier than their send spacing
  // predicts, stay in the group they follow.
  static constexpr Micros kBurstDelta = std::chrono::milliseconds(5);
  static constexpr Micros kMaxBurstDuration = std::chrono::milliseconds(100);
  // Arrival and send spacing this far apart mean the remote clock jumped.
  static constexpr Micros kOffsetThreshold = std::chrono::seconds(3);
  static constexpr int kReorderedResetCount = 3;

  // Feeds one received packet in arrival order. `send_time` is on the local
  // monotonic clock, `arrival_time` on the receiver's; only differences of
  // each are used. Returns the deltas when the packet closes a group that had
  // a predecessor.
  std::optional<Deltas> OnPacket(Micros send_time, Micros arrival_time, std::int64_t size_bytes);

  void Reset();

 private:
  struct Group {
    bool empty = true;
    Micros first_send{0};
    Micros send{0};  // latest send time in the group
    Micros first_arrival{0};
    Micros complete{0};  // latest arrival in the group
    std::int64_t size = 0;
  };

  bool BelongsToBurst(Micros send_time, Micros arrival_time) const;
  bool StartsNewGroup(Micros send_time, Micros arrival_time) const;

  Group current_;
  Group previous_;
  int reordered_ = 0;
};

}  // namespace qv::rtc::cc
