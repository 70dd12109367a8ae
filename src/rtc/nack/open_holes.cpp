#include "rtc/nack/open_holes.h"

#include <algorithm>

namespace qv::rtc::nack {

void OpenHoles::Asked(uint16_t seq, Timestamp at) {
  if (std::any_of(holes_.begin(), holes_.end(), [seq](const Hole& h) { return h.seq == seq; })) {
    return;
  }
  if (holes_.size() >= kMaxHoles) holes_.erase(holes_.begin());
  holes_.push_back({.seq = seq, .asked_at = at});
}

void OpenHoles::RepairLeft(uint16_t seq, std::optional<uint16_t> transport) {
  auto it =
      std::find_if(holes_.begin(), holes_.end(), [seq](const Hole& h) { return h.seq == seq; });
  if (it == holes_.end()) return;
  if (!transport) {
    holes_.erase(it);
    return;
  }
  it->repairs[it->repair_count % kRepairsKept] = *transport;
  ++it->repair_count;
}

void OpenHoles::Received(std::span<const uint16_t> transport) {
  std::erase_if(holes_, [transport](const Hole& h) {
    const size_t kept = std::min(h.repair_count, kRepairsKept);
    for (size_t i = 0; i < kept; ++i) {
      if (std::find(transport.begin(), transport.end(), h.repairs[i]) != transport.end()) {
        return true;
      }
    }
    return false;
  });
}

void OpenHoles::Expire(Timestamp now, std::chrono::milliseconds max_age) {
  std::erase_if(holes_, [&](const Hole& h) { return now - h.asked_at > max_age; });
}

uint16_t OpenHoles::OldestBehind(uint16_t newest) const {
  uint16_t most = 0;
  for (const Hole& h : holes_) {
    if (SeqNewer(newest, h.seq)) most = std::max<uint16_t>(most, uint16_t(newest - h.seq));
  }
  return most;
}

}  // namespace qv::rtc::nack
