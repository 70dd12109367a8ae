#include "rtc/cc/inter_arrival.h"

namespace qv::rtc::cc {

void InterArrival::Reset() {
  current_ = Group{};
  previous_ = Group{};
  reordered_ = 0;
}

bool InterArrival::BelongsToBurst(Micros send_time, Micros arrival_time) const {
  const Micros arrival_delta = arrival_time - current_.complete;
  const Micros send_delta = send_time - current_.send;
  if (send_delta == Micros{0}) return true;
  const Micros propagation_delta = arrival_delta - send_delta;
  return propagation_delta < Micros{0} && arrival_delta <= kBurstDelta &&
         arrival_time - current_.first_arrival < kMaxBurstDuration;
}

bool InterArrival::StartsNewGroup(Micros send_time, Micros arrival_time) const {
  if (current_.empty) return false;
  if (BelongsToBurst(send_time, arrival_time)) return false;
  return send_time - current_.first_send > kGroupLength;
}

std::optional<InterArrival::Deltas> InterArrival::OnPacket(Micros send_time, Micros arrival_time,
                                                           std::int64_t size_bytes) {
  std::optional<Deltas> out;
  if (current_.empty) {
    current_.empty = false;
    current_.first_send = current_.send = send_time;
    current_.first_arrival = arrival_time;
  } else if (send_time < current_.first_send) {
    // Sent before the group in progress: it belongs to a group already
    // closed, and adding it would distort this one.
    return std::nullopt;
  } else if (StartsNewGroup(send_time, arrival_time)) {
    if (!previous_.empty) {
      Deltas d;
      d.send = current_.send - previous_.send;
      d.arrival = current_.complete - previous_.complete;
      d.arrival_time = current_.complete;
      d.size_bytes = current_.size - previous_.size;
      const Micros offset = d.arrival - d.send;
      if (offset >= kOffsetThreshold || offset <= -kOffsetThreshold) {
        Reset();
        return std::nullopt;
      }
      if (d.arrival < Micros{0}) {
        if (++reordered_ >= kReorderedResetCount) Reset();
        return std::nullopt;
      }
      reordered_ = 0;
      out = d;
    }
    previous_ = current_;
    current_ = Group{};
    current_.empty = false;
    current_.first_send = current_.send = send_time;
    current_.first_arrival = arrival_time;
  } else if (send_time > current_.send) {
    current_.send = send_time;
  }
  current_.size += size_bytes;
  current_.complete = arrival_time;
  return out;
}

}  // namespace qv::rtc::cc
