// The sequence numbers of one stream that the receiver asked for and has not
// yet been seen to receive again: its open holes.
//
// A receiver without picture ids (H.264, H.265) joins a delta frame to the
// frame before it only across sequence numbers it has accounted for, and it
// remembers received padding only about a hundred numbers back from the
// newest it got. A hole followed by padding must therefore be filled before
// the stream's numbers move on that far, or every later frame waits for a
// keyframe. The responder keeps the holes here so that padding, which
// consumes numbers and carries nothing, is held back while one is old.
//
// A hole opens when a NACK asks for a number we can resend and closes when
// transport-wide feedback reports one of its repairs received, or at once
// when its repair leaves without a transport-wide number (nothing would
// report it). Holes asked for longer ago than the history's age are dropped:
// the receiver has given up on them by then.
//
// Plain logic: no clock, no lock; the responder calls it under its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/nack/packet_history.h"

namespace qv::rtc::nack {

class OpenHoles {
 public:
  // A bound on what one stream keeps; the oldest hole goes first.
  static constexpr size_t kMaxHoles = 128;
  // The transport-wide numbers of a hole's latest repairs: any of them
  // reported received closes it.
  static constexpr size_t kRepairsKept = 4;

  // A NACK asked for `seq` at `at` (again, when the hole is open already).
  void Asked(uint16_t seq, Timestamp at);
  // A repair of `seq` left for the wire, numbered `transport` (nullopt: not
  // numbered). A number that is no open hole is ignored.
  void RepairLeft(uint16_t seq, std::optional<uint16_t> transport);
  // Transport-wide numbers the receiver reported received.
  void Received(std::span<const uint16_t> transport);
  // Drops the holes first asked for more than `max_age` before `now`.
  void Expire(Timestamp now, std::chrono::milliseconds max_age);
  // How many numbers `newest` lies past the oldest open hole; 0 when none
  // is open (or none is behind it).
  uint16_t OldestBehind(uint16_t newest) const;

  size_t size() const { return holes_.size(); }

 private:
  struct Hole {
    uint16_t seq = 0;
    Timestamp asked_at{};
    std::array<uint16_t, kRepairsKept> repairs{};
    size_t repair_count = 0;  // all repairs numbered so far; the last kRepairsKept are kept
  };

  std::vector<Hole> holes_;  // in the order first asked
};

}  // namespace qv::rtc::nack
