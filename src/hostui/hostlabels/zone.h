// The time zones the window texts convert instants into. A zone answers the
// offset from UTC at an instant; civil dates and clocks follow from it.
//
// Labels never read the zone from the system by themselves: a caller that
// leaves the zone out gets the computer's local zone (Zone::Local), except
// where a text documents UTC instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::hostlabels {

// A civil date and time of day, as a clock on the wall of a zone shows it.
struct CivilTime {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Copyable value; safe to use from any thread.
class Zone {
 public:
  // The computer's local zone, as the C library reads it (TZ included), with
  // its daylight-saving rules applied at each instant.
  static Zone Local();
  static Zone UTC();
  // A zone that is always `offset` ahead of UTC (negative: behind).
  static Zone Fixed(std::chrono::seconds offset);

  std::chrono::seconds OffsetAt(std::chrono::system_clock::time_point t) const;
  CivilTime Civil(std::chrono::system_clock::time_point t) const;

 private:
  enum class Kind : std::uint8_t { kLocal, kFixed };
  Zone(Kind kind, std::chrono::seconds offset) : kind_(kind), offset_(offset) {}

  Kind kind_;
  std::chrono::seconds offset_;
};

}  // namespace qv::hostlabels
